// Runs in the page: each run's frames and start, names given to runs kept in
// the address, and a curve's runs overlaid on one plot.
//   node viewer/tests/runs.e2e.mjs --server PATH [--artifacts DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { send } from './wire.mjs';
import { startServer, args, waitFor } from './harness.mjs';
import { launch } from './browser.mjs';

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: runs.e2e.mjs --server PATH [--artifacts DIR]');
  process.exit(2);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

let server, browser, page;
const pageErrors = [];

before(async () => {
  server = await startServer(opt.server);
  // Run 0 and run 1 of the same curve, at the same time stamps.
  for (const [run, t] of [[0, 0], [0, 1], [0, 2], [1, 0], [1, 1], [1, 2]]) {
    await send(server.proto, 'tw', [{ type: 'box', time: t, bb: [0, 1], values: [10 * run + t, 10 * run + t + 1] }]);
  }
  await waitFor(async () => (await (await fetch(`${server.url}/api/stats`)).json()).accepted === 6, 'every frame accepted');
  browser = await launch();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${server.url}/?show=tw&mode=paused`, { timeout: 20000 });
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'viewer-runs.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

const panel = () => page.locator('section.panel[data-path="tw"]');

test('the run shown names its frames and its start', { timeout: 30000 }, async () => {
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === '5'), 'the newest frame');
  assert.match(await panel().locator('.run-info').textContent(), /^run 1: frames #3–#5, started \d\d:\d\d:\d\d$/);
  const titles = await panel().locator('select.run option').evaluateAll((os) => os.map((o) => o.title));
  assert.match(titles[1], /^frames #3–#5, started /);
  assert.match(titles[2], /^frames #0–#2, started /);
});

test('a run named in the page keeps its name in the address, and after a reload', { timeout: 30000 }, async () => {
  await panel().locator('input.run-name').fill('fine');
  await panel().locator('input.run-name').press('Enter');
  await waitFor(() => /%22names%22%3A%7B%221%22%3A%22fine%22%7D/.test(page.url()), 'the name in the address');
  const options = await panel().locator('select.run option').allTextContents();
  assert.deepEqual(options, ['newest run (1)', 'run 1 "fine": 3 frames, t 0 – 2', 'run 0: 3 frames, t 0 – 2']);
  await page.reload();
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === '5'), 'the newest frame after the reload');
  await waitFor(async () => (await panel().locator('select.run option').allTextContents())[1] === 'run 1 "fine": 3 frames, t 0 – 2', 'the name restored');
  assert.match(await panel().locator('.run-info').textContent(), /^run 1 "fine": frames #3–#5/);
  assert.equal(await panel().locator('input.run-name').inputValue(), 'fine');
});

test("a curve's runs are overlaid at the time shown, and the overlay is kept in the address", { timeout: 30000 }, async () => {
  await panel().locator('input.overlay-runs').check();
  const holder = panel().locator('.plot');
  await waitFor(async () => (await holder.getAttribute('data-overlay')) !== null, 'the overlay drawn');
  const series = JSON.parse(await holder.getAttribute('data-overlay'));
  // Frame 5 (run 1, t = 2) and run 0's frame at t = 2, frame 2.
  assert.deepEqual(series.map((s) => [s.label, s.frame]), [['run 1 "fine"', 5], ['run 0', 2]]);
  // The other run dashed over the one shown: two lines even where they agree.
  assert.deepEqual(series.map((s) => s.dashed), [false, true]);
  assert.deepEqual(series[1].y, [2, 3]);
  assert.deepEqual(series[0].y, [12, 13]);
  assert.deepEqual(await panel().locator('.u-legend .u-series th').allTextContents().then((l) => l.slice(1).map((x) => x.trim())), ['run 1 "fine"', 'run 0']);
  await waitFor(() => /%22overlay%22%3Atrue/.test(page.url()), 'the overlay in the address');
  // One step back in time: both runs follow.
  await page.keyboard.press('ArrowLeft');
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === '4'), 'frame 4');
  await waitFor(async () => JSON.parse((await holder.getAttribute('data-overlay')) || '[]').map((s) => s.frame).join() === '4,1', 'run 0 at t = 1');
});

test('no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
