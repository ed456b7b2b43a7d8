// Colour scales of fields: which table, over which values, linear or
// logarithmic; and where a value falls in the table. Values that are not
// numbers or infinite get colours of their own, outside every table, and a
// key beside the colorbar.
import { COLORMAPS } from './colormaps.js';

export const SPECIAL = {
  nan: { label: 'NaN', rgb: [128, 128, 128] },
  posInf: { label: '+∞', rgb: [255, 0, 255] },
  negInf: { label: '−∞', rgb: [0, 229, 255] },
};
export const NAN = -1, POS_INF = -2, NEG_INF = -3;

// range: [min, max] of the finite values (or null); choice: 'auto' or a
// colour map name; opts: { log, fixed: [lo, hi], minPositive, minAbs,
// centred, linthresh }. Auto is viridis from min to max for data of one sign, the
// diverging map symmetric about zero for signed data (as the server's
// pictures). centred: the diverging map symmetric about zero, whatever the
// data (differences).
// Log: data above zero gets a logarithmic scale from the smallest positive
// value. Data with values at or below zero (signed data, or zeros) gets a
// symmetric-log scale instead, so that no value is lost in the lowest colour:
// sign(v) log10(1 + |v| / C), linear within about ±C of zero and logarithmic
// beyond. C (`symlog`) is the threshold typed (opts.linthresh) or else the
// smallest non-zero |value|, so that every decade present has its colours,
// but at most SYMLOG_DECADES decades below the largest (the floor: beyond
// it a float32 field holds rounding noise, and the colorbar would be all
// decades).
export const SYMLOG_DECADES = 15;
export function colorScale(range, choice, opts = {}) {
  let [lo, hi] = opts.fixed || range || [0, 1];
  const signed = lo < 0 && hi > 0;
  let name = choice === 'auto' || !COLORMAPS[choice] ? (signed || opts.centred ? 'diverging' : 'viridis') : choice;
  const log = !!opts.log && !opts.centred;
  if (log && lo > 0) {
    if (!opts.fixed) lo = opts.minPositive > 0 ? opts.minPositive : lo;
    if (!(lo > 0) || lo >= hi) lo = hi / 1e3;
    return { name, lo, hi, log: true };
  }
  if (!opts.fixed && COLORMAPS[name].diverging && (signed || opts.centred)) {
    const m = Math.max(-lo, hi, 0);
    lo = -m;
    hi = m;
  }
  if (!(hi > lo)) {
    const d = Math.abs(lo) > 0 ? Math.abs(lo) * 0.5 : 0.5;
    lo -= d;
    hi += d;
  }
  if (log) {
    const top = Math.max(Math.abs(lo), Math.abs(hi));
    let c = opts.linthresh > 0 && Number.isFinite(opts.linthresh) ? opts.linthresh : Math.max(opts.minAbs > 0 ? opts.minAbs : 0, top / 10 ** SYMLOG_DECADES);
    if (!(c > 0) || !Number.isFinite(c)) c = 1;
    return { name, lo, hi, log: false, symlog: c };
  }
  return { name, lo, hi, log: false };
}

// The symmetric-log transform of a scale with linear threshold c.
export const symlog = (v, c) => (v < 0 ? -Math.log10(1 - v / c) : Math.log10(1 + v / c));

// The one mapping of finite values to table entries, used by the canvas,
// the WebGL shader (as its uniforms: the shader computes the same formula)
// and colorIndex: t = (f(v) - lo) * k, with f the identity (mode 0), log10
// (mode 1; 0 for v <= 0) or the symmetric log of threshold c (mode 2); the
// entry is t clamped to 0..255 and rounded.
export function scaleAxis(s) {
  if (s.log) {
    const lo = Math.log10(s.lo);
    return { mode: 1, lo, k: 255 / (Math.log10(s.hi) - lo), c: 1 };
  }
  if (s.symlog) {
    const lo = symlog(s.lo, s.symlog);
    return { mode: 2, lo, k: 255 / (symlog(s.hi, s.symlog) - lo), c: s.symlog };
  }
  return { mode: 0, lo: s.lo, k: 255 / (s.hi - s.lo), c: 1 };
}

// The table entry (0..255) of a finite value on a scaleAxis.
export function axisIndex(v, a) {
  let t = a.mode === 1 ? (v > 0 ? (Math.log10(v) - a.lo) * a.k : 0) : a.mode === 2 ? (symlog(v, a.c) - a.lo) * a.k : (v - a.lo) * a.k;
  t = t < 0 ? 0 : t > 255 ? 255 : t;
  return (t + 0.5) | 0;
}

// The table entry (0..255) of a value, or NAN, POS_INF, NEG_INF.
export function colorIndex(v, s) {
  if (v !== v) return NAN;
  if (v === Infinity) return POS_INF;
  if (v === -Infinity) return NEG_INF;
  return axisIndex(v, scaleAxis(s));
}

// The position (0 at lo, 1 at hi) of a value on the scale's axis.
export function scalePos(v, s) {
  if (s.log) return (Math.log10(v) - Math.log10(s.lo)) / (Math.log10(s.hi) - Math.log10(s.lo));
  if (s.symlog) {
    const a = symlog(s.lo, s.symlog);
    return (symlog(v, s.symlog) - a) / (symlog(s.hi, s.symlog) - a);
  }
  return (v - s.lo) / (s.hi - s.lo);
}

// A colorbar tick's label. On log and symmetric-log scales the ticks are
// zero and ± powers of ten, all written alike: 1e-3, 1e0, 1e5, −1e2; other
// values (and linear scales) as numbers are written elsewhere (fmt).
export function tickLabel(v, s, fmt) {
  if ((s.log || s.symlog) && v !== 0 && Number.isFinite(v)) {
    const e = Math.round(Math.log10(Math.abs(v)));
    if (Math.abs(Math.abs(v) / 10 ** e - 1) < 1e-9) return `${v < 0 ? '−' : ''}1e${e}`;
  }
  return fmt(v);
}

// What a scale is, in words: 'linear', 'log' or 'symlog ±C'.
export function scaleName(s) {
  return s.log ? 'log' : s.symlog ? `symlog ±${+s.symlog.toPrecision(3)}` : 'linear';
}

// Finite min, max, smallest positive and smallest non-zero magnitude, and
// whether NaN, +Inf, -Inf occur.
export function survey(values, n = values.length) {
  let lo = Infinity, hi = -Infinity, minPositive = Infinity, minAbs = Infinity;
  let nan = false, posInf = false, negInf = false;
  for (let k = 0; k < n; k++) {
    const v = values[k];
    if (v !== v) nan = true;
    else if (v === Infinity) posInf = true;
    else if (v === -Infinity) negInf = true;
    else {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
      if (v > 0 && v < minPositive) minPositive = v;
      const a = v < 0 ? -v : v;
      if (a > 0 && a < minAbs) minAbs = a;
    }
  }
  return {
    range: lo <= hi ? [lo, hi] : null,
    minPositive: minPositive < Infinity ? minPositive : null,
    minAbs: minAbs < Infinity ? minAbs : null,
    nan, posInf, negInf,
  };
}
