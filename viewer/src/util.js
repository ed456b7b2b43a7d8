// Small helpers shared by the views.
import { ticks } from 'd3-array';

export { ticks };

// Creates an element; `text` is set with textContent, never parsed as markup.
export function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

export function fmt(v) {
  if (v === null || v === undefined || Number.isNaN(v)) return '–';
  if (!Number.isFinite(v)) return v > 0 ? '∞' : '−∞';
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1e5 || a < 1e-3) return v.toExponential(3);
  return String(+v.toPrecision(5));
}

export function ago(ms) {
  if (!(ms >= 0)) return '–';
  const s = ms / 1000;
  if (s < 1) return 'now';
  if (s < 60) return `${Math.floor(s)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h`;
}

// A size in bytes, binary units: "512 B", "3.4 MiB", "1.2 GiB".
export function bytesText(n) {
  if (!(n >= 0)) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
  return i === 0 ? `${n} B` : `${n.toFixed(1)} ${units[i]}`;
}

// The status line of the recording from /api/stats: its size, where its
// history starts, and what retention deleted; '' without a recording.
export function recordingText(rec, nowMs) {
  if (!rec || typeof rec !== 'object') return '';
  let s = `recording ${bytesText(rec.bytes)}`;
  if (rec.segmented) s += ` in ${rec.segments} segment${rec.segments === 1 ? '' : 's'}`;
  if (Number.isFinite(rec.oldest_arrival)) s += `, from ${ago(nowMs - rec.oldest_arrival)} ago`;
  const d = rec.deleted;
  if (d && d.segments > 0) s += `; ${d.segments} deleted (${bytesText(d.bytes)}, ${d.frames} frames)`;
  return s;
}

// Finite min and max of an array (null when there is no finite value).
export function extent(values) {
  let lo = Infinity, hi = -Infinity;
  for (let k = 0; k < values.length; k++) {
    const v = values[k];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  // NaN compares false, so it never enters; infinities do: drop them.
  if (lo === -Infinity || hi === Infinity) {
    lo = Infinity; hi = -Infinity;
    for (let k = 0; k < values.length; k++) {
      const v = values[k];
      if (Number.isFinite(v)) { if (v < lo) lo = v; if (v > hi) hi = v; }
    }
  }
  return lo <= hi ? [lo, hi] : null;
}

export function download(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: filename });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
}

// A name safe for a file: letters, digits, dot, dash and underscore.
export function fileStem(name, index) {
  return `${fileName(name)}-frame${index}`;
}

// An object's name as a safe file name.
export function fileName(name) {
  return String(name).replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 60) || 'object';
}

// Collects CSV rows into chunks of about 1 MB, so that a large frame never
// becomes one giant string.
export class Csv {
  constructor(header) {
    this.parts = [];
    this.chunk = header + '\n';
  }
  row(line) {
    this.chunk += line + '\n';
    if (this.chunk.length > 1 << 20) {
      this.parts.push(this.chunk);
      this.chunk = '';
    }
  }
  blob() {
    return new Blob([...this.parts, this.chunk], { type: 'text/csv' });
  }
}

export function num(v) {
  return v === null || v === undefined || Number.isNaN(v) ? '' : String(v);
}

// A name cut to at most `max` characters, keeping its start and end (the
// full name goes into a title for hovering).
export function shortName(name, max = 32) {
  const s = String(name);
  const chars = [...s];
  if (chars.length <= max) return s;
  const head = Math.ceil((max - 1) * 0.6);
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - (max - 1 - head)).join('');
}

// A CSV field: quoted when it holds a comma, quote or line break; a leading
// character that spreadsheets take for a formula is escaped with a quote.
export function csvText(s) {
  let t = String(s);
  if (/^[=+\-@\t\r]/.test(t)) t = `'${t}`;
  return /[",\r\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
}

// A copy of a canvas on white with a line of text under it.
export function captioned(src, text) {
  const dpr = window.devicePixelRatio || 1;
  const strip = Math.round(24 * dpr);
  const c = document.createElement('canvas');
  c.width = src.width;
  c.height = src.height + strip;
  const ctx = c.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, c.width, c.height);
  ctx.drawImage(src, 0, 0);
  ctx.font = `${12 * dpr}px system-ui, sans-serif`;
  ctx.textBaseline = 'middle';
  ctx.fillStyle = '#333';
  ctx.fillText(text, 10 * dpr, src.height + strip / 2, c.width - 20 * dpr);
  return c;
}
