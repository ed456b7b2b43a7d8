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
// colour map name; opts: { log, fixed: [lo, hi], minPositive, centred }.
// Auto is viridis from min to max for data of one sign, the diverging map
// symmetric about zero for signed data (as the server's pictures). A log
// scale runs from the smallest positive value (values at or below zero take
// the lowest colour). centred: the diverging map symmetric about zero,
// whatever the data (differences).
export function colorScale(range, choice, opts = {}) {
  let [lo, hi] = opts.fixed || range || [0, 1];
  const signed = lo < 0 && hi > 0;
  let name = choice === 'auto' || !COLORMAPS[choice] ? (signed || opts.centred ? 'diverging' : 'viridis') : choice;
  const log = !!opts.log && !opts.centred;
  if (log) {
    if (!opts.fixed) lo = opts.minPositive > 0 ? opts.minPositive : lo;
    if (!(hi > 0)) hi = 1;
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
  return { name, lo, hi, log: false };
}

// The table entry (0..255) of a value, or NAN, POS_INF, NEG_INF.
export function colorIndex(v, s) {
  if (v !== v) return NAN;
  if (v === Infinity) return POS_INF;
  if (v === -Infinity) return NEG_INF;
  let t;
  if (s.log) t = v > 0 ? ((Math.log10(v) - Math.log10(s.lo)) * 255) / (Math.log10(s.hi) - Math.log10(s.lo)) : 0;
  else t = ((v - s.lo) * 255) / (s.hi - s.lo);
  t = t < 0 ? 0 : t > 255 ? 255 : t;
  return (t + 0.5) | 0;
}

// The position (0 at lo, 1 at hi) of a value on the scale's axis.
export function scalePos(v, s) {
  if (s.log) return (Math.log10(v) - Math.log10(s.lo)) / (Math.log10(s.hi) - Math.log10(s.lo));
  return (v - s.lo) / (s.hi - s.lo);
}

// Finite min, max and smallest positive value, and whether NaN, +Inf, -Inf
// occur.
export function survey(values, n = values.length) {
  let lo = Infinity, hi = -Infinity, minPositive = Infinity;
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
    }
  }
  return { range: lo <= hi ? [lo, hi] : null, minPositive: minPositive < Infinity ? minPositive : null, nan, posInf, negInf };
}
