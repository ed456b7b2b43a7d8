// Time from a frame's arrival at the server ("received", from the API) to
// its being drawn in the page (Date.now() after the draw; same clock), for
// fields of 33 x 33, 1025 x 1025 and 2049 x 2049 (or --sizes), 100 frames
// each (or --frames), with the page in Live mode (the newest frame at once),
// each size's median also as a ratio to the first size's (33 x 33) in the
// same run. Where the time goes: the event heard, the values in, drawn.
// Then, for --zoom-size, the same frames again with the panel zoomed in 5
// times (it fetches its window only), the ratio zoomed / unzoomed, and the
// time to draw each step of zooming and panning (wheel and drag) with the
// page's longest task meanwhile. The load average is printed before and
// after.
//   node bench/viewer/latency.mjs --server build/release/server/zorv_server
//        [--frames 100] [--sizes 33,1025,2049] [--no-contours] [--zoom-size 1025]
//        [--gpu 0|1]  (fields on the canvas, or with WebGL2 even when it is
//                      software rendering; default: WebGL2 on a hardware GPU)
import { join, dirname } from 'node:path';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';

const viewer = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'viewer', 'tests');
const { send, fieldOf } = await import(join(viewer, 'wire.mjs'));
const { startServer, args, waitFor } = await import(join(viewer, 'harness.mjs'));
const { launch } = await import(join(viewer, 'browser.mjs'));

const opt = args(process.argv.slice(2));
const server = opt.server || 'build/release/server/zorv_server';
const frames = Number(opt.frames || 100);
const sizes = (opt.sizes || '33,1025,2049').split(',').map(Number);
const zoomSize = Number(opt['zoom-size'] || 1025);

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const pos = (s.length - 1) * q, lo = Math.floor(pos), hi = Math.ceil(pos);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
};

// Wheel steps in and out about moving points, then drags: the draw time of
// each view change.
async function zoomPan(page, name) {
  const map = page.locator(`section.panel[data-path="${name}"] canvas.heatmap`);
  await map.scrollIntoViewIfNeeded();
  const [x, y, w, h] = (await map.getAttribute('data-plot')).split(',').map(Number);
  const box = await map.boundingBox();
  const at = (fx, fy) => [box.x + x + fx * w, box.y + y + fy * h];
  await page.evaluate((p) => {
    window.__zorvApp.panels.get(p).heatmap.viewTimes.length = 0;
    window.__longTasks.length = 0;
  }, name);
  for (let k = 0; k < 40; k++) {
    await page.mouse.move(...at(0.3 + 0.01 * k, 0.4));
    await page.mouse.wheel(0, k < 30 ? -100 : 100);
  }
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.down();
  for (let k = 0; k < 60; k++) await page.mouse.move(...at(0.5 + 0.3 * Math.sin(k / 9), 0.5 + 0.3 * Math.cos(k / 9)));
  await page.mouse.up();
  // The last fetches the view asked for.
  await new Promise((r) => setTimeout(r, 1000));
  const times = await page.evaluate((p) => window.__zorvApp.panels.get(p).heatmap.viewTimes.slice(), name);
  const tasks = await page.evaluate(() => window.__longTasks.slice());
  const info = await page.locator(`section.panel[data-path="${name}"] .panel-info`).textContent();
  const renderer = await map.getAttribute('data-renderer');
  console.log(`zoom and pan ${name} [${info}; ${renderer}]: draw per step median ${quantile(times, 0.5).toFixed(2)} ms, p95 ${quantile(times, 0.95).toFixed(2)} ms, max ${Math.max(...times).toFixed(2)} ms (${times.length} steps; goal p95 < 16.7 ms); main-thread tasks over 50 ms meanwhile: ${tasks.length}${tasks.length ? `, longest ${Math.max(...tasks).toFixed(0)} ms` : ''}`);
}

const srv = await startServer(server, opt['prepared-memory'] ? ['--http-prepared-memory', opt['prepared-memory']] : []);
const browser = await launch();
try {
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(srv.url + `/?mode=live${opt.gpu === '0' || opt.gpu === '1' ? `&gpu=${opt.gpu}` : ''}`);
  await waitFor(() => page.locator('#conn[data-state="live"]').count(), 'the page connected');
  // Tasks of the page's main thread over 50 ms (the browser's long tasks).
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: 'longtask' });
  });
  const medians = new Map();
  let next = 0;
  // Sends `count` frames of `name` (after 3 to warm up), each once the one
  // before is drawn; the latencies and where they went.
  async function measure(name, n, base, count) {
    const lat = [], heard = [], fetched = [];
    for (let f = 0; f < count + 3; f++) {
      const index = next++;
      for (let q = 0; q < base.length; q += 97) base[q] += 0.01;
      await send(srv.proto, name, [{ type: 'field', time: index, nx: n, ny: n, bbox: [-1, 1, -1, 1], values: base }]);
      const d = await waitFor(
        () => page.evaluate(([p, t]) => (window.__zorvDraws || []).find((e) => e.path === p && e.index === t), [name, frameOf.get(name)]),
        `frame ${index} of ${name} drawn`,
        60000,
      );
      frameOf.set(name, frameOf.get(name) + 1);
      if (f === 0 && opt['no-contours'] && !medians.has(n)) await page.locator(`section.panel[data-path="${name}"] input.contours`).uncheck();
      if (f >= 3) {
        lat.push(d.drawn - d.received);
        heard.push(d.seen - d.received);
        if (d.fetched) fetched.push(d.fetched - d.received);
      }
      await new Promise((r) => setTimeout(r, 30));
    }
    return { lat, heard, fetched };
  }
  const report = (what, n, r) => {
    const med = quantile(r.lat, 0.5);
    const first = medians.size ? [...medians.values()][0] : med;
    console.log(`${what}: median ${med.toFixed(1)} ms (${(med / first).toFixed(2)} x the first size), p90 ${quantile(r.lat, 0.9).toFixed(1)} ms, max ${Math.max(...r.lat).toFixed(1)} ms (${r.lat.length} frames); medians: event heard after ${quantile(r.heard, 0.5).toFixed(1)} ms, values in after ${quantile(r.fetched, 0.5).toFixed(1)} ms, drawn ${(med - quantile(r.fetched, 0.5)).toFixed(1)} ms later`);
    return med;
  };
  const frameOf = new Map();
  console.log(`load average before: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  for (const n of sizes) {
    const name = `bench${n}`;
    frameOf.set(name, 0);
    const base = fieldOf(n, n, [-1, 1, -1, 1], (x, y) => Math.sin(3 * x) * Math.cos(2 * y));
    const r = await measure(name, n, base, frames);
    const info = await page.locator(`section.panel[data-path="${name}"] .panel-info`).textContent();
    const med = report(`field ${n} x ${n} [${info}]`, n, r);
    if (!medians.has(n)) medians.set(n, med);
    if (n === zoomSize) {
      // Zoomed in 5 times about the centre: the panel asks for its window.
      await page.evaluate((p) => window.__zorvApp.panels.get(p).heatmap.setView({ x0: -0.2, x1: 0.2, y0: -0.2, y1: 0.2 }), name);
      const z = await measure(name, n, base, frames);
      const zinfo = await page.locator(`section.panel[data-path="${name}"] .panel-info`).textContent();
      const zmed = report(`field ${n} x ${n} zoomed 5x [${zinfo}]`, n, z);
      console.log(`zoomed / unzoomed ${n} x ${n}: ${(zmed / med).toFixed(2)} (goal at most 1.2)`);
      await page.evaluate((p) => window.__zorvApp.panels.get(p).heatmap.setView(null), name);
      await zoomPan(page, name);
    }
    // Hide it so that the next size has the page to itself.
    await page.locator(`section.panel[data-path="${name}"] button.close`).click();
  }
  console.log(`load average after: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await browser.close();
  await srv.stop();
}
