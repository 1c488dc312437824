// Browser harness for the page tests: serves web/ over loopback HTTP, drives Debian's chromium
// through playwright-core, and injects a recording stub of the shell bridge before the page's script.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { scaled } from "./time_scale.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.VELAMOR_SOURCE_DIR || path.resolve(here, "../../..");
export const WEB_DIR = path.join(SOURCE_DIR, "web");

const depsDir =
  process.env.SONTERRA_DEPS_DIR ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "sonterra-deps");
const requireTools = createRequire(path.join(depsDir, "node-tools", "package.json"));
const { chromium } = requireTools("playwright-core");

export function screenshotDir() {
  const dir =
    process.env.VELAMOR_SCREENSHOT_DIR ||
    path.join(process.env.VELAMOR_BUILD_DIR || path.join(os.tmpdir(), "velamor-web"), "screenshots");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The page's version module, which the build generates from the project's version.
function versionModule() {
  const cmake = fs.readFileSync(path.join(SOURCE_DIR, "CMakeLists.txt"), "utf8");
  const version = /project\(\s*velamor\s+VERSION\s+([0-9.]+)/.exec(cmake)[1];
  return `export const APP_VERSION = "v${version}";\n`;
}

function startServer(root) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (urlPath === "/version.js") {
      res.writeHead(200, { "content-type": CONTENT_TYPES[".js"], "cache-control": "no-store" });
      res.end(versionModule());
      return;
    }
    const file = path.normalize(path.join(root, urlPath));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end("not found");
      return;
    }
    res.writeHead(200, {
      "content-type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
      "cache-control": "no-store",
    });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const LAUNCH_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-sync",
  "--disable-quic",
  "--disable-features=BackForwardCache",
];

// The speech-model list as the native side returns it.
export const CATALOGUE = [
  { id: "base", name: "Whisper Base (推荐 · 流畅)", description: "142MB · 速度与精度均衡，普通笔记本（含 8 代酷睿 i5）可流畅实时", size_mb: 142, exists: true, is_current: true },
  { id: "tiny", name: "Whisper Tiny (极速轻量)", description: "75MB · 占用最低，适合老旧或低功耗设备，准确率较低", size_mb: 75, exists: true, is_current: false },
  { id: "small", name: "Whisper Small (高精度 · 需较强CPU)", description: "466MB · 准确率更高，建议 12 代酷睿 i5 及以上", size_mb: 466, exists: false, is_current: false },
  { id: "turbo", name: "Whisper Turbo (旗舰 · 高性能CPU)", description: "547MB · 最高准确率，仅建议高性能处理器使用", size_mb: 547, exists: false, is_current: false },
];

// Runs inside the page before any of its scripts. Records every invoke (name, args, time) and every
// clipboard attempt into one trace; answers commands per config; lets the test emit events.
function installStub(config) {
  const trace = [];
  const calls = [];
  const handlers = new Map();
  const responses = Object.assign({}, config.responses || {});
  const pending = [];
  const listened = [];
  let listenersReady;
  const ready = new Promise((resolve) => {
    listenersReady = resolve;
  });
  let paused = Boolean(config.paused);

  const defaults = {
    get_available_models: () => ({ result: config.catalogue }),
    check_and_auto_download_model: () => ({
      result: { has_model: true, current_model_id: "base", auto_downloading: false },
    }),
    toggle_pause: () => {
      paused = !paused;
      return { result: paused };
    },
    get_pause_state: () => ({ result: paused }),
  };

  function answerFor(name) {
    let spec = responses[name];
    if (spec === undefined) return defaults[name] ? defaults[name]() : { result: null };
    if (Array.isArray(spec)) spec = spec.length > 1 ? spec.shift() : spec[0];
    return spec;
  }

  const stub = {
    trace,
    calls,
    listened,
    ready,
    respond(name, spec) {
      responses[name] = spec;
    },
    emit(name, payload) {
      for (const handler of handlers.get(name) || []) handler({ event: name, payload });
    },
    pendingNames() {
      return pending.filter((p) => !p.done).map((p) => p.name);
    },
    settle(name, ok, value) {
      const p = pending.find((q) => q.name === name && !q.done);
      if (!p) throw new Error(`no pending call of ${name}`);
      p.done = true;
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    callsOf(name) {
      return calls.filter((c) => c.name === name);
    },
  };
  window.__stub = stub;

  if (config.clipboard) {
    const mode = config.clipboard;
    const fake = {
      writeText(text) {
        trace.push({ kind: "clipboard", text });
        return mode.writeText === "ok" ? Promise.resolve() : Promise.reject(new Error("denied"));
      },
    };
    Object.defineProperty(Navigator.prototype, "clipboard", { configurable: true, get: () => fake });
    const original = Document.prototype.execCommand;
    Document.prototype.execCommand = function (command, ...rest) {
      if (command !== "copy") return original.call(this, command, ...rest);
      const active = document.activeElement;
      trace.push({ kind: "execCommand", text: active && "value" in active ? active.value : null });
      return mode.execCommand === "ok";
    };
  }

  if (config.storageThrows) {
    for (const name of ["getItem", "setItem"]) {
      Storage.prototype[name] = function () {
        throw new DOMException("storage is off", "SecurityError");
      };
    }
  }

  if (config.noBridge) return;

  window.__VELAMOR__ = {
    invoke(name, args) {
      const record = {
        name,
        args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)),
        hasArgs: arguments.length > 1,
        t: performance.now(),
      };
      calls.push(record);
      trace.push({ kind: "invoke", name, args: record.args });
      const spec = answerFor(name);
      if (spec.manual) {
        return new Promise((resolve, reject) => pending.push({ name, resolve, reject, done: false }));
      }
      if (Object.prototype.hasOwnProperty.call(spec, "error")) return Promise.reject(spec.error);
      return Promise.resolve(spec.result === undefined ? null : spec.result);
    },
    listen(name, handler) {
      listened.push(name);
      if (name === "translation-error") listenersReady();
      if ((config.refuseListen || []).includes(name)) return Promise.reject(`listen ${name} refused`);
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return Promise.resolve(() => {
        const list = handlers.get(name) || [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
  };
}

// Chromium's software compositor redraws the backdrop blur on every frame of the (always running)
// level meter and pulse dot, about one core per page. Logic tests do without the blur and the CSS
// animations; the screenshots keep the full styles.
const NO_BLUR_CSS =
  "*, *::before, *::after { backdrop-filter: none !important; -webkit-backdrop-filter: none !important;" +
  " animation: none !important; transition: none !important; }";

// The one init script of a lane's page. Its configuration travels in the URL's hash, so a reused
// page gets a fresh one with every navigation; storage is seeded once per run (not on reload).
function laneInit(installStubSource) {
  const prefix = "#velamor-test=";
  if (!location.hash.startsWith(prefix)) return;
  const config = JSON.parse(decodeURIComponent(location.hash.slice(prefix.length)));
  if (sessionStorage.getItem("__velamor_run") !== config.run) {
    localStorage.clear();
    sessionStorage.clear();
    sessionStorage.setItem("__velamor_run", config.run);
    for (const [key, value] of Object.entries(config.storage)) localStorage.setItem(key, value);
  }
  if (!config.fullStyles) {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(config.noBlurCss);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  // eslint-disable-next-line no-new-func
  new Function(`return (${installStubSource})`)()(config.stub);
}

export const FIXED_TIME = new Date("2025-03-04T05:06:07.089Z");
const DEFAULT_VIEWPORT = { width: 780, height: 300 };
let runCounter = 0;

// Pages are kept in lanes and reused across tests (a new browser context costs about five times
// the CPU of a navigation). Lanes with the fake clock are kept apart from lanes without it.
let sharedHarness = null;
let sharedUsers = 0;

export class Harness {
  // One harness per process, shared by every test file that runs in it (see run.mjs).
  static acquire() {
    sharedUsers++;
    if (!sharedHarness) sharedHarness = Harness.start();
    return sharedHarness;
  }

  static async release() {
    sharedUsers--;
    if (sharedUsers > 0 || !sharedHarness) return;
    const h = await sharedHarness;
    sharedHarness = null;
    await h.close();
  }

  static async start() {
    const h = new Harness();
    h.server = await startServer(WEB_DIR);
    h.base = `http://127.0.0.1:${h.server.address().port}`;
    h.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: LAUNCH_ARGS,
    });
    h.idle = { plain: [], clock: [] };
    h.contexts = new Set();
    // Tests run concurrently; this many pages are live at once, the other tests wait their turn.
    h.slots = Math.max(2, Math.min(6, os.availableParallelism()));
    h.waiting = [];
    return h;
  }

  async close() {
    if (process.env.VELAMOR_WEB_PROFILE) {
      const { execSync } = await import("node:child_process");
      const out = {};
      const rows = execSync("ps -eo pid=,ppid=,args=").toString().trim().split("\n").map((l) => l.trim().split(/\s+/));
      const mine = new Set([String(process.pid)]);
      for (let grew = true; grew; ) {
        grew = false;
        for (const [pid, ppid] of rows) if (mine.has(ppid) && !mine.has(pid)) mine.add(pid), (grew = true);
      }
      for (const row of rows) {
        const line = row.join(" ");
        const pid = row[0];
        if (!line.includes("chromium") || !mine.has(pid)) continue;
        const type = (line.match(/--type=([\w-]+)/) || [, "browser"])[1];
        try {
          const st = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
          out[type] = (out[type] || 0) + (Number(st[11]) + Number(st[12])) / 100;
        } catch {}
      }
      const u = process.cpuUsage();
      out.node = (u.user + u.system) / 1e6;
      console.log("cpu seconds", JSON.stringify(out));
    }
    for (const context of this.contexts) await context.close().catch(() => {});
    await this.browser?.close();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async newLane(contextOptions = {}) {
    const context = await this.browser.newContext({
      viewport: DEFAULT_VIEWPORT,
      locale: "zh-CN",
      timezoneId: "UTC",
      acceptDownloads: true,
      deviceScaleFactor: 1,
      ...contextOptions,
    });
    this.contexts.add(context);
    // Playwright's own limit for each wait (30 s), as busy a machine allows.
    context.setDefaultTimeout(scaled(30_000));
    const page = await context.newPage();
    await page.addInitScript(laneInit, installStub.toString());
    return { context, page, clockInstalled: false };
  }

  // options: storage (object; merged over the completed-guide flag unless firstRun), firstRun,
  // fullStyles (keep the backdrop blur), responses, catalogue, clipboard, noBridge, refuseListen,
  // storageThrows (every local-storage read and write throws), paused (the native pause flag the
  // stub starts with),
  // realTime (real timers; otherwise the page's clock is paused at FIXED_TIME and tests advance it
  // with page.clock.runFor), viewport, page (file name), noWait (do not wait for the event
  // listeners). timezoneId and userAgent get a lane of their own.
  async takeSlot() {
    if (this.slots > 0) {
      this.slots--;
      return;
    }
    await new Promise((resolve) => this.waiting.push(resolve));
  }

  giveSlot() {
    const next = this.waiting.shift();
    if (next) next();
    else this.slots++;
  }

  async open(options = {}) {
    await this.takeSlot();
    try {
      return await this.openInSlot(options);
    } catch (err) {
      this.giveSlot();
      throw err;
    }
  }

  async openInSlot(options) {
    const dedicated = Boolean(options.timezoneId || options.userAgent);
    const useClock = !options.realTime;
    const kind = useClock ? "clock" : "plain";
    let lane;
    if (dedicated) {
      lane = await this.newLane({ timezoneId: options.timezoneId || "UTC", userAgent: options.userAgent });
    } else {
      lane = this.idle[kind].pop() || (await this.newLane());
    }
    lane.kind = kind;
    lane.dedicated = dedicated;
    const { page } = lane;
    await page.setViewportSize(options.viewport || DEFAULT_VIEWPORT);
    if (useClock) {
      // Set a little earlier and then paused: pausing can only go forward.
      if (!lane.clockInstalled) {
        await page.clock.install({ time: FIXED_TIME.getTime() - 60000 });
        lane.clockInstalled = true;
      } else {
        await page.clock.setSystemTime(FIXED_TIME.getTime() - 60000);
      }
      await page.clock.pauseAt(FIXED_TIME);
    }
    const storage = options.firstRun
      ? { ...(options.storage || {}) }
      : { vela_onboarding_completed: "true", ...(options.storage || {}) };
    const config = {
      run: `run-${process.pid}-${++runCounter}`,
      storage,
      fullStyles: Boolean(options.fullStyles),
      noBlurCss: NO_BLUR_CSS,
      stub: {
        responses: options.responses || {},
        catalogue: options.catalogue || CATALOGUE,
        clipboard: options.clipboard || null,
        noBridge: Boolean(options.noBridge),
        refuseListen: options.refuseListen || [],
        storageThrows: Boolean(options.storageThrows),
        paused: Boolean(options.paused),
      },
    };
    const errors = [];
    const onError = (err) => errors.push(err);
    page.on("pageerror", onError);
    await page.goto(`${this.base}/${options.page || "index.html"}#velamor-test=${encodeURIComponent(JSON.stringify(config))}`);
    const view = new PageView(page, errors, async () => {
      page.off("pageerror", onError);
      try {
        await this.release(lane);
      } finally {
        this.giveSlot();
      }
    });
    if (!options.noBridge && !options.page && !options.noWait) await view.waitForListeners();
    return view;
  }

  async release(lane) {
    const { page, context } = lane;
    for (const event of ["dialog", "download", "console", "popup"]) page.removeAllListeners(event);
    let reusable = !lane.dedicated && !page.isClosed();
    if (reusable) {
      try {
        await page.goto("about:blank");
      } catch {
        reusable = false;
      }
    }
    if (reusable) {
      this.idle[lane.kind].push(lane);
    } else {
      this.contexts.delete(context);
      await context.close().catch(() => {});
    }
  }
}

export class PageView {
  constructor(page, errors, release) {
    this.page = page;
    this.errors = errors;
    this.release = release;
  }

  async close() {
    await this.release();
  }

  // The page registers "translation-error" last of its stream listeners.
  async waitForListeners() {
    await this.page.evaluate(() => window.__stub.ready);
  }

  calls(name) {
    return this.page.evaluate((n) => (n ? window.__stub.callsOf(n) : window.__stub.calls), name);
  }

  callNames() {
    return this.page.evaluate(() => window.__stub.calls.map((c) => c.name));
  }

  trace() {
    return this.page.evaluate(() => window.__stub.trace);
  }

  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
  }

  respond(name, spec) {
    return this.page.evaluate(([n, s]) => window.__stub.respond(n, s), [name, spec]);
  }

  settle(name, ok, value) {
    return this.page.evaluate(([n, o, v]) => window.__stub.settle(n, o, v), [name, ok, value]);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  async classes(selector) {
    return (await this.page.locator(selector).getAttribute("class")) || "";
  }

  async hasClass(selector, cls) {
    return (await this.classes(selector)).split(/\s+/).includes(cls);
  }

  toastText() {
    return this.page.evaluate(() => {
      const t = document.getElementById("toast-notice");
      return t.classList.contains("hidden") ? null : document.getElementById("toast-text").textContent;
    });
  }

  toastType() {
    return this.page.evaluate(() => {
      const t = document.getElementById("toast-notice");
      const cls = Array.from(t.classList).find((c) => c.startsWith("toast-") && c !== "toast-notice");
      return cls ? cls.slice("toast-".length) : null;
    });
  }

  storage() {
    return this.page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
  }

  // Streams as [className, text] pairs of their sentence spans.
  spans(boxId) {
    return this.page.evaluate(
      (id) => Array.from(document.getElementById(id).children).map((e) => [e.className, e.textContent]),
      boxId,
    );
  }

  // Lets pending promise callbacks of the page run; a message port is not driven by the fake clock.
  flush() {
    return this.page.evaluate(async () => {
      for (let i = 0; i < 3; i++) {
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        });
      }
    });
  }
}
