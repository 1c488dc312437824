// Everything native goes through the shell's bridge object
// window.__VELAMOR__ = { invoke(name, args) -> Promise, listen(name, handler) -> Promise<unlisten> }.
// Opened without the bridge (a plain browser), native calls are skipped.

function bridge() {
  const b = window.__VELAMOR__;
  return b && typeof b.invoke === "function" ? b : null;
}

export function hasBridge() {
  return bridge() !== null;
}

// Returns the command's promise; callers check hasBridge() first.
export function invokeNative(name, args) {
  const b = bridge();
  if (!b) return Promise.reject("bridge unavailable");
  try {
    return Promise.resolve(args === undefined ? b.invoke(name) : b.invoke(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Fire-and-forget call whose failure only goes to the console.
export function invokeLogged(name, args) {
  if (!hasBridge()) return;
  invokeNative(name, args).catch((err) => console.warn(`[velamor] ${name} failed:`, err));
}

export async function listenNative(name, handler) {
  const b = window.__VELAMOR__;
  if (!b || typeof b.listen !== "function") throw new Error("event bridge unavailable");
  return b.listen(name, handler);
}

export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

export function uiLog(msg) {
  if (!hasBridge()) return;
  try {
    invokeNative("frontend_log", { msg: String(msg) }).catch(() => {});
  } catch {
    // A failing log call must never produce another log call.
  }
}
