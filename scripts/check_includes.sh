#!/usr/bin/env bash
# Fails when a source folder includes a header of a folder that comes after it: the folders
# depend one way, in this order (a folder may include its own headers and those of earlier
# folders). tests/ and bench/ may include everything.
set -euo pipefail
cd "$(dirname "$0")/.."

order=(framework circuit dsp plugin editor module loader tools)

rank_of() {  # folder name -> position in the order, or nothing
  local i
  for i in "${!order[@]}"; do
    if [ "${order[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
}

status=0
for i in "${!order[@]}"; do
  folder=${order[$i]}
  [ -d "$folder" ] || continue
  # Every quoted include of a project folder: file:line:#include "folder/...
  while IFS= read -r hit; do
    target=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$hit")
    rank=$(rank_of "$target")
    if [ -n "$rank" ] && [ "$rank" -gt "$i" ]; then
      echo "wrong-way include ($folder may not use $target/): $hit" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$folder" \
             --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.in' || true)
done

if [ "$status" -eq 0 ]; then echo "includes follow ${order[*]}"; fi
exit "$status"
