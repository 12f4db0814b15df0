// NiiVue's one-file build holds the module as a URI-encoded text (its export `esm`): written out
// as a plain module, the page imports it by a relative address, which keeps the page's token.
// Usage: node unpack-niivue.mjs NODE_MODULES/@niivue/niivue/build/index.min.js OUT.js
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { resolve } from 'node:path';

const [input, output] = process.argv.slice(2);
const { esm } = await import(pathToFileURL(resolve(input)).href);
if (typeof esm !== 'string') throw new Error(`${input}: no module text in its export esm`);
writeFileSync(output, decodeURIComponent(esm));
