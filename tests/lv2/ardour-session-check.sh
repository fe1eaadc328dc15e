#!/bin/bash
# The meter's LV2 bundle in Ardour 7, headless (its Lua session tool with the dummy audio
# backend, in a private loopback-only network namespace): a new session with the meter on a
# track shows its nine properties as controls, the four switches as toggles; Transmit Timecode
# is switched on through Ardour's own control and the session saved; the session reloaded and
# saved again still holds the plug-in's state with Transmit Timecode on (read back from the
# state Ardour keeps in the session folder). Ardour's property controls take the plug-in's
# values only from its patch:Set answers to the generic window's patch:Get, which a headless
# session never sends: tests/lv2/PatchPropertiesTest.cpp checks those answers.
# Skips (exit 0 with a message) when ardour7-lua is absent.
# Usage: tests/lv2/ardour-session-check.sh BUILD_DIR
set -u
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/ardour-headless.sh"
ardour_headless_setup halvexon-ardour-session
session="$scratch/session"
cat > "$scratch/save.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
assert (create_session ("$session", "meter", 48000), "no session")
local tracks = Session:new_audio_track (2, 2, nil, 1, "programme", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local meter = ARDOUR.LuaAPI.new_plugin (Session, "http://zelvorin.invalid/plugins/halvexon", ARDOUR.PluginType.LV2, "")
assert (not meter:isnil (), "the LV2 bundle was not loaded")
assert (tracks:front ():add_processor_by_index (meter, 0, nil, true), "not added")
ARDOUR.LuaAPI.usleep (200000)
local controls = meter:to_automatable ()
local switched = false
for p in controls:all_automatable_params ():iter () do
  local c = controls:automation_control (p, false)
  print ("CONTROL " .. c:name ())
  if c:name ():find (":timecodeEnabled", 1, true) then
    c:set_value (1, PBD.GroupControlDisposition.NoGroup)
    switched = true
  end
end
assert (switched, "no Transmit Timecode control")
ARDOUR.LuaAPI.usleep (200000)
Session:save_state ("", false, false, false, false, false)
close_session ()
print ("SAVED")
LUA
cat > "$scratch/reload.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
assert (load_session ("$session", "meter"), "not reloaded")
ARDOUR.LuaAPI.usleep (300000)
Session:save_state ("", false, false, false, false, false)
close_session ()
print ("RELOADED")
LUA
export LV2_PATH="$build/plugins/LV2"
fail() { echo "FAIL: $*"; exit 1; }

ardour_lua "$scratch/save.lua" "$scratch/save.out"
grep -q "^SAVED" "$scratch/save.out" || { tail -30 "$scratch/save.out"; fail "the session was not made and saved"; }
count=$(grep -c "^CONTROL property-http://zelvorin.invalid/plugins/halvexon:" "$scratch/save.out")
[[ $count == 9 ]] || fail "Ardour shows $count of the nine properties"
for name in loudnessEnabled dialogueAnchorEnabled timecodeEnabled leqEnabled; do
    grep -q "name=\"property-http://zelvorin.invalid/plugins/halvexon:$name\"[^>]*flags=\"Toggle\"" "$session/meter.ardour" ||
        fail "$name is not a toggle in Ardour"
done

ardour_lua "$scratch/reload.lua" "$scratch/reload.out"
grep -q "^RELOADED" "$scratch/reload.out" || { tail -30 "$scratch/reload.out"; fail "the session was not reloaded"; }

# The plug-in's state as Ardour saved it after the reload: "<size>.<characters>", JUCE's
# base-64 (6 bits a character, low bits first), holding the parameters' XML.
state=$(find "$session/plugins" -name state.ttl | head -1)
[[ -n $state ]] || fail "no plug-in state in the session"
values=$(python3 - "$state" <<'PY'
import re, sys
alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
text = open(sys.argv[1]).read()
m = re.search(r':StateString> "(\d+)\.([^"]*)"', text)
size, chars = int(m.group(1)), m.group(2)
data, bit = bytearray(size), 0
for c in chars:
    v = alphabet.index(c)
    for k in range(6):
        if bit < size * 8 and v & (1 << k):
            data[bit // 8] |= 1 << (bit % 8)
        bit += 1
for pid, value in re.findall(r'<PARAM id="(\w+)" value="([^"]*)"', data.decode("latin1")):
    print(pid, value)
PY
)
echo "$values" | grep -q "^timecodeEnabled 1" || { echo "$values"; fail "Transmit Timecode is not on after the reload"; }
echo "$values" | grep -q "^updateRate 30" || { echo "$values"; fail "Update Rate is not its 30 after the reload"; }
echo "PASS: Ardour 7 shows the nine properties (switches as toggles); a session saved with Transmit Timecode on reloads with it on"
