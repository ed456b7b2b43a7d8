// A panel shows one object at one frame. Frame changes may come faster than
// the server answers: a panel loads at most one frame at a time and then goes
// straight to the newest one wanted, skipping the ones in between.
import * as api from './api.js';
import { positionOf } from './runs.js';
import { el, fmt, download, fileStem, fileName, shortName } from './util.js';
import { MAX_RUN_NAME } from './url-state.js';

// Draw times for measurements: { path, index, received, seen, drawn } in ms
// since the Unix epoch (the server's "received" is on the same clock; seen is
// when the page heard of the frame, undefined for frames of the history).
const draws = (window.__zorvDraws = window.__zorvDraws || []);

// Plot heights the corner handle allows (CSS pixels).
export const MIN_PLOT_HEIGHT = 120;
export const MAX_PLOT_HEIGHT = 2000;
const PANEL_DRAG = 'application/x-zorv-panel';

export class Panel {
  // opts: the view options restored from the address (see url-state.js).
  constructor(app, obj, opts = {}) {
    this.app = app;
    this.obj = obj;
    this.opts = opts;
    this.wanted = null;
    this.shown = null;
    this.busy = false;
    this.drawn = 0;
    // null: the newest run, followed; else the number of the run chosen.
    this.runChoice = Number.isInteger(opts.run) ? opts.run : null;
    this.root = el('section', { class: `panel panel-${obj.kind}` });
    this.root.dataset.path = obj.path;
    this.root.dataset.kind = obj.kind;
    const head = el('header', { class: 'panel-head' });
    this.titleEl = el('h2', { class: 'panel-title' }, shortName(obj.name, 40));
    this.titleEl.title = obj.name;
    this.kindEl = el('span', { class: 'badge' }, obj.kind);
    this.infoEl = el('span', { class: 'panel-info' }, 'loading…');
    const tools = el('div', { class: 'panel-tools' });
    this.tools = el('div', { class: 'panel-options' });
    const png = el('button', { type: 'button', class: 'export-png', title: 'Save the current view as PNG' }, 'PNG');
    const csv = el('button', { type: 'button', class: 'export-csv', title: "Save the current frame's values as CSV" }, 'CSV');
    // The frame's records as .npy and the object as NetCDF, straight from the server.
    this.dataLinks = el('span', { class: 'export-data' });
    const close = el('button', { type: 'button', class: 'close', title: 'Hide this object', 'aria-label': 'Hide' }, '×');
    png.addEventListener('click', () => this.exportPng().catch((e) => this.fail(e)));
    csv.addEventListener('click', () => this.exportCsv().catch((e) => this.fail(e)));
    close.addEventListener('click', () => app.hide(obj.path));
    tools.append(png, csv, this.dataLinks, close);
    this.runSel = el('select', { class: 'run', 'aria-label': 'Run' });
    this.runSel.hidden = true;
    // Names given to runs in this page (kept in the address), and the run
    // shown: its frames and when it started.
    this.runNames = opts.names ? { ...opts.names } : {};
    this.runInfo = el('span', { class: 'run-info' });
    this.runNameIn = el('input', { type: 'text', class: 'run-name', maxlength: String(MAX_RUN_NAME), placeholder: 'name this run', 'aria-label': 'Name of the run shown' });
    this.runNameIn.addEventListener('change', () => {
      const f = this.current;
      if (!f || !Number.isInteger(f.run)) return;
      const name = this.runNameIn.value.trim().slice(0, MAX_RUN_NAME);
      if (name) this.runNames[f.run] = name;
      else delete this.runNames[f.run];
      this.runsChanged();
      this.app.saveState();
    });
    this.runSel.addEventListener('change', () => this.chooseRun(this.runSel.value === 'newest' ? null : Number(this.runSel.value)));
    head.append(this.titleEl, this.kindEl, this.infoEl, tools);
    this.tools.append(this.runSel, this.runNameIn, this.runInfo);
    this.body = el('div', { class: 'panel-body' });
    this.status = el('div', { class: 'panel-status' });
    this.root.append(head, this.tools, this.body, this.status);
    this.bindLayout(head);
    // Panels change width when others come and go: redraw at the new size.
    let lastWidth = 0;
    this.resizer = new ResizeObserver(() => {
      const w = this.body.clientWidth;
      if (w === lastWidth) return;
      lastWidth = w;
      cancelAnimationFrame(this.resizeFrame);
      this.resizeFrame = requestAnimationFrame(() => this.resize());
    });
    this.resizer.observe(this.body);
  }

  // ---- layout: the panel's place, width (columns) and plot height --------

  // The title is the handle to drag the panel before or after another; the
  // corner handle sets how many grid columns it spans and its plot's height.
  bindLayout(head) {
    this.span = Number.isInteger(this.opts.span) ? this.opts.span : 1;
    this.height = Number.isInteger(this.opts.height) ? this.opts.height : null;
    this.titleEl.draggable = true;
    this.titleEl.classList.add('drag-handle');
    this.titleEl.title = `${this.obj.name}\nDrag onto another panel to move it there`;
    this.titleEl.addEventListener('dragstart', (e) => {
      e.dataTransfer.setData(PANEL_DRAG, this.obj.path);
      e.dataTransfer.effectAllowed = 'move';
    });
    this.root.addEventListener('dragover', (e) => {
      if (e.dataTransfer.types.includes(PANEL_DRAG)) e.preventDefault();
    });
    this.root.addEventListener('drop', (e) => {
      const from = e.dataTransfer.getData(PANEL_DRAG);
      if (!from || from === this.obj.path) return;
      e.preventDefault();
      this.app.movePanel(from, this.obj.path);
    });
    const grip = el('div', { class: 'resize-grip', title: 'Drag to change the width (columns) and height of this panel; double click: default size' });
    this.root.append(grip);
    grip.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      grip.setPointerCapture(e.pointerId);
      const r = this.root.getBoundingClientRect();
      const start = { x: e.clientX, y: e.clientY, w: r.width, h: this.plotHeight() };
      const move = (m) => {
        const { cols, colW, gap } = this.app.grid();
        const w = start.w + m.clientX - start.x;
        const span = Math.min(cols, Math.max(1, Math.round((w + gap) / (colW + gap))));
        const h = Math.min(MAX_PLOT_HEIGHT, Math.max(MIN_PLOT_HEIGHT, Math.round(start.h + m.clientY - start.y)));
        if (span !== this.span || h !== this.height) this.setSize(span, h);
      };
      const up = () => {
        grip.removeEventListener('pointermove', move);
        grip.removeEventListener('pointerup', up);
        grip.removeEventListener('pointercancel', up);
        this.app.saveState();
      };
      grip.addEventListener('pointermove', move);
      grip.addEventListener('pointerup', up);
      grip.addEventListener('pointercancel', up);
    });
    grip.addEventListener('dblclick', () => {
      this.setSize(1, null);
      this.app.saveState();
    });
    this.applySpan();
  }

  setSize(span, height) {
    this.span = span;
    this.height = height;
    this.applySpan();
    this.resize();
  }

  // A span wider than the grid has columns takes the whole row.
  applySpan() {
    const cols = this.app.grid().cols;
    this.root.style.gridColumn = this.span === 1 ? '' : this.span === 0 || this.span >= cols ? '1 / -1' : `span ${this.span}`;
    this.root.dataset.span = String(this.span);
    if (this.height) this.root.dataset.height = String(this.height);
    else delete this.root.dataset.height;
  }

  // The plot's height now (CSS pixels), what the corner handle starts from.
  plotHeight() {
    return this.height || 300;
  }

  // f: { index, time, received } from the frame list.
  want(f) {
    this.wanted = f;
    if (!this.busy) this.pump();
  }

  reload() {
    const f = this.shown;
    this.shown = null;
    if (f) this.want(this.wanted || f);
  }

  async pump() {
    this.busy = true;
    try {
      while (this.wanted && this.wanted !== this.shown) {
        const f = this.wanted;
        try {
          await this.load(f);
          this.shown = f;
          this.current = f;
          this.status.textContent = '';
          this.root.dataset.index = String(f.index);
          this.root.dataset.time = String(f.time);
          this.root.dataset.run = String(f.run);
          this.root.dataset.drawn = String(++this.drawn);
          this.infoEl.textContent = `#${f.index} · ${this.runLabel(f)}t = ${fmt(f.time)}${this.describe ? ' · ' + this.describe() : ''}`;
          this.infoEl.title = this.infoEl.textContent;
          this.updateDataLinks(f);
          this.showRunInfo();
          if (this.probe) this.probe.frameShown();
          draws.push({ path: this.obj.path, index: f.index, run: f.run, received: f.received, seen: f.seen, fetched: this.fetchedAt, drawn: Date.now() });
          if (draws.length > 5000) draws.splice(0, 1000);
        } catch (e) {
          this.shown = f;
          this.infoEl.textContent = `#${f.index} · t = ${fmt(f.time)}`;
          if (e instanceof api.NotFound) {
            this.status.textContent = `Frame #${f.index} is no longer kept by the server.`;
            this.app.refreshFrames(this.obj);
          } else this.fail(e);
        }
      }
    } finally {
      this.busy = false;
      this.app.panelDrawn();
    }
  }

  runLabel(f) {
    const runs = this.obj.runs;
    if (runs.length < 2 && f.run === 0) return '';
    const r = runs.find((x) => x.run === f.run);
    const k = r ? positionOf(r.frames, f.index) : -1;
    return `run ${f.run}${k >= 0 ? ` frame ${k + 1}/${r.frames.length}` : ''} · `;
  }

  // A run's name given in this page, quoted, or ''.
  runNameOf(run) {
    const n = this.runNames[run];
    return n ? ` "${n}"` : '';
  }

  // Where a run lies and when it began: its frames and the arrival of its
  // first frame.
  runSpan(r) {
    const first = r.frames[0], last = r.frames[r.frames.length - 1];
    const start = first && Number.isFinite(first.received) ? new Date(first.received).toLocaleTimeString([], { hour12: false }) : '–';
    return `frames #${first ? first.index : '–'}–#${last ? last.index : '–'}, started ${start}`;
  }

  showRunInfo() {
    const f = this.current;
    const r = f && this.obj.runs.find((x) => x.run === f.run);
    const many = this.obj.runs.length > 1 || Object.keys(this.runNames).length > 0;
    this.runInfo.hidden = this.runNameIn.hidden = !r || !many;
    if (!r) return;
    this.runInfo.textContent = `run ${r.run}${this.runNameOf(r.run)}: ${this.runSpan(r)}`;
    this.runInfo.title = this.runInfo.textContent;
    if (!this.runNameIn.matches(':focus')) this.runNameIn.value = this.runNames[r.run] || '';
  }

  // The list of runs changed (a frame came, or the history was read).
  runsChanged() {
    const runs = this.obj.runs;
    this.runSel.hidden = runs.length < 2 && this.runChoice === null;
    this.showRunInfo();
    if (this.runSel.hidden) return;
    const label = (r) => `run ${r.run}${this.runNameOf(r.run)}: ${r.frames.length} frame${r.frames.length === 1 ? '' : 's'}, t ${fmt(r.tFirst)} – ${fmt(r.tLast)}`;
    const option = (r) => {
      const o = el('option', { value: String(r.run) }, label(r));
      o.title = this.runSpan(r);
      return o;
    };
    const opts = [el('option', { value: 'newest' }, `newest run (${runs.length ? runs[runs.length - 1].run : 0})`)];
    for (let k = runs.length - 1; k >= 0; k--) opts.push(option(runs[k]));
    if (this.runChoice !== null && !runs.some((r) => r.run === this.runChoice)) {
      opts.push(el('option', { value: String(this.runChoice) }, `run ${this.runChoice} (not kept)`));
    }
    this.runSel.replaceChildren(...opts);
    this.runSel.value = this.runChoice === null ? 'newest' : String(this.runChoice);
  }

  chooseRun(run) {
    this.runChoice = run;
    this.heldRun = undefined;
    if (run === null) {
      const fr = this.obj.frames;
      this.followIndex = fr.length ? fr[fr.length - 1].index : -1;
    }
    this.app.rebuildTimes();
    const f = this.app.frameFor(this);
    if (f) this.want(f);
    this.app.saveState();
  }

  // What the address keeps of this panel (see url-state.js).
  viewState() {
    const v = {};
    if (this.runChoice !== null) v.run = this.runChoice;
    if (Object.keys(this.runNames).length) v.names = { ...this.runNames };
    if (this.span !== 1) v.span = this.span;
    if (this.height) v.height = this.height;
    // Following: the frame reached, so that a reload goes on from there.
    if (this.app.mode === 'follow' && this.runChoice === null && this.followIndex >= 0) v.at = this.followIndex;
    return v;
  }

  fail(e) {
    // A fetch that could not be made at all: the server is gone (the page's
    // banner says what to do).
    if (e instanceof TypeError && /fetch/i.test(e.message)) this.status.textContent = 'The display server cannot be reached.';
    else this.status.textContent = String(e && e.message ? e.message : e);
  }

  // Links to the server's downloads of the frame shown: one .npy per record,
  // and the whole object as NetCDF.
  updateDataLinks(f) {
    const path = this.obj.path;
    const link = (cls, href, name, text, title) => el('a', { class: cls, href, download: name, title }, text);
    const n = this.recordCount();
    const links = [];
    for (let r = 0; r < n; r++) {
      const name = n > 1 ? `${fileStem(this.obj.name, f.index)}-record${r}.npy` : `${fileStem(this.obj.name, f.index)}.npy`;
      const text = n > 1 ? `.npy ${r}` : '.npy';
      links.push(link('export-npy', api.npyUrl(path, f.index, r), name, text, `Download record ${r} of frame #${f.index} as a NumPy .npy file`));
    }
    links.push(link('export-nc', api.netcdfUrl(path), `${fileName(this.obj.name)}.nc`, 'NetCDF', 'Download every frame of this object as a NetCDF file'));
    this.dataLinks.replaceChildren(...links);
  }

  // How many records the frame shown has.
  recordCount() {
    return 1;
  }

  stem() {
    return fileStem(this.obj.name, this.current ? this.current.index : 0);
  }

  async savePng(canvas) {
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw new Error('the picture could not be made');
    download(blob, `${this.stem()}.png`);
  }

  // Loads a frame that is about to be shown (while playing or following)
  // into the cache; resolves when it is there (or could not be had).
  prefetch() {
    return Promise.resolve();
  }

  resize() {}
  destroy() {
    this.resizer.disconnect();
    cancelAnimationFrame(this.resizeFrame);
    this.root.remove();
  }
}
