// Time from a frame's arrival at the server ("received", from the API) to
// its being drawn in the page (Date.now() after the draw; same clock), for
// fields of 33 x 33 and 1025 x 1025, 100 frames each.
//   node bench/viewer/latency.mjs --server build/release/server/zorv_server
//        [--frames 100] [--sizes 33,1025] [--no-contours]
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const viewer = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'viewer', 'tests');
const { send, fieldOf } = await import(join(viewer, 'wire.mjs'));
const { startServer, args, waitFor } = await import(join(viewer, 'harness.mjs'));
const { launch } = await import(join(viewer, 'browser.mjs'));

const opt = args(process.argv.slice(2));
const server = opt.server || 'build/release/server/zorv_server';
const frames = Number(opt.frames || 100);
const sizes = (opt.sizes || '33,1025').split(',').map(Number);

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const pos = (s.length - 1) * q, lo = Math.floor(pos), hi = Math.ceil(pos);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
};

const srv = await startServer(server);
const browser = await launch();
try {
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  await page.goto(srv.url + '/');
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
    // Hide it so that the next size has the page to itself.
    await page.locator(`section.panel[data-path="${name}"] button.close`).click();
  }
} finally {
  await browser.close();
  await srv.stop();
}
