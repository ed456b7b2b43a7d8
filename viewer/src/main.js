// The live viewer: the objects list, one panel per shown object, and one
// timeline that moves every panel through time.
//
// Modes of the timeline:
//   follow  every shown object plays its frames in arrival order at the
//           chosen speed and keeps up with new ones (catching up when frames
//           come faster); more than MAX_LAG_SECONDS behind, it jumps to the
//           newest frame.
//   live    every panel shows its newest frame at once.
//   paused  the slider chooses a time; each panel shows its latest frame not
//           after that time in its run (linked by time within runs).
//   play    the slider moves on by itself at the chosen speed.
import 'uplot/dist/uPlot.min.css';
import './app.css';
import * as api from './api.js';
import { el, fmt, ago, shortName, recordingText } from './util.js';
import { assignRuns, splitRuns, frameAtTime, unionTimes, followStep, positionOf } from './runs.js';
import { decodeState, encodeState, withoutToken, SPEEDS } from './url-state.js';
import { CurvePanel } from './curve-panel.js';
import { FieldPanel } from './field-panel.js';
import { VolumePanel } from './volume-panel.js';
import { DEFAULT_PIECE_TIMEOUT_MS } from './pieces.js';
import { ServerNotices } from './server-notices.js';
import { applyTheme, shownTheme } from './theme.js';

const AUTO_SHOW = 4; // objects shown by themselves as they appear
// Catch-up playback falls at most this far behind (in seconds of playback at
// the chosen speed) before it jumps to the newest frame.
export const MAX_LAG_SECONDS = 15;
const FOLLOW_POLL_MS = 15;
// How often the recording's status line is asked for.
const RECORDING_POLL_MS = 5000;
const RETRY_MS = 3000;

const $ = (id) => document.getElementById(id);
const isTextField = (t) =>
  (t instanceof HTMLInputElement && !['checkbox', 'radio', 'range', 'button', 'submit', 'color'].includes(t.type)) ||
  t instanceof HTMLTextAreaElement ||
  t instanceof HTMLSelectElement ||
  (t instanceof HTMLElement && t.isContentEditable);

class App {
  constructor() {
    // The server has turned a token in the address into a cookie: keep it
    // out of the address bar, history and shared links.
    const clean = withoutToken(location.href);
    if (clean !== null) history.replaceState(null, '', clean);
    const st = decodeState(location.search);
    this.objects = new Map(); // path -> object (with .frames, .runs)
    this.panels = new Map(); // path -> Panel
    this.hidden = new Set(); // paths the user has hidden
    this.wantShown = st.show ? new Set(st.show) : null; // from the address
    this.order = st.show ? [...st.show] : []; // the panels' order, as far as known
    this.viewOpts = st.view; // per path: options for panels still to come
    // Following: the frame each panel had reached before a reload, to go on
    // from (used once, by the panel's first appearance).
    this.resumeAt = new Map();
    if (st.mode === 'follow') for (const [path, o] of Object.entries(st.view)) if (Number.isInteger(o.at)) this.resumeAt.set(path, o.at);
    this.mode = st.mode;
    this.restoreTime = st.mode === 'paused' ? st.t : null;
    this.speed = st.speed;
    this.gpu = st.gpu;
    this.times = [];
    this.pos = 0;
    this.clockSkew = null;
    this.behind = 0;
    this.skipped = 0;
    // Following: the time of the step under way, and the time the timeline
    // names (that of the last step every panel has drawn).
    this.followTarget = null;
    this.followShown = null;
    this.lastFollowStep = 0;
    // The server's --piece-timeout: the top of the pieces' lag colours.
    this.pieceTimeoutMs = DEFAULT_PIECE_TIMEOUT_MS;
    this.notices = new ServerNotices();
    $('speed').value = String(this.speed);
    $('loop').checked = st.loop;
    this.bindTimeline();
    this.bindObjects();
    if (st.fold) this.fold(true);
    this.theme = st.theme;
    applyTheme(this.theme);
    setInterval(() => this.renderAges(), 1000);
    setInterval(() => this.renderRecording(), RECORDING_POLL_MS);
    this.renderRecording();
  }

  // The recording's size and where its history starts (retention deletes
  // the oldest segments of a long run).
  async renderRecording() {
    const line = $('recording');
    try {
      const stats = await api.stats();
      const text = recordingText(stats?.recording, this.serverNow());
      line.textContent = text;
      line.hidden = text === '';
      const timeout = stats?.pieces?.timeout_ms;
      if (Number.isFinite(timeout) && timeout > 0 && timeout !== this.pieceTimeoutMs) {
        this.pieceTimeoutMs = timeout;
        for (const p of this.panels.values()) if (p instanceof FieldPanel) p.redraw();
      }
      this.notices.update(stats);
    } catch {
      // The connection line says what is wrong.
    }
  }

  start() {
    this.connect();
  }

  // ---- connection -------------------------------------------------------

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
          this.setConn('live', 'connected');
          for (const ev of pending.splice(0)) this.onFrame(ev);
        })
        .catch((err) => this.unreachable(err));
    };
    es.addEventListener('frame', (e) => {
      let ev;
      try {
        ev = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!ev || typeof ev.path !== 'string' || !Number.isInteger(ev.index)) return;
      if (ready) this.onFrame(ev);
      else pending.push(ev);
    });
    es.addEventListener('open', () => sync());
    es.addEventListener('error', () => {
      this.unreachable(null);
      // A refused answer ends the stream for good: start again a bit later.
      if (es.readyState === EventSource.CLOSED) {
        setTimeout(() => {
          if (this.es === es) this.connect();
        }, RETRY_MS);
      }
    });
    // Without events the objects are still worth listing.
    setTimeout(() => synced || sync(), RETRY_MS);
  }

  unreachable(err) {
    const net = !err || err instanceof TypeError;
    const text = net
      ? `The display server at ${location.host} cannot be reached. Start it (for example with ./scripts/demo) or check the address; this page reconnects by itself.`
      : `The display server answered with an error: ${err.message}`;
    this.setConn('error', net ? 'server unreachable, retrying…' : 'error');
    const b = $('banner');
    b.textContent = text;
    b.hidden = false;
  }

  setConn(state, text) {
    const c = $('conn');
    c.dataset.state = state;
    c.textContent = text;
    if (state === 'live') $('banner').hidden = true;
  }

  // The empty list names the port senders use: the one in this page's
  // address is the most common wrong guess.
  async showSenderPort() {
    try {
      const port = (await api.stats())?.http?.protocol_port;
      if (!Number.isInteger(port) || port <= 0) return;
      const hint = $('sender-port');
      hint.querySelector('code').textContent = `DAXOPORT=${port}`;
      hint.hidden = false;
    } catch {
      // An older server: the hint stays hidden.
    }
  }

  async loadHistory() {
    const list = await api.objects();
    if (!Array.isArray(list)) throw new Error('the objects list is not a list');
    if (list.length === 0) this.showSenderPort();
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
          this.setFrames(obj, await api.frameList(o.path));
        } catch (e) {
          if (e instanceof TypeError) throw e;
          this.setFrames(obj, []);
        }
      }),
    );
    this.renderObjects();
    for (const obj of this.objects.values()) this.autoShow(obj, false);
    // After a reconnection the server may be another one (restarted): what
    // the panels hold is not to be trusted.
    for (const p of this.panels.values()) {
      if (p.cache) p.cache.clear();
      p.runsChanged();
    }
    if (this.mode === 'follow') this.startFollow();
    this.rebuildTimes();
    if (this.restoreTime !== null && this.times.length) {
      const k = this.times.findLastIndex((t) => t <= this.restoreTime);
      this.pos = Math.max(0, k);
      this.restoreTime = null;
    }
    this.showAll();
    this.saveState();
  }

  setFrames(obj, frames) {
    obj.frames = assignRuns(frames.filter((f) => f && Number.isInteger(f.index)));
    obj.runs = splitRuns(obj.frames);
  }

  upsert(o) {
    let obj = this.objects.get(o.path);
    if (!obj) {
      obj = { name: String(o.name ?? o.path), path: o.path, kind: o.kind, frames: [], runs: [], last_time: null, received: null };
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
    const last = obj.frames[obj.frames.length - 1];
    if (last && last.index >= ev.index) return; // already known
    const f = { index: ev.index, time: ev.time ?? null, received: ev.received, seen: Date.now() };
    if (Number.isInteger(ev.run)) f.run = ev.run;
    // The records' metadata, when the server sends it with the event (as the
    // frame list does): panels then need not ask for it.
    if (Array.isArray(ev.records)) f.records = ev.records;
    // A frame assembled from pieces: how many, and whether some are missing.
    if (Number.isInteger(ev.pieces)) {
      f.pieces = ev.pieces;
      f.partial = ev.partial === true;
      if (Number.isInteger(ev.cells)) f.cells = ev.cells;
      if (Number.isInteger(ev.cells_total)) f.cells_total = ev.cells_total;
    }
    assignRuns([f], last || null);
    obj.frames.push(f);
    const run = obj.runs[obj.runs.length - 1];
    if (run && run.run === f.run) {
      run.frames.push(f);
      run.tLast = f.time;
    } else obj.runs.push({ run: f.run, frames: [f], tFirst: f.time, tLast: f.time });
    if (obj.frames.length > api.MAX_LISTED_FRAMES) this.setFrames(obj, obj.frames.slice(-Math.floor(api.MAX_LISTED_FRAMES * 0.9)));
    obj.last_time = f.time;
    obj.received = ev.received;
    const panel = this.panels.get(obj.path);
    if (panel && panel.kindShown !== obj.kind) {
      // The object changed kind: a new panel of the right sort.
      this.removePanel(obj.path);
      this.addPanel(obj, true);
    } else if (isNew || !this.panels.has(obj.path)) this.autoShow(obj, true);
    this.renderObject(obj);
    const p = this.panels.get(obj.path);
    if (p) {
      p.runsChanged();
      if (this.mode === 'live' && p.runChoice === null) p.want(f);
      else if (this.mode === 'follow') this.followTick();
    }
    this.rebuildTimes();
    if (this.mode === 'follow') this.startFollow();
  }

  // The server drops old frames: take its list again.
  async refreshFrames(obj) {
    try {
      this.setFrames(obj, await api.frameList(obj.path));
      const p = this.panels.get(obj.path);
      if (p) p.runsChanged();
      this.rebuildTimes();
      this.showAll();
    } catch {
      /* the object may be gone; keep what we have */
    }
  }

  // ---- panels -----------------------------------------------------------

  // fromLive: the object's first frames come in now (play them from the
  // start when following), rather than from the history.
  autoShow(obj, fromLive) {
    if (this.panels.has(obj.path) || !obj.kind) return;
    let show;
    if (this.wantShown) show = this.wantShown.has(obj.path);
    else {
      if (obj.autoShown !== undefined) return;
      show = !this.hidden.has(obj.path) && this.panels.size < AUTO_SHOW;
      obj.autoShown = show;
    }
    if (show) this.addPanel(obj, fromLive);
  }

  addPanel(obj, fromLive = false) {
    if (this.panels.has(obj.path)) return this.panels.get(obj.path);
    const P = obj.kind === 'field' ? FieldPanel : obj.kind === 'volume' ? VolumePanel : CurvePanel;
    const p = new P(this, obj, this.viewOpts[obj.path] || {});
    p.kindShown = obj.kind;
    // Following: play from the first frame what arrives now; a page opened
    // late starts at the newest frame.
    const lastF = obj.frames[obj.frames.length - 1];
    p.followIndex = fromLive && obj.frames.length <= 1 ? -1 : lastF ? lastF.index : -1;
    const resumed = this.resume(p);
    this.panels.set(obj.path, p);
    // Panels in the order the address gives (or the user made), the others
    // after them in the order of the objects list.
    const objects = [...this.objects.keys()];
    const rank = (path) => {
      const k = this.order.indexOf(path);
      return k >= 0 ? k : this.order.length + objects.indexOf(path);
    };
    const next = [...this.panels.values()]
      .filter((q) => q !== p && rank(q.obj.path) > rank(obj.path))
      .sort((a, b) => rank(a.obj.path) - rank(b.obj.path))[0];
    $('panels').insertBefore(p.root, next ? next.root : null);
    p.applySpan();
    p.runsChanged();
    this.rebuildTimes();
    if (this.mode === 'follow' && p.followIndex < 0) this.startFollow();
    else if (resumed) {
      p.want(resumed);
      this.startFollow();
    } else {
      const f = this.frameFor(p);
      if (f) p.want(f);
    }
    this.renderObject(obj);
    this.saveState();
    return p;
  }

  // A reload while following goes on from the frame the panel had reached
  // (kept in the address); a note says when that frame is gone. Returns the
  // frame to show first, or null.
  resume(p) {
    const at = this.resumeAt.get(p.obj.path);
    const fr = p.obj.frames;
    if (at === undefined || this.mode !== 'follow' || p.runChoice !== null || !fr.length) return null;
    this.resumeAt.delete(p.obj.path);
    const first = fr[0].index, last = fr[fr.length - 1].index;
    const name = p.obj.name;
    if (at > last) {
      this.note(`Cannot resume ${name} at frame #${at}: the server's newest is #${last} (was it restarted?). Following from the newest.`);
      return null;
    }
    if (at < first) {
      this.note(`Cannot resume ${name} at frame #${at}: the server keeps frames from #${first} on. Following from there.`);
      p.followIndex = first;
      return fr[0];
    }
    const k = positionOf(fr, at);
    if (k < 0) return null;
    p.followIndex = at;
    return fr[k];
  }

  removePanel(path) {
    const p = this.panels.get(path);
    if (!p) return;
    this.viewOpts[path] = p.viewState();
    p.destroy();
    this.panels.delete(path);
    this.rebuildTimes();
    const obj = this.objects.get(path);
    if (obj) this.renderObject(obj);
    this.saveState();
  }

  // The shown paths in the order of their panels.
  panelOrder() {
    return [...$('panels').children].map((e) => e.dataset.path).filter((p) => this.panels.has(p));
  }

  // Moves the panel of `from` to where the panel of `to` is: before it when
  // coming from after it, else after it.
  movePanel(from, to) {
    const a = this.panels.get(from), b = this.panels.get(to);
    if (!a || !b || a === b) return;
    const kids = [...$('panels').children];
    const after = kids.indexOf(a.root) < kids.indexOf(b.root);
    $('panels').insertBefore(a.root, after ? b.root.nextSibling : b.root);
    this.order = this.panelOrder();
    for (const p of this.panels.values()) p.applySpan();
    this.saveState();
  }

  // The panels' grid now: number of columns, column width, gap (CSS px).
  grid() {
    const g = $('panels');
    const cs = getComputedStyle(g);
    const cols = cs.gridTemplateColumns.split(' ').filter((w) => w.endsWith('px'));
    const gap = parseFloat(cs.columnGap) || 0;
    return { cols: Math.max(1, cols.length), colW: cols.length ? parseFloat(cols[0]) : g.clientWidth, gap };
  }

  // The field panels whose zoom goes with src's: linked, of the same shape.
  linkedTo(src) {
    const shape = src.shape && src.shape();
    if (!shape) return [];
    return [...this.panels.values()].filter((q) => q !== src && q.linkZoom && q.shape && q.shape() === shape);
  }

  // src zoomed or panned: the linked panels show the same part of their box.
  linkZoom(src, view) {
    const d = src.heatmap.data;
    if (!d) return;
    const box = { x0: d.x.lo, x1: d.x.hi, y0: d.y.lo, y1: d.y.hi };
    for (const q of this.linkedTo(src)) q.showLinked(view, box);
  }

  // src was just linked: it takes the zoom of a panel linked before it.
  linkZoomTo(src) {
    const other = this.linkedTo(src)[0];
    if (other) this.linkZoom(other, other.heatmap.view);
  }

  hide(path) {
    this.hidden.add(path);
    if (this.wantShown) this.wantShown.delete(path);
    this.removePanel(path);
  }

  toggle(obj, on) {
    if (on) {
      this.hidden.delete(obj.path);
      if (this.wantShown) this.wantShown.add(obj.path);
      this.addPanel(obj);
    } else this.hide(obj.path);
  }

  // The run a panel shows: the one chosen, else while following the run of
  // the frame it shows, else the run it was left on, else the newest.
  activeRun(p) {
    const runs = p.obj.runs;
    if (!runs.length) return null;
    const find = (r) => runs.find((x) => x.run === r);
    if (p.runChoice !== null) return find(p.runChoice) || runs[runs.length - 1];
    if (this.mode === 'follow' && p.current) return find(p.current.run) || runs[runs.length - 1];
    if (this.mode === 'live') return runs[runs.length - 1];
    // Paused or playing: stay in the run held, so that new runs do not move
    // the view.
    if (p.heldRun === undefined) p.heldRun = runs[runs.length - 1].run;
    return find(p.heldRun) || runs[runs.length - 1];
  }

  // The frame a panel shows at the timeline's position.
  frameFor(p) {
    const run = this.activeRun(p);
    if (!run) return null;
    if (this.mode === 'live' || (this.mode === 'follow' && p.runChoice === null)) return run.frames[run.frames.length - 1];
    const t = this.mode === 'follow' ? this.followTime() : this.times[this.pos];
    return t === undefined || t === null ? run.frames[run.frames.length - 1] : frameAtTime(run.frames, t);
  }

  showAll() {
    for (const p of this.panels.values()) {
      if (this.mode === 'follow' && p.runChoice === null) continue;
      const f = this.frameFor(p);
      if (f) p.want(f);
    }
    this.updateSlider();
  }

  // ---- follow: every frame in order, at the chosen speed ----------------

  startFollow() {
    if (this.followTimer) return;
    this.followTimer = setInterval(() => this.followTick(), FOLLOW_POLL_MS);
  }

  stopFollow() {
    clearInterval(this.followTimer);
    this.followTimer = null;
  }

  // One step of every following panel together, once each has drawn the
  // frame of the step before and the interval of the chosen speed has
  // passed. The panels whose next frame has the earliest time stamp move; the
  // others wait until the timeline reaches theirs. The frames of a step are
  // fetched first and then drawn together, and the timeline names the step's
  // time once every panel has drawn it (see panelDrawn): panels of objects
  // that share time stamps never show different times.
  followTick() {
    if (this.mode !== 'follow') return this.stopFollow();
    const following = [...this.panels.values()].filter((p) => p.runChoice === null);
    let behind = 0;
    for (const p of following) behind = Math.max(behind, this.lag(p));
    this.setBehind(behind);
    if (this.stepping || [...this.panels.values()].some((p) => p.busy)) return;
    const now = performance.now();
    // A little slack, so that the poll's granularity does not slow the pace.
    if (now - this.lastFollowStep < 1000 / this.speed - FOLLOW_POLL_MS / 2) return;
    const moves = following.map((p) => this.followNext(p)).filter(Boolean);
    if (!moves.length) {
      if (behind === 0) this.stopFollow();
      return;
    }
    const inStep = (m) => !m.skipped && !m.restart && m.f.time !== null;
    const timed = moves.filter(inStep).map((m) => m.f.time);
    const t = timed.length ? Math.min(...timed) : null;
    const go = moves.filter((m) => !(inStep(m) && m.f.time > t));
    this.lastFollowStep = now;
    if (t !== null) this.followTarget = t;
    // The panels pinned to a run follow the step's time.
    for (const q of this.panels.values()) {
      if (q.runChoice !== null) {
        const g = this.frameFor(q);
        if (g) go.push({ p: q, f: g, pinned: true });
      }
    }
    this.stepping = true;
    Promise.all(go.map((m) => m.p.prefetch(m.f))).then(() => {
      this.stepping = false;
      if (this.mode !== 'follow') return;
      for (const m of go) {
        if (m.p !== this.panels.get(m.p.obj.path)) continue;
        if (m.skipped) {
          this.skipped += m.skipped;
          this.noteJump(m.skipped);
        }
        if (m.restart) m.p.shown = null;
        if (!m.pinned) m.p.followIndex = m.f.index;
        m.p.want(m.f);
      }
      this.panelDrawn();
      this.saveState();
    });
  }

  lag(p) {
    const fr = p.obj.frames;
    if (!fr.length) return 0;
    return Math.max(0, fr[fr.length - 1].index - Math.max(p.followIndex, fr[0].index - 1));
  }

  // The frame a following panel moves to next ({ p, f, skipped, restart }),
  // or null when it shows its newest.
  followNext(p) {
    const fr = p.obj.frames;
    if (!fr.length) return null;
    const first = fr[0].index;
    let at = p.followIndex < first ? -1 : positionOf(fr, p.followIndex);
    // Beyond the newest frame: the server was restarted. Its newest frame.
    if (at < 0 && p.followIndex > fr[fr.length - 1].index) return { p, f: fr[fr.length - 1], skipped: 0, restart: true };
    if (at < 0 && p.followIndex >= first) at = fr.length - 1;
    const step = followStep(at, fr.length - 1, Math.ceil(MAX_LAG_SECONDS * this.speed));
    if (step.at === at) return null;
    return { p, f: fr[step.at], skipped: step.skipped, restart: false };
  }

  // A panel has drawn what it was asked for. When following and no panel is
  // still drawing, the timeline names the time of the step just drawn.
  panelDrawn() {
    if (this.mode !== 'follow' || [...this.panels.values()].some((p) => p.busy)) return;
    if (this.followShown === this.followTarget) return;
    this.followShown = this.followTarget;
    this.updateSlider();
  }

  // The time of the follow step under way.
  followTime() {
    return this.followTarget;
  }

  // A jump is shown for a few seconds, so that nobody takes it for the run.
  noteJump(n) {
    const j = $('jumped');
    j.textContent = `More than ${MAX_LAG_SECONDS} s behind: skipped ${n} frame${n === 1 ? '' : 's'}`;
    j.hidden = false;
    clearTimeout(this.jumpTimer);
    this.jumpTimer = setTimeout(() => (j.hidden = true), 4000);
  }

  // A note in the timeline for a while (what the page could not do).
  note(text) {
    const n = $('note');
    n.textContent = text;
    n.title = text;
    n.hidden = false;
    clearTimeout(this.noteTimer);
    this.noteTimer = setTimeout(() => (n.hidden = true), 15000);
  }

  setBehind(n) {
    if (n === this.behind) return;
    this.behind = n;
    const c = $('catchup');
    c.hidden = !(this.mode === 'follow' && n > 0);
    c.textContent = `Catching up: ${n} frame${n === 1 ? '' : 's'} behind`;
    c.title = `Frames are shown in order at the chosen speed; more than ${MAX_LAG_SECONDS} s behind, the view jumps to the newest frame.${this.skipped ? ` Skipped so far: ${this.skipped}.` : ''}`;
    document.body.dataset.behind = String(n);
  }

  // ---- objects list -----------------------------------------------------

  bindObjects() {
    $('filter').addEventListener('input', () => this.renderObjects());
    $('show-all').addEventListener('click', () => {
      for (const obj of this.visibleObjects()) this.toggle(obj, true);
    });
    $('show-none').addEventListener('click', () => {
      for (const obj of this.visibleObjects()) this.toggle(obj, false);
    });
    $('collapse').addEventListener('click', () => {
      this.fold(!document.body.classList.contains('sidebar-collapsed'));
      this.saveState();
    });
  }

  // Folds the objects list away (or back).
  fold(on) {
    document.body.classList.toggle('sidebar-collapsed', on);
    $('collapse').setAttribute('aria-expanded', String(!on));
    for (const p of this.panels.values()) p.resize();
  }

  // The objects whose name matches the filter.
  visibleObjects() {
    const q = $('filter').value.trim().toLowerCase();
    return [...this.objects.values()].filter((o) => !q || o.name.toLowerCase().includes(q));
  }

  renderObjects() {
    const q = $('filter').value.trim().toLowerCase();
    $('objects-empty').hidden = this.objects.size > 0;
    $('objects').hidden = this.objects.size === 0;
    document.body.classList.toggle('has-objects', this.objects.size > 0);
    let shown = 0;
    for (const obj of this.objects.values()) {
      this.renderObject(obj);
      const match = !q || obj.name.toLowerCase().includes(q);
      obj.row.hidden = !match;
      if (match) shown++;
    }
    $('objects-count').textContent = q ? `${shown} of ${this.objects.size}` : `${this.objects.size}`;
  }

  renderObject(obj) {
    let row = obj.row;
    if (!row) {
      row = obj.row = el('tr');
      row.dataset.path = obj.path;
      const check = el('input', { type: 'checkbox', 'aria-label': 'Show' });
      check.addEventListener('change', () => this.toggle(obj, check.checked));
      const name = el('td', { class: 'name' });
      const label = el('span', { class: 'n' }, shortName(obj.name));
      name.title = obj.name;
      name.addEventListener('click', () => this.toggle(obj, !this.panels.has(obj.path)));
      const sub = el('span', { class: 'sub' });
      const kind = el('span', { class: 'kind' });
      const time = el('span', { class: 'time' });
      sub.append(kind, time);
      name.append(label, sub);
      const c0 = el('td');
      c0.append(check);
      row.cells0 = {
        check,
        kind,
        time,
        frames: el('td', { class: 'num frames' }),
        age: el('td', { class: 'num age' }),
      };
      row.append(c0, name, row.cells0.frames, row.cells0.age);
      $('objects').tBodies[0].append(row);
      const q = $('filter').value.trim().toLowerCase();
      row.hidden = !!q && !obj.name.toLowerCase().includes(q);
      $('objects-empty').hidden = true;
      $('objects').hidden = false;
      document.body.classList.add('has-objects');
    }
    const c = row.cells0;
    c.check.checked = this.panels.has(obj.path);
    c.kind.textContent = obj.kind || '';
    c.frames.textContent = String(obj.frames.length);
    c.frames.title = obj.runs.length > 1 ? `${obj.runs.length} runs` : '';
    c.time.textContent = ` · t ${fmt(obj.last_time)}`;
    if (!row.isConnected) return;
    $('objects-count').textContent = String(this.objects.size);
    c.age.textContent = ago(this.serverNow() - obj.received);
  }

  renderAges() {
    const now = this.serverNow();
    for (const obj of this.objects.values()) if (obj.row) obj.row.cells0.age.textContent = ago(now - obj.received);
  }

  // ---- timeline ---------------------------------------------------------

  rebuildTimes() {
    const runs = [...this.panels.values()].map((p) => this.activeRun(p)).filter(Boolean);
    const cur = this.times[this.pos];
    this.times = unionTimes(runs.map((r) => r.frames));
    if (this.mode === 'paused' || this.mode === 'play') {
      this.pos = cur === undefined ? Math.max(0, this.times.length - 1) : Math.max(0, this.times.findLastIndex((t) => t <= cur));
    }
    this.updateSliderSoon();
  }

  updateSliderSoon() {
    if (this.sliderFrame) return;
    this.sliderFrame = requestAnimationFrame(() => {
      this.sliderFrame = null;
      this.updateSlider();
    });
  }

  updateSlider() {
    if (this.mode === 'follow' || this.mode === 'live') {
      const t = this.mode === 'follow' ? this.followShown : null;
      this.pos = t === null ? this.times.length - 1 : this.times.findLastIndex((x) => x <= t);
      this.pos = Math.max(0, this.pos);
    }
    const s = $('slider');
    s.max = String(Math.max(0, this.times.length - 1));
    s.value = String(this.pos);
    s.disabled = this.times.length < 2;
    const t = this.times[this.pos];
    $('time-label').textContent = t === undefined ? 't = –' : `t = ${fmt(t)}  (${this.pos + 1} of ${this.times.length})`;
    $('time-label').dataset.time = t === undefined ? '' : String(t);
    for (const [id, m] of [['live', 'live'], ['follow', 'follow']]) {
      $(id).setAttribute('aria-pressed', String(this.mode === m));
      $(id).classList.toggle('on', this.mode === m);
    }
    const running = this.mode !== 'paused';
    $('play').textContent = running ? 'Pause' : 'Play';
    $('play').classList.toggle('on', this.mode === 'play');
    document.body.dataset.mode = this.mode;
    $('catchup').hidden = !(this.mode === 'follow' && this.behind > 0);
  }

  // Leaving follow or live: each panel stays in the run it shows.
  hold() {
    for (const p of this.panels.values()) if (p.current) p.heldRun = p.current.run;
  }

  setMode(mode) {
    if (mode === this.mode) return;
    const was = this.mode;
    if ((was === 'follow' || was === 'live') && (mode === 'paused' || mode === 'play')) this.hold();
    if (was === 'play') clearTimeout(this.playing);
    this.mode = mode;
    if (mode === 'follow') {
      // Go on from what each panel shows.
      for (const p of this.panels.values()) {
        p.heldRun = undefined;
        if (p.current) p.followIndex = p.current.index;
      }
      this.followTarget = this.followShown = this.times[this.pos] ?? null;
      this.lastFollowStep = performance.now();
      this.startFollow();
    } else if (mode === 'live') {
      for (const p of this.panels.values()) p.heldRun = undefined;
      this.stopFollow();
    } else this.stopFollow();
    if (mode !== 'follow') this.setBehind(0);
    this.rebuildTimes();
    this.showAll();
    this.saveState();
  }

  seek(pos) {
    this.setMode(this.mode === 'play' ? 'play' : 'paused');
    this.pos = Math.min(Math.max(0, pos), Math.max(0, this.times.length - 1));
    this.showAll();
    this.saveState();
  }

  // Playback over the timeline; a step waits until every panel has drawn
  // the previous one, so that none is skipped.
  play() {
    if (this.times.length < 2) return;
    if (this.mode !== 'play' && this.pos >= this.times.length - 1) this.pos = 0;
    this.setMode('play');
    this.showAll();
    const tick = () => {
      if (this.mode !== 'play') return;
      const idle = [...this.panels.values()].every((p) => !p.busy);
      if (!idle) {
        this.playing = setTimeout(tick, FOLLOW_POLL_MS);
        return;
      }
      if (this.pos >= this.times.length - 1) {
        if (!$('loop').checked) return this.setMode('paused');
        this.pos = 0;
      } else this.pos++;
      this.showAll();
      this.prefetch(this.pos + 1);
      this.saveState();
      this.playing = setTimeout(tick, 1000 / this.speed);
    };
    this.playing = setTimeout(tick, 1000 / this.speed);
  }

  // While playing: the frames of the next time step, ahead of time.
  prefetch(pos) {
    if (pos >= this.times.length) return;
    const t = this.times[pos];
    for (const p of this.panels.values()) {
      const run = this.activeRun(p);
      const f = run && frameAtTime(run.frames, t);
      if (f && f !== p.wanted) p.prefetch(f);
    }
  }

  togglePlay() {
    if (this.mode === 'paused') this.play();
    else this.setMode('paused');
  }

  bindTimeline() {
    $('slider').addEventListener('input', (e) => {
      // Read before leaving follow or live: that moves the slider to the
      // time shown.
      const pos = Number(e.target.value);
      this.setMode('paused');
      this.seek(pos);
    });
    $('play').addEventListener('click', () => this.togglePlay());
    $('step-back').addEventListener('click', () => this.step(-1));
    $('step-fwd').addEventListener('click', () => this.step(1));
    $('live').addEventListener('click', () => this.setMode(this.mode === 'live' ? 'paused' : 'live'));
    $('follow').addEventListener('click', () => this.setMode(this.mode === 'follow' ? 'paused' : 'follow'));
    $('speed').addEventListener('change', () => {
      this.speed = SPEEDS.includes(Number($('speed').value)) ? Number($('speed').value) : 10;
      this.saveState();
    });
    $('loop').addEventListener('change', () => this.saveState());
    $('help-close').addEventListener('click', () => ($('help').hidden = true));
    $('help-open').addEventListener('click', () => ($('help').hidden = !$('help').hidden));
    $('theme').addEventListener('click', () => this.toggleTheme());
    document.addEventListener('keydown', (e) => this.onKey(e));
    // Spans are clamped to the grid's columns, which depend on the width.
    window.addEventListener('resize', () => {
      for (const p of this.panels.values()) p.applySpan();
    });
    // A menu that keeps the focus after a choice would take Space and the
    // arrows: give them back to the page.
    document.addEventListener('change', (e) => {
      if (e.target instanceof HTMLSelectElement) e.target.blur();
    });
  }

  // Dark after light and light after dark; the choice then holds whatever
  // the system prefers.
  toggleTheme() {
    this.theme = shownTheme() === 'dark' ? 'light' : 'dark';
    applyTheme(this.theme);
    this.saveState();
  }

  step(d) {
    this.setMode('paused');
    this.seek(this.pos + d);
  }

  // The panel the keys for one panel act on: the one chosen with [ and ],
  // else the first.
  focusedPanel() {
    const order = this.panelOrder();
    const path = order.includes(this.focusPath) ? this.focusPath : order[0];
    return path === undefined ? null : this.panels.get(path);
  }

  // Moves the keys' panel by d in the panels' order.
  focusPanel(d) {
    const order = this.panelOrder();
    if (!order.length) return;
    const k = order.indexOf(this.focusPath);
    const next = order[k < 0 ? (d > 0 ? 0 : order.length - 1) : (k + d + order.length) % order.length];
    for (const p of this.panels.values()) p.root.classList.toggle('focused', p.obj.path === next);
    this.focusPath = next;
    const p = this.panels.get(next);
    p.root.scrollIntoView({ block: 'nearest' });
  }

  // Keys for the focused panel (see panel.js onPanelKey): zoom, pan, probe.
  panelKey(action, ...args) {
    const p = this.focusedPanel();
    if (p && p.onPanelKey) p.onPanelKey(action, ...args);
  }

  // Keys work whatever has focus, except a field that takes text.
  onKey(e) {
    if (e.ctrlKey || e.metaKey || e.altKey || isTextField(e.target)) return;
    if (e.shiftKey && e.key.startsWith('Arrow')) {
      const d = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] }[e.key];
      if (!d) return;
      e.preventDefault();
      return this.panelKey('pan', ...d);
    }
    const keys = {
      '[': () => this.focusPanel(-1),
      ']': () => this.focusPanel(1),
      '+': () => this.panelKey('zoom', 1),
      '=': () => this.panelKey('zoom', 1),
      '-': () => this.panelKey('zoom', -1),
      0: () => this.panelKey('whole'),
      p: () => this.panelKey('probe'),
      ' ': () => this.togglePlay(),
      ArrowLeft: () => this.step(-1),
      ArrowRight: () => this.step(1),
      Home: () => this.step(-Infinity),
      End: () => this.step(Infinity),
      l: () => this.setMode(this.mode === 'live' ? 'paused' : 'live'),
      f: () => this.setMode(this.mode === 'follow' ? 'paused' : 'follow'),
      '?': () => ($('help').hidden = !$('help').hidden),
      t: () => this.toggleTheme(),
      Escape: () => {
        if (!$('help').hidden) $('help').hidden = true;
        else this.panelKey('close-probe');
      },
    };
    const fn = keys[e.key.length === 1 ? e.key.toLowerCase() : e.key] || keys[e.key];
    if (!fn) return;
    e.preventDefault();
    fn();
  }

  // ---- the address ------------------------------------------------------

  // At most one address update every 200 ms, with the state at that moment
  // (following changes it at every step).
  saveState() {
    if (this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      const view = { ...this.viewOpts };
      for (const [path, p] of this.panels) view[path] = p.viewState();
      for (const path of Object.keys(view)) if (!this.panels.has(path)) delete view[path];
      const state = {
        show: this.panelOrder(),
        mode: this.mode === 'play' ? 'paused' : this.mode,
        t: this.times[this.pos] ?? null,
        speed: this.speed,
        loop: $('loop').checked,
        fold: document.body.classList.contains('sidebar-collapsed'),
        theme: this.theme,
        gpu: this.gpu,
        view,
      };
      const search = encodeState(state, location.search);
      if (search !== location.search) history.replaceState(null, '', location.pathname + search + location.hash);
    }, 200);
  }
}

const app = new App();
window.__zorvApp = app;
app.start();
