// Values over time in the page: a click on a field or a curve opens the
// value at that point over every frame of the run, fetched from the server's
// probe endpoint, and the field's min, max and mean; compared here with the
// frames' own values. Frames only in the recording are included.
//   node viewer/tests/probe.e2e.mjs --server PATH [--artifacts DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { send } from './wire.mjs';
import { startServer, args, waitFor } from './harness.mjs';
import { launch } from './browser.mjs';

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: probe.e2e.mjs --server PATH [--artifacts DIR]');
  process.exit(2);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

const NX = 9, NY = 7, FRAMES = 30;
const fieldValue = (t, i, j) => t * 10 + i + j / 8;
let server, browser, page, dir;
const pageErrors = [];
const requests = [];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zorv-probe-'));
  // A budget of a few frames: most of the run is only in the recording.
  server = await startServer(opt.server, ['--record', join(dir, 'probe.zrec'), '--max-history-bytes', '6000']);
  for (let t = 1; t <= FRAMES; t++) {
    const values = [];
    for (let i = 0; i < NX; i++) for (let j = 0; j < NY; j++) values.push(fieldValue(t, i, j));
    await send(server.proto, 'pf', [{ type: 'field', time: t, nx: NX, ny: NY, bbox: [0, 8, 0, 6], values }]);
    await send(server.proto, 'pc', [{ type: 'box', time: t, bb: [0, 1], values: [t, 2 * t, 3 * t, 4 * t, 5 * t] }]);
  }
  await waitFor(async () => (await (await fetch(`${server.url}/api/stats`)).json()).accepted === 2 * FRAMES, 'every frame accepted');
  browser = await launch();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => requests.push(r.url()));
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${server.url}/?show=pf,pc&mode=paused`, { timeout: 20000 });
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'viewer-probe.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const panel = (name) => page.locator(`section.panel[data-path="${name}"]`);
const frameJson = async (name, k) => (await fetch(`${server.url}/api/objects/${name}/frames/${k}`)).json();

test('the test history is mostly on disk', async () => {
  const objs = await (await fetch(`${server.url}/api/objects`)).json();
  const pf = objs.find((o) => o.name === 'pf');
  assert.equal(pf.frames, FRAMES);
  assert.ok(pf.in_memory < FRAMES / 2, JSON.stringify(pf));
});

test('a click on a field opens its value over every frame, equal to the frames', { timeout: 60000 }, async () => {
  const p = panel('pf');
  await waitFor(() => p.getAttribute('data-index').then((v) => v === String(FRAMES - 1)), 'the newest frame drawn');
  const canvas = p.locator('canvas.heatmap');
  const [x, y, w, h] = (await canvas.getAttribute('data-plot')).split(',').map(Number);
  const at = { x: x + 0.3 * w, y: y + 0.6 * h };
  await canvas.hover({ position: at });
  const m = /\[i = (\d+), j = (\d+)\]/.exec(await p.locator('.readout').textContent());
  assert.ok(m, 'the readout names the grid point');
  const [i, j] = [Number(m[1]), Number(m[2])];
  const before = requests.length;
  await canvas.click({ position: at });
  const probe = p.locator('.probe');
  await waitFor(() => probe.getAttribute('data-state').then((v) => v === 'ready'), 'the probe plot');
  assert.equal(await probe.isVisible(), true);
  const frames = JSON.parse(await probe.getAttribute('data-frames'));
  const values = JSON.parse(await probe.getAttribute('data-values'));
  assert.deepEqual(frames, Array.from({ length: FRAMES }, (_, k) => k));
  for (let k = 0; k < FRAMES; k++) {
    const f = await frameJson('pf', k);
    assert.equal(values[k], f.records[0].values[i * NY + j], `frame ${k}`);
  }
  // One request for the whole run, not one a frame.
  const asked = requests.slice(before);
  assert.equal(asked.filter((u) => u.includes('/probe?')).length, 1, asked.join('\n'));
  assert.ok(asked.filter((u) => /\/frames\/\d+/.test(u)).length < 3, asked.join('\n'));
  assert.match(await probe.locator('.probe-title').textContent(), /^pf at x = .*, y = .* over time$/);
});

test("the field's min, max and mean over time are the frames' own", { timeout: 60000 }, async () => {
  const p = panel('pf');
  await p.locator('button.probe-summary').click();
  const probe = p.locator('.probe');
  await waitFor(async () => (await probe.getAttribute('data-state')) === 'ready' && (await probe.getAttribute('data-values')).startsWith('{'), 'the summary');
  const s = JSON.parse(await probe.getAttribute('data-values'));
  for (let k = 0; k < FRAMES; k++) {
    const v = (await frameJson('pf', k)).records[0].values;
    assert.equal(s.min[k], Math.min(...v), `min of frame ${k}`);
    assert.equal(s.max[k], Math.max(...v), `max of frame ${k}`);
    assert.ok(Math.abs(s.mean[k] - v.reduce((a, b) => a + b, 0) / v.length) < 1e-9, `mean of frame ${k}`);
  }
  await probe.locator('button.probe-close').click();
  assert.equal(await probe.isHidden(), true);
});

test('a click on a curve opens the value at that x over time', { timeout: 60000 }, async () => {
  const p = panel('pc');
  await waitFor(() => p.getAttribute('data-index').then((v) => v === String(FRAMES - 1)), 'the curve drawn');
  const over = p.locator('.u-over');
  const box = await over.boundingBox();
  // x = 0.75 of [0, 1]: the fourth of five points.
  await over.click({ position: { x: box.width * 0.74, y: box.height / 2 } });
  const probe = p.locator('.probe');
  await waitFor(() => probe.getAttribute('data-state').then((v) => v === 'ready'), 'the probe plot');
  const values = JSON.parse(await probe.getAttribute('data-values'));
  for (let k = 0; k < FRAMES; k++) {
    const f = await frameJson('pc', k);
    assert.equal(values[k], f.records[0].values[3], `frame ${k}`);
  }
});

test('a probe plot marks the time shown, labels its axes with enough ticks, and stays open with the folded list through a reload', { timeout: 60000 }, async () => {
  const p = panel('pf');
  const probe = p.locator('.probe');
  // Closed after the summary: a click asks for the value at the point again.
  const canvas = p.locator('canvas.heatmap');
  const [x, y, w, h] = (await canvas.getAttribute('data-plot')).split(',').map(Number);
  await canvas.click({ position: { x: x + 0.3 * w, y: y + 0.6 * h } });
  await waitFor(async () => (await probe.getAttribute('data-state')) === 'ready' && (await probe.getAttribute('data-values')).startsWith('['), 'the value over time');
  const title = await probe.locator('.probe-title').textContent();
  assert.match(title, /^pf at x = [\d.]+, y = [\d.]+ \[i = \d, j = \d\] over time$/);
  assert.equal(await probe.getAttribute('data-ylabel'), 'value');
  assert.ok(JSON.parse(await probe.getAttribute('data-yticks')).length >= 4, await probe.getAttribute('data-yticks'));
  assert.ok(JSON.parse(await probe.getAttribute('data-xticks')).length >= 4, await probe.getAttribute('data-xticks'));
  // The marker is at the time the panel shows, and moves with it.
  assert.equal(await probe.getAttribute('data-marker'), String(FRAMES));
  await page.keyboard.press('ArrowLeft');
  await waitFor(() => p.getAttribute('data-index').then((v) => v === String(FRAMES - 2)), 'a step back');
  await waitFor(() => probe.getAttribute('data-marker').then((v) => v === String(FRAMES - 1)), 'the marker moved');
  const curveTitle = await panel('pc').locator('.probe-title').textContent();
  assert.equal(curveTitle, 'pc at x = 0.75 [point 3] over time');
  await page.locator('#collapse').click();
  await waitFor(() => /fold=1/.test(page.url()) && /%22probe%22%3A%5B/.test(page.url()), 'the plots and the folded list in the address');
  const values = await probe.getAttribute('data-values');
  await page.reload();
  await waitFor(async () => (await probe.getAttribute('data-state')) === 'ready', 'the plot open again');
  assert.equal(await probe.locator('.probe-title').textContent(), title);
  assert.equal(await probe.getAttribute('data-values'), values);
  assert.equal(await probe.getAttribute('data-marker'), String(FRAMES - 1));
  await waitFor(() => panel('pc').locator('.probe').getAttribute('data-state').then((v) => v === 'ready'), 'the curve plot open again');
  assert.equal(await panel('pc').locator('.probe-title').textContent(), curveTitle);
  assert.equal(await page.locator('#sidebar').isVisible(), false);
  // Closed, it leaves the address.
  await probe.locator('button.probe-close').click();
  const view = () => JSON.parse(new URL(page.url()).searchParams.get('view') || '{}');
  await waitFor(() => !(view().pf && view().pf.probe), 'the closed plot out of the address');
  assert.deepEqual(view().pc.probe, [0.75]);
});

test('no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
