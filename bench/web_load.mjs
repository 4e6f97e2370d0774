// The page against the native program on one 4096 x 4096 LZW file (RGB,
// strips of 16 rows), in mode 1 with the page's other controls at their
// defaults. Each round runs, in turn:
//   native     the native viewer as a whole process, writing the png: frame
//              (its strip decoding on worker threads, as a user gets it)
//   native/1   the same with KARUVIS_THREADS=1 (one thread, as in the page)
//   wasm       the WebAssembly program under node, a fresh instance, the
//              same png: frame (the code alone, without the page)
//   wasm/tab   the same in the page's tab, its file already in memory (the
//              browser's code speed, without the page's drawing and pauses)
//   page       headless chromium: from the file input's change to "shown"
//              (the frame complete and the -i1 report made), by the page's
//              own performance marks, with its phases (its strips decoded,
//              converted and summed ahead in the page's Web Workers)
// and prints the best of the rounds (and the median), their ratios, and the
// peak memory of each.
//   node bench/web_load.mjs [ROUNDS] [SIZE]   (after build/ and build-web/ are built)
// SIZE other than 4096 makes a square RGB LZW file of that size instead, with
// coarser detail so that it compresses (10000: 202 MiB, under the page's 256).
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tests = path.join(here, "../tests/web");
const { makeLargeLzw, nativeBin, runWasm, tempDir, webDir } = await import(pathToFileURL(path.join(tests, "common.mjs")));
const puppeteer = (await import(pathToFileURL(createRequire(path.join(tests, "package.json")).resolve("puppeteer-core")))).default;

process.setMaxListeners(0);   // emscripten's node glue adds listeners per instance
const rounds = Number(process.argv[2] || 5);
const size = Number(process.argv[3] || 4096);
const dir = tempDir("karuvis-bench-");
const file = path.join(dir, "large.tif");
if (size === 4096) {
  makeLargeLzw(file);
} else {
  const raw = file + ".raw.tif";
  execFileSync("/usr/bin/python3", ["-c", `
import numpy as np, sys
from PIL import Image
n = int(sys.argv[2])
y, x = np.mgrid[0:n, 0:n].astype(np.uint32)
a = np.stack([((x >> 3) ^ (y >> 3)) & 255, ((x >> 2) + (y >> 4)) & 255, ((x >> 5) * (y >> 5)) & 255], axis=2)
Image.fromarray(a.astype(np.uint8)).save(sys.argv[1])
`, raw, String(size)]);
  execFileSync("tiffcp", ["-c", "lzw", "-r", "16", raw, file]);
  fs.rmSync(raw);
}
const bytes = fs.readFileSync(file);
const args = ["-m1"];

const server = http.createServer((req, res) => {
  const name = req.url === "/" ? "index.html" : path.basename(req.url);
  const f = path.join(webDir, name);
  if (!fs.existsSync(f)) return res.writeHead(404).end();
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm" };
  res.writeHead(200, { "Content-Type": types[path.extname(f)] || "application/octet-stream" });
  fs.createReadStream(f).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"];
if (process.getuid() === 0) flags.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: "/usr/lib/chromium/chromium", headless: true, args: flags,
                                         userDataDir: path.join(dir, "profile") });
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.select("#mode", "1");
// For wasm/tab: the module compiled once and the file's bytes, beside the page's own.
await page.evaluate(async () => { window.benchModule = await WebAssembly.compileStreaming(fetch("karuvis.wasm")); });
await (await page.$("#tiff")).uploadFile(file);
await page.waitForFunction(() => document.body.dataset.state === "shown", { polling: 5, timeout: 300000 });
await page.evaluate(async () => { window.benchBytes = new Uint8Array(await document.getElementById("tiff").files[0].arrayBuffer()); });
await page.keyboard.press("Enter");
await page.waitForFunction(() => document.body.dataset.status !== undefined);

// The native run as the tests make it: the file in a directory of its own,
// the png: frame written beside it.
function native(threads) {
  const env = { PATH: "/usr/bin:/bin", LANG: "C.UTF-8", KARUVIS_CHARSET: "utf-8",
                KARUVIS_VIDEO: "png:" + path.join(dir, "native.png") };
  if (threads) env.KARUVIS_THREADS = String(threads);
  const t = process.hrtime.bigint();
  const r = spawnSync("/usr/bin/time", ["-f", "%M", nativeBin, ...args, "large.tif"],
                      { cwd: dir, env, stdio: ["ignore", "ignore", "pipe"] });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  if (r.status !== 0) throw new Error("native run: status " + r.status);
  return { ms, mib: Number(r.stderr.toString().trim().split("\n").pop()) / 1024 };
}

async function wasm() {
  const t = process.hrtime.bigint();
  const r = await runWasm("large.tif", bytes, args);
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  if (r.status !== 0) throw new Error("wasm run: status " + r.status);
  return { ms };
}

// The resident memory of the page's renderer process (MiB): now, or its peak.
function renderer(field = "VmHWM") {
  let peak = 0;
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "latin1");
      if (!cmd.includes("--type=renderer") || !cmd.includes(dir)) continue;
      const hwm = new RegExp(field + ":\\s+(\\d+) kB").exec(fs.readFileSync(`/proc/${pid}/status`, "latin1"));
      if (hwm) peak = Math.max(peak, Number(hwm[1]) / 1024);
    } catch { /* gone */ }
  }
  return peak;
}

async function wasmInTab() {
  const ms = await page.evaluate((args) => new Promise((resolve, reject) => {
    const t = performance.now();
    KaruvisModule({
      noInitialRun: true,
      thisProgram: "karuvis",
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(window.benchModule, imports).then((i) => receive(i, window.benchModule));
        return {};
      },
      preRun: [(m) => {
        m.FS.init(() => null, () => {}, () => {});
        m.FS.mkdir("/w");
        m.FS.chdir("/w");
        m.FS.writeFile("/w/large.tif", window.benchBytes, { canOwn: true });
        Object.assign(m.ENV, { KARUVIS_CHARSET: "utf-8", KARUVIS_VIDEO: "png:/screen.png" });
      }],
      print() {}, printErr() {},
      onExit: (status) => (status === 0 ? resolve(performance.now() - t) : reject(new Error("status " + status))),
      quit: (status, toThrow) => { throw toThrow; },
    }).then((M) => {
      try { M.callMain([...args, "large.tif"]); } catch (e) { if (!(e && e.name === "ExitStatus")) reject(e); }
    });
  }), args);
  return { ms };
}

async function web() {
  await page.evaluate(() => {
    document.body.dataset.state = "idle";
    document.getElementById("tiff").value = "";
    performance.clearMarks();
  });
  const input = await page.$("#tiff");
  await input.uploadFile(file);
  await page.waitForFunction(() => document.body.dataset.state === "shown", { polling: 5, timeout: 300000 });
  const marks = await page.evaluate(() =>
    Object.fromEntries(performance.getEntriesByType("mark").map((m) => [m.name.replace("karuvis:", ""), { t: m.startTime, detail: m.detail }])));
  const heap = Number(await page.evaluate(() => document.body.dataset.memory));
  const metrics = await page.metrics();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.body.dataset.status !== undefined);
  const at = (k) => marks[k].t - marks.chosen.t;
  const s = marks.shown.detail;
  return {
    ms: at("shown"),
    // Phases, in ms from the file input's change.
    phases: {
      "read the file": at("read"),
      "until main runs": at("display-main") - at("read"),
      "display run": at("loaded") - at("display-main"),
      "  of which paused": s.pausedMs,
      "  of which drawing": s.drawMs,
      "report run": at("report-exit") - at("loaded"),
      "until shown": at("shown") - at("report-exit"),
    },
    pauses: s.pauses, draws: s.draws, posted: s.stripsPosted, fromWorkers: s.stripsFromWorkers,
    heap, js: metrics.JSHeapUsedSize, rss: renderer("VmRSS"),
  };
}

const runs = { native: [], "native/1": [], wasm: [], "wasm/tab": [], page: [] };
for (let i = 0; i < rounds; ++i) {
  runs.native.push(native(0));
  runs["native/1"].push(native(1));
  runs.wasm.push(await wasm());
  runs["wasm/tab"].push(await wasmInTab());
  runs.page.push(await web());
}
const best = (a) => Math.min(...a.map((r) => r.ms));
const median = (a) => [...a.map((r) => r.ms)].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`${size}x${size} RGB LZW (${(bytes.length / 2 ** 20).toFixed(0)} MiB), ${args.join(" ")}, ${rounds} rounds, ` +
            `load average ${os.loadavg()[0].toFixed(1)}`);
for (const [k, a] of Object.entries(runs))
  console.log(`${k.padEnd(9)} best ${best(a).toFixed(0).padStart(5)} ms  median ${median(a).toFixed(0).padStart(5)} ms` +
              `  best/native ${(best(a) / best(runs.native)).toFixed(2)}  best/native-1-thread ${(best(a) / best(runs["native/1"])).toFixed(2)}`);
const fastest = runs.page.reduce((a, b) => (a.ms <= b.ms ? a : b));
console.log(`page phases of its fastest round (${fastest.pauses} pauses, ${fastest.draws} draws, ` +
            `${fastest.fromWorkers} of ${fastest.posted} strips posted to the workers taken from them):`);
for (const [k, v] of Object.entries(fastest.phases)) console.log(`  ${k.padEnd(20)} ${v.toFixed(0).padStart(5)} ms`);
console.log(`memory: native peak RSS ${Math.max(...runs.native.map((r) => r.mib)).toFixed(0)} MiB ` +
            `(1 thread ${Math.max(...runs["native/1"].map((r) => r.mib)).toFixed(0)} MiB); ` +
            `page wasm heap ${(Math.max(...runs.page.map((r) => r.heap)) / 2 ** 20).toFixed(0)} MiB, ` +
            `JS heap used ${(Math.max(...runs.page.map((r) => r.js)) / 2 ** 20).toFixed(0)} MiB, ` +
            `renderer peak RSS ${renderer().toFixed(0)} MiB`);
console.log(`renderer RSS at each round's "shown": ${runs.page.map((r) => r.rss.toFixed(0)).join(", ")} MiB ` +
            `(it holds the file twice: the page's bytes and wasm/tab's)`);
await browser.close();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
