#!/bin/bash
# Loads the built analyzer bundles (LV2 and VST3) on an audio track of a new session in the
# headless Ardour 7 Lua interpreter, with its dummy audio backend, inside a private
# loopback-only network namespace (the VST3 bundle is tried too; Ardour finds VST3 plug-ins
# only after a scan, which this check does not run). Skips (exit 0 with a message) when ardour7-lua is absent.
# Usage: tests/analyzer/ardour-load-check.sh BUILD_DIR
set -u
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/ardour-headless.sh"
ardour_headless_setup halvexonla-ardour
mkdir -p "$scratch/home/.config/ardour7/scripts"
cat > "$scratch/check.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
local s = create_session ("$scratch/session", "check", 48000)
assert (s, "no session")
local tracks = Session:new_audio_track (2, 2, nil, 1, "analyzed", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local track = tracks:front ()
local found = 0
for _, kind in ipairs ({ { "http://qarnholt.invalid/plugins/halvexonla", ARDOUR.PluginType.LV2 }, { "HalvexonLA", ARDOUR.PluginType.VST3 } }) do
    local plugin = ARDOUR.LuaAPI.new_plugin (Session, kind[1], kind[2], "")
    if plugin:isnil () then
        print ("NOT LOADED: " .. kind[1])
    else
        assert (track:add_processor_by_index (plugin, 0, nil, true), "not added")
        print ("LOADED: " .. plugin:display_name () .. " (" .. kind[1] .. ")")
        found = found + 1
    end
end
Session:save_state ("", false, false, false, false, false)
close_session ()
print ("PLUGINS LOADED: " .. found)
LUA
export HOME="$scratch/home" LV2_PATH="$build/plugins/LV2" VST3_PATH="$build/plugins/VST3"
out=$("$root/tools/netns/run-isolated" timeout 300 ardour7-lua "$scratch/check.lua" 2>&1)
echo "$out" | grep -E "LOADED|rror" | head -20
if echo "$out" | grep -q "LOADED: HalvexonLA (http:"; then
    echo "PASS: Ardour 7 loaded HalvexonLA (LV2) on a track"
    exit 0
fi
echo "FAIL: Ardour 7 did not load the LV2 bundle"
echo "$out" | tail -30
exit 1
