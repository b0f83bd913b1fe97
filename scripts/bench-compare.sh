#!/usr/bin/env bash
# Before and after, measured side by side: builds two revisions the same way (Release, benchmark
# programs only) and runs a benchmark program of each in turn, pinned to one core, several
# rounds, then prints the median of each case and the ratio before / after. The machines are
# shared and noisy: only ratios taken in one run like this compare.
#
#   bash scripts/bench-compare.sh BEFORE [AFTER] [options]
#     BEFORE, AFTER        revisions (AFTER: the work tree as it is, uncommitted changes included)
#     --bench NAME         benchmark program (default qor_chain_load_bench)
#     --filter REGEX       benchmark filter (default: the per-sample chain cases)
#     --counter NAME       counter to compare (default: ns_per_stereo_sample, else ns_per_sample,
#                          else the real time)
#     --rounds N           rounds (default 7)
#     --core K             processor to pin to (default: the last one)
#     --min-time S         seconds per case and round (default 0.5)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

before="" after="" bench=qor_chain_load_bench filter='chain_per_sample' counter="" rounds=7
core=$(($(nproc) - 1)) min_time=0.5
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --counter) counter=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    -*) echo "bench-compare: unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$before" ]; then before=$1; elif [ -z "$after" ]; then after=$1; else
         echo "bench-compare: more than two revisions" >&2; exit 2; fi; shift ;;
  esac
done
[ -n "$before" ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
case "$bench" in *[!A-Za-z0-9_]*) echo "bench-compare: not a benchmark name: $bench" >&2; exit 2 ;; esac

work=${TMPDIR:-/tmp}/qor-bench-compare
mkdir -p "$work"

# Source of a revision in its own folder (the fonts the configure step checks come from this
# tree's node_modules), built into its own build folder.
build_revision() {  # revision or "work tree"; prints the program's path
  local rev=$1 dir
  if [ "$rev" = "work tree" ]; then
    dir=$top
  else
    local sha
    sha=$(git rev-parse --verify "$rev^{commit}")
    dir=$work/$sha
    if [ ! -d "$dir/src" ]; then
      mkdir -p "$dir/src"
      git archive "$sha" | tar -x -C "$dir/src"
    fi
    [ -e "$dir/src/node_modules" ] || ln -s "$top/node_modules" "$dir/src/node_modules"
    dir=$dir/src
  fi
  cmake -S "$dir" -B "$dir/build/bench-compare" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_VARIANTS=OFF >/dev/null
  cmake --build "$dir/build/bench-compare" --target "$bench" >&2
  find "$dir/build/bench-compare/bench" -name "$bench" -type f -perm -u+x | head -n 1
}

program_before=$(build_revision "$before")
program_after=$(build_revision "${after:-work tree}")
[ -x "$program_before" ] && [ -x "$program_after" ] || { echo "bench-compare: $bench not built" >&2; exit 1; }

results=$work/results.$$
rm -rf "$results" && mkdir -p "$results"
trap 'rm -rf "$results"' EXIT
for round in $(seq "$rounds"); do
  for side in before after; do
    program=program_$side
    taskset -c "$core" "${!program}" --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
      --benchmark_format=json >"$results/$side.$round.json" 2>/dev/null
  done
  echo "round $round of $rounds" >&2
done

python3 - "$results" "$rounds" "$counter" "$before" "${after:-work tree}" <<'PY'
import json, statistics, sys
folder, rounds, counter, before, after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def figure(b):
    for name in ([counter] if counter else ["ns_per_stereo_sample", "ns_per_sample"]):
        if name in b:
            # The ns_per_ counters are inverted rates: seconds per item in the output.
            return b[name] * 1e9 if name.startswith("ns_per_") else b[name]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
values = {"before": {}, "after": {}}
order = []
for side in values:
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{folder}/{side}.{r}.json"))["benchmarks"]:
            if b["name"] not in order:
                order.append(b["name"])
            values[side].setdefault(b["name"], []).append(figure(b))
print(f"{'case':50} {'before':>11} {'after':>11} {'ratio':>7}   ns, medians of {rounds}; before {before}, after {after}")
for name in order:
    a, b = values["before"].get(name), values["after"].get(name)
    ma = statistics.median(a) if a else float("nan")
    mb = statistics.median(b) if b else float("nan")
    print(f"{name:50} {ma:11.0f} {mb:11.0f} {ma / mb:7.2f}")
PY
