# Sourced by scripts/fuzz.sh and scripts/tsan.sh: each builds a few test programs in a build
# folder of its own and runs every one of them once, bounded.
#
# The caller sets `targets` (an array of <module folder>/<target>: the program sits in the same
# folder of the build tree) and defines:
#   run_one TARGET LOG   runs the program, its output into LOG; success is exit status 0
#   ok_note LOG          what to say after "ok" for a program that passed
# and may set FAIL_LINES (an extended grep pattern for the lines of a failure worth showing
# first) and FAIL_TAIL (how many of the log's last lines to show; 40).

# build_targets BUILD CMAKE_ARG...: configures BUILD (Ninja, RelWithDebInfo, the extra
# arguments; its log in BUILD/configure.log, shown only when it fails) and builds the targets.
build_targets() {
  local build=$1
  shift
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; return 1; }
  local names=() t
  for t in "${targets[@]}"; do names+=("$(basename "$t")"); done
  cmake --build "$build" -j "$(nproc)" --target "${names[@]}"
}

# run_targets LABEL: runs each target once; prints "LABEL NAME: ok (NOTE, S s)" or
# "LABEL NAME: FAILED after S s" with what went wrong, then "LABEL: N passed, M failed".
# Returns non-zero when any failed.
run_targets() {
  local label=$1 work passed=0 failed=0 t name log began
  work=$(mktemp -d)
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    log="$work/$name.log"
    began=$(date +%s)
    if run_one "$t" "$log"; then
      echo "$label $name: ok ($(ok_note "$log"), $(($(date +%s) - began)) s)"
      passed=$((passed + 1))
    else
      echo "$label $name: FAILED after $(($(date +%s) - began)) s"
      if [ -n "${FAIL_LINES:-}" ]; then grep -E "$FAIL_LINES" "$log" | head -20 || true; fi
      tail -"${FAIL_TAIL:-40}" "$log"
      failed=$((failed + 1))
    fi
  done
  rm -rf "$work"
  echo "$label: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
