#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer with leak checks, UBSan) in a build
# folder of their own and runs each for a bounded time, starting from its seed corpus in the
# repository (<module>/corpus/<target>/, read only: new inputs go to a temporary folder).
# Fails on any crash, sanitizer report, leak, input slower than the time-out or memory
# above the limit; the failing input is kept under <build>/fuzz-artifacts/.
#
# Usage: scripts/fuzz.sh [seconds per target]   (default 20; FUZZ_SECONDS also works)
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_CC / FUZZ_CXX (clang-16 / clang++-16).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-${FUZZ_SECONDS:-20}}
build=${FUZZ_BUILD_DIR:-build-fuzz}

# <module folder>/<target>: the binary sits in the same folder of the build tree.
targets=(
  internal/config/config_fuzz
  tunnelclient/msg/tunnelclient_msg_fuzz
  tunnelclient/transport/tunnelclient_ws_fuzz
  tunnelclient/transport/tunnelclient_http1_fuzz
  tunnelclient/transport/tunnelclient_proxy_fuzz
  internal/update/update_release_fuzz
  tunnelclient/transport/mux/tunnelclient_mux_fuzz
  tunnelclient/nathole/tunnelclient_nathole_fuzz
)

. scripts/own-build.sh
# -O1 with line tables: quick to compile, still readable stacks.
build_targets "$build" \
  -DCMAKE_C_COMPILER="${FUZZ_CC:-clang-16}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DBRACKENLOW_FUZZ=ON -DBRACKENLOW_BUILD_TESTS=OFF -DBRACKENLOW_BUILD_BENCH=OFF

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -timeout: one input over 10 s counts as a hang; -rss_limit_mb: a blow-up fails the run.
run_one() {
  local name
  name=$(basename "$1")
  mkdir -p "$corpus/$name"
  "$build/$1" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$corpus/$name" "$(dirname "$1")/corpus/$name" >"$2" 2>&1
}
ok_note() { echo "$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$') inputs in ${secs}s"; }
FAIL_LINES='ERROR|runtime error|SUMMARY|Test unit written|failed:'
FAIL_TAIL=40
run_targets fuzz
