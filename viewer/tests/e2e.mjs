// The viewer page in a real browser against a real zorv_server:
//   node viewer/tests/e2e.mjs --server PATH [--cut PATH --field PATH]
//        [--artifacts DIR] [--docs-shot FILE]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { send, fieldOf } from './wire.mjs';
import { startServer, runSender, args, waitFor, viewerDir } from './harness.mjs';
import { launch } from './browser.mjs';
import { buildTable } from '../src/colormaps.js';

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: e2e.mjs --server PATH [--cut PATH --field PATH] [--artifacts DIR] [--docs-shot FILE]');
  process.exit(2);
}
if (!existsSync(join(viewerDir, 'dist', 'index.html'))) {
  console.error('viewer/dist is missing: run `npm ci && npm run build` in viewer/ first');
  process.exit(1);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

const HOSTILE = '<img src=x onerror=alert(1)>';
let server, browser, page;
const dialogs = [];
const pageErrors = [];

// A field of four constant quadrants over [0, 4] x [0, 2]: value 0 bottom
// left, 1 bottom right, 2 top left, 3 top right (value i*ny + j is x index i,
// y index j).
const QUAD = { nx: 40, ny: 20, bbox: [0, 4, 0, 2] };
const quadValues = fieldOf(QUAD.nx, QUAD.ny, QUAD.bbox, (x, y, i, j) => (i >= QUAD.nx / 2 ? 1 : 0) + (j >= QUAD.ny / 2 ? 2 : 0));

// Objects are addressed by the server's percent-encoded path of their name.
const paths = new Map();
const pathOf = (name) => paths.get(name) || encodeURIComponent(name);
const panel = (name) => page.locator(`section.panel[data-path="${pathOf(name)}"]`);

before(async () => {
  server = await startServer(opt.server);
  const p = server.proto;
  await send(p, 'quad', [{ type: 'field', time: 5, ...QUAD, values: quadValues }]);
  for (const t of [10, 20, 30]) await send(p, 'steps', [{ type: 'box', time: t, bb: [0, 1], values: [t, t, t] }]);
  await send(p, 'multi', [
    { type: 'box', time: 1, bb: [0, 1], values: [0, 1, 4, 9] },
    { type: 'points', time: 2, x: [0, 0.5, 1, 0.5, 0], y: [0, 3, 0, -3, 0] },
  ]);
  await send(p, 'cube', [{ type: 'volume', time: 3, nx: 4, ny: 5, nz: 6, values: Array.from({ length: 120 }, (_, q) => q) }]);
  await send(p, HOSTILE, [{ type: 'box', time: 0, bb: [0, 1], values: [1, 2, 3] }]);

  for (const o of await (await fetch(`${server.url}/api/objects`)).json()) paths.set(o.name, o.path);

  browser = await launch();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(server.url + '/', { timeout: 20000 });
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'viewer-e2e.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('lists every object with its kind and frame count', { timeout: 30000 }, async () => {
  const rows = page.locator('#objects tbody tr');
  await waitFor(async () => (await rows.count()) === 5, 'five objects in the list');
  const table = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(1, 4).map((c) => c.textContent)));
  assert.deepEqual(table, [
    ['quad', 'field', '1'],
    ['steps', 'curve', '3'],
    ['multi', 'curve', '1'],
    ['cube', 'volume', '1'],
    [HOSTILE, 'curve', '1'],
  ]);
});

test('the heatmap holds the expected colours with y growing upwards', { timeout: 30000 }, async () => {
  await waitFor(() => panel('quad').getAttribute('data-index').then((v) => v === '0'), 'the field drawn');
  const px = await panel('quad').locator('canvas.heatmap').evaluate((c) => {
    const [x, y, w, h] = c.dataset.plot.split(',').map(Number);
    const at = (fx, fy) => [...c.getContext('2d').getImageData(Math.round(x + fx * w), Math.round(y + fy * h), 1, 1).data].slice(0, 3);
    return { bottomLeft: at(0.25, 0.75), bottomRight: at(0.75, 0.75), topLeft: at(0.25, 0.25), topRight: at(0.75, 0.25) };
  });
  const vir = buildTable('viridis');
  const entry = (k) => [vir[3 * k], vir[3 * k + 1], vir[3 * k + 2]];
  // One sign: viridis from the minimum 0 (#440154) to the maximum 3 (#fde725).
  assert.deepEqual(px.bottomLeft, [0x44, 0x01, 0x54]);
  assert.deepEqual(px.topRight, [0xfd, 0xe7, 0x25]);
  assert.deepEqual(px.bottomRight, entry(85));
  assert.deepEqual(px.topLeft, entry(170));
});

test('the value under the pointer is read out with its coordinates', { timeout: 30000 }, async () => {
  const canvas = panel('quad').locator('canvas.heatmap');
  const [x, y, w, h] = (await canvas.getAttribute('data-plot')).split(',').map(Number);
  await canvas.hover({ position: { x: x + 0.75 * w, y: y + 0.25 * h } });
  const text = await panel('quad').locator('.readout').textContent();
  // The nearest grid point: i = round(3 / 4 * 39) = 29, j = round(1.5 / 2 * 19) = 14.
  assert.equal(text, 'x = 2.9744, y = 1.4737: value 3 [i = 29, j = 14]');
});

test('a volume shows the slice that its slider chooses', { timeout: 30000 }, async () => {
  // cube: 4 x 5 x 6, value (i*5 + j)*6 + k; the first slice is z = k.
  const slice = panel('cube').locator('.slice').first();
  const canvas = slice.locator('canvas.heatmap');
  await waitFor(() => canvas.getAttribute('data-plot'), 'the slices drawn');
  const readAt = async (k) => {
    await slice.locator('input[type=range]').evaluate((s, v) => {
      s.value = String(v);
      s.dispatchEvent(new Event('input', { bubbles: true }));
    }, k);
    const [x, y, w, h] = (await canvas.getAttribute('data-plot')).split(',').map(Number);
    await canvas.hover({ position: { x: x + (1 / 3) * w, y: y + h - (3 / 4) * h } }); // i = 1, j = 3
    return slice.locator('.readout').textContent();
  };
  assert.equal(await readAt(0), 'x 1, y 3: 48');
  assert.equal(await readAt(5), 'x 1, y 3: 53');
  assert.equal(await slice.locator('output').textContent(), '5');
});

test('moving the slider moves every panel to the same time', { timeout: 30000 }, async () => {
  const setSlider = (v) => page.locator('#slider').evaluate((s, val) => {
    s.value = String(val);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  }, v);
  // The timeline holds the union of the shown objects' time stamps:
  // 1 (multi), 3 (cube), 5 (quad), 10, 20, 30 (steps) - the hostile one is
  // not shown by default (four panels at most appear by themselves).
  assert.equal(await page.locator('#slider').getAttribute('max'), '5');
  await setSlider(3); // t = 10
  await waitFor(() => panel('steps').getAttribute('data-time').then((v) => v === '10'), 'steps at t = 10');
  assert.equal(await panel('steps').getAttribute('data-index'), '0');
  assert.equal(await page.locator('#live').getAttribute('aria-pressed'), 'false');
  await setSlider(4); // t = 20
  await waitFor(() => panel('steps').getAttribute('data-time').then((v) => v === '20'), 'steps at t = 20');
  // Objects without a frame at that time show their latest before it.
  assert.equal(await panel('quad').getAttribute('data-time'), '5');
  await page.locator('#step-back').click();
  await waitFor(() => panel('steps').getAttribute('data-time').then((v) => v === '10'), 'step back to t = 10');
  await setSlider(0); // t = 1: steps has nothing before, so its first frame
  await waitFor(() => panel('steps').getAttribute('data-index').then((v) => v === '0'), 'first frame');
});

test('play runs through the frames and stops at the end', { timeout: 30000 }, async () => {
  await page.selectOption('#speed', '20');
  await page.locator('#play').click();
  await waitFor(() => page.locator('#slider').evaluate((s) => s.value === s.max), 'the end of the timeline', 10000);
  await waitFor(() => page.locator('#play').textContent().then((t) => t === 'Play'), 'play to stop');
  assert.equal(await panel('steps').getAttribute('data-time'), '30');
});

test('a new frame arrives live', { timeout: 30000 }, async () => {
  await page.locator('#live').click();
  assert.equal(await page.locator('#live').getAttribute('aria-pressed'), 'true');
  await send(server.proto, 'steps', [{ type: 'box', time: 40, bb: [0, 1], values: [4, 5, 6] }]);
  await waitFor(() => panel('steps').getAttribute('data-index').then((v) => v === '3'), 'frame 3 drawn live');
  assert.equal(await panel('steps').getAttribute('data-time'), '40');
  const frames = page.locator('#objects tbody tr[data-path="steps"] td.frames');
  assert.equal(await frames.textContent(), '4');
  // An object that did not exist when the page opened.
  await send(server.proto, 'late', [{ type: 'box', time: 1, bb: [0, 1], values: [1, 0] }]);
  await waitFor(() => page.locator('#objects tbody tr[data-path="late"]').count().then((n) => n === 1), 'the new object listed');
});

test('an object name is shown as text and runs nothing', { timeout: 30000 }, async () => {
  const row = page.locator(`#objects tbody tr[data-path="${pathOf(HOSTILE)}"]`);
  await row.locator('input[type=checkbox]').check();
  await waitFor(() => panel(HOSTILE).getAttribute('data-index').then((v) => v === '0'), 'the hostile object drawn');
  assert.equal(await row.locator('td.name').textContent(), HOSTILE);
  assert.equal(await panel(HOSTILE).locator('.panel-title').textContent(), HOSTILE);
  assert.equal(await page.locator('img').count(), 0);
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, []);
});

test('exports the view as PNG and the frame as CSV', { timeout: 30000 }, async () => {
  const [png] = await Promise.all([page.waitForEvent('download'), panel('quad').locator('button.export-png').click()]);
  assert.equal(png.suggestedFilename(), 'quad-frame0.png');
  const pngBytes = readFileSync(await png.path());
  assert.deepEqual([...pngBytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  for (const name of ['multi', 'cube']) {
    const [pic] = await Promise.all([page.waitForEvent('download'), panel(name).locator('button.export-png').click()]);
    assert.equal(pic.suggestedFilename(), `${name}-frame0.png`);
    assert.equal(readFileSync(await pic.path()).toString('latin1', 1, 4), 'PNG', name);
  }
  const [csv] = await Promise.all([page.waitForEvent('download'), panel('quad').locator('button.export-csv').click()]);
  const lines = readFileSync(await csv.path(), 'utf8').trim().split('\n');
  assert.equal(lines[0], 'i,j,x,y,value');
  assert.equal(lines.length, 1 + QUAD.nx * QUAD.ny);
  // Last line: i = 39, j = 19 at the box's far corner, value 3.
  assert.equal(lines.at(-1), '39,19,4,2,3');
  const [ccsv] = await Promise.all([page.waitForEvent('download'), panel('multi').locator('button.export-csv').click()]);
  const clines = readFileSync(await ccsv.path(), 'utf8').trim().split('\n');
  // Both curves: the box form at its evenly spaced x, the point form as sent.
  assert.deepEqual(clines.slice(0, 3), ['curve,time,x,y', '1,1,0,0', '1,1,0.3333333333333333,1']);
  assert.ok(clines.includes('2,2,0.5,-3'));
  assert.equal(clines.length, 1 + 4 + 5);
  const [vcsv] = await Promise.all([page.waitForEvent('download'), panel('cube').locator('button.export-csv').click()]);
  const vlines = readFileSync(await vcsv.path(), 'utf8').trim().split('\n');
  // x slowest, z fastest: (i, j, k) = (1, 2, 3) is value (1*5 + 2)*6 + 3 = 45.
  assert.ok(vlines.includes('1,2,3,45'));
});

test('the server draws frames as PNG', { timeout: 30000 }, async () => {
  const res = await fetch(`${server.url}/api/objects/quad/frames/0.png?w=320&h=240`);
  assert.equal(res.status, 200);
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG');
  assert.equal(bytes.readUInt32BE(16), 320);
  assert.equal(bytes.readUInt32BE(20), 240);
});

test('the demo programs stream phi1d and phi2d', { timeout: 180000, skip: !(opt.cut && opt.field) && 'mivol_cut and mivol_field not given' }, async () => {
  // A fresh page on a fresh server, as a person opening it for the demo.
  const demo = await startServer(opt.server);
  const tab = await browser.context.newPage();
  tab.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await tab.setViewportSize({ width: 1400, height: 820 });
    await tab.goto(demo.url + '/');
    await Promise.all([runSender(opt.cut, demo.proto), runSender(opt.field, demo.proto)]);
    const objects = await (await fetch(`${demo.url}/api/objects`)).json();
    const last = Object.fromEntries(objects.map((o) => [o.name, o.last]));
    for (const name of ['phi1d', 'phi2d']) {
      await waitFor(
        () => tab.locator(`section.panel[data-path="${name}"]`).getAttribute('data-index').then((v) => v === String(last[name])),
        `${name} following live to its last frame`,
        20000,
      );
    }
    const boxes = await tab.locator('section.panel').evaluateAll((s) => s.map((e) => e.getBoundingClientRect().top));
    assert.equal(boxes.length, 2);
    assert.ok(Math.abs(boxes[0] - boxes[1]) < 2, 'phi1d and phi2d side by side');
    // Point at the field so that the picture shows a value being read.
    const map = tab.locator('section.panel[data-path="phi2d"] canvas.heatmap');
    const [x, y, w, h] = (await map.getAttribute('data-plot')).split(',').map(Number);
    await map.hover({ position: { x: x + 0.25 * w, y: y + 0.5 * h } });
    assert.match(await tab.locator('section.panel[data-path="phi2d"] .readout').textContent(), /^x = -0\.5, y = 0: value /);
    await tab.screenshot({ path: join(artifacts, 'viewer-demo.png') });
    if (opt['docs-shot']) await tab.screenshot({ path: opt['docs-shot'] });
  } finally {
    await tab.close();
    await demo.stop();
  }
});

test('a server reached from other machines opens through its token address', { timeout: 60000 }, async () => {
  const guarded = await startServer(opt.server, [], '127.0.0.2');
  const other = await browser.context.newPage();
  try {
    assert.match(guarded.tokenUrl, /\?token=[0-9a-f]{32}$/);
    await send(guarded.proto, 'guarded', [{ type: 'box', time: 1, bb: [0, 1], values: [1, 2] }]);
    assert.equal((await fetch(`${guarded.url}/api/objects`)).status, 401);
    assert.equal((await fetch(`${guarded.url}/`)).status, 401);
    const errors = [];
    other.on('pageerror', (e) => errors.push(e.message));
    await other.goto(guarded.tokenUrl, { timeout: 20000 });
    // The page's own requests (API, events, pictures) pass on its cookie.
    await waitFor(() => other.locator('#objects tbody tr[data-path="guarded"]').count().then((n) => n === 1), 'the object listed');
    await waitFor(() => other.locator('section.panel[data-path="guarded"]').getAttribute('data-index').then((v) => v === '0'), 'the curve drawn');
    const cookies = await browser.context.cookies(guarded.url);
    const c = cookies.find((k) => k.name === 'zorv_token');
    assert.ok(c && c.httpOnly && c.sameSite === 'Strict', JSON.stringify(cookies));
    assert.deepEqual(errors, []);
  } finally {
    await other.close();
    await guarded.stop();
  }
});

test('no script errors and no policy violations', async () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});
