#!/usr/bin/env bash
# Fails on any difference from the formatters: clang-format for C++ and Prettier for the page's
# JavaScript. With --fix it rewrites the files instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${SONTERRA_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sonterra-deps}"
prettier="$deps/node-tools/node_modules/.bin/prettier"
cd "$root"

mapfile -t cpp < <(git ls-files '*.cpp' '*.h')
mapfile -t js < <(git ls-files 'web/*.js')

if [ "${1:-}" = --fix ]; then
  clang-format -i "${cpp[@]}"
  "$prettier" --log-level warn --write "${js[@]}"
  exit 0
fi

status=0
if ! clang-format --dry-run --Werror "${cpp[@]}"; then
  echo "[format] C++ differs from clang-format: run scripts/check-format.sh --fix" >&2
  status=1
fi
if ! "$prettier" --log-level warn --check "${js[@]}"; then
  echo "[format] JavaScript differs from Prettier: run scripts/check-format.sh --fix" >&2
  status=1
fi
exit "$status"
