#!/usr/bin/env bash
# Builds everything three times (optimised, with AddressSanitizer + UndefinedBehaviorSanitizer,
# and cross-built for 64-bit Windows), fuzzes, and runs the whole test suite in all three builds
# (the Windows one under wine).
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

# The processor-level builds inside it take as many jobs as this run (the build counts every
# core of the machine, also those this run may not use).
build build/release -DCMAKE_BUILD_TYPE=Release -DQOR_INNER_JOBS="$jobs"
# Line tables are all a sanitizer's report needs (inlined frames included), and they build
# faster than the full debug information.
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

# 64-bit Windows: the module, our hosts and the tests cross-built with MinGW-w64 (the asset
# tools come from the release build) and tested under wine, after the Linux tests, in a
# prefix of this build's own.
# QOR_WINDOWS=0 leaves it out of a local run; CI always has it.
windows=yes
if [ "${QOR_WINDOWS:-}" = "0" ] && [ "${CI:-}" != "true" ]; then windows=no; fi
if [ "$windows" = yes ]; then
  export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # wine turns Windows file names into Unix ones in the locale's character set: without a
  # UTF-8 locale (a new system has none set) a name outside ASCII cannot be made at all.
  export LC_ALL=C.UTF-8
  wine_dir=/usr/lib/wine
  # The first program a new wine server runs starts the prefix's services, and they inherit
  # its output: when that program is a test (or a test listing) whose output ctest reads
  # through a pipe, the pipe stays open after the program ends and ctest waits until its
  # timeout (and ninja, for the module information the build reads under wine, for good).
  # So one persistent server runs the whole step, from the build to the tests, with its
  # services started here by wineboot with its output going nowhere. A server left by an
  # earlier run of this prefix goes first, so that the one running is the persistent one.
  "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
  "$wine_dir/wineserver" -w
  trap '"$wine_dir/wineserver" -k >/dev/null 2>&1 || true' EXIT
  # A new prefix is set up by processes that outlive wineboot; the end of their server marks
  # it as ready.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine_dir/wine64" wineboot -i >/dev/null 2>&1
    "$wine_dir/wineserver" -w
  fi
  "$wine_dir/wineserver" -p
  "$wine_dir/wine64" wineboot >/dev/null 2>&1 || true
  # One processor level: the four and the outer modules (-DQOR_WINDOWS_VARIANTS=ON, as
  # scripts/package.sh builds them) would add about five minutes on two cores, more than the
  # run can spare.
  build build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DQOR_NATIVE_TOOLS=build/release
fi

# The preset reader and the host-state loader under libFuzzer for a bounded time each; new
# inputs go to build/fuzz/corpus*, the kept corpora of real files are only read.
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs"
mkdir -p build/fuzz/corpus build/fuzz/corpus-state
fuzz() {  # program, corpus to grow, kept corpus
  build/fuzz/$1 -max_total_time=60 -rss_limit_mb=2048 -print_final_stats=1 "$2" "$3"
}
if [ "$jobs" -ge 2 ]; then
  # Side by side, one core each, each with its own log shown when both are done.
  echo "== fuzzing the preset reader and the host-state loader through clap.state (60 s, side by side)"
  fuzz preset_parser_fuzz build/fuzz/corpus tests/fuzz/corpus/preset >build/fuzz/preset.log 2>&1 &
  preset=$!
  fuzz state_loader_fuzz build/fuzz/corpus-state tests/fuzz/corpus/state >build/fuzz/state.log 2>&1 &
  state=$!
  fuzz_status=0
  wait "$preset" || fuzz_status=1
  wait "$state" || fuzz_status=1
  echo "== fuzzing the preset reader (60 s)"
  cat build/fuzz/preset.log
  echo "== fuzzing the host-state loader through clap.state (60 s)"
  cat build/fuzz/state.log
  if [ "$fuzz_status" -ne 0 ]; then echo "test: a fuzzer failed (its log is above)" >&2; exit 1; fi
else
  echo "== fuzzing the preset reader (60 s)"
  fuzz preset_parser_fuzz build/fuzz/corpus tests/fuzz/corpus/preset
  echo "== fuzzing the host-state loader through clap.state (60 s)"
  fuzz state_loader_fuzz build/fuzz/corpus-state tests/fuzz/corpus/state
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests (release)"
ctest --test-dir build/release --output-on-failure -j "$jobs"
echo "== tests (address and undefined-behaviour sanitizers)"
ctest --test-dir build/asan --output-on-failure -j "$jobs"
if [ "$windows" = yes ]; then
  echo "== tests (Windows build under wine)"
  # ctest lists each program's tests under wine when it starts (a listing that hangs fails
  # after its own timeout); a test that hangs fails after the default one here. With many
  # programs starting at once, wine now and then fails to start one (no output, or its shell
  # not finding the program): a failed test runs once more, and a real failure fails twice.
  ctest --test-dir build/windows --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
fi

