// kestio view's page: NiiVue draws the three planes through the cursor, this script the MIP,
// the colour bar and the curve (uPlot). Every value shown comes from the server, which reads
// the file set through the library: the frame as a NIfTI-1 image, the value and the curve at
// the cursor as JSON. Relative addresses keep the token that the page's own address carries.
import { Niivue, SLICE_TYPE } from './niivue.js';
import uPlot from './uPlot.esm.js';

const $ = (id) => document.getElementById(id);

async function get(path, as = 'json') {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
  return as === 'json' ? response.json() : response.arrayBuffer();
}

const study = await get('api/info');
const page = {
  scan: 0, frame: 0, voxel: [0, 0, 0], map: 'hot', window: null, buffer: null,
  viewers: {}, plot: null, point: null, playing: null, loading: null, regions: [],
  busy: 0, asked: 0,
};
const scanInfo = () => study.scans[page.scan];

// The colour of t in [0, 1] for a map given as pieces, as the server defines them.
function lut(name) {
  const pieces = study.colour_maps[name];
  const table = new Uint8ClampedArray(256 * 4);
  for (let i = 0; i < 256; ++i) {
    let k = 0;
    while (k < pieces.I.length - 2 && i > pieces.I[k + 1]) ++k;
    const span = pieces.I[k + 1] - pieces.I[k];
    const t = span > 0 ? (i - pieces.I[k]) / span : 0;
    for (const [c, key] of ['R', 'G', 'B'].entries()) {
      table[i * 4 + c] = Math.round(pieces[key][k] + t * (pieces[key][k + 1] - pieces[key][k]));
    }
    table[i * 4 + 3] = 255;
  }
  return table;
}

// The patient's side at each edge of a view, as the server lays the views out (radiologists'
// way, as kestio mosaic draws them); NiiVue is set up below to draw them so.
function addLetters(figure, view) {
  const layout = study.views[view];
  for (const side of ['left', 'right', 'top', 'bottom']) {
    const letter = layout[side];
    const span = document.createElement('span');
    span.className = `letter ${side}`;
    span.dataset.side = side;
    span.textContent = letter;
    figure.appendChild(span);
  }
}

async function makeViewers() {
  for (const [name, sliceType] of [['axial', SLICE_TYPE.AXIAL], ['coronal', SLICE_TYPE.CORONAL],
    ['sagittal', SLICE_TYPE.SAGITTAL]]) {
    const figure = $(`view-${name}`);
    addLetters(figure, name);
    const nv = new Niivue({
      backColor: [0, 0, 0, 1], isOrientationTextVisible: false, dragAndDropEnabled: false,
      logLevel: 'error', loadingText: '', crosshairColor: [0, 1, 0, 0.7], crosshairWidth: 0.5,
      isRadiologicalConvention: true, sagittalNoseLeft: true, isColorbar: false,
      isNearestInterpolation: true,
    });
    await nv.attachToCanvas(figure.querySelector('canvas'));
    nv.setSliceType(sliceType);
    nv.onLocationChange = (where) => moveTo(voxelOf(where.mm));
    page.viewers[name] = nv;
  }
  addLetters($('view-mip'), 'mip');
  for (const name of Object.keys(study.colour_maps)) {
    page.viewers.axial.addColormap(`kestio-${name}`, study.colour_maps[name]);
  }
}

// The set's voxel nearest a world position: the affine's inverse, then rounding.
function voxelOf(mm) {
  const a = scanInfo().affine;
  const m = [0, 1, 2].map((r) => [a[r][0], a[r][1], a[r][2]]);
  const d = [0, 1, 2].map((r) => mm[r] - a[r][3]);
  const det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
    m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  const cofactor = (r, c) => {
    const rows = [0, 1, 2].filter((i) => i !== c);
    const cols = [0, 1, 2].filter((i) => i !== r);
    const minor = m[rows[0]][cols[0]] * m[rows[1]][cols[1]] - m[rows[0]][cols[1]] * m[rows[1]][cols[0]];
    return ((r + c) % 2 ? -minor : minor) / det;
  };
  const shape = scanInfo().shape;
  return [0, 1, 2].map((r) => {
    const v = Math.round(cofactor(r, 0) * d[0] + cofactor(r, 1) * d[1] + cofactor(r, 2) * d[2]);
    return Math.min(shape[r] - 1, Math.max(0, v));
  });
}

function worldOf(v) {
  const a = scanInfo().affine;
  return [0, 1, 2].map((r) => a[r][0] * v[0] + a[r][1] * v[1] + a[r][2] * v[2] + a[r][3]);
}

// Work under way (a frame, a window or a curve being fetched and drawn): the state says it is
// not ready until all of it is done, so that a script never reads a frame's number beside
// another frame's value, however slowly the answers come.
async function task(work) {
  page.busy += 1;
  if (page.busy === 1) writeState();
  try {
    return await work();
  } finally {
    page.busy -= 1;
    writeState();
  }
}

const loadFrame = () => task(showFrame);
const applyWindow = (useDefault) => task(() => windowFrame(useDefault));
const showPoint = () => task(fetchPoint);

async function showFrame() {
  const f = page.frame;
  page.buffer = await get(`api/frame/${page.scan}/${f}.nii`, 'buffer');
  for (const nv of Object.values(page.viewers)) {
    while (nv.volumes.length > 0) nv.removeVolume(nv.volumes[0]);
    await nv.loadFromArrayBuffer(page.buffer.slice(0), 'frame.nii');
  }
  $('frame-label').textContent = frameText(f);
  await applyWindow(page.window === null);
  await moveTo(page.voxel);
}

function frameText(f) {
  const t = scanInfo().frames[f];
  return `${f} / ${scanInfo().shape[3] - 1}: ${t.start_s} s, ${t.duration_s} s long`;
}

// The window: the one the inputs ask for (values, or percentiles of the frame shown, which a new
// frame takes afresh), or the server's default for the first frame.
async function windowFrame(useDefault) {
  if (useDefault && page.askedWindow) {
    const [low, high] = page.askedWindow.replace('%', '').split(':');
    $('window-kind').value = page.askedWindow.endsWith('%') ? 'percent' : 'value';
    $('window-low').value = low;
    $('window-high').value = high;
    page.askedWindow = null;
    useDefault = false;
  }
  const kind = $('window-kind').value;
  let query = `api/window?scan=${page.scan}&frame=${page.frame}`;
  if (!useDefault) {
    const asked = `${$('window-low').value}:${$('window-high').value}${kind === 'percent' ? '%' : ''}`;
    query += `&window=${encodeURIComponent(asked)}`;
  }
  page.window = await get(query);
  if (useDefault) {
    $('window-kind').value = 'value';
    $('window-low').value = page.window.low;
    $('window-high').value = page.window.high;
  }
  $('window-rule').textContent = `${page.window.low} .. ${page.window.high} (${page.window.rule})`;
  paint();
  writeState();
}

// Colours, window and cursor into every view, the MIP and the colour bar.
function paint() {
  for (const nv of Object.values(page.viewers)) {
    const volume = nv.volumes[0];
    if (!volume) continue;
    volume.colormap = `kestio-${page.map}`;
    volume.cal_min = page.window.low;
    volume.cal_max = page.window.high;
    nv.updateGLVolume();
  }
  drawMip();
  drawBar();
}

function drawBar() {
  const canvas = $('colour-bar').querySelector('canvas');
  const context = canvas.getContext('2d');
  const image = context.createImageData(256, canvas.height);
  const table = lut(page.map);
  for (let y = 0; y < canvas.height; ++y) image.data.set(table, y * 256 * 4);
  context.putImageData(image, 0, 0);
  $('bar-low').textContent = String(page.window.low);
  $('bar-high').textContent = String(page.window.high);
  $('bar-unit').textContent = scanInfo().unit;
}

// Which world axis (0 x, 1 y, 2 z) each stored axis runs along, and in which sense.
function axesOf(affine) {
  return [0, 1, 2].map((c) => {
    let w = 0;
    for (let r = 1; r < 3; ++r) if (Math.abs(affine[r][c]) > Math.abs(affine[w][c])) w = r;
    return { world: w, sign: Math.sign(affine[w][c]), mm: Math.hypot(affine[0][c], affine[1][c], affine[2][c]) };
  });
}

// The MIP as the server's layout of it says: the maximum along one world axis, the screen's x
// and y along two others, each in its sense.
function drawMip() {
  const info = scanInfo();
  const [nx, ny, nz] = info.shape;
  const layout = study.views.mip;
  const axes = axesOf(info.affine);
  const stored = [0, 0, 0];
  for (const [c, a] of axes.entries()) stored[a.world] = c;
  const across = stored[layout.across[0]];
  const down = stored[layout.down[0]];
  const width = info.shape[across];
  const height = info.shape[down];
  const place = (c, sense, index) => (axes[c].sign === sense ? index : info.shape[c] - 1 - index);
  const values = new Float32Array(page.buffer, 352, nx * ny * nz);
  const mip = new Float32Array(width * height).fill(-Infinity);
  const index = [0, 0, 0];
  for (let k = 0; k < nz; ++k) {
    for (let j = 0; j < ny; ++j) {
      for (let i = 0; i < nx; ++i) {
        index[0] = i; index[1] = j; index[2] = k;
        const pixel = place(down, layout.down[1], index[down]) * width +
          place(across, layout.across[1], index[across]);
        const v = values[i + nx * (j + ny * k)];
        if (v > mip[pixel]) mip[pixel] = v;
      }
    }
  }
  paintMip(mip, width, height, width * axes[across].mm, height * axes[down].mm);
}

function paintMip(mip, width, height, widthMm, heightMm) {
  const canvas = $('view-mip').querySelector('canvas');
  const scale = Math.min(320 / widthMm, 320 / heightMm);
  canvas.width = 320;
  canvas.height = 320;
  const context = canvas.getContext('2d');
  context.fillStyle = '#000';
  context.fillRect(0, 0, 320, 320);
  const image = new ImageData(width, height);
  const table = lut(page.map);
  const { low, high } = page.window;
  for (let p = 0; p < width * height; ++p) {
    const t = high > low ? (mip[p] - low) / (high - low) : (mip[p] > low ? 1 : 0);
    const level = Number.isFinite(t) ? Math.round(255 * Math.min(1, Math.max(0, t))) : 0;
    image.data.set(table.subarray(level * 4, level * 4 + 4), p * 4);
  }
  const bitmap = document.createElement('canvas');
  bitmap.width = width;
  bitmap.height = height;
  bitmap.getContext('2d').putImageData(image, 0, 0);
  context.imageSmoothingEnabled = false;
  const w = widthMm * scale;
  const h = heightMm * scale;
  context.drawImage(bitmap, (320 - w) / 2, (320 - h) / 2, w, h);
}

async function moveTo(voxel) {
  page.voxel = voxel;
  const mm = worldOf(voxel);
  for (const nv of Object.values(page.viewers)) {
    if (!nv.volumes[0]) continue;
    nv.scene.crosshairPos = nv.mm2frac(mm);
    nv.drawScene();
  }
  await showPoint();
}

async function fetchPoint() {
  const sphere = $('region-kind').value === 'sphere';
  const radius = sphere ? Number($('radius').value) : 0;
  const asked = { frame: page.frame, voxel: page.voxel.join(','), number: ++page.asked };
  const point = await get(`api/point?scan=${page.scan}&frame=${page.frame}&voxel=${asked.voxel}` +
    `&radius=${radius}`);
  if (asked.number !== page.asked) return;  // a later question (another voxel or region) was asked
  page.point = { ...point, frame: asked.frame };
  const mm = point.world_mm.map((v) => v.toFixed(1)).join(', ');
  $('cursor').textContent = `value ${point.value} ${scanInfo().unit} at voxel ` +
    `${point.voxel.join(', ')}, world ${mm} mm`;
  drawCurve(point, sphere ? `sphere of ${radius} mm (${point.voxels} voxels)` : 'voxel');
  page.region = sphere ? { kind: 'sphere', radius_mm: radius, voxels: point.voxels }
    : { kind: 'voxel', voxels: 1 };
  writeState();
}

// What is shown, for scripts and tests: kept up to date with every change.
function writeState() {
  const { point, region } = page;
  if (!point) return;
  const info = scanInfo();
  // Ready: nothing under way, and the value and curves are those of the frame and voxel shown.
  const ready = page.busy === 0 && page.window !== null && point.frame === page.frame &&
    point.voxel.join(',') === page.voxel.join(',');
  const state = {
    scan: info.scan, shape: info.shape, frame: page.frame, voxel: point.voxel,
    world_mm: point.world_mm, value: point.value, unit: info.unit,
    tac: { mid_s: point.tac.mid_s, mean: point.tac.mean, duration_s: point.tac.duration_s },
    region, regions: page.regions.map(({ label, name, voxels, mid_s: mid, mean }) =>
      ({ label, name, voxels, mid_s: mid, mean })),
    map: page.map, window: page.window && [page.window.low, page.window.high], ready,
  };
  $('kestio-state').textContent = JSON.stringify(state);
  if (!ready) return;
  // The address names what is shown, to be kept or passed on (the token is in its path).
  const query = new URLSearchParams(location.search);
  query.set('frame', page.frame);
  query.set('voxel', point.voxel.join(','));
  if (study.scans.length > 1) query.set('scan', page.scan);
  history.replaceState(null, '', `?${query.toString().replaceAll('%2C', ',')}`);
}

// Back, forward or a script's history.pushState: the frame and voxel the address now names.
async function followAddress() {
  const query = new URLSearchParams(location.search);
  const frame = Number(query.get('frame') ?? page.frame);
  const voxel = query.get('voxel')?.split(',').map(Number);
  const shape = scanInfo().shape;
  if (voxel?.length === 3 && voxel.every(Number.isInteger)) {
    page.voxel = voxel.map((v, c) => Math.min(Math.max(v, 0), shape[c] - 1));
  }
  if (Number.isInteger(frame) && frame !== page.frame && frame >= 0 && frame < shape[3]) {
    page.frame = frame;
    $('frame').value = frame;
    await loadFrame();
  } else {
    await moveTo(page.voxel);
  }
}

// A colour for each region's curve, the cursor's being orange.
const regionColours = ['#4af', '#6d6', '#e5e', '#ee4', '#4ee', '#f66', '#aaa', '#a8f'];

// The curve at each frame's middle, a bar across each frame's duration; beside it the curves
// of the mask or atlas given to kestio view (all on the same frames).
function drawCurve(point, label) {
  const log = $('log-time').checked;
  const { mid_s: mid, duration_s: duration, mean } = point.tac;
  const durations = {
    hooks: {
      draw: [(u) => {
        const ctx = u.ctx;
        ctx.save();
        ctx.strokeStyle = '#f80';
        ctx.lineWidth = 2 * devicePixelRatio;
        for (let f = 0; f < mid.length; ++f) {
          if (mean[f] === null) continue;
          const y = u.valToPos(mean[f], 'y', true);
          const from = Math.max(mid[f] - duration[f] / 2, log ? mid[f] / 10 : -Infinity);
          ctx.beginPath();
          ctx.moveTo(u.valToPos(from, 'x', true), y);
          ctx.lineTo(u.valToPos(mid[f] + duration[f] / 2, 'x', true), y);
          ctx.stroke();
        }
        ctx.restore();
      }],
    },
  };
  const options = {
    width: 400, height: 240, plugins: [durations], legend: { show: page.regions.length > 0 },
    scales: { x: { time: false, distr: log ? 3 : 1 } },
    axes: [{ stroke: '#ccc', label: 'time (s)' }, { stroke: '#ccc', label: scanInfo().unit }],
    series: [{}, { label, stroke: '#f80', points: { show: true } },
      ...page.regions.map((r, i) => ({
        label: r.label === null ? r.name : `${r.label}${r.name ? ` ${r.name}` : ''}`,
        stroke: regionColours[i % regionColours.length], points: { show: true },
      }))],
  };
  if (page.plot) page.plot.destroy();
  const x = log ? mid.map((t) => Math.max(t, 1e-3)) : mid;
  page.plot = new uPlot(options, [x, mean, ...page.regions.map((r) => r.mean)], $('tac'));
}

function showMetadata() {
  const info = scanInfo();
  const rows = [
    ['scan', info.scan], ['image', info.image], ['shape', info.shape.join(' x ')],
    ['voxel (mm)', info.voxel_mm.join(' x ')], ['orientation', info.orientation.axes +
      (info.orientation.recorded ? '' : ' (not recorded: the Analyze convention)')],
    ['unit', info.unit], ['half-life (s)', info.half_life_s],
    ['frames (start, duration s)', info.frames.map((t) => `${t.start_s}+${t.duration_s}`).join(', ')],
  ];
  for (const [key, value] of Object.entries(info.sidecar ?? {})) {
    rows.push([`sidecar ${key}`, JSON.stringify(value)]);
  }
  const table = $('metadata');
  table.replaceChildren();
  for (const [key, value] of rows) {
    const tr = table.insertRow();
    tr.insertCell().textContent = key;
    tr.insertCell().textContent = String(value);
  }
}

function wire() {
  window.addEventListener('popstate', followAddress);
  $('frame').addEventListener('change', () => { page.frame = Number($('frame').value); loadFrame(); });
  $('map').addEventListener('change', () => {
    page.map = $('map').value;
    paint();
    writeState();
  });
  $('window-apply').addEventListener('click', () => applyWindow(false));
  $('region-kind').addEventListener('change', showPoint);
  $('radius').addEventListener('change', showPoint);
  $('log-time').addEventListener('change', showPoint);
  $('scan').addEventListener('change', () => start(Number($('scan').value), 0, null));
  $('play').addEventListener('click', () => {
    if (page.playing) {
      clearInterval(page.playing);
      page.playing = null;
      $('play').textContent = 'play';
      return;
    }
    $('play').textContent = 'stop';
    page.playing = setInterval(async () => {
      if (page.loading) return;
      page.frame = (page.frame + 1) % scanInfo().shape[3];
      $('frame').value = page.frame;
      page.loading = loadFrame().finally(() => { page.loading = null; });
    }, 600);
  });
}

async function start(scan, frame, voxel) {
  page.scan = scan;
  page.window = null;
  const info = scanInfo();
  page.frame = Math.min(Math.max(frame, 0), info.shape[3] - 1);
  page.voxel = voxel ?? info.shape.slice(0, 3).map((n) => Math.floor(n / 2));
  page.voxel = page.voxel.map((v, c) => Math.min(Math.max(v, 0), info.shape[c] - 1));
  $('frame').max = info.shape[3] - 1;
  $('frame').value = page.frame;
  showMetadata();
  page.regions = (await get(`api/regions?scan=${scan}`)).regions;
  await loadFrame();
}

// ?frame=F&voxel=X,Y,Z (voxel indices of the set) and, for scripts, &scan=S, &map=NAME and
// &window=LOW:HIGH or P1:P2%.
const query = new URLSearchParams(location.search);
if (study.colour_maps[query.get('map')]) page.map = query.get('map');
$('map').value = page.map;
page.askedWindow = query.get('window');
for (const [i, s] of study.scans.entries()) $('scan').add(new Option(s.scan, i));
await makeViewers();
wire();
const askedVoxel = query.get('voxel')?.split(',').map(Number);
const scan = Math.max(0, Math.min(study.scans.length - 1, Number(query.get('scan') ?? 0)));
$('scan').value = scan;
await start(scan, Number(query.get('frame') ?? 0),
  askedVoxel?.length === 3 && askedVoxel.every(Number.isInteger) ? askedVoxel : null);
