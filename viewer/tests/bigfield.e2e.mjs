// Runs in the page: a 4097 x 4097 field (16.8 Mi values) with one spike.
// The spike is in view at the first, reduced, picture; zoomed in, the page
// fetches only the window it shows and reads single cells, frame after
// frame in Live mode.
//   node viewer/tests/bigfield.e2e.mjs --server PATH [--artifacts DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { send } from './wire.mjs';
import { startServer, args, waitFor } from './harness.mjs';
import { launch } from './browser.mjs';
import { buildTable } from '../src/colormaps.js';

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: bigfield.e2e.mjs --server PATH [--artifacts DIR]');
  process.exit(2);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

const N = 4097;
const SPIKE = { i: 1234, j: 2345, value: 1e6 };
// Whole numbers below 1000 that differ from cell to cell, plus 1000 a frame.
const cell = (frame, i, j) => ((i * 7 + j * 13) % 1000) + 1000 * frame;

function bigField(frame) {
  const values = new Float64Array(N * N);
  for (let i = 0; i < N; i++) for (let j = 0; j < N; j++) values[i * N + j] = cell(frame, i, j);
  values[SPIKE.i * N + SPIKE.j] = SPIKE.value;
  return [{ type: 'field', time: frame, bbox: [0, N - 1, 0, N - 1], nx: N, ny: N, values }];
}

let server, browser, page;
const pageErrors = [];
const requests = [];

async function accepted(n) {
  await waitFor(async () => (await (await fetch(`${server.url}/api/stats`)).json()).accepted === n, `${n} frames accepted`, 60000);
}

before(async () => {
  server = await startServer(opt.server);
  await send(server.proto, 'big', bigField(0));
  await accepted(1);
  browser = await launch();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => requests.push(r.url()));
  await page.setViewportSize({ width: 1280, height: 900 });
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'viewer-bigfield.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

const panel = () => page.locator('section.panel[data-path="big"]');
const map = () => panel().locator('canvas.heatmap');

test('a single spike of the field is in view at the first picture, and the page says how', { timeout: 60000 }, async () => {
  await page.goto(`${server.url}/?show=big&mode=paused`, { timeout: 20000 });
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === '0'), 'the field drawn', 30000);
  const blocks = await map().getAttribute('data-blocks');
  assert.match(blocks, /^largest magnitude of \d+ × \d+ blocks$/);
  assert.match(await panel().locator('.panel-info').textContent(), /largest magnitude of \d+ × \d+ blocks/);
  // The spike takes the top of viridis; every other block is near its foot.
  const vir = buildTable('viridis');
  const top = [vir[765], vir[766], vir[767]];
  const found = await map().evaluate((c, spike) => {
    const [x, y, w, h] = c.dataset.plot.split(',').map(Number);
    const px = Math.round(x + (spike.i / (spike.n - 1)) * w), py = Math.round(y + h - (spike.j / (spike.n - 1)) * h);
    const d = c.getContext('2d').getImageData(px - 4, py - 4, 9, 9).data;
    const near = [];
    for (let k = 0; k < d.length; k += 4) near.push([d[k], d[k + 1], d[k + 2]]);
    return near;
  }, { i: SPIKE.i, j: SPIKE.j, n: N });
  assert.ok(found.some((p) => p[0] === top[0] && p[1] === top[1] && p[2] === top[2]), `no spike colour near the spike: ${JSON.stringify(found.slice(0, 5))}`);
});

test('zoomed to single cells of the 4097² field, the page reads each cell, Live frame after frame', { timeout: 120000 }, async () => {
  const view = encodeURIComponent(JSON.stringify({ big: { zoom: [2000, 2008, 3000, 3008] } }));
  requests.length = 0;
  await page.goto(`${server.url}/?show=big&mode=live&view=${view}`, { timeout: 20000 });
  await waitFor(() => panel().locator('.panel-info').textContent().then((t) => /\(window\)/.test(t)), 'the window at full resolution', 30000);
  const windows = requests.filter((u) => /\.f32\?/.test(u) && /i0=/.test(u));
  assert.ok(windows.length > 0, 'a window was asked for');
  for (const u of windows) {
    const q = new URL(u).searchParams;
    assert.ok(Number(q.get('i1')) - Number(q.get('i0')) < 64 && Number(q.get('j1')) - Number(q.get('j0')) < 64, `a small window: ${u}`);
  }
  const [x, y, w, h] = (await map().getAttribute('data-plot')).split(',').map(Number);
  const read = async () => {
    const t = await panel().locator('.readout').textContent();
    const m = /value (\d+) \[i = (\d+), j = (\d+)\]/.exec(t);
    assert.ok(m, `a cell's value in "${t}"`);
    return { value: Number(m[1]), i: Number(m[2]), j: Number(m[3]) };
  };
  // Three points across the view: each a different cell, each its value.
  const seen = new Set();
  for (const [fx, fy] of [[0.3, 0.3], [0.5, 0.5], [0.7, 0.6]]) {
    await map().hover({ position: { x: x + fx * w, y: y + fy * h } });
    const r = await read();
    assert.ok(r.i >= 2000 && r.i <= 2008 && r.j >= 3000 && r.j <= 3008, `a cell in the view: ${JSON.stringify(r)}`);
    assert.equal(r.value, cell(0, r.i, r.j));
    seen.add(`${r.i},${r.j}`);
  }
  assert.equal(seen.size, 3);
  // A new frame arrives: the same window of it, the cell's new value.
  await send(server.proto, 'big', bigField(1));
  await accepted(2);
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === '1'), 'the new frame drawn', 30000);
  await waitFor(async () => (await read()).value >= 1000, 'the readout refreshed');
  const r = await read();
  assert.equal(r.value, cell(1, r.i, r.j));
});

test('no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
