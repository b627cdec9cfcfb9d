#!/usr/bin/env bash
# Builds everything from scratch and runs every test: CTest for the C++ modules, the Debian
# package's checks and a run of the installed program (scripts/package.sh), the fuzz
# targets for a bounded time (scripts/fuzz.sh), the tunnel and app tests under
# ThreadSanitizer (scripts/tsan.sh), the Windows modules under Wine, then node's test
# runner for the page. Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-windows
build=${BUILD_DIR:-build}
# The benchmarks are built (so that they keep building) but never run here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKENLOW_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
# Interop peers the C++ tests drive, pinned by their lock files.
(cd tunnelclient/transport/mux/interop && npm ci --no-audit --no-fund)
status=0
# npm `ws`, the WebSocket peer of the transport interop tests.
(cd tunnelclient/transport/interop && { [ -d node_modules/ws ] || npm ci --no-audit --no-fund; }) || status=1
ctest --test-dir "$build" --output-on-failure -j 2 || status=1
# The Debian package as a user gets it: built, checked, installed, started and removed.
bash scripts/package.sh "$build" || status=1
# The lock rules stated in the engine's code, checked by clang's thread-safety analysis.
bash scripts/thread-safety.sh || status=1
# The parsers of network input under libFuzzer with the sanitizers, a bounded time each.
FUZZ_BUILD_DIR="$build-fuzz" bash scripts/fuzz.sh || status=1
# The tunnel and app tests under ThreadSanitizer, in a build folder of their own.
TSAN_BUILD_DIR="$build-tsan" bash scripts/tsan.sh || status=1
# The Windows modules, cross-built and run under Wine.
bash scripts/test-windows.sh || status=1
if [ -f tests/web/package.json ]; then
  (export BRACKENLOW_BUILD_DIR="$(cd "$build" && pwd)" && cd tests/web && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm test) || status=1
fi
exit $status
