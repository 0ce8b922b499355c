#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the tree is not formatted as .clang-format says;
# run by the tests. `scripts/check-format.sh --fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/install-deps.sh --test installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format for every file: a process per file took most of the check's time.
if output="$(clang-format --dry-run --Werror "${files[@]}" 2>&1)"; then
  echo "${#files[@]} files formatted"
  exit 0
fi
mapfile -t unformatted < <(
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$output" |
    sort -u)
if [ ${#unformatted[@]} -eq 0 ]; then
  echo "$output" >&2  # it failed for another reason
  exit 1
fi
printf 'Not formatted (scripts/check-format.sh --fix formats them):\n' >&2
printf '  %s\n' "${unformatted[@]}" >&2
exit 1
