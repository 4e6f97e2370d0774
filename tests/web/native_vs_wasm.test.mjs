// The WebAssembly build against the native program, run side by side on the
// samples, the shared corpus, the fuzz seeds and the hostile files: the same
// exit status, standard output and standard error byte for byte, and the same
// frame (pixels and palette).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { corpusDir, decodePng, root, runNative, runWasm, tempDir } from "./common.mjs";

// Emscripten's node glue adds process listeners per instance.
process.setMaxListeners(0);

const listTiffs = (dir) =>
  fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => /\.tiff?$/i.test(n)).sort().map((n) => path.join(dir, n)) : [];

// One difference in words, or null.
function differ(native, web) {
  if (native.status !== web.status) return `status ${native.status} natively, ${web.status} in wasm`;
  if (!native.stdout.equals(web.stdout)) return `stdout differs:\n${native.stdout}\n--- wasm ---\n${web.stdout}`;
  if (!native.stderr.equals(web.stderr)) return `stderr differs:\n${native.stderr}\n--- wasm ---\n${web.stderr}`;
  if (!native.frame !== !web.frame) return `frame ${native.frame ? "only natively" : "only in wasm"}`;
  if (native.frame) {
    const a = decodePng(native.frame), b = decodePng(web.frame);
    if (a.width !== b.width || a.height !== b.height) return "frame size differs";
    if (!a.palette.equals(b.palette)) return "palette differs";
    if (!Buffer.from(a.indices).equals(Buffer.from(b.indices))) return "pixels differ";
  }
  return null;
}

// Runs every case natively and in wasm (a few natives at once, wasm one at a
// time in this process) and lists the cases that differ.
async function compareAll(cases) {
  const failures = [];
  const width = Math.max(1, Math.min(4, os.cpus().length));
  let next = 0;
  async function lane() {
    while (next < cases.length) {
      const c = cases[next++];
      const bytes = c.bytes || fs.readFileSync(c.file);
      const name = c.name || path.basename(c.file);
      const [native, web] = await Promise.all([runNative(name, bytes, c.args, c.env),
                                               runWasm(name, bytes, c.args, c.env)]);
      const why = differ(native, web);
      if (why) failures.push(`${name} ${c.args.join(" ")} ${JSON.stringify(c.env || {})}: ${why}`);
    }
  }
  await Promise.all(Array.from({ length: width }, lane));
  assert.deepEqual(failures, [], failures.slice(0, 5).join("\n\n"));
}

const kRuns = [["-i0"], ["-i2"], ["-m0"], ["-m1"], ["-m2"], ["-m1", "-nc", "-g1.8"]];

describe("native and wasm agree", () => {
  let hostileDir;
  before(() => {
    hostileDir = tempDir("karuvis-hostile-");
    execFileSync("/usr/bin/python3", [path.join(root, "fuzz/make_hostile.py"), hostileDir, "--quick"]);
  });
  after(() => fs.rmSync(hostileDir, { recursive: true, force: true }));

  test("samples and the shared corpus, every mode and report level", async () => {
    const files = [...listTiffs(path.join(root, "samples")), ...listTiffs(path.join(corpusDir, "peer"))];
    await compareAll(files.flatMap((file) => kRuns.map((args) => ({ file, args }))));
  });

  test("display fuzz seeds with their mode, centring, gamma and Escape", async () => {
    const dir = path.join(root, "fuzz/corpus/display");
    const cases = fs.readdirSync(dir).sort().map((n) => {
      const data = fs.readFileSync(path.join(dir, n));
      const [choices, arg] = [data[0] || 0, data[1] || 0];
      const args = ["-m" + ((choices & 3) === 3 ? 1 : choices & 3)];
      if (choices & 4) args.push("-nc");
      if (choices & 8) args.push("-g" + ((arg % 40) + 1) / 10);
      const env = choices & 16 ? { KARUVIS_KEYS: `27@${arg + 1}` } : {};
      return { name: n + ".tif", bytes: data.subarray(2), args, env };
    });
    await compareAll(cases);
  });

  test("report fuzz seeds at the fullest level", async () => {
    const dir = path.join(root, "fuzz/corpus/report");
    await compareAll(fs.readdirSync(dir).sort().map((n) => ({ file: path.join(dir, n), name: n + ".tif", args: ["-i2"] })));
  });

  // Native iconv writes CP932; the browser build's has only Shift_JIS and
  // maps the one differing character (the tilde of a sample value range) itself.
  test("reports and messages in Shift-JIS", async () => {
    const ranges = fs.readdirSync(hostileDir).filter((n) => /^grey8_28[01]_/.test(n)).map((n) => path.join(hostileDir, n));
    const samples = listTiffs(path.join(root, "samples"));
    const env = { KARUVIS_CHARSET: "sjis" };
    await compareAll([
      ...[...ranges, ...samples].map((file) => ({ file, args: ["-i1"], env })),
      ...samples.map((file) => ({ file, args: ["-m2", "-x"], env })),
      { name: "notes.txt", bytes: Buffer.from("no TIFF\n"), args: ["-m1"], env },
    ]);
  });

  test("hostile files, report and display", async () => {
    const names = fs.readdirSync(hostileDir).filter((n) => n !== "MANIFEST").sort();
    await compareAll(names.flatMap((n) => [["-i2"], ["-m1"], ["-m2"]].map((args) => ({ file: path.join(hostileDir, n), args }))));
  });
});

// Where the two builds rightly differ: the backends an unknown
// KARUVIS_VIDEO value is pointed to are the ones each build has.
describe("the web build's own backends", () => {
  test("an unknown KARUVIS_VIDEO value lists canvas, and no terminal or window", async () => {
    const bytes = fs.readFileSync(path.join(root, "samples/grey.tif"));
    const web = await runWasm("grey.tif", bytes, ["-m1"], { KARUVIS_VIDEO: "vga" });
    assert.equal(web.stderr.toString(),
                 'karuvis: unknown KARUVIS_VIDEO value "vga" (use canvas, png:PATH, tiff:PATH or none)\n');
    const native = await runNative("grey.tif", bytes, ["-m1"], { KARUVIS_VIDEO: "vga" });
    assert.match(native.stderr.toString(), /\(use window, kitty, sixel, blocks, png:PATH, tiff:PATH or none\)\n$/);
    assert.equal(web.status, native.status);
  });
});
