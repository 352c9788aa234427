#!/usr/bin/env bash
# scripts/check-layers: passes on the source tree, and fails on folders that include each
# other in a circle, also through a third folder, naming each include line of the circle.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../scripts/check-layers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$check" "$here/../src"

# a -> b -> c -> a, beside a top-level header that everything includes (no circle).
mkdir -p "$work/src/a" "$work/src/b" "$work/src/c"
echo '#include "settings.h"' >"$work/src/a/x.cpp"
echo '#include "b/y.h"' >>"$work/src/a/x.cpp"
echo '#include "c/z.h"' >"$work/src/b/y.h"
echo '#include <string>' >"$work/src/c/z.h"
touch "$work/src/settings.h"
"$check" "$work/src" || { echo "FAIL: one-way folders were refused" >&2; exit 1; }

echo '#include "a/x.h"' >>"$work/src/c/z.h"
touch "$work/src/a/x.h"
if "$check" "$work/src" 2>"$work/out"; then
  echo "FAIL: a circle a -> b -> c -> a passed" >&2
  exit 1
fi
for edge in 'a -> b' 'b -> c' 'c -> a' 'src/c/z.h:2: #include "a/x.h"'; do
  grep -qF "$edge" "$work/out" || { echo "FAIL: the report lacks '$edge':" >&2; cat "$work/out" >&2; exit 1; }
done
echo "check-layers: ok"
