// A field: heatmap, colorbar, contours and the value under the pointer.
import * as api from './api.js';
import { Panel } from './panel.js';
import { Heatmap } from './heatmap.js';
import { colorScale, survey } from './scale.js';
import { COLORMAPS } from './colormaps.js';
import { el, fmt, download, Csv, num, csvText, captioned } from './util.js';
import { frameAtTime, positionOf } from './runs.js';
import { ProbePlot } from './probe-plot.js';
import { FrameCache } from './frame-cache.js';
import { REDUCTIONS, DEFAULT_REDUCTION, windowFor, serves, blocksFor, blockLabel } from './field-window.js';
import { drawOutlines, lagKey } from './pieces.js';
import { missingMask, specialsOutside } from './missing.js';

// Contours are computed on at most CONTOUR_GRID points a side, one job per
// panel at a time and at most one every CONTOUR_INTERVAL ms.
const CONTOUR_GRID = 160;
const CONTOUR_INTERVAL = 60;
// Zoomed in, a field is fetched as the window it shows (and a margin) at the
// screen's resolution, whatever its size: single cells of any field can be
// reached, and a frame costs what the screen shows.
// Fetched fields kept for going back and forth.
const CACHED_FRAMES = 24;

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
    this.colormap = opts.cmap || 'auto';
    this.showContours = opts.contours !== false;
    this.lockedScale = opts.lock ? { lo: opts.lock[0], hi: opts.lock[1] } : null;
    this.log = !!opts.log;
    this.diff = opts.diff || '';
    this.showPieces = !!opts.pieces;
    this.reduce = REDUCTIONS[opts.reduce] ? opts.reduce : DEFAULT_REDUCTION;
    this.linthresh = opts.lin > 0 ? opts.lin : null;
    this.record = 0;
    this.cache = new FrameCache(CACHED_FRAMES);
    this.pointer = null;

    const cmap = colormapSelect((v) => {
      this.colormap = v;
      this.redraw();
      this.app.saveState();
    });
    cmap.value = this.colormap;
    this.tools.append(cmap);
    // Typed colour range: both ends fix the scale; the lock keeps the
    // current one.
    const rangeBox = el('span', { class: 'opt range' });
    this.minIn = el('input', { type: 'number', class: 'cmin', step: 'any', placeholder: 'min', 'aria-label': 'Colour minimum' });
    this.maxIn = el('input', { type: 'number', class: 'cmax', step: 'any', placeholder: 'max', 'aria-label': 'Colour maximum' });
    const typed = () => {
      const lo = parseFloat(this.minIn.value), hi = parseFloat(this.maxIn.value);
      if (Number.isFinite(lo) && Number.isFinite(hi) && lo < hi) this.lockedScale = { lo, hi };
      else if (this.minIn.value === '' && this.maxIn.value === '') this.lockedScale = null;
      else return;
      this.lockBox.checked = !!this.lockedScale;
      this.redraw();
      this.app.saveState();
    };
    this.minIn.addEventListener('change', typed);
    this.maxIn.addEventListener('change', typed);
    rangeBox.append(this.minIn, document.createTextNode('–'), this.maxIn);
    const lock = el('label', { class: 'opt' });
    this.lockBox = el('input', { type: 'checkbox', class: 'lock-range' });
    this.lockBox.checked = !!this.lockedScale;
    this.lockBox.addEventListener('change', () => {
      this.lockedScale = this.lockBox.checked && this.heatmap.scale ? { lo: this.heatmap.scale.lo, hi: this.heatmap.scale.hi } : null;
      this.redraw();
      this.app.saveState();
    });
    lock.append(this.lockBox, document.createTextNode(' Fix'));
    lock.title = 'Keep the colour range while the frames change';
    const logL = el('label', { class: 'opt' });
    const logBox = el('input', { type: 'checkbox', class: 'log' });
    logBox.checked = this.log;
    logBox.addEventListener('change', () => {
      this.log = logBox.checked;
      this.redraw();
      this.app.saveState();
    });
    logL.append(logBox, document.createTextNode(' Log'));
    // The linear threshold of the symmetric-log scale (signed data, Log):
    // empty for the default, the smallest non-zero |value|.
    this.linIn = el('input', { type: 'number', class: 'linthresh', step: 'any', min: '0', placeholder: 'lin. ±', 'aria-label': 'Symmetric-log linear threshold', title: 'Symmetric log: linear within ± this of zero (empty: the smallest non-zero |value|)' });
    if (this.linthresh) this.linIn.value = String(this.linthresh);
    this.linIn.addEventListener('change', () => {
      const c = parseFloat(this.linIn.value);
      if (c > 0 && Number.isFinite(c)) this.linthresh = c;
      else if (this.linIn.value === '') this.linthresh = null;
      else return;
      this.redraw();
      this.app.saveState();
    });
    logL.append(this.linIn);
    const cont = el('label', { class: 'opt' });
    const contBox = el('input', { type: 'checkbox', class: 'contours' });
    contBox.checked = this.showContours;
    contBox.addEventListener('change', () => {
      this.showContours = contBox.checked;
      if (!this.showContours) this.heatmap.setContours(null);
      this.redraw();
      this.app.saveState();
    });
    cont.append(contBox, document.createTextNode(' Contours'));
    // A frame assembled from the pieces of a parallel run: outline each
    // piece, coloured by how long after the frame's first piece it came. Only
    // on objects that came in pieces.
    this.piecesOpt = el('label', { class: 'opt pieces' });
    const piecesBox = el('input', { type: 'checkbox', class: 'show-pieces' });
    piecesBox.checked = this.showPieces;
    piecesBox.addEventListener('change', () => {
      this.showPieces = piecesBox.checked;
      this.cache.clear();
      this.reload();
      this.app.saveState();
    });
    this.piecesOpt.append(piecesBox, document.createTextNode(' Pieces'));
    this.piecesOpt.title = "Outline the pieces of the parallel run, coloured by their arrival after the frame's first piece (key under the map)";
    this.piecesOpt.hidden = true;
    // Difference: this frame minus another.
    this.diffSel = el('select', { class: 'diff', 'aria-label': 'Difference' });
    this.diffSel.addEventListener('change', () => {
      let v = this.diffSel.value;
      if (v === 'frame') {
        const k = this.current ? this.current.index : 0;
        v = `frame:${k}`;
      }
      this.setDiff(v);
    });
    this.recordSel = el('select', { class: 'record', 'aria-label': 'Record' });
    this.recordSel.hidden = true;
    this.recordSel.addEventListener('change', () => {
      this.record = Number(this.recordSel.value);
      this.reload();
    });
    const overTime = el('button', { type: 'button', class: 'probe-summary', title: "The field's minimum, maximum and mean over every frame of the run" }, 'Min/max over time');
    overTime.addEventListener('click', () => {
      this.probe.kindSel.value = 'summary';
      this.probe.summary = true;
      this.probe.open(this.probe.point, this.probe.label);
    });
    // Zoom linked with the other linked field panels of the same shape.
    this.linkZoom = !!opts.link;
    const linkL = el('label', { class: 'opt', title: 'Zoom and pan together with the other linked fields of the same shape' });
    this.linkBox = el('input', { type: 'checkbox', class: 'link-zoom' });
    this.linkBox.checked = this.linkZoom;
    this.linkBox.addEventListener('change', () => {
      this.linkZoom = this.linkBox.checked;
      if (this.linkZoom) this.app.linkZoomTo(this);
      this.app.saveState();
    });
    linkL.append(this.linkBox, document.createTextNode(' Link zoom'));
    // How a block of a field larger than the screen becomes one pixel.
    this.reduceSel = el('select', { class: 'reduce', 'aria-label': 'Reduction', title: 'How a block of a field larger than the map becomes one pixel' });
    for (const [k, label] of Object.entries(REDUCTIONS)) this.reduceSel.append(el('option', { value: k }, `Blocks: ${label}`));
    this.reduceSel.value = this.reduce;
    this.reduceSel.addEventListener('change', () => {
      this.reduce = this.reduceSel.value;
      this.cache.clear();
      this.reload();
      this.app.saveState();
    });
    this.tools.append(rangeBox, lock, logL, cont, linkL, this.piecesOpt, this.diffSel, this.recordSel, this.reduceSel, overTime);
    this.fillDiffChoice();

    this.heatmap = new Heatmap(this.body, {
      xLabel: 'x',
      yLabel: 'y',
      zoomable: true,
      gpu: app.gpu || 'auto',
      overlay: (ctx, m, dpr) => this.drawPieces(ctx, m, dpr),
      onView: (view) => {
        if (this.linkZoom && !this.linking) this.app.linkZoom(this, view);
        this.refreshReadout();
        this.app.saveState();
        // The values held no longer serve the view (another window, or
        // blocks coarser than the screen now needs): fetch what does.
        if (this.frameMeta && !serves(this.frameMeta.got, this.request())) this.reload();
      },
    });
    if (opts.zoom) this.heatmap.view = { x0: opts.zoom[0], x1: opts.zoom[1], y0: opts.zoom[2], y1: opts.zoom[3] };
    if (this.height) this.heatmap.opts.maxCssHeight = this.height;
    this.readout = el('div', { class: 'readout' }, 'Point at the map to read a value, click for its value over time; the wheel zooms, dragging pans.');
    this.body.after(this.readout);
    // A partial frame says so beside the title, as it is drawn.
    this.partialBadge = el('span', { class: 'badge partial-badge' }, 'PARTIAL');
    this.partialBadge.hidden = true;
    this.kindEl.after(this.partialBadge);
    this.lagKeyBox = el('div', { class: 'lag-key-box' });
    this.lagKeyBox.hidden = true;
    this.body.after(this.lagKeyBox);
    this.heatmap.canvas.addEventListener('pointermove', (e) => {
      this.pointer = { clientX: e.clientX, clientY: e.clientY };
      this.hover(this.pointer);
    });
    this.heatmap.canvas.addEventListener('pointerleave', () => {
      this.pointer = null;
      this.readout.textContent = '\u00a0';
    });
    // A click (not a drag) opens the value at that point over time.
    this.probe = new ProbePlot(this, this.readout);
    let down = null;
    this.heatmap.canvas.addEventListener('pointerdown', (e) => (down = { x: e.clientX, y: e.clientY }));
    this.heatmap.canvas.addEventListener('pointerup', (e) => {
      const p = down && Math.abs(e.clientX - down.x) + Math.abs(e.clientY - down.y) < 3 ? this.heatmap.locate(e) : null;
      down = null;
      if (!p) return;
      // Named by the grid point probed (the centre of a block when reduced).
      const at = this.frameMeta && !this.frameMeta.reduced ? ` [i = ${p.i}, j = ${p.j}]` : '';
      this.probe.open({ x: p.x, y: p.y }, `x = ${fmt(p.x)}, y = ${fmt(p.y)}${at}`);
    });
    if (opts.probe) this.probe.restore(opts.probe);
  }

  // Keys for this panel: zoom about the centre of the view, pan by a tenth of
  // it, the whole field, the value at the centre over time.
  onPanelKey(action, dx = 0, dy = 0) {
    const h = this.heatmap;
    if (!h.data) return;
    const v = h.shown();
    const cx = (v.x0 + v.x1) / 2, cy = (v.y0 + v.y1) / 2;
    const w = v.x1 - v.x0, ht = v.y1 - v.y0;
    if (action === 'zoom') {
      const f = dx > 0 ? 1 / 1.25 : 1.25;
      h.setView({ x0: cx - (w * f) / 2, x1: cx + (w * f) / 2, y0: cy - (ht * f) / 2, y1: cy + (ht * f) / 2 });
    } else if (action === 'pan' && h.view) {
      h.setView({ x0: v.x0 + dx * w * 0.1, x1: v.x1 + dx * w * 0.1, y0: v.y0 + dy * ht * 0.1, y1: v.y1 + dy * ht * 0.1 });
    } else if (action === 'whole') h.setView(null);
    else if (action === 'probe') {
      const { plot, dpr } = h.geom;
      const r = h.canvas.getBoundingClientRect();
      const p = h.locate({ clientX: r.left + (plot.x + plot.w / 2) / dpr, clientY: r.top + (plot.y + plot.h / 2) / dpr });
      if (p) this.probe.open({ x: p.x, y: p.y }, this.probeLabel({ x: p.x, y: p.y }));
    } else if (action === 'close-probe') this.probe.close();
  }

  // How a probed point is named: its coordinates and grid indices.
  probeLabel({ x, y }) {
    const m = this.frameMeta;
    const name = `x = ${fmt(x)}, y = ${fmt(y)}`;
    if (!m || m.reduced || m.rec.bbox.some((v) => v === null)) return name;
    const { nx, ny, bbox } = m.rec;
    const idx = (v, a, b, n) => (n > 1 && b !== a ? Math.min(n - 1, Math.max(0, Math.round(((v - a) / (b - a)) * (n - 1)))) : 0);
    return `${name} [i = ${idx(x, bbox[0], bbox[1], nx)}, j = ${idx(y, bbox[2], bbox[3], ny)}]`;
  }

  viewState() {
    const v = super.viewState();
    if (this.colormap !== 'auto') v.cmap = this.colormap;
    if (this.lockedScale) v.lock = [this.lockedScale.lo, this.lockedScale.hi];
    if (this.log) v.log = true;
    if (!this.showContours) v.contours = false;
    if (this.showPieces) v.pieces = true;
    if (this.diff) v.diff = this.diff;
    if (this.reduce !== DEFAULT_REDUCTION) v.reduce = this.reduce;
    if (this.linthresh) v.lin = this.linthresh;
    if (this.linkZoom) v.link = true;
    const probe = this.probe.viewState();
    if (probe) v.probe = probe;
    const z = this.heatmap.view;
    if (z) v.zoom = [z.x0, z.x1, z.y0, z.y1];
    return v;
  }

  fillDiffChoice() {
    const opts = [el('option', { value: '' }, 'No difference'), el('option', { value: 'prev' }, '− previous frame')];
    if (this.diff.startsWith('frame:')) opts.push(el('option', { value: this.diff }, `− frame #${this.diff.slice(6)}`));
    else opts.push(el('option', { value: 'frame' }, '− this frame (held)'));
    for (const r of this.obj.runs || []) opts.push(el('option', { value: `run:${r.run}` }, `− same time in run ${r.run}`));
    if (this.diff.startsWith('run:') && !opts.some((o) => o.value === this.diff)) opts.push(el('option', { value: this.diff }, `− run ${this.diff.slice(4)}`));
    this.diffSel.replaceChildren(...opts);
    this.diffSel.value = this.diff;
  }

  runsChanged() {
    super.runsChanged();
    if (this.diffSel && this.diffSel.options.length !== (this.obj.runs || []).length + 3) this.fillDiffChoice();
  }

  setDiff(v) {
    this.diff = v;
    this.fillDiffChoice();
    this.reload();
    this.app.saveState();
  }

  // The frame subtracted from f in the difference view, or null.
  diffFrame(f) {
    const d = this.diff;
    if (!d) return null;
    const fr = this.obj.frames;
    if (d === 'prev') {
      const k = positionOf(fr, f.index);
      return k > 0 ? fr[k - 1] : f;
    }
    if (d.startsWith('frame:')) {
      const idx = Number(d.slice(6));
      return fr.find((x) => x.index === idx) || { index: idx, time: null };
    }
    const run = this.obj.runs.find((r) => r.run === Number(d.slice(4)));
    if (!run) throw new Error(`run ${d.slice(4)} is not kept`);
    return frameAtTime(run.frames, f.time);
  }

  // The field at the canvas resolution, rounded up to a multiple of 64 so
  // that small changes of size reuse what was fetched.
  maxSide() {
    return Math.min(4096, Math.max(64, Math.ceil(this.heatmap.resolution() / 64) * 64));
  }

  // What to ask for now: the window the view shows (null unzoomed), at the
  // screen's resolution, and the blocks that makes.
  request() {
    const rec = this.frameMeta && this.frameMeta.rec;
    const side = this.maxSide();
    const small = rec && rec.nx <= side && rec.ny <= side;
    const win = rec && !small && this.heatmap.zoomFactor() > 1 ? windowFor(rec, this.heatmap.view) : null;
    const b = rec ? blocksFor(rec, win, side) : { fx: 1, fy: 1 };
    return { side, win, fx: b.fx, fy: b.fy };
  }

  async fetchFrame(f, req = this.request()) {
    const w = req.win;
    const key = `${f.index}/${this.record}/${req.side}/${this.reduce}/${w ? [w.i0, w.i1, w.j0, w.j1].join(',') : ''}`;
    const record = this.record;
    const reduce = this.reduce;
    return this.cache.take(key, async () => {
      // The records' metadata comes with the event or the frame list, when
      // the server sends it; else it is asked for beside the values.
      // An assembled frame's list of pieces comes only with the frame itself:
      // asked for when outlined, and for a partial frame (its missing points).
      const known = Array.isArray(f.records) && !(f.pieces && (this.showPieces || f.partial)) ? { index: f.index, run: f.run, time: f.time, received: f.received, records: f.records, partial: f.partial, pieces: f.pieces } : null;
      const [meta, data] = await Promise.all([
        known || api.frame(this.obj.path, f.index, false),
        api.recordValues(this.obj.path, f.index, record, req.side, { reduce, win: w }).catch((e) => e),
      ]);
      return { meta, data };
    }, (hit) => !(hit.data instanceof Error));
  }

  prefetch(f) {
    return this.fetchFrame(f).catch(() => {});
  }

  async load(f) {
    const req = this.request();
    const { meta, data } = await this.fetchFrame(f, req);
    const other = this.diffFrame(f);
    const base = other ? await this.fetchFrame(other, req) : null;
    this.fetchedAt = Date.now();
    const recs = meta.records || [];
    this.updateRecordChoice(recs);
    const rec = recs[this.record];
    if (!rec || rec.type !== 'field') throw new Error(rec ? `record ${this.record} is a ${rec.type}, not a field` : 'this frame has no records');
    if (data instanceof Error) throw data;
    const nx = data.nx ?? rec.nx, ny = data.ny ?? rec.ny;
    if (!(nx > 0 && ny > 0) || data.values.length < nx * ny) throw new Error('this field has no values');
    let values = data.values;
    let diffOf = null;
    if (base) {
      if (base.data instanceof Error) throw new Error(`frame #${other.index} to subtract: ${base.data.message}`);
      const bw = base.data.win, dw = data.win;
      const sameWindow = !bw === !dw && (!bw || (bw.i0 === dw.i0 && bw.i1 === dw.i1 && bw.j0 === dw.j0 && bw.j1 === dw.j1));
      if (base.data.nx !== data.nx || base.data.ny !== data.ny || !sameWindow || base.data.values.length < nx * ny) {
        throw new Error(`frame #${other.index} has another shape; no difference`);
      }
      values = new Float32Array(nx * ny);
      for (let q = 0; q < nx * ny; q++) values[q] = data.values[q] - base.data.values[q];
      diffOf = other;
    }
    // The window held, when it is not the whole field.
    const win = data.win && (data.win.i0 > 0 || data.win.j0 > 0 || data.win.i1 < rec.nx || data.win.j1 < rec.ny) ? data.win : null;
    const fx = data.fx || 1, fy = data.fy || 1;
    const reduced = fx > 1 || fy > 1 || (!data.win && (nx !== rec.nx || ny !== rec.ny));
    const got = { win, fx, fy };
    // The points no piece covered, in the points shown: the field's own
    // blocks when reduced, counted from the window's first point.
    let missing = null;
    if (meta.partial && Array.isArray(meta.piece_list)) {
      const o = win || { i0: 0, j0: 0 };
      const bx = data.fx || (nx !== rec.nx ? Math.ceil(rec.nx / nx) : 1);
      const by = data.fy || (ny !== rec.ny ? Math.ceil(rec.ny / ny) : 1);
      const shifted = meta.piece_list.map((q) => ({ ...q, i0: q.i0 - o.i0, j0: q.j0 - o.j0 }));
      missing = missingMask(shifted, nx, ny, bx, by).mask;
    }
    this.frameMeta = { meta, rec, reduced, nx, ny, diffOf, got, reduce: data.reduce || this.reduce, missing };
    if (meta.pieces) this.cameInPieces = true;
    this.piecesOpt.hidden = !this.cameInPieces;
    this.root.dataset.partial = String(!!meta.partial);
    this.partialBadge.hidden = !meta.partial;
    this.partialBadge.title = meta.partial ? `Pieces missing: ${meta.cells ?? '?'} of ${meta.cells_total ?? '?'} points came; the others are hatched` : '';
    this.showLagKey();
    this.values = values;
    this.draw();
    // A zoom restored from the address is known before the field's size:
    // fetch what the view needs now that it is.
    if (!serves(got, this.request())) setTimeout(() => this.reload(), 0);
  }

  // What the map shows of the field: "max of 28 × 28 blocks", or ''.
  blocksShown() {
    const m = this.frameMeta;
    return m && m.got ? blockLabel(m.reduce, m.got.fx, m.got.fy) : '';
  }

  // The shape zoom is linked by: nx x ny of the record shown.
  shape() {
    const rec = this.frameMeta && this.frameMeta.rec;
    return rec ? `${rec.nx}x${rec.ny}` : null;
  }

  // Shows the part of its box that `view` shows of `box` (both
  // { x0, x1, y0, y1 }; null: the whole box), without linking further.
  showLinked(view, box) {
    const d = this.heatmap.data;
    if (!d) return;
    let v = null;
    if (view) {
      const fx = (x) => d.x.lo + ((x - box.x0) / (box.x1 - box.x0)) * (d.x.hi - d.x.lo);
      const fy = (y) => d.y.lo + ((y - box.y0) / (box.y1 - box.y0)) * (d.y.hi - d.y.lo);
      v = { x0: fx(view.x0), x1: fx(view.x1), y0: fy(view.y0), y1: fy(view.y1) };
    }
    this.linking = true;
    try {
      this.heatmap.setView(v);
    } finally {
      this.linking = false;
    }
  }

  recordCount() {
    const recs = this.frameMeta && this.frameMeta.meta.records;
    return Array.isArray(recs) ? recs.length : 0;
  }

  describe() {
    const m = this.frameMeta;
    if (!m) return '';
    const d = m.diffOf ? ` · minus #${m.diffOf.index}` : '';
    const meta = m.meta;
    let p = '';
    if (meta.pieces) {
      p = ` · ${meta.pieces} pieces`;
      if (meta.partial) {
        const cells = meta.cells !== undefined ? `, ${meta.cells} of ${meta.cells_total} points` : '';
        p += ` · PARTIAL (missing points hatched${cells})`;
      }
    }
    const blocks = this.blocksShown();
    const shown = m.reduced ? ` (shown ${m.nx}×${m.ny}${blocks ? `: ${blocks}` : ''})` : m.got && m.got.win ? ' (window)' : '';
    return `${m.rec.nx}×${m.rec.ny}${shown}${d}${p}`;
  }

  // The outlines of the frame's pieces, each around the cells it covered,
  // coloured by lag (pieces.js).
  drawPieces(ctx, m, dpr) {
    const fm = this.frameMeta;
    const list = this.showPieces && fm && fm.meta.piece_list;
    if (!list || !list.length) return;
    const { nx, ny, bbox } = fm.rec;
    if (!(nx > 0 && ny > 0) || bbox.some((v) => v === null)) return;
    drawOutlines(ctx, m, list, nx, ny, bbox, this.app.pieceTimeoutMs, dpr);
  }

  // The key of the lag colours, while the pieces are outlined.
  showLagKey() {
    const list = this.showPieces && this.frameMeta && this.frameMeta.meta.piece_list;
    this.lagKeyBox.hidden = !(list && list.length);
    if (this.lagKeyBox.hidden) return;
    const slowest = Math.max(...list.map((p) => p.lag_ms || 0));
    this.lagKeyBox.replaceChildren(lagKey(this.app.pieceTimeoutMs, slowest));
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
    const sv = survey(this.values, m.nx * m.ny);
    const centred = !!m.diffOf;
    const scale = colorScale(sv.range, centred && this.colormap === 'auto' ? 'diverging' : this.colormap, {
      log: this.log,
      fixed: this.lockedScale ? [this.lockedScale.lo, this.lockedScale.hi] : null,
      minPositive: sv.minPositive,
      minAbs: sv.minAbs,
      centred,
      linthresh: this.linthresh,
    });
    this.linIn.hidden = !scale.symlog;
    if (scale.symlog && !this.linIn.matches(':focus')) this.linIn.placeholder = `lin. ±${fmt(+scale.symlog.toPrecision(3))}`;
    if (!this.minIn.matches(':focus') && !this.maxIn.matches(':focus')) {
      this.minIn.value = this.lockedScale ? String(this.lockedScale.lo) : '';
      this.maxIn.value = this.lockedScale ? String(this.lockedScale.hi) : '';
      this.minIn.placeholder = fmt(scale.lo);
      this.maxIn.placeholder = fmt(scale.hi);
    }
    const bbox = m.rec.bbox.map((v) => (v === null ? NaN : v));
    const w = m.got && m.got.win;
    const grid = w ? { nx: m.rec.nx, ny: m.rec.ny, i0: w.i0, j0: w.j0, fx: m.got.fx, fy: m.got.fy } : null;
    // The NaN of missing points is not data: keyed as missing, not as NaN.
    const specials = m.missing ? specialsOutside(this.values, m.nx * m.ny, m.missing) : { nan: sv.nan, posInf: sv.posInf, negInf: sv.negInf };
    this.heatmap.set({ values: this.values, nx: m.nx, ny: m.ny, bbox, grid, specials, missing: m.missing }, scale);
    this.heatmap.canvas.dataset.blocks = this.blocksShown();
    if (this.heatmap.view && this.opts.zoom) this.opts.zoom = null;
    // A single row or column has no lines to draw.
    if (this.showContours && sv.range && m.nx > 1 && m.ny > 1) this.requestContours();
    else if (!this.showContours) this.heatmap.setContours(null);
    this.refreshReadout();
  }

  redraw() {
    if (!this.frameMeta) return;
    this.showLagKey();
    this.draw();
  }

  refreshReadout() {
    if (this.pointer) this.hover(this.pointer);
  }

  // One contour job per panel at a time, started at most every
  // CONTOUR_INTERVAL ms: frames that come faster are skipped (the newest one
  // is always done). The lines drawn stay until the next ones are ready.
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
      if (this.showContours && this.heatmap.data && this.heatmap.data.nx === job.nx && this.heatmap.data.ny === job.ny) {
        this.heatmap.setContours(levels);
      }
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
    const blocks = this.blocksShown();
    const idx = m.reduced ? ` (${blocks || 'block'}${m.got && m.got.win ? ` near i = ${p.i}, j = ${p.j}` : ''})` : ` [i = ${p.i}, j = ${p.j}]`;
    const v = Number.isNaN(p.value) ? 'NaN' : p.value === Infinity ? '+∞' : p.value === -Infinity ? '−∞' : fmt(p.value);
    const what = m.diffOf ? `difference ${v}` : `value ${v}`;
    this.readout.textContent = `x = ${fmt(p.x)}, y = ${fmt(p.y)}: ${what}${idx}`;
  }

  plotHeight() {
    return this.heatmap.geom ? this.heatmap.geom.cssH : 300;
  }

  resize() {
    // A height set by hand bounds the map's; else at most 560 px.
    this.heatmap.opts.maxCssHeight = this.height || 560;
    this.heatmap.draw();
    // Grown beyond what was fetched: fetch again.
    if (this.frameMeta && !serves(this.frameMeta.got, this.request())) this.reload();
  }

  // The view with a caption: the object's name, frame and time.
  exportPng() {
    const f = this.current;
    const m = this.frameMeta;
    const d = m && m.diffOf ? ` minus frame #${m.diffOf.index}` : '';
    return this.savePng(captioned(this.heatmap.canvas, `${this.obj.name} · frame #${f.index} · run ${f.run} · t = ${fmt(f.time)}${d}`));
  }

  // The full-resolution values of the frame shown: i, j, x, y, value.
  async exportCsv() {
    const f = this.current;
    if (!f) return;
    const rec = this.frameMeta.rec;
    const { values } = await api.recordValues(this.obj.path, f.index, this.record, 0);
    const { nx, ny } = rec;
    const [x0, x1, y0, y1] = rec.bbox;
    const csv = new Csv('object,frame,time,i,j,x,y,value');
    const lead = `${csvText(this.obj.name)},${f.index},${num(f.time)}`;
    for (let i = 0; i < nx; i++) {
      const x = nx > 1 ? x0 + ((x1 - x0) * i) / (nx - 1) : x0;
      for (let j = 0; j < ny; j++) {
        const y = ny > 1 ? y0 + ((y1 - y0) * j) / (ny - 1) : y0;
        csv.row(`${lead},${i},${j},${num(x)},${num(y)},${num(values[i * ny + j])}`);
      }
    }
    download(csv.blob(), `${this.stem()}.csv`);
  }
}
