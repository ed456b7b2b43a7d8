// Frames assembled from the pieces of a parallel run, seen while they come:
// a frame missing a piece is labelled PARTIAL and its missing points hatched
// the moment it is drawn, its pieces outlined by lag in milliseconds, in
// Follow and in Live mode, on the canvas and with WebGL2; refused late
// pieces are counted in the top bar.
//   node viewer/tests/pieces.e2e.mjs --server PATH [--artifacts DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { send, fieldOf } from './wire.mjs';
import { startServer, args, waitFor } from './harness.mjs';
import { launch } from './browser.mjs';
import { SPECIAL } from '../src/scale.js';
import { MISSING } from '../src/missing.js';
import { lagColour } from '../src/pieces.js';

// 'hsl(h, s%, l%)' as [r, g, b].
function rgbOf(hsl) {
  const [h, s, l] = hsl.match(/[\d.]+/g).map(Number);
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: pieces.e2e.mjs --server PATH [--artifacts DIR]');
  process.exit(2);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

// An 8 x 8 field over [0, 1] x [0, 1] in four 4 x 4 pieces; the top right
// one (i0 = 4, j0 = 4) is withheld, so each frame is published partial
// after the piece timeout.
const G = 8, H = 4;
const BBOX = [0, 1, 0, 1];
const piece = (time, i0, j0) => ({
  type: 'piece', time, bbox: BBOX, gnx: G, gny: G, i0, j0, nx: H, ny: H,
  values: fieldOf(H, H, [0, 1, 0, 1], (x, y, i, j) => time + (i0 + i) / G + (j0 + j) / (G * G)),
});
const SENT = [[0, 0], [4, 0], [0, 4]];
const TIMEOUT_S = 0.4;

let server, browser;
const tabs = [];
const pageErrors = [];

before(async () => {
  server = await startServer(opt.server, ['--piece-timeout', String(TIMEOUT_S)]);
  await send(server.proto, 'whole', [{ type: 'field', time: 1, nx: 4, ny: 4, bbox: BBOX, values: Array.from({ length: 16 }, (_, q) => q) }]);
  browser = await launch();
  // Follow on the canvas, Live with WebGL2; both ask for the outlines.
  const view = encodeURIComponent(JSON.stringify({ tiled: { pieces: true } }));
  for (const [mode, gpu] of [['follow', '0'], ['live', '1']]) {
    const page = await browser.context.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(`${server.url}/?show=tiled,whole&mode=${mode}&gpu=${gpu}&view=${view}`, { timeout: 20000 });
    await waitFor(() => page.locator('section.panel[data-path="whole"]').getAttribute('data-index').then((v) => v === '0'), 'the whole field drawn');
    // Marks this document: a reload would lose it.
    await page.evaluate(() => (window.__sameDocument = true));
    tabs.push({ page, mode, renderer: gpu === '1' ? 'webgl2' : 'canvas' });
  }
});

after(async () => {
  for (const t of tabs) await t.page.screenshot({ path: join(artifacts, `viewer-pieces-${t.mode}.png`), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The colours across the plot at fractions (fx, fy) of its width and
// height (moved dx pixels across), n pixels to the right from there.
async function pixels(page, fx, fy, n = 1, dx = 0) {
  return page.locator('section.panel[data-path="tiled"] canvas.heatmap').evaluate(
    (c, [fx, fy, dx, n]) => {
      const [x, y, w, h] = c.dataset.plot.split(',').map(Number);
      const d = c.getContext('2d').getImageData(Math.round(x + fx * w) + dx, Math.round(y + fy * h), n, 1).data;
      const out = [];
      for (let k = 0; k < n; k++) out.push([d[4 * k], d[4 * k + 1], d[4 * k + 2]]);
      return out;
    },
    [fx, fy, dx, n],
  );
}

const same = (a, b) => a[0] === b[0] && a[1] === b[1] && a[2] === b[2];

test('frames missing a piece are labelled PARTIAL, hatched and outlined as they arrive, without a reload', { timeout: 60000 }, async () => {
  for (let t = 1; t <= 3; t++) {
    for (const [i0, j0] of SENT) await send(server.proto, 'tiled', [piece(t, i0, j0)]);
    for (const { page, mode, renderer } of tabs) {
      const what = `${mode}, ${renderer}, frame ${t - 1}`;
      const p = page.locator('section.panel[data-path="tiled"]');
      await waitFor(() => p.getAttribute('data-index').then((v) => v === String(t - 1)), `${what} drawn`, 15000);
      assert.equal(await p.getAttribute('data-partial'), 'true', what);
      assert.match(await p.locator('.panel-info').textContent(), /3 pieces · PARTIAL \(missing points hatched, 48 of 64 points\)/, what);
      assert.ok(await p.locator('.partial-badge').isVisible(), what);
      assert.equal(await p.locator('canvas.heatmap').getAttribute('data-renderer'), renderer, what);
      // The missing quarter (top right) in the hatch's two colours, not
      // the colour of NaN.
      const hatch = await pixels(page, 0.7, 0.3, 12);
      assert.ok(hatch.every((c) => same(c, MISSING.paper) || same(c, MISSING.ink)), `${what}: ${JSON.stringify(hatch)}`);
      assert.ok(hatch.some((c) => same(c, MISSING.ink)) && hatch.some((c) => same(c, MISSING.paper)), what);
      assert.ok(!hatch.some((c) => same(c, SPECIAL.nan.rgb)), what);
      // A quarter that came is in the map's colours.
      const data = await pixels(page, 0.3, 0.7, 4);
      assert.ok(!data.some((c) => same(c, MISSING.paper) || same(c, MISSING.ink)), `${what}: ${JSON.stringify(data)}`);
      // Across the edge between the two bottom pieces (x = 0.5): each
      // piece's outline inside its own cells, so two lines with the map
      // between them, each in the colour of its piece's lag.
      const list = (await (await fetch(`${server.url}/api/objects/tiled/frames/${t - 1}?values=0`)).json()).piece_list;
      const colour = (i0) => rgbOf(lagColour(list.find((q) => q.i0 === i0 && q.j0 === 0).lag_ms, TIMEOUT_S * 1000));
      const across = await pixels(page, 0.5, 0.75, 16, -8);
      const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= 2);
      const left = across.slice(0, 8).findLastIndex((c) => near(c, colour(0)));
      const right = across.slice(8).findIndex((c) => near(c, colour(4)));
      assert.ok(left >= 0 && right >= 0, `${what}: ${JSON.stringify(across)}, want ${colour(0)} and ${colour(4)}`);
      assert.ok(across.slice(left + 1, 8 + right).some((c) => !near(c, colour(0)) && !near(c, colour(4))), `${what}: no gap between the outlines: ${JSON.stringify(across)}`);
    }
  }
  for (const { page } of tabs) assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.deepEqual(pageErrors, []);
});

test('the lag key is in milliseconds up to the piece timeout; the Pieces toggle only on objects sent in pieces', { timeout: 30000 }, async () => {
  const { page } = tabs[0];
  const p = page.locator('section.panel[data-path="tiled"]');
  // The timeout comes with the server's counters, read every few seconds.
  await waitFor(() => p.locator('.lag-key').textContent().then((t) => t.includes('400 ms (timeout)')), 'the timeout in the key', 15000);
  assert.match(await p.locator('.lag-key').textContent(), /^Lag:≤ 10 ms100 ms400 ms \(timeout\)slowest piece \d+(\.\d+)? ms$/);
  assert.ok(await p.locator('label.pieces').isVisible());
  assert.equal(await page.locator('section.panel[data-path="whole"] label.pieces').isVisible(), false);
  assert.equal(await page.locator('section.panel[data-path="whole"] .lag-key').count(), 0);
});

test('late pieces refused by the server are counted in the top bar', { timeout: 30000 }, async () => {
  // The withheld piece of the second frame, long after it was published (the
  // first frame's would start a new run, as a program started again does).
  await send(server.proto, 'tiled', [piece(2, 4, 4)]);
  await waitFor(async () => (await (await fetch(`${server.url}/api/stats`)).json()).pieces.refused.late === 1, 'the piece refused');
  for (const { page } of tabs) {
    await waitFor(() => page.locator('#late-pieces').textContent().then((t) => t === '1 late piece refused'), 'the count in the top bar', 15000);
    assert.ok(await page.locator('#late-pieces').isVisible());
  }
});

test('messages sent to the HTTP port are shown in every open page, with the port to use', { timeout: 30000 }, async () => {
  const httpPort = Number(new URL(server.url).port);
  for (let k = 0; k < 2; k++) await send(httpPort, 'lost', [{ type: 'box', time: k, bb: [0, 1], values: [1, 2] }]).catch(() => {});
  await waitFor(async () => (await (await fetch(`${server.url}/api/stats`)).json()).http.refused.protocol_message === 2, 'the messages refused');
  const want = `2 messages in the display protocol came to this page's HTTP port ${httpPort} and were refused: nothing of them is shown. Senders use the protocol port: DAXOPORT=${server.proto}.`;
  for (const { page } of tabs) {
    await waitFor(() => page.locator('#wrong-port').isVisible(), 'the banner', 15000);
    assert.equal(await page.locator('#wrong-port-text').textContent(), want);
  }
  // Closed, it stays closed until more come.
  const { page } = tabs[0];
  await page.locator('#wrong-port-close').click();
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(await page.locator('#wrong-port').isVisible(), false);
  await send(httpPort, 'lost', [{ type: 'box', time: 3, bb: [0, 1], values: [1, 2] }]).catch(() => {});
  await waitFor(() => page.locator('#wrong-port-text').textContent().then((t) => t.startsWith('3 messages')), 'the banner back', 15000);
});
