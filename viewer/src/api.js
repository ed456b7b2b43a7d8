// The display server's HTTP API.
import { valuesQuery, numbersHeader } from './field-window.js';

const base = '/api';

export class NotFound extends Error {}

async function check(res) {
  if (res.status === 404) throw new NotFound(`not found: ${res.url}`);
  if (!res.ok) throw new Error(`${res.status} ${res.statusText}: ${res.url}`);
  return res;
}

export async function objects() {
  return (await check(await fetch(`${base}/objects`))).json();
}

// Frames listed per request, and at most kept in the page per object (the
// newest are kept when an object has more).
export const FRAME_PAGE = 10000;
export const MAX_LISTED_FRAMES = 200000;

// One page of an object's frame list. The server answers
// { total, from, limit, frames } or, without paging, a bare array (all of it).
export function parseFramePage(body, from) {
  if (Array.isArray(body)) return { total: from + body.length, frames: body, paged: false };
  if (body && Array.isArray(body.frames)) {
    const total = Number.isInteger(body.total) ? body.total : from + body.frames.length;
    return { total, frames: body.frames, paged: true };
  }
  throw new Error('the frame list is not in a known form');
}

// Every listed frame of an object in index order, page by page; at most
// MAX_LISTED_FRAMES, the newest.
export async function frameList(path) {
  // A server whose pages are smaller refuses our limit: then its own.
  let limit = `&limit=${FRAME_PAGE}`;
  const get = async (from) => {
    let res = await fetch(`${base}/objects/${path}/frames?from=${from}${limit}`);
    if (res.status === 400 && limit) {
      limit = '';
      res = await fetch(`${base}/objects/${path}/frames?from=${from}`);
    }
    return parseFramePage(await (await check(res)).json(), from);
  };
  let page = await get(0);
  if (!page.paged) return page.frames.slice(-MAX_LISTED_FRAMES);
  // Kept frames have consecutive indices (the oldest go first).
  if (page.total > MAX_LISTED_FRAMES && page.frames.length) page = await get(page.frames[0].index + page.total - MAX_LISTED_FRAMES);
  const want = Math.min(page.total, MAX_LISTED_FRAMES);
  const out = [...page.frames];
  while (page.frames.length > 0 && out.length < want) {
    const next = out[out.length - 1].index + 1;
    page = await get(next);
    const fresh = page.frames.filter((f) => f.index >= next);
    if (!fresh.length) break;
    out.push(...fresh);
  }
  return out;
}

// Frame with its records; values=false asks for the metadata only.
export async function frame(path, index, values = true) {
  const q = values ? '' : '?values=0';
  return (await check(await fetch(`${base}/objects/${path}/frames/${index}${q}`))).json();
}

// A record's values as float32, with the shape the server returned; for a
// field, opts { reduce, win: { i0, i1, j0, j1 } } ask for a reduction rule
// and a window, and the answer says which window and blocks it holds.
export async function recordValues(path, index, record, max, opts = {}) {
  const q = valuesQuery(max, opts.reduce, opts.win);
  const res = await check(await fetch(`${base}/objects/${path}/frames/${index}/records/${record}.f32${q}`));
  const buf = await res.arrayBuffer();
  const h = (k) => {
    const v = res.headers.get(k);
    return v === null ? undefined : Number(v);
  };
  const win = numbersHeader(res.headers.get('X-Zorv-Window'));
  const block = numbersHeader(res.headers.get('X-Zorv-Block'));
  return {
    values: new Float32Array(buf), nx: h('X-Zorv-Nx'), ny: h('X-Zorv-Ny'), nz: h('X-Zorv-Nz'),
    win: win && win.length === 4 ? { i0: win[0], i1: win[1], j0: win[2], j1: win[3] } : null,
    fx: block ? block[0] : 1, fy: block ? block[1] : 1,
    reduce: res.headers.get('X-Zorv-Reduce') || null,
  };
}

export function pngUrl(path, index, w, h) {
  return `${base}/objects/${path}/frames/${index}.png?w=${w}&h=${h}`;
}

export async function stats() {
  return (await check(await fetch(`${base}/stats`))).json();
}

export function events() {
  return new EventSource(`${base}/events`);
}

// Downloads made by the server: one record of a frame as NumPy .npy, and the
// whole history of an object as NetCDF.
export function npyUrl(path, index, record) {
  return `${base}/objects/${path}/frames/${index}/records/${record}.npy`;
}

export function netcdfUrl(path) {
  return `${base}/objects/${path}.nc`;
}

// Values over time (see probe-plot.js): params as the probe endpoint takes
// them ({ run, record, i, j, k, x, y, of, from }).
export async function probe(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.set(k, String(v));
  const res = await fetch(`${base}/objects/${path}/probe?${q}`);
  if (res.status === 400 || res.status === 404) {
    const body = await res.json().catch(() => ({}));
    throw new Error(body.error || `${res.status}`);
  }
  return (await check(res)).json();
}
