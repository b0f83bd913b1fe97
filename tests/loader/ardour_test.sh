#!/usr/bin/env bash
# ZEL-MOR's VST3 bundle in Ardour 7, headless: the scanner finds it; a session gets the plug-in
# on a stereo track with a parameter set through Ardour; the session's input is exported as
# 32-bit float WAV and compared with the CLAP render of the same input; then the session is
# reopened in a fresh process to see the plug-in and the parameter come back.
# Every step is its own process under a time limit (closing a session after an export can
# hang, and reopening in the same process can crash). HOME and the XDG folders point into a
# temporary folder, so nothing of the user's is touched; KEEP=1 keeps that folder.
# Arguments: BUNDLE QOR_RENDER CLAP_MODULE AUDIO_TOOL
set -euo pipefail
bundle=$1 render=$2 clap=$3 audio=$4
rate=48000 frames=96000 thresh=-20
latency=50                    # the plug-in's latency at 48 kHz
# Largest sample difference accepted between Ardour and CLAP (about 55 dB below the input's
# peak): in Ardour the plug-in has run on silence before the export starts, so its slowly
# settling circuit state is not the fresh one of the CLAP render.
tolerance=1e-3

if ! command -v ardour7-lua >/dev/null || [ ! -x /usr/lib/ardour7/ardour-vst3-scanner ]; then
  echo "Ardour 7 is not installed (scripts/setup.sh installs it)"
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmor-ardour.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache \
       XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME/.vst3" "$XDG_RUNTIME_DIR" "$work/out"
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
print("playlist", t:playlist():to_stateful():id():to_s())
s:save_state("", false, false, false, false, false)
close_session()
LUA
timeout 120 ardour7-lua "$work/create.lua" | tee "$work/create.log"
grep -q '^inserted ZEL-MOR' "$work/create.log"
playlist=$(awk '/^playlist/ {print $2}' "$work/create.log")

step "put the input into the session"
# The Lua interpreter's import needs the GUI, so the file goes in as two sources (one per
# channel of the same file), a whole-file region and a copy of it on the track's playlist.
# Positions count Ardour's superclock ticks (282240000 per second), so the rate must divide it.
media=$work/sess/interchange/sess/audiofiles
mkdir -p "$media"
"$audio" input "$media/input.wav" $frames $rate
length=$(( frames * (282240000 / rate) ))
source_xml() {  # id channel
  echo "<Source name=\"input.wav\" type=\"audio\" flags=\"\" id=\"$1\" captured-for=\"t\" channel=\"$2\" origin=\"\" gain=\"1\"/>"
}
region_xml() {  # id name whole-file
  echo "<Region name=\"$2\" muted=\"0\" opaque=\"1\" locked=\"0\" whole-file=\"$3\" import=\"0\" external=\"0\" hidden=\"0\" start=\"a0\" length=\"a$length@a0\" position=\"a0\" sync-position=\"a0\" layering-index=\"0\" envelope-active=\"0\" default-fade-in=\"0\" default-fade-out=\"0\" fade-in-active=\"0\" fade-out-active=\"0\" scale-amplitude=\"1\" id=\"$1\" type=\"audio\" source-0=\"90001\" source-1=\"90002\" master-source-0=\"90001\" master-source-1=\"90002\" channels=\"2\"/>"
}
session=$work/sess/sess.ardour
sed -i -e "s|<Sources/>|<Sources>$(source_xml 90001 0)$(source_xml 90002 1)</Sources>|" \
       -e "s|<Regions/>|<Regions>$(region_xml 90003 input 1)</Regions>|" \
       -e "s|\(<Playlist id=\"$playlist\"[^>]*\)/>|\1>$(region_xml 90004 input.1 0)</Playlist>|" "$session"
grep -q 'id="90004"' "$session"

step "export"
# An export preset of our own around Ardour's 32-bit float WAV format.
mkdir -p "$XDG_CONFIG_HOME/ardour7/export"
cat > "$XDG_CONFIG_HOME/ardour7/export/zelmor-float.preset" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="6a0c2f7e-5b1d-4c3e-9f3a-7e2d1c0b9a88" name="ZEL-MOR float">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="0" path="$work/out"/>
    <Field name="label" enabled="1" value="ardour"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="0"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
XML
cat > "$work/export.lua" <<LUA
AudioEngine:set_backend("None (Dummy)", "", "")
local s = load_session("$work/sess", "sess")
assert(s, "the session did not load")
local e = s:simple_export()
assert(e:set_preset("6a0c2f7e-5b1d-4c3e-9f3a-7e2d1c0b9a88"), "no export preset")
e:set_folder("$work/out")
e:set_name("ardour")
e:set_range(0, $frames)
assert(e:check_outputs(), "nothing to export")
assert(e:run_export(), "the export failed")
print("exported")
LUA
# The file is complete once "exported" is printed, whatever closing the session does then.
# Ardour 7.3's own export corrupts its heap now and then on a loaded machine and dies of it
# (glibc aborts with "munmap_chunk(): invalid pointer", "double free or corruption", or a
# segmentation fault), in the same script with no plug-in on the track and none installed
# at all: so a process that died of SIGABRT or SIGSEGV before the file was complete gets
# another try in a fresh process, and says so. A third crash, an error exit or a time-out
# fails the test; our module's own memory faults are caught by its host tests under the
# sanitizers, not here.
export_once() {
  local status=0
  rm -rf "$work/out" && mkdir -p "$work/out"
  timeout 180 ardour7-lua "$work/export.lua" >"$work/export.log" 2>"$work/export.err" || status=$?
  cat "$work/export.log"
  cat "$work/export.err" >&2
  return $status
}
# Up to two more tries: on a loaded machine the crash came twice in a row about once in 24 runs.
status=0
export_once || status=$?
for retry in 1 2; do
  grep -q '^exported' "$work/export.log" && break
  [ $status -eq 134 ] || [ $status -eq 139 ] || break
  echo "Ardour died in the export (status $status) before the file was complete: once more ($retry of 2)"
  status=0
  export_once || status=$?
done
grep -q '^exported' "$work/export.log"
exported=$(find "$work/out" -name '*.wav' | head -1)
test -s "$exported"

step "compare with the CLAP render of the same input"
"$render" --plugin "$clap" --in "$media/input.wav" --out "$work/clap.wav" --set thresh=$thresh
"$audio" compare "$work/clap.wav" "$exported" $latency $tolerance $tolerance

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
