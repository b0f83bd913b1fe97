#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian packages. Safe to run again:
# it installs only what is missing.
set -euo pipefail

packages=(
  ardour
  cmake ninja-build g++ clang clang-16 pkg-config
  googletest libgtest-dev libbenchmark-dev
  nlohmann-json3-dev libsndfile1-dev
  espeak-ng
  libclang-rt-14-dev libclang-rt-16-dev
  libcairo2-dev libfreetype-dev
  libimgui-dev libx11-dev libxtst-dev libgl-dev libopengl-dev libgl1-mesa-dri xvfb libpng-dev
  libssl-dev
  ca-certificates
)
# The Windows cross build and its tests under wine (part of the test command; QOR_WINDOWS=0
# leaves them out).
windows=yes
[ "${QOR_WINDOWS:-}" != "0" ] || windows=no
if [ "$windows" = yes ]; then
  packages+=(dpkg-dev g++-mingw-w64-x86-64-posix wine64 zip)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)

# The editor's font comes from the npm package pinned in package.json.
install_font() {
  if [ ! -f "$(dirname "$0")/../node_modules/@expo-google-fonts/kalam/700Bold/Kalam_700Bold.ttf" ]; then
    (cd "$(dirname "$0")/.." && npm ci --no-audit --no-fund)
  fi
}

# The Windows build compiles Dear ImGui and its Win32 and OpenGL backends from Debian's source
# package of the installed libimgui-dev (that package is a Linux library), into build/imgui-src.
imgui_sources() {
  local root version sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  root="$(cd "$(dirname "$0")/.." && pwd)/build/imgui-src"
  version=$(dpkg-query -W -f='${source:Version}' libimgui-dev)
  [ -f "$root/$version/imgui.cpp" ] && return 0
  if ! apt-get source --print-uris "imgui=$version" >/dev/null 2>&1; then
    # Source lines for the same archives this machine already installs from.
    echo "setup: adding deb-src lines for Debian's source packages"
    local lines
    lines=$(grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed 's/^deb /deb-src /' || true)
    [ -z "$lines" ] || printf '%s\n' "$lines" | $sudo tee /etc/apt/sources.list.d/qor-deb-src.list >/dev/null
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$(basename "$f")" != qor-deb-src.sources ] || continue
      sed 's/^Types:.*/Types: deb-src/' "$f"; echo
    done | $sudo tee /etc/apt/sources.list.d/qor-deb-src.sources >/dev/null
    $sudo apt-get update -qq
  fi
  mkdir -p "$root/download"
  (cd "$root/download" && apt-get source -qq --download-only "imgui=$version" 2>/dev/null)
  local unpacked="$root/unpack"
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  tar -xf "$root"/download/imgui_"${version%-*}".orig.tar.* -C "$unpacked"
  rm -rf "${root:?}/$version" && mv "$unpacked"/imgui-* "$root/$version" && rmdir "$unpacked"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_font
  if [ "$windows" = yes ]; then imgui_sources; fi
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: installing ${missing[*]} needs root: run scripts/setup.sh as root, or install sudo" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_font
if [ "$windows" = yes ]; then imgui_sources; fi
