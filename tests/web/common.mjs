// What the web tests share: where the two builds are, one run of the native
// program and one of the WebAssembly module on the same file, and a reader
// of the 8-bit indexed PNG frame.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const nativeBin = path.resolve(root, process.env.KARUVIS_NATIVE || "build/karuvis");
export const webDir = path.resolve(root, process.env.KARUVIS_WEB_DIR || "build-web/web");
export const corpusDir = path.resolve(root, "../shared/corpus");

// The environment both programs run in: UTF-8 messages, headless PNG frame.
const baseEnv = { PATH: "/usr/bin:/bin", LANG: "C.UTF-8", KARUVIS_CHARSET: "utf-8" };

export function tempDir(prefix = "karuvis-web-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs the native program on `bytes` saved as `name` in a fresh directory.
// Resolves to { status, stdout, stderr, frame } (frame: the PNG or null).
// `files` are more files beside it ({ name: bytes }).
export function runNative(name, bytes, args, env = {}, files = {}) {
  const dir = tempDir();
  const work = path.join(dir, "w");
  fs.mkdirSync(work);
  fs.writeFileSync(path.join(work, name), bytes);
  for (const [n, b] of Object.entries(files)) fs.writeFileSync(path.join(work, n), b);
  const framePath = path.join(dir, "screen.png");
  return new Promise((resolve, reject) => {
    const child = spawn(nativeBin, [...args, name], {
      cwd: work,
      env: { ...baseEnv, KARUVIS_VIDEO: "png:" + framePath, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const out = [], err = [];
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => err.push(d));
    child.on("error", reject);
    child.on("close", (status) => {
      const frame = fs.existsSync(framePath) ? fs.readFileSync(framePath) : null;
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ status, stdout: Buffer.concat(out), stderr: Buffer.concat(err), frame });
    });
  });
}

let wasm = null;
function loadWasm() {
  if (!wasm) {
    const require = createRequire(import.meta.url);
    wasm = {
      factory: require(path.join(webDir, "karuvis.js")),
      module: new WebAssembly.Module(fs.readFileSync(path.join(webDir, "karuvis.wasm"))),
    };
  }
  return wasm;
}

// The same run in a fresh instance of the WebAssembly module, its files in
// the in-memory file system (/w the working directory, the frame at /screen.png).
export async function runWasm(name, bytes, args, env = {}) {
  const { factory, module } = loadWasm();
  const out = [], err = [];
  let settle;
  const done = new Promise((resolve) => (settle = resolve));
  let M = null, status = null;
  const finish = (s) => {
    if (status !== null) return;
    status = s;
    let frame = null;
    try { frame = Buffer.from(M.FS.readFile("/screen.png")); } catch { /* no frame */ }
    settle({ status, stdout: Buffer.from(out), stderr: Buffer.from(err), frame });
  };
  M = await factory({
    noInitialRun: true,
    thisProgram: "karuvis",
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(module, imports).then((inst) => receive(inst, module));
      return {};
    },
    preRun: [(m) => {
      m.FS.init(() => null, (c) => c !== null && out.push(c & 255), (c) => c !== null && err.push(c & 255));
      m.FS.mkdir("/w");
      m.FS.chdir("/w");
      m.FS.writeFile("/w/" + name, bytes);
      Object.assign(m.ENV, { KARUVIS_CHARSET: "utf-8", KARUVIS_VIDEO: "png:/screen.png", ...env });
    }],
    print() {},
    printErr() {},
    onExit: (s) => finish(s),
    quit: (s, toThrow) => { throw toThrow; },   // onExit is the end of the run
    onAbort: (what) => { err.push(...Buffer.from("abort: " + what + "\n")); finish(-1); },
  });
  try {
    M.callMain([...args, name]);
  } catch (e) {
    if (!(e && e.name === "ExitStatus")) { err.push(...Buffer.from(String(e) + "\n")); finish(-1); }
  }
  return done;
}

// An 8-bit indexed PNG: { width, height, palette (RGB bytes), indices }.
export function decodePng(buf) {
  if (buf.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let pos = 8, width = 0, height = 0, depth = 0, type = 0, palette = null;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString("latin1", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === "IHDR") [width, height, depth, type] = [data.readUInt32BE(0), data.readUInt32BE(4), data[8], data[9]];
    else if (kind === "PLTE") palette = Buffer.from(data);
    else if (kind === "IDAT") idat.push(data);
    pos += 12 + len;
  }
  if (depth !== 8 || type !== 3) throw new Error(`PNG depth ${depth} type ${type}: not 8-bit indexed`);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const indices = new Uint8Array(width * height);
  const prev = new Uint8Array(width), row = new Uint8Array(width);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (width + 1)];
    for (let x = 0; x < width; ++x) {
      const v = raw[y * (width + 1) + 1 + x];
      const a = x ? row[x - 1] : 0, b = prev[x], c = x ? prev[x - 1] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[x] = (v + p) & 255;
    }
    indices.set(row, y * width);
    prev.set(row);
  }
  return { width, height, palette, indices };
}

// The frame as RGBA, the way a canvas holds it.
export function frameRgba(png) {
  const { indices, palette } = decodePng(png);
  const rgba = new Uint8Array(indices.length * 4);
  for (let i = 0; i < indices.length; ++i) {
    const c = indices[i] * 3;
    rgba.set([palette[c], palette[c + 1], palette[c + 2], 255], i * 4);
  }
  return rgba;
}

// A 4096 x 4096 RGB image, LZW in strips of 16 rows, with detail in every
// row (a load that takes a while and draws as it goes).
export function makeLargeLzw(file) {
  const raw = file + ".raw.tif";
  execFileSync("/usr/bin/python3", ["-c", `
import numpy as np, sys
from PIL import Image
y, x = np.mgrid[0:4096, 0:4096].astype(np.uint32)
a = np.stack([(x ^ y) & 255, (x * 3 + y) & 255, (x * y >> 7) & 255], axis=2).astype(np.uint8)
Image.fromarray(a).save(sys.argv[1])
`, raw]);
  execFileSync("tiffcp", ["-c", "lzw", "-r", "16", raw, file]);
  fs.rmSync(raw);
}
