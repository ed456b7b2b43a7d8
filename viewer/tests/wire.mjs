// Writes messages in the display protocol (big-endian words, one message per
// connection) for tests and benchmarks: the same bytes as the zorv_api
// library sends.
import net from 'node:net';

class Writer {
  constructor() {
    this.parts = [];
  }
  word(v) {
    const b = Buffer.alloc(4);
    b.writeInt32BE(v | 0);
    this.parts.push(b);
  }
  float(v) {
    const b = Buffer.alloc(4);
    b.writeFloatBE(v);
    this.parts.push(b);
  }
  floats(arr) {
    const b = Buffer.alloc(4 * arr.length);
    for (let k = 0; k < arr.length; k++) b.writeFloatBE(arr[k], 4 * k);
    this.parts.push(b);
  }
  bytes(arr) {
    this.parts.push(Buffer.from(arr));
  }
  buffer() {
    return Buffer.concat(this.parts);
  }
}

// records: [{ type: 'box', time, bb: [lo, hi], values } | { type: 'points', time, x, y }
//           | { type: 'field', time, bbox, nx, ny, values } | { type: 'volume', time, nx, ny, nz, values }
//           | { type: 'piece', time, bbox, gnx, gny, i0, j0, nx, ny, values }]
export function encode(name, records) {
  const w = new Writer();
  w.word(201);
  const nameBytes = Buffer.isBuffer(name) ? name : Buffer.from(name, 'utf8');
  w.word(nameBytes.length);
  w.bytes(nameBytes);
  w.word(records.length);
  for (const r of records) {
    if (r.type === 'box' || r.type === 'points') {
      w.word(101);
      w.float(r.time);
      const n = r.type === 'box' ? r.values.length : r.x.length;
      w.word(n);
      w.bytes([r.type === 'box' ? 1 : 0]);
      if (r.type === 'box') {
        w.float(r.bb[0]);
        w.float(r.bb[1]);
        w.floats(r.values);
      } else {
        const xy = new Float64Array(2 * n);
        for (let i = 0; i < n; i++) {
          xy[2 * i] = r.x[i];
          xy[2 * i + 1] = r.y[i];
        }
        w.floats(xy);
      }
      w.bytes([0, 0, 0, 0, 0, 0]);
    } else if (r.type === 'field') {
      w.word(201);
      w.float(r.time);
      w.word(r.nx);
      w.word(r.ny);
      w.word(r.nx * r.ny);
      w.bytes([1]);
      w.floats(r.bbox);
      w.floats(r.values);
      w.bytes([0, 0, 0, 0, 0]);
    } else if (r.type === 'volume') {
      w.word(301);
      w.float(r.time);
      w.word(r.nx);
      w.word(r.ny);
      w.word(r.nz);
      w.word(r.nx * r.ny * r.nz);
      w.floats(r.values);
    } else if (r.type === 'piece') {
      w.word(202);
      w.float(r.time);
      for (const v of [r.gnx, r.gny, r.i0, r.j0, r.nx, r.ny, r.nx * r.ny]) w.word(v);
      w.floats(r.bbox);
      w.floats(r.values);
    } else throw new Error(`unknown record type ${r.type}`);
  }
  return w.buffer();
}

// Sends one message over its own connection; resolves when it is closed.
export function send(port, name, records, host = '127.0.0.1') {
  const buf = encode(name, records);
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host }, () => s.end(buf));
    s.on('error', reject);
    s.on('close', () => resolve());
  });
}

// A field of nx x ny values from f(x, y) over bbox, value i*ny + j at x index
// i, y index j.
export function fieldOf(nx, ny, bbox, f) {
  const v = new Float64Array(nx * ny);
  for (let i = 0; i < nx; i++) {
    const x = nx > 1 ? bbox[0] + ((bbox[1] - bbox[0]) * i) / (nx - 1) : bbox[0];
    for (let j = 0; j < ny; j++) {
      const y = ny > 1 ? bbox[2] + ((bbox[3] - bbox[2]) * j) / (ny - 1) : bbox[2];
      v[i * ny + j] = f(x, y, i, j);
    }
  }
  return v;
}
