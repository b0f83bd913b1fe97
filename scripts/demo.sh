#!/usr/bin/env bash
# Builds the plug-in (the outer module with its four processor-level builds), installs it where
# CLAP hosts look for it (~/.clap) and the VST3 bundle where VST3 hosts look for it (~/.vst3),
# and renders a spoken demo through the installed binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target zelmor_outer zelmor_vst3 qor-render

mkdir -p "$HOME/.clap"
install -m 755 build/release/loader/ZEL-MOR.clap "$HOME/.clap/ZEL-MOR.clap"
echo "installed: $HOME/.clap/ZEL-MOR.clap"

mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/ZEL-MOR.vst3"
cp -r build/release/loader/vst3/ZEL-MOR.vst3 "$HOME/.vst3/ZEL-MOR.vst3"
echo "installed: $HOME/.vst3/ZEL-MOR.vst3"

mkdir -p out
espeak-ng -s 150 -w out/demo-speech.wav \
  "This is a carbon microphone, heated by its own current, followed by a lamp and a photocell that open the gate."
build/release/tools/render/qor-render --plugin "$HOME/.clap/ZEL-MOR.clap" \
  --in out/demo-speech.wav --out out/demo-zel-mor.wav --set thresh=-35
echo "demo: $(pwd)/out/demo-speech.wav went through ZEL-MOR into $(pwd)/out/demo-zel-mor.wav"
