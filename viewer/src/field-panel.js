// A field: heatmap, colorbar, contours and the value under the pointer.
import * as api from './api.js';
import { Panel } from './panel.js';
import { Heatmap, colorScale } from './heatmap.js';
import { COLORMAPS } from './colormaps.js';
import { el, fmt, extent, download, Csv, num } from './util.js';

// Contours are computed on at most CONTOUR_GRID points a side.
const CONTOUR_GRID = 160;
const CONTOUR_INTERVAL = 250;

let worker = null;
let nextJob = 1;
const jobs = new Map();
function contourWorker() {
  if (!worker) {
    worker = new Worker('contour-worker.js');
    worker.onmessage = (e) => {
      const cb = jobs.get(e.data.id);
      jobs.delete(e.data.id);
      if (cb) cb(e.data.levels);
    };
  }
  return worker;
}

export function colormapSelect(onChange) {
  const sel = el('select', { class: 'colormap', 'aria-label': 'Colour map' });
  sel.append(el('option', { value: 'auto' }, 'Auto colours'));
  for (const [k, m] of Object.entries(COLORMAPS)) sel.append(el('option', { value: k }, m.label));
  sel.addEventListener('change', () => onChange(sel.value));
  return sel;
}

export class FieldPanel extends Panel {
  constructor(app, obj, opts = {}) {
    super(app, obj, opts);
    this.colormap = 'auto';
    this.showContours = true;
    this.lockedScale = null;
    this.record = 0;
    this.cache = new Map();

    this.tools.append(colormapSelect((v) => {
      this.colormap = v;
      this.lockedScale = null;
      this.lockBox.checked = false;
      this.redraw();
    }));
    const lock = el('label', { class: 'opt' });
    this.lockBox = el('input', { type: 'checkbox', class: 'lock-range' });
    this.lockBox.addEventListener('change', () => {
      this.lockedScale = this.lockBox.checked && this.heatmap.scale ? { ...this.heatmap.scale } : null;
      this.redraw();
    });
    lock.append(this.lockBox, document.createTextNode(' Fix colour range'));
    const cont = el('label', { class: 'opt' });
    const contBox = el('input', { type: 'checkbox', class: 'contours' });
    contBox.checked = true;
    contBox.addEventListener('change', () => {
      this.showContours = contBox.checked;
      this.redraw();
    });
    cont.append(contBox, document.createTextNode(' Contours'));
    this.recordSel = el('select', { class: 'record', 'aria-label': 'Record' });
    this.recordSel.hidden = true;
    this.recordSel.addEventListener('change', () => {
      this.record = Number(this.recordSel.value);
      this.reload();
    });
    this.tools.append(lock, cont, this.recordSel);

    this.heatmap = new Heatmap(this.body, { xLabel: 'x', yLabel: 'y' });
    this.readout = el('div', { class: 'readout' }, 'Point at the map to read a value.');
    this.body.after(this.readout);
    this.heatmap.canvas.addEventListener('pointermove', (e) => this.hover(e));
    this.heatmap.canvas.addEventListener('pointerleave', () => (this.readout.textContent = '\u00a0'));
  }

  // The field at the canvas resolution, rounded up to a multiple of 64 so
  // that small changes of size reuse what was fetched.
  maxSide() {
    return Math.min(4096, Math.max(64, Math.ceil(this.heatmap.resolution() / 64) * 64));
  }

  async fetchFrame(f) {
    const max = (this.fetchedMax = this.maxSide());
    const key = `${f.index}/${this.record}/${max}`;
    let hit = this.cache.get(key);
    if (!hit) {
      const [meta, data] = await Promise.all([
        api.frame(this.obj.path, f.index, false),
        api.recordValues(this.obj.path, f.index, this.record, max).catch((e) => e),
      ]);
      hit = { meta, data };
      if (!(data instanceof Error)) this.cache.set(key, hit);
      if (this.cache.size > 24) this.cache.delete(this.cache.keys().next().value);
    }
    return hit;
  }

  prefetch(f) {
    this.fetchFrame(f).catch(() => {});
  }

  async load(f) {
    const { meta, data } = await this.fetchFrame(f);
    this.fetchedAt = Date.now();
    const recs = meta.records || [];
    this.updateRecordChoice(recs);
    const rec = recs[this.record];
    if (!rec || rec.type !== 'field') throw new Error(rec ? `record ${this.record} is a ${rec.type}, not a field` : 'this frame has no records');
    if (data instanceof Error) throw data;
    const nx = data.nx ?? rec.nx, ny = data.ny ?? rec.ny;
    if (!(nx > 0 && ny > 0) || data.values.length < nx * ny) throw new Error('this field has no values');
    this.frameMeta = { meta, rec, reduced: nx !== rec.nx || ny !== rec.ny, nx, ny };
    this.values = data.values;
    this.draw();
  }

  describe() {
    const m = this.frameMeta;
    if (!m) return '';
    return `${m.rec.nx}×${m.rec.ny}${m.reduced ? ` (shown ${m.nx}×${m.ny})` : ''}`;
  }

  updateRecordChoice(recs) {
    const n = recs.length;
    if (n > 1 && this.recordSel.options.length !== n) {
      this.recordSel.replaceChildren(...recs.map((r, k) => el('option', { value: String(k) }, `record ${k + 1} (${r.type})`)));
      this.recordSel.value = String(this.record);
    }
    this.recordSel.hidden = n <= 1;
  }

  draw() {
    const m = this.frameMeta;
    if (!m) return;
    const range = extent(this.values.subarray(0, m.nx * m.ny));
    const scale = this.lockedScale || colorScale(range, this.colormap);
    this.heatmap.set({ values: this.values, nx: m.nx, ny: m.ny, bbox: m.rec.bbox.map((v) => (v === null ? NaN : v)) }, scale);
    // A single row or column has no lines to draw.
    if (this.showContours && range && m.nx > 1 && m.ny > 1) this.requestContours();
  }

  redraw() {
    if (this.frameMeta) this.draw();
  }

  // One contour job per panel at a time, started at most every
  // CONTOUR_INTERVAL ms: frames that come faster than that are skipped (the
  // newest one is always done), so the worker does not compete with the
  // drawing of the next frames for the processor.
  requestContours() {
    const thresholds = this.heatmap.colorTicks().filter((t) => t > this.heatmap.scale.lo && t < this.heatmap.scale.hi);
    const { nx, ny } = this.frameMeta;
    this.contourNext = { values: this.values, nx, ny, thresholds };
    this.scheduleContours();
  }

  scheduleContours() {
    if (this.contourBusy || this.contourTimer || !this.contourNext) return;
    const wait = (this.contourStarted || 0) + CONTOUR_INTERVAL - performance.now();
    if (wait > 0) {
      this.contourTimer = setTimeout(() => {
        this.contourTimer = null;
        this.scheduleContours();
      }, wait);
      return;
    }
    const job = this.contourNext;
    this.contourNext = null;
    this.contourBusy = true;
    this.contourStarted = performance.now();
    const id = nextJob++;
    jobs.set(id, (levels) => {
      this.contourBusy = false;
      if (this.values === job.values && this.heatmap.data && this.heatmap.data.values === job.values) this.heatmap.setContours(levels);
      this.scheduleContours();
    });
    const { values, nx, ny, thresholds } = job;
    contourWorker().postMessage({ id, values: values.slice(0, nx * ny), nx, ny, thresholds, maxSide: CONTOUR_GRID });
  }

  hover(e) {
    const p = this.heatmap.locate(e);
    if (!p) {
      this.readout.textContent = '\u00a0';
      return;
    }
    const m = this.frameMeta;
    const idx = m.reduced ? ' (block average)' : ` [i = ${p.i}, j = ${p.j}]`;
    this.readout.textContent = `x = ${fmt(p.x)}, y = ${fmt(p.y)}: value ${fmt(p.value)}${idx}`;
  }

  resize() {
    this.heatmap.draw();
    // Grown beyond what was fetched, and the field was reduced: fetch again.
    if (this.frameMeta && this.frameMeta.reduced && this.maxSide() > this.fetchedMax) this.reload();
  }

  exportPng() {
    return this.savePng(this.heatmap.canvas);
  }

  // The full-resolution values of the frame shown: i, j, x, y, value.
  async exportCsv() {
    const f = this.current;
    if (!f) return;
    const rec = this.frameMeta.rec;
    const { values } = await api.recordValues(this.obj.path, f.index, this.record, 0);
    const { nx, ny } = rec;
    const [x0, x1, y0, y1] = rec.bbox;
    const csv = new Csv('i,j,x,y,value');
    for (let i = 0; i < nx; i++) {
      const x = nx > 1 ? x0 + ((x1 - x0) * i) / (nx - 1) : x0;
      for (let j = 0; j < ny; j++) {
        const y = ny > 1 ? y0 + ((y1 - y0) * j) / (ny - 1) : y0;
        csv.row(`${i},${j},${num(x)},${num(y)},${num(values[i * ny + j])}`);
      }
    }
    download(csv.blob(), `${this.stem()}.csv`);
  }
}
