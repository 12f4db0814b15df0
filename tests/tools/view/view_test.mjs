// kestio view in a real browser. A phantom with three markers (left, anterior, superior; stored
// coronal and flipped) is served by kestio view; Debian's chromium, headless with software
// WebGL and driven by puppeteer-core, loads the page and the test checks:
//  - the state element against kestio dump at three voxels of two frames, and its curves
//    against kestio stats over the same voxel and the same sphere (a mask the phantom wrote);
//  - the curves of a mask and of an atlas stored in another axis order (R, A, S) against
//    kestio stats --mask and --labels, and a mask off the set's grid refused as stats refuses it;
//  - each view's picture: the markers on the sides its letters name;
//  - a request without the token gets 403, the server listens on 127.0.0.1 alone, Ctrl-C
//    stops it with status 0, and the browser is given the address in a file of mode 0600.
// Every wait is for the page's own state (its "ready": nothing under way, the value and curves
// those of the frame and voxel shown), never for a length of time, so that a loaded machine
// makes the test slower but not wrong; the time limits are only there to end a hung run.
// Usage: node view_test.mjs --kestio K --phantom P --chromium C --work DIR (NODE_PATH: where
// puppeteer-core is) [--python P] [--screenshot PAGE.png]. Exits 77 (skipped) where there is no
// chromium.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import {
  accessSync, chmodSync, constants, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { networkInterfaces } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import assert from 'node:assert/strict';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, word, i, all) => {
  if (word.startsWith('--')) pairs.push([word.slice(2), all[i + 1]]);
  return pairs;
}, []));
try {
  accessSync(args.chromium, constants.X_OK);
} catch {
  console.log(`skipped: no chromium at ${args.chromium} (Debian's package chromium)`);
  process.exit(77);
}
const require = createRequire(join(process.env.NODE_PATH ?? '.', 'x.js'));
const puppeteer = require('puppeteer-core');

const started = Date.now();
const results = { passed: 0, failed: 0 };
async function check(name, body) {
  try {
    await body();
    results.passed += 1;
    console.log(`ok: ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (error) {
    results.failed += 1;
    console.log(`FAILED: ${name}\n${error.stack ?? error}`);
  }
}

rmSync(args.work, { recursive: true, force: true });
mkdirSync(args.work, { recursive: true });
const scan = join(args.work, 'phantom');
const mask = join(args.work, 'sphere.nii');
const centre = [20, 18, 15];
const radius = 6;
execFileSync(args.phantom, [scan, mask, ...centre.map(String), String(radius)]);
// The sphere again, and an atlas, stored R, A, S (the set is not), with a table of names.
execFileSync(args.python ?? '/usr/bin/python3',
  [join(dirname(fileURLToPath(import.meta.url)), 'regions_ras.py'), mask, args.work]);
const maskRas = ['--mask', join(args.work, 'mask-ras.nii')];
const atlasRas = ['--labels', join(args.work, 'atlas-ras.nii'), '--names', join(args.work, 'names.tsv')];
const kestio = (...words) => execFileSync(args.kestio, words, { encoding: 'utf8' });

// The value kestio dump gives at voxel (x, y, p) of frame f.
function dumped(f, [x, y, p]) {
  const rows = kestio('dump', scan, '--plane', String(p), '--frame', String(f)).trim().split('\n');
  return Number(rows[y].trim().split(/\s+/)[x]);
}

function statsCurve(...region) {
  const out = JSON.parse(kestio('stats', scan, ...region, '--json'));
  return { mid_s: out.frames.map((r) => r.mid_s), mean: out.frames.map((r) => r.mean), voxels: out.voxels };
}

// kestio view started, and the address it prints.
function serve(words = ['--no-browser'], env = process.env) {
  const child = spawn(args.kestio, ['view', scan, '--port', '0', ...words],
    { stdio: ['ignore', 'pipe', 'pipe'], env });
  let said = '';
  child.stderr.on('data', (d) => { said += d; });
  child.said = () => said;
  const url = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error(`kestio view ended (${code}): ${said}`)));
    setTimeout(() => reject(new Error('kestio view printed no address')), 30000);
  });
  return { child, url };
}

// The local address of every listening TCP socket of process `pid` (/proc/net/tcp and tcp6,
// matched to the process's descriptors by inode), as ADDRESS:PORT in the kernel's hexadecimal:
// those of the server alone, whatever else on the machine listens on the same port number.
function listeners(pid) {
  const owned = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const link = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (link.startsWith('socket:[')) owned.add(link.slice(8, -1));
    } catch { /* closed meanwhile */ }
  }
  const found = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.trim().split('\n').slice(1)) {
      const [, local, , state, , , , , , inode] = line.trim().split(/\s+/);
      if (state === '0A' && owned.has(inode)) found.push(local);
    }
  }
  return found;
}

function connects(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port, timeout: 2000 });
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
    socket.on('timeout', () => { socket.destroy(); resolve(false); });
  });
}

// The study served with the atlas: its curves beside the cursor's.
const { child, url } = serve(['--no-browser', ...atlasRas]);
const address = await url;
const { origin, pathname } = new URL(address);
const port = Number(new URL(address).port);

await check('the address is on 127.0.0.1 and carries a 128-bit token', () => {
  assert.equal(new URL(address).hostname, '127.0.0.1');
  assert.match(pathname, /^\/[0-9a-f]{32}\/$/);
});

await check('a request without the token, or with a wrong one, gets 403', async () => {
  const token = pathname.slice(1, -1);
  const wrong = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
  for (const path of ['/', '/api/info', '/index.html', `/${wrong}/`, `/${wrong}/api/info`,
    `/${token}x/api/info`, `/${token.slice(0, 16)}/api/info`]) {
    assert.equal((await fetch(origin + path)).status, 403, path);
  }
  assert.equal((await fetch(`${address}api/info`)).status, 200);
});

await check('the server listens on loopback only', async () => {
  const found = listeners(child.pid);
  assert.deepEqual(found, [`0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`],
    `listening on ${found}`);
  for (const nets of Object.values(networkInterfaces())) {
    for (const n of nets ?? []) {
      if (n.internal) continue;
      assert.equal(await connects(n.address, port), false, `reached on ${n.address}`);
    }
  }
});

const root = process.getuid?.() === 0;
const browser = await puppeteer.launch({
  executablePath: args.chromium,
  headless: true,
  userDataDir: join(args.work, 'chromium-profile'),
  args: [
    ...(root ? ['--no-sandbox'] : []),
    '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--window-size=1200,800',
  ],
});
const page = await browser.newPage();
await page.setViewport({ width: 1200, height: 800 });
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

async function state() {
  return JSON.parse(await page.$eval('#kestio-state', (e) => e.textContent));
}

// The page at ?query, once its state is that of `frame` and `voxel`: loaded anew, or the same
// page sent to the new address as the browser's back and forward buttons do.
async function open(query, frame, voxel, anew = true, at = address) {
  if (anew) {
    await page.goto(`${at}?${query}`, { waitUntil: 'load' });
  } else {
    await page.evaluate((q) => {
      history.pushState(null, '', `?${q}`);
      dispatchEvent(new PopStateEvent('popstate'));
    }, query);
  }
  await page.waitForFunction((f, v) => {
    const s = JSON.parse(document.getElementById('kestio-state').textContent);
    return s.ready && s.frame === f && s.voxel.join(',') === v;
  }, { timeout: 30000 }, frame, voxel.join(','));
  return state();
}

// Until the page has done what it was asked and its state is ready.
async function settled() {
  await page.waitForFunction(() => JSON.parse(
    document.getElementById('kestio-state').textContent).ready === true, { timeout: 30000 });
  return state();
}

await check('the state gives the library\'s values at three voxels of two frames', async () => {
  const voxels = [[20, 18, 15], [3, 30, 2], [28, 9, 22]];
  for (const frame of [1, 3]) {
    for (const [i, voxel] of voxels.entries()) {
      const s = await open(`frame=${frame}&voxel=${voxel.join(',')}`, frame, voxel, i === 0);
      assert.equal(s.value, dumped(frame, voxel), `frame ${frame} voxel ${voxel}`);
      assert.deepEqual(s.shape, [40, 36, 30, 4]);
      assert.equal(s.unit, 'Bq/cc');
      assert.equal(s.scan, scan);
      assert.equal(s.world_mm.length, 3);
    }
  }
  assert.deepEqual(errors, []);
});

await check('the curves are kestio stats\' over the same voxel and the same sphere', async () => {
  const s = await open(`frame=2&voxel=${centre.join(',')}`, 2, centre, false);
  const voxel = statsCurve('--box', centre.map((c) => `${c}:${c}`).join(','));
  assert.deepEqual(s.tac.mid_s, voxel.mid_s);
  assert.deepEqual(s.tac.mean, voxel.mean);
  await page.select('#region-kind', 'sphere');
  await page.$eval('#radius', (e, r) => { e.value = String(r); e.dispatchEvent(new Event('change')); }, radius);
  await page.waitForFunction((r) => {
    const { ready, region } = JSON.parse(document.getElementById('kestio-state').textContent);
    return ready && region.kind === 'sphere' && region.radius_mm === r;
  }, { timeout: 30000 }, radius);
  const sphere = statsCurve('--mask', mask);
  const t = await state();
  assert.equal(t.region.voxels, sphere.voxels);
  assert.ok(sphere.voxels > 20, `${sphere.voxels} voxels`);
  assert.deepEqual(t.tac.mean, sphere.mean);
  assert.deepEqual(t.tac.mid_s, sphere.mid_s);
});

await check('play steps through the frames; the map, the window and log time apply', async () => {
  await open(`frame=0&voxel=${centre.join(',')}`, 0, centre);
  await page.click('#play');
  await page.waitForFunction(() => JSON.parse(
    document.getElementById('kestio-state').textContent).frame >= 2, { timeout: 30000 });
  await page.click('#play');
  await settled();  // the frame it was loading when stopped, shown
  await page.select('#map', 'inverted');
  await page.select('#window-kind', 'percent');
  await page.$eval('#window-low', (e) => { e.value = '0'; });
  await page.$eval('#window-high', (e) => { e.value = '100'; });
  await page.click('#window-apply');
  await page.click('#log-time');
  // Percentiles 0 to 100: the window reaches the frame's maximum, which kestio info gives.
  const maxima = JSON.parse(kestio('info', scan, '--json')).frames.map((r) => r.max);
  await page.waitForFunction((top) => {
    const s = JSON.parse(document.getElementById('kestio-state').textContent);
    return s.ready && s.map === 'inverted' && s.window[1] === top[s.frame] &&
      document.getElementById('window-rule').textContent.includes('percentiles 0 to 100');
  }, { timeout: 30000 }, maxima);
  assert.deepEqual(errors, []);
});

// The region curves as the page's state gives them, from kestio stats --json's rows.
function statsRegions(words, labelled) {
  const out = JSON.parse(kestio('stats', scan, ...words, '--json'));
  if (!labelled) {
    return [{ label: null, name: 'mask-ras', voxels: out.voxels,
      mid_s: out.frames.map((r) => r.mid_s), mean: out.frames.map((r) => r.mean) }];
  }
  const regions = [];
  for (const row of out.frames) {
    if (regions.at(-1)?.label !== row.label) {
      regions.push({ label: row.label, name: row.name, voxels: row.voxels, mid_s: [], mean: [] });
    }
    regions.at(-1).mid_s.push(row.mid_s);
    regions.at(-1).mean.push(row.mean);
  }
  return regions;
}

await check('mask and atlas curves are kestio stats\' for regions stored in another axis order',
  async () => {
    for (const [words, labelled] of [[atlasRas, true], [maskRas, false]]) {
      // The atlas on the page served from the start, the mask on a server of its own.
      const server = labelled ? null : serve(['--no-browser', ...words]);
      const at = labelled ? address : await server.url;
      const s = await open(`frame=1&voxel=${centre.join(',')}`, 1, centre, !labelled, at);
      const expected = statsRegions(words, labelled);
      assert.deepEqual(s.regions, expected);
      assert.equal(expected.length, labelled ? 3 : 1);
      const legend = await page.$eval('#tac', (e) => e.textContent);
      for (const r of expected) assert.ok(legend.includes(r.name || String(r.label)), legend);
      if (labelled) continue;
      await page.goto('about:blank');  // the page's connections closed, not left to time out
      const ended = new Promise((resolve) => server.child.on('exit', resolve));
      server.child.kill('SIGINT');
      assert.equal(await ended, 0);
    }
    // Half a voxel off the set's grid: refused at the start, in stats' own words.
    const shifted = ['--mask', join(args.work, 'shifted-ras.nii')];
    const view = spawnSync(args.kestio, ['view', scan, '--no-browser', '--port', '0', ...shifted],
      { encoding: 'utf8', timeout: 30000 });
    const stats = spawnSync(args.kestio, ['stats', scan, ...shifted], { encoding: 'utf8' });
    assert.notEqual(view.status, 0);
    assert.match(stats.stderr, /does not lie on the voxel grid/);
    assert.equal(view.stderr.replace('kestio view:', ''), stats.stderr.replace('kestio stats:', ''));
    assert.equal(view.stdout, '');
    assert.deepEqual(errors, []);
  });

// Where in a view's picture each marker lies: the mean position of its grey level's pixels
// (the crosshair is green and the letters yellow, neither grey), decoded in the page itself.
async function markers(selector) {
  const png = await (await page.$(selector)).screenshot({ encoding: 'base64' });
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data: rgba, width, height } = context.getImageData(0, 0, image.width, image.height);
    const levels = { L: 255, A: 153, S: 77 };  // 400, 240 and 120 in a window of 0 .. 400
    const found = {};
    for (const [name, level] of Object.entries(levels)) {
      let x = 0, y = 0, n = 0;
      for (let i = 0; i < width * height; ++i) {
        const [r, g, b] = rgba.subarray(i * 4, i * 4 + 3);
        if (Math.abs(r - g) > 6 || Math.abs(g - b) > 6 || Math.abs(r - level) > 12) continue;
        x += i % width; y += Math.floor(i / width); n += 1;
      }
      if (n > 10) found[name] = { x: x / n / width - 0.5, y: y / n / height - 0.5, n };
    }
    return found;
  }, png);
}

await check('each view shows the markers on the sides its letters name', async () => {
  await open(`frame=3&voxel=${centre.join(',')}&map=grey&window=0:400`, 3, centre);
  const expected = {
    axial: { L: true, A: true }, coronal: { L: true, S: true },
    sagittal: { A: true, S: true }, mip: { L: true, S: true },
  };
  for (const [view, shown] of Object.entries(expected)) {
    const letters = await page.$$eval(`#view-${view} .letter`,
      (spans) => Object.fromEntries(spans.map((s) => [s.dataset.side, s.textContent])));
    const found = await markers(`#view-${view}`);
    for (const marker of Object.keys(shown)) {
      const side = Object.keys(letters).find((k) => letters[k] === marker);
      assert.ok(side, `${view}: no letter ${marker} (${JSON.stringify(letters)})`);
      const at = found[marker];
      assert.ok(at, `${view}: marker ${marker} not seen (${JSON.stringify(found)})`);
      const offset = { left: -at.x, right: at.x, top: -at.y, bottom: at.y }[side];
      assert.ok(offset > 0.1, `${view}: marker ${marker} at ${JSON.stringify(at)}, not ${side}`);
    }
  }
  assert.deepEqual(errors, []);
  if (args.screenshot) await page.screenshot({ path: args.screenshot });
});

await browser.close();

await check('Ctrl-C stops the server with status 0', async () => {
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGINT');
  const { code } = await ended;
  assert.equal(code, 0, child.said());
  assert.match(child.said(), /stopped/);
  assert.equal(await connects('127.0.0.1', port), false);
});

await check('the browser gets the address through a file only the user can read', async () => {
  // An xdg-open of the test's own, first on PATH, that notes what it was given.
  const bin = join(args.work, 'bin');
  const noted = join(args.work, 'opened');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nstat -c %a "$1" > "${noted}.tmp"\n` +
    `printf '%s\\n' "$*" >> "${noted}.tmp"\ncat "$1" >> "${noted}.tmp"\nmv "${noted}.tmp" "${noted}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const runtime = join(args.work, 'runtime');
  mkdirSync(runtime, { recursive: true });
  const opened = serve([], { ...process.env, DISPLAY: ':99', XDG_RUNTIME_DIR: runtime,
    PATH: `${bin}:${process.env.PATH}` });
  const at = await opened.url;
  let text = '';
  for (let i = 0; i < 600 && !text; ++i) {  // polled: the noted file, once it is there
    await new Promise((r) => setTimeout(r, 50));
    try { text = readFileSync(noted, 'utf8'); } catch { /* not yet */ }
  }
  const [mode, argument, ...page] = text.split('\n');
  assert.equal(mode, '600');
  assert.ok(!argument.includes(new URL(at).pathname.slice(1, -1)), 'the token on a command line');
  assert.ok(page.join('\n').includes(at), 'the file does not lead to the page');
  const ended = new Promise((resolve) => opened.child.on('exit', resolve));
  opened.child.kill('SIGINT');
  assert.equal(await ended, 0);
  assert.deepEqual(readdirSync(runtime), [], 'the file outlives the server');
});

const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(`${results.passed} passed, ${results.failed} failed (${seconds} s)`);
process.exit(results.failed === 0 ? 0 : 1);
