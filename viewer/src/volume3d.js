// A volume in 3D, ray cast on the GPU (WebGL2): maximum intensity along each
// ray, or the first crossing of an isosurface, lit. The values go to a 3D
// texture of bytes on the colour scale (values outside it clamp; NaN takes
// the lowest colour), the colour table to a 256 x 1 texture. An outline of
// the box and of the three slice planes is drawn over it on a 2D canvas.
// Drag to turn, wheel to zoom.
import { quadProgram, loadTable } from './gl-program.js';
import { scalePos } from './scale.js';

// Larger volumes are sampled every s-th point to at most this many a side.
export const MAX_TEXTURE_SIDE = 256;
const STEPS = 384;

const VERT = `#version 300 es
in vec2 pos;
out vec2 uv;
void main() { uv = pos; gl_Position = vec4(pos, 0.0, 1.0); }`;

const FRAG = `#version 300 es
precision highp float;
precision highp sampler3D;
in vec2 uv;
out vec4 color;
uniform sampler3D vol;
uniform sampler2D lut;
uniform mat3 rot;
uniform vec3 half_;
uniform float zoom;
uniform float aspect;
uniform int mode;
uniform float iso;
uniform vec3 texel;
float at(vec3 q) { vec3 p = q / (2.0 * half_) + 0.5; return texture(vol, p.zyx).r; }
void main() {
  vec2 s = uv * vec2(aspect, 1.0) / zoom;
  vec3 o = rot * vec3(s, -3.0);
  vec3 d = rot * vec3(0.0, 0.0, 1.0);
  vec3 inv = 1.0 / d;
  vec3 t0 = (-half_ - o) * inv, t1 = (half_ - o) * inv;
  vec3 tn = min(t0, t1), tf = max(t0, t1);
  float a = max(max(tn.x, tn.y), tn.z), b = min(min(tf.x, tf.y), tf.z);
  if (a >= b) { color = vec4(1.0); return; }
  float dt = (b - a) / float(${STEPS});
  if (mode == 0) {
    float m = 0.0;
    for (int k = 0; k <= ${STEPS}; k++) m = max(m, at(o + d * (a + float(k) * dt)));
    color = vec4(texture(lut, vec2(m, 0.5)).rgb, 1.0);
    return;
  }
  float prev = at(o + d * a);
  for (int k = 1; k <= ${STEPS}; k++) {
    float t = a + float(k) * dt;
    float v = at(o + d * t);
    if ((prev < iso) != (v < iso)) {
      float f = (iso - prev) / (v - prev);
      vec3 q = o + d * (t - dt + f * dt);
      vec3 p = q / (2.0 * half_) + 0.5;
      vec3 g = vec3(
        texture(vol, (p + vec3(texel.x, 0.0, 0.0)).zyx).r - texture(vol, (p - vec3(texel.x, 0.0, 0.0)).zyx).r,
        texture(vol, (p + vec3(0.0, texel.y, 0.0)).zyx).r - texture(vol, (p - vec3(0.0, texel.y, 0.0)).zyx).r,
        texture(vol, (p + vec3(0.0, 0.0, texel.z)).zyx).r - texture(vol, (p - vec3(0.0, 0.0, texel.z)).zyx).r);
      vec3 n = length(g) > 0.0 ? normalize(g / half_) : -d;
      float light = 0.35 + 0.65 * abs(dot(n, normalize(rot * vec3(0.4, 0.5, -1.0))));
      color = vec4(texture(lut, vec2(iso, 0.5)).rgb * light, 1.0);
      return;
    }
    prev = v;
  }
  color = vec4(0.96, 0.96, 0.97, 1.0);
}`;

// Rotation about y (yaw) then x (pitch), column-major for WebGL.
export function rotation(yaw, pitch) {
  const cy = Math.cos(yaw), sy = Math.sin(yaw), cp = Math.cos(pitch), sp = Math.sin(pitch);
  // R = Ry(yaw) * Rx(pitch)
  return [cy, 0, -sy, sy * sp, cp, cy * sp, sy * cp, -sp, cy * cp];
}

export class Volume3D {
  constructor(parent, onChange) {
    this.wrap = document.createElement('div');
    this.wrap.className = 'vol3d';
    this.canvas = document.createElement('canvas');
    this.overlay = document.createElement('canvas');
    this.overlay.className = 'vol3d-overlay';
    this.wrap.append(this.canvas, this.overlay);
    parent.append(this.wrap);
    this.onChange = onChange;
    this.yaw = 0.6;
    this.pitch = -0.45;
    this.zoom = 1.1;
    this.mode = 'mip';
    this.iso = 0.5; // on the colour scale, 0..1
    this.gl = this.canvas.getContext('webgl2', { antialias: false, preserveDrawingBuffer: true });
    this.ok = !!this.gl;
    if (this.ok) {
      try {
        this.init();
      } catch (e) {
        this.ok = false;
        this.error = e.message;
      }
    }
    this.bind();
  }

  init() {
    const gl = this.gl;
    const { prog, u } = quadProgram(gl, VERT, FRAG, ['vol', 'lut', 'rot', 'half_', 'zoom', 'aspect', 'mode', 'iso', 'texel']);
    this.prog = prog;
    this.u = u;
    this.volTex = gl.createTexture();
    this.lutTex = gl.createTexture();
  }

  bind() {
    let drag = null;
    this.overlay.addEventListener('pointerdown', (e) => {
      drag = { x: e.clientX, y: e.clientY, yaw: this.yaw, pitch: this.pitch };
      this.overlay.setPointerCapture(e.pointerId);
    });
    this.overlay.addEventListener('pointermove', (e) => {
      if (!drag) return;
      this.yaw = drag.yaw + (e.clientX - drag.x) * 0.01;
      this.pitch = Math.max(-1.55, Math.min(1.55, drag.pitch + (e.clientY - drag.y) * 0.01));
      this.draw();
    });
    const end = () => {
      if (drag && this.onChange) this.onChange();
      drag = null;
    };
    this.overlay.addEventListener('pointerup', end);
    this.overlay.addEventListener('pointercancel', end);
    this.overlay.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoom = Math.max(0.3, Math.min(20, this.zoom * (e.deltaY > 0 ? 1 / 1.15 : 1.15)));
      this.draw();
    }, { passive: false });
  }

  // vol: { values, nx, ny, nz }; scale from colorScale.
  set(vol, scale) {
    this.vol = vol;
    this.scale = scale;
    if (!this.ok) return this.draw();
    const gl = this.gl;
    const s = Math.max(1, Math.ceil(Math.max(vol.nx, vol.ny, vol.nz) / MAX_TEXTURE_SIDE));
    const ax = Math.floor((vol.nx - 1) / s) + 1, ay = Math.floor((vol.ny - 1) / s) + 1, az = Math.floor((vol.nz - 1) / s) + 1;
    const bytes = new Uint8Array(ax * ay * az);
    const { values, ny, nz } = vol;
    let q = 0;
    for (let i = 0; i < ax; i++) {
      for (let j = 0; j < ay; j++) {
        const base = (i * s * ny + j * s) * nz;
        for (let k = 0; k < az; k++) {
          const v = values[base + k * s];
          let t = v === v ? scalePos(v, scale) : 0;
          t = t > 0 ? (t < 1 ? t : 1) : 0;
          bytes[q++] = Math.round(t * 255);
        }
      }
    }
    // Texture x is z (fastest), y is y, depth is x.
    gl.bindTexture(gl.TEXTURE_3D, this.volTex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.R8, az, ay, ax, 0, gl.RED, gl.UNSIGNED_BYTE, bytes);
    for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_3D, p, gl.LINEAR);
    for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T, gl.TEXTURE_WRAP_R]) gl.texParameteri(gl.TEXTURE_3D, p, gl.CLAMP_TO_EDGE);
    this.dims = [ax, ay, az];
    loadTable(gl, this.lutTex, scale.name, gl.LINEAR);
    this.draw();
  }

  // Slice positions (grid indices) to outline: { i, j, k }.
  setSlices(pos) {
    this.slices = { ...pos };
    this.drawOverlay();
  }

  half() {
    const { nx, ny, nz } = this.vol;
    const m = Math.max(nx, ny, nz);
    return [nx / m / 2, ny / m / 2, nz / m / 2].map((h) => Math.max(h, 0.02));
  }

  size() {
    const w = Math.max(200, this.wrap.clientWidth || 300);
    return { w, h: Math.round(Math.min(340, w)) };
  }

  draw() {
    if (!this.vol) return;
    const dpr = window.devicePixelRatio || 1;
    const { w, h } = this.size();
    for (const c of [this.canvas, this.overlay]) {
      if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
        c.width = Math.round(w * dpr);
        c.height = Math.round(h * dpr);
        c.style.width = `${w}px`;
        c.style.height = `${h}px`;
      }
    }
    if (this.ok) {
      const gl = this.gl;
      gl.viewport(0, 0, this.canvas.width, this.canvas.height);
      gl.useProgram(this.prog);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_3D, this.volTex);
      gl.uniform1i(this.u.vol, 0);
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, this.lutTex);
      gl.uniform1i(this.u.lut, 1);
      gl.uniformMatrix3fv(this.u.rot, false, rotation(this.yaw, this.pitch));
      gl.uniform3fv(this.u.half_, this.half());
      gl.uniform1f(this.u.zoom, this.zoom);
      gl.uniform1f(this.u.aspect, w / h);
      gl.uniform1i(this.u.mode, this.mode === 'iso' ? 1 : 0);
      gl.uniform1f(this.u.iso, this.iso);
      gl.uniform3fv(this.u.texel, this.dims.map((n) => 1 / Math.max(2, n)));
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
    this.drawOverlay();
  }

  // Box edges and slice outlines, projected as the shader projects.
  drawOverlay() {
    if (!this.vol) return;
    const ctx = this.overlay.getContext('2d');
    const W = this.overlay.width, H = this.overlay.height;
    ctx.clearRect(0, 0, W, H);
    const dpr = window.devicePixelRatio || 1;
    if (!this.ok) {
      ctx.fillStyle = '#667085';
      ctx.font = `${12 * dpr}px system-ui, sans-serif`;
      ctx.fillText('The 3D view needs WebGL2.', 10 * dpr, 20 * dpr);
      return;
    }
    const r = rotation(this.yaw, this.pitch);
    const hb = this.half();
    const aspect = W / H;
    // World point (box centred at 0) to canvas pixels: view = R^T * p.
    const proj = ([x, y, z]) => {
      const vx = r[0] * x + r[1] * y + r[2] * z;
      const vy = r[3] * x + r[4] * y + r[5] * z;
      return [((vx * this.zoom) / aspect + 1) * 0.5 * W, (1 - (vy * this.zoom + 1) * 0.5) * H];
    };
    const P = (fx, fy, fz) => proj([(fx - 0.5) * 2 * hb[0], (fy - 0.5) * 2 * hb[1], (fz - 0.5) * 2 * hb[2]]);
    const quad = (pts, style) => {
      ctx.strokeStyle = style;
      ctx.beginPath();
      pts.forEach((p, k) => (k ? ctx.lineTo(...p) : ctx.moveTo(...p)));
      ctx.closePath();
      ctx.stroke();
    };
    ctx.lineWidth = dpr;
    for (const z of [0, 1]) quad([P(0, 0, z), P(1, 0, z), P(1, 1, z), P(0, 1, z)], 'rgba(0,0,0,0.35)');
    ctx.beginPath();
    for (const [x, y] of [[0, 0], [1, 0], [1, 1], [0, 1]]) {
      ctx.moveTo(...P(x, y, 0));
      ctx.lineTo(...P(x, y, 1));
    }
    ctx.stroke();
    if (!this.slices) return;
    const { nx, ny, nz } = this.vol;
    const f = (k, n) => (n > 1 ? k / (n - 1) : 0.5);
    const a = f(this.slices.i, nx), b = f(this.slices.j, ny), c = f(this.slices.k, nz);
    ctx.lineWidth = 1.5 * dpr;
    quad([P(0, 0, c), P(1, 0, c), P(1, 1, c), P(0, 1, c)], '#2563eb'); // z = k
    quad([P(0, b, 0), P(1, b, 0), P(1, b, 1), P(0, b, 1)], '#16a34a'); // y = j
    quad([P(a, 0, 0), P(a, 1, 0), P(a, 1, 1), P(a, 0, 1)], '#dc2626'); // x = i
  }
}
