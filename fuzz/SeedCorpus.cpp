// fuzz_seeds <folder>: writes the seed corpora of the fuzz targets from what the project itself
// writes (states of a processor, history blobs, announce, registration and control messages,
// every kind of packet, the audio ring as the driver and the filler write it, the driver's
// configuration block, the command ring as the meter probe writes it, the capture application's
// presets, automatic state and configuration block), one file per seed in <folder>/<target>/.
#include "analyzer/LoudnessAnalyzerAudioProcessor.h"
#include "capture/app/AppPreferences.h"
#include "capture/app/CapturePreset.h"
#include "capture/app/DeviceConfigManager.h"
#include "capture/engine/AudioRingReader.h"
#include "driver/AudioRingWriter.h"
#include "driver/ConfigBlock.h"
#include "driver/DriverGlobals.h"
#include "link/Announce.h"
#include "link/JsonText.h"
#include "link/MeterPackets.h"
#include "link/Registration.h"
#include "link/ShmemTransport.h"
#include "loudness/LoudnessHistoryStore.h"
#include "loudness/LoudnessPacket.h"
#include "plugin/PluginState.h"
#include "plugin/ZelvorinAudioProcessor.h"
#include "shared/MeterMessages.h"
#include "shared/ObjectNames.h"
#include "ShmemClient.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{
// Set once in main() before the first seed function runs; write() resolves each target's folder
// under it.
juce::File root;

void write (const char* target, const juce::String& name, const void* data, size_t size)
{
    // The folder is made on demand, and a file of the same name is replaced. A second run
    // therefore refreshes the seeds but leaves other files in the folder alone.
    const auto folder = root.getChildFile (target);
    folder.createDirectory();
    if (! folder.getChildFile (name).replaceWithData (data, size))
    {
        std::cerr << "fuzz_seeds: cannot write " << folder.getChildFile (name).getFullPathName() << std::endl;
        std::exit (1);
    }
}

void write (const char* target, const juce::String& name, const juce::MemoryBlock& block)
{
    write (target, name, block.getData(), block.getSize());
}

// With the default selector of -1 the text is written as it is. A selector from 0 to 255 becomes
// one byte in front of it, so selector 3 and "{}" give the three bytes 03 7B 7D. The length comes
// from the string, so texts may hold zero bytes.
void writeText (const char* target, const juce::String& name, const std::string& text, int selector = -1)
{
    std::string bytes = selector >= 0 ? std::string (1, static_cast<char> (selector)) + text : text;
    write (target, name, bytes.data(), bytes.size());
}

// Appends one value per second at the middle of that second, each 0.25 below the last. historyBlob
// (3, -30.0) stores -30, -30.25 and -30.5 at 0.5, 1.5 and 2.5 seconds; `seconds` of 0 gives the
// blob of an empty store.
juce::MemoryBlock historyBlob (int seconds, double base)
{
    zv::loudness::LoudnessHistoryStore store;
    for (int s = 0; s < seconds; ++s)
    {
        store.appendToBucket (s + 0.5, base - 0.25 * s);
        store.flush();
    }
    return store.writeBlob();
}

// Builds five states that differ in form and in which histories they carry, and writes each to
// both targets that read states. The bare history blobs go to a target of their own.
void stateSeeds()
{
    ZelvorinAudioProcessor processor;
    juce::MemoryBlock fresh;
    processor.getStateInformation (fresh);

    const auto tree = processor.parameters.copyState();
    zv::state::SavedSettings settings;
    // The ampersand, quotes and angle bracket have to be escaped in XML, and the last letter takes
    // two bytes in UTF-8, so the name exercises both escaping and encoding.
    settings.studioName = juce::String::fromUTF8 ("Studio B & \"C\" <\xc3\xa9>");
    settings.ui.activeView = 2;
    settings.ui.histogramVisible = true;
    settings.customTarget = { true, -16.0, "Web" };
    const zv::state::HistoryBlobs histories { historyBlob (6, -20.0), historyBlob (3, -30.0), historyBlob (4, -18.0) };

    juce::MemoryBlock full, momentaryOnly, oldForm;
    zv::state::writeState (*zv::state::createStateXml (tree, settings), histories, full);
    // The entries not assigned below stay empty blocks, so this state has a history in one place
    // of the array only.
    zv::state::HistoryBlobs momentary;
    momentary[zv::state::momentaryHistoryIndex] = historyBlob (2, -23.0);
    zv::state::writeState (*zv::state::createStateXml (tree, {}), momentary, momentaryOnly);

    // The form of earlier builds: a bare binary XML block with the histories as binary properties.
    auto oldTree = tree.createCopy();
    zv::state::addSettingsToTree (oldTree, settings);
    oldTree.setProperty (zv::state::Attr::pluginBuildNumber, 400, nullptr);
    // Only the first key gets a history here; the others are absent from the tree rather than
    // present and empty.
    oldTree.setProperty (zv::state::historyBlobKeys[0], juce::var (historyBlob (3, -25.0)), nullptr);
    juce::AudioProcessor::copyXmlToBinary (*oldTree.createXml(), oldForm);

    // The full state's XML with one blob whose key holds a line break and a refusal's words and
    // whose body is cut short: the blob list is damaged, the state itself is taken.
    juce::MemoryBlock forgedKey;
    {
        // A state without histories supplies the front part. Its last four bytes are dropped and a
        // count of 1 takes their place, so the XML before them stays intact and what follows is
        // read as one blob.
        juce::MemoryBlock noHistories;
        zv::state::writeState (*zv::state::createStateXml (tree, settings), {}, noHistories);
        forgedKey.append (noHistories.getData(), noHistories.getSize() - 4);
        const std::string key = "x\nsetStateInformation: BAIL \xe2\x80\x94 forged";
        const uint8_t count[] = { 1, 0, 0, 0 };
        // The key length is two bytes, low byte first. The key has 38 bytes, giving 26 00; the
        // high byte is fixed at 0, so a longer key must stay below 256 bytes.
        const uint8_t keyLen[] = { static_cast<uint8_t> (key.size()), 0 };
        // An eight-byte length, low byte first, announces 100 bytes of body, but only the two
        // bytes "xx" follow.
        const uint8_t dataLen[] = { 100, 0, 0, 0, 0, 0, 0, 0 };
        forgedKey.append (count, sizeof count);
        forgedKey.append (keyLen, sizeof keyLen);
        forgedKey.append (key.data(), key.size());
        forgedKey.append (dataLen, sizeof dataLen);
        forgedKey.append ("xx", 2);
    }

    // Both targets get the same bytes under the same names, so a state added here has to make
    // sense to both.
    for (const char* target : { "fuzz_state_reader", "fuzz_processor_state" })
    {
        write (target, "fresh.state", fresh);
        write (target, "full.state", full);
        write (target, "momentary-only.state", momentaryOnly);
        write (target, "old-form.state", oldForm);
        write (target, "forged-key.state", forgedKey);
    }

    write ("fuzz_history_blob", "empty.mrh4", zv::loudness::LoudnessHistoryStore().writeBlob());
    write ("fuzz_history_blob", "one.mrh4", historyBlob (1, -23.0));
    write ("fuzz_history_blob", "six.mrh4", historyBlob (6, -20.0));
}

// Writes the text messages: registrations, announcements and control messages. Many go to the JSON
// target as well, where the leading byte differs from message to message.
void messageSeeds()
{
    using zv::link::JsonObjectWriter;
    namespace msg = zv::msg;

    const std::vector<std::string> registrations {
        zv::link::registerClientMessage (7000, "Display"),
        zv::link::registerClientMessage (7100, "Display", "127.0.0.1"),
        zv::link::unregisterClientMessage(),
        zv::link::registrationRejectedMessage ("busy"),
        zv::link::disconnectAckMessage(),
    };
    for (size_t i = 0; i < registrations.size(); ++i)
    {
        // The leading byte is 0, 3, 6, 9 and 12 for the registration target but 0 to 4 for the
        // JSON target, so the two files of one message differ in their first byte only.
        writeText ("fuzz_registration", "registration-" + juce::String (static_cast<int> (i)), registrations[i], static_cast<int> (i * 3));
        writeText ("fuzz_json_text", "registration-" + juce::String (static_cast<int> (i)), registrations[i], static_cast<int> (i));
    }

    zv::link::AnnounceFields fields;
    fields.deviceWord = "Reaper";
    fields.studioName = "Studio B";
    fields.ip = "127.0.0.1";
    fields.port = 5001;
    fields.shmem = true;
    const auto announce = zv::link::buildAnnounceMessage (fields);
    // The same `fields` object is used again: device word, address and port carry over from the
    // first message, and only the lines below change it. The first message must therefore be built
    // before them.
    fields.shmem = false;
    fields.studioName.clear();
    fields.style = zv::link::DeviceNameStyle::spaced;
    const auto plainAnnounce = zv::link::buildAnnounceMessage (fields);
    writeText ("fuzz_announce", "announce-shmem", announce);
    writeText ("fuzz_announce", "announce", plainAnnounce);
    // A beacon file as written on a system whose editor saved it as UTF-16.
    const juce::String announceText (announce);
    const auto utf16 = announceText.toUTF16();
    // FF FE is the byte order mark of little-endian UTF-16. The text after it is copied in the
    // machine's own byte order, so the two agree on a little-endian machine.
    std::string bom16 = "\xff\xfe";
    // The byte count leaves out the terminating null, so the file ends with the last character of
    // the message.
    bom16.append (reinterpret_cast<const char*> (utf16.getAddress()), juce::CharPointer_UTF16::getBytesRequiredFor (announceText.getCharPointer()));
    writeText ("fuzz_announce", "beacon-utf16", bom16);
    writeText ("fuzz_json_text", "announce", announce, 4);

    const std::vector<std::string> controls {
        JsonObjectWriter().add (msg::kType, "loudness_gating_mode").add ("mode", 1).str(),
        JsonObjectWriter().add (msg::kType, "histo_target").add ("index", 5).add ("lufs", -23.0, 1).add ("label", "EBU").str(),
        JsonObjectWriter().add (msg::kType, "spectrum_enabled").add ("enabled", true).str(),
        JsonObjectWriter().add (msg::kType, "leq_mode").add ("mode", 2).str(),
    };
    // Selectors 8 to 11 follow on from those used above, so no control message shares its first
    // byte with a registration or the announcement.
    for (size_t i = 0; i < controls.size(); ++i)
        writeText ("fuzz_json_text", "control-" + juce::String (static_cast<int> (i)), controls[i], static_cast<int> (8 + i));
}

// Encodes one packet of each kind into a shared buffer. Each encoder returns the length it used in
// `n`, and the seed has to be written before the next call overwrites the buffer.
void packetSeeds()
{
    using namespace zv::link;
    uint8_t buffer[zv::proto::kMaxPacketSize] {};

    const PairValues pair { 0.5f, 0.25f, 0.9f, 0.7f, 0.3f, -0.2f };
    auto n = encodeMeterPair (pair, zv::proto::kMeterPairBase, true, 2, EncoderFlavour::plugin, buffer, sizeof buffer);
    write ("fuzz_packet_decoder", "meter-pair-first", buffer, n);
    n = encodeMeterPair (pair, zv::proto::kMeterPairWideBase + 1, false, 14, EncoderFlavour::capture, buffer, sizeof buffer);
    write ("fuzz_packet_decoder", "meter-pair-wide", buffer, n);

    GonioPoint points[8];
    // The points run along a falling line from (0, 0) to (7000, -6300), well inside the range of
    // int16_t.
    for (int i = 0; i < 8; ++i)
        points[i] = { static_cast<int16_t> (i * 1000), static_cast<int16_t> (-i * 900) };
    n = encodeGoniometer ({ 1, 0.5f, points, 8 }, EncoderFlavour::plugin, buffer, sizeof buffer);
    write ("fuzz_packet_decoder", "goniometer", buffer, n);

    // A timecode packet has a fixed size, so it gets an exact array and the encoder's result is
    // not needed for the length.
    uint8_t timecode[zv::proto::kTimecodeSize];
    encodeTimecode ({ 1, 2, 3, 4 }, timecode);
    write ("fuzz_packet_decoder", "timecode", timecode, sizeof timecode);

    std::vector<float> bins (zv::proto::kSpectrumBins);
    // Each bin lies 0.03 below the one before, for example bin 100 at -23 and bin 200 at -26, so
    // neighbouring bins can be told apart in the encoded fragment.
    for (size_t i = 0; i < bins.size(); ++i)
        bins[i] = -20.0f - 0.03f * static_cast<float> (i);
    n = encodeSpectrumFragment (bins.data(), 2, 0, buffer, sizeof buffer);
    write ("fuzz_packet_decoder", "spectrum", buffer, n);

    // Members not set here keep the defaults of LoudnessPacketInput.
    zv::loudness::LoudnessPacketInput in;
    in.publishedLoudness = -23.0;
    in.integratedLoudness = { -23.5, -23.2, -24.0 };
    in.leqOn = true;
    in.leqValue = -30.0f;
    in.hostPositionSeconds = 12.5;
    const auto loudness = zv::loudness::encodeLoudnessPacket (in);
    write ("fuzz_packet_decoder", "loudness", loudness.data(), loudness.size());

    // These two packets are a single byte each, so they need no encoder.
    const uint8_t heartbeat = zv::proto::kHeartbeatByte, historyRequest = zv::proto::kHistoryRequestByte;
    write ("fuzz_packet_decoder", "heartbeat", &heartbeat, 1);
    write ("fuzz_packet_decoder", "history-request", &historyRequest, 1);
}
void append (std::string& bytes, const void* data, size_t size)
{
    bytes.append (static_cast<const char*> (data), size);
}

// Copies the value's memory as it stands, in the machine's byte order. The type of the argument
// sets the width: int16_t { 4 } adds two bytes where a plain 4 would add four, so callers must
// pass the exact type. T has to be trivially copyable.
template <typename T>
void appendValue (std::string& bytes, T value)
{
    append (bytes, &value, sizeof value);
}

/** fuzz_audio_ring's input: the object of the ring's size and a mode (0: 0600, 5: 0666), the
    header and block-header image of a ring, then the steps. */
std::string ringInput (const zv::ring::AudioShmRing& ring, const std::string& steps, char mode = 0)
{
    using namespace zv::ring;
    // The braces make a string of exactly two characters. A literal starting with a zero byte
    // would be taken as empty.
    std::string bytes { '\0', mode };
    append (bytes, &ring.header, kHeaderSize);
    // Only the header of each block is stored, not its samples, which keeps the seed small. Every
    // block of the ring is included, written or not, so the steps begin at a fixed offset.
    for (const auto& block : ring.blocks)
        append (bytes, &block, kBlockHeaderSize);
    return bytes + steps;
}

// One step is nine bytes: the step number 1, then 1, 2, 4 and 1 bytes without padding. On a
// little-endian machine, fillStep (2, 64, 48000, 1) gives 01, 02, 40 00, 80 BB 00 00, 01.
std::string fillStep (int8_t channels, int16_t frames, uint32_t rate, int8_t count)
{
    std::string step (1, '\x01');
    appendValue (step, channels);
    appendValue (step, frames);
    appendValue (step, rate);
    appendValue (step, count);
    return step;
}

// Takes snapshots of a single ring as it is written, drained and filled. The order matters: each
// seed holds whatever the calls before it left in the ring.
void ringSeeds()
{
    using namespace zv::ring;
    // The driver's ring, as it creates it at load, and blocks its I/O thread and the capture
    // application's filler write.
    Driver_ResetGlobals();
    auto* ring = Driver_CreateAudioRing();
    if (ring == nullptr)
    {
        std::cerr << "fuzz_seeds: cannot create the audio ring" << std::endl;
        std::exit (1);
    }
    // The writer's state between calls. The same object has to be passed to every driver write
    // below, since all of them continue one ring.
    RingProducerState state;
    int8_t map[32];
    // The identity map: source channel i goes to channel i.
    for (int i = 0; i < 32; ++i)
        map[i] = static_cast<int8_t> (i);
    // A ramp from 0 to 0.999 that repeats every 1000 samples. Its 6144 values are enough for the
    // largest write below, which needs 512 * 2 or 256 * 12 = 3072 samples at most.
    std::vector<float> source (512 * 12);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 0.001f * static_cast<float> (i % 1000);

    // Three steps of number 0, which is a single byte without operands.
    const std::string reads (3, '\0');
    const auto fresh = ringInput (*ring, reads);
    write ("fuzz_audio_ring", "fresh.ring", fresh.data(), fresh.size());

    Driver_WriteRingBlock (*ring, state, source.data(), 512, 2, map, 2, 48000);
    Driver_WriteRingBlock (*ring, state, source.data(), 512, 2, map, 2, 48000);
    Driver_WriteRingBlock (*ring, state, source.data(), 256, 12, map, 12, 44100);
    zv::capture::audioShmFillBlocks (ring, 2, 512, 48000, 2);
    // The image shows the blocks written so far, and the steps then read three times, fill three
    // more blocks and read again, so filling continues from a ring already in use.
    const auto blocks = ringInput (*ring, reads + fillStep (2, 512, 48000, 3) + reads);
    write ("fuzz_audio_ring", "blocks.ring", blocks.data(), blocks.size());

    // Blocks whose rates no device offers, beside valid ones; and the same ring writable by others.
    Driver_WriteRingBlock (*ring, state, source.data(), 512, 2, map, 2, 100000000);
    // The largest value a 32-bit rate can hold. Nothing has read the ring yet, so these blocks
    // stand behind those of the previous seed.
    Driver_WriteRingBlock (*ring, state, source.data(), 512, 2, map, 2, 0xFFFFFFFFu);
    Driver_WriteRingBlock (*ring, state, source.data(), 512, 2, map, 2, 96000);
    Driver_WriteRingBlock (*ring, state, source.data(), 512, 2, map, 2, 192000);
    const auto rates = ringInput (*ring, reads + reads + reads);
    write ("fuzz_audio_ring", "rates.ring", rates.data(), rates.size());
    // Same ring image as above; the mode byte and the shorter list of steps are the differences.
    const auto open = ringInput (*ring, reads, 5);
    write ("fuzz_audio_ring", "open-to-others.ring", open.data(), open.size());

    // Drained by the reader, then filled by the driver until it refuses.
    std::vector<float> out (kBlockSampleCapacity);
    // Reads until the result is no longer 1. The samples are thrown away, but `out` must have room
    // for the largest block, because a waiting block may be of any size.
    while (zv::capture::audioShmReadBlock (ring, out.data(), nullptr, nullptr, nullptr) == 1) {}
    // Ends at the first result other than `written`. It relies on nobody reading the ring
    // meanwhile; a reader that kept making room would keep the loop going.
    while (Driver_WriteRingBlock (*ring, state, source.data(), 64, 2, map, 2, 48000) == RingWrite::written) {}
    // The steps try a fill on the full ring, then read once, then try two blocks of 32 channels
    // and 4096 frames, which is 131072 samples each.
    const auto full = ringInput (*ring, fillStep (2, 64, 48000, 1) + std::string (1, '\0') + fillStep (32, 4096, 96000, 2));
    write ("fuzz_audio_ring", "full.ring", full.data(), full.size());

    Driver_ReleaseAudioRing (ring);
    ::shm_unlink (zv::names::withTestSuffix (kAudioRingName).c_str());
}

// Writes the configuration block twice, first as created and then after changes to its fields.
// Both seeds share one layout: a leading byte, kAppBlockSize bytes of block, then the steps.
void configSeeds()
{
    using namespace zv::config;
    // The driver's own block, as it creates it at load.
    Driver_ResetGlobals();
    // A leftover object of this name is removed first. Otherwise its old content could end up in
    // the seed that should show a new block.
    const auto name = zv::names::withTestSuffix (kDriverConfigName);
    ::shm_unlink (name.c_str());
    auto* block = Driver_OpenConfigBlock();
    if (block == nullptr)
    {
        std::cerr << "fuzz_seeds: cannot create the configuration block" << std::endl;
        std::exit (1);
    }
    // Steps: poll, an I/O cycle of a stereo stream (64 frames), poll again.
    const std::string cycle { '\x03', '\x02', '\x40' };
    // Poll and cycle alternate twice: 00, 03 02 40, 00, 03 02 40. In a cycle the second byte is
    // the channel count and the third the frames, 40 being 64.
    const std::string steps = std::string (1, '\0') + cycle + std::string (1, '\0') + cycle;

    std::string fresh (1, '\x01');
    append (fresh, block, kDriverBlockSize);
    // The driver's block is the smaller one. Zeros fill it up to the application's size, so the
    // steps start at the same offset in both seeds.
    fresh.append (kAppBlockSize - kDriverBlockSize, '\0');
    // The joined string is a temporary that lives until write() returns, so its data pointer is
    // valid for the call.
    write ("fuzz_config_block", "driver.config", (fresh + steps).data(), fresh.size() + steps.size());

    // The same block after the capture application chained a device and mapped six channels,
    // in the application's 512 bytes (count 16 at creation).
    std::strncpy (block->outputDeviceUID, "BuiltInSpeakerDevice", kUIDCapacity);
    // Replaces the first six entries only; the rest of the map keeps what creation put there.
    const int8_t map[] = { 1, 1, 0, 0, 5, 2 };
    std::memcpy (block->channelMap, map, sizeof map);
    block->meterChannelCount = 6;
    // Raised after the UID, map and count, so that a new generation stands for a block whose
    // fields are already complete.
    block->generation.fetch_add (1);
    std::string app (1, '\0');
    append (app, block, kDriverBlockSize);
    app.append (kAppBlockSize - kDriverBlockSize, '\0');
    // After the common steps come a step of number 2, a stereo cycle, and a cycle of 8 channels
    // and 127 frames, more channels than the six that were mapped.
    const std::string cycles = steps + std::string (1, '\x02') + cycle + std::string { '\x03', '\x08', '\x7f' };
    write ("fuzz_config_block", "app.config", (app + cycles).data(), app.size() + cycles.size());

    Driver_CloseConfigBlock (block);
    Driver_ResetGlobals();
    ::shm_unlink (name.c_str());
}

// Has the application's own code save two presets in a temporary folder, then uses the text of
// those files as seeds for the preset and automatic-state targets.
void presetSeeds()
{
    using namespace zv::captureapp;
    const auto folder = juce::File::createTempFile ("fuzz-seed-presets");
    {
        // The inner block ends the life of `prefs` before its files are read and the folder is
        // deleted.
        AppPreferences prefs (folder);
        prefs.log = [] (const std::string&) {};
        CapturePreset p;
        // The quotes and the backslash must be escaped in JSON.
        p.outputDeviceUID = "usb:Interface \"A\"\\2";
        // Holds the ends of the signed 8-bit range, 127 and -128, and -1 beside ordinary channels.
        // The six entries match the count set below.
        p.channelMap = { 1, 0, -1, 127, -128, 5 };
        p.meterChannelCount = 6;
        p.meterFormat = 6;
        p.loudnessEnabled = false;
        p.gatingMode = 2;
        p.leqEnabled = true;
        p.leqMode = 1;
        // 130.4 has no exact binary form while 47.25 has, so the saved text shows both a rounded
        // and an exact number.
        p.rmsWindowMs = 130.4f;
        p.updateRateHz = 47.25;
        p.mtcDeviceName = "MTC Port 1";
        p.mtcEnabled = true;
        p.studioName = "B\xc3\xbchne 2";
        p.pinnedNIC = "10.0.0.7";
        // The second preset is all defaults and goes under the automatic state's name. It is saved
        // only if the first one was.
        if (! prefs.savePreset (p, "Stage A") || ! prefs.savePreset (CapturePreset(), kAutomaticStateName))
        {
            std::cerr << "fuzz_seeds: cannot save a preset in " << folder.getFullPathName() << std::endl;
            std::exit (1);
        }
    }
    // Both files have to be read before the folder is removed below.
    const auto saved = folder.getChildFile ("Stage A.json").loadFileAsString().toStdString();
    const auto automatic = folder.getChildFile (juce::String (kAutomaticStateName) + ".json").loadFileAsString().toStdString();
    folder.deleteRecursively();

    writeText ("fuzz_capture_preset", "saved.preset", saved, 0);
    writeText ("fuzz_capture_preset", "automatic.preset", automatic, 0);
    writeText ("fuzz_capture_preset", "name.preset", "Stage A", 1);
    writeText ("fuzz_capture_preset", "automatic-name.preset", kAutomaticStateName, 1);
    // Six file names separated by zero bytes. sizeof counts past those zeros, where strlen would
    // stop after the first name, and the -1 drops the final terminator. A name that begins with a
    // digit from 0 to 7 would need care, as "\0" would take the digit into its escape.
    static constexpr char listing[] = "Stage A.json\0__default__.json\0notes.txt\0B.JSON\0.hidden.json\0x..json";
    writeText ("fuzz_capture_preset", "listing.preset", std::string (listing, sizeof listing - 1), 2);
    // Texts nested far deeper than any preset, within the fuzzer's usual 64 KiB of input.
    writeText ("fuzz_capture_preset", "deep-arrays.preset", std::string (60000, '['), 0);
    std::string objects;
    // Each round adds five characters, so 12000 rounds give 60000 bytes, the same size as the
    // array text above. Neither text closes what it opens.
    for (int i = 0; i < 12000; ++i)
        objects += "{\"a\":";
    writeText ("fuzz_capture_preset", "deep-objects.preset", objects, 0);

    // The automatic state at start: each kind of entry (see FuzzAutomaticState.cpp).
    auto le = [] (uint64_t v, int bytes) {
        // Writes the low byte first, in as many bytes as asked: le (200000, 3) gives 40 0D 03.
        // Higher bytes that do not fit are dropped, so `bytes` must suit the value.
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char> ((v >> (8 * i)) & 0xff);
        return out;
    };
    writeText ("fuzz_automatic_state", "file.state", automatic, 0);
    writeText ("fuzz_automatic_state", "saved.state", saved, 0);
    // 8 GiB needs more than 32 bits, hence the five-byte size and the 64-bit type before the
    // shift. Its bytes are 00 00 00 00 02, followed by the preset text.
    writeText ("fuzz_automatic_state", "sparse-8g.state", le (uint64_t { 8 } << 30, 5) + automatic, 1);
    writeText ("fuzz_automatic_state", "sparse-1m.state", le (uint64_t { 1 } << 20, 5) + automatic, 1);
    // A depth in three bytes, then one byte for the kind of nesting, 0 for arrays and 1 for
    // objects.
    writeText ("fuzz_automatic_state", "nested-arrays.state", le (200000, 3) + std::string (1, '\0'), 2);
    writeText ("fuzz_automatic_state", "nested-objects.state", le (100000, 3) + std::string (1, '\1') + "{}", 2);
    writeText ("fuzz_automatic_state", "nested-31.state", le (31, 3) + std::string (1, '\0'), 2);
    writeText ("fuzz_automatic_state", "link.state", automatic, 3);
    // The last three entries have no text, so each file is just its selector byte.
    writeText ("fuzz_automatic_state", "zero.state", "", 4);
    writeText ("fuzz_automatic_state", "pipe.state", "", 5);
    writeText ("fuzz_automatic_state", "folder.state", "", 6);
}

/** The analyzer's states: fresh, with every parameter changed, and with a value that is no
    number in place of one. */
void analyzerSeeds()
{
    // One processor gives both saved states, so the fresh one must be taken before the parameters
    // are changed.
    LoudnessAnalyzerAudioProcessor processor;
    juce::MemoryBlock fresh;
    processor.getStateInformation (fresh);
    write ("fuzz_analyzer_state", "fresh.state", fresh);

    // The values are in each parameter's own range, such as mode 2, while setValueNotifyingHost()
    // takes 0 to 1, hence the conversion. An id the processor does not have is passed over.
    for (const auto& [id, value] : { std::pair { "loudnessEnabled", 0.0f }, std::pair { "dialogueAnchorEnabled", 1.0f },
                                     std::pair { "truePeakEnabled", 0.0f }, std::pair { "loudnessGatingMode", 2.0f },
                                     std::pair { "leqEnabled", 1.0f }, std::pair { "leqMode", 2.0f } })
        if (auto* parameter = processor.parameters.getParameter (id))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    juce::MemoryBlock changed;
    processor.getStateInformation (changed);
    write ("fuzz_analyzer_state", "changed.state", changed);

    if (auto xml = juce::AudioProcessor::getXmlFromBinary (changed.getData(), static_cast<int> (changed.getSize())))
    {
        // Only the value of "leqMode" is replaced, and as text in the saved XML, so everything
        // else equals the changed state.
        for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
            if (param->getStringAttribute ("id") == "leqMode")
                param->setAttribute ("value", "nan");
        juce::MemoryBlock nan;
        juce::AudioProcessor::copyXmlToBinary (*xml, nan);
        write ("fuzz_analyzer_state", "nan.state", nan);
    }
}

/** The application's configuration block as DeviceConfigManager creates it, and after it
    chained a device and mapped six channels; the steps set a map, a UID, a count, bump and load. */
void appConfigSeeds()
{
    using namespace zv::config;
    // configSeeds() uses the same object name. Each of the two removes the object before it starts
    // and after it ends, so neither sees the other's block.
    const auto name = zv::names::withTestSuffix (kDriverConfigName);
    ::shm_unlink (name.c_str());
    zv::captureapp::DeviceConfigManager manager;
    if (! manager.isMapped())
    {
        std::cerr << "fuzz_seeds: cannot create the configuration block" << std::endl;
        std::exit (1);
    }
    // One list of steps serves all three blocks below. Numbers in it are stored low byte first:
    // the offset 304 is 30 01 and the rate 48000 is 80 BB 00 00.
    std::string steps;
    steps += '\x00';   // setChannelMap: 4 entries, count 4
    steps += '\x04';
    // Four map entries and then the count, each two bytes wide. That width is needed for 200,
    // which does not fit a signed byte, and stores -1 as FF FF.
    for (const int16_t v : { int16_t { 1 }, int16_t { 0 }, int16_t { -1 }, int16_t { 200 }, int16_t { 4 } })
        appendValue (steps, v);
    steps += std::string { '\x01', '\x05' } + "Speakers00";   // a UID of 10 bytes
    steps += std::string { '\x02', '\x08', '\x00', '\x03', '\x05' };   // count 8, bump, load
    // The driver's status (failed, 48000 Hz) rewritten at 304, then a load.
    steps += std::string { '\x40', '\x30', '\x01', '\x01', '\x00', '\x00', '\x00', '\x80', '\xbb', '\x00', '\x00', '\x05' };

    std::string fresh (1, '\0');
    append (fresh, manager.shmPtr, kAppBlockSize);
    write ("fuzz_app_config_block", "app.config", (fresh + steps).data(), fresh.size() + steps.size());

    // setOutputDeviceUID() takes no argument, so the member has to be set before the call.
    manager.outputDeviceUID = "BuiltInSpeakerDevice";
    manager.setOutputDeviceUID();
    manager.setChannelMap ({ 1, 1, 0, 0, 5, 2 }, 6);
    std::string chained (1, '\0');
    append (chained, manager.shmPtr, kAppBlockSize);
    write ("fuzz_app_config_block", "chained.config", (chained + steps).data(), chained.size() + steps.size());

    // The chained block in an object of the driver's 372 bytes.
    std::string driver (1, '\x01');
    // Takes only the front of the application's block and fills up with zeros. The steps therefore
    // begin at the same offset as in the other two seeds, whatever the object's size.
    append (driver, manager.shmPtr, kDriverBlockSize);
    driver.append (kAppBlockSize - kDriverBlockSize, '\0');
    write ("fuzz_app_config_block", "driver.config", (driver + steps).data(), driver.size() + steps.size());

    // `shmPtr` is read by the seeds above, so unmapping has to come last.
    manager.unmap();
    ::shm_unlink (name.c_str());
}

// Lets a client write real commands into a transport's ring and saves the control block twice:
// with all commands waiting, and after two were taken.
void commandSeeds()
{
    using namespace zv::link;
    using JsonObjectWriter = zv::link::JsonObjectWriter;
    namespace msg = zv::msg;
    // Derived from the process id so that runs side by side use different values: id 1234 gives
    // 2002468. The result is even and lies above 65535, outside the range of network ports.
    const int port = 2000000 + 2 * (static_cast<int> (::getpid()) % 1000000);

    const std::vector<std::string> commands {
        JsonObjectWriter().add (msg::kType, "loudness_reset").str(),
        JsonObjectWriter().add (msg::kType, "histo_target").add ("index", 7).add ("lufs", -16.0, 1).add ("label", "Web").str(),
        JsonObjectWriter().add (msg::kType, "spectrum_enabled").add ("enabled", true).str(),
        JsonObjectWriter().add (msg::kType, "leq_mode").add ("mode", 2).str(),
        JsonObjectWriter().add (msg::kType, "sync_settings").str(),
    };

    // The meter's transport and a client (the meter probe's) that writes commands into it.
    ShmemTransport transport (ShmemTransport::Build::capture);
    zv::probe::ShmemClient client;
    std::string error;
    // The order counts: the transport opens first, and only then can the client attach to it under
    // the same port.
    if (! transport.open (port) || ! client.open (port, error))
    {
        std::cerr << "fuzz_seeds: cannot open a shared-memory transport: " << error << std::endl;
        std::exit (1);
    }
    for (const auto& command : commands)
        client.sendCommand (command);
    // The offset one past the last slot is the length of everything up to the end of the command
    // slots, so what lies behind them stays out of the seed.
    constexpr size_t clientPart = shm::commandSlotOffset (shm::commandSlots);
    // Points into the live block, not at a copy, so the snapshot after the two pops below shows
    // the moved index. It must not be used once the transport is closed.
    const auto* ctrl = transport.ctrlBlockAddress();
    for (const char selector : { '\0', '\x01' })
    {
        // The second byte is the number of commands waiting, 5 here. Both files hold the same
        // block and differ in the selector.
        std::string seed { selector, static_cast<char> (commands.size()) };
        append (seed, ctrl, clientPart);
        write ("fuzz_shmem_commands", selector == 0 ? "plugin.commands" : "capture.commands", seed.data(), seed.size());
    }

    // Taken halfway: the read index stands on the third slot.
    std::string text;
    // Two of the five commands are taken and their text is ignored, which leaves the 3 that the
    // seed's second byte states.
    transport.popCommand (text);
    transport.popCommand (text);
    std::string seed { '\0', static_cast<char> (commands.size() - 2) };
    append (seed, ctrl, clientPart);
    write ("fuzz_shmem_commands", "plugin-halfway.commands", seed.data(), seed.size());
    client.close();
    transport.close();
}
} // namespace

int main (int argc, char** argv)
{
    // Exactly one argument is accepted; a wrong call ends with 2, while a failure to write seeds
    // ends with 1.
    if (argc != 2)
    {
        std::cerr << "usage: fuzz_seeds <folder>" << std::endl;
        return 2;
    }
    // Keeps JUCE's message system alive until main() returns, and so for the whole life of the
    // processors created below.
    juce::ScopedJuceInitialiser_GUI juce;
    // A relative folder is taken from the working directory, an absolute path is used as it
    // stands.
    root = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    stateSeeds();
    messageSeeds();
    packetSeeds();

    // The driver's and the capture engine's shared memory, under names of this process's own.
    const std::string suffix = "_fuzz_seeds_" + std::to_string (::getpid());
    ::setenv (zv::names::kTestSuffixVariable, suffix.c_str(), 1);
    // A log file chosen by the caller is kept; otherwise the log is discarded.
    if (std::getenv (zv::oslog::kLogFileVariable) == nullptr)
        ::setenv (zv::oslog::kLogFileVariable, "/dev/null", 1);
    ringSeeds();
    configSeeds();
    commandSeeds();
    presetSeeds();
    appConfigSeeds();
    analyzerSeeds();
    // Reached only when no seed function has ended the program, so this line means that no
    // reported write failed.
    std::cout << "fuzz_seeds: seeds written to " << root.getFullPathName() << std::endl;
    return 0;
}
