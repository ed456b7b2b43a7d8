// Curve records of a frame (the API's JSON) as plot series.

// [{ label, x: number[], y: (number|null)[] }] from the frame's curve records.
export function seriesOf(frame) {
  const out = [];
  const recs = (frame.records || []).filter((r) => r.type === 'curve');
  recs.forEach((r, k) => {
    let x = [], y = [];
    if (r.form === 'box') {
      const n = r.values ? r.values.length : 0;
      const [lo, hi] = r.bbox || [];
      // Bounds that are not numbers (NaN, infinite): the point indices.
      const ok = Number.isFinite(lo) && Number.isFinite(hi);
      for (let i = 0; i < n; i++) x.push(!ok ? i : n > 1 ? lo + ((hi - lo) * i) / (n - 1) : lo);
      y = (r.values || []).slice();
    } else {
      x = (r.x || []).slice();
      y = (r.y || []).slice();
    }
    // Labels do not change from frame to frame, so the plot is kept.
    const label = recs.length > 1 ? `curve ${k + 1}` : frame.name;
    out.push({ label, x, y, time: r.time });
  });
  return out;
}

