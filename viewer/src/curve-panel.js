// Curves with uPlot: the box form over evenly spaced x from the first bound to
// the second, the point form as x/y pairs; every curve record of a message is
// one series.
import uPlot from 'uplot';
import * as api from './api.js';
import { Panel } from './panel.js';
import { el, fmt, download, Csv, num, csvText, shortName } from './util.js';
import { seriesOf } from './series.js';
import { frameAtTime } from './runs.js';
import { ProbePlot } from './probe-plot.js';
import { FrameCache } from './frame-cache.js';

// Frames kept for going back and forth (curves are small).
const CACHED_FRAMES = 200;

export const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f'];

const ascending = (x) => x.every((v, i) => i === 0 || (v !== null && x[i - 1] !== null && v >= x[i - 1]));
const sameX = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// uPlot wants one shared x array. Identical x: shared as is; ascending x:
// joined; otherwise the series are laid end to end (nulls elsewhere) and
// drawn in their own order by a simple path builder.
function tableOf(series) {
  if (series.length === 1 || series.every((s) => sameX(s.x, series[0].x))) {
    return { data: [series[0].x, ...series.map((s) => s.y)], ordered: ascending(series[0].x) };
  }
  if (series.every((s) => ascending(s.x))) {
    // Missing values stay gaps (null); the points that only other series
    // have are left out of each line (undefined).
    return { data: uPlot.join(series.map((s) => [s.x, s.y]), series.map(() => [0, 1])), ordered: true };
  }
  const x = [].concat(...series.map((s) => s.x));
  const cols = series.map((s, k) => {
    const col = new Array(x.length).fill(null);
    let off = 0;
    for (let q = 0; q < k; q++) off += series[q].x.length;
    s.y.forEach((v, i) => (col[off + i] = v));
    return col;
  });
  return { data: [x, ...cols], ordered: false };
}

// Lines through the points in array order, broken at missing values.
function inOrderPath(u, si) {
  const xs = u.data[0], ys = u.data[si];
  const p = new Path2D();
  let pen = false;
  for (let i = 0; i < xs.length; i++) {
    const x = xs[i], y = ys[i];
    if (x === null || y === null || !Number.isFinite(x) || !Number.isFinite(y)) {
      pen = false;
      continue;
    }
    const px = u.valToPos(x, 'x', true), py = u.valToPos(y, 'y', true);
    if (pen) p.lineTo(px, py);
    else p.moveTo(px, py);
    pen = true;
  }
  return { stroke: p, fill: null, clip: null, band: null, gaps: null, flags: 0 };
}

function finiteRange(arrs, positive = false) {
  let lo = Infinity, hi = -Infinity;
  for (const a of arrs) for (const v of a) if (v !== null && v !== undefined && Number.isFinite(v) && (!positive || v > 0)) { if (v < lo) lo = v; if (v > hi) hi = v; }
  return lo <= hi ? [lo, hi] : null;
}

const WHEEL_STEP = 1.2;

export class CurvePanel extends Panel {
  constructor(app, obj, opts = {}) {
    super(app, obj, opts);
    // The user's x range (zoom) and y range (zoom, lock or typed); null:
    // from the data.
    this.zoomX = opts.xzoom ? [...opts.xzoom] : null;
    this.fixedY = opts.lock ? [...opts.lock] : null;
    this.log = !!opts.log;
    this.cache = new FrameCache(CACHED_FRAMES);
    const lbl = el('label', { class: 'opt' });
    this.fixBox = el('input', { type: 'checkbox', class: 'fix-y' });
    this.fixBox.checked = !!this.fixedY;
    this.fixBox.addEventListener('change', () => {
      this.fixedY = this.fixBox.checked && this.plot ? [this.plot.scales.y.min, this.plot.scales.y.max] : null;
      this.apply();
    });
    lbl.append(this.fixBox, document.createTextNode(' Fix y'));
    lbl.title = 'Keep the y range while the frames change';
    const rangeBox = el('span', { class: 'opt range' });
    this.minIn = el('input', { type: 'number', class: 'ymin', step: 'any', placeholder: 'y min', 'aria-label': 'y minimum' });
    this.maxIn = el('input', { type: 'number', class: 'ymax', step: 'any', placeholder: 'y max', 'aria-label': 'y maximum' });
    const typed = () => {
      const lo = parseFloat(this.minIn.value), hi = parseFloat(this.maxIn.value);
      if (Number.isFinite(lo) && Number.isFinite(hi) && lo < hi) this.fixedY = [lo, hi];
      else if (this.minIn.value === '' && this.maxIn.value === '') this.fixedY = null;
      else return;
      this.apply();
    };
    this.minIn.addEventListener('change', typed);
    this.maxIn.addEventListener('change', typed);
    rangeBox.append(this.minIn, document.createTextNode('–'), this.maxIn);
    const logL = el('label', { class: 'opt' });
    const logBox = el('input', { type: 'checkbox', class: 'log' });
    logBox.checked = this.log;
    logBox.addEventListener('change', () => {
      this.log = logBox.checked;
      this.fixedY = null;
      this.render(true);
      this.apply();
    });
    logL.append(logBox, document.createTextNode(' Log y'));
    // Every run's frame at the time shown, on one plot.
    this.overlay = !!opts.overlay;
    const overL = el('label', { class: 'opt' });
    const overBox = el('input', { type: 'checkbox', class: 'overlay-runs' });
    overBox.checked = this.overlay;
    overBox.addEventListener('change', () => {
      this.overlay = overBox.checked;
      this.reload();
      this.app.saveState();
    });
    overL.append(overBox, document.createTextNode(' Overlay runs'));
    overL.title = "Draw each run's frame at the time shown on this plot";
    const reset = el('button', { type: 'button', class: 'reset-zoom', title: 'Show everything (double click)' }, 'Reset zoom');
    reset.addEventListener('click', () => this.resetZoom());
    this.tools.append(rangeBox, lbl, logL, overL, reset);
    this.holder = el('div', { class: 'plot' });
    this.body.append(this.holder);
    this.probe = new ProbePlot(this, this.body);
    if (opts.probe) this.probe.restore(opts.probe);
  }

  // How a probed point is named: its x, and its number on the curve.
  probeLabel({ x }) {
    const k = this.series && this.series[0] ? this.series[0].x.indexOf(x) : -1;
    return k >= 0 ? `x = ${fmt(x)} [point ${k}]` : `x = ${fmt(x)}`;
  }

  viewState() {
    const v = super.viewState();
    if (this.zoomX) v.xzoom = this.zoomX;
    if (this.fixedY) v.lock = this.fixedY;
    if (this.log) v.log = true;
    if (this.overlay) v.overlay = true;
    const probe = this.probe.viewState();
    if (probe) v.probe = probe;
    return v;
  }

  resetZoom() {
    this.zoomX = null;
    this.fixedY = null;
    this.apply();
  }

  // The ranges changed: redraw with them, show them, keep them.
  apply() {
    this.fixBox.checked = !!this.fixedY;
    if (!this.minIn.matches(':focus') && !this.maxIn.matches(':focus')) {
      this.minIn.value = this.fixedY ? String(+this.fixedY[0].toPrecision(6)) : '';
      this.maxIn.value = this.fixedY ? String(+this.fixedY[1].toPrecision(6)) : '';
    }
    if (this.plot) {
      const t0 = performance.now();
      this.plot.setData(this.plot.data, true);
      (this.viewTimes = this.viewTimes || []).push(performance.now() - t0);
    }
    this.app.saveState();
  }

  fetchFrame(f) {
    return this.cache.take(f.index, () => api.frame(this.obj.path, f.index));
  }

  prefetch(f) {
    return this.fetchFrame(f).catch(() => {});
  }

  async load(f) {
    const frame = await this.fetchFrame(f);
    this.frame = frame;
    this.series = seriesOf(frame);
    if (!this.series.length) throw new Error('this frame has no curve records');
    if (this.overlay) {
      // The other runs' frames at this frame's time, labelled by run.
      const label = (run, s) => `run ${run}${this.runNameOf(run)}${this.series.length > 1 ? ` ${s.label}` : ''}`;
      const mine = this.series.map((s) => ({ ...s, label: label(f.run, s) }));
      const others = [];
      for (const r of this.obj.runs || []) {
        if (r.run === f.run) continue;
        const g = frameAtTime(r.frames, f.time);
        if (!g) continue;
        const theirs = seriesOf(await this.fetchFrame(g));
        others.push(...theirs.map((s) => ({ ...s, label: label(r.run, s), frame: g.index })));
      }
      this.series = [...mine, ...others];
      this.holder.dataset.overlay = JSON.stringify(this.series.map((s) => ({ label: s.label, frame: s.frame ?? f.index, y: s.y, dashed: s.frame !== undefined })));
    } else delete this.holder.dataset.overlay;
    this.render();
  }

  recordCount() {
    return this.frame && Array.isArray(this.frame.records) ? this.frame.records.length : 0;
  }

  describe() {
    const n = this.series ? this.series.length : 0;
    return n > 1 ? `${n} curves` : `${this.series && this.series[0] ? this.series[0].x.length : 0} points`;
  }

  size() {
    const w = Math.max(240, this.body.clientWidth);
    return { width: w, height: this.height || Math.round(Math.min(460, Math.max(240, w * 0.62))) };
  }

  plotHeight() {
    return this.plot ? this.plot.height : this.size().height;
  }

  // The plot is made again only when the series change in number, order of
  // x or scale; otherwise the data is swapped under the kept zoom.
  render(force = false) {
    const { data, ordered } = tableOf(this.series);
    if (this.log) for (let k = 1; k < data.length; k++) data[k] = data[k].map((v) => (v === null || v === undefined ? v : v > 0 ? v : null));
    const key = `${this.series.map((s) => s.label).join('\u0000')}/${ordered}/${this.log}`;
    if (this.plot && this.plotKey === key && !force) {
      this.plot.setData(data, true);
      return;
    }
    if (this.plot) this.plot.destroy();
    this.plotKey = key;
    const self = this;
    const log = this.log;
    const opts = {
      ...this.size(),
      scales: {
        x: {
          time: false,
          // Sorted x: uPlot's own limits; otherwise the extent of every x,
          // since uPlot looks only at the first and last.
          range: (u, min, max) => {
            if (self.zoomX) return self.zoomX;
            const r = ordered && min !== null && max !== null ? [min, max] : finiteRange([u.data[0]]) || [0, 1];
            return r[0] === r[1] ? [r[0] - 1, r[1] + 1] : r;
          },
        },
        y: {
          ...(log ? { distr: 3 } : {}),
          range: (u) => {
            if (self.fixedY && (!log || self.fixedY[0] > 0)) return self.fixedY;
            // From every point, whatever the order of x.
            let [min, max] = finiteRange(u.data.slice(1), log) || (log ? [1, 10] : [0, 1]);
            if (log) return min === max ? [min / 2, max * 2] : [min / 1.1, max * 1.1];
            if (min === max) {
              const d = Math.abs(min) * 0.5 || 0.5;
              return [min - d, max + d];
            }
            return uPlot.rangeNum(min, max, 0.05, true);
          },
        },
      },
      axes: [
        { label: 'x', stroke: '#333', grid: { stroke: '#eee' } },
        { label: 'value', stroke: '#333', grid: { stroke: '#eee' }, size: 60 },
      ],
      series: [
        { label: 'x', value: (u, v) => fmt(v) },
        ...this.series.map((s, k) => ({
          label: shortName(s.label, 40),
          stroke: PALETTE[k % PALETTE.length],
          // Overlaid, the other runs are dashed over the run shown (drawn
          // wider): runs with the same values still show as two lines.
          width: s.frame !== undefined ? 1.8 : this.overlay ? 3 : 1.8,
          ...(s.frame !== undefined ? { dash: [8, 5] } : {}),
          // Values that are not numbers break the line.
          spanGaps: false,
          value: (u, v) => fmt(v),
          points: { show: s.x.length <= 64 },
          ...(ordered ? {} : { paths: inOrderPath }),
        })),
      ],
      legend: { live: true },
      cursor: {
        drag: { x: true, y: true, uni: 20, setScale: false },
        bind: {
          // Shift-drag pans; a plain drag selects a range to zoom into.
          mousedown: (u, targ, handler) => (e) => {
            if (e.shiftKey && e.button === 0) {
              self.startPan(e);
              return null;
            }
            return handler(e);
          },
          dblclick: () => () => {
            self.resetZoom();
            return null;
          },
        },
      },
      hooks: {
        // The ranges shown, for tests and for the address.
        setScale: [
          (u, key) => {
            if (key === 'x' || key === 'y') this.holder.dataset[key] = `${u.scales[key].min},${u.scales[key].max}`;
          },
        ],
        setSelect: [
          (u) => {
            const { left, top, width, height } = u.select;
            if (width > 2) self.zoomX = [u.posToVal(left, 'x'), u.posToVal(left + width, 'x')];
            if (height > 2 && height < u.over.clientHeight - 1) self.fixedY = [u.posToVal(top + height, 'y'), u.posToVal(top, 'y')];
            u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
            if (width > 2 || height > 2) self.apply();
          },
        ],
      },
    };
    this.plot = new uPlot(opts, data, this.holder);
    this.plot.over.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    // A click (not a drag) opens the value at that x over time.
    let down = null;
    this.plot.over.addEventListener('mousedown', (e) => (down = { x: e.clientX, y: e.clientY }));
    this.plot.over.addEventListener('mouseup', (e) => {
      const still = down && Math.abs(e.clientX - down.x) + Math.abs(e.clientY - down.y) < 3;
      down = null;
      if (!still || e.shiftKey) return;
      const x = this.plot.posToVal(e.clientX - this.plot.over.getBoundingClientRect().left, 'x');
      if (!Number.isFinite(x)) return;
      // The curve's point nearest to the click, named by its x and number.
      const xs = (this.series[0] && this.series[0].x) || [];
      let k = -1;
      for (let q = 0; q < xs.length; q++) if (Number.isFinite(xs[q]) && (k < 0 || Math.abs(xs[q] - x) < Math.abs(xs[k] - x))) k = q;
      if (k < 0) this.probe.open({ x }, `x = ${fmt(x)}`);
      else this.probe.open({ x: xs[k] }, `x = ${fmt(xs[k])} [point ${k}]`);
    });
    // Legend labels are shortened: the full name on hover.
    this.holder.querySelectorAll('.u-legend .u-series').forEach((tr, k) => {
      if (k > 0 && this.series[k - 1]) tr.title = this.series[k - 1].label;
    });
  }

  // The wheel zooms x about the pointer (with Shift: y).
  wheel(e) {
    const u = this.plot;
    e.preventDefault();
    const f = e.deltaY > 0 ? WHEEL_STEP : 1 / WHEEL_STEP;
    const r = u.over.getBoundingClientRect();
    if (e.shiftKey) {
      const at = u.posToVal(e.clientY - r.top, 'y');
      const { min, max } = u.scales.y;
      if (this.log) {
        const la = Math.log10(at), l0 = Math.log10(min), l1 = Math.log10(max);
        this.fixedY = [10 ** (la - (la - l0) * f), 10 ** (la + (l1 - la) * f)];
      } else this.fixedY = [at - (at - min) * f, at + (max - at) * f];
    } else {
      const at = u.posToVal(e.clientX - r.left, 'x');
      const { min, max } = u.scales.x;
      this.zoomX = [at - (at - min) * f, at + (max - at) * f];
    }
    this.apply();
  }

  startPan(e) {
    const u = this.plot;
    const x0 = e.clientX, y0 = e.clientY;
    const sx = [u.scales.x.min, u.scales.x.max], sy = [u.scales.y.min, u.scales.y.max];
    const w = u.over.clientWidth, h = u.over.clientHeight;
    const move = (m) => {
      const dx = ((m.clientX - x0) / w) * (sx[1] - sx[0]);
      this.zoomX = [sx[0] - dx, sx[1] - dx];
      if (!this.log) {
        const dy = ((m.clientY - y0) / h) * (sy[1] - sy[0]);
        this.fixedY = [sy[0] + dy, sy[1] + dy];
      }
      this.apply();
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  }

  resize() {
    if (this.plot) this.plot.setSize(this.size());
  }

  // The plot canvas on white with a caption and the legend drawn under it.
  exportPng() {
    const src = this.plot.ctx.canvas;
    const dpr = window.devicePixelRatio || 1;
    const legend = 22 * dpr;
    const c = document.createElement('canvas');
    c.width = src.width;
    c.height = src.height + legend + (this.series.length > 1 ? legend : 0);
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.drawImage(src, 0, 0);
    ctx.font = `${12 * dpr}px system-ui, sans-serif`;
    ctx.textBaseline = 'middle';
    let x = 10 * dpr, y = src.height + legend / 2;
    ctx.fillStyle = '#333';
    ctx.fillText(`${this.obj.name} · frame #${this.current.index} · run ${this.current.run} · t = ${fmt(this.current.time)}`, x, y, c.width - 20 * dpr);
    y += legend;
    if (this.series.length > 1) {
      this.series.forEach((s, k) => {
        ctx.fillStyle = PALETTE[k % PALETTE.length];
        ctx.fillRect(x, y - 2 * dpr, 16 * dpr, 3 * dpr);
        ctx.fillStyle = '#333';
        ctx.fillText(s.label, x + 20 * dpr, y);
        x += ctx.measureText(s.label).width + 40 * dpr;
      });
    }
    return this.savePng(c);
  }

  async exportCsv() {
    const f = this.current;
    const lead = `${csvText(this.obj.name)},${f.index}`;
    const csv = new Csv('object,frame,curve,time,x,y');
    this.series.forEach((s, k) => s.x.forEach((x, i) => csv.row(`${lead},${k + 1},${num(s.time)},${num(x)},${num(s.y[i])}`)));
    download(csv.blob(), `${this.stem()}.csv`);
  }

  destroy() {
    if (this.plot) this.plot.destroy();
    super.destroy();
  }
}
