#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format. The tree was not formatted in one
# pass (that would bury the history of every line): the files listed in
# scripts/format-pending.txt are still waiting for it. Every other file must be
# formatted, new files included; a listed file that is now formatted must leave the list.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format the files that are not pending, in place
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${CLANG_FORMAT:-clang-format}
pending=scripts/format-pending.txt
fix=no
[ "${1:-}" = "--fix" ] && fix=yes
status=0
while IFS= read -r file; do
  if grep -qxF "$file" "$pending"; then
    if "$formatter" --dry-run -Werror "$file" >/dev/null 2>&1; then
      echo "$file is formatted now: remove it from $pending" >&2
      status=1
    fi
  elif [ "$fix" = yes ]; then
    "$formatter" -i "$file"
  elif ! "$formatter" --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "$file is not formatted: run scripts/check-format.sh --fix" >&2
    status=1
  fi
done < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp')
while IFS= read -r file; do
  [ -f "$file" ] || { echo "$pending names $file, which does not exist" >&2; status=1; }
done < "$pending"
exit $status
