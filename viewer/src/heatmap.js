// A grid of nx x ny values drawn on a Canvas 2D: value i*ny + j is the point
// with x index i and y index j; y grows upwards. Each grid point sits at the
// centre of its cell, so the cells at the edges are cut by the box. With the
// heatmap come its axes, a colorbar with ticks and, when given, contour lines.
import { COLORMAPS, buildTable } from './colormaps.js';
import { ticks, fmt, extent } from './util.js';

const MARGIN = { left: 58, right: 92, top: 12, bottom: 42 };
const FONT = '12px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';

// Packed RGBA tables (little-endian: 0xAABBGGRR) by colormap name.
const packed = new Map();
function packedTable(name) {
  let t = packed.get(name);
  if (!t) {
    const rgb = buildTable(name);
    t = new Uint32Array(256);
    for (let k = 0; k < 256; k++) {
      t[k] = (255 << 24) | (rgb[3 * k + 2] << 16) | (rgb[3 * k + 1] << 8) | rgb[3 * k];
    }
    packed.set(name, t);
  }
  return t;
}
const NO_VALUE = (255 << 24) | (200 << 16) | (200 << 8) | 200;

// The colour scale for a data range: `choice` is 'auto' or a colormap name.
// Auto is viridis from min to max for data of one sign, the diverging map
// symmetric about zero for signed data (as the server's pictures).
export function colorScale(range, choice) {
  let [lo, hi] = range || [0, 1];
  const signed = lo < 0 && hi > 0;
  const name = choice === 'auto' || !COLORMAPS[choice] ? (signed ? 'diverging' : 'viridis') : choice;
  if (COLORMAPS[name].diverging && signed) {
    const m = Math.max(-lo, hi);
    lo = -m;
    hi = m;
  }
  if (!(hi > lo)) {
    const d = Math.abs(lo) > 0 ? Math.abs(lo) * 0.5 : 0.5;
    lo -= d;
    hi += d;
  }
  return { name, lo, hi };
}

function axisRange(a, b) {
  if (!Number.isFinite(a) || !Number.isFinite(b) || a === b) return { lo: 0, hi: 1, flip: false };
  return a < b ? { lo: a, hi: b, flip: false } : { lo: b, hi: a, flip: true };
}

export class Heatmap {
  // opts: { xLabel, yLabel, aspect: 'box' | number, maxCssHeight }
  constructor(parent, opts = {}) {
    this.opts = { xLabel: 'x', yLabel: 'y', maxCssHeight: 560, ...opts };
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'heatmap';
    parent.appendChild(this.canvas);
    this.ctx = this.canvas.getContext('2d');
    this.image = document.createElement('canvas');
    this.data = null;
    this.contours = null;
    this.title = '';
  }

  // The canvas side that the data is worth fetching at (device pixels).
  resolution() {
    const p = this.layout(this.data ? this.data : { x: { lo: 0, hi: 1 }, y: { lo: 0, hi: 1 } }).plot;
    return Math.max(p.w, p.h);
  }

  // data: { values, nx, ny, bbox: [x0, x1, y0, y1] }, scale from colorScale.
  set(data, scale) {
    const x = axisRange(data.bbox[0], data.bbox[1]);
    const y = axisRange(data.bbox[2], data.bbox[3]);
    this.data = { ...data, x, y };
    this.scale = scale;
    this.contours = null;
    this.paintImage();
    this.draw();
  }

  setContours(contours) {
    this.contours = contours;
    this.draw();
  }

  layout(d) {
    const dpr = window.devicePixelRatio || 1;
    const cssW = Math.max(200, this.canvas.parentElement ? this.canvas.parentElement.clientWidth : 400);
    const aspect = (d.x.hi - d.x.lo) / (d.y.hi - d.y.lo);
    const areaW = cssW - MARGIN.left - MARGIN.right;
    let plotW = areaW, plotH = areaW / (Number.isFinite(aspect) && aspect > 0 ? aspect : 1);
    const maxH = this.opts.maxCssHeight - MARGIN.top - MARGIN.bottom;
    if (plotH > maxH) {
      plotW *= maxH / plotH;
      plotH = maxH;
    }
    if (plotH < 60) plotH = 60;
    const cssH = Math.round(plotH + MARGIN.top + MARGIN.bottom);
    const plot = {
      x: Math.round(MARGIN.left * dpr), y: Math.round(MARGIN.top * dpr),
      w: Math.max(4, Math.round(plotW * dpr)), h: Math.max(4, Math.round(plotH * dpr)),
    };
    return { dpr, cssW, cssH, plot };
  }

  paintImage() {
    const { values, nx, ny } = this.data;
    const lut = packedTable(this.scale.name);
    this.image.width = nx;
    this.image.height = ny;
    const ictx = this.image.getContext('2d');
    const img = ictx.createImageData(nx, ny);
    const px = new Uint32Array(img.data.buffer);
    const { lo, hi } = this.scale;
    const k = 255 / (hi - lo);
    const flipX = this.data.x.flip, flipY = this.data.y.flip;
    for (let i = 0; i < nx; i++) {
      const col = flipX ? nx - 1 - i : i;
      const base = i * ny;
      for (let j = 0; j < ny; j++) {
        const v = values[base + j];
        const row = flipY ? j : ny - 1 - j;
        let c;
        if (v === v && v !== Infinity && v !== -Infinity) {
          let t = (v - lo) * k;
          t = t < 0 ? 0 : t > 255 ? 255 : t;
          c = lut[(t + 0.5) | 0];
        } else c = NO_VALUE;
        px[row * nx + col] = c;
      }
    }
    ictx.putImageData(img, 0, 0);
  }

  // Pixel mapping of fractional grid indices.
  mapping() {
    const { plot } = this.geom;
    const { nx, ny } = this.data;
    const cw = nx > 1 ? plot.w / (nx - 1) : plot.w;
    const ch = ny > 1 ? plot.h / (ny - 1) : plot.h;
    const left = nx > 1 ? plot.x - cw / 2 : plot.x;
    const top = ny > 1 ? plot.y - ch / 2 : plot.y;
    const fx = this.data.x.flip, fy = this.data.y.flip;
    return {
      cw, ch, left, top,
      px: (i) => left + ((fx ? nx - 1 - i : i) + 0.5) * cw,
      py: (j) => top + ((fy ? j : ny - 1 - j) + 0.5) * ch,
    };
  }

  draw() {
    if (!this.data) return;
    const g = (this.geom = this.layout(this.data));
    const { dpr, cssW, cssH, plot } = g;
    const c = this.canvas;
    if (c.width !== Math.round(cssW * dpr) || c.height !== Math.round(cssH * dpr)) {
      c.width = Math.round(cssW * dpr);
      c.height = Math.round(cssH * dpr);
      c.style.width = `${cssW}px`;
      c.style.height = `${cssH}px`;
    }
    c.dataset.plot = `${plot.x},${plot.y},${plot.w},${plot.h}`;
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, c.width, c.height);

    const m = this.mapping();
    const { nx, ny } = this.data;
    ctx.save();
    ctx.beginPath();
    ctx.rect(plot.x, plot.y, plot.w, plot.h);
    ctx.clip();
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(this.image, m.left, m.top, m.cw * nx, m.ch * ny);
    if (this.contours) this.drawContours(ctx, m, dpr);
    ctx.restore();

    this.drawAxes(ctx, g);
    this.drawColorbar(ctx, g);
  }

  drawContours(ctx, m, dpr) {
    ctx.lineWidth = Math.max(1, dpr);
    ctx.strokeStyle = 'rgba(0, 0, 0, 0.45)';
    ctx.beginPath();
    for (const level of this.contours) {
      for (const ring of level.rings) {
        for (let k = 0; k < ring.length; k += 2) {
          const x = m.px(ring[k]), y = m.py(ring[k + 1]);
          if (k === 0) ctx.moveTo(x, y);
          else ctx.lineTo(x, y);
        }
      }
    }
    ctx.stroke();
  }

  drawAxes(ctx, { dpr, plot }) {
    const { x, y } = this.data;
    ctx.font = FONT.replace('12px', `${12 * dpr}px`);
    ctx.fillStyle = '#333';
    ctx.strokeStyle = '#444';
    ctx.lineWidth = dpr;
    ctx.strokeRect(plot.x + 0.5, plot.y + 0.5, plot.w - 1, plot.h - 1);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const xt = ticks(x.lo, x.hi, Math.max(2, Math.floor(plot.w / (80 * dpr))));
    for (const v of xt) {
      const px = Math.round(plot.x + ((v - x.lo) / (x.hi - x.lo)) * plot.w) + 0.5;
      ctx.beginPath();
      ctx.moveTo(px, plot.y + plot.h);
      ctx.lineTo(px, plot.y + plot.h + 5 * dpr);
      ctx.stroke();
      ctx.fillText(fmt(v), px, plot.y + plot.h + 7 * dpr);
    }
    ctx.fillText(this.opts.xLabel, plot.x + plot.w / 2, plot.y + plot.h + 24 * dpr);
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    const yt = ticks(y.lo, y.hi, Math.max(2, Math.floor(plot.h / (50 * dpr))));
    for (const v of yt) {
      const py = Math.round(plot.y + plot.h - ((v - y.lo) / (y.hi - y.lo)) * plot.h) + 0.5;
      ctx.beginPath();
      ctx.moveTo(plot.x - 5 * dpr, py);
      ctx.lineTo(plot.x, py);
      ctx.stroke();
      ctx.fillText(fmt(v), plot.x - 7 * dpr, py);
    }
    ctx.save();
    ctx.translate(14 * dpr, plot.y + plot.h / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textAlign = 'center';
    ctx.fillText(this.opts.yLabel, 0, 0);
    ctx.restore();
  }

  drawColorbar(ctx, { dpr, plot }) {
    const bx = plot.x + plot.w + 14 * dpr, bw = 14 * dpr, by = plot.y, bh = plot.h;
    const rgb = buildTable(this.scale.name);
    const grad = ctx.createLinearGradient(0, by + bh, 0, by);
    for (let k = 0; k < 256; k += 5) {
      grad.addColorStop(k / 255, `rgb(${rgb[3 * k]},${rgb[3 * k + 1]},${rgb[3 * k + 2]})`);
    }
    grad.addColorStop(1, `rgb(${rgb[765]},${rgb[766]},${rgb[767]})`);
    ctx.fillStyle = grad;
    ctx.fillRect(bx, by, bw, bh);
    ctx.strokeStyle = '#444';
    ctx.lineWidth = dpr;
    ctx.strokeRect(bx + 0.5, by + 0.5, bw, bh - 1);
    ctx.fillStyle = '#333';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    const { lo, hi } = this.scale;
    for (const v of this.colorTicks()) {
      const py = Math.round(by + bh - ((v - lo) / (hi - lo)) * bh) + 0.5;
      ctx.beginPath();
      ctx.moveTo(bx + bw, py);
      ctx.lineTo(bx + bw + 4 * dpr, py);
      ctx.stroke();
      ctx.fillText(fmt(v), bx + bw + 6 * dpr, py);
    }
  }

  colorTicks() {
    const { lo, hi } = this.scale;
    const n = Math.max(2, Math.floor((this.geom ? this.geom.plot.h / this.geom.dpr : 300) / 45));
    return ticks(lo, hi, n);
  }

  // The grid point nearest to a pointer event, or null outside the plot.
  locate(evt) {
    if (!this.data || !this.geom) return null;
    const r = this.canvas.getBoundingClientRect();
    const dpr = this.geom.dpr;
    const X = (evt.clientX - r.left) * dpr, Y = (evt.clientY - r.top) * dpr;
    const { plot } = this.geom;
    if (X < plot.x || X > plot.x + plot.w || Y < plot.y || Y > plot.y + plot.h) return null;
    const { nx, ny, x, y, values } = this.data;
    const m = this.mapping();
    let ci = Math.round((X - m.left) / m.cw - 0.5), cj = Math.round((Y - m.top) / m.ch - 0.5);
    ci = Math.min(nx - 1, Math.max(0, ci));
    cj = Math.min(ny - 1, Math.max(0, cj));
    const i = x.flip ? nx - 1 - ci : ci;
    const j = y.flip ? cj : ny - 1 - cj;
    const along = (n, k, a) => (n > 1 ? a.lo + ((a.flip ? n - 1 - k : k) / (n - 1)) * (a.hi - a.lo) : (a.lo + a.hi) / 2);
    return { i, j, x: along(nx, i, x), y: along(ny, j, y), value: values[i * ny + j] };
  }
}

export { extent };
