// Curves with uPlot: the box form over evenly spaced x from the first bound to
// the second, the point form as x/y pairs; every curve record of a message is
// one series.
import uPlot from 'uplot';
import * as api from './api.js';
import { Panel } from './panel.js';
import { el, fmt, download, Csv, num } from './util.js';
import { seriesOf } from './series.js';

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
    return { data: uPlot.join(series.map((s) => [s.x, s.y])), ordered: true };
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

function finiteRange(arrs) {
  let lo = Infinity, hi = -Infinity;
  for (const a of arrs) for (const v of a) if (v !== null && Number.isFinite(v)) { if (v < lo) lo = v; if (v > hi) hi = v; }
  return lo <= hi ? [lo, hi] : null;
}

export class CurvePanel extends Panel {
  constructor(app, obj, opts = {}) {
    super(app, obj, opts);
    this.fixedY = null;
    this.cache = new Map();
    const lbl = el('label', { class: 'opt' });
    this.fixBox = el('input', { type: 'checkbox', class: 'fix-y' });
    this.fixBox.addEventListener('change', () => {
      this.fixedY = this.fixBox.checked && this.plot ? [this.plot.scales.y.min, this.plot.scales.y.max] : null;
      if (this.plot) this.plot.setData(this.plot.data, true);
    });
    lbl.append(this.fixBox, document.createTextNode(' Fix y range'));
    this.tools.append(lbl);
    this.holder = el('div', { class: 'plot' });
    this.body.append(this.holder);
  }

  async fetchFrame(f) {
    let frame = this.cache.get(f.index);
    if (!frame) {
      frame = await api.frame(this.obj.path, f.index);
      this.cache.set(f.index, frame);
      if (this.cache.size > 200) this.cache.delete(this.cache.keys().next().value);
    }
    return frame;
  }

  prefetch(f) {
    this.fetchFrame(f).catch(() => {});
  }

  async load(f) {
    const frame = await this.fetchFrame(f);
    this.frame = frame;
    this.series = seriesOf(frame);
    if (!this.series.length) throw new Error('this frame has no curve records');
    this.render();
  }

  describe() {
    const n = this.series ? this.series.length : 0;
    return n > 1 ? `${n} curves` : `${this.series && this.series[0] ? this.series[0].x.length : 0} points`;
  }

  size() {
    const w = Math.max(240, this.body.clientWidth);
    return { width: w, height: Math.round(Math.min(460, Math.max(240, w * 0.7))) };
  }

  render() {
    const { data, ordered } = tableOf(this.series);
    const xr = finiteRange([data[0]]) || [0, 1];
    const key = `${this.series.length}/${ordered}/${this.series.map((s) => s.label).join('\u0000')}`;
    if (this.plot && this.plotKey === key) {
      this.plot.setData(data, true);
      return;
    }
    if (this.plot) this.plot.destroy();
    this.plotKey = key;
    this.xr = xr;
    const self = this;
    const opts = {
      ...this.size(),
      scales: {
        x: {
          time: false,
          // Sorted x: uPlot's own limits (also when zooming); otherwise the
          // extent of every x, since uPlot looks only at the first and last.
          range: (u, min, max) => {
            const r = ordered && min !== null && max !== null ? [min, max] : finiteRange([u.data[0]]) || [0, 1];
            return r[0] === r[1] ? [r[0] - 1, r[1] + 1] : r;
          },
        },
        y: {
          range: (u, min, max) => {
            if (self.fixedY) return self.fixedY;
            // From every point, whatever the order of x.
            [min, max] = finiteRange(u.data.slice(1)) || [0, 1];
            if (min === max) { const d = Math.abs(min) * 0.5 || 0.5; return [min - d, max + d]; }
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
          label: s.label,
          stroke: PALETTE[k % PALETTE.length],
          width: 1.8,
          spanGaps: true,
          value: (u, v) => fmt(v),
          points: { show: s.x.length <= 64 },
          ...(ordered ? {} : { paths: inOrderPath }),
        })),
      ],
      legend: { live: true },
      cursor: { drag: { x: ordered, y: false } },
    };
    this.plot = new uPlot(opts, data, this.holder);
  }

  resize() {
    if (this.plot) this.plot.setSize(this.size());
  }

  // The plot canvas on white with the legend drawn under it.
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
    ctx.fillText(`${this.obj.name} · frame #${this.current.index} · t = ${fmt(this.current.time)}`, x, y);
    y += legend;
    if (this.series.length > 1) {
      this.series.forEach((s, k) => {
        ctx.fillStyle = PALETTE[k % PALETTE.length];
        ctx.fillRect(x, y - 2 * dpr, 16 * dpr, 3 * dpr);
        ctx.fillStyle = '#333';
        ctx.fillText(s.label, x + 20 * dpr, y);
        x += (ctx.measureText(s.label).width + 40 * dpr);
      });
    }
    return this.savePng(c);
  }

  async exportCsv() {
    const csv = new Csv('curve,time,x,y');
    this.series.forEach((s, k) => s.x.forEach((x, i) => csv.row(`${k + 1},${num(s.time)},${num(x)},${num(s.y[i])}`)));
    download(csv.blob(), `${this.stem()}.csv`);
  }

  destroy() {
    if (this.plot) this.plot.destroy();
    super.destroy();
  }
}
