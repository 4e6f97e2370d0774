// The page against the native program on one 4096 x 4096 LZW file, run in
// turn: the native viewer as a whole process (KARUVIS_VIDEO=none), and the
// page in headless chromium from choosing the file to the frame shown. Prints
// the medians, their ratio, and the peak memory of each.
//   node bench/web_load.mjs [RUNS]   (after build/ and build-web/ are built)
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tests = path.join(here, "../tests/web");
const { makeLargeLzw, nativeBin, tempDir, webDir } = await import(pathToFileURL(path.join(tests, "common.mjs")));
const puppeteer = (await import(pathToFileURL(createRequire(path.join(tests, "package.json")).resolve("puppeteer-core")))).default;

const runs = Number(process.argv[2] || 5);
const dir = tempDir("karuvis-bench-");
const file = path.join(dir, "large.tif");
makeLargeLzw(file);

const server = http.createServer((req, res) => {
  const name = req.url === "/" ? "index.html" : path.basename(req.url);
  const f = path.join(webDir, name);
  if (!fs.existsSync(f)) return res.writeHead(404).end();
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm" };
  res.writeHead(200, { "Content-Type": types[path.extname(f)] || "application/octet-stream" });
  fs.createReadStream(f).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync"];
if (process.getuid() === 0) args.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: "/usr/lib/chromium/chromium", headless: true, args,
                                         userDataDir: path.join(dir, "profile") });
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);

function native() {
  const t = process.hrtime.bigint();
  const r = spawnSync("/usr/bin/time", ["-f", "%M", nativeBin, "-m1", "large.tif"],
                      { cwd: dir, env: { KARUVIS_VIDEO: "none", PATH: "/usr/bin:/bin" }, stdio: ["ignore", "ignore", "pipe"] });
  return { ms: Number(process.hrtime.bigint() - t) / 1e6, kb: Number(r.stderr.toString().trim().split("\n").pop()) };
}

async function web() {
  await page.evaluate(() => { document.body.dataset.state = "idle"; document.getElementById("tiff").value = ""; });
  const input = await page.$("#tiff");
  const t = process.hrtime.bigint();
  await input.uploadFile(file);
  await page.waitForFunction(() => document.body.dataset.state === "shown", { polling: 5, timeout: 120000 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  const heap = Number(await page.evaluate(() => document.body.dataset.memory));
  const metrics = await page.metrics();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.body.dataset.status !== undefined);
  return { ms, heap, js: metrics.JSHeapUsedSize };
}

const n = [], w = [];
for (let i = 0; i < runs; ++i) {
  n.push(native());
  w.push(await web());
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const nm = median(n.map((r) => r.ms)), wm = median(w.map((r) => r.ms));
console.log(`4096x4096 LZW, ${runs} runs each, medians`);
console.log(`native: ${nm.toFixed(0)} ms, peak RSS ${(Math.max(...n.map((r) => r.kb)) / 1024).toFixed(0)} MiB`);
console.log(`page:   ${wm.toFixed(0)} ms, wasm heap ${(Math.max(...w.map((r) => r.heap)) / 2 ** 20).toFixed(0)} MiB, ` +
            `JS heap used ${(Math.max(...w.map((r) => r.js)) / 2 ** 20).toFixed(0)} MiB`);
console.log(`page / native: ${(wm / nm).toFixed(2)}`);
await browser.close();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
