# Sourced by the demo's two acts: the short table that ends each, what a display client
# received (meter-probe's lines, kept in a log file) against what the programme holds.
#
#   demo_summary PROBE_LOG LEVEL_DBFS
#
# The programme of both acts is a 1 kHz sine of LEVEL_DBFS peak on the left and right channels.
# What it holds follows from ITU-R BS.1770: a 1 kHz sine at 0 dBFS on one channel reads
# -3.01 LKFS, on two channels 0; so its loudness (integrated and short-term, once 3 s have
# played) is LEVEL_DBFS LUFS, its loudness range 0 LU, its true and sample peaks LEVEL_DBFS and
# its RMS level 3.01 dB below its peak.
demo_summary() {
    local probe_log=$1 level=$2
    awk -v level="$level" -v source="$probe_log" '
        function value(line, name,   key, at) {
            key = "\"" name "\":"
            at = index(line, key)
            if (at == 0) return ""
            line = substr(line, at + length(key))
            match(line, /^(-?[0-9.]+|null)/)
            return substr(line, 1, RLENGTH)
        }
        function shown(v, unit) { return (v == "" || v == "null") ? "--" : sprintf("%.1f %s", v, unit) }
        function dbfs(lin) { return (lin == "" || lin + 0 <= 0) ? "-inf" : sprintf("%.1f", 20 * log(lin) / log(10)) }
        /"type":"loudness"/ {
            loudness++
            integrated = value($0, "integrated"); shortterm = value($0, "short_term")
            range = value($0, "range"); truepeak = value($0, "true_peak")
        }
        /"type":"meter_pair"/ && /"pair":0,/ {
            meters++
            peak_a = value($0, "peak_a_lin"); peak_b = value($0, "peak_b_lin")
            rms_a = value($0, "rms_a_lin"); rms_b = value($0, "rms_b_lin")
        }
        END {
            row = "   %-24s %-22s %s\n"
            printf row, "", "the programme holds", "measured (last packet)"
            printf row, "integrated loudness", sprintf("%.1f LUFS", level), shown(integrated, "LUFS")
            printf row, "short-term loudness", sprintf("%.1f LUFS", level), shown(shortterm, "LUFS")
            printf row, "loudness range", "0.0 LU", shown(range, "LU")
            printf row, "true peak", sprintf("%.1f dBTP", level), shown(truepeak, "dBTP")
            printf row, "sample peak L / R", sprintf("%.1f dBFS", level), meters ? dbfs(peak_a) " / " dbfs(peak_b) " dBFS" : "--"
            printf row, "RMS L / R", sprintf("%.1f dBFS", level - 3.01), meters ? dbfs(rms_a) " / " dbfs(rms_b) " dBFS" : "--"
            printf "   (%d level packets of the L/R pair and %d loudness packets received; every packet as\n", meters, loudness
            printf "   received: %s)\n", source
        }' "$probe_log"
}
