// The viewer page in a real browser against a real zorv_server:
//   node viewer/tests/e2e.mjs --server PATH [--cut PATH --field PATH]
//        [--artifacts DIR] [--docs-shot FILE]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { send, fieldOf } from './wire.mjs';
import { startServer, runSender, args, waitFor, viewerDir } from './harness.mjs';
import { launch } from './browser.mjs';
import { buildTable } from '../src/colormaps.js';
import { SPECIAL, colorScale, colorIndex, survey } from '../src/scale.js';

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
  // A 4 x 4 field in four pieces of 2 x 2 from four ranks, the last one slow;
  // and a frame of which two ranks never sent theirs (partial after the
  // server's piece timeout).
  const piece = (time, i0, j0) => ({ type: 'piece', time, bbox: [0, 1, 0, 1], gnx: 4, gny: 4, i0, j0, nx: 2, ny: 2, values: [i0, j0, i0 + 1, j0 + 1] });
  for (const [i0, j0] of [[0, 0], [2, 0], [0, 2]]) await send(p, 'ranks', [piece(1, i0, j0)]);
  await new Promise((r) => setTimeout(r, 300));
  await send(p, 'ranks', [piece(1, 2, 2)]);
  for (const [i0, j0] of [[0, 0], [2, 2]]) await send(p, 'gap', [piece(1, i0, j0)]);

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
  await waitFor(async () => (await rows.count()) === 7, 'seven objects in the list');
  const table = await rows.evaluateAll((trs) => trs.map((tr) => [tr.querySelector('td.name').title, tr.querySelector('.kind').textContent, tr.querySelector('td.frames').textContent]));
  assert.deepEqual(table, [
    ['quad', 'field', '1'],
    ['steps', 'curve', '3'],
    ['multi', 'curve', '1'],
    ['cube', 'volume', '1'],
    [HOSTILE, 'curve', '1'],
    ['ranks', 'field', '1'],
    ['gap', 'field', '1'],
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

test('a volume is shown in 3D, with its slice planes', { timeout: 30000 }, async () => {
  const view = panel('cube').locator('.vol3d');
  await waitFor(() => view.locator('canvas').first().evaluate((c) => c.width > 0), 'the 3D view drawn');
  // The middle of the picture, through the WebGL canvas and its outline.
  const centre = () => view.evaluate((w) => {
    const [gl, over] = w.querySelectorAll('canvas');
    const c = document.createElement('canvas');
    c.width = gl.width;
    c.height = gl.height;
    const x = c.getContext('2d');
    x.drawImage(gl, 0, 0);
    const px = [...x.getImageData(gl.width >> 1, gl.height >> 1, 1, 1).data].slice(0, 3);
    const lines = over.getContext('2d').getImageData(0, 0, over.width, over.height).data.some((v, k) => k % 4 === 3 && v > 0);
    return { px, lines };
  });
  const mip = await centre();
  const vir = buildTable('viridis');
  assert.equal(mip.lines, true, 'outlines drawn');
  // Along the middle ray the largest value is well above the lowest colour.
  assert.notDeepEqual(mip.px, [vir[0], vir[1], vir[2]]);
  assert.notDeepEqual(mip.px, [255, 255, 255]);
  // An isosurface above every value: nothing but the background.
  await panel('cube').locator('select.mode3d').selectOption('iso');
  await panel('cube').locator('input.iso').fill('1000');
  await panel('cube').locator('input.iso').press('Enter');
  await waitFor(async () => JSON.stringify((await centre()).px) === JSON.stringify([245, 245, 247]), 'an empty isosurface');
  await panel('cube').locator('select.mode3d').selectOption('mip');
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
  assert.equal(await row.locator('td.name').getAttribute('title'), HOSTILE);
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
  assert.equal(lines[0], 'object,frame,time,i,j,x,y,value');
  assert.equal(lines.length, 1 + QUAD.nx * QUAD.ny);
  // Last line: i = 39, j = 19 at the box's far corner, value 3.
  assert.equal(lines.at(-1), 'quad,0,5,39,19,4,2,3');
  const [ccsv] = await Promise.all([page.waitForEvent('download'), panel('multi').locator('button.export-csv').click()]);
  const clines = readFileSync(await ccsv.path(), 'utf8').trim().split('\n');
  // Both curves: the box form at its evenly spaced x, the point form as sent.
  assert.deepEqual(clines.slice(0, 3), ['object,frame,curve,time,x,y', 'multi,0,1,1,0,0', 'multi,0,1,1,0.3333333333333333,1']);
  assert.ok(clines.includes('multi,0,2,2,0.5,-3'));
  assert.equal(clines.length, 1 + 4 + 5);
  const [vcsv] = await Promise.all([page.waitForEvent('download'), panel('cube').locator('button.export-csv').click()]);
  const vlines = readFileSync(await vcsv.path(), 'utf8').trim().split('\n');
  // x slowest, z fastest: (i, j, k) = (1, 2, 3) is value (1*5 + 2)*6 + 3 = 45.
  assert.ok(vlines.includes('cube,0,3,1,2,3,45'));
});

// A .npy file's shape, from its header.
function npyShape(bytes) {
  assert.equal(bytes.toString('latin1', 0, 6), '\x93NUMPY');
  const len = bytes.readUInt16LE(8);
  const header = bytes.toString('latin1', 10, 10 + len);
  assert.match(header, /'descr': '<f4'/);
  return header.match(/'shape': \(([^)]*)\)/)[1].split(',').map((v) => v.trim()).filter(Boolean).map(Number);
}

test('offers each record of the frame as .npy and the object as NetCDF, from the server', { timeout: 30000 }, async () => {
  const links = panel('quad').locator('a.export-npy');
  await waitFor(() => links.count().then((n) => n === 1), 'the .npy link of quad');
  // The link is answered, as the type the page expects.
  for (const [loc, type] of [
    [links, 'application/octet-stream'],
    [panel('quad').locator('a.export-nc'), 'application/x-netcdf'],
  ]) {
    const href = await loc.getAttribute('href');
    const res = await page.request.get(new URL(href, server.url).href);
    assert.equal(res.status(), 200, href);
    assert.equal(res.headers()['content-type'], type, href);
  }
  // The server's file name (object, frame, record) wins over the link's.
  const [npy] = await Promise.all([page.waitForEvent('download'), links.click()]);
  assert.equal(npy.suggestedFilename(), 'quad_0_0.npy');
  const bytes = readFileSync(await npy.path());
  assert.deepEqual(npyShape(bytes), [QUAD.nx, QUAD.ny]);
  // Value (i, j) = (39, 19) is the last: the top right quadrant.
  assert.equal(bytes.readFloatLE(bytes.length - 4), 3);

  // Two records, two links; the second a point-form curve of 5 points.
  const multi = panel('multi').locator('a.export-npy');
  await waitFor(() => multi.count().then((n) => n === 2), 'both .npy links of multi');
  const [second] = await Promise.all([page.waitForEvent('download'), multi.nth(1).click()]);
  assert.equal(second.suggestedFilename(), 'multi_0_1.npy');
  assert.deepEqual(npyShape(readFileSync(await second.path())), [5, 2]);

  const [nc] = await Promise.all([page.waitForEvent('download'), panel('quad').locator('a.export-nc').click()]);
  assert.equal(nc.suggestedFilename(), 'quad.nc');
  // NetCDF-4 is an HDF5 file.
  assert.equal(readFileSync(await nc.path()).toString('latin1', 1, 4), 'HDF');
});

test('the server draws frames as PNG', { timeout: 30000 }, async () => {
  const res = await fetch(`${server.url}/api/objects/quad/frames/0.png?w=320&h=240`);
  assert.equal(res.status, 200);
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG');
  assert.equal(bytes.readUInt32BE(16), 320);
  assert.equal(bytes.readUInt32BE(20), 240);
});

// A second tab on the same server, opened with an address.
async function openTab(query, size = { width: 1280, height: 800 }) {
  const tab = await browser.context.newPage();
  tab.on('pageerror', (e) => pageErrors.push(e.message));
  await tab.setViewportSize(size);
  await tab.goto(`${server.url}/${query}`);
  await waitFor(() => tab.locator('#conn[data-state="live"]').count(), 'the page connected');
  return tab;
}
const panelIn = (tab, name) => tab.locator(`section.panel[data-path="${pathOf(name)}"]`);
const attrIs = (loc, attr, want) => () => loc.getAttribute(attr).then((v) => v === want);

test('a fast run is shown frame by frame, in order, catching up', { timeout: 60000 }, async () => {
  const tab = await openTab('?show=fast&speed=60');
  try {
    const n = 40;
    const sends = [];
    for (let f = 0; f < n; f++) {
      sends.push(send(server.proto, 'fast', [{ type: 'field', time: f, nx: 8, ny: 8, bbox: [0, 1, 0, 1], values: new Array(64).fill(f) }]));
    }
    await Promise.all(sends);
    await waitFor(() => tab.locator('body').getAttribute('data-behind').then((v) => Number(v) > 0), 'catching up shown');
    assert.equal(await tab.locator('#catchup').isVisible(), true);
    await waitFor(attrIs(panelIn(tab, 'fast'), 'data-index', String(n - 1)), 'the last frame drawn', 30000);
    const seq = await tab.evaluate(() => window.__zorvDraws.filter((d) => d.path === 'fast').map((d) => d.index));
    assert.deepEqual(seq, Array.from({ length: n }, (_, k) => k));
    assert.equal(await panelIn(tab, 'fast').getAttribute('data-drawn'), String(n));
    await waitFor(() => tab.locator('#catchup').isHidden(), 'caught up');
    // Live is one click away: the newest frame at once.
    await tab.locator('#live').click();
    await send(server.proto, 'fast', [{ type: 'field', time: n, nx: 8, ny: 8, bbox: [0, 1, 0, 1], values: new Array(64).fill(n) }]);
    await waitFor(attrIs(panelIn(tab, 'fast'), 'data-index', String(n)), 'live');
  } finally {
    await tab.close();
  }
});

test('more than 15 s behind, following jumps to the newest frame and says so', { timeout: 60000 }, async () => {
  // At 1 fps the limit is 15 frames behind.
  const tab = await openTab('?show=jumpy&speed=1');
  try {
    const sends = [];
    for (let f = 0; f < 40; f++) sends.push(send(server.proto, 'jumpy', [{ type: 'box', time: f, bb: [0, 1], values: [f, f] }]));
    await Promise.all(sends);
    await waitFor(attrIs(panelIn(tab, 'jumpy'), 'data-index', '39'), 'the newest frame', 15000);
    assert.match(await tab.locator('#jumped').textContent(), /skipped \d+ frames/);
    assert.equal(await tab.locator('#jumped').isVisible(), true);
    const seq = await tab.evaluate(() => window.__zorvDraws.filter((d) => d.path === 'jumpy').map((d) => d.index));
    assert.ok(seq.length < 40 && seq.every((v, k) => k === 0 || v > seq[k - 1]), `in order, some skipped: ${seq}`);
  } finally {
    await tab.close();
  }
});

test('following, every panel shows the frame of the time the timeline names, at every moment', { timeout: 60000 }, async () => {
  // A curve and a larger field with the same time stamps, as the demo's two
  // programs send them (the field takes longer to draw), and a curve with
  // twice as many.
  const n = 30;
  const times = { inStepA: [], inStepB: [], inStepC: [] };
  for (let f = 0; f < n; f++) {
    await send(server.proto, 'inStepA', [{ type: 'box', time: 10 * f, bb: [0, 1], values: [f, f + 1, f] }]);
    await send(server.proto, 'inStepB', [{ type: 'field', time: 10 * f, nx: 256, ny: 256, bbox: [0, 1, 0, 1], values: fieldOf(256, 256, [0, 1, 0, 1], (x, y) => Math.sin(x * f) + y) }]);
    times.inStepA.push(10 * f);
    times.inStepB.push(10 * f);
  }
  for (let f = 0; f < 2 * n - 1; f++) {
    await send(server.proto, 'inStepC', [{ type: 'box', time: 5 * f, bb: [0, 1], values: [f, 0] }]);
    times.inStepC.push(5 * f);
  }
  const names = Object.keys(times);
  const tab = await openTab(`?show=${names.join(',')}&mode=paused&t=0&speed=60`);
  try {
    for (const name of names) await waitFor(attrIs(panelIn(tab, name), 'data-index', '0'), `${name} at its first frame`);
    // Watch the page between all its tasks: each panel must show its latest
    // frame at or before the time the timeline names.
    await tab.evaluate((times) => {
      window.__offStep = [];
      window.__looks = 0;
      setInterval(() => {
        const t = Number(document.getElementById('time-label').dataset.time);
        for (const p of document.querySelectorAll('section.panel[data-time]')) {
          window.__looks++;
          const pt = Number(p.dataset.time);
          const ok = pt <= t && !times[p.dataset.path].some((x) => x > pt && x <= t);
          if (!ok && window.__offStep.length < 20) window.__offStep.push(`${p.dataset.path} at t = ${pt}, timeline at t = ${t}`);
        }
      }, 3);
    }, times);
    // Following from there plays all to their newest frames.
    const start = await tab.evaluate(() => window.__zorvDraws.length);
    await tab.keyboard.press('f');
    for (const name of names) await waitFor(attrIs(panelIn(tab, name), 'data-index', String(times[name].length - 1)), `${name} at its last frame`, 30000);
    const { off, looks, seq } = await tab.evaluate(({ k, names }) => ({
      off: window.__offStep,
      looks: window.__looks,
      seq: names.map((p) => window.__zorvDraws.slice(k).filter((d) => d.path === p).map((d) => d.index)),
    }), { k: start, names });
    assert.deepEqual(off, []);
    assert.ok(looks > 100, `looked ${looks} times`);
    // Every frame of each, in order.
    names.forEach((name, k) => assert.deepEqual(seq[k], Array.from({ length: times[name].length - 1 }, (_, q) => q + 1), name));
    assert.equal(await tab.locator('#time-label').getAttribute('data-time'), String(10 * (n - 1)));
  } finally {
    await tab.close();
  }
});

test('contour lines leave out the cells without a number', { timeout: 30000 }, async () => {
  // value = x index, with a NaN hole of 5 x 5 points in the middle.
  const hole = (i, j) => Math.abs(i - 20) <= 2 && Math.abs(j - 10) <= 2;
  await send(server.proto, 'holed', [{ type: 'field', time: 1, ...QUAD, values: fieldOf(QUAD.nx, QUAD.ny, QUAD.bbox, (x, y, i, j) => (hole(i, j) ? NaN : i)) }]);
  const tab = await openTab('?show=holed&mode=paused');
  try {
    await waitFor(attrIs(panelIn(tab, 'holed'), 'data-index', '0'), 'drawn');
    const segs = await waitFor(() => tab.evaluate((path) => {
      const c = window.__zorvApp.panels.get(path).heatmap.contours;
      if (!c) return null;
      const out = [];
      for (const level of c) for (const r of level.rings) for (let k = 0; k + 3 < r.length; k += 2) out.push([(r[k] + r[k + 2]) / 2, (r[k + 1] + r[k + 3]) / 2]);
      return out;
    }, pathOf('holed')), 'the contour lines');
    assert.ok(segs.length > 20, `${segs.length} segments`);
    for (const [mi, mj] of segs) {
      const a = Math.floor(mi), b = Math.floor(mj);
      for (const [i, j] of [[a, b], [a + 1, b], [a, b + 1], [a + 1, b + 1]]) assert.ok(!hole(i, j), `a line through the hole at (${mi}, ${mj})`);
    }
  } finally {
    await tab.close();
  }
});

test('both runs of an object are reachable', { timeout: 60000 }, async () => {
  for (const t of [0, 1, 2, 0, 1, 2, 3]) await send(server.proto, 'twice', [{ type: 'box', time: t, bb: [0, 1], values: [t, t + 1] }]);
  const tab = await openTab('?show=twice&mode=paused');
  try {
    const p = panelIn(tab, 'twice');
    await waitFor(attrIs(p, 'data-index', '6'), 'the newest frame');
    assert.equal(await p.getAttribute('data-run'), '1');
    const options = await p.locator('select.run option').allTextContents();
    assert.deepEqual(options, ['newest run (1)', 'run 1: 4 frames, t 0 – 3', 'run 0: 3 frames, t 0 – 2']);
    // The timeline runs over the positions of the run shown.
    assert.equal(await tab.locator('#slider').getAttribute('max'), '3');
    await tab.keyboard.press('Home');
    await waitFor(attrIs(p, 'data-index', '3'), 'the first frame of run 1');
    await p.locator('select.run').selectOption('0');
    await waitFor(() => tab.locator('#slider').getAttribute('max').then((v) => v === '2'), 'the timeline of run 0');
    await waitFor(attrIs(p, 'data-index', '0'), 'the first frame of run 0');
    await tab.keyboard.press('End');
    await waitFor(attrIs(p, 'data-index', '2'), 'the last frame of run 0');
    await waitFor(() => /view=.*%22run%22%3A0/.test(tab.url()), 'the run in the address');
  } finally {
    await tab.close();
  }
});

test('zoom, ranges and locks survive new frames and a reload', { timeout: 60000 }, async () => {
  const tab = await openTab('?show=quad,steps&mode=live');
  try {
    const map = panelIn(tab, 'quad').locator('canvas.heatmap');
    await waitFor(() => map.getAttribute('data-plot'), 'the field drawn');
    const [x, y, w, h] = (await map.getAttribute('data-plot')).split(',').map(Number);
    await map.hover({ position: { x: x + 0.25 * w, y: y + 0.75 * h } });
    for (let k = 0; k < 3; k++) await tab.mouse.wheel(0, -100);
    await waitFor(() => map.getAttribute('data-zoom').then((z) => z !== ''), 'zoomed in');
    const zoom = await map.getAttribute('data-zoom');
    const readout = panelIn(tab, 'quad').locator('.readout');
    assert.match(await readout.textContent(), /value 0 /);
    await panelIn(tab, 'steps').locator('input.ymin').fill('-5');
    await panelIn(tab, 'steps').locator('input.ymax').fill('50');
    await panelIn(tab, 'steps').locator('input.ymax').press('Enter');
    // New frames under the still pointer: zoom kept, readout refreshed.
    await send(server.proto, 'quad', [{ type: 'field', time: 6, ...QUAD, values: quadValues.map((v) => v + 10) }]);
    await send(server.proto, 'steps', [{ type: 'box', time: 50, bb: [0, 1], values: [1, 2, 3] }]);
    await waitFor(attrIs(panelIn(tab, 'quad'), 'data-index', '1'), 'the new field');
    await waitFor(attrIs(panelIn(tab, 'steps'), 'data-time', '50'), 'the new curve');
    assert.equal(await map.getAttribute('data-zoom'), zoom);
    await waitFor(() => readout.textContent().then((t) => /value 10 /.test(t)), 'the readout refreshed');
    assert.equal(await panelIn(tab, 'steps').locator('.plot').getAttribute('data-y'), '-5,50');
    await tab.mouse.move(1, 1);
    assert.equal((await readout.textContent()).trim(), '');
    // The address holds it all.
    await tab.waitForTimeout(400);
    await tab.reload();
    await waitFor(() => map.getAttribute('data-zoom').then((z) => z === zoom), 'zoom restored');
    await waitFor(() => panelIn(tab, 'steps').locator('.plot').getAttribute('data-y').then((v) => v === '-5,50'), 'y range restored');
    assert.equal(await tab.locator('#live').getAttribute('aria-pressed'), 'true');
    assert.equal(await tab.locator('section.panel').count(), 2);
  } finally {
    await tab.close();
  }
});

test('keys work with the focus on a checkbox, not in a text field', { timeout: 30000 }, async () => {
  const tab = await openTab('?show=steps&mode=paused');
  try {
    const p = panelIn(tab, 'steps');
    await waitFor(() => p.getAttribute('data-index'), 'drawn');
    const box = p.locator('input.log');
    await box.focus();
    await tab.keyboard.press('Home');
    await waitFor(attrIs(p, 'data-index', '0'), 'Home: the first frame');
    await tab.keyboard.press('ArrowRight');
    await waitFor(attrIs(p, 'data-index', '1'), 'the next frame');
    await tab.keyboard.press('End');
    await waitFor(() => p.getAttribute('data-index').then((v) => Number(v) >= 3), 'End: the last frame');
    await tab.keyboard.press(' ');
    assert.equal(await box.isChecked(), false, 'Space did not tick the box');
    assert.equal(await tab.locator('body').getAttribute('data-mode'), 'play');
    await tab.keyboard.press(' ');
    assert.equal(await tab.locator('body').getAttribute('data-mode'), 'paused');
    // On a button Space plays too, and does not press the button.
    await tab.locator('#step-back').focus();
    const before = await p.getAttribute('data-index');
    await tab.keyboard.press(' ');
    assert.equal(await tab.locator('body').getAttribute('data-mode'), 'play');
    await tab.keyboard.press(' ');
    assert.equal(await tab.locator('body').getAttribute('data-mode'), 'paused');
    assert.ok(Number(await p.getAttribute('data-index')) >= Number(before), 'not stepped back');
    await tab.keyboard.press('l');
    assert.equal(await tab.locator('#live').getAttribute('aria-pressed'), 'true');
    await tab.keyboard.press('?');
    assert.equal(await tab.locator('#help').isVisible(), true);
    await tab.keyboard.press('Escape');
    // In a text field the keys type.
    await tab.locator('#filter').focus();
    await tab.keyboard.type('l st');
    assert.equal(await tab.locator('#filter').inputValue(), 'l st');
    assert.equal(await tab.locator('#live').getAttribute('aria-pressed'), 'true');
  } finally {
    await tab.close();
  }
});

test('NaN, +Inf and -Inf have colours of their own, with a key, on the GPU and on the canvas', { timeout: 60000 }, async () => {
  // Quadrants: NaN bottom left, +Inf bottom right, -Inf top left, 1 top right.
  const special = [NaN, Infinity, -Infinity, 1];
  await send(server.proto, 'holes', [{ type: 'field', time: 1, ...QUAD, values: Array.from(quadValues, (v) => special[v]) }]);
  // Infinite values without NaN: the key starts with +∞.
  await send(server.proto, 'infs', [{ type: 'field', time: 1, ...QUAD, values: Array.from(quadValues, (v) => [1, -Infinity, Infinity, 2][v]) }]);
  const keyOf = (loc) => loc.evaluate((cv) => {
    const [x, y, w, h] = cv.dataset.plot.split(',').map(Number);
    // The key sits under the colorbar, one entry every 13 pixels.
    return [0, 1, 2].map((k) => [...cv.getContext('2d').getImageData(x + w + 20, y + h + 10 + 13 * k, 1, 1).data].slice(0, 3));
  });
  for (const [query, renderer] of [['&gpu=1', 'webgl2'], ['&gpu=0', 'canvas']]) {
    const tab = await openTab(`?show=holes,infs${query}`);
    try {
      const c = panelIn(tab, 'holes').locator('canvas.heatmap');
      await waitFor(attrIs(panelIn(tab, 'holes'), 'data-index', '0'), 'drawn');
      assert.equal(await c.getAttribute('data-renderer'), renderer);
      const px = await c.evaluate((cv) => {
        const [x, y, w, h] = cv.dataset.plot.split(',').map(Number);
        const at = (fx, fy) => [...cv.getContext('2d').getImageData(Math.round(x + fx * w), Math.round(y + fy * h), 1, 1).data].slice(0, 3);
        return { nan: at(0.25, 0.75), posInf: at(0.75, 0.75), negInf: at(0.25, 0.25), one: at(0.75, 0.25) };
      });
      assert.deepEqual(px.nan, SPECIAL.nan.rgb, renderer);
      assert.deepEqual(px.posInf, SPECIAL.posInf.rgb, renderer);
      assert.deepEqual(px.negInf, SPECIAL.negInf.rgb, renderer);
      assert.deepEqual(await keyOf(c), [SPECIAL.nan.rgb, SPECIAL.posInf.rgb, SPECIAL.negInf.rgb], renderer);
      const inf = panelIn(tab, 'infs').locator('canvas.heatmap');
      await waitFor(attrIs(panelIn(tab, 'infs'), 'data-index', '0'), 'drawn');
      assert.equal(await inf.getAttribute('data-renderer'), renderer);
      assert.deepEqual(await keyOf(inf), [SPECIAL.posInf.rgb, SPECIAL.negInf.rgb, [255, 255, 255]], renderer);
      // The only finite value, 1: the middle of the widened scale 0.5..1.5.
      const vir = buildTable('viridis');
      assert.deepEqual(px.one, [vir[3 * 128], vir[3 * 128 + 1], vir[3 * 128 + 2]], renderer);
      const [x, y, w, h] = (await c.getAttribute('data-plot')).split(',').map(Number);
      await c.hover({ position: { x: x + 0.75 * w, y: y + 0.75 * h } });
      assert.match(await panelIn(tab, 'holes').locator('.readout').textContent(), /value \+∞/);
    } finally {
      await tab.close();
    }
  }
});

test('log colours on signed data use a symmetric-log scale, keyed as such', { timeout: 60000 }, async () => {
  // The demo's kind of field: a positive and a negative charge, values of
  // both signs over four decades.
  const r = (x, y, cx) => Math.sqrt((x - cx) ** 2 + (y - 1) ** 2 + 1e-3);
  const values = Float32Array.from(fieldOf(QUAD.nx, QUAD.ny, QUAD.bbox, (x, y) => 1 / r(x, y, 1) - 1 / r(x, y, 3)));
  await send(server.proto, 'dipole', [{ type: 'field', time: 1, ...QUAD, values }]);
  const sv = survey(values);
  const scale = colorScale(sv.range, 'auto', { log: true, minPositive: sv.minPositive, minAbs: sv.minAbs });
  assert.ok(scale.symlog > 0 && scale.lo < 0);
  const table = buildTable(scale.name);
  // Grid points near each charge, between them and far from both.
  const points = [[10, 10], [29, 10], [20, 5], [24, 15], [5, 2], [36, 18]];
  for (const [query, renderer] of [['&gpu=1', 'webgl2'], ['&gpu=0', 'canvas']]) {
    const tab = await openTab(`?show=dipole&mode=paused${query}&view=${encodeURIComponent(JSON.stringify({ dipole: { log: true } }))}`);
    try {
      const c = panelIn(tab, 'dipole').locator('canvas.heatmap');
      await waitFor(attrIs(panelIn(tab, 'dipole'), 'data-index', '0'), 'drawn');
      assert.equal(await c.getAttribute('data-renderer'), renderer);
      assert.equal(await c.getAttribute('data-scale'), `symlog ±${+scale.symlog.toPrecision(3)}`);
      const px = await c.evaluate((cv, { pts, nx, ny }) => {
        const [x, y, w, h] = cv.dataset.plot.split(',').map(Number);
        const at = (i, j) => [...cv.getContext('2d').getImageData(Math.round(x + (i / (nx - 1)) * w), Math.round(y + h - (j / (ny - 1)) * h), 1, 1).data].slice(0, 3);
        return pts.map(([i, j]) => at(i, j));
      }, { pts: points, nx: QUAD.nx, ny: QUAD.ny });
      const entries = new Set();
      points.forEach(([i, j], k) => {
        const idx = colorIndex(values[i * QUAD.ny + j], scale);
        entries.add(idx);
        // The GPU computes in single precision: the entry next door at most.
        const ok = (renderer === 'webgl2' ? [idx - 1, idx, idx + 1] : [idx]).filter((e) => e >= 0 && e < 256);
        assert.ok(ok.some((e) => JSON.stringify([table[3 * e], table[3 * e + 1], table[3 * e + 2]]) === JSON.stringify(px[k])), `${renderer}: (${i}, ${j}) = ${values[i * QUAD.ny + j]}: entry ${idx}, got ${px[k]}`);
      });
      // Negative values are spread over the table's lower half, not lumped
      // into its lowest colour.
      assert.ok(entries.size === points.length, `distinct colours: ${[...entries]}`);
    } finally {
      await tab.close();
    }
  }
});

test('the pieces of an assembled frame are outlined by arrival, a partial frame says so', { timeout: 30000 }, async () => {
  const tab = await openTab('?show=ranks,gap&mode=paused');
  try {
    const p = panelIn(tab, 'ranks');
    await waitFor(() => p.locator('.panel-info').textContent().then((t) => t.includes('4 pieces')), 'the pieces counted');
    const box = p.locator('label.pieces input');
    await box.check();
    const c = p.locator('canvas.heatmap');
    // Across the middle of the map: the top edge of the first piece (green)
    // on the left, the bottom edge of the last one (red) on the right.
    const colours = await waitFor(async () => {
      const px = await c.evaluate((cv) => {
        const [x, y, w, h] = cv.dataset.plot.split(',').map(Number);
        const at = (fx, fy) => [...cv.getContext('2d').getImageData(Math.round(x + fx * w), Math.round(y + fy * h), 1, 1).data].slice(0, 3);
        return [at(0.25, 0.5), at(0.75, 0.5)];
      });
      const [first, last] = px;
      return first[1] > first[0] && last[0] > last[1] ? px : null;
    }, 'green and red outlines');
    assert.ok(colours);
    await waitFor(() => /pieces%22%3Atrue/.test(tab.url()), 'the toggle in the address');
    const g = panelIn(tab, 'gap');
    await waitFor(() => g.locator('.panel-info').textContent().then((t) => t.includes('PARTIAL')), 'the partial frame marked', 15000);
  } finally {
    await tab.close();
  }
});

test('the difference of a frame with itself is zero', { timeout: 30000 }, async () => {
  const tab = await openTab('?show=quad&mode=paused');
  try {
    const p = panelIn(tab, 'quad');
    await waitFor(() => p.getAttribute('data-index'), 'drawn');
    await p.locator('select.diff').selectOption('frame');
    await waitFor(() => p.locator('.panel-info').textContent().then((t) => t.includes('minus #')), 'the difference shown');
    const c = p.locator('canvas.heatmap');
    const [x, y, w, h] = (await c.getAttribute('data-plot')).split(',').map(Number);
    await c.hover({ position: { x: x + 0.75 * w, y: y + 0.25 * h } });
    assert.match(await p.locator('.readout').textContent(), /difference 0 /);
    const mid = await c.evaluate((cv) => {
      const [x, y, w, h] = cv.dataset.plot.split(',').map(Number);
      return [...cv.getContext('2d').getImageData(Math.round(x + 0.5 * w), Math.round(y + 0.5 * h), 1, 1).data].slice(0, 3);
    });
    const div = buildTable('diverging');
    assert.deepEqual(mid, [div[3 * 128], div[3 * 128 + 1], div[3 * 128 + 2]]);
  } finally {
    await tab.close();
  }
});

test('dragging moves the field and the curve with the pointer', { timeout: 30000 }, async () => {
  const tab = await openTab('?show=quad,steps&mode=paused');
  try {
    const map = panelIn(tab, 'quad').locator('canvas.heatmap');
    await waitFor(() => map.getAttribute('data-plot'), 'the field drawn');
    const [x, y, w, h] = (await map.getAttribute('data-plot')).split(',').map(Number);
    const box = await map.boundingBox();
    const cx = box.x + x + w / 2, cy = box.y + y + h / 2;
    await tab.mouse.move(cx, cy);
    for (let k = 0; k < 4; k++) await tab.mouse.wheel(0, -100);
    await waitFor(() => map.getAttribute('data-zoom').then((z) => z !== ''), 'zoomed in');
    const [x0, x1, y0, y1] = (await map.getAttribute('data-zoom')).split(',').map(Number);
    // Drag 40 px right and 30 px down: the point under the pointer stays
    // under it, so the view moves left and up.
    await tab.mouse.down();
    await tab.mouse.move(cx + 20, cy + 15);
    await tab.mouse.move(cx + 40, cy + 30);
    await tab.mouse.up();
    const [a0, a1, b0, b1] = (await map.getAttribute('data-zoom')).split(',').map(Number);
    const near = (got, want) => Math.abs(got - want) < 1e-4 * (x1 - x0 + y1 - y0);
    assert.ok(near(a0, x0 - (40 / w) * (x1 - x0)) && near(a1 - a0, x1 - x0), `x: ${[x0, x1]} -> ${[a0, a1]}`);
    assert.ok(near(b0, y0 + (30 / h) * (y1 - y0)) && near(b1 - b0, y1 - y0), `y: ${[y0, y1]} -> ${[b0, b1]}`);

    // A curve: Shift-drag 50 px right moves the x range left.
    const plot = panelIn(tab, 'steps').locator('.plot');
    const over = plot.locator('.u-over');
    const ob = await over.boundingBox();
    const [m0, m1] = (await plot.getAttribute('data-x')).split(',').map(Number);
    await tab.mouse.move(ob.x + ob.width / 2, ob.y + ob.height / 2);
    await tab.keyboard.down('Shift');
    await tab.mouse.down();
    await tab.mouse.move(ob.x + ob.width / 2 + 25, ob.y + ob.height / 2);
    await tab.mouse.move(ob.x + ob.width / 2 + 50, ob.y + ob.height / 2);
    await tab.mouse.up();
    await tab.keyboard.up('Shift');
    const [n0, n1] = (await plot.getAttribute('data-x')).split(',').map(Number);
    const want = m0 - (50 / ob.width) * (m1 - m0);
    assert.ok(Math.abs(n0 - want) < 1e-6 * (m1 - m0) + 1e-9 && Math.abs(n1 - n0 - (m1 - m0)) < 1e-6 * (m1 - m0), `x: ${[m0, m1]} -> ${[n0, n1]}, want from ${want}`);
  } finally {
    await tab.close();
  }
});

test('the difference of two frames is this one minus the other', { timeout: 30000 }, async () => {
  // Constant frames 1, 4, 9 at t = 0, 1, 2.
  for (const [t, v] of [[0, 1], [1, 4], [2, 9]]) await send(server.proto, 'signs', [{ type: 'field', time: t, nx: 8, ny: 8, bbox: [0, 1, 0, 1], values: new Array(64).fill(v) }]);
  const tab = await openTab('?show=signs&mode=paused&t=1');
  try {
    const p = panelIn(tab, 'signs');
    await waitFor(attrIs(p, 'data-index', '1'), 'the middle frame');
    const c = p.locator('canvas.heatmap');
    const readAndColour = async () => {
      const [x, y, w, h] = (await c.getAttribute('data-plot')).split(',').map(Number);
      await c.hover({ position: { x: x + w / 2, y: y + h / 2 } });
      const text = await p.locator('.readout').textContent();
      const px = await c.evaluate((cv) => {
        const [x, y, w, h] = cv.dataset.plot.split(',').map(Number);
        return [...cv.getContext('2d').getImageData(Math.round(x + w / 2), Math.round(y + h / 2), 1, 1).data].slice(0, 3);
      });
      return { text, px };
    };
    const div = buildTable('diverging');
    const top = [div[765], div[766], div[767]];
    // Frame 1 minus the previous one (frame 0): 4 - 1 = +3, the top of the
    // symmetric scale (red).
    await p.locator('select.diff').selectOption('prev');
    await waitFor(() => p.locator('.panel-info').textContent().then((t) => t.includes('minus #0')), 'minus frame 0');
    let r = await readAndColour();
    assert.match(r.text, /difference 3 /);
    assert.deepEqual(r.px, top);
    // Frame 1 held, then frame 2 shown: 9 - 4 = +5.
    await p.locator('select.diff').selectOption('frame');
    await waitFor(() => p.locator('.panel-info').textContent().then((t) => t.includes('minus #1')), 'minus frame 1');
    await tab.keyboard.press('ArrowRight');
    await waitFor(attrIs(p, 'data-index', '2'), 'the last frame');
    r = await readAndColour();
    assert.match(r.text, /difference 5 /);
    assert.deepEqual(r.px, top);
  } finally {
    await tab.close();
  }
});

test('a value that is not a number breaks the curve', { timeout: 30000 }, async () => {
  // y = 0, 1, 1, NaN, 1, 1, 0 over x = 0..6: in order of x (uPlot's own
  // lines) and in the reverse order (lines in the order sent).
  const y = [0, 1, 1, NaN, 1, 1, 0];
  await send(server.proto, 'gappy', [{ type: 'box', time: 1, bb: [0, 6], values: y }]);
  await send(server.proto, 'gappyBack', [{ type: 'points', time: 1, x: [6, 5, 4, 3, 2, 1, 0], y }]);
  const tab = await openTab('?show=gappy,gappyBack&mode=paused');
  try {
    for (const name of ['gappy', 'gappyBack']) {
      await waitFor(attrIs(panelIn(tab, name), 'data-index', '0'), `${name} drawn`);
      // Line pixels (the first series' blue) in a thin column about y = 1,
      // at x = 1.5 (a line) and at x = 3 (the gap).
      const blue = await tab.evaluate((path) => {
        const u = window.__zorvApp.panels.get(path).plot;
        const count = (xv) => {
          const px = Math.round(u.valToPos(xv, 'x', true)), top = Math.round(u.valToPos(1.15, 'y', true)), bottom = Math.round(u.valToPos(0.85, 'y', true));
          const d = u.ctx.getImageData(px - 1, top, 3, bottom - top).data;
          let n = 0;
          for (let k = 0; k < d.length; k += 4) if (d[k + 2] > 120 && d[k] < 120 && d[k + 3] > 0) n++;
          return n;
        };
        return { line: count(1.5), gap: count(3) };
      }, pathOf(name));
      assert.ok(blue.line > 0, `${name}: the line is drawn where there are values ${JSON.stringify(blue)}`);
      assert.equal(blue.gap, 0, `${name}: no line across the missing value`);
    }
  } finally {
    await tab.close();
  }
});

test('an address at t = 0 and a zoom from 0 are restored', { timeout: 30000 }, async () => {
  for (const t of [0, 1, 2]) await send(server.proto, 'fromZero', [{ type: 'box', time: t, bb: [0, 1], values: [t, t] }]);
  const view = encodeURIComponent(JSON.stringify({ quad: { zoom: [0, 2, 0, 1] } }));
  const tab = await openTab(`?show=fromZero,quad&mode=paused&t=0&view=${view}`);
  try {
    const p = panelIn(tab, 'fromZero');
    const map = panelIn(tab, 'quad').locator('canvas.heatmap');
    for (let round = 0; round < 2; round++) {
      await waitFor(attrIs(p, 'data-index', '0'), 'the frame at t = 0');
      assert.equal(await p.getAttribute('data-time'), '0');
      assert.equal(await tab.locator('#time-label').getAttribute('data-time'), '0');
      await waitFor(() => map.getAttribute('data-zoom').then((z) => z === '0,2,0,1'), 'the zoom from 0');
      // The page writes the address back with t = 0 kept; a reload shows
      // the same.
      await tab.waitForTimeout(400);
      const q = new URL(tab.url()).searchParams;
      assert.equal(q.get('t'), '0');
      assert.deepEqual(JSON.parse(q.get('view')).quad.zoom, [0, 2, 0, 1]);
      if (round === 0) await tab.reload();
    }
  } finally {
    await tab.close();
  }
});

// Every element of the page that carries text, and what of it is cut: text
// wider than its box, or a menu narrower than its widest choice.
async function clippedLabels(tab) {
  return tab.evaluate(() => {
    const out = [];
    const labels = '.panel-info, .panel-title, .badge, .panel-options label, .panel-tools button, .panel-tools a, #objects th, #objects td, #objects .n, #objects .sub, #time-label, .readout, .timeline button, .timeline label, .catchup';
    for (const e of document.querySelectorAll(labels)) {
      if (e.offsetParent !== null && e.scrollWidth > e.clientWidth) out.push(`${e.tagName}.${e.className}: ${e.scrollWidth} > ${e.clientWidth} "${e.textContent.trim().slice(0, 60)}"`);
    }
    for (const m of document.querySelectorAll('select')) {
      if (m.offsetParent === null) continue;
      const has = m.clientWidth;
      const style = m.getAttribute('style');
      m.style.maxWidth = 'none';
      m.style.width = 'auto';
      const needs = m.clientWidth;
      if (style === null) m.removeAttribute('style');
      else m.setAttribute('style', style);
      if (needs > has) out.push(`select.${m.className}: needs ${needs}, has ${has} "${m.selectedOptions[0]?.textContent}"`);
    }
    return out;
  });
}

test('no label is cut, and every panel can be seen whole, at 1280 x 800 and 800 x 900', { timeout: 90000 }, async () => {
  // Two runs of 61 frames each, as the demo run twice sends them.
  for (let run = 0; run < 2; run++) {
    for (let f = 0; f < 61; f++) {
      const t = f === 0 ? 20 : 380 * f;
      await send(server.proto, 'clip1d', [{ type: 'box', time: t, bb: [-1, 1], values: Array.from({ length: 33 }, (_, k) => Math.sin(k + f)) }]);
      await send(server.proto, 'clip2d', [{ type: 'field', time: t, nx: 33, ny: 33, bbox: [-1, 1, -1, 1], values: fieldOf(33, 33, [-1, 1, -1, 1], (x, y) => x * y * f) }]);
    }
  }
  const view = encodeURIComponent(JSON.stringify({ clip2d: { diff: 'run:0' } }));
  for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 900 }]) {
    const tab = await openTab(`?show=clip1d,clip2d&mode=paused&view=${view}`, size);
    try {
      for (const name of ['clip1d', 'clip2d']) await waitFor(attrIs(panelIn(tab, name), 'data-index', '121'), `${name} at its newest frame`);
      await waitFor(() => panelIn(tab, 'clip2d').locator('.panel-info').textContent().then((t) => t.includes('minus #60')), 'the difference with run 0');
      assert.match(await panelIn(tab, 'clip2d').locator('.panel-info').textContent(), /^#121 · run 1 frame 61\/61 · t = 22800 · /);
      assert.deepEqual(await clippedLabels(tab), [], `${size.width} x ${size.height}`);
      assert.equal(await tab.evaluate(() => document.documentElement.scrollWidth), size.width);
      // Each panel can be scrolled to where it is wholly in view, above the
      // timeline.
      for (const name of ['clip1d', 'clip2d']) {
        const box = await panelIn(tab, name).evaluate((p) => {
          const bar = document.getElementById('timeline').getBoundingClientRect().top;
          const r = p.getBoundingClientRect();
          if (r.bottom > bar) window.scrollBy(0, r.bottom - bar + 4);
          const q = p.getBoundingClientRect();
          return { top: q.top, bottom: q.bottom, bar };
        });
        assert.ok(box.top >= 0 && box.bottom <= box.bar, `${size.width} x ${size.height}: ${name} ${JSON.stringify(box)}`);
      }
    } finally {
      await tab.close();
    }
  }
});

test('panels moved, resized and zoom-linked stay so after a reload', { timeout: 60000 }, async () => {
  for (const name of ['layA', 'layB']) await send(server.proto, name, [{ type: 'field', time: 1, ...QUAD, values: quadValues }]);
  await send(server.proto, 'layC', [{ type: 'box', time: 1, bb: [0, 1], values: [1, 3, 2] }]);
  const tab = await openTab('?show=layA,layB,layC&mode=paused', { width: 1400, height: 900 });
  try {
    const order = () => tab.locator('section.panel').evaluateAll((s) => s.map((e) => e.dataset.path));
    for (const name of ['layA', 'layB', 'layC']) await waitFor(attrIs(panelIn(tab, name), 'data-index', '0'), `${name} drawn`);
    assert.deepEqual(await order(), ['layA', 'layB', 'layC']);
    // The curve dragged by its title onto the first panel: it goes first.
    await panelIn(tab, 'layC').locator('.panel-title').dragTo(panelIn(tab, 'layA'));
    assert.deepEqual(await order(), ['layC', 'layA', 'layB']);
    // The second field made two columns wide and its map at most 300 px high.
    const grip = panelIn(tab, 'layB').locator('.resize-grip');
    await grip.evaluate((e) => e.scrollIntoView({ block: 'center' }));
    const g = await grip.boundingBox();
    const colW = await panelIn(tab, 'layA').evaluate((e) => e.getBoundingClientRect().width);
    await tab.mouse.move(g.x + 7, g.y + 7);
    await tab.mouse.down();
    await tab.mouse.move(g.x + 7 + colW / 2, g.y + 7, { steps: 4 });
    await tab.mouse.move(g.x + 7 + colW, g.y + 7, { steps: 4 });
    await tab.mouse.up();
    await waitFor(attrIs(panelIn(tab, 'layB'), 'data-span', '2'), 'two columns wide');
    const wide = await panelIn(tab, 'layB').evaluate((e) => e.getBoundingClientRect().width);
    assert.ok(wide > 1.8 * colW, `${wide} against a column of ${colW}`);
    // Zoom linked: the wheel on one field moves the other with it.
    for (const name of ['layA', 'layB']) await panelIn(tab, name).locator('input.link-zoom').check();
    const mapA = panelIn(tab, 'layA').locator('canvas.heatmap'), mapB = panelIn(tab, 'layB').locator('canvas.heatmap');
    const [x, y, w, h] = (await mapA.getAttribute('data-plot')).split(',').map(Number);
    await mapA.hover({ position: { x: x + 0.3 * w, y: y + 0.6 * h } });
    for (let k = 0; k < 3; k++) await tab.mouse.wheel(0, -100);
    await waitFor(() => mapA.getAttribute('data-zoom').then((z) => z !== ''), 'zoomed in');
    const zoom = await mapA.getAttribute('data-zoom');
    await waitFor(() => mapB.getAttribute('data-zoom').then((z) => z === zoom), 'the linked field zoomed alike');
    // Not linked: the curve's x range is its own.
    assert.equal(await panelIn(tab, 'layC').locator('.plot').getAttribute('data-x'), '0,1');

    await tab.waitForTimeout(400);
    await tab.reload();
    for (const name of ['layA', 'layB', 'layC']) await waitFor(attrIs(panelIn(tab, name), 'data-index', '0'), `${name} drawn again`);
    assert.deepEqual(await order(), ['layC', 'layA', 'layB']);
    assert.equal(await panelIn(tab, 'layB').getAttribute('data-span'), '2');
    for (const map of [mapA, mapB]) await waitFor(() => map.getAttribute('data-zoom').then((z) => z === zoom), 'the zoom restored');
    assert.equal(await panelIn(tab, 'layA').locator('input.link-zoom').isChecked(), true);
    // Still linked after the reload: a double click shows both whole.
    await mapB.dblclick({ position: { x: x + 0.5 * w, y: y + 0.5 * h } });
    for (const map of [mapA, mapB]) await waitFor(() => map.getAttribute('data-zoom').then((z) => z === ''), 'both whole again');

    // A narrow window: the list is compact, the panels come soon after it.
    await tab.setViewportSize({ width: 800, height: 900 });
    const list = await tab.locator('#sidebar').evaluate((e) => ({ h: e.getBoundingClientRect().height, rows: e.querySelectorAll('tbody tr').length }));
    assert.ok(list.rows >= 10 && list.h <= 0.25 * 900 + 1, JSON.stringify(list));
    const first = await panelIn(tab, 'layC').evaluate((e) => e.getBoundingClientRect().top);
    assert.ok(first < 0.35 * 900, `the first panel starts at ${first}`);
  } finally {
    await tab.close();
  }
});

test('a token leaves the address bar, the rest of the address stays', { timeout: 30000 }, async () => {
  const tab = await openTab('?token=s3cret&show=quad&mode=paused');
  try {
    await waitFor(() => panelIn(tab, 'quad').getAttribute('data-index'), 'drawn');
    const url = new URL(tab.url());
    assert.equal(url.searchParams.get('token'), null);
    assert.equal(url.searchParams.get('show'), 'quad');
    assert.equal(url.searchParams.get('mode'), 'paused');
  } finally {
    await tab.close();
  }
});

test('a server that cannot be reached is named, with what to do', { timeout: 60000 }, async () => {
  const other = await startServer(opt.server);
  const tab = await browser.context.newPage();
  try {
    await tab.goto(other.url + '/');
    await waitFor(() => tab.locator('#conn[data-state="live"]').count(), 'the page connected');
    await other.stop();
    await waitFor(() => tab.locator('#banner').isVisible(), 'the banner', 20000);
    const text = await tab.locator('#banner').textContent();
    assert.match(text, /cannot be reached/);
    assert.match(text, /\.\/scripts\/demo/);
    assert.ok(!text.includes('Failed to fetch'));
  } finally {
    await tab.close();
    await other.stop();
  }
});

test('the demo programs stream phi1d and phi2d', { timeout: 180000, skip: !(opt.cut && opt.field) && 'mivol_cut and mivol_field not given' }, async () => {
  // A fresh page on a fresh server, as a person opening it for the demo.
  const demo = await startServer(opt.server);
  const tab = await browser.context.newPage();
  tab.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await tab.setViewportSize({ width: 1280, height: 800 });
    await tab.goto(demo.url + '/');
    await waitFor(() => tab.locator('#conn[data-state="live"]').count(), 'the page connected');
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
    // Opened before the programs ran: every frame drawn, in order.
    const drawn = await tab.evaluate(() => window.__zorvDraws.map((d) => [d.path, d.index]));
    for (const name of ['phi1d', 'phi2d']) {
      const seq = drawn.filter(([p]) => p === name).map(([, i]) => i);
      assert.deepEqual(seq, Array.from({ length: last[name] + 1 }, (_, k) => k), `${name} frame by frame`);
    }
    // At 1280 x 800 both panels are side by side and wholly in view above
    // the timeline.
    const boxes = await tab.locator('section.panel').evaluateAll((s) => s.map((e) => e.getBoundingClientRect().toJSON()));
    const bar = await tab.locator('#timeline').evaluate((e) => e.getBoundingClientRect().top);
    assert.equal(boxes.length, 2);
    assert.ok(Math.abs(boxes[0].top - boxes[1].top) < 2, 'phi1d and phi2d side by side');
    for (const b of boxes) assert.ok(b.left >= 0 && b.right <= 1280 && b.bottom <= bar, `panel in view: ${JSON.stringify(b)}`);
    assert.equal(await tab.evaluate(() => document.documentElement.scrollWidth), 1280);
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

test('a page of another site cannot read a server without a token', { timeout: 60000 }, async () => {
  // Another site: a page served on another port (another origin), and a
  // name that resolves to 127.0.0.1 as DNS rebinding would make it.
  const site = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
  const port = new URL(server.url).port;
  const rebound = await launch(['--host-resolver-rules=MAP rebind.zorv.test 127.0.0.1']);
  const before = (await (await fetch(`${server.url}/api/stats`)).json()).http.refused;
  try {
    const other = await rebound.context.newPage();
    await other.goto(`http://127.0.0.1:${site.address().port}/`, { timeout: 20000 });
    const read = await other.evaluate(async (url) => {
      const api = await fetch(`${url}/api/objects`).then((r) => `read ${r.status}`, (e) => `refused: ${e.name}`);
      const opaque = await fetch(`${url}/api/objects`, { mode: 'no-cors' }).then((r) => r.type);
      const events = await new Promise((done) => {
        const es = new EventSource(`${url}/api/events`);
        es.onmessage = () => { es.close(); done('read'); };
        es.onerror = () => { es.close(); done('refused'); };
      });
      return { api, opaque, events };
    }, server.url);
    assert.deepEqual(read, { api: 'refused: TypeError', opaque: 'opaque', events: 'refused' });

    // The rebinding name reaches the right socket and gets nothing: neither
    // the page nor the API.
    const page421 = await other.goto(`http://rebind.zorv.test:${port}/`, { timeout: 20000 });
    assert.equal(page421.status(), 421);
    const api421 = await other.evaluate(() => fetch('/api/objects').then((r) => r.status));
    assert.equal(api421, 421);
    await other.close();

    const after = (await (await fetch(`${server.url}/api/stats`)).json()).http.refused;
    // The script's fetch and event stream carry the page's Origin (the
    // no-cors fetch does not, and its answer stays opaque to the page).
    assert.ok((after.origin || 0) - (before.origin || 0) >= 2, JSON.stringify(after));
    assert.ok((after.host || 0) - (before.host || 0) >= 2, JSON.stringify(after));
  } finally {
    await rebound.close();
    site.close();
  }
});

test('an early frame of a long recorded run is shown after the server evicted it', { timeout: 60000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-'));
  // A history budget of a few 33 x 33 frames: the rest stay in the recording.
  const long = await startServer(opt.server, ['--record', join(dir, 'long.zrec'), '--max-history-bytes', '20000']);
  const other = await browser.context.newPage();
  try {
    const n = 30;
    for (let k = 0; k < n; k++) {
      await send(long.proto, 'long', [{ type: 'field', time: k, nx: 33, ny: 33, bbox: [0, 1, 0, 1], values: new Array(33 * 33).fill(k) }]);
    }
    await waitFor(async () => (await (await fetch(`${long.url}/api/stats`)).json()).accepted === n, 'every frame accepted');
    const [o] = await (await fetch(`${long.url}/api/objects`)).json();
    assert.ok(o.in_memory < n / 2, `the budget evicts: ${JSON.stringify(o)}`);
    assert.equal(o.frames, n);
    other.on('pageerror', (e) => pageErrors.push(e.message));
    await other.setViewportSize({ width: 1280, height: 800 });
    await other.goto(`${long.url}/?show=long&mode=paused`, { timeout: 20000 });
    const p = other.locator('section.panel[data-path="long"]');
    await waitFor(attrIs(p, 'data-index', String(n - 1)), 'the newest frame');
    assert.equal(await other.locator('#slider').getAttribute('max'), String(n - 1));
    await other.keyboard.press('Home');
    await waitFor(attrIs(p, 'data-index', '0'), 'frame 0, read back from the recording');
    assert.equal(await p.getAttribute('data-time'), '0');
    assert.equal(await p.locator('.panel-status').textContent(), '');
    const canvas = p.locator('canvas.heatmap');
    const [x, y, w, h] = (await canvas.getAttribute('data-plot')).split(',').map(Number);
    await canvas.hover({ position: { x: x + w / 2, y: y + h / 2 } });
    assert.match(await p.locator('.readout').textContent(), /: value 0 \[/);
    await other.keyboard.press('ArrowRight');
    await waitFor(attrIs(p, 'data-index', '1'), 'frame 1');
    assert.equal(await p.getAttribute('data-time'), '1');
  } finally {
    await other.close();
    await long.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('no script errors and no policy violations', async () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});
