#!/usr/bin/env bash
# Checks the lock rules stated in the code (internal/core/thread_annotations.h): compiles the
# engine's sources with clang-16's thread-safety analysis, every breach an error. Ends with
# "thread-safety: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
cxx=${CLANG_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "thread-safety: $cxx not found"
  echo "thread-safety: 0 passed, 1 failed"
  exit 1
fi
# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what the code uses but announces less.
flags=(-std=c++2b -fsyntax-only -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-unknown-warning-option
       -Wthread-safety -Werror=thread-safety -I. $(pkg-config --cflags smbclient fuse3 spdlog 2>/dev/null))
passed=0
failed=0
for src in engine/engine.cpp engine/location.cpp engine/smb.cpp engine/files.cpp engine/buffers.cpp \
           engine/fuse_linux.cpp; do
  if "$cxx" "${flags[@]}" "$src"; then
    passed=$((passed + 1))
  else
    echo "thread-safety: $src failed"
    failed=$((failed + 1))
  fi
done
echo "thread-safety: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
