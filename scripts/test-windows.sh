#!/usr/bin/env bash
# Cross-builds the modules that build for Windows here (cmake/mingw-w64.cmake) and runs each
# Windows test binary under Wine, all in one fresh Wine prefix in a temporary folder that is
# removed afterwards. The last line counts the test cases: "windows: N passed, M failed".
# Needs Debian's g++-mingw-w64-x86-64-posix, googletest (sources) and wine64
# (scripts/install-deps.sh --with-windows).
set -uo pipefail
cd "$(dirname "$0")/.."

build=${WIN_BUILD_DIR:-${BUILD_DIR:-build}-win}
wine=/usr/lib/wine/wine64  # Debian keeps the 64-bit launcher off PATH
wineserver=/usr/lib/wine/wineserver64
[[ -x $wine ]] || wine=$(command -v wine64 || true)
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || true)
if [[ -z $wine ]]; then
  echo "test-windows: wine64 is not installed" >&2
  echo "windows: 0 passed, 1 failed"
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$build" -j "$(nproc)" || {
  echo "windows: 0 passed, 1 failed (the cross build failed)"
  exit 1
}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/brackenlow-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer on first start, and no window anywhere.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  [[ -n $wineserver ]] && WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

start=$SECONDS
timeout 180 "$wine" wineboot --init </dev/null >/dev/null 2>&1
echo "test-windows: Wine prefix ready in $((SECONDS - start)) s"

passed=0
failed=0
for exe in "$build"/bin/*_test.exe; do
  name=$(basename "$exe" .exe)
  log=$build/$name.log
  timeout 300 "$wine" "$exe" --gtest_brief=1 </dev/null >"$log" 2>&1
  rc=$?
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -1)
  p=${p:-0}
  f=${f:-0}
  # A binary that crashed, hung or ran nothing counts as one failure of its own.
  if [[ $rc -ne 0 && $f -eq 0 ]] || [[ $p -eq 0 && $f -eq 0 ]]; then f=$((f + 1)); fi
  passed=$((passed + p))
  failed=$((failed + f))
  if [[ $f -eq 0 ]]; then
    printf '  ok    %-24s %3d tests\n' "$name" "$p"
  else
    printf '  FAIL  %-24s %3d passed, %d failed (exit %d)\n' "$name" "$p" "$f" "$rc"
    grep -v 'Read access denied for device' "$log" | sed 's/^/        /'
  fi
done
echo "test-windows: done in $((SECONDS - start)) s"
echo "windows: $passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
