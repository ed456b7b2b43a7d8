// Contour lines off the main thread. In: { id, values (Float32Array, value
// i*ny + j at x index i, y index j), nx, ny, thresholds, maxSide }. Out:
// { id, levels: [{ value, rings: [Float32Array of i, j pairs] }] } with the
// ring points in fractional grid indices of the input. Grids larger than
// maxSide a side are sampled every s-th point first. Lines stop at cells
// with a value that is not finite, so a ring may come back as several open
// lines.
import { contours } from 'd3-contour';
import { cutAtGaps } from './contour-gaps.js';

self.onmessage = (e) => {
  const { id, values, nx, ny, thresholds, maxSide = 256 } = e.data;
  const s = Math.max(1, Math.ceil(Math.max(nx, ny) / maxSide));
  const rx = Math.floor((nx - 1) / s) + 1, ry = Math.floor((ny - 1) / s) + 1;
  // d3-contour wants x fastest: grid[x + y * rx].
  const grid = new Float64Array(rx * ry);
  for (let b = 0; b < ry; b++) {
    for (let a = 0; a < rx; a++) {
      const v = values[a * s * ny + b * s];
      grid[a + b * rx] = Number.isFinite(v) ? v : NaN;
    }
  }
  const gen = contours().size([rx, ry]).thresholds(thresholds);
  const levels = [];
  const transfer = [];
  for (const t of thresholds) {
    const poly = gen.contour(grid, t);
    const rings = [];
    for (const polygon of poly.coordinates) {
      for (const ring of polygon.flatMap((r) => cutAtGaps(r, grid, rx, ry))) {
        const out = new Float32Array(ring.length * 2);
        for (let k = 0; k < ring.length; k++) {
          // d3 puts value a at a + 0.5.
          out[2 * k] = (ring[k][0] - 0.5) * s;
          out[2 * k + 1] = (ring[k][1] - 0.5) * s;
        }
        rings.push(out);
        transfer.push(out.buffer);
      }
    }
    levels.push({ value: t, rings });
  }
  self.postMessage({ id, levels }, transfer);
};
