// The page at 800 x 900, the demo's size: its field in view on the first
// screen, the timeline in one row.
//   node viewer/tests/layout.e2e.mjs --server PATH [--artifacts DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { send, fieldOf } from './wire.mjs';
import { startServer, args, waitFor } from './harness.mjs';
import { launch } from './browser.mjs';

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: layout.e2e.mjs --server PATH [--artifacts DIR]');
  process.exit(2);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

let server, browser, page;
const pageErrors = [];

before(async () => {
  server = await startServer(opt.server);
  // As the demo: a curve first, then a field.
  for (let t = 0; t < 3; t++) {
    await send(server.proto, 'phi1d', [{ type: 'box', time: t, bb: [0, 1], values: Array.from({ length: 100 }, (_, k) => Math.sin(k / 10) + t) }]);
    await send(server.proto, 'phi2d', [{ type: 'field', time: t, nx: 100, ny: 100, bbox: [0, 1, 0, 1], values: fieldOf(100, 100, [0, 1, 0, 1], (x, y) => x * y + t) }]);
  }
  browser = await launch();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.setViewportSize({ width: 800, height: 900 });
  await page.goto(`${server.url}/?mode=paused`, { timeout: 20000 });
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'viewer-layout-800.png') }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('at 800 x 900 the first field is wholly in view on the first screen, and the timeline is one row', { timeout: 30000 }, async () => {
  for (const name of ['phi1d', 'phi2d']) await waitFor(() => page.locator(`section.panel[data-path="${name}"]`).getAttribute('data-index').then((v) => v === '2'), `${name} drawn`);
  const box = await page.evaluate(() => {
    const r = (e) => e.getBoundingClientRect();
    const map = r(document.querySelector('section.panel[data-path="phi2d"] canvas.heatmap'));
    const bar = r(document.getElementById('timeline'));
    const mid = (e) => (r(e).top + r(e).bottom) / 2;
    return {
      scrollY: window.scrollY,
      map: { top: map.top, bottom: map.bottom, left: map.left, right: map.right },
      bar: { top: bar.top, height: bar.height },
      rows: new Set(['play', 'slider', 'time-label', 'follow', 'live'].map((id) => Math.round(mid(document.getElementById(id)) / 10))).size,
    };
  });
  assert.equal(box.scrollY, 0);
  assert.ok(box.map.top >= 0 && box.map.bottom <= box.bar.top && box.map.right <= 800, JSON.stringify(box));
  assert.equal(box.rows, 1, JSON.stringify(box));
  assert.ok(box.bar.height < 60, JSON.stringify(box));
  assert.deepEqual(pageErrors, []);
});
