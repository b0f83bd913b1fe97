#!/usr/bin/env bash
# ZEL-MOR's VST3 bundle in Ardour 7, headless: the scanner finds it, a session gets the plug-in
# on a stereo track with a parameter set through Ardour and is saved, then reopened in a fresh
# process to see the plug-in and the parameter come back.
# Every step is its own process under a time limit (closing after an export can hang, and
# reopening in the same process can crash); HOME and the XDG folders point into a temporary
# folder, so nothing of the user's is touched.
# Argument: BUNDLE
set -euo pipefail
bundle=$1
rate=48000 thresh=-20

if ! command -v ardour7-lua >/dev/null || [ ! -x /usr/lib/ardour7/ardour-vst3-scanner ]; then
  echo "Ardour 7 is not installed (scripts/setup.sh installs it)"
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmor-ardour.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache \
       XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME/.vst3" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
step() { echo "== $*"; }

step "scan"
cp -r "$bundle" "$HOME/.vst3/"
# The scanner's cache is stamped with the module's whole-second time: a copy made this second
# would look newer than its own cache entry and be skipped.
find "$HOME/.vst3/ZEL-MOR.vst3" -exec touch -d '-2 minutes' {} +
LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/ZEL-MOR.vst3"

step "create the session"
cat > "$work/create.lua" <<LUA
AudioEngine:set_backend("None (Dummy)", "", "")
local s = create_session("$work/sess", "sess", $rate)
assert(s, "no session")
local tracks = s:new_audio_track(2, 2, nil, 1, "t", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local t = tracks:front()
local proc = ARDOUR.LuaAPI.new_plugin(s, "ZEL-MOR", ARDOUR.PluginType.VST3, "")
assert(not proc:isnil(), "ZEL-MOR was not found")
assert(t:add_processor_by_index(proc, 0, nil, true), "ZEL-MOR was not inserted")
assert(not t:nth_plugin(0):isnil(), "no plug-in on the track")
assert(ARDOUR.LuaAPI.set_processor_param(proc, 1, $thresh), "the parameter was refused")
print("inserted", t:nth_plugin(0):display_name(), "thresh", ARDOUR.LuaAPI.get_processor_param(proc, 1))
s:save_state("", false, false, false, false, false)
close_session()
LUA
timeout 120 ardour7-lua "$work/create.lua" | tee "$work/create.log"
grep -q '^inserted' "$work/create.log"

step "reopen and read the parameter back"
cat > "$work/reopen.lua" <<LUA
AudioEngine:set_backend("None (Dummy)", "", "")
local s = load_session("$work/sess", "sess")
assert(s, "the session did not load")
local t = s:route_by_name("t")
assert(not t:isnil(), "no track")
local proc = t:nth_plugin(0)
assert(not proc:isnil(), "the plug-in is gone")
local value = ARDOUR.LuaAPI.get_processor_param(proc, 1)
print("reopened", proc:display_name(), "thresh", value)
assert(math.abs(value - ($thresh)) < 1e-4, "thresh came back as " .. tostring(value))
close_session()
LUA
timeout 120 ardour7-lua "$work/reopen.lua" | tee "$work/reopen.log"
grep -q '^reopened ZEL-MOR' "$work/reopen.log"
echo "ardour: passed"
