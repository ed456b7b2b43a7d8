// Contour lines stop where the field has no number. d3-contour takes NaN for
// -Infinity, so a hole of NaN (or of infinite values) would be ringed by a
// line at every level, and lines would cross the cells next to it. Here a
// line is cut wherever a segment passes through a cell of the grid with a
// corner that is not finite.

// ring: [[x, y], ...] in d3-contour's coordinates (grid value (a, b) at
// (a + 0.5, b + 0.5)); grid: rx x ry values, x fastest (grid[a + b * rx]),
// NaN where the field has no number. Returns the pieces of the ring that
// stay, each a list of at least two points, in order.
export function cutAtGaps(ring, grid, rx, ry) {
  const bad = (a, b) => a >= 0 && b >= 0 && a < rx && b < ry && !Number.isFinite(grid[a + b * rx]);
  const pieces = [];
  let cur = [];
  for (let k = 0; k + 1 < ring.length; k++) {
    const p = ring[k], q = ring[k + 1];
    // The cell a segment crosses: the one holding its middle.
    const a = Math.floor((p[0] + q[0]) / 2 - 0.5), b = Math.floor((p[1] + q[1]) / 2 - 0.5);
    if (bad(a, b) || bad(a + 1, b) || bad(a, b + 1) || bad(a + 1, b + 1)) {
      if (cur.length > 1) pieces.push(cur);
      cur = [];
      continue;
    }
    if (!cur.length) cur.push(p);
    cur.push(q);
  }
  if (cur.length > 1) pieces.push(cur);
  return pieces;
}
