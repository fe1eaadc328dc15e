#!/bin/bash
# The analyzer in Ardour 7, headless (its Lua session tool with the dummy audio backend),
# inside a private loopback-only network namespace: a session whose track carries a test
# programme (a Lua generator) into HalvexonLA (LV2) is exported; the analyzer's results, read
# from the plug-in state Ardour saves, must be the exported file's values, measured here by a
# plain BS.1770 computation (within 0.1 LU); playing the session afterwards must leave them as
# they are, and a second HalvexonLA that only ever heard playback must have measured nothing.
# Skips (exit 0 with a message) when ardour7-lua is absent.
# Usage: tests/analyzer/ardour-export-check.sh BUILD_DIR
set -u
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/ardour-headless.sh"
ardour_headless_setup halvexonla-export
mkdir -p "$scratch/home/.config/ardour7/scripts"
# The programme, as a DSP script Ardour finds among the user's scripts: what a region of
# 10 s at the start of the timeline would play, a 1 kHz tone on every output, -20 dBFS for
# 4 s and -30 dBFS for 6 s, by timeline position while the transport rolls; silence otherwise.
cat > "$scratch/home/.config/ardour7/scripts/_halvexon_programme.lua" <<'LUA'
ardour { ["type"] = "dsp", name = "Halvexon test programme", category = "Utility", license = "MIT", author = "Halvexon tests", description = "A 1 kHz tone at 0..10 s of the timeline: -20 dBFS for 4 s, then -30 dBFS" }
function dsp_ioconfig () return { [1] = { audio_in = -1, audio_out = -1 } } end
function dsp_init (r) rate = r end
function dsp_run (ins, outs, count)
    local a = {}
    local rolling = Session:transport_rolling ()
    local position = Session:transport_sample ()
    for i = 1, count do
        local s = position + i - 1
        a[i] = 0
        if rolling and s >= 0 and s < 10 * rate then
            local t = s / rate
            a[i] = (t < 4 and 0.1 or 0.0316227766) * math.sin (2 * math.pi * 1000 * t)
        end
    end
    for c = 1, #outs do outs[c]:set_table (a, count) end
end
LUA
# The export's format: WAV, 32-bit float at the session's rate, no dither, no normalising and
# no analysis of its own (Ardour's export analysis is not what is tested here, and with it
# Ardour 7.3 headless now and then aborts in its export graph's teardown).
mkdir -p "$scratch/home/.config/ardour7/export"
cat > "$scratch/home/.config/ardour7/export/halvexon-test.format" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="Halvexon test WAV" id="3c0f6a52-9d1e-4b8e-a7f4-5e2d1c9b8a01" analyse="0">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="SR_Session"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
  </Processing>
</ExportFormatSpecification>
XML
cat > "$scratch/home/.config/ardour7/export/halvexon-test.preset" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="8e4b2d17-6a3c-4f9e-b1d0-7c5a9e2f3b64" name="Halvexon test WAV">
  <ExportFormat id="3c0f6a52-9d1e-4b8e-a7f4-5e2d1c9b8a01"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
XML
cat > "$scratch/session.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
local s = create_session ("$scratch/session", "export", 48000)
assert (s, "no session")

-- A track: the programme, then HalvexonLA.
local function analyzedTrack (name)
    local track = Session:new_audio_track (2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
    local generator = ARDOUR.LuaAPI.new_luaproc (Session, "Halvexon test programme")
    assert (not generator:isnil (), "no generator")
    assert (track:add_processor_by_index (generator, 0, nil, true), "generator not added")
    local analyzer = ARDOUR.LuaAPI.new_plugin (Session, "http://qarnholt.invalid/plugins/halvexonla", ARDOUR.PluginType.LV2, "")
    assert (not analyzer:isnil (), "HalvexonLA (LV2) not loaded")
    assert (track:add_processor_by_index (analyzer, 1, nil, true), "HalvexonLA not added")
    return track
end

local function saveAs (folder)
    Session:save_state ("", false, false, false, false, false)
    os.execute ("cp -r '$scratch/session/plugins' '$scratch/" .. folder .. "'")
end

analyzedTrack ("exported")
local export = Session:simple_export ()
export:set_folder ("$scratch/export")
export:set_name ("programme")
export:set_range (0, 10 * 48000)
assert (export:set_preset ("8e4b2d17-6a3c-4f9e-b1d0-7c5a9e2f3b64"), "the test's export preset was not found")
assert (export:check_outputs (), "nothing to export")
assert (export:run_export (), "export failed")
saveAs ("after-export")
print ("EXPORTED")

-- The engine leaves freewheeling in its own time after the export; on a busy machine that can
-- be after the playback below has begun, which the analyzers would then take for a render.
local waited = 0
while AudioEngine:freewheeling () and waited < 600 do
    ARDOUR.LuaAPI.usleep (100000)
    waited = waited + 1
end
assert (not AudioEngine:freewheeling (), "the engine still freewheels 60 s after the export")
print ("FREEWHEEL ENDED after " .. tostring (waited * 100) .. " ms")

-- Playback only: the transport rolls in real time for 3 s, through both analyzers.
analyzedTrack ("played")
Session:request_locate (5 * 48000, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (200000)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (3000000)
print ("ROLLED " .. tostring (Session:transport_sample ()))
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (200000)
saveAs ("after-playback")
print ("PLAYED")
close_session ()
LUA
export HOME="$scratch/home" LV2_PATH="$build/plugins/LV2"
# Ardour 7.3 headless now and then aborts inside its export, on its engine thread, as it tears
# down its export graph (ExportGraphBuilder::reset freeing an invalid pointer), when the exported
# track carries an LV2 plug-in: on a busy machine about 1 run in 6 with HalvexonLA, 4 in 22 with
# Ardour's own compressor (a-comp) in its place, none in 27 without a plug-in. Under valgrind a
# whole session shows no memory error, and the plug-in is on no stack of the abort. Such a run
# (killed by a signal before the export finished) is run again, twice at most, and says so; any
# other failure fails at once.
for attempt in 1 2 3; do
    rm -rf "$scratch/session" "$scratch/after-export" "$scratch/after-playback"
    out=$("$root/tools/netns/run-isolated" timeout 300 ardour7-lua "$scratch/session.lua" 2>&1); status=$?
    if [ "$status" -lt 128 ] || [ "$status" = 137 ] || echo "$out" | grep -q "^EXPORTED" || [ $attempt = 3 ]; then
        break
    fi
    echo "note: Ardour died inside its export (exit status $status, $(echo "$out" | tail -n 1)); running the session again"
done
if ! echo "$out" | grep -q "^PLAYED"; then
    echo "FAIL: the Ardour session did not run to its end (exit status $status)"
    echo "$out" | tail -30
    exit 1
fi
echo "$out" | grep -E "^(EXPORTED|FREEWHEEL|ROLLED|PLAYED)"

python3 - "$scratch" <<'PY'
import array, glob, math, os, re, struct, sys
scratch = sys.argv[1]

def results(folder):
    """Each HalvexonLA's RESULTS attributes, from the LV2 state Ardour saved (JUCE's base64 of the
    plug-in's state block: "VC2!", the XML text's length, the XML text)."""
    table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    found = {}
    for path in sorted(glob.glob(os.path.join(scratch, folder, "*", "state*", "state.ttl"))):
        text = open(path).read()
        m = re.search(r'halvexonla:StateString> "(\d+)\.([^"]*)"', text)
        if not m:
            continue
        size, bits, pos = int(m.group(1)), 0, 0
        for ch in m.group(2):
            if ch in table:
                bits |= table.index(ch) << pos
                pos += 6
        block = bits.to_bytes((pos + 7) // 8, "little")[:size]
        assert block[:4] == b"VC2!", path
        xml = block[8:8 + struct.unpack("<I", block[4:8])[0]].decode()
        r = re.search(r"<RESULTS ([^>]*)/>", xml)
        found[path.split(os.sep)[-3]] = dict(re.findall(r'(\w+)="([^"]*)"', r.group(1))) if r else {}
    return found

def reference(path):
    """Integrated loudness and true peak of a WAV file after BS.1770-4 (K-weighting with the
    standard's 48 kHz coefficients, 400 ms blocks every 100 ms, -70 LUFS and -10 LU gates)."""
    data = open(path, "rb").read()
    i, fmt, samples = 12, None, None
    while i < len(data):
        cid, size = data[i:i + 4], struct.unpack("<I", data[i + 4:i + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[i + 8:i + 24])
            if fmt[0] == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the format tag leads the subformat GUID
                fmt = (struct.unpack("<H", data[i + 32:i + 34])[0],) + fmt[1:]
        elif cid == b"data":
            raw = data[i + 8:i + 8 + size]
            break
        i += 8 + size + (size & 1)
    tag, channels, rate, _, _, width = fmt
    assert rate == 48000, rate
    if tag == 3:
        samples = array.array("f", raw)
    elif width == 16:
        samples = [v / 32768.0 for v in array.array("h", raw)]
    elif width == 24:
        samples = [int.from_bytes(raw[k:k + 3], "little", signed=True) / 8388608.0 for k in range(0, len(raw), 3)]
    else:
        samples = [v / 2147483648.0 for v in array.array("i", raw)]
    n = len(samples) // channels
    def biquad(x, b, a):
        y, x1, x2, y1, y2 = [0.0] * len(x), 0.0, 0.0, 0.0, 0.0
        for k, v in enumerate(x):
            o = b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
            x2, x1, y2, y1, y[k] = x1, v, y1, o, o
        return y
    power = [0.0] * n
    for c in range(channels):
        x = list(samples[c::channels])
        y = biquad(biquad(x, (1.53512485958697, -2.69169618940638, 1.19839281085285), (1.0, -1.69065929318241, 0.73248077421585)),
                   (1.0, -2.0, 1.0), (1.0, -1.99004745483398, 0.99007225036621))
        for k in range(n):
            power[k] += y[k] * y[k]
    prefix = [0.0]
    for v in power:
        prefix.append(prefix[-1] + v)
    loud = lambda e: -0.691 + 10 * math.log10(e)
    blocks = [(prefix[s + 19200] - prefix[s]) / 19200 for s in range(0, n - 19200 + 1, 4800)]
    gated = [e for e in blocks if e > 0 and loud(e) > -70]
    threshold = loud(sum(gated) / len(gated)) - 10
    kept = [e for e in gated if loud(e) > threshold]
    return loud(sum(kept) / len(kept)), 20 * math.log10(max(abs(v) for v in samples))

exported = os.path.join(scratch, "export", "programme.wav")
files = glob.glob(os.path.join(scratch, "export", "*.wav"))
if not os.path.exists(exported):
    exported = files[0] if files else None
if exported is None:
    print("FAIL: no exported file"); sys.exit(1)
integrated, peak = reference(exported)
print("exported file: %s, integrated %.3f LUFS (sample peak %.2f dBFS)" % (os.path.basename(exported), integrated, peak))

after_export, after_playback = results("after-export"), results("after-playback")
print("after the export:  ", after_export)
print("after playing 3 s: ", after_playback)
failures = []
if len(after_export) != 1:
    failures.append("expected one analyzer state after the export, found %d" % len(after_export))
else:
    (exported_id, r), = after_export.items()
    if "integrated" not in r or abs(float(r["integrated"]) - integrated) > 0.1:
        failures.append("the export's integrated loudness %s is not the file's %.3f" % (r.get("integrated"), integrated))
    played = after_playback.get(exported_id)
    if played is None or any(played.get(k) != r.get(k) for k in ("integrated", "lra", "true_peak", "measured_blocks")):
        failures.append("playing changed the exported results: %s" % played)
    others = [v for k, v in after_playback.items() if k != exported_id]
    if len(others) != 1 or "integrated" in others[0] or others[0].get("measured_blocks") != "0":
        failures.append("the analyzer that only heard playback measured something: %s" % others)
for f in failures:
    print("FAIL: " + f)
if failures:
    sys.exit(1)
print("PASS: HalvexonLA (LV2) in Ardour 7 holds the exported file's integrated loudness (%.3f, file %.3f) and playback changes nothing"
      % (float(after_export[exported_id]["integrated"]), integrated))
PY
