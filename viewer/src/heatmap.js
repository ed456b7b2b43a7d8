// A grid of nx x ny values drawn on a Canvas 2D: value i*ny + j is the point
// with x index i and y index j; y grows upwards. Each grid point sits at the
// centre of its cell, so the cells at the edges are cut by the box. With the
// heatmap come its axes, a colorbar with ticks and, when given, contour lines.
import { buildTable } from './colormaps.js';
import { SPECIAL, colorScale, scalePos, scaleName, scaleAxis, axisIndex, tickLabel } from './scale.js';
import { ticks, fmt, extent } from './util.js';
import { createFieldRenderer } from './field-gl.js';
import { maskImage, drawMissing, drawMissingSwatch, MISSING } from './missing.js';

export { colorScale };

const MARGIN = { left: 58, right: 92, top: 12, bottom: 42 };
const FONT = '12px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';

// Packed RGBA tables (little-endian: 0xAABBGGRR) by colormap name.
const packed = new Map();
const pack = (r, g, b) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
function packedTable(name) {
  let t = packed.get(name);
  if (!t) {
    const rgb = buildTable(name);
    t = new Uint32Array(256);
    for (let k = 0; k < 256; k++) t[k] = pack(rgb[3 * k], rgb[3 * k + 1], rgb[3 * k + 2]);
    packed.set(name, t);
  }
  return t;
}
const C_NAN = pack(...SPECIAL.nan.rgb), C_POS = pack(...SPECIAL.posInf.rgb), C_NEG = pack(...SPECIAL.negInf.rgb);

function axisRange(a, b) {
  if (!Number.isFinite(a) || !Number.isFinite(b) || a === b) return { lo: 0, hi: 1, flip: false };
  return a < b ? { lo: a, hi: b, flip: false } : { lo: b, hi: a, flip: true };
}

// Zoom limits: at most MAX_ZOOM times the whole box a side.
const MAX_ZOOM = 1e4;
const WHEEL_STEP = 1.2;

export class Heatmap {
  // opts: { xLabel, yLabel, maxCssHeight, zoomable, onView(view), gpu,
  // overlay(ctx, mapping, dpr, plot) }. gpu: 'auto' draws the map with
  // WebGL2 on a hardware GPU, 'on' with any WebGL2, 'off' (or false) on the
  // canvas; fields larger than the GPU's textures go on the canvas.
  constructor(parent, opts = {}) {
    this.opts = { xLabel: 'x', yLabel: 'y', maxCssHeight: 560, zoomable: false, gpu: false, ...opts };
    this.gl = this.opts.gpu && this.opts.gpu !== 'off' ? createFieldRenderer(this.opts.gpu === 'on') : null;
    this.useGl = false;
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'heatmap';
    parent.appendChild(this.canvas);
    this.ctx = this.canvas.getContext('2d');
    this.image = document.createElement('canvas');
    this.data = null;
    this.contours = null;
    this.view = null; // { x0, x1, y0, y1 } in data coordinates; null: the whole box
    this.specials = { nan: false, posInf: false, negInf: false };
    // Draw times of zooming and panning (ms), for measurements.
    this.viewTimes = [];
    if (this.opts.zoomable) this.bindZoom();
  }

  // The canvas side that the data is worth fetching at (device pixels).
  resolution() {
    const p = this.layout(this.data ? this.data : { x: { lo: 0, hi: 1 }, y: { lo: 0, hi: 1 } }).plot;
    return Math.max(p.w, p.h);
  }

  // data: { values, nx, ny, bbox: [x0, x1, y0, y1], grid, specials, missing },
  // scale from colorScale. Without `grid` the nx x ny values are the field's
  // grid spread over the box; with grid { nx, ny, i0, j0, fx, fy } they are a
  // window of the field's grid (grid.nx x grid.ny over the box) from (i0, j0)
  // on, each value a block of fx x fy grid points. specials: the key's
  // entries if known; missing: a mask of the points a frame lacks
  // (missing.js), drawn hatched.
  // Contours stay until new ones are given (setContours), so that they do
  // not blink while frames change.
  set(data, scale) {
    const x = axisRange(data.bbox[0], data.bbox[1]);
    const y = axisRange(data.bbox[2], data.bbox[3]);
    const boxChanged = !this.data || this.data.x.lo !== x.lo || this.data.x.hi !== x.hi || this.data.y.lo !== y.lo || this.data.y.hi !== y.hi;
    this.data = { ...data, x, y };
    if (boxChanged) this.contours = null;
    this.scale = scale;
    // A window is drawn on the canvas: its image is at most the plot's size.
    this.useGl = !!this.gl && !data.grid && this.gl.fits(data.nx, data.ny);
    if (this.useGl) {
      this.gl.setField(data.values, data.nx, data.ny);
      this.gl.setTable(scale.name);
      this.specials = data.specials || this.findSpecials();
    } else {
      this.paintImage();
      if (data.specials) this.specials = data.specials;
    }
    this.specials = { ...this.specials, missing: !!data.missing };
    this.missingImage = data.missing ? maskImage(data.missing, data.nx, data.ny, x.flip, y.flip) : null;
    this.canvas.dataset.renderer = this.useGl ? 'webgl2' : 'canvas';
    this.draw();
  }

  findSpecials() {
    const { values, nx, ny } = this.data;
    let nan = false, posInf = false, negInf = false;
    for (let q = 0; q < nx * ny; q++) {
      const v = values[q];
      if (v - v !== 0) {
        if (v !== v) nan = true;
        else if (v > 0) posInf = true;
        else negInf = true;
      }
    }
    return { nan, posInf, negInf };
  }

  setContours(contours) {
    this.contours = contours;
    this.draw();
  }

  // The field's grid and where the values held sit in it (see set()).
  grid() {
    const d = this.data;
    return d.grid || { nx: d.nx, ny: d.ny, i0: 0, j0: 0, fx: 1, fy: 1 };
  }

  // The part of the box shown (the whole box unless zoomed).
  shown() {
    const { x, y } = this.data;
    return this.view || { x0: x.lo, x1: x.hi, y0: y.lo, y1: y.hi };
  }

  zoomFactor() {
    if (!this.data || !this.view) return 1;
    return (this.data.x.hi - this.data.x.lo) / (this.view.x1 - this.view.x0);
  }

  setView(v, notify = true) {
    if (!this.data) {
      this.view = v;
      return;
    }
    const { x, y } = this.data;
    if (v) {
      // Not larger than the box, not smaller than MAX_ZOOM allows, inside it.
      const W = x.hi - x.lo, H = y.hi - y.lo;
      let w = Math.min(W, Math.max(W / MAX_ZOOM, v.x1 - v.x0));
      let h = Math.min(H, Math.max(H / MAX_ZOOM, v.y1 - v.y0));
      const cx = (v.x0 + v.x1) / 2, cy = (v.y0 + v.y1) / 2;
      let x0 = Math.min(Math.max(x.lo, cx - w / 2), x.hi - w);
      let y0 = Math.min(Math.max(y.lo, cy - h / 2), y.hi - h);
      v = { x0, x1: x0 + w, y0, y1: y0 + h };
      if (w >= W && h >= H) v = null;
    }
    this.view = v;
    const t0 = performance.now();
    this.draw();
    this.viewTimes.push(performance.now() - t0);
    if (this.viewTimes.length > 2000) this.viewTimes.splice(0, 1000);
    if (notify && this.opts.onView) this.opts.onView(this.view);
  }

  bindZoom() {
    const c = this.canvas;
    const toData = (e) => {
      const g = this.geom;
      if (!g || !this.data) return null;
      const r = c.getBoundingClientRect();
      const X = (e.clientX - r.left) * g.dpr, Y = (e.clientY - r.top) * g.dpr;
      const v = this.shown();
      return {
        X, Y, inside: X >= g.plot.x && X <= g.plot.x + g.plot.w && Y >= g.plot.y && Y <= g.plot.y + g.plot.h,
        x: v.x0 + ((X - g.plot.x) / g.plot.w) * (v.x1 - v.x0),
        y: v.y1 - ((Y - g.plot.y) / g.plot.h) * (v.y1 - v.y0),
      };
    };
    c.addEventListener('wheel', (e) => {
      const p = toData(e);
      if (!p || !p.inside) return;
      e.preventDefault();
      const f = e.deltaY > 0 ? WHEEL_STEP : 1 / WHEEL_STEP;
      const v = this.shown();
      this.setView({ x0: p.x - (p.x - v.x0) * f, x1: p.x + (v.x1 - p.x) * f, y0: p.y - (p.y - v.y0) * f, y1: p.y + (v.y1 - p.y) * f });
    }, { passive: false });
    let drag = null;
    c.addEventListener('pointerdown', (e) => {
      const p = toData(e);
      if (!p || !p.inside || e.button !== 0) return;
      drag = { X: p.X, Y: p.Y, v: this.shown(), id: e.pointerId };
      c.setPointerCapture(e.pointerId);
    });
    c.addEventListener('pointermove', (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const p = toData(e);
      const g = this.geom;
      const dx = ((p.X - drag.X) / g.plot.w) * (drag.v.x1 - drag.v.x0);
      const dy = ((p.Y - drag.Y) / g.plot.h) * (drag.v.y1 - drag.v.y0);
      if (!this.view && Math.abs(p.X - drag.X) + Math.abs(p.Y - drag.Y) < 3) return;
      c.classList.add('panning');
      this.setView({ x0: drag.v.x0 - dx, x1: drag.v.x1 - dx, y0: drag.v.y0 + dy, y1: drag.v.y1 + dy });
    });
    const end = () => {
      drag = null;
      c.classList.remove('panning');
    };
    c.addEventListener('pointerup', end);
    c.addEventListener('pointercancel', end);
    c.addEventListener('dblclick', () => this.setView(null));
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
    // Room under the plot for the colorbar's key.
    const bottom = Math.max(MARGIN.bottom, 4 + 13 * this.keyRows());
    const cssH = Math.round(plotH + MARGIN.top + bottom);
    const plot = {
      x: Math.round(MARGIN.left * dpr), y: Math.round(MARGIN.top * dpr),
      w: Math.max(4, Math.round(plotW * dpr)), h: Math.max(4, Math.round(plotH * dpr)),
    };
    return { dpr, cssW, cssH, plot };
  }

  // The field into an image of nx x ny pixels, x across and y up; values
  // that are not numbers or infinite in their own colours.
  paintImage() {
    const { values, nx, ny } = this.data;
    const lut = packedTable(this.scale.name);
    if (this.image.width !== nx || this.image.height !== ny) {
      this.image.width = nx;
      this.image.height = ny;
    }
    const ictx = this.image.getContext('2d');
    const img = ictx.createImageData(nx, ny);
    const px = new Uint32Array(img.data.buffer);
    const axis = scaleAxis(this.scale);
    const flipX = this.data.x.flip, flipY = this.data.y.flip;
    let nan = false, posInf = false, negInf = false;
    for (let i = 0; i < nx; i++) {
      const col = flipX ? nx - 1 - i : i;
      const base = i * ny;
      for (let j = 0; j < ny; j++) {
        const v = values[base + j];
        const row = flipY ? j : ny - 1 - j;
        let c;
        if (v - v === 0) {
          c = lut[axisIndex(v, axis)];
        } else if (v !== v) {
          c = C_NAN;
          nan = true;
        } else if (v > 0) {
          c = C_POS;
          posInf = true;
        } else {
          c = C_NEG;
          negInf = true;
        }
        px[row * nx + col] = c;
      }
    }
    this.specials = { nan, posInf, negInf };
    ictx.putImageData(img, 0, 0);
  }

  // Pixel mapping of data coordinates and fractional grid indices.
  mapping() {
    const { plot } = this.geom;
    const { bbox, x, y } = this.data;
    const g = this.grid();
    const { nx, ny } = g;
    const v = this.shown();
    const sx = plot.w / (v.x1 - v.x0), sy = plot.h / (v.y1 - v.y0);
    const X = (xv) => plot.x + (xv - v.x0) * sx;
    const Y = (yv) => plot.y + plot.h - (yv - v.y0) * sy;
    // Grid index to data: index 0 at the box's first bound.
    const b0 = Number.isFinite(bbox[0]) && !x.flip ? x.lo : x.flip ? x.hi : x.lo;
    const c0 = Number.isFinite(bbox[2]) && !y.flip ? y.lo : y.flip ? y.hi : y.lo;
    const dxs = nx > 1 ? ((x.flip ? -1 : 1) * (x.hi - x.lo)) / (nx - 1) : 0;
    const dys = ny > 1 ? ((y.flip ? -1 : 1) * (y.hi - y.lo)) / (ny - 1) : 0;
    // A value's index (of the values held) to the centre of its block.
    const ci = (i) => g.i0 + i * g.fx + (g.fx - 1) / 2, cj = (j) => g.j0 + j * g.fy + (g.fy - 1) / 2;
    const xi = (i) => (nx > 1 ? b0 + ci(i) * dxs : (x.lo + x.hi) / 2);
    const yj = (j) => (ny > 1 ? c0 + cj(j) * dys : (y.lo + y.hi) / 2);
    // The image's extent in data coordinates: cells centred on grid points,
    // a block of them a pixel of the image.
    const cw = nx > 1 ? Math.abs(dxs) * g.fx : x.hi - x.lo, ch = ny > 1 ? Math.abs(dys) * g.fy : y.hi - y.lo;
    const firstX = b0 + (g.i0 - 0.5) * dxs, lastX = b0 + (g.i0 + this.data.nx * g.fx - 0.5) * dxs;
    const firstY = c0 + (g.j0 - 0.5) * dys, lastY = c0 + (g.j0 + this.data.ny * g.fy - 0.5) * dys;
    const imgX0 = nx > 1 ? Math.min(firstX, lastX) : x.lo, imgY1 = ny > 1 ? Math.max(firstY, lastY) : y.hi;
    return {
      X, Y, sx, sy, v, cw, ch, imgX0, imgY1,
      px: (i) => X(xi(i)),
      py: (j) => Y(yj(j)),
      xi, yj,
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
    c.dataset.scale = scaleName(this.scale);
    c.dataset.zoom = this.view ? [this.view.x0, this.view.x1, this.view.y0, this.view.y1].map((v) => +v.toPrecision(6)).join(',') : '';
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
    const v = m.v;
    if (this.useGl) {
      const { x: ax, y: ay } = this.data;
      const grid = [m.xi(0), nx > 1 ? m.xi(1) - m.xi(0) : 0, m.yj(0), ny > 1 ? m.yj(1) - m.yj(0) : 0];
      // A single column or row fills the box.
      if (nx <= 1) grid[0] = (ax.lo + ax.hi) / 2;
      if (ny <= 1) grid[2] = (ay.lo + ay.hi) / 2;
      ctx.drawImage(this.gl.render(plot.w, plot.h, v, grid, this.scale), plot.x, plot.y);
    }
    // Only the image's visible part is scaled: the source rectangle in
    // image pixels, the destination in canvas pixels.
    const ix0 = Math.max(0, Math.floor((v.x0 - m.imgX0) / m.cw));
    const ix1 = Math.min(nx, Math.ceil((v.x1 - m.imgX0) / m.cw));
    const iy0 = Math.max(0, Math.floor((m.imgY1 - v.y1) / m.ch));
    const iy1 = Math.min(ny, Math.ceil((m.imgY1 - v.y0) / m.ch));
    if (ix1 > ix0 && iy1 > iy0) {
      const src = [ix0, iy0, ix1 - ix0, iy1 - iy0];
      const dst = [m.X(m.imgX0 + ix0 * m.cw), m.Y(m.imgY1 - iy0 * m.ch), (ix1 - ix0) * m.cw * m.sx, (iy1 - iy0) * m.ch * m.sy];
      if (!this.useGl) ctx.drawImage(this.image, ...src, ...dst);
      if (this.missingImage) drawMissing(ctx, this.missingImage, src, dst, plot);
    }
    if (this.contours) this.drawContours(ctx, m, dpr);
    if (this.opts.overlay) this.opts.overlay(ctx, m, dpr, plot);
    ctx.restore();

    this.drawAxes(ctx, g, m.v);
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

  drawAxes(ctx, { dpr, plot }, v) {
    const x = { lo: v.x0, hi: v.x1 }, y = { lo: v.y0, hi: v.y1 };
    ctx.font = FONT.replace('12px', `${12 * dpr}px`);
    ctx.fillStyle = '#333';
    ctx.strokeStyle = '#444';
    ctx.lineWidth = dpr;
    ctx.strokeRect(plot.x + 0.5, plot.y + 0.5, plot.w - 1, plot.h - 1);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const xt = ticks(x.lo, x.hi, Math.max(2, Math.floor(plot.w / (80 * dpr))));
    for (const t of xt) {
      const px = Math.round(plot.x + ((t - x.lo) / (x.hi - x.lo)) * plot.w) + 0.5;
      ctx.beginPath();
      ctx.moveTo(px, plot.y + plot.h);
      ctx.lineTo(px, plot.y + plot.h + 5 * dpr);
      ctx.stroke();
      ctx.fillText(fmt(t), px, plot.y + plot.h + 7 * dpr);
    }
    ctx.fillText(this.opts.xLabel, plot.x + plot.w / 2, plot.y + plot.h + 24 * dpr);
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    const yt = ticks(y.lo, y.hi, Math.max(2, Math.floor(plot.h / (50 * dpr))));
    for (const t of yt) {
      const py = Math.round(plot.y + plot.h - ((t - y.lo) / (y.hi - y.lo)) * plot.h) + 0.5;
      ctx.beginPath();
      ctx.moveTo(plot.x - 5 * dpr, py);
      ctx.lineTo(plot.x, py);
      ctx.stroke();
      ctx.fillText(fmt(t), plot.x - 7 * dpr, py);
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
    for (const v of this.colorTicks()) {
      const py = Math.round(by + bh - scalePos(v, this.scale) * bh) + 0.5;
      ctx.beginPath();
      ctx.moveTo(bx + bw, py);
      ctx.lineTo(bx + bw + 4 * dpr, py);
      ctx.stroke();
      ctx.fillText(tickLabel(v, this.scale, fmt), bx + bw + 6 * dpr, py);
    }
    // The key of the colours outside the table, for those in this frame.
    let ky = by + bh + 10 * dpr;
    for (const key of ['nan', 'posInf', 'negInf']) {
      if (!this.specials[key]) continue;
      const [r, g, b] = SPECIAL[key].rgb;
      ctx.fillStyle = `rgb(${r},${g},${b})`;
      ctx.fillRect(bx, ky - 5 * dpr, bw, 10 * dpr);
      ctx.strokeRect(bx + 0.5, ky - 5 * dpr + 0.5, bw, 10 * dpr);
      ctx.fillStyle = '#333';
      ctx.fillText(SPECIAL[key].label, bx + bw + 6 * dpr, ky);
      ky += 13 * dpr;
    }
    if (this.specials.missing) {
      drawMissingSwatch(ctx, bx, ky - 5 * dpr, bw, 10 * dpr);
      ctx.strokeRect(bx + 0.5, ky - 5 * dpr + 0.5, bw, 10 * dpr);
      ctx.fillStyle = '#333';
      ctx.fillText(MISSING.label, bx + bw + 6 * dpr, ky);
      ky += 13 * dpr;
    }
    // A symmetric-log scale says so, with its linear threshold.
    if (this.scale.symlog) {
      ctx.fillStyle = '#333';
      ctx.font = FONT.replace('12px', `${11 * dpr}px`);
      ctx.fillText('symlog', bx, ky);
      ctx.fillText(`lin. ±${tickLabel(+this.scale.symlog.toPrecision(3), this.scale, fmt)}`, bx, ky + 13 * dpr);
    }
  }

  // Rows of the key under the colorbar: the colours outside the table in
  // this frame, and two for a symmetric-log scale.
  keyRows() {
    const sp = this.specials;
    return (sp.nan ? 1 : 0) + (sp.posInf ? 1 : 0) + (sp.negInf ? 1 : 0) + (sp.missing ? 1 : 0) + (this.scale && this.scale.symlog ? 2 : 0);
  }

  colorTicks() {
    const { lo, hi, log, symlog: c } = this.scale;
    const n = Math.max(2, Math.floor((this.geom ? this.geom.plot.h / this.geom.dpr : 300) / 45));
    if (c) {
      // Zero and the powers of ten beyond the linear threshold, each sign.
      const top = Math.max(Math.abs(lo), Math.abs(hi));
      const mags = [];
      for (let e = Math.ceil(Math.log10(c)); e <= Math.floor(Math.log10(top)); e++) mags.push(10 ** e);
      const step = Math.max(1, Math.ceil((2 * mags.length + 1) / n));
      const kept = mags.filter((_, k) => (mags.length - 1 - k) % step === 0);
      const out = [...kept.map((m) => -m).reverse(), 0, ...kept].filter((v) => v >= lo && v <= hi);
      return out.length >= 2 ? out : ticks(lo, hi, n);
    }
    if (log) {
      const out = [];
      for (let e = Math.ceil(Math.log10(lo)); e <= Math.floor(Math.log10(hi)); e++) out.push(10 ** e);
      const step = Math.max(1, Math.ceil(out.length / n));
      return out.filter((_, k) => k % step === 0);
    }
    return ticks(lo, hi, n);
  }

  // The grid point nearest to a pointer position ({ clientX, clientY }), or
  // null outside the plot.
  locate(evt) {
    if (!this.data || !this.geom) return null;
    const r = this.canvas.getBoundingClientRect();
    const dpr = this.geom.dpr;
    const X = (evt.clientX - r.left) * dpr, Y = (evt.clientY - r.top) * dpr;
    const { plot } = this.geom;
    if (X < plot.x || X > plot.x + plot.w || Y < plot.y || Y > plot.y + plot.h) return null;
    const { x, y, values } = this.data;
    const g = this.grid();
    const m = this.mapping();
    const xv = m.v.x0 + (X - plot.x) / m.sx, yv = m.v.y1 - (Y - plot.y) / m.sy;
    const idx = (val, n, a) => {
      if (n <= 1) return 0;
      const f = (val - a.lo) / (a.hi - a.lo);
      const k = Math.round((a.flip ? 1 - f : f) * (n - 1));
      return Math.min(n - 1, Math.max(0, k));
    };
    // The field's grid point, then the value (block) of the window holding
    // it, or the nearest one.
    const gi = idx(xv, g.nx, x), gj = idx(yv, g.ny, y);
    const a = Math.min(this.data.nx - 1, Math.max(0, Math.floor((gi - g.i0) / g.fx)));
    const b = Math.min(this.data.ny - 1, Math.max(0, Math.floor((gj - g.j0) / g.fy)));
    const i = this.data.grid ? gi : a, j = this.data.grid ? gj : b;
    return { i, j, x: m.xi(a), y: m.yj(b), value: values[a * this.data.ny + b] };
  }
}

export { extent };
