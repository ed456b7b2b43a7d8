// Bundles the page into dist/: index.html, app.js, app.css and the contour
// worker. The result needs nothing from outside at run time. Each text file
// gets a gzip twin (NAME.gz), made once here: the server sends it to
// browsers that take gzip instead of compressing at every request.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { gzipSync, constants } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });

const common = {
  bundle: true,
  minify: true,
  target: ['chrome100', 'firefox100', 'safari15'],
  logLevel: 'warning',
  legalComments: 'none',
};
await build({ ...common, entryPoints: [join(root, 'src/main.js')], outfile: join(dist, 'app.js'), format: 'iife' });
await build({ ...common, entryPoints: [join(root, 'src/contour-worker.js')], outfile: join(dist, 'contour-worker.js'), format: 'iife' });
copyFileSync(join(root, 'src/index.html'), join(dist, 'index.html'));
for (const name of readdirSync(dist)) {
  if (!/\.(html|js|css|map|svg)$/.test(name)) continue;
  const raw = readFileSync(join(dist, name));
  writeFileSync(join(dist, name + '.gz'), gzipSync(raw, { level: constants.Z_BEST_COMPRESSION }));
}
console.log('viewer built into dist/');
