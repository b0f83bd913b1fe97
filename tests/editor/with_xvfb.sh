#!/bin/sh
# Runs a command with DISPLAY on a private Xvfb of its own (a display number it picks itself,
# no TCP), ended when the command ends; the command's exit status is the script's.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/qor-xvfb.XXXXXX")
trap 'rm -rf "$dir"' EXIT
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>/dev/null &
server=$!
tries=0
while ! grep -q . "$dir/display" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$server" 2>/dev/null; then
    echo "with_xvfb: Xvfb did not start" >&2
    kill "$server" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$dir/display")" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
