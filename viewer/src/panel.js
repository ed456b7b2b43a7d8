// A panel shows one object at one frame. Frame changes may come faster than
// the server answers: a panel loads at most one frame at a time and then goes
// straight to the newest one wanted, skipping the ones in between.
import * as api from './api.js';
import { el, fmt, download, fileStem } from './util.js';

// Draw times for measurements: { path, index, received, seen, drawn } in ms
// since the Unix epoch (the server's "received" is on the same clock; seen is
// when the page heard of the frame, undefined for frames of the history).
const draws = (window.__zorvDraws = window.__zorvDraws || []);

export class Panel {
  constructor(app, obj) {
    this.app = app;
    this.obj = obj;
    this.wanted = null;
    this.shown = null;
    this.busy = false;
    this.root = el('section', { class: `panel panel-${obj.kind}` });
    this.root.dataset.path = obj.path;
    this.root.dataset.kind = obj.kind;
    const head = el('header', { class: 'panel-head' });
    this.titleEl = el('h2', { class: 'panel-title' }, obj.name);
    this.titleEl.title = obj.name;
    this.kindEl = el('span', { class: 'badge' }, obj.kind);
    this.infoEl = el('span', { class: 'panel-info' }, 'loading…');
    const tools = el('div', { class: 'panel-tools' });
    this.tools = el('div', { class: 'panel-options' });
    const png = el('button', { type: 'button', class: 'export-png', title: 'Save the current view as PNG' }, 'PNG');
    const csv = el('button', { type: 'button', class: 'export-csv', title: "Save the current frame's values as CSV" }, 'CSV');
    const close = el('button', { type: 'button', class: 'close', title: 'Hide this object', 'aria-label': 'Hide' }, '×');
    png.addEventListener('click', () => this.exportPng().catch((e) => this.fail(e)));
    csv.addEventListener('click', () => this.exportCsv().catch((e) => this.fail(e)));
    close.addEventListener('click', () => app.hide(obj.path));
    tools.append(png, csv, close);
    head.append(this.titleEl, this.kindEl, this.infoEl, tools);
    this.body = el('div', { class: 'panel-body' });
    this.status = el('div', { class: 'panel-status' });
    this.root.append(head, this.tools, this.body, this.status);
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
          this.infoEl.textContent = `#${f.index} · t = ${fmt(f.time)}${this.describe ? ' · ' + this.describe() : ''}`;
          draws.push({ path: this.obj.path, index: f.index, received: f.received, seen: f.seen, fetched: this.fetchedAt, drawn: Date.now() });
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
    }
  }

  fail(e) {
    this.status.textContent = String(e && e.message ? e.message : e);
  }

  stem() {
    return fileStem(this.obj.name, this.current ? this.current.index : 0);
  }

  async savePng(canvas) {
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw new Error('the picture could not be made');
    download(blob, `${this.stem()}.png`);
  }

  // Loads a frame that is about to be shown (while playing) into the cache.
  prefetch() {}

  resize() {}
  destroy() {
    this.resizer.disconnect();
    cancelAnimationFrame(this.resizeFrame);
    this.root.remove();
  }
}
