// Bundles the page into dist/: index.html, app.js, app.css and the contour
// worker. The result needs nothing from outside at run time.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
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
console.log('viewer built into dist/');
