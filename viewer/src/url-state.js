// The page's view state in its address, so that a reload or a shared link
// restores it:
//   ?show=phi1d,phi2d     objects shown, in order (paths, each URI-encoded)
//   &mode=follow|live|paused   &t=12.5 (time shown when paused)
//   &speed=10 &loop=1
//   &fold=1               the objects list folded away
//   &theme=dark|light     the theme chosen (default: the system's)
//   &gpu=0|1              fields on the canvas, or with WebGL2 even when it is
//                         software rendering (default: WebGL2 on a hardware GPU)
//   &view={"phi2d":{...}}  per-object view options (JSON, see PANEL_KEYS)
// The order of `show` is the order of the panels.
// Everything read back is checked: a hand-edited or hostile address can only
// give the defaults.

export const MODES = ['follow', 'live', 'paused'];
export const SPEEDS = [1, 2, 5, 10, 20, 30, 60];
// Limits on what an address may carry.
export const MAX_SHOWN = 64;
export const MAX_STATE_CHARS = 16384;
export const MAX_RUN_NAMES = 64;
export const MAX_RUN_NAME = 40;

const num = (v) => typeof v === 'number' && Number.isFinite(v);
const range = (v) => Array.isArray(v) && v.length === 2 && num(v[0]) && num(v[1]) && v[0] < v[1];
const box = (v) => Array.isArray(v) && v.length === 4 && v.every(num) && v[0] < v[1] && v[2] < v[3];

// Per-object options and their checks.
export const PANEL_KEYS = {
  run: (v) => Number.isInteger(v) && v >= 0,
  cmap: (v) => typeof v === 'string' && /^[a-z]{1,20}$/.test(v),
  lock: range, // colour range (fields) or y range (curves)
  log: (v) => v === true,
  zoom: box, // fields: x0, x1, y0, y1; curves: x0, x1, y0, y1 as well
  xzoom: range,
  contours: (v) => v === false,
  pieces: (v) => v === true, // fields: outline the pieces of an assembled frame
  diff: (v) => typeof v === 'string' && /^(prev|frame:\d{1,12}|run:\d{1,9})$/.test(v),
  // Names given to runs: { "0": "coarse", ... }, at most MAX_RUN_NAMES.
  names: (v) =>
    !!v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length > 0 && Object.keys(v).length <= MAX_RUN_NAMES &&
    Object.entries(v).every(([k, n]) => /^\d{1,9}$/.test(k) && typeof n === 'string' && n.length > 0 && n.length <= MAX_RUN_NAME),
  overlay: (v) => v === true, // curves: every run's frame at the time shown, on one plot
  span: (v) => Number.isInteger(v) && v >= 0 && v <= 12, // grid columns (0: the whole row)
  height: (v) => Number.isInteger(v) && v >= 120 && v <= 2000, // plot height, CSS pixels
  link: (v) => v === true, // fields: zoom linked with the others of the same shape
  reduce: (v) => ['max', 'min', 'mean'].includes(v), // fields: how blocks are reduced (absmax when absent)
  lin: (v) => typeof v === 'number' && Number.isFinite(v) && v > 0, // fields: symmetric-log linear threshold
  at: (v) => Number.isInteger(v) && v >= 0, // following: the frame shown, where a reload resumes
  // The plot over time: of the value at [x] (curves) or [x, y] (fields), or
  // of the min, max and mean.
  probe: (v) => v === 'summary' || (Array.isArray(v) && (v.length === 1 || v.length === 2) && v.every(num)),
};

function cleanPanel(o) {
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  const out = {};
  for (const [k, check] of Object.entries(PANEL_KEYS)) if (k in o && check(o[k])) out[k] = o[k];
  return Object.keys(out).length ? out : null;
}

// state: { show: string[] | null, mode, t: number | null, speed, loop, view: { path: {...} } }
export function defaults() {
  return { show: null, mode: 'follow', t: null, speed: 10, loop: false, fold: false, theme: null, gpu: 'auto', view: {} };
}

export function decodeState(search) {
  const s = defaults();
  if (typeof search !== 'string' || search.length > MAX_STATE_CHARS) return s;
  const q = new URLSearchParams(search);
  if (q.has('show')) {
    const list = q.get('show').split(',').filter(Boolean).slice(0, MAX_SHOWN);
    try {
      s.show = list.map((p) => decodeURIComponent(p));
    } catch {
      s.show = null;
    }
  }
  if (MODES.includes(q.get('mode'))) s.mode = q.get('mode');
  const t = Number(q.get('t'));
  if (q.has('t') && q.get('t') !== '' && Number.isFinite(t)) s.t = t;
  const speed = Number(q.get('speed'));
  if (SPEEDS.includes(speed)) s.speed = speed;
  s.loop = q.get('loop') === '1';
  s.fold = q.get('fold') === '1';
  if (['dark', 'light'].includes(q.get('theme'))) s.theme = q.get('theme');
  s.gpu = q.get('gpu') === '0' ? 'off' : q.get('gpu') === '1' ? 'on' : 'auto';
  if (q.has('view')) {
    try {
      const v = JSON.parse(q.get('view'));
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        for (const [path, o] of Object.entries(v).slice(0, MAX_SHOWN)) {
          const c = cleanPanel(o);
          if (c) s.view[path] = c;
        }
      }
    } catch {
      /* not JSON: no view options */
    }
  }
  return s;
}

// The query string for a state, without what equals the defaults; other
// parameters of `keep` (a URLSearchParams) stay, except `token`.
export function encodeState(state, keep) {
  const q = new URLSearchParams(keep || '');
  for (const k of ['show', 'mode', 't', 'speed', 'loop', 'fold', 'theme', 'gpu', 'view', 'token']) q.delete(k);
  const d = defaults();
  if (state.show) q.set('show', state.show.map((p) => encodeURIComponent(p)).join(','));
  if (state.mode !== d.mode) q.set('mode', state.mode);
  if (state.mode === 'paused' && num(state.t)) q.set('t', String(state.t));
  if (state.speed !== d.speed) q.set('speed', String(state.speed));
  if (state.loop) q.set('loop', '1');
  if (state.fold) q.set('fold', '1');
  if (state.theme === 'dark' || state.theme === 'light') q.set('theme', state.theme);
  if (state.gpu === 'off' || state.gpu === 'on') q.set('gpu', state.gpu === 'on' ? '1' : '0');
  const view = {};
  for (const [path, o] of Object.entries(state.view || {})) {
    const c = cleanPanel(o);
    if (c) view[path] = c;
  }
  if (Object.keys(view).length) q.set('view', JSON.stringify(view));
  const s = q.toString();
  return s ? `?${s}` : '';
}

// The address without its token (the server has turned it into a cookie).
export function withoutToken(href) {
  const u = new URL(href);
  if (!u.searchParams.has('token')) return null;
  u.searchParams.delete('token');
  return u.pathname + (u.search ? u.search : '') + u.hash;
}
