#!/usr/bin/env bash
# Builds everything twice (optimised, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The folders depend one way; a wrong-way include fails before anything is built.
bash scripts/check_includes.sh

jobs=$(nproc)
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

build() {  # folder, extra cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQOR_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=Release
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF

# The preset reader and the host-state loader under libFuzzer for a bounded time each; new
# inputs go to build/fuzz/corpus*, the kept corpora of real files are only read.
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs"
mkdir -p build/fuzz/corpus build/fuzz/corpus-state
echo "== fuzzing the preset reader (60 s)"
build/fuzz/preset_parser_fuzz -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=1 \
  build/fuzz/corpus tests/fuzz/corpus/preset
echo "== fuzzing the host-state loader through clap.state (60 s)"
build/fuzz/state_loader_fuzz -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=1 \
  build/fuzz/corpus-state tests/fuzz/corpus/state

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests (release)"
ctest --test-dir build/release --output-on-failure -j "$jobs"
echo "== tests (address and undefined-behaviour sanitizers)"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

