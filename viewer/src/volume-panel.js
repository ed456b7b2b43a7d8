// A volume as three orthogonal slices. Layout of the values: x slowest,
// z fastest: value (i * ny + j) * nz + k is the point with x index i, y index
// j and z index k. The slices: z = k (x across, y up), y = j (x across, z up)
// and x = i (y across, z up), each chosen with its slider; one colour scale
// over the whole volume.
import * as api from './api.js';
import { Panel } from './panel.js';
import { Heatmap, colorScale } from './heatmap.js';
import { colormapSelect } from './field-panel.js';
import { Volume3D } from './volume3d.js';
import { FrameCache } from './frame-cache.js';
import { el, fmt, extent, download, Csv, num, csvText, captioned } from './util.js';

// Larger volumes (256 MB of float32) are not fetched into the page.
const MAX_VALUES = 64 * 1024 * 1024;
// Fetched volumes kept for going back and forth (they are large).
const CACHED_FRAMES = 4;

const AXES = [
  { key: 'k', label: 'z', across: 'x', up: 'y', marks: ['i', 'j'], color: '#2563eb' },
  { key: 'j', label: 'y', across: 'x', up: 'z', marks: ['i', 'k'], color: '#16a34a' },
  { key: 'i', label: 'x', across: 'y', up: 'z', marks: ['j', 'k'], color: '#dc2626' },
];
const MARK_COLOR = { i: '#dc2626', j: '#16a34a', k: '#2563eb' };

const sameScale = (a, b) => !!a && !!b && a.name === b.name && a.lo === b.lo && a.hi === b.hi;

export class VolumePanel extends Panel {
  constructor(app, obj, opts = {}) {
    super(app, obj, opts);
    this.colormap = opts.cmap || 'auto';
    this.lockedScale = opts.lock ? { lo: opts.lock[0], hi: opts.lock[1] } : null;
    this.pos = { i: null, j: null, k: null };
    this.cache = new FrameCache(CACHED_FRAMES);
    const cmap = colormapSelect((v) => {
      this.colormap = v;
      this.draw();
      this.app.saveState();
    });
    cmap.value = this.colormap;
    const lock = el('label', { class: 'opt' });
    const lockBox = el('input', { type: 'checkbox', class: 'lock-range' });
    lockBox.checked = !!this.lockedScale;
    lockBox.addEventListener('change', () => {
      this.lockedScale = lockBox.checked && this.scale ? { lo: this.scale.lo, hi: this.scale.hi } : null;
      this.draw();
      this.app.saveState();
    });
    lock.append(lockBox, document.createTextNode(' Fix colour range'));
    this.modeSel = el('select', { class: 'mode3d', 'aria-label': '3D view' });
    this.modeSel.append(el('option', { value: 'mip' }, '3D: maximum intensity'), el('option', { value: 'iso' }, '3D: isosurface'));
    this.isoIn = el('input', { type: 'number', class: 'iso', step: 'any', 'aria-label': 'Isosurface value', title: 'Isosurface value' });
    this.isoIn.hidden = true;
    this.modeSel.addEventListener('change', () => {
      this.view3d.mode = this.modeSel.value;
      this.isoIn.hidden = this.modeSel.value !== 'iso';
      this.view3d.draw();
    });
    this.isoIn.addEventListener('change', () => this.setIso(parseFloat(this.isoIn.value)));
    this.tools.append(cmap, lock, this.modeSel, this.isoIn);
    const grid = el('div', { class: 'slices' });
    this.slices = AXES.map((a) => {
      const box = el('div', { class: 'slice' });
      const label = el('label', { class: 'slice-label' });
      const name = el('span', {}, `${a.label} = `);
      const valueEl = el('output', {}, '–');
      const slider = el('input', { type: 'range', min: '0', max: '0', value: '0', step: '1', class: `slider-${a.label}`, 'aria-label': `${a.label} index` });
      slider.addEventListener('input', () => {
        this.pos[a.key] = Number(slider.value);
        this.draw();
      });
      label.append(name, valueEl, slider);
      const holder = el('div', { class: 'slice-map' });
      box.append(label, holder);
      grid.append(box);
      // The other two slices' positions, marked in their colours.
      const overlay = (ctx, m, dpr) => {
        if (!this.vol) return;
        const [u, w] = a.marks;
        ctx.lineWidth = dpr;
        ctx.setLineDash([4 * dpr, 3 * dpr]);
        const [x, y] = [m.px(this.pos[u]), m.py(this.pos[w])];
        const { plot } = heatmap.geom;
        ctx.strokeStyle = MARK_COLOR[u];
        ctx.beginPath();
        ctx.moveTo(x, plot.y);
        ctx.lineTo(x, plot.y + plot.h);
        ctx.stroke();
        ctx.strokeStyle = MARK_COLOR[w];
        ctx.beginPath();
        ctx.moveTo(plot.x, y);
        ctx.lineTo(plot.x + plot.w, y);
        ctx.stroke();
        ctx.setLineDash([]);
      };
      const heatmap = new Heatmap(holder, { xLabel: `${a.across} index`, yLabel: `${a.up} index`, maxCssHeight: 340, overlay });
      name.style.color = a.color;
      const readout = el('div', { class: 'readout' }, '\u00a0');
      box.append(readout);
      const s = { ...a, slider, valueEl, heatmap, readout, pointer: null };
      heatmap.canvas.addEventListener('pointermove', (e) => {
        s.pointer = { clientX: e.clientX, clientY: e.clientY };
        this.readSlice(s);
      });
      heatmap.canvas.addEventListener('pointerleave', () => {
        s.pointer = null;
        readout.textContent = '\u00a0';
      });
      return s;
    });
    const box3d = el('div', { class: 'slice slice-3d' });
    box3d.append(el('div', { class: 'slice-label' }, '3D (drag to turn, wheel to zoom)'));
    grid.append(box3d);
    this.view3d = new Volume3D(box3d);
    this.body.append(grid);
  }

  viewState() {
    const v = super.viewState();
    if (this.colormap !== 'auto') v.cmap = this.colormap;
    if (this.lockedScale) v.lock = [this.lockedScale.lo, this.lockedScale.hi];
    return v;
  }

  setIso(v) {
    if (!Number.isFinite(v) || !this.scale) return;
    this.isoValue = v;
    // Outside the colour scale there is no surface to find: not clamped.
    this.view3d.iso = (v - this.scale.lo) / (this.scale.hi - this.scale.lo);
    this.view3d.draw();
  }

  async load(f) {
    const hit = await this.cache.take(f.index, async () => {
      const meta = await api.frame(this.obj.path, f.index, false);
      const rec = (meta.records || [])[0];
      if (!rec || rec.type !== 'volume') throw new Error(rec ? `the first record is a ${rec.type}, not a volume` : 'this frame has no records');
      if (!(rec.nx > 0 && rec.ny > 0 && rec.nz > 0)) throw new Error('this volume has no values');
      if (rec.nx * rec.ny * rec.nz > MAX_VALUES) {
        throw new Error(`${rec.nx}×${rec.ny}×${rec.nz} is too large to show in the page`);
      }
      return { meta, data: await api.recordValues(this.obj.path, f.index, 0, 0) };
    });
    const rec = hit.meta.records[0];
    const { nx, ny, nz } = rec;
    if (hit.data.values.length < nx * ny * nz) throw new Error('this volume has no values');
    this.vol = { values: hit.data.values, nx, ny, nz };
    const n = { i: nx, j: ny, k: nz };
    for (const s of this.slices) {
      s.slider.max = String(n[s.key] - 1);
      if (this.pos[s.key] === null || this.pos[s.key] > n[s.key] - 1) this.pos[s.key] = Math.floor(n[s.key] / 2);
      s.slider.value = String(this.pos[s.key]);
    }
    this.range = extent(this.vol.values);
    this.draw();
  }

  recordCount() {
    const hit = this.current && this.cache.get(this.current.index);
    return hit && Array.isArray(hit.meta.records) ? hit.meta.records.length : 0;
  }

  describe() {
    return this.vol ? `${this.vol.nx}×${this.vol.ny}×${this.vol.nz}` : '';
  }

  // The values of one slice in the heatmap's layout (a * nb + b).
  slice(key) {
    const { values, nx, ny, nz } = this.vol;
    const { i: pi, j: pj, k: pk } = this.pos;
    let na, nb, at;
    if (key === 'k') [na, nb, at] = [nx, ny, (a, b) => (a * ny + b) * nz + pk];
    else if (key === 'j') [na, nb, at] = [nx, nz, (a, b) => (a * ny + pj) * nz + b];
    else [na, nb, at] = [ny, nz, (a, b) => (pi * ny + a) * nz + b];
    const out = new Float32Array(na * nb);
    for (let a = 0; a < na; a++) for (let b = 0; b < nb; b++) out[a * nb + b] = values[at(a, b)];
    return { values: out, nx: na, ny: nb, bbox: [0, Math.max(1, na - 1), 0, Math.max(1, nb - 1)] };
  }

  readSlice(s) {
    const p = s.pointer && s.heatmap.locate(s.pointer);
    s.readout.textContent = p ? `${s.across} ${p.i}, ${s.up} ${p.j}: ${fmt(p.value)}` : '\u00a0';
  }

  draw() {
    if (!this.vol) return;
    const scale = (this.scale = colorScale(this.range, this.colormap, { fixed: this.lockedScale ? [this.lockedScale.lo, this.lockedScale.hi] : null }));
    for (const s of this.slices) {
      s.valueEl.textContent = String(this.pos[s.key]);
      s.heatmap.set(this.slice(s.key), scale);
      this.readSlice(s);
    }
    if (this.isoValue === undefined || this.isoIn.value === '') {
      this.isoValue = (scale.lo + scale.hi) / 2;
      this.isoIn.value = String(+this.isoValue.toPrecision(6));
    }
    const iso = (this.isoValue - scale.lo) / (scale.hi - scale.lo);
    this.view3d.slices = { ...this.pos };
    if (this.view3d.vol !== this.vol || !sameScale(this.view3d.scale, scale)) {
      this.view3d.iso = iso;
      this.view3d.set(this.vol, scale);
    } else if (this.view3d.iso !== iso) {
      this.view3d.iso = iso;
      this.view3d.draw();
    } else this.view3d.drawOverlay();
  }

  resize() {
    for (const s of this.slices) s.heatmap.draw();
    this.view3d.draw();
  }

  exportPng() {
    const cs = this.slices.map((s) => s.heatmap.canvas);
    // The 3D view: the ray-cast picture with its outlines over it.
    const v = this.view3d;
    if (v.vol) {
      const c3 = document.createElement('canvas');
      c3.width = v.canvas.width;
      c3.height = v.canvas.height;
      const x3 = c3.getContext('2d');
      x3.drawImage(v.canvas, 0, 0);
      x3.drawImage(v.overlay, 0, 0);
      cs.push(c3);
    }
    const c = document.createElement('canvas');
    c.width = cs.reduce((w, x) => w + x.width, 0);
    c.height = Math.max(...cs.map((x) => x.height));
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, c.width, c.height);
    let x = 0;
    for (const s of cs) {
      ctx.drawImage(s, x, 0);
      x += s.width;
    }
    const f = this.current;
    return this.savePng(captioned(c, `${this.obj.name} · frame #${f.index} · t = ${fmt(f.time)} · slices x = ${this.pos.i}, y = ${this.pos.j}, z = ${this.pos.k}`));
  }

  async exportCsv() {
    const { values, nx, ny, nz } = this.vol;
    const f = this.current;
    const lead = `${csvText(this.obj.name)},${f.index},${num(f.time)}`;
    const csv = new Csv('object,frame,time,i,j,k,value');
    for (let i = 0; i < nx; i++) for (let j = 0; j < ny; j++) for (let k = 0; k < nz; k++) csv.row(`${lead},${i},${j},${k},${num(values[(i * ny + j) * nz + k])}`);
    download(csv.blob(), `${this.stem()}.csv`);
  }
}
