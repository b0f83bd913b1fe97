#!/usr/bin/env bash
# The Windows processor-level builds keep no aligned vector move: this compiler spills 32- and
# 64-byte vectors to a stack that Windows keeps aligned to 16 bytes only, so an aligned move
# there faults. Usage: unaligned_vector_moves.sh OBJDUMP MODULE...
set -euo pipefail
objdump=$1; shift
status=0
for module in "$@"; do
  listing=$("$objdump" -d --no-show-raw-insn "$module")
  wide=$(grep -cE '%[yz]mm' <<<"$listing" || true)
  aligned=$(grep -cE '\s(v?movaps|v?movapd|v?movdqa|vmovdqa32|vmovdqa64)\s' <<<"$listing" || true)
  echo "$module: $wide instructions on 256- or 512-bit registers, $aligned aligned vector moves"
  if [ "$aligned" != 0 ]; then status=1; fi
done
exit $status
