#!/usr/bin/env bash
# Builds everything and runs every test: a release build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, and a short libFuzzer run.
set -euo pipefail
cd -- "$(dirname -- "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestro-ccache}"

echo "== release build"
# Every option is given, so a folder configured differently by hand earlier
# becomes the stage's build again.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKESTRO_SANITIZE=OFF -DKESTRO_FUZZ=OFF -DKESTRO_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESTRO_SANITIZE=ON -DKESTRO_FUZZ=OFF -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

echo "== fuzz smoke run (clang, libFuzzer)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_FUZZ=ON \
      -DKESTRO_SANITIZE=OFF -DKESTRO_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$jobs"
if [ -n "$(find fuzz -name '*_fuzz.cpp' -print -quit)" ]; then
  ctest --test-dir build/fuzz --output-on-failure --no-tests=error -L fuzz -j "$jobs"
fi
