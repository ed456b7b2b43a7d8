// Pieces of the page that need no browser: curve series, colour scales and
// the contour worker's coordinates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { seriesOf } from '../src/series.js';
import { colorScale } from '../src/heatmap.js';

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
  assert.deepEqual(s.map((x) => x.label), ['curve 1, t = 1', 'curve 2, t = 2.5']);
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
  ];
  for (const c of cases) assert.deepEqual(colorScale(c.range, c.choice), c.want, c.what);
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
