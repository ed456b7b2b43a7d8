// The page at 800 x 900, the demo's size: its field in view on the first
// screen, the timeline in one row; the dark theme and the keys for panels.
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

// The contrast ratio (WCAG) of each label's text with what is behind it.
const contrasts = (selectors) =>
  page.evaluate((sels) => {
    const rgb = (c) => c.match(/[\d.]+/g).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (e) => {
      for (; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length < 4 || c[3] > 0.5) return c;
      }
      return [255, 255, 255];
    };
    return sels.map((sel) => {
      const e = document.querySelector(sel);
      const a = lum(rgb(getComputedStyle(e).color)), b = lum(behind(e));
      return [sel, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
    });
  }, selectors);

const LABELS = ['.panel-title', '.panel-info', '.objects .name .n', '.objects .name .sub', '.objects th', '#time-label', '.panel-options label', '.readout', '.timeline label'];

test("the dark theme follows the system's preference, its labels are readable, and a choice is kept in the address", { timeout: 30000 }, async () => {
  await page.emulateMedia({ colorScheme: 'dark' });
  const background = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.equal(await background(), 'rgb(16, 21, 29)');
  for (const [sel, ratio] of await contrasts(LABELS)) assert.ok(ratio >= 4.5, `${sel}: ${ratio.toFixed(2)}`);
  await page.keyboard.press('t');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await background(), 'rgb(245, 246, 248)');
  for (const [sel, ratio] of await contrasts(LABELS)) assert.ok(ratio >= 4.5, `light: ${sel}: ${ratio.toFixed(2)}`);
  await waitFor(() => new URL(page.url()).searchParams.get('theme') === 'light', 'the choice in the address');
  await page.reload();
  await waitFor(() => page.locator('section.panel[data-path="phi2d"]').getAttribute('data-index').then((v) => v === '2'), 'drawn again');
  assert.equal(await background(), 'rgb(245, 246, 248)');
  await page.locator('#theme').click();
  assert.equal(await background(), 'rgb(16, 21, 29)');
  await waitFor(() => new URL(page.url()).searchParams.get('theme') === 'dark', 'dark in the address');
});

test('the keys choose a panel, zoom, pan and show a field whole, and open and close its value over time', { timeout: 30000 }, async () => {
  const field = page.locator('section.panel[data-path="phi2d"]');
  const map = field.locator('canvas.heatmap');
  await page.keyboard.press(']');
  await page.keyboard.press(']');
  assert.equal(await field.evaluate((e) => e.classList.contains('focused')), true);
  await page.keyboard.press('+');
  const zoom = (await map.getAttribute('data-zoom')).split(',').map(Number);
  assert.deepEqual(zoom, [0.1, 0.9, 0.1, 0.9]);
  await page.keyboard.press('Shift+ArrowRight');
  const panned = (await map.getAttribute('data-zoom')).split(',').map(Number);
  assert.ok(Math.abs(panned[0] - 0.18) < 1e-9 && Math.abs(panned[2] - 0.1) < 1e-9, String(panned));
  await page.keyboard.press('0');
  assert.equal(await map.getAttribute('data-zoom'), '');
  await page.keyboard.press('p');
  const probe = field.locator('.probe');
  await waitFor(() => probe.getAttribute('data-state').then((v) => v === 'ready'), 'the plot over time');
  assert.match(await probe.locator('.probe-title').textContent(), /^phi2d at x = [\d.]+, y = [\d.]+ \[i = (49|50), j = (49|50)\] over time$/);
  await page.keyboard.press('Escape');
  assert.equal(await probe.isVisible(), false);
  assert.deepEqual(pageErrors, []);
});
