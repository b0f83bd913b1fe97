#!/usr/bin/env bash
# Builds the release modules for Linux and for 64-bit Windows and packs each system's into
# dist/ZEL-MOR-<version>-<system>-x86_64.zip with a short install text.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

version=$(sed -n 's/^project(zelmor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=$(nproc)
export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8  # wine makes file names outside ASCII only in a UTF-8 locale

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
# The Windows release carries the four processor-level builds too.
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQOR_NATIVE_TOOLS=build/release -DQOR_WINDOWS_VARIANTS=ON >/dev/null
cmake --build build/windows -j "$jobs"

# The module a host loads: the outer module with the processor-level builds where there is one.
hosted_module() {  # build folder
  if [ -f "$1/loader/ZEL-MOR.clap" ]; then echo "$1/loader/ZEL-MOR.clap"; else echo "$1/module/ZEL-MOR.clap"; fi
}
vst3_bundle() {  # build folder; prints nothing while the build makes no bundle
  find "$1" -maxdepth 3 -type d -name ZEL-MOR.vst3 -print -quit
}

linux_text="ZEL-MOR $version by QOR Plugin, for 64-bit x86 Linux

CLAP: copy ZEL-MOR.clap to ~/.clap (for you) or /usr/lib/clap (for everyone).
VST3: copy the folder ZEL-MOR.vst3 to ~/.vst3 (for you) or /usr/lib/vst3 (for everyone).
Then let the host scan its plug-ins again and insert \"ZEL-MOR\" on a stereo track.
User presets are kept in ~/.local/share/QOR/ZEL-MOR/presets.
"
windows_text="ZEL-MOR $version by QOR Plugin, for 64-bit Windows

CLAP: copy ZEL-MOR.clap to C:\\Program Files\\Common Files\\CLAP.
VST3: copy the folder ZEL-MOR.vst3 to C:\\Program Files\\Common Files\\VST3.
Then let the host scan its plug-ins again and insert \"ZEL-MOR\" on a stereo track.
User presets are kept in %APPDATA%\\QOR\\ZEL-MOR\\presets.
"

pack() {  # system, build folder, install text
  local system=$1 build=$2 text=$3
  local name="ZEL-MOR-$version-$system-x86_64"
  local stage="build/package/$name"
  rm -rf "$stage" && mkdir -p "$stage" dist
  cp "$(hosted_module "$build")" "$stage/ZEL-MOR.clap"
  local bundle
  bundle=$(vst3_bundle "$build")
  if [ -n "$bundle" ]; then cp -r "$bundle" "$stage/"; else echo "package: no VST3 bundle in $build yet" >&2; fi
  if [ "$system" = windows ]; then printf '%s' "$text" | sed 's/$/\r/' >"$stage/INSTALL.txt"
  else printf '%s' "$text" >"$stage/INSTALL.txt"; fi
  rm -f "dist/$name.zip"
  (cd "$stage" && zip -qr -X "../../../dist/$name.zip" .)
  echo "dist/$name.zip"
}
pack linux build/release "$linux_text"
pack windows build/windows "$windows_text"
