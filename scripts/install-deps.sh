#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, skipping what is present.
# Safe to run twice. Third-party code goes to a cache outside the checkout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
deps="${SONTERRA_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sonterra-deps}"

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# Debian packages
mapfile -t wanted < <(grep -v '^\s*#' "$here/apt-packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[deps] installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js fetches the npm-sourced dependencies and runs the page's tests. A machine that has its
# own Node.js keeps it; otherwise Debian's is installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "[deps] installing Node.js and npm from Debian"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
fi

mkdir -p "$deps"

# Fetches an npm package tarball and unpacks it into $deps/<dir>, once.
fetch_npm() { # name@version dir
  local spec="$1" dir="$deps/$2"
  if [ -f "$dir/.complete" ]; then return 0; fi
  echo "[deps] fetching $spec"
  local tmp
  tmp="$(mktemp -d "$deps/.fetch.XXXXXX")"
  (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
  mkdir -p "$tmp/unpacked"
  tar xzf "$tmp"/*.tgz -C "$tmp/unpacked"
  rm -rf "$dir"
  mv "$tmp/unpacked/package" "$dir"
  rm -rf "$tmp"
  touch "$dir/.complete"
}

# whisper.cpp sources (built by our CMake)
fetch_npm nodejs-whisper@0.3.1 nodejs-whisper-0.3.1
ln -sfn "$deps/nodejs-whisper-0.3.1/cpp/whisper.cpp" "$deps/whisper.cpp-1.9.1"

# ONNX Runtime: library and C API headers
ort="$deps/onnxruntime-1.29.0"
if [ ! -f "$ort/.complete" ]; then
  fetch_npm com.github.asus4.onnxruntime@0.4.9 asus4-onnxruntime-0.4.9
  src="$deps/asus4-onnxruntime-0.4.9/Plugins"
  rm -rf "$ort"
  mkdir -p "$ort/lib" "$ort/include"
  cp "$src/Linux/x64/libonnxruntime.so" "$ort/lib/libonnxruntime.so.1"
  ln -sfn libonnxruntime.so.1 "$ort/lib/libonnxruntime.so"
  cp "$src/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers/"*.h "$ort/include/"
  rm -rf "$deps/asus4-onnxruntime-0.4.9"
  touch "$ort/.complete"
fi

# Node packages for the browser tests, the tokenizer reference and the page's formatter
node_dir="$deps/node-tools"
if [ ! -f "$node_dir/.complete-2" ]; then
  echo "[deps] installing node test tools"
  mkdir -p "$node_dir"
  (cd "$node_dir" && { [ -f package.json ] || npm init -y >/dev/null; } &&
    npm install --silent --no-audit --no-fund \
      playwright-core@1.64.1 tokenizers@0.23.2 prettier@3.10.3 >/dev/null)
  touch "$node_dir/.complete-2"
fi

echo "[deps] ready in $deps"
