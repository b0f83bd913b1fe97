#!/usr/bin/env bash
# The same inputs rendered by this build's render tool and module under the emulator and by
# the native build's: every sample within LIMIT of full scale.
#   cross_render_test.sh NATIVE_BUILD RENDER_TOOL MODULE EMULATOR WORK_DIR LIMIT
set -euo pipefail
native=$1 tool=$2 module=$3 emulator=$4 work=$5 limit=$6
signals="$native/tests/tools/qor_cross_render_tool"
rm -rf "$work" && mkdir -p "$work"
status=0
for rate in 44100 96000; do
  mkdir -p "$work/$rate"
  "$signals" signals "$work/$rate" "$rate"
  for input in speech drums; do
    # The default settings (2x oversampling, linked), then each one changed.
    for setting in "default" "os=0" "os=2" "link=0"; do
      set_args=()
      [ "$setting" = default ] || set_args=(--set "$setting")
      name="$work/$rate/$input-${setting/=/}"
      "$native/tools/render/qor-render" --plugin "$native/module/ZEL-MOR.clap" --in "$work/$rate/$input.wav" \
        --out "$name-native.wav" "${set_args[@]}" >/dev/null
      "$emulator" "$tool" --plugin "$module" --in "$work/$rate/$input.wav" --out "$name-here.wav" \
        "${set_args[@]}" >/dev/null
      printf '%s at %s Hz, %s: ' "$input" "$rate" "$setting"
      "$signals" compare "$name-native.wav" "$name-here.wav" "$limit" || status=1
    done
  done
done
exit $status
