#!/usr/bin/env bash
# Compares the Fractint import with Xfractint 20.04 pixel by pixel and prints the
# figures (see scripts/compare_fractint.py for what is compared and how).
#   scripts/compare-fractint.sh [--build] [--corpus DIR] [--size WxH] [--types T...] ...
# --build    builds Xfractint first with ../shared/tools/xfractint/build.sh (into
#            /tmp/xfractint; XFRACTINT_TOOLS names another folder of build.sh)
# Every other option goes to compare_fractint.py (--help lists them). Our program is
# taken from build-dev/ (built here when missing). Not part of ./test or CI.
set -euo pipefail
cd "$(dirname "$0")/.."
tools=${XFRACTINT_TOOLS:-$(readlink -f ../shared/tools/xfractint 2>/dev/null || echo /work/shared/tools/xfractint)}
args=()
for arg in "$@"; do
  if [ "$arg" = "--build" ]; then
    [ -x "$tools/build.sh" ] || { echo "compare-fractint: no $tools/build.sh" >&2; exit 2; }
    "$tools/build.sh" >&2
  else
    args+=("$arg")
  fi
done
if [ ! -x /tmp/xfractint/bin/xf-batch ] && ! printf '%s\n' "${args[@]}" | grep -q -- '--xf-batch'; then
  echo "compare-fractint: Xfractint is not built; run with --build" >&2
  exit 2
fi
if [ ! -x build-dev/zenorbiscape ] && ! printf '%s\n' "${args[@]}" | grep -q -- '--program'; then
  cmake -S . -B build-dev -G Ninja >&2 && cmake --build build-dev -j2 --target zenorbiscape >&2
fi
exec "${PYTHON:-/usr/bin/python3}" scripts/compare_fractint.py "${args[@]}"
