// Capture presets: the file format (15 keys, compact, every key required, values checked), names
// that become file names, and the preferences model: saved, listed, applied, deleted, a damaged
// file refused with nothing lost, and the automatic state's debounce.
#include "capture/app/AppPreferences.h"
#include "capture/app/CapturePreset.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace zv::captureapp;

// Timers and queued calls run on the message thread, which is this one, so nothing deferred
// happens until a test calls this.
void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

// The automatic state of a preset built from defaults, written out by hand from the key table.
const char* const kDefaultsJson =
    "{\"outputDeviceUID\":\"\",\"channelMap\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,"
    "28,29,30,31],\"meterChannelCount\":12,\"meterFormat\":12,\"loudnessEnabled\":true,\"diEnabled\":true,\"gatingMode\":0,"
    "\"leqEnabled\":false,\"leqMode\":0,\"rmsWindowMs\":100,\"updateRateHz\":30,\"mtcDeviceName\":\"\",\"mtcEnabled\":false,"
    "\"studioName\":\"\",\"pinnedNIC\":\"\"}";

// Chosen to strain the encoder: a quote and a backslash to escape, a letter outside ASCII, a map
// of five entries reaching both ends of the range (-128 and 127), and fractions in both numbers.
CapturePreset unusualPreset()
{
    CapturePreset p;
    p.outputDeviceUID = "usb:Interface \"A\"\\2";
    p.channelMap = { 1, 0, -1, 127, -128 };
    p.meterChannelCount = 6;
    p.meterFormat = 6;
    p.loudnessEnabled = false;
    p.diEnabled = false;
    p.gatingMode = 2;
    p.leqEnabled = true;
    p.leqMode = 1;
    p.rmsWindowMs = 130.4f;
    p.updateRateHz = 47.25;
    p.mtcDeviceName = "MTC Port 1";
    p.mtcEnabled = true;
    p.studioName = "Bühne 2";
    p.pinnedNIC = "10.0.0.7";
    return p;
}

TEST (CapturePresetFormat, DefaultsEncodeToTheCompactObjectAndEveryFieldReadsBack)
{
    // Compared as text, so key order, spacing and number form are all fixed: whole values appear
    // as 100 and 30, without a decimal point.
    EXPECT_EQ (encodeCapturePreset (CapturePreset {}).toStdString(), kDefaultsJson);

    const auto p = unusualPreset();
    const auto decoded = decodeCapturePreset (encodeCapturePreset (p));
    ASSERT_TRUE (decoded.has_value());
    EXPECT_TRUE (*decoded == p);
    // Keys in any order, unknown keys ignored.
    const auto shuffled = decodeCapturePreset (
        "{\"pinnedNIC\":\"\",\"extra\":[1,2],\"studioName\":\"\",\"mtcEnabled\":false,\"mtcDeviceName\":\"\",\"updateRateHz\":30,"
        "\"rmsWindowMs\":100,\"leqMode\":0,\"leqEnabled\":false,\"gatingMode\":0,\"diEnabled\":true,\"loudnessEnabled\":true,"
        "\"meterFormat\":12,\"meterChannelCount\":12,\"channelMap\":[0,1],\"outputDeviceUID\":\"x\"}");
    ASSERT_TRUE (shuffled.has_value());
    EXPECT_EQ (shuffled->outputDeviceUID, "x");
    // A map of two entries is accepted and stays two long; it is not filled up to 32.
    EXPECT_EQ (shuffled->channelMap, (std::vector<int> { 0, 1 }));
}

TEST (CapturePresetFormat, DamagedOrOutOfRangeContentIsRefusedWithTheReason)
{
    const std::string good = kDefaultsJson;
    // Changes the first match. A pattern that is not in the text makes std::string::replace throw,
    // so a row that no longer fits the format fails loudly and does not quietly test undamaged
    // text.
    auto replaced = [&good] (const std::string& from, const std::string& to) {
        auto s = good;
        s.replace (s.find (from), from.size(), to);
        return s;
    };
    struct Case
    {
        std::string text, reasonPart;
    };
    // The second member must occur in the reason. For a bad value that is its key, so the user can
    // be told which one. The last row is 2^32, which cut to 32 bits would be 0, a valid gating
    // mode; the check therefore has to come before any narrowing.
    const std::vector<Case> cases {
        { "", "JSON" },
        { "{\"outputDeviceUID\":", "not JSON" },
        { "[1,2,3]", "not a JSON object" },
        { replaced (",\"pinnedNIC\":\"\"", ""), "pinnedNIC" },
        { replaced ("\"meterChannelCount\":12", "\"meterChannelCount\":300"), "meterChannelCount" },
        { replaced ("\"meterChannelCount\":12", "\"meterChannelCount\":-1"), "meterChannelCount" },
        { replaced ("\"meterFormat\":12", "\"meterFormat\":256"), "meterFormat" },
        { replaced ("\"meterFormat\":12", "\"meterFormat\":12.5"), "meterFormat" },
        { replaced ("[0,1,2,", "[0,128,2,"), "channelMap" },
        { replaced ("[0,1,2,", "[0,\"1\",2,"), "channelMap" },
        { replaced ("\"loudnessEnabled\":true", "\"loudnessEnabled\":1"), "loudnessEnabled" },
        { replaced ("\"studioName\":\"\"", "\"studioName\":null"), "studioName" },
        { replaced ("\"gatingMode\":0", "\"gatingMode\":4294967296"), "gatingMode" },
    };
    for (const auto& c : cases)
    {
        std::string why;
        EXPECT_FALSE (decodeCapturePreset (c.text, &why).has_value()) << c.text;
        EXPECT_NE (why.find (c.reasonPart), std::string::npos) << c.text << " -> " << why;
    }
}

TEST (CapturePresetFormat, OnlyNamesThatStayAFileInThePresetsFolderAreSafe)
{
    // A single dot inside a name and letters outside ASCII are fine, and so are leading
    // underscores: the automatic state's own name passes.
    for (const std::string name : { "Mix A", "__default__", "Stéréo 5.1", "a.b" })
        EXPECT_TRUE (isSafePresetName (name)) << name;
    // Two dots are refused anywhere, even in "x..y", which could not climb out of the folder. The
    // explicit length of 5 keeps the NUL and the x after it, which a plain literal would lose. The
    // name of 201 letters is over the length limit. The literal before "etc" is split because the
    // e would otherwise be read as another hex digit.
    const std::vector<std::string> unsafe { "", ".", "..", "../x", "a/b", "..hidden", "x..y", "a\\b", "line\nbreak", std::string ("nul\0x", 5), "tab\t",
                                            "\x7f", std::string (201, 'a'), "\xff\xfe",
                                            // Overlong forms a lenient decoder reads as "../etc", NUL, '.';
                                            // a surrogate; past U+10FFFF; a sequence cut short.
                                            "\xc0\xae\xc0\xae\xc0\xaf" "etc", "a\xc0\x80", "\xe0\x80\xae", "\xed\xa0\x80",
                                            "\xf4\x90\x80\x80", "x\xf6" };
    for (const auto& name : unsafe)
        EXPECT_FALSE (isSafePresetName (name)) << name;
}

TEST (CapturePresetFormat, NumbersAndTextsOfAnyValueReadBackTheSame)
{
    struct Case
    {
        float rms;
        double rate;
        std::string text;
    };
    // Extremes for the shortest text that still reads back exactly: the smallest positive float
    // (1e-45), the largest, and doubles needing 16 digits or more. The strings hold control
    // characters, a line separator and U+FFFF; the length of 16 covers the whole second one.
    const std::vector<Case> cases {
        { 1.234567e-5f, 0.1234567891234, "\xf0\x9f\x8e\xa7 Studio" },   // a character past U+FFFF
        { 3.4e38f, 1e300, std::string ("bell\x07 tab\t cr\r \x1f", 16) },
        { 1e-45f, 1e-7, "\xe2\x80\xa8 \xef\xbf\xbf \x7f" },
        { 130.4f, -0.00012345678901234568, "\"\\/" },
        { std::numeric_limits<float>::max(), 30.0, "" },
    };
    for (const auto& c : cases)
    {
        CapturePreset p;
        p.rmsWindowMs = c.rms;
        p.updateRateHz = c.rate;
        // The same text goes through all four string fields, so none of them can have an escaping
        // of its own.
        p.studioName = p.outputDeviceUID = p.mtcDeviceName = p.pinnedNIC = c.text;
        const auto text = encodeCapturePreset (p);
        const auto decoded = decodeCapturePreset (text);
        ASSERT_TRUE (decoded.has_value()) << text;
        EXPECT_TRUE (*decoded == p) << text;
        // Encoding the decoded preset gives the same text again, so loading and saving repeatedly
        // does not make a file drift.
        EXPECT_EQ (encodeCapturePreset (*decoded), text);
    }
    // Written by others: an escape pair reads as the one character; a lone surrogate refuses the
    // value, bytes that are no UTF-8 the file.
    const std::string good = kDefaultsJson;
    // Puts the value between the quotes unescaped, so a row can hold JSON escapes or raw bytes.
    // The 15 is the length of the key, colon and empty value being replaced.
    auto withStudio = [&good] (const std::string& value) {
        auto s = good;
        s.replace (s.find ("\"studioName\":\"\""), 15, "\"studioName\":\"" + value + "\"");
        return s;
    };
    // The pair D83C DFA7 combines to 0x10000 + (0x3C << 10) + 0x3A7 = U+1F3A7, which is these four
    // bytes in UTF-8.
    EXPECT_EQ (decodeCapturePreset (withStudio ("\\ud83c\\udfa7"))->studioName, "\xf0\x9f\x8e\xa7");
    EXPECT_EQ (decodeCapturePreset (withStudio ("B\xc3\xbchne"))->studioName, "B\xc3\xbchne");
    // The two kinds fail at different depths. A lone surrogate is legal bytes with a bad value, so
    // the reason names the key. Bytes that are not UTF-8 spoil the whole file, so the reason names
    // the encoding.
    const std::vector<std::pair<std::string, std::string>> refused {
        { "\\ud800", "studioName" }, { "\\udfa7x", "studioName" }, { "\xff\xb4\xb4\xb4", "UTF-8" }, { "\xc0\xae", "UTF-8" }, { "\xe9t\xe9", "UTF-8" },
    };
    for (const auto& [value, reasonPart] : refused)
    {
        const auto text = withStudio (value);
        std::string why;
        // Goes in as a block of bytes, the form a file has on disk, so the encoding is checked
        // before any text is made from it.
        EXPECT_FALSE (decodeCapturePresetFile (juce::MemoryBlock (text.data(), text.size()), &why).has_value()) << value;
        EXPECT_NE (why.find (reasonPart), std::string::npos) << value << " -> " << why;
    }
}

// Gives each test an empty folder of its own. createTempFile just picks an unused path, so SetUp
// has to create the directory, and TearDown removes it with all that the test left inside.
class PresetsFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::createTempFile ("presets");
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    // The assertion leaves this helper, not the calling test; the test is marked failed but
    // carries on.
    void write (const juce::String& fileName, const juce::String& text) { ASSERT_TRUE (folder.getChildFile (fileName).replaceWithText (text)); }
    juce::String read (const juce::String& fileName) const { return folder.getChildFile (fileName).loadFileAsString(); }

    juce::File folder;
};

TEST_F (PresetsFolder, ListingKeepsExactJsonFilesWithoutAutomaticOnesInCodePointOrder)
{
    write ("B.json", kDefaultsJson);
    write ("a.json", kDefaultsJson);
    write ("C.JSON", kDefaultsJson);
    write ("notes.txt", "x");
    write ("__default__.json", kDefaultsJson);
    write ("__scratch.json", kDefaultsJson);
    write (".hidden.json", kDefaultsJson);
    AppPreferences prefs (folder);
    // Code point order puts '.' (2E) before 'B' (42) before 'a' (61), where an alphabetical sort
    // would mix the cases. "C.JSON" is missing because the extension must match in case, and both
    // names starting with two underscores are held back.
    EXPECT_EQ (prefs.savedPresets, (std::vector<std::string> { ".hidden", "B", "a" }));
}

TEST_F (PresetsFolder, SaveListApplyDelete)
{
    AppPreferences prefs (folder);
    CapturePreset current = unusualPreset();
    std::vector<CapturePreset> applied;
    // Captured by reference, so the change to current between the two saves reaches the second
    // preset.
    prefs.captureState = [&current] { return current; };
    prefs.applyState = [&applied] (const CapturePreset& p) { applied.push_back (p); };

    prefs.savePresetAs ("Film");
    current.studioName = "Other";
    prefs.savePresetAs ("Broadcast");
    EXPECT_EQ (prefs.savedPresets, (std::vector<std::string> { "Broadcast", "Film" }));
    // Saving under a name also makes that preset the active one.
    EXPECT_EQ (prefs.activePresetName, std::optional<std::string> ("Broadcast"));
    EXPECT_FALSE (folder.getChildFile ("__default__.json").exists());   // saving a named preset leaves the state alone

    ASSERT_TRUE (prefs.applyPreset ("Film"));
    ASSERT_EQ (applied.size(), 1u);
    // Film was saved before the studio name changed, so the values applied must be those from the
    // file, not the current ones.
    EXPECT_TRUE (applied[0] == unusualPreset());
    EXPECT_EQ (prefs.activePresetName, std::optional<std::string> ("Film"));
    // The texts are identical because both files come from the same preset through the same
    // encoder. No message loop runs here, so the write cannot have waited for the debounce.
    EXPECT_EQ (read ("__default__.json"), read ("Film.json"));   // at once the automatic state

    prefs.deletePreset ("Broadcast");   // not the active one
    EXPECT_EQ (prefs.activePresetName, std::optional<std::string> ("Film"));
    // Deleting the active preset clears the active name; deleting Broadcast above left it alone.
    prefs.deletePreset ("Film");
    EXPECT_FALSE (prefs.activePresetName.has_value());
    EXPECT_TRUE (prefs.savedPresets.empty());
    // With the file gone the call reports failure and does not invoke applyState, so the count
    // stays at one.
    EXPECT_FALSE (prefs.applyPreset ("Film"));
    EXPECT_EQ (applied.size(), 1u);

    // A name beginning with two underscores is written but never listed; "__default__" is the
    // automatic state itself.
    prefs.savePresetAs ("__default__");
    EXPECT_TRUE (prefs.savedPresets.empty());
    EXPECT_EQ (*decodeCapturePreset (read ("__default__.json")), current);
}

TEST_F (PresetsFolder, ADamagedPresetIsRefusedWithAMessageAndNothingIsLost)
{
    write ("Good.json", kDefaultsJson);
    AppPreferences prefs (folder);
    std::vector<std::string> logged;
    prefs.log = [&logged] (const std::string& line) { logged.push_back (line); };
    int applications = 0;
    prefs.captureState = [] { return CapturePreset {}; };
    prefs.applyState = [&applications] (const CapturePreset&) { ++applications; };
    // A good preset goes first so that there is an active name and an automatic state for the
    // refusals to leave unchanged.
    ASSERT_TRUE (prefs.applyPreset ("Good"));
    const auto automaticBefore = read ("__default__.json");

    const juce::String damaged = juce::String (kDefaultsJson).replace ("\"meterChannelCount\":12", "\"meterChannelCount\":999");
    write ("Damaged.json", damaged);
    // Forty characters end inside the channel map, right after "[0,1,", so the text breaks off in
    // the middle of an array.
    write ("Truncated.json", juce::String (kDefaultsJson).substring (0, 40));
    // The files were written past the preferences object, so its list has to be read again.
    prefs.reloadPresets();
    for (const char* name : { "Damaged", "Truncated" })
    {
        EXPECT_FALSE (prefs.applyPreset (name));
        ASSERT_FALSE (logged.empty());
        EXPECT_NE (logged.back().find (std::string ("\"") + name + "\" refused"), std::string::npos) << logged.back();
    }
    // The first line logged belongs to Damaged, which also shows that applying Good logged
    // nothing.
    EXPECT_NE (logged[0].find ("meterChannelCount"), std::string::npos) << logged[0];
    EXPECT_EQ (applications, 1);
    EXPECT_EQ (prefs.activePresetName, std::optional<std::string> ("Good"));
    EXPECT_EQ (read ("__default__.json"), automaticBefore);
    EXPECT_EQ (read ("Damaged.json"), damaged);   // the file itself is kept for the user
    // Listing goes by file name alone: damaged presets stay visible and are found out when
    // applied.
    EXPECT_EQ (prefs.savedPresets, (std::vector<std::string> { "Damaged", "Good", "Truncated" }));
}

TEST_F (PresetsFolder, NamesThatWouldLeaveTheFolderWriteNothing)
{
    // The place "../escaped" would resolve to. A leftover from an earlier run is deleted first, or
    // the check below would fail for the wrong reason.
    const auto outside = folder.getParentDirectory().getChildFile ("escaped.json");
    outside.deleteFile();
    AppPreferences prefs (folder);
    std::vector<std::string> logged;
    prefs.log = [&logged] (const std::string& line) { logged.push_back (line); };
    prefs.captureState = [] { return CapturePreset {}; };
    for (const std::string name : { "../escaped", "sub/escaped", "..", "bad\x01name" })
        prefs.savePresetAs (name);
    EXPECT_FALSE (outside.exists());
    // Counts directories too, so "sub/escaped" must not have created its subfolder either.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    // One line for each of the four names, so no refusal is silent.
    EXPECT_EQ (logged.size(), 4u);
    EXPECT_FALSE (prefs.activePresetName.has_value());
    prefs.deletePreset ("../" + folder.getFileName().toStdString());   // never reaches the folder itself
    EXPECT_TRUE (folder.isDirectory());
}

// JUCE takes a path that begins with a tilde as absolute, under a home directory. A plain child
// lookup would therefore leave the presets folder, and the parent of each resulting file is
// checked for that.
TEST_F (PresetsFolder, ANameBeginningWithATildeIsAFileInTheFolderLikeAnyOther)
{
    AppPreferences prefs (folder);
    CapturePreset p;
    p.studioName = "Tilde";
    for (const std::string name : { "~", "~mix", "~root" })
    {
        const auto file = prefs.fileForPreset (name);
        ASSERT_TRUE (file.has_value());
        EXPECT_EQ (file->getParentDirectory(), folder) << name;
        ASSERT_TRUE (prefs.savePreset (p, name)) << name;
    }
    // Counted in the folder itself, so three successful saves that went elsewhere would still be
    // noticed.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
    prefs.reloadPresets();
    EXPECT_EQ (prefs.savedPresets, (std::vector<std::string> { "~", "~mix", "~root" }));
    CapturePreset applied;
    prefs.applyState = [&applied] (const CapturePreset& q) { applied = q; };
    EXPECT_TRUE (prefs.applyPreset ("~mix"));
    EXPECT_EQ (applied, p);
    prefs.deletePreset ("~mix");
    EXPECT_FALSE (folder.getChildFile ("~mix.json").exists());
}

TEST_F (PresetsFolder, FileNamesThatAreNoUtf8AreNotListed)
{
    // Made as bytes, as another program could: a cut sequence, overlong '.', a surrogate, then
    // names that are fine.
    for (const std::string name : { "\xf6.json", "\xf6.", "a\xc0\xae.json", "\xed\xa0\x80.json", "ok.json", "B\xc3\xbchne.json" })
    {
        // A standard stream takes the path as bytes, so names that are not valid UTF-8 reach the
        // file system unchanged.
        std::ofstream file (folder.getFullPathName().toStdString() + "/" + name);
        file << kDefaultsJson;
        ASSERT_TRUE (file.good()) << name;
    }
    AppPreferences prefs (folder);
    EXPECT_EQ (prefs.savedPresets, (std::vector<std::string> { "B\xc3\xbchne", "ok" }));
}

// Each change starts its own half-second wait, and a wait that ends after a newer change has come
// in must do nothing. The write is thus counted from the last change, and the state is collected
// once for the whole burst.
TEST_F (PresetsFolder, ABurstOfChangesWritesTheAutomaticStateOnceHalfASecondAfterTheLast)
{
    using Clock = std::chrono::steady_clock;
    AppPreferences prefs (folder);
    int collected = 0;
    Clock::time_point collectedAt;
    prefs.captureState = [&collected, &collectedAt] {
        ++collected;
        // Noted at the moment of collection, so neither the file write nor the polling below adds
        // to the measured delay.
        collectedAt = Clock::now();
        CapturePreset p;
        p.updateRateHz = 42;
        return p;
    };
    // Ten changes 40 ms apart, the first's half second ending after the last. The main queue
    // runs only afterwards, so they are one burst however late a busy machine wakes this
    // thread; the debounces that end earlier are then stale.
    Clock::time_point lastChange;
    // Nine pauses of 40 ms make 360 ms, less than the half second, so the first wait is still open
    // when the last change arrives.
    for (int i = 0; i < 10; ++i)
    {
        if (i > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (40));
        // Taken before the call, so the measured gap can be longer than the real wait but not
        // shorter, and the lower bound below cannot fail through timing noise.
        lastChange = Clock::now();
        prefs.captureStateChanged();
    }
    // The loop above sleeps without dispatching, so no debounce has had a chance to run yet.
    EXPECT_EQ (prefs.automaticStateWrites, 0);

    // The write, timed by when the state was collected for it (the deadline only catches a hang):
    // not before half a second after the last change. By then every earlier debounce has run.
    const auto deadline = Clock::now() + std::chrono::seconds (20);
    // Short turns of the loop end the wait soon after the write.
    while (prefs.automaticStateWrites == 0 && Clock::now() < deadline)
        pump (5);
    ASSERT_EQ (prefs.automaticStateWrites, 1);
    EXPECT_GE (std::chrono::duration<double> (collectedAt - lastChange).count(), AppPreferences::kDebounceSeconds);
    // The stale waits must not even ask for the state; a second collection would show here
    // although nothing more was written.
    EXPECT_EQ (collected, 1);
    EXPECT_EQ (decodeCapturePreset (read ("__default__.json"))->updateRateHz, 42.0);
}
} // namespace
