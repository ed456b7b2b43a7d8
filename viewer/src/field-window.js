// What part of a field to fetch, and how its blocks are reduced: the server
// answers a window of indices at a given largest side, so that a zoomed map
// costs what its pixels cost whatever the size of the field.

// How the server makes one value of a block. The default keeps a single
// spike of either sign, and every NaN and infinity, in view.
export const REDUCTIONS = {
  absmax: 'largest magnitude',
  max: 'max',
  min: 'min',
  mean: 'mean',
};
export const DEFAULT_REDUCTION = 'absmax';

// Beyond the part shown, this fraction of its size on each side is fetched
// too, so that a small pan still finds values while the next window comes.
const MARGIN = 0.25;

function axis(a, b) {
  return { lo: Math.min(a, b), hi: Math.max(a, b), flip: a > b };
}

// The indices [k0, k1) along one axis of n grid points spread over the box
// [a, b] (grid point 0 at a), that the data range [lo, hi] reaches, each
// side widened by MARGIN of it; null when it is all of them.
function indexRange(n, a, b, lo, hi) {
  if (!(n > 1) || !Number.isFinite(a) || !Number.isFinite(b) || a === b) return null;
  const ax = axis(a, b);
  const f = (v) => ((v - ax.lo) / (ax.hi - ax.lo)) * (n - 1);
  let u0 = f(lo), u1 = f(hi);
  if (ax.flip) [u0, u1] = [n - 1 - u1, n - 1 - u0];
  const pad = (u1 - u0) * MARGIN;
  const k0 = Math.max(0, Math.floor(u0 - pad - 0.5));
  const k1 = Math.min(n, Math.ceil(u1 + pad + 0.5) + 1);
  if (k0 === 0 && k1 === n) return null;
  return [k0, Math.max(k1, k0 + 1)];
}

// The window of rec ({ nx, ny, bbox }) to fetch for the part of the box a
// zoomed map shows (view: { x0, x1, y0, y1 }), as { i0, i1, j0, j1 }; null
// for the whole field.
export function windowFor(rec, view) {
  if (!view || !rec || !(rec.nx > 0 && rec.ny > 0)) return null;
  const [bx0, bx1, by0, by1] = rec.bbox.map((v) => (v === null ? NaN : v));
  const wi = indexRange(rec.nx, bx0, bx1, view.x0, view.x1);
  const wj = indexRange(rec.ny, by0, by1, view.y0, view.y1);
  if (!wi && !wj) return null;
  return { i0: wi ? wi[0] : 0, i1: wi ? wi[1] : rec.nx, j0: wj ? wj[0] : 0, j1: wj ? wj[1] : rec.ny };
}

// True when what was fetched (window { i0, i1, j0, j1 } or null for the
// whole field, and its blocks fx x fy) still serves a map that wants
// `want` (the same) at blocks no larger than wantFx x wantFy: it holds the
// wanted window and its blocks are fine enough.
export function serves(got, want) {
  if (!got) return false;
  const gw = got.win, ww = want.win;
  const inside = !gw || (ww && gw.i0 <= ww.i0 && gw.i1 >= ww.i1 && gw.j0 <= ww.j0 && gw.j1 >= ww.j1);
  return inside && got.fx <= want.fx && got.fy <= want.fy;
}

// The blocks a window of the field takes at a largest side, as the server
// cuts it (ceil of the sides over the largest side).
export function blocksFor(rec, win, side) {
  const wx = win ? win.i1 - win.i0 : rec.nx, wy = win ? win.j1 - win.j0 : rec.ny;
  return { fx: Math.max(1, Math.ceil(wx / side)), fy: Math.max(1, Math.ceil(wy / side)) };
}

// The query of a values request: largest side, reduction, window.
export function valuesQuery(max, reduce, win) {
  const q = new URLSearchParams();
  if (max) q.set('max', String(max));
  if (reduce) q.set('reduce', reduce);
  if (win) for (const k of ['i0', 'i1', 'j0', 'j1']) q.set(k, String(win[k]));
  const s = q.toString();
  return s ? `?${s}` : '';
}

// "max of 28 × 28 blocks", or '' for values as they are.
export function blockLabel(reduce, fx, fy) {
  if (!(fx > 1 || fy > 1)) return '';
  return `${REDUCTIONS[reduce] || reduce} of ${fx} × ${fy} blocks`;
}

// Reads the server's "a b c d" headers into numbers; null when absent.
export function numbersHeader(text) {
  if (typeof text !== 'string') return null;
  const v = text.trim().split(/\s+/).map(Number);
  return v.every(Number.isInteger) ? v : null;
}
