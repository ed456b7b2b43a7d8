// A page reloaded while following goes on from the frame it had reached, and
// says so when it cannot.
//   node viewer/tests/follow.e2e.mjs --server PATH [--artifacts DIR]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { send } from './wire.mjs';
import { startServer, args, waitFor } from './harness.mjs';
import { launch } from './browser.mjs';

const opt = args(process.argv.slice(2));
if (!opt.server) {
  console.error('usage: follow.e2e.mjs --server PATH [--artifacts DIR]');
  process.exit(2);
}
const artifacts = opt.artifacts || join(process.cwd(), 'viewer-artifacts');
mkdirSync(artifacts, { recursive: true });

const FRAMES = 40;
let server, browser, page;
const pageErrors = [];

before(async () => {
  server = await startServer(opt.server);
  browser = await launch();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // Every frame drawn, kept in the tab's session storage as it is drawn, so
  // that the list goes on through a reload.
  await page.addInitScript(() => {
    const draws = [];
    const push = draws.push.bind(draws);
    draws.push = (...ds) => {
      const seen = JSON.parse(sessionStorage.getItem('drawn') || '[]');
      for (const d of ds) if (d.path === 'c') seen.push(d.index);
      sessionStorage.setItem('drawn', JSON.stringify(seen));
      return push(...ds);
    };
    window.__zorvDraws = draws;
  });
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'viewer-follow.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

const panel = () => page.locator('section.panel[data-path="c"]');
const drawn = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('drawn') || '[]'));

test('a page reloaded in Follow mode mid-run goes on from where it was and shows every frame', { timeout: 90000 }, async () => {
  // Followed at 5 frames a second: the run arrives much faster than that.
  await page.goto(`${server.url}/?show=c&speed=5`, { timeout: 20000 });
  await waitFor(() => page.locator('#conn[data-state="live"]').count(), 'the page connected');
  for (let t = 0; t < FRAMES; t++) await send(server.proto, 'c', [{ type: 'box', time: t, bb: [0, 1], values: [t, t + 1] }]);
  await waitFor(() => panel().getAttribute('data-index').then((v) => Number(v) >= 12), 'a dozen frames shown', 20000);
  // The address names the frame reached.
  const at = await waitFor(() => {
    const v = new URL(page.url()).searchParams.get('view');
    return v && JSON.parse(v).c && JSON.parse(v).c.at;
  }, 'the position in the address');
  assert.ok(at >= 10 && at < FRAMES - 1, `at ${at}`);
  await page.reload();
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === String(FRAMES - 1)), 'the last frame shown', 30000);
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].type), 'reload');
  // Every frame, each the one after the frame before it; once, just after
  // the reload, the page may go back a few frames (the address is updated at
  // most every 200 ms, a frame or two at this speed), never forward.
  const seq = await drawn();
  assert.equal(seq[0], 0);
  assert.equal(seq[seq.length - 1], FRAMES - 1);
  const back = [];
  for (let k = 1; k < seq.length; k++) {
    assert.ok(seq[k] <= seq[k - 1] + 1, `nothing skipped: ${seq}`);
    if (seq[k] !== seq[k - 1] + 1) back.push(seq[k - 1] - seq[k]);
  }
  assert.ok(back.length <= 1 && back.every((d) => d <= 3), `one step back at the reload at most: ${seq}`);
  assert.equal(await page.locator('#note').isVisible(), false);
  assert.deepEqual(pageErrors, []);
});

test('a position the server no longer has is named in a note, and the page follows from the newest', { timeout: 30000 }, async () => {
  const view = encodeURIComponent(JSON.stringify({ c: { at: 999 } }));
  await page.goto(`${server.url}/?show=c&view=${view}`, { timeout: 20000 });
  await waitFor(() => page.locator('#note').isVisible(), 'the note');
  assert.equal(await page.locator('#note').textContent(), `Cannot resume c at frame #999: the server's newest is #${FRAMES - 1} (was it restarted?). Following from the newest.`);
  await waitFor(() => panel().getAttribute('data-index').then((v) => v === String(FRAMES - 1)), 'the newest frame shown');
});
