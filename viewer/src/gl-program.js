// WebGL2 set-up shared by the page's two GPU renderers (fields, volumes):
// both draw one quad over the whole canvas and let a fragment shader do the
// work, looking colours up in a 256 x 1 table texture.
import { buildTable } from './colormaps.js';

function compile(gl, type, src) {
  const s = gl.createShader(type);
  gl.shaderSource(s, src);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || 'shader');
  return s;
}

// Compiles and links the two shaders, feeds the vertex shader's `pos` with
// the quad's corners (-1..1 both ways, a triangle strip of 4) and returns
// { prog, u }: the program and its uniforms' locations by name. Throws when
// a shader does not compile or the program does not link.
export function quadProgram(gl, vert, frag, uniforms) {
  const prog = gl.createProgram();
  gl.attachShader(prog, compile(gl, gl.VERTEX_SHADER, vert));
  gl.attachShader(prog, compile(gl, gl.FRAGMENT_SHADER, frag));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(prog) || 'link');
  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const loc = gl.getAttribLocation(prog, 'pos');
  gl.enableVertexAttribArray(loc);
  gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
  const u = {};
  for (const k of uniforms) u[k] = gl.getUniformLocation(prog, k);
  return { prog, u };
}

// Loads the colour map `name` into `tex` as a 256 x 1 RGBA texture; filter:
// gl.NEAREST (one entry per value) or gl.LINEAR (blended between entries).
export function loadTable(gl, tex, name, filter) {
  const rgb = buildTable(name);
  const rgba = new Uint8Array(256 * 4);
  for (let k = 0; k < 256; k++) rgba.set([rgb[3 * k], rgb[3 * k + 1], rgb[3 * k + 2], 255], 4 * k);
  gl.bindTexture(gl.TEXTURE_2D, tex);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, 256, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
  for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, filter);
  for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
}
