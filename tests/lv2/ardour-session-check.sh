#!/bin/bash
# The meter's LV2 bundle in Ardour 7, headless (its Lua session tool with the dummy audio
# backend, in a private loopback-only network namespace). The meter's parameters are input
# control ports, and Ardour's controls read them:
#   - a new session with the meter on a track: the nine controls (the four switches as
#     toggles) read the parameters' defaults, and the plug-in's own state (saved by Ardour)
#     holds the same values;
#   - Transmit Timecode switched on and Update Rate set to 45 through Ardour's controls: the
#     controls and the plug-in's state read the new values;
#   - the session saved and reloaded: the controls read on and 45, and so does the plug-in's
#     state Ardour saves after the reload;
#   - a preset of the plug-in (its state with its ports) with Leq Engine on and Leq(A), loaded
#     after the controls were set otherwise: the controls and the plug-in read the preset's.
# The controls are read with Ardour's own get_value, the plug-in's values from the state it
# stores (JUCE's base-64 text holding the parameters' XML).
# Skips (exit 0 with a message) when ardour7-lua is absent.
# Usage: tests/lv2/ardour-session-check.sh BUILD_DIR
set -u
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/ardour-headless.sh"
ardour_headless_setup halvexon-ardour-session
session="$scratch/session"

# Shared by both scripts: wait until the engine has processed a few cycles (the plug-in has
# run since the last change); print every control of the meter as "CONTROL stage|name|value|toggled".
cat > "$scratch/common.lua" <<'LUA'
function wait_for_cycles ()
  local start = AudioEngine:processed_samples ()
  for i = 1, 1200 do
    if AudioEngine:processed_samples () > start + 16384 then return end
    ARDOUR.LuaAPI.usleep (50000)
  end
  error ("the engine does not process")
end
function meter_insert ()
  for r in Session:get_routes ():iter () do
    local proc = r:nth_plugin (0)
    if not proc:isnil () then return proc end
  end
  error ("no meter in the session")
end
function controls_of (proc)
  local a = proc:to_automatable ()
  local list = {}
  for p in a:all_automatable_params ():iter () do
    local c = a:automation_control (p, false)
    if c:name () ~= "hidden" then list[c:name ()] = c end
  end
  return list
end
function print_controls (stage, proc)
  for name, c in pairs (controls_of (proc)) do
    print ("CONTROL " .. stage .. "|" .. name .. "|" .. c:get_value () .. "|" .. tostring (c:desc ().toggled))
  end
end
function set_control (proc, name, value)
  local c = controls_of (proc)[name]
  assert (c, "no control " .. name)
  c:set_value (value, PBD.GroupControlDisposition.NoGroup)
end
LUA

cat > "$scratch/save.lua" <<LUA
dofile ("$scratch/common.lua")
AudioEngine:set_backend ("None (Dummy)", "", "")
assert (create_session ("$session", "meter", 48000), "no session")
local tracks = Session:new_audio_track (2, 2, nil, 1, "programme", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local meter = ARDOUR.LuaAPI.new_plugin (Session, "http://zelvorin.invalid/plugins/halvexon", ARDOUR.PluginType.LV2, "")
assert (not meter:isnil (), "the LV2 bundle was not loaded")
assert (tracks:front ():add_processor_by_index (meter, 0, nil, true), "not added")
wait_for_cycles ()
print_controls ("fresh", meter)
Session:save_state ("fresh", false, false, false, false, false)
set_control (meter, "Transmit Timecode", 1)
set_control (meter, "Update Rate", 45)
wait_for_cycles ()
print_controls ("set", meter)
Session:save_state ("", false, false, false, false, false)
close_session ()
print ("SAVED")
LUA

cat > "$scratch/reload.lua" <<LUA
dofile ("$scratch/common.lua")
AudioEngine:set_backend ("None (Dummy)", "", "")
assert (load_session ("$session", "meter"), "not reloaded")
local meter = meter_insert ()
wait_for_cycles ()
print_controls ("reloaded", meter)
Session:save_state ("reloaded", false, false, false, false, false)
-- A preset of the plug-in with Leq on and Leq(A), loaded after the controls were set back.
local plugin = meter:to_insert ():plugin (0)
set_control (meter, "Leq Engine", 1)
set_control (meter, "Leq Weighting", 0)
wait_for_cycles ()
assert (plugin:save_preset ("leq a").valid, "the preset was not saved")
set_control (meter, "Leq Engine", 0)
set_control (meter, "Leq Weighting", 2)
wait_for_cycles ()
local preset = plugin:preset_by_label ("leq a")
assert (preset, "no preset labelled leq a")
assert (plugin:load_preset (preset), "the preset was not loaded")
wait_for_cycles ()
print_controls ("preset", meter)
Session:save_state ("preset", false, false, false, false, false)
close_session ()
print ("RELOADED")
LUA
export LV2_PATH="$build/plugins/LV2"
fail() { echo "FAIL: $*"; exit 1; }

ardour_lua "$scratch/save.lua" "$scratch/save.out"
grep -q "^SAVED" "$scratch/save.out" || { tail -30 "$scratch/save.out"; fail "the session was not made and saved"; }
ardour_lua "$scratch/reload.lua" "$scratch/reload.out"
grep -q "^RELOADED" "$scratch/reload.out" || { tail -30 "$scratch/reload.out"; fail "the session was not reloaded"; }

# Each stage: the controls Ardour shows against the parameter table's defaults (or the values
# the stage set) and against the plug-in's own state in the snapshot saved at that stage.
python3 - "$session" "$scratch/save.out" "$scratch/reload.out" <<'PY' || fail "see above"
import re, sys, xml.etree.ElementTree as ET
session, outputs = sys.argv[1], sys.argv[2:]
# The parameter table: the control's name, the parameter's ID, its default, a switch or not.
table = [("Update Rate", "updateRate", 30, False), ("RMS Window", "rmsWindow", 1, False),
         ("Loudness", "loudnessEnabled", 1, True), ("Latency Adjust", "latencyCompensation", 0, False),
         ("Dialogue Anchor A85", "dialogueAnchorEnabled", 1, True), ("Loudness Gating Mode", "loudnessGatingMode", 0, False),
         ("Transmit Timecode", "timecodeEnabled", 0, True), ("Leq Engine", "leqEnabled", 0, True),
         ("Leq Weighting", "leqMode", 2, False)]
expected = {
    "fresh": {},
    "set": {"timecodeEnabled": 1, "updateRate": 45},
    "reloaded": {"timecodeEnabled": 1, "updateRate": 45},
    "preset": {"timecodeEnabled": 1, "updateRate": 45, "leqEnabled": 1, "leqMode": 0},
}
snapshot = {"fresh": "fresh", "set": "meter", "reloaded": "reloaded", "preset": "preset"}

def plugin_values(snapshot_name):
    """The parameters' values in the meter's state as Ardour saved it with the snapshot:
    "<size>.<characters>", JUCE's base-64 (6 bits a character, low bits first)."""
    root = ET.parse(f"{session}/{snapshot_name}.ardour").getroot()
    proc = next(p for p in root.iter("Processor") if p.get("type") == "lv2" and "halvexon" in p.get("unique-id", ""))
    state_dir = proc.find("lv2").get("state-dir")
    text = open(f"{session}/plugins/{proc.get('id')}/{state_dir}/state.ttl").read()
    m = re.search(r':StateString> "(\d+)\.([^"]*)"', text)
    alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    size, chars = int(m.group(1)), m.group(2)
    data, bit = bytearray(size), 0
    for c in chars:
        v = alphabet.index(c)
        for k in range(6):
            if bit < size * 8 and v & (1 << k):
                data[bit // 8] |= 1 << (bit % 8)
            bit += 1
    return {pid: float(value) for pid, value in re.findall(r'<PARAM id="(\w+)" value="([^"]*)"', data.decode("latin1"))}

shown = {}
for out in outputs:
    for stage, name, value, toggled in re.findall(r"^CONTROL (\w+)\|([^|]*)\|([^|]*)\|(\w+)$", open(out).read(), re.M):
        shown.setdefault(stage, {})[name] = (float(value), toggled == "true")

failures = []
for stage, changes in expected.items():
    controls = shown.get(stage, {})
    inside = plugin_values(snapshot[stage])
    if sorted(controls) != sorted(t[0] for t in table):
        failures.append(f"{stage}: Ardour shows the controls {sorted(controls)}")
        continue
    for name, pid, default, switch in table:
        want = changes.get(pid, default)
        value, toggled = controls[name]
        if value != want:
            failures.append(f"{stage}: the control {name} reads {value}, the table says {want}")
        if inside.get(pid) != want:
            failures.append(f"{stage}: the plug-in holds {pid} = {inside.get(pid)}, the table says {want}")
        if toggled != switch:
            failures.append(f"{stage}: {name} is {'' if toggled else 'not '}a toggle in Ardour")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
PY
echo "PASS: Ardour 7's controls read the meter's values (defaults, set, after a session reload with Transmit Timecode on, after a preset)"
