#!/usr/bin/env bash
# Release check: runs the README's two commands (`bash scripts/demo.sh`, then
# `CI=true bash scripts/test.sh`) on a brand-new minimal Debian 12, made with
# `debootstrap --variant=minbase bookworm` in a temporary folder, from a clone of this
# checkout's HEAD. It proves that scripts/setup.sh installs everything a new user needs.
# Needs root (debootstrap, mount, chroot); takes about 15 minutes or more.
#
#   bash scripts/fresh-check.sh [--demo-only] [--keep]
#
#   --demo-only  run only the first command (quicker, for trying out setup changes)
#   --keep       keep the fresh system (unmounted) after the run, for a look inside
#
# The Debian mirror (/etc/apt/sources.list and sources.list.d), apt's network settings
# (Acquire:: options in /etc/apt/apt.conf*), extra certificate authorities
# (/usr/local/share/ca-certificates), npm's settings (/etc/npmrc, ~/.npmrc) and proxy variables
# come from this machine, so that the check works behind the same network set-up.
# FRESH_CHECK_MIRROR overrides the mirror, FRESH_CHECK_TMPDIR the parent of the temporary folder
# (default /var/tmp; it needs about 4 GB).
set -euo pipefail

say() { echo "fresh-check: $*"; }
die() { echo "fresh-check: $*" >&2; exit 1; }

demo_only=0
keep=0
for arg in "$@"; do
  case "$arg" in
    --demo-only) demo_only=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $arg (try --help)" ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  die "needs root, for debootstrap, mount and chroot: run it as root, e.g. sudo bash $0"
fi

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
head=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes are not part of the check, it tests the commit $head"
fi

suite=bookworm  # Debian 12
in_chroot_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

# The host's apt entries for Debian 12 itself (bookworm, -updates, -security), one per line as
# "deb [options] URI SUITE COMPONENTS", from both the one-line and the deb822 format. Third-party
# repositories are left out: a new user's system does not have them.
host_debian_entries() {
  local files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ]; then files+=("$f"); fi
  done
  if [ ${#files[@]} -eq 0 ]; then return 0; fi
  awk -v suite="$suite" '
    function wanted(s) { return s == suite || s == suite "-updates" || s == suite "-security" }
    function flush(   u, s, n, i, j, nu, ns, opts) {
      if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
        opts = signed ~ /^\// ? "[signed-by=" signed "] " : ""  # a key given inline is left out
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
          if (wanted(s[j])) print "deb " opts u[i] " " s[j] " " comps
      }
      types = uris = suites = comps = signed = enabled = ""
    }
    FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^#/ || $0 ~ /^[ \t]/) next
      key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, "")
      if (key == "types") types = $0; else if (key == "uris") uris = $0
      else if (key == "suites") suites = $0; else if (key == "components") comps = $0
      else if (key == "signed-by") signed = $0; else if (key == "enabled") enabled = tolower($0)
      next
    }
    $1 == "deb" {
      opts = ""; i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts $i " "; i++ } opts = opts $i " "; i++ }
      if (wanted($(i + 1))) print $0
    }
    END { flush() }
  ' "${files[@]}" | awk '!seen[$0]++'
}

entries=$(host_debian_entries)
mirror=${FRESH_CHECK_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(awk -v suite="$suite" '{ i = 2; if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                                     if ($(i + 1) == suite) { print $i; exit } }' <<<"$entries")
fi
if [ -z "$mirror" ]; then
  die "no Debian 12 mirror in this machine's apt sources: name one with FRESH_CHECK_MIRROR"
fi
if [ -z "$entries" ] || [ -n "${FRESH_CHECK_MIRROR:-}" ]; then
  entries="deb $mirror $suite main
deb $mirror $suite-updates main"
fi

parent=${FRESH_CHECK_TMPDIR:-/var/tmp}
work=$(mktemp -d "$parent/zel-mor-fresh-check.XXXXXX")
root="$work/root"
mounted=()
step_pid=""

# Whatever happens, nothing of the fresh system keeps running and nothing stays mounted; the
# fresh system is deleted only when nothing is mounted under it any more.
cleanup() {
  local status=$? pid i
  trap - EXIT INT TERM HUP
  if [ -n "$step_pid" ] && kill -TERM -- "-$step_pid" 2>/dev/null; then
    sleep 2
    kill -KILL -- "-$step_pid" 2>/dev/null || true
  fi
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then kill -KILL "${pid#/proc/}" 2>/dev/null || true; fi
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null ||
      echo "fresh-check: could not unmount ${mounted[i]}" >&2
  done
  if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "fresh-check: something is still mounted under $root; left it in place" >&2
  elif [ "$keep" -eq 1 ]; then
    say "the fresh system stays in $root"
  else
    say "removing the fresh system"
    rm -rf --one-file-system "$root"
  fi
  say "logs are in $work"
  exit "$status"
}
trap cleanup EXIT
stopped() { echo "fresh-check: stopped by a signal" >&2; exit "$1"; }
trap 'stopped 130' INT
trap 'stopped 143' TERM
trap 'stopped 129' HUP

fail() {  # step, log
  echo "fresh-check: FAILED: $1" >&2
  echo "fresh-check: its log is $2; the end of it:" >&2
  tail -n 25 "$2" | sed 's/^/  | /' >&2
  exit 1
}

# A long step runs in a session of its own, waited for so that a signal stops the check at once
# and the cleanup ends the step's processes (that session) and nothing else.
run_quietly() {  # log, command...
  local log=$1 status=0
  shift
  setsid "$@" >"$log" 2>&1 </dev/null &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=""
  return "$status"
}

minutes() { local s=$(($(date +%s) - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
started=$(date +%s)

say "making a minimal Debian 12 in $root from $mirror"
include=()
case "$mirror" in https:*) include=(--include=ca-certificates) ;; esac
run_quietly "$work/debootstrap.log" debootstrap --variant=minbase "${include[@]}" "$suite" "$root" "$mirror" ||
  fail "debootstrap --variant=minbase $suite $root $mirror" "$work/debootstrap.log"

# This machine's network set-up: mirror, apt's Acquire options, name service, certificate
# authorities, npm settings.
printf '%s\n' "$entries" >"$root/etc/apt/sources.list"
while read -r keyring; do
  if [ -f "$keyring" ] && [ ! -e "$root$keyring" ]; then
    mkdir -p "$root$(dirname "$keyring")" && cp "$keyring" "$root$keyring"
  fi
done < <(sed -n 's/.*signed-by=\([^] ]*\).*/\1/p' <<<"$entries")
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  if [ -f "$f" ] && grep -qi '^[[:space:]]*Acquire' "$f"; then
    cp "$f" "$root/etc/apt/apt.conf.d/90host-$(basename "$f")"
  fi
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -rL /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  # Without ca-certificates yet, its installation by setup.sh takes these in.
  if [ -x "$root/usr/sbin/update-ca-certificates" ]; then
    chroot "$root" update-ca-certificates >>"$work/debootstrap.log" 2>&1
  fi
fi
if [ -f /etc/npmrc ]; then cp /etc/npmrc "$root/etc/npmrc"; fi
if [ -f "$HOME/.npmrc" ]; then install -m 600 "$HOME/.npmrc" "$root/root/.npmrc"; fi

mount_in() {  # mount arguments..., target under the root
  mount "$@"
  mounted+=("${!#}")
}
mount_in -t proc proc "$root/proc"
mount_in -t sysfs sysfs "$root/sys"
mount_in --bind /dev "$root/dev"
mount --make-private "$root/dev"  # what is mounted below it stays out of the host's /dev
mount_in --bind /dev/pts "$root/dev/pts"
mount_in -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"

say "cloning $head"
git clone --quiet --no-hardlinks "$repo" "$root/root/zel-mor"
git -C "$root/root/zel-mor" checkout --quiet --detach "$head"

env_vars=(HOME=/root PATH="$in_chroot_path")
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!v:-}" ]; then env_vars+=("$v=${!v}"); fi
done

run_step() {  # log name, command line (run as root in the clone, in a clean environment)
  local log="$work/$1.log" t
  t=$(date +%s)
  say "running: $2 (log: $log)"
  run_quietly "$log" chroot "$root" /usr/bin/env -i "${env_vars[@]}" /bin/bash -c "cd /root/zel-mor && $2" ||
    fail "$2 (on the fresh system, in /root/zel-mor)" "$log"
  say "ok after $(minutes "$t")"
}

run_step demo "bash scripts/demo.sh"
if [ "$demo_only" -eq 0 ]; then
  run_step test "CI=true bash scripts/test.sh"
  # A test that skips in the optimised build on the fresh system (for example the editor's window
  # tests when Xvfb does not start) points at something setup.sh leaves out. The sanitizer build
  # skips timing tests on purpose, so only the optimised build's list counts.
  skipped=$(sed -n '/^== tests (release)/,/^== tests (address/p' "$work/test.log" |
            grep -E '^[[:space:]]*[0-9]+ - .* \((Skipped|Not Run|Disabled)\)' | sort -u || true)
  if [ -n "$skipped" ]; then
    echo "fresh-check: FAILED: tests did not run on the fresh system (CI=true bash scripts/test.sh):" >&2
    while read -r line; do echo "  | $line" >&2; done <<<"$skipped"
    echo "fresh-check: the log is $work/test.log" >&2
    exit 1
  fi
fi

what="the README's commands succeed"
if [ "$demo_only" -eq 1 ]; then what="bash scripts/demo.sh succeeds (the tests were not run)"; fi
say "PASSED: $what on a fresh Debian 12 ($(minutes "$started") in all)"
