// The page in a real browser (Debian's chromium, headless, driven by
// puppeteer-core): files go in through the file input, and the canvas pixels,
// the report and the exit status must be those of the native program on the
// same file with the same options.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";
import puppeteer from "puppeteer-core";
import { corpusDir, frameRgba, makeLargeLzw, root, runNative, tempDir, webDir } from "./common.mjs";

const chromium = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => fs.existsSync(p));
const screenshotPath = process.env.KARUVIS_SCREENSHOT || path.join(webDir, "..", "page.png");
const utf8 = (b) => b.toString("utf8").replace(/\x07/g, "");

let server, browser, page, base, scratch;

// web/ on 127.0.0.1, as any static server would serve it.
function serve(dir) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm" };
  const s = http.createServer((req, res) => {
    const name = path.normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    const file = path.join(dir, name || "index.html");
    if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => s.listen(0, "127.0.0.1", () => resolve(s)));
}

before(async () => {
  scratch = tempDir();
  server = await serve(webDir);
  base = `http://127.0.0.1:${server.address().port}/`;
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=1320,660"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args,
    userDataDir: path.join(scratch, "profile"),
    defaultViewport: { width: 1320, height: 660 },
  });
  page = await browser.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(base, { waitUntil: "load" });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// Chooses the options, then the file (choosing a file starts the runs).
async function show(file, { mode = "1", level = "1", expect } = {}) {
  // Set quietly: a change event would start a run of the previous file.
  await page.evaluate((m, l) => {
    document.getElementById("mode").value = m;
    document.getElementById("level").value = l;
    document.body.dataset.state = "idle";
  }, mode, level);
  const input = await page.$("#tiff");
  await input.evaluate((e) => { e.value = ""; });   // the same file again is a new choice too
  await input.uploadFile(file);
  await page.waitForFunction((states) => states.includes(document.body.dataset.state),
                             { timeout: 60000 }, expect || ["shown", "failed"]);
}

// Presses Enter and waits for the program to end (status set).
async function endDisplay(p = page) {
  await p.keyboard.press("Enter");
  await p.waitForFunction(() => document.body.dataset.status !== undefined, { timeout: 30000 });
}

async function canvasRgba(p = page) {
  const data = await p.evaluate(() => {
    const c = document.getElementById("screen");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let s = "";
    for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
    return { width: c.width, height: c.height, bytes: btoa(s) };
  });
  return { ...data, bytes: new Uint8Array(Buffer.from(data.bytes, "base64")) };
}

const text = (id) => page.$eval(id, (e) => e.textContent);

// The first index where two RGBA buffers differ, as "x,y", or null.
function firstDifference(a, b) {
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return `${(i >> 2) % 640},${Math.floor((i >> 2) / 640)}`;
  return null;
}

const samples = ["fax.tif", "grey.tif", "palette.tif", "sunset.tif"].map((n) => path.join(root, "samples", n));
const corpus = ["images__palette-1c-8b.tiff", "images__minisblack-1c-8b.tiff", "images__lzw-single-strip.tiff",
                "refs__o-testfax4.tiff"].map((n) => path.join(corpusDir, "peer", n)).filter((p) => fs.existsSync(p));

describe("the page shows what the native program shows", () => {
  const cases = [
    ...samples.map((f) => ({ file: f, mode: "1", level: "1" })),
    { file: samples[3], mode: "0", level: "2" },
    { file: samples[3], mode: "2", level: "0" },
    { file: samples[2], mode: "2", level: "2" },
    ...corpus.map((f) => ({ file: f, mode: "1", level: "2" })),
  ];
  for (const c of cases) {
    test(`${path.basename(c.file)} -m${c.mode} -i${c.level}`, async () => {
      const bytes = fs.readFileSync(c.file);
      const name = path.basename(c.file);
      const [native, report] = await Promise.all([runNative(name, bytes, ["-m" + c.mode]),
                                                   runNative(name, bytes, ["-i" + c.level])]);
      await show(c.file, c);
      assert.equal(await text("#report"), utf8(report.stdout) + utf8(report.stderr));
      if (native.frame) {
        assert.equal(await page.evaluate(() => document.body.dataset.state), "shown");
        const shown = await canvasRgba();
        assert.deepEqual([shown.width, shown.height], [640, 480]);
        const expected = frameRgba(native.frame);
        assert.equal(firstDifference(shown.bytes, expected), null, "canvas differs from the png: frame at");
        await endDisplay();
      }
      assert.equal(await page.evaluate(() => Number(document.body.dataset.status)), native.status);
    });
  }
});

// Multi-strip files whose strips the page's workers decode (and, for 8-bit
// RGB, convert and sum): the screen, the messages and the status must still
// be the native program's, from a damaged strip too, and the workers must
// really have given strips.
describe("strips decoded in the page's workers", () => {
  // An RGB image with detail everywhere, over four times as wide as the
  // screen (its rows are summed over column runs), stored by tiffcp (-c as
  // given, 8 rows a strip); `damage` overwrites the middle of strip 40 with
  // 0xFF, a run of LZW codes that are not in the table yet.
  function makeStrips(name, { compression, grey = false, damage = false }) {
    const file = path.join(scratch, name);
    const raw = file + ".raw.tif";
    execFileSync("/usr/bin/python3", ["-c", `
import numpy as np, sys
from PIL import Image
y, x = np.mgrid[0:400, 0:2700].astype(np.uint32)
a = np.stack([(x ^ y) & 255, (x * 3 + y) & 255, (x * y >> 7) & 255], axis=2).astype(np.uint8)
im = Image.fromarray(a)
(im.convert("L") if sys.argv[2] == "1" else im).save(sys.argv[1])
`, raw, grey ? "1" : "0"]);
    execFileSync("tiffcp", ["-c", compression, "-r", "8", raw, file]);
    fs.rmSync(raw);
    if (damage) {
      const offsets = execFileSync("/usr/bin/python3", ["-c", `
import sys
from PIL import Image
t = Image.open(sys.argv[1]).tag_v2
print(t[273][40], t[279][40])`, file]).toString().trim().split(" ").map(Number);
      const bytes = fs.readFileSync(file);
      bytes.fill(0xff, offsets[0] + (offsets[1] >> 1), offsets[0] + (offsets[1] >> 1) + 64);
      fs.writeFileSync(file, bytes);
    }
    return file;
  }
  const cases = [
    { what: "RGB LZW, converted and summed in the workers", name: "rgb-lzw.tif", compression: "lzw" },
    { what: "RGB LZW with the predictor", name: "rgb-lzw2.tif", compression: "lzw:2" },
    { what: "RGB PackBits", name: "rgb-packbits.tif", compression: "packbits", mode: "0" },
    { what: "grey LZW, decoded only", name: "grey-lzw.tif", compression: "lzw", grey: true },
    { what: "RGB LZW from file://", name: "rgb-lzw.tif", compression: "lzw", local: true },
    // A browser that cannot make them: every strip decoded by the program.
    { what: "RGB LZW in a page without Web Workers", name: "rgb-lzw.tif", compression: "lzw", noWorkers: true },
    { what: "RGB LZW with a damaged strip: the program's message and status", name: "damaged.tif",
      compression: "lzw", damage: true },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const file = makeStrips(c.name, c);
      const mode = c.mode || "1";
      const native = await runNative(c.name, fs.readFileSync(file), ["-m" + mode]);
      const said = utf8(native.stdout).replace(/^KARUVIS Version[^\n]*\n/, "") + utf8(native.stderr);
      // The fixture is what it claims: only the damaged strip fails the load.
      assert.equal(native.status !== 0 && native.stderr.length > 0, c.damage === true, said);
      const fresh = c.local || c.noWorkers;
      const p = fresh ? await browser.newPage() : page;
      try {
        if (c.noWorkers) await p.evaluateOnNewDocument(() => { window.Worker = undefined; });
        const url = c.local ? pathToFileURL(path.join(webDir, "index.html")).href : base;
        if (fresh) await p.goto(url, { waitUntil: "load" });
        await p.evaluate((m) => {
          document.getElementById("mode").value = m;
          document.body.dataset.state = "idle";
        }, mode);
        // The workers are made once the page has compiled the module.
        if (!c.noWorkers)
          await p.waitForFunction(() => Number(document.body.dataset.stripWorkers) > 0, { timeout: 60000 });
        const input = await p.$("#tiff");
        await input.evaluate((e) => { e.value = ""; });
        await input.uploadFile(file);
        await p.waitForFunction(() => ["shown", "failed"].includes(document.body.dataset.state), { timeout: 60000 });
        const fromWorkers = Number(await p.evaluate(() => document.body.dataset.workerStrips));
        if (c.noWorkers) assert.equal(fromWorkers, 0);
        else assert.ok(fromWorkers > 0, "no strip from a worker");
        if (native.frame) {
          assert.equal(firstDifference((await canvasRgba(p)).bytes, frameRgba(native.frame)), null,
                       "canvas differs from the png: frame at");
          await endDisplay(p);
        } else {
          await p.waitForFunction(() => document.body.dataset.status !== undefined);
        }
        assert.equal(await p.$eval("#messages", (e) => e.textContent), said.replace(/^\n+|\n+$/g, ""));
        assert.equal(await p.evaluate(() => Number(document.body.dataset.status)), native.status);
      } finally {
        if (fresh) await p.close();
      }
    });
  }
});

describe("what the page says", () => {
  test("a file that is no TIFF gets the program's message and status", async () => {
    const file = path.join(scratch, "notes.txt");
    fs.writeFileSync(file, "These are not the pixels you are looking for.\n");
    const native = await runNative("notes.txt", fs.readFileSync(file), ["-m1"]);
    assert.notEqual(native.status, 0);
    await show(file, { expect: ["failed"] });
    assert.equal(await page.evaluate(() => Number(document.body.dataset.status)), native.status);
    const said = utf8(native.stdout).replace(/^KARUVIS Version[^\n]*\n/, "") + utf8(native.stderr);
    assert.equal(await text("#messages"), said.replace(/^\n+|\n+$/g, ""));
  });

  test("Escape during a large load stops it with the program's status", async () => {
    const file = path.join(scratch, "large.tif");
    makeLargeLzw(file);
    const native = await runNative("large.tif", fs.readFileSync(file), ["-m1"], { KARUVIS_KEYS: "27@1000" });
    await show(file, { expect: ["loading"] });
    // Some rows drawn, then Escape.
    await page.waitForFunction(() => {
      const c = document.getElementById("screen").getContext("2d");
      return c.getImageData(0, 0, 640, 60).data.some((v, i) => i % 4 !== 3 && v !== 0);
    }, { timeout: 60000 });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.body.dataset.status !== undefined, { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.body.dataset.state), "failed");
    assert.equal(await page.evaluate(() => Number(document.body.dataset.status)), native.status);
    // The strips came from the page's workers until the Escape.
    assert.ok(Number(await page.evaluate(() => document.body.dataset.workerStrips)) > 0);
    // Stopped part-way: the bottom of the screen was never drawn.
    const shown = await canvasRgba();
    assert.ok(shown.bytes.subarray(640 * 470 * 4).every((v, i) => i % 4 === 3 || v === 0));
  });

  // The load in progress ends (its bytes' buffer takes the next file's), and
  // the new choice is not lost on the way.
  test("a file chosen during a large load replaces it", async () => {
    const file = path.join(scratch, "large.tif");
    if (!fs.existsSync(file)) makeLargeLzw(file);
    const next = samples[3];
    const bytes = fs.readFileSync(next);
    const [native, report] = await Promise.all([runNative("sunset.tif", bytes, ["-m1"]),
                                                 runNative("sunset.tif", bytes, ["-i1"])]);
    await show(file, { expect: ["loading"] });
    await page.waitForFunction(() => {
      const c = document.getElementById("screen").getContext("2d");
      return c.getImageData(0, 0, 640, 60).data.some((v, i) => i % 4 !== 3 && v !== 0);
    }, { timeout: 60000 });
    await show(next, { expect: ["shown"] });
    assert.equal(await text("#report"), utf8(report.stdout) + utf8(report.stderr));
    assert.equal(firstDifference((await canvasRgba()).bytes, frameRgba(native.frame)), null, "canvas differs at");
    await endDisplay();
    assert.equal(await page.evaluate(() => Number(document.body.dataset.status)), native.status);
  });

  // The configuration file chosen in the page sits beside the image as NAME.CFG.
  const configs = [
    { what: "a configuration file shapes the two-pass palette", text: "M8\n-CR70\nO6\ntable 2\n64 100\n200 220\nendtbl\n" },
    { what: "a faulty configuration file gets the program's message and status", text: "M99\n" },
  ];
  for (const c of configs) {
    test(c.what, async () => {
      const file = path.join(scratch, "palette.cfg");
      fs.writeFileSync(file, c.text);
      const native = await runNative("palette.tif", fs.readFileSync(samples[2]), ["-m2"], {}, { "palette.CFG": c.text });
      const config = await page.$("#config");
      await page.evaluate(() => { document.getElementById("mode").value = "2"; });
      await config.uploadFile(file);
      try {
        await show(samples[2], { mode: "2" });
        if (native.frame) {
          assert.equal(firstDifference((await canvasRgba()).bytes, frameRgba(native.frame)), null);
          await endDisplay();
        } else {
          await page.waitForFunction(() => document.body.dataset.status !== undefined);
          const said = utf8(native.stdout).replace(/^KARUVIS Version[^\n]*\n/, "") + utf8(native.stderr);
          assert.equal(await text("#messages"), said.replace(/^\n+|\n+$/g, ""));
        }
        assert.equal(await page.evaluate(() => Number(document.body.dataset.status)), native.status);
      } finally {
        await config.evaluate((e) => { e.value = ""; e.dispatchEvent(new Event("change")); });
      }
    });
  }

  test("the save buttons give the shown screen as the png: and tiff: frames", async () => {
    const downloads = path.join(scratch, "downloads");
    fs.mkdirSync(downloads);
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
    const native = await runNative("palette.tif", fs.readFileSync(samples[2]), ["-m2"]);
    await show(samples[2], { mode: "2" });
    await page.click("#save-png");
    await page.click("#save-tiff");
    const saved = (n) => path.join(downloads, n);
    for (let i = 0; i < 100 && !(fs.existsSync(saved("palette.png")) && fs.existsSync(saved("palette.tif"))); ++i)
      await new Promise((r) => setTimeout(r, 100));
    await endDisplay();
    assert.equal(firstDifference(frameRgba(fs.readFileSync(saved("palette.png"))), frameRgba(native.frame)), null);
    // The TIFF read back by Pillow: the same colour numbers and colours.
    const check = `
import sys
from PIL import Image
t, p = Image.open(sys.argv[1]), Image.open(sys.argv[2])
same = t.size == p.size and list(t.getdata()) == list(p.getdata()) and t.getpalette()[:48] == p.getpalette()[:48]
print("same" if same else "differ")`;
    fs.writeFileSync(saved("native.png"), native.frame);
    const verdict = execFileSync("/usr/bin/python3", ["-c", check, saved("palette.tif"), saved("native.png")]).toString().trim();
    assert.equal(verdict, "same");
  });

  test("the page works from file:// as well", async () => {
    const local = await browser.newPage();
    try {
      await local.goto(pathToFileURL(path.join(webDir, "index.html")).href, { waitUntil: "load" });
      const native = await runNative("fax.tif", fs.readFileSync(samples[0]), ["-i1"]);
      await (await local.$("#tiff")).uploadFile(samples[0]);
      await local.waitForFunction(() => document.body.dataset.state === "shown", { timeout: 60000 });
      assert.equal(await local.$eval("#report", (e) => e.textContent), utf8(native.stdout) + utf8(native.stderr));
    } finally {
      await local.close();
    }
  });

  test("a screenshot of the page with an image shown", async () => {
    await show(samples[3], { mode: "1", level: "1" });
    await page.screenshot({ path: screenshotPath });
    await endDisplay();
    assert.ok(fs.statSync(screenshotPath).size > 0);
  });
});
