// Pieces of the page that need no browser: curve series, colour scales and
// the contour worker's coordinates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { seriesOf } from '../src/series.js';
import { assignRuns, splitRuns, frameAtTime, unionTimes, followStep, positionOf } from '../src/runs.js';
import { decodeState, encodeState, defaults, withoutToken, MAX_STATE_CHARS } from '../src/url-state.js';
import { shortName, csvText, recordingText } from '../src/util.js';
import { parseFramePage, frameList } from '../src/api.js';
import { isSoftware } from '../src/field-gl.js';
import { FrameCache } from '../src/frame-cache.js';
import { colorScale, colorIndex, survey, NAN, POS_INF, NEG_INF, tickLabel } from '../src/scale.js';

test('curve records become series', () => {
  const cases = [
    {
      what: 'box form: evenly spaced from the first bound to the second',
      rec: { type: 'curve', time: 1, form: 'box', bbox: [-1, 1], values: [5, 6, 7, 8, 9] },
      x: [-1, -0.5, 0, 0.5, 1],
      y: [5, 6, 7, 8, 9],
    },
    { what: 'box form, bounds high to low', rec: { type: 'curve', time: 1, form: 'box', bbox: [2, 0], values: [1, 2, 3] }, x: [2, 1, 0], y: [1, 2, 3] },
    { what: 'box form, one value at the first bound', rec: { type: 'curve', time: 1, form: 'box', bbox: [3, 4], values: [7] }, x: [3], y: [7] },
    { what: 'box form, bounds not numbers', rec: { type: 'curve', time: 1, form: 'box', bbox: [null, 1], values: [1, 2] }, x: [0, 1], y: [1, 2] },
    { what: 'point form: x/y pairs in their order', rec: { type: 'curve', time: 1, form: 'points', x: [0, 1, 0], y: [2, null, 4] }, x: [0, 1, 0], y: [2, null, 4] },
  ];
  for (const c of cases) {
    const [s] = seriesOf({ name: 'n', records: [c.rec] });
    assert.deepEqual(s.x, c.x, c.what);
    assert.deepEqual(s.y, c.y, c.what);
    assert.equal(s.label, 'n', c.what);
  }
});

test('every curve record of a message is one series; other records are left out', () => {
  const s = seriesOf({
    name: 'm',
    records: [
      { type: 'curve', time: 1, form: 'box', bbox: [0, 1], values: [1, 2] },
      { type: 'field', time: 1, nx: 1, ny: 1, bbox: [0, 1, 0, 1] },
      { type: 'curve', time: 2.5, form: 'points', x: [0], y: [1] },
    ],
  });
  assert.deepEqual(s.map((x) => x.label), ['curve 1', 'curve 2']);
  assert.deepEqual(s.map((x) => x.time), [1, 2.5]);
});

test('colour scales', () => {
  const cases = [
    { what: 'one sign: viridis over min..max', range: [1, 3], choice: 'auto', want: { name: 'viridis', lo: 1, hi: 3 } },
    { what: 'both signs: diverging, symmetric about zero', range: [-3, 2], choice: 'auto', want: { name: 'diverging', lo: -3, hi: 3 } },
    { what: 'chosen sequential map on signed data: min..max', range: [-3, 2], choice: 'magma', want: { name: 'magma', lo: -3, hi: 2 } },
    { what: 'chosen diverging map on one-sign data: min..max', range: [0, 2], choice: 'diverging', want: { name: 'diverging', lo: 0, hi: 2 } },
    { what: 'constant data: widened around the value', range: [4, 4], choice: 'auto', want: { name: 'viridis', lo: 2, hi: 6 } },
    { what: 'no finite value', range: null, choice: 'auto', want: { name: 'viridis', lo: 0, hi: 1 } },
    { what: 'unknown name: auto', range: [0, 1], choice: 'nope', want: { name: 'viridis', lo: 0, hi: 1 } },
    { what: 'typed range wins, also over symmetry', range: [-3, 2], choice: 'auto', opts: { fixed: [-1, 5] }, want: { name: 'diverging', lo: -1, hi: 5 } },
    { what: 'log: from the smallest positive value', range: [0.1, 100], choice: 'viridis', opts: { log: true, minPositive: 0.1 }, want: { name: 'viridis', lo: 0.1, hi: 100, log: true } },
    { what: 'log, typed range above zero', range: [-2, 100], choice: 'viridis', opts: { log: true, fixed: [1, 10] }, want: { name: 'viridis', lo: 1, hi: 10, log: true } },
    { what: 'log on signed data: symmetric log, linear within the smallest |value|', range: [-2, 100], choice: 'viridis', opts: { log: true, minPositive: 0.5, minAbs: 0.5 }, want: { name: 'viridis', lo: -2, hi: 100, symlog: 0.5 } },
    { what: 'auto colours, log on signed data: symmetric about zero', range: [-2, 100], choice: 'auto', opts: { log: true, minPositive: 0.5, minAbs: 0.5 }, want: { name: 'diverging', lo: -100, hi: 100, symlog: 0.5 } },
    { what: 'log on data from zero', range: [0, 1000], choice: 'viridis', opts: { log: true, minPositive: 2, minAbs: 2 }, want: { name: 'viridis', lo: 0, hi: 1000, symlog: 2 } },
    { what: 'log without positive values', range: [-2, -1], choice: 'viridis', opts: { log: true, minPositive: null, minAbs: 1 }, want: { name: 'viridis', lo: -2, hi: -1, symlog: 1 } },
    { what: 'symmetric log: every decade down to the smallest |value|', range: [-5, 5], choice: 'auto', opts: { log: true, minAbs: 1e-12 }, want: { name: 'diverging', lo: -5, hi: 5, symlog: 1e-12 } },
    { what: 'symmetric log: at most fifteen decades below the largest |value|', range: [-5, 5], choice: 'auto', opts: { log: true, minAbs: 1e-30 }, want: { name: 'diverging', lo: -5, hi: 5, symlog: 5e-15 } },
    { what: 'symmetric log: the threshold typed wins', range: [-5, 5], choice: 'auto', opts: { log: true, minAbs: 1e-12, linthresh: 0.25 }, want: { name: 'diverging', lo: -5, hi: 5, symlog: 0.25 } },
    { what: 'symmetric log: a threshold that is no number is left out', range: [-5, 5], choice: 'auto', opts: { log: true, minAbs: 1e-3, linthresh: -1 }, want: { name: 'diverging', lo: -5, hi: 5, symlog: 1e-3 } },
    { what: 'symmetric log of zeros only', range: [0, 0], choice: 'viridis', opts: { log: true, minAbs: null }, want: { name: 'viridis', lo: -0.5, hi: 0.5, symlog: 5e-16 } },
    { what: 'log is not used for differences', range: [-1, 3], choice: 'auto', opts: { log: true, centred: true, minAbs: 1 }, want: { name: 'diverging', lo: -3, hi: 3 } },
    { what: 'difference: diverging about zero', range: [0.5, 2], choice: 'auto', opts: { centred: true }, want: { name: 'diverging', lo: -2, hi: 2 } },
    { what: 'difference of equal frames: all zero', range: [0, 0], choice: 'auto', opts: { centred: true }, want: { name: 'diverging', lo: -0.5, hi: 0.5 } },
  ];
  for (const c of cases) assert.deepEqual(colorScale(c.range, c.choice, c.opts), { log: false, ...c.want }, c.what);
  // Ticks of log scales are powers of ten, all written alike; others as
  // numbers.
  const sym = { lo: -1e5, hi: 1e5, symlog: 1e-3 };
  const labels = [1e5, 1e-3, 1, -100, 0, 0.5].map((v) => tickLabel(v, sym, String));
  assert.deepEqual(labels, ['1e5', '1e-3', '1e0', '−1e2', '0', '0.5']);
  assert.equal(tickLabel(1000, { lo: 0, hi: 1e4 }, String), '1000');
});

test('values fall into the colour table, the others into keyed colours', () => {
  const lin = { lo: 0, hi: 10, log: false };
  const log = { lo: 1, hi: 1000, log: true };
  const sym = { lo: -100, hi: 100, log: false, symlog: 1 };
  const cases = [
    [0, lin, 0], [10, lin, 255], [5, lin, 128], [-4, lin, 0], [99, lin, 255],
    [NaN, lin, NAN], [Infinity, lin, POS_INF], [-Infinity, lin, NEG_INF],
    [1, log, 0], [1000, log, 255], [Math.sqrt(1000), log, 128], [0, log, 0], [-5, log, 0], [NaN, log, NAN],
    // sign(v) log10(1 + |v|): -100 .. 100 is -2.0043 .. 2.0043, so 0 is the
    // middle, +1 (log10 2 = 0.30103) entry 146.6 and -1 entry 108.4.
    [0, sym, 128], [100, sym, 255], [-100, sym, 0], [1, sym, 147], [-1, sym, 108], [1e6, sym, 255], [-Infinity, sym, NEG_INF],
  ];
  for (const [v, s, want] of cases) assert.equal(colorIndex(v, s), want, `${v} on ${JSON.stringify(s)}`);
  const sv = survey(new Float32Array([3, NaN, -2, Infinity, 0.5, 0]));
  assert.deepEqual(sv, { range: [-2, 3], minPositive: 0.5, minAbs: 0.5, nan: true, posInf: true, negInf: false });
  assert.equal(survey(new Float32Array([-0.25, 0, 4])).minAbs, 0.25);
  assert.deepEqual(survey(new Float32Array([NaN])).range, null);
});

test('runs: the numbers are the server\'s', () => {
  // The server numbers runs (a frame without a time stamp stays in its run);
  // the viewer keeps its numbers and computes none of its own.
  const sent = [{ index: 0, time: 0, run: 0 }, { index: 1, time: null, run: 0 }, { index: 2, time: 1, run: 0 }, { index: 3, time: 0, run: 1 }];
  assert.deepEqual(assignRuns(sent.map((f) => ({ ...f }))).map((f) => f.run), [0, 0, 0, 1]);
  // A frame without a number (older than the runs the server keeps) joins
  // the run of the frame before it, or none.
  const mixed = assignRuns([{ index: 7, time: 3 }, { index: 8, time: 1 }, { index: 9, time: 2, run: 4 }]);
  assert.deepEqual(mixed.map((f) => f.run), [null, null, 4]);
  assert.deepEqual(assignRuns([{ index: 10, time: 1 }], { index: 9, time: 2, run: 5 })[0].run, 5);
  const runs = splitRuns(assignRuns([0, 1, 2, 0, 1].map((t, k) => ({ index: k, time: t, run: k < 3 ? 0 : 1 }))));
  assert.deepEqual(runs.map((r) => [r.run, r.frames.length, r.tFirst, r.tLast]), [[0, 3, 0, 2], [1, 2, 0, 1]]);
});

test('runs: the frame at a time, the timeline and catch-up steps', () => {
  const run = [{ index: 3, time: 1 }, { index: 4, time: 2 }, { index: 5, time: 4 }];
  const at = (t) => frameAtTime(run, t).index;
  assert.deepEqual([0, 1, 1.5, 2, 3.9, 4, 99].map(at), [3, 3, 3, 4, 4, 5, 5]);
  assert.equal(frameAtTime([], 1), null);
  assert.deepEqual(unionTimes([run, [{ time: 2 }, { time: 3 }, { time: null }]]), [1, 2, 3, 4]);
  assert.equal(positionOf(run, 4), 1);
  assert.equal(positionOf(run, 6), -1);
  const cases = [
    { what: 'nothing shown yet: the first frame', at: -1, last: 60, lag: 10, want: { at: 0, skipped: 0 } },
    { what: 'behind: one step', at: 3, last: 9, lag: 10, want: { at: 4, skipped: 0 } },
    { what: 'exactly at the limit: still one step', at: 0, last: 10, lag: 10, want: { at: 1, skipped: 0 } },
    { what: 'beyond the limit: to the newest', at: 0, last: 11, lag: 10, want: { at: 11, skipped: 10 } },
    { what: 'caught up', at: 9, last: 9, lag: 10, want: { at: 9, skipped: 0 } },
  ];
  for (const c of cases) assert.deepEqual(followStep(c.at, c.last, c.lag), c.want, c.what);
});

test('the address keeps the view and drops what it cannot trust', () => {
  const state = {
    show: ['phi1d', 'a%2Cb', 'x y'],
    mode: 'paused',
    t: 12.5,
    speed: 30,
    loop: true,
    fold: true,
    theme: 'dark',
    gpu: 'off',
    view: {
      phi2d: { run: 1, cmap: 'magma', lock: [-1, 1], log: true, zoom: [0, 0.5, -1, 0], contours: false, diff: 'run:0', span: 2, height: 480, link: true, probe: [1.5, -2] },
      phi1d: { span: 0, at: 41, probe: [0.25] },
      x: { probe: 'summary' },
    },
  };
  const search = encodeState(state, new URLSearchParams('token=secret&other=1'));
  assert.ok(!search.includes('secret'));
  assert.ok(search.includes('other=1'));
  assert.deepEqual(decodeState(search), state);
  assert.equal(encodeState({ ...defaults(), show: null }), '');
  const hostile = [
    ['mode=evil&speed=7&t=abc', defaults()],
    ['view=not-json', defaults()],
    ['view=' + encodeURIComponent('{"p":{"run":-1,"cmap":"<b>","lock":[2,1],"zoom":[0,1,0],"diff":"frame:x","extra":1}}'), defaults()],
    ['view=' + encodeURIComponent('{"p":{"run":2,"lock":[1,"2"]}}'), { ...defaults(), view: { p: { run: 2 } } }],
    ['view=' + encodeURIComponent('{"p":{"span":13,"height":50,"link":"yes"},"q":{"span":1.5,"height":2001}}'), defaults()],
    ['view=' + encodeURIComponent('{"p":{"at":-1},"q":{"at":1.5},"r":{"at":"7"}}'), defaults()],
    ['view=' + encodeURIComponent('{"p":{"probe":[1,2,3]},"q":{"probe":"max"},"r":{"probe":[null]},"s":{"probe":[]}}') + '&fold=yes&theme=blue', defaults()],
    ['show=%E0%A4%A', { ...defaults(), show: null }],
    ['x'.repeat(MAX_STATE_CHARS + 1), defaults()],
  ];
  for (const [q, want] of hostile) assert.deepEqual(decodeState(q), want, q.slice(0, 60));
  assert.equal(withoutToken('http://h:1/?token=abc&show=a#x'), '/?show=a#x');
  assert.equal(withoutToken('http://h:1/?token=abc'), '/');
  assert.equal(withoutToken('http://h:1/?show=a'), null);
});

test('CSV fields: quoted when needed, formulas defused', () => {
  const cases = [['phi2d', 'phi2d'], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['=1+1', "'=1+1"], ['-x', "'-x"], ['@a,b', `"'@a,b"`]];
  for (const [raw, want] of cases) assert.equal(csvText(raw), want, raw);
});

test('software WebGL is told from a GPU', () => {
  assert.equal(isSoftware('ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)'), true);
  assert.equal(isSoftware('llvmpipe (LLVM 15.0.6, 256 bits)'), true);
  assert.equal(isSoftware('ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0)'), false);
  assert.equal(decodeState('gpu=1').gpu, 'on');
  assert.equal(decodeState('gpu=0').gpu, 'off');
  assert.equal(decodeState('gpu=yes').gpu, 'auto');
});

test('names are shortened in the middle', () => {
  assert.equal(shortName('phi2d'), 'phi2d');
  const long = 'a'.repeat(30) + 'MIDDLE' + 'z'.repeat(30);
  const s = shortName(long, 20);
  assert.equal([...s].length, 20);
  assert.ok(s.startsWith('aaaa') && s.endsWith('zzzz') && s.includes('…'));
});

test('frame lists: paged answers and bare arrays', () => {
  assert.deepEqual(parseFramePage([{ index: 0 }, { index: 1 }], 0), { total: 2, frames: [{ index: 0 }, { index: 1 }], paged: false });
  assert.deepEqual(parseFramePage({ total: 9, from: 5, limit: 2, frames: [{ index: 5 }] }, 5), { total: 9, frames: [{ index: 5 }], paged: true });
  assert.throws(() => parseFramePage({ error: 'x' }, 0));
});

test('frame lists are read page by page, whatever page size the server allows', async () => {
  // A server keeping frames 5..29 that answers at most 10 a page and refuses
  // larger limits.
  const kept = Array.from({ length: 25 }, (_, k) => ({ index: 5 + k, time: k }));
  const asked = [];
  const saved = globalThis.fetch;
  globalThis.fetch = async (url) => {
    const q = new URL(url, 'http://h').searchParams;
    asked.push(q.toString());
    if (q.has('limit') && Number(q.get('limit')) > 10) return new Response('{"error":"limit"}', { status: 400 });
    const from = Number(q.get('from'));
    const frames = kept.filter((f) => f.index >= from).slice(0, 10);
    return new Response(JSON.stringify({ total: kept.length, from, limit: 10, frames }), { status: 200 });
  };
  try {
    const list = await frameList('obj');
    assert.deepEqual(list.map((f) => f.index), kept.map((f) => f.index));
    assert.deepEqual(asked, ['from=0&limit=10000', 'from=0', 'from=15', 'from=25']);
    // A server without paging: one bare array.
    globalThis.fetch = async () => new Response(JSON.stringify(kept.slice(0, 3)), { status: 200 });
    assert.deepEqual((await frameList('obj')).map((f) => f.index), [5, 6, 7]);
  } finally {
    globalThis.fetch = saved;
  }
});

test('contour lines come back in grid indices of the field', async () => {
  const posted = [];
  globalThis.self = { postMessage: (m) => posted.push(m) };
  await import('../src/contour-worker.js');
  // value = x index i (value i*ny + j): the level 10.5 is the line i = 10.5.
  const nx = 41, ny = 21;
  const values = new Float32Array(nx * ny);
  for (let i = 0; i < nx; i++) for (let j = 0; j < ny; j++) values[i * ny + j] = i;
  for (const maxSide of [256, 11]) {
    posted.length = 0;
    self.onmessage({ data: { id: 7, values, nx, ny, thresholds: [10.5], maxSide } });
    assert.equal(posted[0].id, 7);
    const ring = posted[0].levels[0].rings[0];
    // Points inside the grid lie on i = 10.5, also when only every 4th
    // column is taken (the line is interpolated between i = 8 and 12).
    const inside = [];
    for (let k = 0; k < ring.length; k += 2) if (ring[k] > 0 && ring[k] < nx - 1 && ring[k + 1] > 0 && ring[k + 1] < ny - 1) inside.push(ring[k]);
    assert.ok(inside.length > 0, `maxSide ${maxSide}`);
    for (const x of inside) assert.ok(Math.abs(x - 10.5) < 1e-6, `maxSide ${maxSide}: ${x}`);
  }
});

test('the recording line says its size, where history starts and what was deleted', () => {
  const now = 1_800_000_000_000;
  const cases = [
    [null, ''],
    [{ segmented: false, bytes: 2048, segments: 1, oldest_arrival: null, deleted: { segments: 0 } },
      'recording 2.0 KiB'],
    [{ segmented: true, bytes: 3 * 2 ** 30, segments: 12, oldest_arrival: now - 7200_000,
      deleted: { segments: 4, bytes: 2 ** 30, frames: 5000 } },
    'recording 3.0 GiB in 12 segments, from 2 h ago; 4 deleted (1.0 GiB, 5000 frames)'],
    [{ segmented: true, bytes: 16, segments: 1, oldest_arrival: null, deleted: { segments: 0 } },
      'recording 16 B in 1 segment'],
  ];
  for (const [rec, want] of cases) assert.equal(recordingText(rec, now), want);
});

test('run names and the overlay survive the address; hostile ones are dropped', () => {
  const keep = { show: ['tw'], mode: 'paused', t: 1, speed: 10, loop: false, gpu: 'auto', view: { tw: { names: { 1: 'fine', 0: 'a "b"' }, overlay: true } } };
  assert.deepEqual(decodeState(encodeState(keep)).view, keep.view);
  const hostile = [
    { names: { x: 'a' } },
    { names: { 1: '' } },
    { names: { 1: 'x'.repeat(41) } },
    { names: { 1: 7 } },
    { names: ['a'] },
    { names: Object.fromEntries(Array.from({ length: 65 }, (_, k) => [String(k), 'n'])) },
    { overlay: 1 },
  ];
  for (const v of hostile) {
    const q = `?view=${encodeURIComponent(JSON.stringify({ tw: v }))}`;
    assert.deepEqual(decodeState(q).view, {}, JSON.stringify(v));
  }
});

test('contour lines stop at values that are not finite', async () => {
  const posted = [];
  // The worker module is loaded once: it answers through the self it saw.
  globalThis.self ??= {};
  self.postMessage = (m) => posted.push(m);
  await import('../src/contour-worker.js');
  // value = i, with a hole (NaN, +Inf, -Inf) of 3 x 3 points about (20, 10).
  const nx = 41, ny = 21;
  const values = new Float32Array(nx * ny);
  const hole = (i, j) => Math.abs(i - 20) <= 1 && Math.abs(j - 10) <= 1;
  const gaps = [NaN, Infinity, -Infinity];
  for (let i = 0; i < nx; i++) for (let j = 0; j < ny; j++) values[i * ny + j] = hole(i, j) ? gaps[(i + j) % 3] : i;
  self.onmessage({ data: { id: 8, values, nx, ny, thresholds: [5.5, 20.5, 30.5], maxSide: 256 } });
  const [low, mid, high] = posted[0].levels;
  // No line touches a cell of the hole: every segment's cell has finite
  // corners only.
  for (const level of [low, mid, high]) {
    for (const ring of level.rings) {
      assert.ok(ring.length >= 4, 'at least one segment');
      for (let k = 0; k + 3 < ring.length; k += 2) {
        const a = Math.floor((ring[k] + ring[k + 2]) / 2), b = Math.floor((ring[k + 1] + ring[k + 3]) / 2);
        for (const [i, j] of [[a, b], [a + 1, b], [a, b + 1], [a + 1, b + 1]]) assert.ok(!hole(i, j), `level ${level.value}: (${ring[k]}, ${ring[k + 1]})`);
      }
    }
  }
  // Lines away from the hole are whole: i = 5.5 runs from bottom to top.
  const ys = low.rings.flatMap((r) => [...r].filter((_, k) => k % 2 === 1 && Math.abs(r[k - 1] - 5.5) < 1e-6));
  assert.ok(Math.min(...ys) <= 0 && Math.max(...ys) >= ny - 1, `i = 5.5 whole: ${Math.min(...ys)} .. ${Math.max(...ys)}`);
  // The line through the hole is cut there, and goes on above and below it.
  const through = mid.rings.flatMap((r) => [...r].filter((_, k) => k % 2 === 1 && Math.abs(r[k - 1] - 20.5) < 1e-6));
  assert.ok(through.some((y) => y < 8) && through.some((y) => y > 12), `i = 20.5 on both sides: ${through}`);
  assert.ok(!through.some((y) => y > 8.5 && y < 11.5), `i = 20.5 not in the hole: ${through}`);
});

test('the frame cache keeps the newest entries and no failures', async () => {
  const cache = new FrameCache(2);
  let loads = 0;
  const load = (v) => () => {
    loads++;
    return Promise.resolve(v);
  };
  assert.equal(await cache.take(1, load('a')), 'a');
  assert.equal(await cache.take(1, load('x')), 'a', 'from the cache');
  await cache.take(2, load('b'));
  await cache.take(3, load('c'));
  assert.equal(cache.size, 2);
  assert.equal(cache.get(1), undefined, 'the oldest went out');
  assert.equal(loads, 3);
  const failed = new Error('gone');
  assert.equal(await cache.take(4, load(failed), (v) => !(v instanceof Error)), failed);
  assert.equal(cache.get(4), undefined, 'a failure is asked again');
  await assert.rejects(cache.take(5, () => Promise.reject(new TypeError('net'))), TypeError);
  assert.equal(cache.get(5), undefined);
  cache.clear();
  assert.equal(cache.size, 0);
});

test('the points no piece covered are missing, at full and at reduced resolution', async () => {
  const { missingMask, specialsOutside } = await import('../src/missing.js');
  // A 4 x 4 field in 2 x 2 pieces; value i*ny + j.
  const quarter = (i0, j0) => ({ i0, j0, nx: 2, ny: 2 });
  const cases = [
    { what: 'every piece', pieces: [quarter(0, 0), quarter(2, 0), quarter(0, 2), quarter(2, 2)], n: [4, 4], f: [1, 1], missing: [] },
    { what: 'the last piece withheld', pieces: [quarter(0, 0), quarter(2, 0), quarter(0, 2)], n: [4, 4], f: [1, 1], missing: [10, 11, 14, 15] },
    { what: 'no piece', pieces: [], n: [2, 2], f: [1, 1], missing: [0, 1, 2, 3] },
    // Reduced to 2 x 2 (blocks of 2 x 2): a block is missing only when no
    // point of it came.
    { what: 'reduced, one block without a piece', pieces: [quarter(0, 0), quarter(2, 0), quarter(0, 2)], n: [2, 2], f: [2, 2], missing: [3] },
    { what: 'reduced, a block partly covered is not missing', pieces: [{ i0: 0, j0: 0, nx: 3, ny: 4 }], n: [2, 2], f: [2, 2], missing: [] },
    // 5 x 5 reduced with blocks of 3 (the far blocks smaller): 2 x 2 shown.
    { what: 'reduced, uneven blocks', pieces: [{ i0: 0, j0: 0, nx: 3, ny: 5 }], n: [2, 2], f: [3, 3], missing: [2, 3] },
    { what: 'a piece reaching outside is clipped', pieces: [{ i0: 1, j0: 1, nx: 9, ny: 9 }], n: [2, 2], f: [1, 1], missing: [0, 1, 2] },
  ];
  for (const c of cases) {
    const { mask, missing } = missingMask(c.pieces, c.n[0], c.n[1], c.f[0], c.f[1]);
    const got = mask ? [...mask.keys()].filter((q) => mask[q]) : [];
    assert.deepEqual(got, c.missing, c.what);
    assert.equal(missing, c.missing.length, c.what);
  }
  // NaN sent as data is keyed as NaN; NaN at missing points is not.
  const v = new Float32Array([NaN, 1, NaN, Infinity]);
  assert.deepEqual(specialsOutside(v, 4, new Uint8Array([1, 0, 1, 0])), { nan: false, posInf: true, negInf: false });
  assert.deepEqual(specialsOutside(v, 4, new Uint8Array([0, 0, 1, 0])), { nan: true, posInf: true, negInf: false });
});

test("a piece's lag colour is on a scale in milliseconds up to the piece timeout", async () => {
  const { lagPosition, lagMarks, fmtMs, LAG_FLOOR_MS } = await import('../src/pieces.js');
  const cases = [
    { ms: 0, timeout: 3000, pos: 0 },
    { ms: LAG_FLOOR_MS, timeout: 3000, pos: 0 },
    // Ranks 16 ms apart are near the green end, whatever else the frame holds.
    { ms: 16, timeout: 3000, below: 0.1 },
    { ms: 100, timeout: 1000, pos: 0.5 },
    { ms: 1000, timeout: 1000, pos: 1 },
    { ms: 5000, timeout: 1000, pos: 1 },
    // A timeout not known (or absurd): the server's default, 3 s.
    { ms: 3000, timeout: null, pos: 1 },
    { ms: 3000, timeout: 0, pos: 1 },
  ];
  for (const c of cases) {
    const p = lagPosition(c.ms, c.timeout);
    if (c.below !== undefined) assert.ok(p < c.below, `${c.ms} ms: ${p}`);
    else assert.ok(Math.abs(p - c.pos) < 1e-12, `${c.ms} ms of ${c.timeout}: ${p}`);
  }
  assert.deepEqual(lagMarks(3000), [10, 100, 1000, 3000]);
  assert.deepEqual(lagMarks(300), [10, 100, 300]);
  assert.deepEqual(lagMarks(120), [10, 120]);
  assert.deepEqual([10, 250, 1000, 2500].map(fmtMs), ['10 ms', '250 ms', '1 s', '2.5 s']);
});
