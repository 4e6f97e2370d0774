// The page around the WebAssembly program: every run is a fresh module
// instance with the chosen file in its in-memory file system, the report
// (-iN) in one run and the display (KARUVIS_VIDEO=canvas) in the next.
//
// Hooks for tests: #tiff, #mode, #screen (the frame at scale 1 in its pixel
// buffer), #report, and document.body.dataset.state: "loading", "shown" (the
// frame is complete: the program waits for a key, or has ended with status 0)
// or "failed", with dataset.status the exit status once the program ended,
// dataset.memory the size of the program's heap (bytes) at that point, and
// dataset.workerStrips the strips the display took from the strip workers
// (dataset.stripWorkers of them are ready).
// Each load leaves performance marks "karuvis:chosen", "karuvis:read" (the
// file's bytes at hand), "karuvis:display-main" (the display run begins),
// "karuvis:loaded" (its frame is complete), "karuvis:report-main",
// "karuvis:report-exit" and "karuvis:shown"; the last one's detail counts the
// display run's pauses (and the time the browser had meanwhile), draws, and
// the strips posted to the strip workers and taken from them.
"use strict";
(function () {
  const kMaxFileBytes = 256 * 1024 * 1024;   // the file and the strip temp file live in the JS heap
  const $ = (id) => document.getElementById(id);
  const canvas = $("screen");
  const ctx = canvas.getContext("2d", { alpha: false });
  const image = ctx.createImageData(640, 480);
  const pixels = new Uint32Array(image.data.buffer);
  const body = document.body;

  let chosen = null;       // { name, bytes }
  let config = null;       // { bytes }, written beside the image as NAME.CFG
  let current = null;      // the display run in progress
  let lastFrames = null;   // the save buttons' files of the last display run
  // The chosen file's bytes live in one buffer, kept from file to file and
  // grown only for a larger one: a fresh buffer per file would leave the
  // earlier ones to a garbage collector that gets no chance to run while
  // the program is busy, and the tab would hold several files at once.
  let store = new Uint8Array(0);
  let runSerial = 0;
  const mark = (name, detail) => performance.mark("karuvis:" + name, detail ? { detail } : undefined);

  // One turn of the event loop (the browser paints and delivers input), and
  // back: a message to ourselves, which no timer clamp delays.
  const channel = new MessageChannel();
  const turns = [];
  channel.port1.onmessage = () => turns.shift()();
  const nextTurn = (then) => { turns.push(then); channel.port2.postMessage(0); };

  // The wasm, compiled once. From file:// it cannot be fetched, so it comes
  // from the script karuvis-wasm.js instead.
  let compiled = null;
  function wasmModule() {
    if (compiled) return compiled;
    compiled = (async () => {
      let bytes;
      if (location.protocol === "file:") {
        await new Promise((resolve, reject) => {
          const s = document.createElement("script");
          s.src = "karuvis-wasm.js";
          s.onload = resolve;
          s.onerror = () => reject(new Error("karuvis-wasm.js is missing beside the page"));
          document.head.appendChild(s);
        });
        const text = atob(self.KaruvisWasmBase64);
        bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
      } else {
        const r = await fetch("karuvis.wasm");
        if (!r.ok) throw new Error("karuvis.wasm: " + r.status);
        bytes = new Uint8Array(await r.arrayBuffer());
      }
      const mod = await WebAssembly.compile(bytes);
      startStripWorkers(mod);
      return mod;
    })();
    return compiled;
  }

  // The strip workers: Web Workers, each with an instance of its own of the
  // compiled module, which decode strips ahead for the display run (the
  // program's web strip pipeline posts them, tiff/decode/web/strip_pipeline.cpp).
  // Made from a blob: URL, which a page from file:// may start, and given
  // the compiled module by message. None when they cannot be made: every
  // strip is then decoded by the program, as on one thread.
  const kStripWorkers = Math.max(1, Math.min(7, (navigator.hardwareConcurrency || 2) - 1));
  // spare: the strips' buffers (all of spareSize bytes: twice the decoded
  // size, the most stored bytes posted, or what comes back when larger),
  // used again from strip to strip and from load to load.
  // workers: those that have their instance (strips go to them only).
  const pool = { workers: [], ready: 0, broken: false, current: null, spare: [], spareSize: 0 };
  const kSpareBuffers = 64;
  const giveBack = (buffer) => {
    if (buffer && buffer.byteLength === pool.spareSize && pool.spare.length < kSpareBuffers) pool.spare.push(buffer);
  };

  // The worker's whole program. Its instance runs no main: only
  // KaruvisWorkerDecode and KaruvisWorkerConvert, on strips in its own heap.
  // The module's other imports (the C library's system calls, the page's
  // hooks) are never reached by them; they answer 0.
  function stripWorker() {
    let exports = null, memory = null, inPtr = 0, inSize = 0, outPtr = 0, outSize = 0;
    // The converter's settings of the load set up last, its tables in the heap.
    let setup = null, setupRun = -1, clutPtr = 0, runsPtr = 0;
    const room = (ptr, size, want) => {
      if (size >= want) return [ptr, size];
      if (ptr) exports.free(ptr);
      const p = exports.malloc(want);
      if (!p) throw new Error("no memory for a strip");
      return [p, want];
    };
    onmessage = async (e) => {
      const m = e.data;
      if (m.module) {
        const imports = {};
        for (const i of WebAssembly.Module.imports(m.module)) {
          (imports[i.module] = imports[i.module] || {})[i.name] = () => 0;
        }
        imports.env.emscripten_resize_heap = (size) => {
          const want = Math.ceil((size >>> 0) / 65536) - memory.buffer.byteLength / 65536;
          try { memory.grow(Math.max(0, want)); return 1; } catch (err) { return 0; }
        };
        imports.env.emscripten_memcpy_big = (to, from, n) => {
          new Uint8Array(memory.buffer).copyWithin(to, from, from + n);
        };
        for (const f of ["abort", "exit", "__cxa_throw"]) imports.env[f] = () => { throw new Error(f); };
        const instance = await WebAssembly.instantiate(m.module, imports);
        exports = instance.exports;
        memory = exports.memory;
        exports.__wasm_call_ctors();
        postMessage({ ready: true });
        return;
      }
      // The strip's buffer carries its stored bytes here and its decoded
      // bytes back.
      let clean = false;
      try {
        [inPtr, inSize] = room(inPtr, inSize, Math.max(1, m.length));
        [outPtr, outSize] = room(outPtr, outSize, m.block);
        // A load's settings come with its first strip here.
        if (m.setup) {
          const c = m.setup;
          if (clutPtr) exports.free(clutPtr);
          if (runsPtr) exports.free(runsPtr);
          clutPtr = exports.malloc(3 * 512);
          runsPtr = exports.malloc(Math.max(2, c.runs.byteLength));
          if (!clutPtr || !runsPtr) throw new Error("no memory for the tables");
          const words = new Uint16Array(memory.buffer);
          words.set(c.red, clutPtr >> 1);
          words.set(c.green, (clutPtr >> 1) + 256);
          words.set(c.blue, (clutPtr >> 1) + 512);
          words.set(c.runs, runsPtr >> 1);
          setup = c;
          setupRun = m.run;
        }
        if (m.convert && setupRun !== m.run) throw new Error("no settings for the load");
        const c = m.convert ? setup : null;
        new Uint8Array(memory.buffer).set(new Uint8Array(m.buffer, 0, m.length), inPtr);
        const r = exports.KaruvisWorkerDecode(m.compression, inPtr, m.length, m.byteCount, outPtr,
                                              m.need, m.width, m.bytesPerRow, m.rows);
        if (r === 0) {
          if (c) {
            exports.KaruvisWorkerConvert(outPtr, m.need / m.bytesPerRow, m.width, m.bytesPerRow, outPtr + m.need,
                                         clutPtr, c.predictorOn, c.extraSamples, c.bytesPerPixel, runsPtr,
                                         c.runCount, outPtr + c.sumsAt);
          }
          new Uint8Array(m.buffer).set(new Uint8Array(memory.buffer, outPtr, m.block));
          clean = true;
        }
      } catch (err) {
        clean = false;
      }
      postMessage({ run: m.run, strip: m.strip, clean, buffer: m.buffer }, [m.buffer]);
    };
  }

  function startStripWorkers(mod) {
    try {
      const url = URL.createObjectURL(new Blob(["(" + stripWorker.toString() + ")();"], { type: "text/javascript" }));
      for (let i = 0; i < kStripWorkers; ++i) {
        const w = new Worker(url);
        w.onmessage = (e) => {
          if (e.data.ready) {
            pool.workers.push(w);
            body.dataset.stripWorkers = String(++pool.ready);
          } else if (pool.current) pool.current.arrived(e.data);
          else giveBack(e.data.buffer);
        };
        // A worker lost is the pool lost: what it had is decoded by the program.
        w.onerror = w.onmessageerror = () => {
          pool.broken = true;
          pool.ready = 0;
          body.dataset.stripWorkers = "0";
          if (pool.current) pool.current.lost();
        };
        w.postMessage({ module: mod });
      }
    } catch (e) {
      pool.broken = true;
      pool.ready = 0;
    }
  }

  // One display run's side of the pool (Module.karuvisPage.strips): the
  // strips posted, their answers until the program takes them, and which
  // strip it reads next. At most the program's window of strips is held.
  let runCount = 0;
  function makeStrips(stats) {
    let run = 0, file = null, shape = null, next = 0, turn = 0;
    const out = new Map();   // strip -> null (at a worker) or its decoded bytes
    const strips = {
      onArrive: null,
      workers: () => (pool.broken ? 0 : pool.ready),
      begin(stream, strip) {
        run = ++runCount;
        pool.current = strips;
        out.clear();
        next = 0;
        const node = stream && stream.node;
        file = node && node.contents instanceof Uint8Array ? node : null;
        shape = strip;
        const size = Math.max(2 * shape.need, shape.block);
        if (size !== pool.spareSize) {
          pool.spare = [];
          pool.spareSize = size;
        }
      },
      post(strip, offset, stored, byteCount) {
        if (!file || pool.broken) return;
        const end = Math.min(offset + stored, file.usedBytes);
        if (end - offset > pool.spareSize) return;   // the program posts none so large: decoded by it
        const buffer = pool.spare.pop() || new ArrayBuffer(pool.spareSize);
        if (offset < end) new Uint8Array(buffer).set(file.contents.subarray(offset, end));
        out.set(strip, null);
        ++stats.stripsPosted;
        const w = pool.workers[turn++ % pool.workers.length];
        const m = { run, strip, buffer, length: Math.max(0, end - offset), byteCount, compression: shape.compression,
                    need: shape.need, width: shape.width, bytesPerRow: shape.bytesPerRow, rows: shape.rows,
                    block: shape.block, convert: shape.setup !== null };
        if (m.convert && w.karuvisRun !== run) {
          m.setup = shape.setup;
          w.karuvisRun = run;
        }
        w.postMessage(m, [buffer]);
      },
      // Strip `strip` into the program's heap at `at`, when a worker gave it.
      take(strip, heap, at) {
        next = strip + 1;
        const bytes = out.get(strip);
        out.delete(strip);   // one not back yet is dropped when it comes
        if (!bytes) return false;
        heap.set(new Uint8Array(bytes, 0, shape.block), at);
        giveBack(bytes);
        ++stats.stripsFromWorkers;
        return true;
      },
      end() {
        for (const bytes of out.values()) giveBack(bytes);
        out.clear();
        file = null;
        if (pool.current === strips) pool.current = null;
      },
      arrived(m) {
        // Not wanted: of an earlier load, or taken (decoded by the program) already.
        const wanted = m.run === run && out.has(m.strip);
        if (wanted && m.clean) {
          out.set(m.strip, m.buffer);
        } else {
          giveBack(m.buffer);
          if (wanted) out.delete(m.strip);
        }
        if (wanted && m.strip === next && strips.onArrive) strips.onArrive();
      },
      lost() {
        out.clear();
        if (strips.onArrive) strips.onArrive();
      },
      awaited: () => out.has(next) && out.get(next) === null,
    };
    return strips;
  }

  // Runs the program once. files: { name: Uint8Array } in its working
  // directory /w; env: its environment; page: the canvas backend's side.
  // Resolves to { status, stdout, stderr, module }.
  async function runProgram(label, args, files, env, page) {
    const mod = await wasmModule();
    const out = [], err = [];
    let settle;
    const done = new Promise((resolve) => (settle = resolve));
    let instance = null;
    const finish = (status) => settle({ status, stdout: new Uint8Array(out), stderr: new Uint8Array(err), module: instance });
    instance = await KaruvisModule({
      noInitialRun: true,
      thisProgram: "karuvis",
      karuvisPage: page || null,
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(mod, imports).then((inst) => receive(inst, mod));
        return {};
      },
      preRun: [(M) => {
        M.FS.init(() => null, (c) => { if (c !== null) out.push(c & 255); },
                  (c) => { if (c === null) return; err.push(c & 255); if (c === 7 && page) page.bell(); });
        M.FS.mkdir("/w");
        M.FS.chdir("/w");
        // The program only reads them: each instance's file system may share the bytes.
        for (const [name, bytes] of Object.entries(files)) M.FS.writeFile("/w/" + name, bytes, { canOwn: true });
        Object.assign(M.ENV, env);
      }],
      print() {},
      printErr() {},
      onExit: (status) => { mark(label + "-exit"); finish(status); },
      // Called also when main's first suspension returns to the caller: only
      // onExit is the end of the program.
      quit: (status, toThrow) => { throw toThrow; },
      onAbort: (what) => { err.push(...new TextEncoder().encode("karuvis: the page stopped the program: " + what + "\n")); finish(-1); },
    });
    if (page) page.module = instance;
    mark(label + "-main");
    try {
      instance.callMain(args);
    } catch (e) {
      if (!(e && e.name === "ExitStatus")) {
        err.push(...new TextEncoder().encode("karuvis: " + e + "\n"));
        finish(-1);
      }
    }
    return done;
  }

  // The canvas backend's side of one display run.
  function makePage(makeReport) {
    const page = {
      keys: [],
      rang: false,
      stats: { pauses: 0, pausedMs: 0, draws: 0, drawMs: 0, stripsPosted: 0, stripsFromWorkers: 0 },
      wake: null,   // ends a pause that waits for a key (or a strip)
      pushKeys(...codes) {
        page.keys.push(...codes);
        if (page.wake) page.wake();
      },
      // The program hands the tab back: for one turn (ms 0), or until a key
      // or ms have passed; then resume() runs it on.
      pause(ms, resume) {
        const t0 = performance.now();
        const back = () => {
          ++page.stats.pauses;
          page.stats.pausedMs += performance.now() - t0;
          resume();
        };
        if (ms === 0 || page.keys.length || (ms < 0 && !page.strips.awaited())) {
          nextTurn(back);
          return;
        }
        // A strip awaited comes, or at the latest after a second the
        // program decodes it itself.
        const timer = setTimeout(() => page.wake(), ms < 0 ? 1000 : ms);
        page.wake = () => {
          clearTimeout(timer);
          page.wake = null;
          page.strips.onArrive = null;
          back();
        };
        if (ms < 0) page.strips.onArrive = () => page.wake();
      },
      draw(indices, rgb) {
        const t0 = performance.now();
        const lut = new Uint32Array(16);
        for (let i = 0; i < 16; ++i)
          lut[i] = 0xff000000 | (rgb[i * 3 + 2] << 16) | (rgb[i * 3 + 1] << 8) | rgb[i * 3];
        for (let i = 0; i < indices.length; ++i) pixels[i] = lut[indices[i] & 15];
        ctx.putImageData(image, 0, 0);
        ++page.stats.draws;
        page.stats.drawMs += performance.now() - t0;
      },
      nextKey() { return page.keys.length ? page.keys.shift() : -1; },
      bell() { page.rang = true; },
      finished() { return page.rang; },
      // The frame is complete and the program waits for a key: the report
      // is made now (the picture comes first), then the page says "shown".
      waiting() {
        if (page.reporting) return;
        mark("loaded");
        page.reporting = makeReport().then(() => {
          if (current && current.page === page) {
            mark("shown", page.stats);
            body.dataset.workerStrips = String(page.stats.stripsFromWorkers);
            setState("shown");
            if (page.module) body.dataset.memory = String(page.module.HEAPU8.length);
          }
        });
      },
    };
    page.strips = makeStrips(page.stats);
    return page;
  }

  function setState(state, status) {
    body.dataset.state = state;
    if (status === undefined) delete body.dataset.status;
    else body.dataset.status = String(status);
    const live = state === "shown" && current !== null;
    $("save-png").disabled = $("save-tiff").disabled = !(live || lastFrames);
  }

  const decoder = new TextDecoder("utf-8");
  const text = (bytes) => decoder.decode(bytes).replace(/\x07/g, "");

  function showMessages(s) {
    $("messages").textContent = s.replace(/^\n+|\n+$/g, "");
  }

  function baseName(name) {
    const n = name.replace(/^.*[\\/]/, "");
    return n === "" ? "image.tif" : n;
  }

  function inputFiles() {
    const files = { [chosen.name]: chosen.bytes };
    if (config) files[chosen.name.replace(/\.[^.]*$/, "") + ".CFG"] = config.bytes;
    return files;
  }

  function displayArgs() {
    const args = ["-m" + $("mode").value];
    const g = $("gamma").value.trim();
    if (g !== "") args.push("-g" + g);
    if ($("nocenter").checked) args.push("-nc");
    args.push(chosen.name);
    return args;
  }

  // Ends the display in progress (Escape while it loads, then a key while
  // it is shown) and waits for it.
  async function stopCurrent() {
    while (current) {
      current.page.pushKeys(27, 13);
      await current.done;
    }
  }

  async function start() {
    if (!chosen) return;
    const serial = ++runSerial;
    await stopCurrent();
    if (serial !== runSerial) return;   // a newer choice took over
    lastFrames = null;
    delete body.dataset.workerStrips;
    setState("loading");
    showMessages("");
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, 640, 480);
    const files = inputFiles();
    const env = { KARUVIS_CHARSET: "utf-8" };
    $("report").textContent = "";
    const makeReport = async () => {
      const report = await runProgram("report", ["-i" + $("level").value, chosen.name], files, env, null);
      if (serial === runSerial) $("report").textContent = text(report.stdout) + text(report.stderr);
    };

    const page = makePage(makeReport);
    const run = { page, done: null };
    current = run;
    run.done = runProgram("display", displayArgs(), files, Object.assign({ KARUVIS_VIDEO: "canvas" }, env), page);
    const result = await run.done;
    await (page.reporting || makeReport());
    current = null;
    showMessages(text(result.stdout).replace(/^KARUVIS Version[^\n]*\n/, "") + text(result.stderr));
    lastFrames = result.module ? result.module.FS : null;
    if (serial === runSerial) {
      body.dataset.workerStrips = String(page.stats.stripsFromWorkers);
      setState(result.status === 0 ? "shown" : "failed", result.status);
    }
    if (result.module) body.dataset.memory = String(result.module.HEAPU8.length);
  }

  // Reads the file into the store; null once a newer choice took over.
  async function readIntoStore(file, serial) {
    if (store.length < file.size) {
      store = new Uint8Array(0);   // the old buffer may go before the new one comes
      store = new Uint8Array(file.size);
    }
    const reader = file.stream().getReader();
    let at = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (serial !== runSerial) {
        reader.cancel();
        return null;
      }
      if (done) return store.subarray(0, at);
      if (at + value.length > store.length) {   // the file grew since it was chosen
        const more = new Uint8Array(Math.max(at + value.length, 2 * store.length));
        more.set(store.subarray(0, at));
        store = more;
      }
      store.set(value, at);
      at += value.length;
    }
  }

  async function choose(file) {
    if (!file) return;
    mark("chosen");
    const serial = ++runSerial;
    // The run in progress reads the store: it ends first.
    await stopCurrent();
    if (serial !== runSerial) return;
    if (file.size > kMaxFileBytes) {
      setState("failed");
      showMessages(file.name + ": this page takes TIFF files up to 256 MiB");
      return;
    }
    chosen = null;
    lastFrames = null;
    let bytes;
    try {
      bytes = await readIntoStore(file, serial);
    } catch (e) {
      setState("failed");
      showMessages(file.name + ": " + e.message);
      return;
    }
    if (!bytes) return;
    chosen = { name: baseName(file.name), bytes };
    mark("read");
    start();
  }

  function save(kind) {
    const path = kind === 0 ? "/screen.png" : "/screen.tif";
    let fs = lastFrames;
    if (current && body.dataset.state === "shown") {
      const M = current.page.module;
      if (!M || M._KaruvisWebSaveScreen(kind) !== 0) return;
      fs = M.FS;
    }
    if (!fs) return;
    let bytes;
    try { bytes = fs.readFile(path); } catch (e) { showMessages("no screen to save"); return; }
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([bytes], { type: kind === 0 ? "image/png" : "image/tiff" }));
    a.download = chosen.name.replace(/\.[^.]*$/, "") + (kind === 0 ? ".png" : ".tif");
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  // Keys go to the program while it runs, as DOS delivers them.
  const kExtended = { ArrowUp: 72, ArrowDown: 80, ArrowLeft: 75, ArrowRight: 77, Home: 71, End: 79,
                      PageUp: 73, PageDown: 81, Insert: 82, Delete: 83 };
  document.addEventListener("keydown", (e) => {
    if (!current) return;
    // Typing a gamma value is not for the program; every other key is.
    if (e.target.type === "text" && e.key !== "Escape") return;
    let codes = null;
    if (e.key === "Escape") codes = [27];
    else if (e.key === "Enter") codes = [13];
    else if (e.key === "Backspace") codes = [8];
    else if (e.key === "Tab") codes = [9];
    else if (kExtended[e.key]) codes = [0, kExtended[e.key]];
    else if (e.key.length === 1 && e.key.charCodeAt(0) < 128) codes = [e.key.charCodeAt(0)];
    if (!codes) return;
    e.preventDefault();
    current.page.pushKeys(...codes);
  });

  // The integer scale that fits the window, never below 1.
  function fitScale() {
    const room = Math.max(640, window.innerWidth - 2 * 16 - 24 * 16);
    const s = Math.max(1, Math.floor(Math.min(room / 640, (window.innerHeight - 120) / 480)));
    canvas.style.width = 640 * s + "px";
    canvas.style.height = 480 * s + "px";
  }
  window.addEventListener("resize", fitScale);
  fitScale();

  // Compiled now, so that the strip workers are ready for the first file;
  // a failure is reported when a file is shown.
  wasmModule().catch(() => {});

  $("tiff").addEventListener("change", (e) => choose(e.target.files[0]));
  $("config").addEventListener("change", async (e) => {
    const f = e.target.files[0];
    config = f ? { bytes: new Uint8Array(await f.arrayBuffer()) } : null;
    if (chosen && $("mode").value === "2") start();
  });
  for (const id of ["mode", "gamma", "nocenter", "level"]) $(id).addEventListener("change", () => start());
  $("save-png").addEventListener("click", () => save(0));
  $("save-tiff").addEventListener("click", () => save(1));
  const box = $("screen-box");
  box.addEventListener("dragover", (e) => { e.preventDefault(); box.classList.add("drop"); });
  box.addEventListener("dragleave", () => box.classList.remove("drop"));
  box.addEventListener("drop", (e) => {
    e.preventDefault();
    box.classList.remove("drop");
    if (e.dataTransfer.files.length) choose(e.dataTransfer.files[0]);
  });
})();
