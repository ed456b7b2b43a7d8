// The display server's HTTP API.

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

export async function frameList(path) {
  return (await check(await fetch(`${base}/objects/${path}/frames`))).json();
}

// Frame with its records; values=false asks for the metadata only.
export async function frame(path, index, values = true) {
  const q = values ? '' : '?values=0';
  return (await check(await fetch(`${base}/objects/${path}/frames/${index}${q}`))).json();
}

// A record's values as float32, with the shape the server returned.
export async function recordValues(path, index, record, max) {
  const q = max ? `?max=${max}` : '';
  const res = await check(await fetch(`${base}/objects/${path}/frames/${index}/records/${record}.f32${q}`));
  const buf = await res.arrayBuffer();
  const h = (k) => {
    const v = res.headers.get(k);
    return v === null ? undefined : Number(v);
  };
  return { values: new Float32Array(buf), nx: h('X-Zorv-Nx'), ny: h('X-Zorv-Ny'), nz: h('X-Zorv-Nz') };
}

export function pngUrl(path, index, w, h) {
  return `${base}/objects/${path}/frames/${index}.png?w=${w}&h=${h}`;
}

export function events() {
  return new EventSource(`${base}/events`);
}
