// The pieces of a frame assembled from a parallel run: each outlined around
// the points it covered, coloured by its lag (its arrival after the frame's
// first piece) on a scale in milliseconds that is the same for every frame.
//
// The scale: green up to LAG_FLOOR_MS (ranks that send together), then
// through yellow to red at the server's piece timeout, logarithmic in
// between (10 ms, 100 ms and 1 s are equal steps). The timeout is the lag at
// which the server gives up waiting and publishes the frame without the
// missing pieces, so red means "nearly lost".
import { el } from './util.js';

export const LAG_FLOOR_MS = 10;
// The server's default --piece-timeout, used until /api/stats says.
export const DEFAULT_PIECE_TIMEOUT_MS = 3000;

const top = (timeoutMs) => (Number.isFinite(timeoutMs) && timeoutMs > LAG_FLOOR_MS * 1.5 ? timeoutMs : DEFAULT_PIECE_TIMEOUT_MS);

// Where a lag lies on the scale: 0 (green) to 1 (red).
export function lagPosition(ms, timeoutMs) {
  if (!(ms > LAG_FLOOR_MS)) return 0;
  return Math.min(1, Math.log(ms / LAG_FLOOR_MS) / Math.log(top(timeoutMs) / LAG_FLOOR_MS));
}

export function lagColour(ms, timeoutMs) {
  return `hsl(${Math.round(120 * (1 - lagPosition(ms, timeoutMs)))}, 90%, 38%)`;
}

// The key's marks: the floor, the powers of ten between it and the
// timeout, and the timeout.
export function lagMarks(timeoutMs) {
  const t = top(timeoutMs);
  const out = [LAG_FLOOR_MS];
  for (let v = LAG_FLOOR_MS * 10; v < t / 1.5; v *= 10) out.push(v);
  out.push(t);
  return out;
}

export function fmtMs(ms) {
  if (ms >= 1000) return `${+(ms / 1000).toPrecision(3)} s`;
  return `${+ms.toPrecision(3)} ms`;
}

// The key under the map: a swatch and the number of each mark, and the
// slowest piece of the frame shown.
export function lagKey(timeoutMs, slowestMs) {
  const marks = lagMarks(timeoutMs);
  const key = el('div', { class: 'lag-key', title: "Each piece's arrival after the frame's first piece" });
  key.append(el('span', {}, 'Lag:'));
  marks.forEach((v, k) => {
    const label = k === 0 ? `≤ ${fmtMs(v)}` : k === marks.length - 1 ? `${fmtMs(v)} (timeout)` : fmtMs(v);
    const sw = el('span', { class: 'swatch' });
    sw.style.background = lagColour(v, timeoutMs);
    const mark = el('span', { class: 'mark' });
    mark.append(sw, label);
    key.append(mark);
  });
  if (Number.isFinite(slowestMs)) key.append(el('span', { class: 'slowest' }, `slowest piece ${fmtMs(slowestMs)}`));
  return key;
}

// Outlines each piece of `list` ([{ i0, j0, nx, ny, lag_ms }], global
// indices) on a field of gnx x gny points over bbox; m: the heatmap's
// mapping. Each outline lies inside the cells of its piece, so that the
// outlines of neighbours lie side by side instead of on top of each other.
export function drawOutlines(ctx, m, list, gnx, gny, bbox, timeoutMs, dpr) {
  const gx = (i) => (gnx > 1 ? bbox[0] + ((bbox[1] - bbox[0]) * i) / (gnx - 1) : (bbox[0] + bbox[1]) / 2);
  const gy = (j) => (gny > 1 ? bbox[2] + ((bbox[3] - bbox[2]) * j) / (gny - 1) : (bbox[2] + bbox[3]) / 2);
  const lw = Math.max(1.5, 2 * dpr);
  ctx.lineWidth = lw;
  for (const p of list) {
    ctx.strokeStyle = lagColour(p.lag_ms || 0, timeoutMs);
    const x0 = m.X(gx(p.i0 - 0.5)), x1 = m.X(gx(p.i0 + p.nx - 0.5));
    const y0 = m.Y(gy(p.j0 - 0.5)), y1 = m.Y(gy(p.j0 + p.ny - 0.5));
    const w = Math.abs(x1 - x0), h = Math.abs(y1 - y0);
    // Inset by half the line and one pixel more; a piece too small for
    // that gets its outline on its edge.
    const inset = w > 3 * lw && h > 3 * lw ? lw / 2 + dpr : 0;
    ctx.strokeRect(Math.min(x0, x1) + inset, Math.min(y0, y1) + inset, w - 2 * inset, h - 2 * inset);
  }
}
