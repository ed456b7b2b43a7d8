// A volume as three orthogonal slices. Layout of the values: x slowest,
// z fastest: value (i * ny + j) * nz + k is the point with x index i, y index
// j and z index k. The slices: z = k (x across, y up), y = j (x across, z up)
// and x = i (y across, z up), each chosen with its slider; one colour scale
// over the whole volume.
import * as api from './api.js';
import { Panel } from './panel.js';
import { Heatmap, colorScale } from './heatmap.js';
import { colormapSelect } from './field-panel.js';
import { el, fmt, extent, download, Csv, num, csvText, captioned } from './util.js';

// Larger volumes (256 MB of float32) are not fetched into the page.
const MAX_VALUES = 64 * 1024 * 1024;

const AXES = [
  { key: 'k', label: 'z', across: 'x', up: 'y' },
  { key: 'j', label: 'y', across: 'x', up: 'z' },
  { key: 'i', label: 'x', across: 'y', up: 'z' },
];

export class VolumePanel extends Panel {
  constructor(app, obj, opts = {}) {
    super(app, obj, opts);
    this.colormap = 'auto';
    this.pos = { i: null, j: null, k: null };
    this.cache = new Map();
    this.tools.append(colormapSelect((v) => {
      this.colormap = v;
      this.draw();
    }));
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
      const heatmap = new Heatmap(holder, { xLabel: `${a.across} index`, yLabel: `${a.up} index`, maxCssHeight: 340 });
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
    this.body.append(grid);
  }

  async load(f) {
    let hit = this.cache.get(f.index);
    if (!hit) {
      const meta = await api.frame(this.obj.path, f.index, false);
      const rec = (meta.records || [])[0];
      if (!rec || rec.type !== 'volume') throw new Error(rec ? `the first record is a ${rec.type}, not a volume` : 'this frame has no records');
      if (!(rec.nx > 0 && rec.ny > 0 && rec.nz > 0)) throw new Error('this volume has no values');
      if (rec.nx * rec.ny * rec.nz > MAX_VALUES) {
        throw new Error(`${rec.nx}×${rec.ny}×${rec.nz} is too large to show in the page`);
      }
      hit = { meta, data: await api.recordValues(this.obj.path, f.index, 0, 0) };
      this.cache.set(f.index, hit);
      if (this.cache.size > 4) this.cache.delete(this.cache.keys().next().value);
    }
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
    const scale = colorScale(this.range, this.colormap);
    for (const s of this.slices) {
      s.valueEl.textContent = String(this.pos[s.key]);
      s.heatmap.set(this.slice(s.key), scale);
      this.readSlice(s);
    }
  }

  resize() {
    for (const s of this.slices) s.heatmap.draw();
  }

  exportPng() {
    const cs = this.slices.map((s) => s.heatmap.canvas);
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
