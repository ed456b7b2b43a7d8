// Points a frame lacks: a frame assembled from the pieces of a parallel run
// is published without the pieces that never came, their points NaN. Those
// are not NaN data, so they are drawn hatched and keyed "missing", and the
// NaN key is kept for NaN that was sent.

// The hatch: dark stripes on white, neither of them a colour that a value,
// NaN or an infinity gets.
export const MISSING = { label: 'missing', paper: [255, 255, 255], ink: [40, 40, 40] };
// Stripes every HATCH_PERIOD device pixels, HATCH_INK of them dark.
const HATCH_PERIOD = 8;
const HATCH_INK = 3;

// Which of the nx x ny points shown (value i*ny + j) no piece covered.
// pieces: [{ i0, j0, nx, ny }] in global indices. A point shown stands for a
// block of fx x fy global points (1 x 1 unless the server reduced the field,
// see plan_reduction in the server: fx = ceil(global nx / max side)); it is
// missing when no piece covers any point of its block, since a block partly
// covered is the mean of the points it has. Returns { mask, missing }: mask
// a Uint8Array, 1 for a missing point, or null when none is missing.
export function missingMask(pieces, nx, ny, fx = 1, fy = 1) {
  const n = nx * ny;
  if (!(n > 0)) return { mask: null, missing: 0 };
  const mask = new Uint8Array(n).fill(1);
  let covered = 0;
  for (const p of pieces || []) {
    if (!p || !(p.nx > 0 && p.ny > 0)) continue;
    const ia = Math.max(0, Math.floor(p.i0 / fx)), ib = Math.min(nx, Math.ceil((p.i0 + p.nx) / fx));
    const ja = Math.max(0, Math.floor(p.j0 / fy)), jb = Math.min(ny, Math.ceil((p.j0 + p.ny) / fy));
    for (let i = ia; i < ib; i++) {
      for (let q = i * ny + ja; q < i * ny + jb; q++) {
        covered += mask[q];
        mask[q] = 0;
      }
    }
  }
  const missing = n - covered;
  return { mask: missing > 0 ? mask : null, missing };
}

// The special values among the points a mask does not mark: what the key
// beside the colorbar lists.
export function specialsOutside(values, n, mask) {
  let nan = false, posInf = false, negInf = false;
  for (let q = 0; q < n; q++) {
    const v = values[q];
    if (v - v === 0 || (mask && mask[q])) continue;
    if (v !== v) nan = true;
    else if (v > 0) posInf = true;
    else negInf = true;
  }
  return { nan, posInf, negInf };
}

// The mask as an image of nx x ny pixels laid out as the field's image (x
// across, y up, flipped as the box is): opaque where points are missing.
export function maskImage(mask, nx, ny, flipX, flipY) {
  const c = document.createElement('canvas');
  c.width = nx;
  c.height = ny;
  const ictx = c.getContext('2d');
  const img = ictx.createImageData(nx, ny);
  const px = new Uint32Array(img.data.buffer);
  for (let i = 0; i < nx; i++) {
    const col = flipX ? nx - 1 - i : i;
    for (let j = 0; j < ny; j++) {
      if (!mask[i * ny + j]) continue;
      const row = flipY ? j : ny - 1 - j;
      px[row * nx + col] = 0xff000000;
    }
  }
  ictx.putImageData(img, 0, 0);
  return c;
}

const rgb = (c) => `rgb(${c[0]},${c[1]},${c[2]})`;
const patterns = new WeakMap();

// The hatch as a pattern of ctx, in whole device pixels (no blending at the
// stripes' edges).
export function hatchPattern(ctx) {
  let p = patterns.get(ctx);
  if (p) return p;
  const tile = document.createElement('canvas');
  tile.width = tile.height = HATCH_PERIOD;
  const t = tile.getContext('2d');
  t.fillStyle = rgb(MISSING.paper);
  t.fillRect(0, 0, HATCH_PERIOD, HATCH_PERIOD);
  t.fillStyle = rgb(MISSING.ink);
  for (let y = 0; y < HATCH_PERIOD; y++) {
    for (let k = 0; k < HATCH_INK; k++) t.fillRect((y + k) % HATCH_PERIOD, y, 1, 1);
  }
  p = ctx.createPattern(tile, 'repeat');
  patterns.set(ctx, p);
  return p;
}

// Hatches the missing points: `image` from maskImage, its part src
// [x, y, w, h] (image pixels) drawn at dst [x, y, w, h] (canvas pixels) as
// the field's image is; plot: the plot's rectangle, which clips.
export function drawMissing(ctx, image, src, dst, plot) {
  const off = (drawMissing.canvas ||= document.createElement('canvas'));
  if (off.width !== plot.w || off.height !== plot.h) {
    off.width = plot.w;
    off.height = plot.h;
  }
  const o = off.getContext('2d');
  o.globalCompositeOperation = 'source-over';
  o.clearRect(0, 0, plot.w, plot.h);
  o.imageSmoothingEnabled = false;
  o.drawImage(image, src[0], src[1], src[2], src[3], dst[0] - plot.x, dst[1] - plot.y, dst[2], dst[3]);
  o.globalCompositeOperation = 'source-in';
  o.fillStyle = hatchPattern(o);
  o.fillRect(0, 0, plot.w, plot.h);
  ctx.drawImage(off, plot.x, plot.y);
}

// A key swatch of the hatch.
export function drawMissingSwatch(ctx, x, y, w, h) {
  ctx.save();
  ctx.fillStyle = hatchPattern(ctx);
  ctx.fillRect(x, y, w, h);
  ctx.restore();
}
