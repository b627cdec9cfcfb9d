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

. scripts/own-build.sh
# -O1 with line tables: quick to compile, still readable reports.
build_targets "$build" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -fsanitize=thread" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DBRACKENLOW_BUILD_BENCH=OFF

# halt_on_error: the first report ends the program with exitcode 66, so no race goes unseen
# behind a passing test.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$PWD/scripts/tsan.supp"
export BRACKENLOW_SOURCE_DIR="$PWD" BRACKENLOW_BINARY_DIR="$PWD/$build"
run_one() {
  (cd "$build/$(dirname "$1")" && timeout --kill-after=10 "$limit" "./$(basename "$1")" --gtest_color=no) >"$2" 2>&1
}
ok_note() { echo "$(grep -o '^\[  PASSED  \] [0-9]* tests' "$1" | grep -o '[0-9]*') tests"; }
FAIL_LINES='WARNING: ThreadSanitizer|^\[  FAILED  \]|SUMMARY'
FAIL_TAIL=60
run_targets tsan
