// Fields drawn on the GPU (WebGL2): the values as a float texture, the colour
// table as a 256 x 1 texture, and a fragment shader that looks up, for each
// pixel of the plot, the grid point whose cell holds it. Zooming and panning
// only change uniforms, so a step costs one draw however large the field.
// The result is copied into the heatmap's 2D canvas, which adds axes,
// contours and the colorbar. The colour index is computed as the canvas
// path computes it: the nearest of 256 entries, NaN, +Inf and -Inf in their
// own colours.
import { quadProgram, loadTable } from './gl-program.js';
import { SPECIAL, scaleAxis } from './scale.js';

const VERT = `#version 300 es
in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }`;

const FRAG = `#version 300 es
precision highp float;
precision highp int;
uniform highp sampler2D field;
uniform highp sampler2D lut;
uniform vec2 size;      // plot in pixels
uniform vec4 view;      // x0, x1, y0, y1 shown
uniform vec4 grid;      // first x, step in x, first y, step in y (data per index)
uniform ivec2 n;        // nx, ny
uniform vec3 scale;     // lo, k, mode: t = (v - lo) * k (0), (log10 v - lo) * k (1)
                        // or (symlog(v) - lo) * k (2)
uniform float linthresh; // of the symmetric-log scale
uniform vec3 cNan, cPos, cNeg;
out vec4 color;
void main() {
  vec2 f = gl_FragCoord.xy / size;
  float x = view.x + f.x * (view.y - view.x);
  float y = view.z + f.y * (view.w - view.z);
  float fi = grid.y != 0.0 ? (x - grid.x) / grid.y : 0.0;
  float fj = grid.w != 0.0 ? (y - grid.z) / grid.w : 0.0;
  int i = int(floor(fi + 0.5)), j = int(floor(fj + 0.5));
  if (i < 0 || j < 0 || i >= n.x || j >= n.y) { color = vec4(1.0); return; }
  float v = texelFetch(field, ivec2(j, i), 0).r;
  if (v != v) { color = vec4(cNan, 1.0); return; }
  if (v > 3.402823e38) { color = vec4(cPos, 1.0); return; }
  if (v < -3.402823e38) { color = vec4(cNeg, 1.0); return; }
  float t;
  if (scale.z > 1.5) t = (sign(v) * log(1.0 + abs(v) / linthresh) / log(10.0) - scale.x) * scale.y;
  else if (scale.z > 0.5) t = v > 0.0 ? (log(v) / log(10.0) - scale.x) * scale.y : 0.0;
  else t = (v - scale.x) * scale.y;
  t = clamp(t, 0.0, 255.0);
  color = vec4(texelFetch(lut, ivec2(int(floor(t + 0.5)), 0), 0).rgb, 1.0);
}`;

// A renderer that draws on the processor (SwiftShader, llvmpipe): copying
// its pictures back costs more than painting on the canvas.
export function isSoftware(name) {
  return /swiftshader|llvmpipe|softpipe|software/i.test(String(name || ''));
}

// null when the browser has no WebGL2, or (unless forced) only a software
// one: the caller then draws on the canvas.
export function createFieldRenderer(force = false) {
  const canvas = document.createElement('canvas');
  const gl = canvas.getContext('webgl2', { antialias: false, depth: false, preserveDrawingBuffer: false });
  if (!gl) return null;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  if (!force && info && isSoftware(gl.getParameter(info.UNMASKED_RENDERER_WEBGL))) return null;
  try {
    return new FieldRenderer(canvas, gl);
  } catch {
    return null;
  }
}

class FieldRenderer {
  constructor(canvas, gl) {
    this.canvas = canvas;
    this.gl = gl;
    const { prog, u } = quadProgram(gl, VERT, FRAG, ['field', 'lut', 'size', 'view', 'grid', 'n', 'scale', 'linthresh', 'cNan', 'cPos', 'cNeg']);
    this.prog = prog;
    this.u = u;
    this.fieldTex = gl.createTexture();
    this.lutTex = gl.createTexture();
    this.maxSide = gl.getParameter(gl.MAX_TEXTURE_SIZE);
    this.lutName = null;
  }

  fits(nx, ny) {
    return nx <= this.maxSide && ny <= this.maxSide;
  }

  // values: value i*ny + j; texture row i, column j.
  setField(values, nx, ny) {
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.fieldTex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    const data = values.length === nx * ny ? values : values.subarray(0, nx * ny);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.R32F, ny, nx, 0, gl.RED, gl.FLOAT, data);
    for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, gl.NEAREST);
    this.n = [nx, ny];
  }

  setTable(name) {
    if (name === this.lutName) return;
    loadTable(this.gl, this.lutTex, name, this.gl.NEAREST);
    this.lutName = name;
  }

  // Draws the plot (w x h pixels) and returns the canvas holding it.
  // view: { x0, x1, y0, y1 }; grid: [x of index 0, x step, y of index 0,
  // y step]; scale: { lo, hi, log }.
  render(w, h, view, grid, scale) {
    const gl = this.gl;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    gl.viewport(0, 0, w, h);
    gl.useProgram(this.prog);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.fieldTex);
    gl.uniform1i(this.u.field, 0);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.lutTex);
    gl.uniform1i(this.u.lut, 1);
    gl.uniform2f(this.u.size, w, h);
    gl.uniform4f(this.u.view, view.x0, view.x1, view.y0, view.y1);
    gl.uniform4f(this.u.grid, ...grid);
    gl.uniform2i(this.u.n, ...this.n);
    // The canvas's mapping (scaleAxis), computed by the shader.
    const axis = scaleAxis(scale);
    gl.uniform3f(this.u.scale, axis.lo, axis.k, axis.mode);
    gl.uniform1f(this.u.linthresh, axis.c);
    const unit = (rgb) => rgb.map((v) => v / 255);
    gl.uniform3f(this.u.cNan, ...unit(SPECIAL.nan.rgb));
    gl.uniform3f(this.u.cPos, ...unit(SPECIAL.posInf.rgb));
    gl.uniform3f(this.u.cNeg, ...unit(SPECIAL.negInf.rgb));
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    return this.canvas;
  }
}
