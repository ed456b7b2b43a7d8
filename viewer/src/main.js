// The live viewer: the objects list, one panel per shown object, and one
// timeline that moves every panel to the same time.
import 'uplot/dist/uPlot.min.css';
import './app.css';
import * as api from './api.js';
import { el, fmt, ago } from './util.js';
import { CurvePanel } from './curve-panel.js';
import { FieldPanel } from './field-panel.js';
import { VolumePanel } from './volume-panel.js';

const AUTO_SHOW = 4; // objects shown by themselves as they appear

const $ = (id) => document.getElementById(id);

class App {
  constructor() {
    this.objects = new Map(); // path -> object (with .frames)
    this.panels = new Map(); // path -> Panel
    this.hidden = new Set(); // paths the user has hidden
    this.live = true;
    this.playing = null;
    this.times = [];
    this.pos = 0;
    // Page clock minus server clock, from the smallest delay seen on events
    // (the page may run on another machine).
    this.clockSkew = null;
    this.bindTimeline();
    setInterval(() => this.renderAges(), 1000);
  }

  async start() {
    this.connect();
  }

  // The history is fetched once the event stream is open (and again after
  // each reconnection); events are held back until it is in, so that no
  // frame falls between the two. Frames already in the history are skipped.
  connect() {
    const es = api.events();
    this.es = es;
    const pending = [];
    let ready = false;
    let synced = false;
    const sync = () => {
      ready = false;
      synced = true;
      this.loadHistory()
        .then(() => {
          ready = true;
          for (const ev of pending.splice(0)) this.onFrame(ev);
        })
        .catch((err) => this.setConn('error', `history: ${err.message}`));
    };
    es.addEventListener('frame', (e) => {
      let ev;
      try {
        ev = JSON.parse(e.data);
      } catch {
        return;
      }
      if (ready) this.onFrame(ev);
      else pending.push(ev);
    });
    es.addEventListener('open', () => {
      this.setConn('live', 'connected');
      sync();
    });
    es.addEventListener('error', () => this.setConn('error', 'reconnecting…'));
    // Without events the objects are still worth listing.
    setTimeout(() => synced || sync(), 3000);
  }

  setConn(state, text) {
    const c = $('conn');
    c.dataset.state = state;
    c.textContent = text;
  }

  async loadHistory() {
    const list = await api.objects();
    // Objects the server no longer has (it was restarted): gone here too.
    const known = new Set(list.map((o) => o.path));
    for (const [path, obj] of this.objects) {
      if (known.has(path)) continue;
      this.removePanel(path);
      if (obj.row) obj.row.remove();
      this.objects.delete(path);
    }
    await Promise.all(
      list.map(async (o) => {
        const obj = this.upsert(o);
        try {
          obj.frames = await api.frameList(o.path);
        } catch {
          obj.frames = [];
        }
      }),
    );
    this.renderObjects();
    for (const obj of this.objects.values()) this.autoShow(obj);
    this.rebuildTimes();
    this.showAll();
  }

  upsert(o) {
    let obj = this.objects.get(o.path);
    if (!obj) {
      obj = { name: o.name, path: o.path, kind: o.kind, frames: [], last_time: null, received: null };
      this.objects.set(o.path, obj);
    }
    if (o.kind) obj.kind = o.kind;
    if (o.last_time !== undefined) obj.last_time = o.last_time;
    if (o.received !== undefined) obj.received = o.received;
    return obj;
  }

  serverNow() {
    return Date.now() - (this.clockSkew || 0);
  }

  onFrame(ev) {
    const skew = Date.now() - ev.received;
    if (Number.isFinite(skew) && (this.clockSkew === null || skew < this.clockSkew)) this.clockSkew = skew;
    const isNew = !this.objects.has(ev.path);
    const obj = this.upsert({ name: ev.name, path: ev.path, kind: ev.kind });
    const f = { index: ev.index, time: ev.time, received: ev.received, seen: Date.now() };
    if (obj.frames.length && obj.frames[obj.frames.length - 1].index >= ev.index) return; // already known
    obj.frames.push(f);
    obj.last_time = ev.time;
    obj.received = ev.received;
    const panel = this.panels.get(obj.path);
    if (panel && panel.kindShown !== obj.kind) {
      // The object changed kind: a new panel of the right sort.
      this.removePanel(obj.path);
      this.addPanel(obj);
    }
    if (isNew) this.autoShow(obj);
    this.renderObjects();
    this.addTime(f.time);
    if (this.live) {
      this.pos = this.times.length - 1;
      this.updateSlider();
      const p = this.panels.get(obj.path);
      if (p) p.want(f);
      else if (this.shouldShow(obj)) this.addPanel(obj);
    } else this.updateSlider();
  }

  // The server drops old frames: take its list again.
  async refreshFrames(obj) {
    try {
      obj.frames = await api.frameList(obj.path);
      this.rebuildTimes();
      this.showAll();
    } catch {
      /* the object may be gone; keep what we have */
    }
  }

  shouldShow(obj) {
    return this.panels.has(obj.path) || (!this.hidden.has(obj.path) && obj.autoShown);
  }

  autoShow(obj) {
    if (obj.autoShown !== undefined) return;
    obj.autoShown = !this.hidden.has(obj.path) && this.panels.size < AUTO_SHOW;
    if (obj.autoShown) this.addPanel(obj);
  }

  addPanel(obj) {
    if (this.panels.has(obj.path)) return this.panels.get(obj.path);
    const P = obj.kind === 'field' ? FieldPanel : obj.kind === 'volume' ? VolumePanel : CurvePanel;
    const p = new P(this, obj);
    p.kindShown = obj.kind;
    this.panels.set(obj.path, p);
    // Keep the panels in the order of the objects list.
    const order = [...this.objects.keys()];
    const after = [...this.panels.entries()].filter(([k]) => order.indexOf(k) > order.indexOf(obj.path)).map(([, v]) => v.root);
    const next = after.sort((a, b) => order.indexOf(a.dataset.path) - order.indexOf(b.dataset.path))[0];
    $('panels').insertBefore(p.root, next || null);
    this.rebuildTimes();
    const f = this.frameFor(obj);
    if (f) p.want(f);
    this.renderObjects();
    return p;
  }

  removePanel(path) {
    const p = this.panels.get(path);
    if (!p) return;
    p.destroy();
    this.panels.delete(path);
    this.rebuildTimes();
  }

  hide(path) {
    this.hidden.add(path);
    this.removePanel(path);
    this.renderObjects();
  }

  toggle(obj, on) {
    if (on) {
      this.hidden.delete(obj.path);
      this.addPanel(obj);
    } else this.hide(obj.path);
  }

  // ---- objects list -----------------------------------------------------

  renderObjects() {
    const tbody = $('objects').tBodies[0];
    $('objects-empty').hidden = this.objects.size > 0;
    $('objects').hidden = this.objects.size === 0;
    document.body.classList.toggle('has-objects', this.objects.size > 0);
    for (const obj of this.objects.values()) {
      let row = obj.row;
      if (!row) {
        row = obj.row = el('tr');
        row.dataset.path = obj.path;
        const check = el('input', { type: 'checkbox', 'aria-label': 'Show' });
        check.addEventListener('change', () => this.toggle(obj, check.checked));
        const name = el('td', { class: 'name' }, obj.name);
        name.title = obj.name;
        name.addEventListener('click', () => this.toggle(obj, !this.panels.has(obj.path)));
        const c0 = el('td');
        c0.append(check);
        row.cells0 = {
          check,
          kind: el('td', { class: 'kind' }),
          frames: el('td', { class: 'num frames' }),
          time: el('td', { class: 'num time' }),
          age: el('td', { class: 'num age' }),
        };
        row.append(c0, name, row.cells0.kind, row.cells0.frames, row.cells0.time, row.cells0.age);
        tbody.append(row);
      }
      const c = row.cells0;
      c.check.checked = this.panels.has(obj.path);
      c.kind.textContent = obj.kind;
      c.frames.textContent = String(obj.frames.length);
      c.time.textContent = fmt(obj.last_time);
      c.age.textContent = ago(this.serverNow() - obj.received);
    }
  }

  renderAges() {
    const now = this.serverNow();
    for (const obj of this.objects.values()) if (obj.row) obj.row.cells0.age.textContent = ago(now - obj.received);
  }

  // ---- timeline ---------------------------------------------------------

  rebuildTimes() {
    const set = new Set();
    for (const p of this.panels.values()) for (const f of p.obj.frames) if (f.time !== null) set.add(f.time);
    const cur = this.times[this.pos];
    this.times = [...set].sort((a, b) => a - b);
    if (this.live || cur === undefined) this.pos = Math.max(0, this.times.length - 1);
    else this.pos = Math.max(0, this.times.findLastIndex((t) => t <= cur));
    this.updateSlider();
  }

  addTime(t) {
    if (t === null || this.times.includes(t)) return;
    let k = this.times.findIndex((x) => x > t);
    if (k < 0) k = this.times.length;
    this.times.splice(k, 0, t);
    if (!this.live && k <= this.pos) this.pos++;
  }

  // The frame a panel shows: live, its latest; else its latest frame whose
  // time stamp is not after the timeline's (its first frame before that).
  frameFor(obj) {
    const fr = obj.frames;
    if (!fr.length) return null;
    if (this.live) return fr[fr.length - 1];
    const t = this.times[this.pos];
    let best = null;
    for (const f of fr) if (f.time !== null && f.time <= t && (!best || f.time >= best.time)) best = f;
    return best || fr[0];
  }

  // While playing: the frames of the next time step, ahead of time.
  prefetch(pos) {
    if (pos >= this.times.length) return;
    const saved = this.pos;
    this.pos = pos;
    for (const p of this.panels.values()) {
      const f = this.frameFor(p.obj);
      if (f && f !== p.wanted) p.prefetch(f);
    }
    this.pos = saved;
  }

  showAll() {
    for (const p of this.panels.values()) {
      const f = this.frameFor(p.obj);
      if (f) p.want(f);
    }
  }

  updateSlider() {
    const s = $('slider');
    s.max = String(Math.max(0, this.times.length - 1));
    s.value = String(this.pos);
    s.disabled = this.times.length < 2;
    const t = this.times[this.pos];
    $('time-label').textContent = t === undefined ? 't = –' : `t = ${fmt(t)}  (${this.pos + 1} of ${this.times.length})`;
    const live = $('live');
    live.setAttribute('aria-pressed', String(this.live));
    live.classList.toggle('on', this.live);
  }

  setLive(on) {
    this.live = on;
    if (on) {
      this.pause();
      this.pos = Math.max(0, this.times.length - 1);
    }
    this.updateSlider();
    this.showAll();
  }

  seek(pos) {
    this.live = false;
    this.pos = Math.min(Math.max(0, pos), Math.max(0, this.times.length - 1));
    this.updateSlider();
    this.showAll();
  }

  play() {
    if (this.times.length < 2) return;
    if (this.pos >= this.times.length - 1) this.seek(0);
    this.live = false;
    $('play').textContent = 'Pause';
    $('play').classList.add('on');
    const tick = () => {
      if (this.pos >= this.times.length - 1) {
        if ($('loop').checked) this.seek(0);
        else return this.pause();
      } else this.seek(this.pos + 1);
      this.prefetch(this.pos + 1);
      this.playing = setTimeout(tick, 1000 / Number($('speed').value));
    };
    this.playing = setTimeout(tick, 1000 / Number($('speed').value));
    this.updateSlider();
  }

  pause() {
    clearTimeout(this.playing);
    this.playing = null;
    $('play').textContent = 'Play';
    $('play').classList.remove('on');
  }

  bindTimeline() {
    $('slider').addEventListener('input', (e) => {
      this.pause();
      this.seek(Number(e.target.value));
    });
    $('play').addEventListener('click', () => (this.playing ? this.pause() : this.play()));
    $('step-back').addEventListener('click', () => {
      this.pause();
      this.seek(this.pos - 1);
    });
    $('step-fwd').addEventListener('click', () => {
      this.pause();
      this.seek(this.pos + 1);
    });
    $('live').addEventListener('click', () => this.setLive(!this.live));
    document.addEventListener('keydown', (e) => {
      if (e.target instanceof HTMLInputElement && e.target.type !== 'range') return;
      if (e.target instanceof HTMLSelectElement) return;
      if (e.key === ' ' && !(e.target instanceof HTMLButtonElement)) {
        e.preventDefault();
        this.playing ? this.pause() : this.play();
      } else if (e.key === 'ArrowLeft' && !(e.target instanceof HTMLInputElement)) {
        this.pause();
        this.seek(this.pos - 1);
      } else if (e.key === 'ArrowRight' && !(e.target instanceof HTMLInputElement)) {
        this.pause();
        this.seek(this.pos + 1);
      } else if (e.key === 'l' || e.key === 'L') this.setLive(!this.live);
    });
  }
}

const app = new App();
window.__zorvApp = app;
app.start();
