// Time from a frame's arrival at the server ("received", from the API) to
// its being drawn in the page (Date.now() after the draw; same clock), for
// fields of 33 x 33, 1025 x 1025 and 2049 x 2049, 100 frames each, with the
// page in Live mode (the newest frame at once). Then the time to draw each
// step of zooming and panning a 1025 x 1025 field (wheel and drag).
//   node bench/viewer/latency.mjs --server build/release/server/zorv_server
//        [--frames 100] [--sizes 33,1025,2049] [--no-contours] [--zoom-size 1025]
//        [--gpu 0|1]  (fields on the canvas, or with WebGL2 even when it is
//                      software rendering; default: WebGL2 on a hardware GPU)
import { join, dirname } from 'node:path';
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
  await page.evaluate((p) => (window.__zorvApp.panels.get(p).heatmap.viewTimes.length = 0), name);
  for (let k = 0; k < 40; k++) {
    await page.mouse.move(...at(0.3 + 0.01 * k, 0.4));
    await page.mouse.wheel(0, k < 30 ? -100 : 100);
  }
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.down();
  for (let k = 0; k < 60; k++) await page.mouse.move(...at(0.5 + 0.3 * Math.sin(k / 9), 0.5 + 0.3 * Math.cos(k / 9)));
  await page.mouse.up();
  const times = await page.evaluate((p) => window.__zorvApp.panels.get(p).heatmap.viewTimes.slice(), name);
  const info = await page.locator(`section.panel[data-path="${name}"] .panel-info`).textContent();
  const renderer = await map.getAttribute('data-renderer');
  console.log(`zoom and pan ${name} [${info}; ${renderer}]: draw per step median ${quantile(times, 0.5).toFixed(2)} ms, p95 ${quantile(times, 0.95).toFixed(2)} ms, max ${Math.max(...times).toFixed(2)} ms (${times.length} steps; goal p95 < 16.7 ms)`);
}

const srv = await startServer(server, opt['prepared-memory'] ? ['--http-prepared-memory', opt['prepared-memory']] : []);
const browser = await launch();
try {
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(srv.url + `/?mode=live${opt.gpu === '0' || opt.gpu === '1' ? `&gpu=${opt.gpu}` : ''}`);
  await waitFor(() => page.locator('#conn[data-state="live"]').count(), 'the page connected');
  for (const n of sizes) {
    const name = `bench${n}`;
    // Precomputed values: the pattern drifts from frame to frame.
    const base = fieldOf(n, n, [-1, 1, -1, 1], (x, y) => Math.sin(3 * x) * Math.cos(2 * y));
    const lat = [], heard = [], fetched = [];
    for (let f = 0; f < frames + 3; f++) {
      const values = base.map((v, q) => v + 0.01 * f * ((q & 7) - 3.5));
      await send(srv.proto, name, [{ type: 'field', time: f, nx: n, ny: n, bbox: [-1, 1, -1, 1], values }]);
      const d = await waitFor(
        () => page.evaluate(([p, i]) => (window.__zorvDraws || []).find((e) => e.path === p && e.index === i), [name, f]),
        `frame ${f} of ${name} drawn`,
        10000,
      );
      if (f === 0 && opt['no-contours']) await page.locator(`section.panel[data-path="${name}"] input.contours`).uncheck();
      if (f >= 3) {
        // the first frames warm up
        lat.push(d.drawn - d.received);
        heard.push(d.seen - d.received);
        if (d.fetched) fetched.push(d.fetched - d.received);
      }
      await new Promise((r) => setTimeout(r, 30));
    }
    const info = await page.locator(`section.panel[data-path="${name}"] .panel-info`).textContent();
    console.log(`field ${n} x ${n} [${info}]: median ${quantile(lat, 0.5).toFixed(1)} ms, p90 ${quantile(lat, 0.9).toFixed(1)} ms, max ${Math.max(...lat).toFixed(1)} ms (${lat.length} frames); medians: event heard after ${quantile(heard, 0.5).toFixed(1)} ms, data in after ${quantile(fetched, 0.5).toFixed(1)} ms`);
    if (n === zoomSize) await zoomPan(page, name);
    // Hide it so that the next size has the page to itself.
    await page.locator(`section.panel[data-path="${name}"] button.close`).click();
  }
} finally {
  await browser.close();
  await srv.stop();
}
