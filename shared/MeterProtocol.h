#pragma once

#include <cstddef>
#include <cstdint>

// The meter protocol's packet family as the display client sees it: one type byte first,
// multi-byte fields little-endian unless a layout says big-endian. The plug-in and the
// capture application send the same bytes by UDP and into the shared-memory data ring.
namespace zv::proto
{
// Type bytes.
constexpr uint8_t kMeterPairBase = 0xE1;       // + pair index, up to six or (capture) sixteen pairs
constexpr uint8_t kMeterPairWideBase = 0xF1;   // + pair index in the eight-pair layouts (13..16)
constexpr uint8_t kGoniometerType = 0xC7;
constexpr uint8_t kTimecodeType = 0xFA;
constexpr uint8_t kSpectrumType = 0xCB;
constexpr uint8_t kLoudnessType = 0xD5;
constexpr uint8_t kHistoryFragmentType = 0xD6;

// One-byte datagrams from the client to its control port.
constexpr uint8_t kHeartbeatByte = 0xBB;
constexpr uint8_t kHistoryRequestByte = 0xBC;

// MeterPairPacket: bytes 1..4 high bytes of RMS a, RMS b, peak a, peak b; 5 and 6 the packed
// low bits; 7 and 8 the correlation bytes; 9 the layout byte, in the first packet of a tick only.
constexpr size_t kMeterPairFirstSize = 10;
constexpr size_t kMeterPairSize = 9;
constexpr size_t kMeterPairLayoutByte = 9;
constexpr int kMaxMeterPairs = 16;             // the plug-in sends at most 8, the capture build 16
constexpr int kLevelFullScale = 3200;          // 12-bit level value of a full-scale signal
constexpr int kLevelMax = 4095;

// GoniometerPacket: 0xC7, channel, point count n (1..64), i8 correlation x 127, then n points
// of i16 x, i16 y.
constexpr size_t kGoniometerHeaderSize = 4;
constexpr int kGoniometerMaxPoints = 64;
constexpr size_t kGoniometerMaxSize = kGoniometerHeaderSize + 4 * kGoniometerMaxPoints;

// TimecodePacket: 0xFA and 24 bits: hours (5), minutes (6), seconds (6), frames (7).
constexpr size_t kTimecodeSize = 4;

// SpectrumPacket: 0xCB, fragment 0..3, channel, fragment count 4, then 512 bins as big-endian
// i16 of dB x 100.
constexpr size_t kSpectrumHeaderSize = 4;
constexpr int kSpectrumFragments = 4;
constexpr int kSpectrumBinsPerFragment = 512;
constexpr int kSpectrumBins = kSpectrumFragments * kSpectrumBinsPerFragment;
constexpr size_t kSpectrumPacketSize = kSpectrumHeaderSize + 2 * kSpectrumBinsPerFragment;
constexpr float kSpectrumFloorDb = -120.0f;
constexpr float kSpectrumCeilingDb = 6.0f;

// LoudnessPacket: 0xD5 and 45 bytes of little-endian f32 fields and flags.
constexpr size_t kLoudnessPacketSize = 46;

// Largest datagram the meter reads from a client (control and registration messages).
constexpr size_t kMaxDatagramRead = 511;

// Largest packet of the family (a spectrum fragment).
constexpr size_t kMaxPacketSize = kSpectrumPacketSize;

// Ports and addresses.
constexpr int kAnnouncePortFirst = 5000;
constexpr int kAnnouncePortLast = 5015;
constexpr int kAnnouncePortNone = 5016;        // claimedPort while no announce port could be claimed
constexpr const char* kMulticastGroup = "239.255.0.1";
constexpr int kMulticastPort = 5000;
constexpr int kDefaultClientPort = 6000;       // data port P before any registration
constexpr int kControlPortOffset = 1;          // the client sends control messages to P + 1
constexpr int kAckPortOffset = 2;              // acknowledgements go to P + 2
constexpr int kMaxClientPort = 65535 - kAckPortOffset;

// Timing.
constexpr int kAnnounceIntervalMs = 3000;
constexpr int kStaleAudioMs = 151;             // no audio callback for this long: all-zero meter packets
constexpr int kHeartbeatTimeoutMs = 10000;     // the plug-in drops a silent client after this
constexpr int kCaptureHeartbeatTimeoutMs = 30000;

/** True for a type byte of the MeterPairPacket family (either base). */
constexpr bool isMeterPairType (uint8_t type) noexcept
{
    // 0xE1..0xF0 (up to sixteen pairs) and 0xF1..0xF8 (eight-pair layouts) are contiguous.
    return type >= kMeterPairBase && type < kMeterPairWideBase + 8;
}

/** A data port P leaves room for its control and acknowledgement ports. */
constexpr bool isUsableClientPort (long long port) noexcept
{
    return port >= 1 && port <= kMaxClientPort;
}
} // namespace zv::proto
