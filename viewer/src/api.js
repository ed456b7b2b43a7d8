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

// Every kept frame of an object, page by page (the server pages listings).
export async function frameList(path) {
  const frames = [];
  for (let from = 0; ; ) {
    const page = await (await check(await fetch(`${base}/objects/${path}/frames?from=${from}&limit=10000`))).json();
    frames.push(...page.frames);
    if (page.frames.length < page.limit) return frames;
    from = page.frames[page.frames.length - 1].index + 1;
  }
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
