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

if [ ${#missing[@]} -eq 0 ]; then
  install_font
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
