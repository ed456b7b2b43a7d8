// Values over time: the value at one point of a field (or one position of a
// curve) in every frame of a run, and the record's minimum, maximum and mean
// per frame, drawn over the frames' time stamps. The server reads them from
// its history and its recording (the probe endpoint); the page never fetches
// the frames themselves for this.
import uPlot from 'uplot';
import * as api from './api.js';
import { el, fmt, ticks } from './util.js';

const SPECIAL = { NaN: NaN, Infinity: Infinity, '-Infinity': -Infinity };

// The answer's columns with its non-finite values put back (JSON has null
// for them; "special" names each).
export function probeColumns(a) {
  const value = Array.isArray(a.value) ? a.value.map((v) => (v === null ? null : v)) : null;
  if (value) for (const [k, kind] of a.special || []) if (k in value && kind in SPECIAL) value[k] = SPECIAL[kind];
  const missing = new Map((a.missing || []).map(([k, why]) => [k, why]));
  return { frames: a.frames, time: a.time, value, min: a.min, max: a.max, mean: a.mean, missing, next: a.next };
}

// Every page of a probe, joined (a run longer than the server's page).
export async function probeAll(path, params, maxPages = 20) {
  let from = null;
  const cols = { frames: [], time: [], value: [], min: [], max: [], mean: [], missing: new Map() };
  for (let page = 0; page < maxPages; page++) {
    const a = probeColumns(await api.probe(path, from === null ? params : { ...params, from }));
    const off = cols.frames.length;
    for (const [k, why] of a.missing) cols.missing.set(off + k, why);
    for (const key of ['frames', 'time', 'value', 'min', 'max', 'mean']) if (a[key]) cols[key].push(...a[key]);
    if (a.next === null || a.next === undefined) break;
    from = a.next;
  }
  return cols;
}

const plain = (v) => (v === null || v === undefined || !Number.isFinite(v) ? null : v);

// Ticks about every TICK_SPACING CSS pixels, about MIN_TICKS an axis at least.
const TICK_SPACING = 30;
const MIN_TICKS = 5;
const MARKER = '#d97706';

export class ProbePlot {
  // panel: the field or curve panel it belongs to; placed after `after`.
  constructor(panel, after) {
    this.panel = panel;
    this.point = null;
    this.summary = false;
    this.root = el('div', { class: 'probe' });
    this.root.hidden = true;
    const head = el('div', { class: 'probe-head' });
    this.title = el('span', { class: 'probe-title' });
    this.kindSel = el('select', { class: 'probe-of', 'aria-label': 'Probe of' });
    this.kindSel.append(el('option', { value: 'value' }, 'value at the point'), el('option', { value: 'summary' }, 'min, max, mean'));
    this.kindSel.addEventListener('change', () => {
      this.summary = this.kindSel.value === 'summary';
      this.load();
    });
    const close = el('button', { type: 'button', class: 'probe-close', title: 'Close the plot over time (Esc on the map)', 'aria-label': 'Close' }, '×');
    close.addEventListener('click', () => this.close());
    head.append(this.title, this.kindSel, close);
    this.holder = el('div', { class: 'probe-plot' });
    this.status = el('div', { class: 'probe-status' });
    this.root.append(head, this.holder, this.status);
    after.after(this.root);
  }

  // point: { x, y } (field), { x } (curve), or { i, j, k }; label: how the
  // point is named in the title.
  open(point, label) {
    this.pending = null;
    this.point = point;
    this.label = label;
    this.root.hidden = false;
    this.panel.app.saveState();
    return this.load();
  }

  // What the address keeps: 'summary', the point as [x] or [x, y], or
  // nothing when closed.
  viewState() {
    if (this.root.hidden) return this.pending ? this.pending.state : undefined;
    if (this.summary) return 'summary';
    const p = this.point;
    if (!p || !Number.isFinite(p.x)) return undefined;
    return Number.isFinite(p.y) ? [p.x, p.y] : [p.x];
  }

  // Opens what the address kept once the panel has drawn its first frame
  // (the plot follows that frame's run).
  restore(state) {
    if (state === 'summary') this.pending = { state, point: null, label: '' };
    else if (Array.isArray(state)) {
      const [x, y] = state;
      const label = state.length === 2 ? `x = ${fmt(x)}, y = ${fmt(y)}` : `x = ${fmt(x)}`;
      this.pending = { state, point: state.length === 2 ? { x, y } : { x }, label };
    }
  }

  // Run shown by the panel now: the plot follows it.
  runShown() {
    const f = this.panel.current;
    return f && Number.isInteger(f.run) ? f.run : null;
  }

  async load() {
    if (!this.point && !this.summary) return;
    const run = this.runShown();
    const params = { record: this.panel.record || 0 };
    if (run !== null) params.run = run;
    if (this.summary) params.of = 'summary';
    else Object.assign(params, this.point);
    const ticket = (this.ticket = (this.ticket || 0) + 1);
    this.status.textContent = 'loading…';
    this.root.dataset.state = 'loading';
    try {
      const cols = await probeAll(this.panel.obj.path, params);
      if (ticket !== this.ticket) return;
      this.cols = cols;
      this.run = run;
      this.draw();
      const n = cols.frames.length;
      const gaps = cols.missing.size ? ` · ${cols.missing.size} without a value` : '';
      this.status.textContent = `${n} frame${n === 1 ? '' : 's'} of run ${run ?? '–'}${gaps}`;
      this.root.dataset.state = 'ready';
    } catch (e) {
      if (ticket !== this.ticket) return;
      this.status.textContent = e && e.message ? e.message : String(e);
      this.root.dataset.state = 'error';
    }
  }

  draw() {
    const c = this.cols;
    const name = this.panel.obj.name;
    this.title.textContent = this.summary ? `${name}: min, max and mean over time` : `${name} at ${this.label} over time`;
    // For tests and for reading off: the values as the server gave them.
    this.root.dataset.frames = JSON.stringify(c.frames);
    this.root.dataset.values = JSON.stringify(this.summary ? { min: c.min, max: c.max, mean: c.mean } : c.value.map((v) => (Number.isFinite(v) ? v : String(v))));
    // Time stamps when every frame has one and they rise; else frame numbers.
    const byTime = c.time.every((t, k) => Number.isFinite(t) && (k === 0 || t > c.time[k - 1]));
    const x = byTime ? c.time : c.frames;
    this.byTime = byTime;
    const series = this.summary
      ? [
          { label: 'min', stroke: '#1f77b4', data: c.min.map(plain) },
          { label: 'max', stroke: '#d62728', data: c.max.map(plain) },
          { label: 'mean', stroke: '#2ca02c', data: c.mean.map(plain) },
        ]
      : [{ label: 'value', stroke: '#1f77b4', data: c.value.map(plain) }];
    const width = Math.max(240, Math.min(900, this.panel.body.clientWidth || 480));
    const height = 200;
    const yLabel = this.summary ? 'value (min, max, mean)' : 'value';
    this.root.dataset.ylabel = yLabel;
    // Round ticks, enough of them to read a value off.
    const splits = (axis, px) => (u, _k, lo, hi) => {
      const t = lo === hi ? [lo] : ticks(lo, hi, Math.max(MIN_TICKS, Math.floor(px / TICK_SPACING)));
      this.root.dataset[axis] = JSON.stringify(t);
      return t;
    };
    const values = (u, t) => t.map(fmt);
    const opts = {
      width,
      height,
      scales: { x: { time: false } },
      axes: [
        { label: byTime ? 't' : 'frame', stroke: '#333', grid: { stroke: '#eee' }, splits: splits('xticks', width * 0.8), values },
        { label: yLabel, stroke: '#333', grid: { stroke: '#eee' }, size: 60, splits: splits('yticks', height * 0.6), values },
      ],
      // The time the panel shows, as a vertical line.
      hooks: { draw: [(u) => this.drawMarker(u)] },
      series: [
        { label: byTime ? 't' : 'frame', value: (u, v) => fmt(v) },
        ...series.map((s) => ({ label: s.label, stroke: s.stroke, width: 1.6, spanGaps: false, value: (u, v) => fmt(v), points: { show: x.length <= 64 } })),
      ],
      legend: { live: true },
    };
    if (this.plot) this.plot.destroy();
    this.plot = new uPlot(opts, [x, ...series.map((s) => s.data)], this.holder);
  }

  // Where the panel's frame lies on the x axis: its time, or its number.
  markerX() {
    const f = this.panel.current;
    if (!f) return null;
    const x = this.byTime ? f.time : f.index;
    return Number.isFinite(x) ? x : null;
  }

  drawMarker(u) {
    const x = this.markerX();
    this.root.dataset.marker = x === null ? '' : String(x);
    if (x === null) return;
    const px = u.valToPos(x, 'x', true);
    const { left, top, width, height } = u.bbox;
    if (!(px >= left && px <= left + width)) return;
    const ctx = u.ctx;
    ctx.save();
    ctx.strokeStyle = MARKER;
    ctx.lineWidth = Math.max(1, 1.5 * devicePixelRatio);
    ctx.beginPath();
    ctx.moveTo(px, top);
    ctx.lineTo(px, top + height);
    ctx.stroke();
    ctx.restore();
  }

  // The panel drew a frame: the marker moves, and the plot follows the
  // panel to another run.
  frameShown() {
    if (this.pending) {
      const { point, state } = this.pending;
      const label = (point && this.panel.probeLabel && this.panel.probeLabel(point)) || this.pending.label;
      this.pending = null;
      if (state === 'summary') {
        this.summary = true;
        this.kindSel.value = 'summary';
      }
      this.open(point, label);
      return;
    }
    if (this.root.hidden) return;
    if (this.runShown() !== this.run) this.load();
    else if (this.plot) this.plot.redraw(false, false);
  }

  // Closing ends the summary too: the next click on the map asks for the
  // value at the point again.
  close() {
    this.root.hidden = true;
    this.point = null;
    this.summary = false;
    this.kindSel.value = 'value';
    this.panel.app.saveState();
    this.ticket = (this.ticket || 0) + 1;
    if (this.plot) this.plot.destroy();
    this.plot = null;
  }
}
