#!/usr/bin/env bash
# Builds the tunnel and app tests with ThreadSanitizer (GCC, -fsanitize=thread) in a build
# folder of their own and runs each test program with a time limit. A data race, a lock
# order inversion or a failing test fails the step. Last line: "tsan: N passed, M failed"
# (test programs).
#
# Usage: scripts/tsan.sh
# Environment: TSAN_BUILD_DIR (build-tsan), TSAN_LIMIT (seconds per test program, 900).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSAN_BUILD_DIR:-build-tsan}
limit=${TSAN_LIMIT:-900}

# <module folder>/<target>: the binary sits in the same folder of the build tree.
targets=(
  internal/tunnel/tunnel_test
  tunnelclient/client/tunnelclient_client_test
  tunnelclient/client/tunnelclient_quic_test
  tunnelclient/nathole/tunnelclient_nathole_test
  app/app_core_test
)

# -O1 with line tables: quick to compile, still readable reports.
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -fsanitize=thread" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DBRACKENLOW_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
names=()
for t in "${targets[@]}"; do names+=("$(basename "$t")"); done
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"

# halt_on_error: the first report ends the program with exitcode 66, so no race goes unseen
# behind a passing test.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$PWD/scripts/tsan.supp"
export BRACKENLOW_SOURCE_DIR="$PWD" BRACKENLOW_BINARY_DIR="$PWD/$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  log="$work/$name.log"
  began=$(date +%s)
  if (cd "$build/$(dirname "$t")" && timeout --kill-after=10 "$limit" "./$name" --gtest_color=no) >"$log" 2>&1; then
    echo "tsan $name: ok ($(grep -o '^\[  PASSED  \] [0-9]* tests' "$log" | grep -o '[0-9]*') tests, $(($(date +%s) - began)) s)"
    passed=$((passed + 1))
  else
    echo "tsan $name: FAILED after $(($(date +%s) - began)) s"
    grep -E 'WARNING: ThreadSanitizer|^\[  FAILED  \]|SUMMARY' "$log" | head -20 || true
    tail -60 "$log"
    failed=$((failed + 1))
  fi
done
echo "tsan: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
