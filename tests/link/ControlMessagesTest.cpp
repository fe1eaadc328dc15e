// Control messages of both paths as the meter reads them, the acknowledgement texts and the
// history fragments.
#include "link/ControlMessages.h"
#include "link/HistoryFragments.h"
#include "link/PacketDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::link
{
namespace
{
// One message text and the four fields its reader must return. Rows are filled by position, so
// exchanging the two closing flags, enabled and valid, would still compile and test something
// else.
struct ReadCase
{
    const char* text;
    ControlCommand command;
    int value;
    bool enabled;
    bool valid;
};

// The trace adds the message text to a failure, since all rows share these checks. customTarget,
// lufs and label are not compared here; CustomTargetAndItsAcknowledgement covers them.
void expectRead (const ControlRequest& r, const ReadCase& c)
{
    SCOPED_TRACE (c.text);
    EXPECT_EQ (r.command, c.command) << controlCommandName (r.command);
    EXPECT_EQ (r.value, c.value);
    EXPECT_EQ (r.enabled, c.enabled);
    EXPECT_EQ (r.valid, c.valid);
}

// Names are looked for as plain parts of the text, so a longer name has to win over a shorter one
// inside it: loudness_gating_mode and loudness_reset both contain loudness and would otherwise be
// read as that switch.
TEST (NetworkControl, CommandsMatchInTableOrderAndReadTheirFieldsWithTheirDefaults)
{
    // Out-of-range numbers are treated in two ways. Gating modes and zones are clamped: mode 5
    // becomes 2, zone 0 becomes 1 and zone 9 becomes 3. Goniometer pair 15 is refused instead,
    // with value -1 and valid false. A text that names no command keeps valid true, so valid alone
    // does not mean that a command was found.
    const ReadCase cases[] = {
        { R"({"type":"loudness_gating_mode","mode":5})", ControlCommand::loudnessGatingMode, 2, false, true },
        { R"({"type":"loudness_gating_mode","mode":-1})", ControlCommand::loudnessGatingMode, 0, false, true },
        { R"({"type":"loudness_gating_mode"})", ControlCommand::loudnessGatingMode, 0, false, true },
        { R"({"type":"histo_zone","zone":0})", ControlCommand::histoZone, 1, false, true },
        { R"({"type":"histo_zone","zone":9})", ControlCommand::histoZone, 3, false, true },
        { R"({"type":"histo_zone"})", ControlCommand::histoZone, 1, false, true },
        { R"({"type":"histo_target","index":-4})", ControlCommand::histoTarget, 0, false, true },
        { R"({"type":"goniometer_pair","pair":15})", ControlCommand::goniometerPair, -1, false, false },
        { R"({"type":"goniometer_pair","pair":14})", ControlCommand::goniometerPair, 14, false, true },
        { R"({"type":"spectrum_channel","channel":8})", ControlCommand::spectrumChannel, 8, false, true },
        // Flag A: "true" anywhere after the colon wins, then "false", else true.
        { R"({"type":"loudness","enabled":0})", ControlCommand::loudness, 0, true, true },
        { R"({"type":"loudness","enabled":false,"note":"true"})", ControlCommand::loudness, 0, true, true },
        { R"({"type":"loudness","enabled":false})", ControlCommand::loudness, 0, false, true },
        { R"({"type":"loudness"})", ControlCommand::loudness, 0, true, true },
        // Flag B: only "false" switches off.
        { R"({"type":"gonio_enabled","enabled":"no"})", ControlCommand::gonioEnabled, 0, true, true },
        { R"({"type":"spectrum_enabled","enabled":false})", ControlCommand::spectrumEnabled, 0, false, true },
        { R"({"type":"dial_anchor","enabled":false})", ControlCommand::dialAnchor, 0, false, true },
        { R"({"type":"timecode","enabled":true})", ControlCommand::timecode, 0, true, true },
        { R"({"type":"leq_mode","mode":1})", ControlCommand::leqMode, 1, false, true },
        { R"({"type":"leq","enabled":true})", ControlCommand::leq, 0, true, true },
        { R"({"type":"loudness_reset"})", ControlCommand::loudnessReset, 0, false, true },
        // "loudness" matches before the later names: any text with the word in it.
        { R"({"type":"timecode","comment":"loudness"})", ControlCommand::loudness, 0, true, true },
        { R"({"type":"sync_settings"})", ControlCommand::none, 0, false, true },
        { R"({"kind":"leq","enabled":true})", ControlCommand::none, 0, false, true },
        { "\xBB\xBB", ControlCommand::none, 0, false, true },
    };
    for (const auto& c : cases)
        expectRead (parseNetworkControl (c.text), c);
}

// Here a name is matched together with its quotes, so loudness_gating_mode cannot be taken for
// loudness. Defaults differ from the network reader: {"type":"loudness"} means on there and off
// here. sync_settings is a command on this path and gives none on the other.
TEST (ShmemControl, QuotedNamesAndTheStricterReaders)
{
    // In these rows a spectrum channel is checked only at its lower end: -1 is refused but keeps
    // its value, 40 passes unchanged. A loudness text that carries a gating key gives none.
    const ReadCase cases[] = {
        // A missing or non-"true" flag is off here.
        { R"({"type":"loudness"})", ControlCommand::loudness, 0, false, true },
        { R"({"type":"loudness","enabled": true})", ControlCommand::loudness, 0, true, true },
        { R"({"type":"loudness","enabled":1})", ControlCommand::loudness, 0, false, true },
        // "\"leq\"" is not found inside "leq_mode".
        { R"({"type":"leq_mode","mode":1})", ControlCommand::leqMode, 1, false, true },
        { R"({"type":"leq","enabled":true})", ControlCommand::leq, 0, true, true },
        { R"({"type":"loudness_gating_mode"})", ControlCommand::loudnessGatingMode, 0, false, true },
        { R"({"type":"loudness_gating_mode","mode":7})", ControlCommand::loudnessGatingMode, 2, false, true },
        { R"({"type":"histo_zone"})", ControlCommand::histoZone, 1, false, true },
        { R"({"type":"histo_zone","zone":4})", ControlCommand::histoZone, 3, false, true },
        { R"({"type":"spectrum_channel","channel":-1})", ControlCommand::spectrumChannel, -1, false, false },
        { R"({"type":"spectrum_channel","channel":40})", ControlCommand::spectrumChannel, 40, false, true },
        { R"({"type":"goniometer_pair","pair":15})", ControlCommand::goniometerPair, -1, false, false },
        { R"({"type":"history_request"})", ControlCommand::historyRequest, 0, false, true },
        { R"({"type":"sync_settings"})", ControlCommand::syncSettings, 0, false, true },
        { R"({"type":"loudness","gating":1})", ControlCommand::none, 0, false, true },
        { R"({"type":"nothing"})", ControlCommand::none, 0, false, true },
    };
    for (const auto& c : cases)
        expectRead (parseShmemCommand (c.text), c);
}

// Index 9 is brought down to 7 and counts as a custom target, whose loudness and label come from
// the message.
TEST (ControlMessages, CustomTargetAndItsAcknowledgement)
{
    for (const auto* text : { R"({"type":"histo_target","index":9,"lufs":-16.5,"label":"Web"})",
                              R"({"type":"histo_target","index":9,"lufs":-16.5,"label": "Web"})" })
    {
        const auto r = parseNetworkControl (text);
        EXPECT_EQ (r.value, 7);
        EXPECT_TRUE (r.customTarget);
        EXPECT_DOUBLE_EQ (r.lufs, -16.5);
        EXPECT_EQ (r.label, "Web");
        // The reply is built from the parsed request, so it reports the index in use, 7, and not
        // the 9 that was asked for. The loudness gets two decimals: -16.5 becomes -16.50.
        EXPECT_EQ (histoTargetAck (r.value, true, r.lufs, r.label), R"({"type":"histo_target_ack","index":7,"lufs":-16.50,"label":"Web"})");
    }
    const auto defaults = parseShmemCommand (R"({"type":"histo_target","index":8})");
    EXPECT_TRUE (defaults.customTarget);
    EXPECT_DOUBLE_EQ (defaults.lufs, -24.0);
    EXPECT_EQ (defaults.label, "");
    EXPECT_EQ (readTargetLabel (R"({"label":)"), "");
    // Without the custom flag, the loudness and label arguments are left out of the reply.
    EXPECT_EQ (histoTargetAck (5, false, 0.0, ""), R"({"type":"histo_target_ack","index":5})");
}

// Whole texts are compared, so key order and the absence of spaces are fixed too. A reply name is
// not simply the command text plus _ack: the command is dial_anchor, the reply
// dialogue_anchor_ack.
TEST (ControlMessages, AcknowledgementTexts)
{
    EXPECT_EQ (loudnessResetAck(), R"({"type":"loudness_reset_ack"})");
    EXPECT_EQ (switchAck (ack::dialogueAnchor, false), R"({"type":"dialogue_anchor_ack","enabled":false})");
    EXPECT_EQ (modeAck (ack::loudnessGatingMode, 2), R"({"type":"loudness_gating_mode_ack","mode":2})");
    EXPECT_EQ (histoZoneAck (1), R"({"type":"histo_zone_ack","zone":1})");
    EXPECT_EQ (spectrumChannelAck (1), R"({"type":"spectrum_channel_ack","channel":1})");
    EXPECT_EQ (goniometerPairAck (14), R"({"type":"goniometer_pair_ack","pair":14})");
}

//==============================================================================
std::vector<HistoryValue> seconds (std::initializer_list<std::pair<double, double>> values)
{
    std::vector<HistoryValue> out;
    for (const auto& [t, v] : values)
        out.push_back ({ t, v });
    return out;
}

// The result is the union of both stores' seconds in rising order: 1, 2, 4 and 2, 3, 4 give 1, 2,
// 3, 4, and second 2 joins -21 and -30 in one sample.
TEST (HistoryFragments, StoresMergeBySecondWithNaNForAbsentValues)
{
    // Despite its name this is minus infinity, a reading that is not finite and has to come out as
    // NaN.
    const double inf = -std::numeric_limits<double>::infinity();
    const auto samples = mergeHistories (seconds ({ { 1, -20 }, { 2, -21 }, { 4, inf } }),
                                         seconds ({ { 2, -30 }, { 3, -31 }, { 4, -32 } }), true, true);
    // A wrong count must stop the test, as the lines below index up to samples[3].
    ASSERT_EQ (samples.size(), 4u);
    EXPECT_EQ (samples[0].time, 1.0f);
    EXPECT_EQ (samples[0].shortTerm, -20.0f);
    EXPECT_TRUE (std::isnan (samples[0].anchor));
    EXPECT_EQ (samples[1].time, 2.0f);
    EXPECT_EQ (samples[1].shortTerm, -21.0f);
    EXPECT_EQ (samples[1].anchor, -30.0f);
    EXPECT_EQ (samples[2].time, 3.0f);
    EXPECT_TRUE (std::isnan (samples[2].shortTerm));
    EXPECT_EQ (samples[3].time, 4.0f); // short-term not finite, anchor finite: kept
    EXPECT_TRUE (std::isnan (samples[3].shortTerm));
    EXPECT_EQ (samples[3].anchor, -32.0f);

    // Loudness off, anchor on: short-term values all NaN, only the anchor's seconds.
    const auto anchorOnly = mergeHistories (seconds ({ { 1, -20 } }), seconds ({ { 2, -30 } }), false, true);
    // Second 1 exists only in the store that is switched off; it is dropped, not kept as a sample
    // with two NaNs.
    ASSERT_EQ (anchorOnly.size(), 1u);
    EXPECT_EQ (anchorOnly[0].time, 2.0f);
}

// A fragment is a 10-byte header followed by 12 bytes per sample. Encoding returns the bytes
// written, or 0 when it refuses.
TEST (HistoryFragments, FragmentsOfAtMostOneHundredSamples)
{
    uint8_t bytes[kHistoryFragmentMaxSize] {};
    // An empty history: one fragment with no samples.
    ASSERT_EQ (encodeHistoryFragment (1, 0, {}, 3, bytes, sizeof (bytes)), 10u);
    // The burst id goes low byte first, so 1 is written 1, 0. The later 1 is the fragment count,
    // which is not 0 even for an empty history, and the closing 3 is the fourth argument.
    EXPECT_EQ (std::vector<uint8_t> (bytes, bytes + 10), (std::vector<uint8_t> { 0xD6, 1, 0, 0, 0, 1, 0, 0, 0, 3 }));

    std::vector<HistorySample> samples (250);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = { static_cast<float> (i), -20.0f, std::numeric_limits<float>::quiet_NaN() };
    EXPECT_EQ (historyFragmentCount (samples.size()), 3);
    // 250 samples split into 100, 100 and 50: 10 + 100 x 12 = 1210 bytes, then 10 + 50 x 12 = 610.
    // Times equal indices, so fragment k must start with time 100 x k.
    const size_t sizes[] = { 1210, 1210, 610 };
    for (int k = 0; k < 3; ++k)
    {
        const auto size = encodeHistoryFragment (0x1234, k, samples, 1, bytes, sizeof (bytes));
        ASSERT_EQ (size, sizes[k]);
        const auto packet = decodePacket (bytes, size);
        ASSERT_EQ (packet.kind, PacketKind::historyFragment);
        EXPECT_EQ (packet.history.burstId, 0x1234);
        EXPECT_EQ (packet.history.fragmentIndex, k);
        EXPECT_EQ (packet.history.fragmentCount, 3);
        EXPECT_EQ (packet.history.samples[0].time, static_cast<float> (100 * k));
        EXPECT_TRUE (std::isnan (packet.history.samples[0].anchor));
    }
    // Fragments count from 0, so with three of them index 3 is the first past the end.
    EXPECT_EQ (encodeHistoryFragment (1, 3, samples, 1, bytes, sizeof (bytes)), 0u);
    // A fragment whose size does not match its count is refused.
    EXPECT_EQ (decodePacket (bytes, 609).kind, PacketKind::invalid);
}
} // namespace
} // namespace zv::link
