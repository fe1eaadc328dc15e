// The files the capture application and its headless engine read at every start, as a damaged
// disk, a careless script or another local user could leave them: the automatic state refused
// without reading it whole, parsing it to its depth or waiting on it, the user's file kept aside
// rather than replaced by the defaults, and the preferences folders owner-only whatever the umask.
#include "capture/app/AppPreferences.h"
#include "capture/app/CapturePreset.h"
#include "link/UserFiles.h"
#include "tests/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace zv::captureapp;

// The tests hand raw text, padded files and special file kinds to decodeCapturePreset,
// readAutomaticState and AppPreferences, then check the result, the wording of the message and
// what is left on disk. Accepted cases are built from kDefaults, the encoding of a
// default-constructed preset, so they differ from a known good text only in the part under test.
// The AutomaticStateFile fixture gives each test its own folder, and the big table test empties it
// between cases because a leftover refused file changes the name the next one gets.
const std::string kDefaults = encodeCapturePreset (CapturePreset {}).toStdString();

/** The defaults with one more member whose value nests the given depth of arrays. */
std::string withNestedMember (int depth)
{
    // The object's closing brace is cut off and put back after the new member, which relies on the
    // encoding ending in that brace. Depth 2 gives a text ending in ,"extra":[[]]} whose innermost
    // array is at level 3, since the object itself counts as level 1.
    return kDefaults.substr (0, kDefaults.size() - 1) + ",\"extra\":" + std::string (static_cast<size_t> (depth), '[')
         + std::string (static_cast<size_t> (depth), ']') + "}";
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The result 0 means
// that nothing is there: an existing entry has file type bits set and cannot give 0.
mode_t modeOf (const juce::File& f)
{
    // The keyword struct is required here, because the function stat hides the type of the same
    // name.
    struct stat st {};
    return ::lstat (f.getFullPathName().toRawUTF8(), &st) == 0 ? st.st_mode : 0;
}

TEST (PresetNesting, DepthIsBoundedBeforeParsingAndStringsDoNotCount)
{
    struct Case
    {
        std::string text;
        bool accepted;
    };
    // Far more than the 32 levels allowed, so a check that counted brackets inside strings would
    // refuse the last three rows.
    const std::string brackets (200, '[');
    // The first two rows sit on either side of the limit: 31 arrays in the object are accepted, 32
    // make 33 levels and are refused. The last two put an escaped quote before the brackets; a
    // scan that took it for the end of the string would count the 200 brackets after it.
    const Case cases[] = {
        { withNestedMember (kMaxPresetNesting - 1), true },    // the object plus 31 arrays: 32 levels
        { withNestedMember (kMaxPresetNesting), false },
        { std::string (200000, '['), false },
        { [] { std::string t; for (int i = 0; i < 100000; ++i) t += "{\"a\":"; return t; }(), false },
        // Brackets inside strings, in either of the parser's quotes, are text.
        { kDefaults.substr (0, kDefaults.size() - 1) + ",\"extra\":\"" + brackets + "\"}", true },
        { kDefaults.substr (0, kDefaults.size() - 1) + ",\"extra\":'\\'" + brackets + "'}", true },
        { kDefaults.substr (0, kDefaults.size() - 1) + ",\"extra\":\"\\\"" + brackets + "\"}", true },
    };
    for (const auto& c : cases)
    {
        std::string why;
        const auto preset = decodeCapturePreset (juce::String::fromUTF8 (c.text.data(), static_cast<int> (c.text.size())), &why);
        // Only the first 80 characters go into a failure message, as the largest case is 500000
        // characters long.
        EXPECT_EQ (preset.has_value(), c.accepted) << c.text.substr (0, 80) << " -> " << why;
        if (! c.accepted)
        {
            // The two huge texts are never closed and so are malformed as well. Comparing the
            // whole reason shows that the depth check refused them, not a later syntax error.
            EXPECT_EQ (why, "nested more than 32 levels deep") << c.text.substr (0, 80);
        }
    }
}

class AutomaticStateFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name and creates nothing, so the folder has to be
        // made separately.
        folder = juce::File::createTempFile ("automatic-state");
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File file (const char* name) const { return folder.getChildFile (name); }
    juce::File automatic() const { return file ("__default__.json"); }
    // A failed ASSERT in this helper leaves only the helper. The calling test runs on, with the
    // failure recorded.
    void writeBytes (const juce::File& f, const std::string& bytes) const
    {
        ASSERT_TRUE (f.replaceWithData (bytes.data(), bytes.size()));
    }

    juce::File folder;
};

TEST_F (AutomaticStateFile, RefusedEntriesLeaveTheDefaultsAndAreKeptAside)
{
    const std::string deep (200000, '[');
    // Trailing spaces are legal after a JSON value, so this stays a valid preset at the largest
    // size accepted. One more space makes the 1048577 bytes of the refused case.
    const std::string padded = kDefaults + std::string (kMaxPresetBytes - kDefaults.size(), ' ');   // exactly 1 MiB
    struct Case
    {
        const char* what;
        // Creates the entry under test at the given path, or leaves the path empty for the case
        // with nothing there.
        std::function<void (const juce::File&)> make;
        bool applied;
        std::string reason;          // part of the message; empty: no message
    };
    const std::vector<Case> cases {
        { "a preset", [&] (const juce::File& f) { writeBytes (f, kDefaults); }, true, "" },
        { "a preset of exactly 1 MiB", [&] (const juce::File& f) { writeBytes (f, padded); }, true, "" },
        { "nothing there", [] (const juce::File&) {}, false, "" },
        { "200k nested arrays", [&] (const juce::File& f) { writeBytes (f, deep); }, false, "nested more than 32 levels deep" },
        { "one byte over 1 MiB", [&] (const juce::File& f) { writeBytes (f, padded + " "); }, false,
          "larger than 1048576 bytes (1048577)" },
        { "an 8 GB sparse file",
          [] (const juce::File& f) {
              const int fd = ::open (f.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              ASSERT_GE (fd, 0);
              // Extends the length without writing any data, so the file takes almost no disk
              // space. The shift is done in off_t because 8 << 30 = 8589934592 does not fit an
              // int.
              ASSERT_EQ (::ftruncate (fd, off_t { 8 } << 30), 0);
              ::close (fd);
          },
          false, "larger than 1048576 bytes (8589934592)" },
        { "a link to /dev/zero", [] (const juce::File& f) { ASSERT_EQ (::symlink ("/dev/zero", f.getFullPathName().toRawUTF8()), 0); },
          false, "a symbolic link, not a file" },
        { "a link to a preset",
          [&] (const juce::File& f) {
              // The target holds a valid preset, so the refusal can only come from the entry being
              // a link. The link text is relative and resolves against the link's own folder.
              writeBytes (file ("elsewhere.txt"), kDefaults);
              ASSERT_EQ (::symlink ("elsewhere.txt", f.getFullPathName().toRawUTF8()), 0);
          },
          false, "a symbolic link, not a file" },
        { "a pipe without a writer", [] (const juce::File& f) { ASSERT_EQ (::mkfifo (f.getFullPathName().toRawUTF8(), 0600), 0); },
          false, "not a regular file" },
        { "a folder", [] (const juce::File& f) { ASSERT_TRUE (f.createDirectory()); }, false, "a folder, not a file" },
        { "not UTF-8", [&] (const juce::File& f) { writeBytes (f, "{\"studioName\":\"\xc0\xaf\"}"); }, false, "not UTF-8 text" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        folder.deleteRecursively();
        ASSERT_TRUE (folder.createDirectory());
        c.make (automatic());
        // Taken before the read, which may move the entry away. It is 0 for the case with nothing
        // there.
        const auto before = modeOf (automatic());

        const auto state = readAutomaticState (folder);
        EXPECT_EQ (state.preset.has_value(), c.applied);
        if (c.reason.empty())
        {
            // A missing file is no refusal: like an accepted one it gives no message, and only the
            // preset's presence tells the two apart.
            EXPECT_TRUE (state.message.empty()) << state.message;
            EXPECT_EQ (modeOf (automatic()), before);   // left where it is
            continue;
        }
        EXPECT_NE (state.message.find (c.reason), std::string::npos) << state.message;
        EXPECT_NE (state.message.find ("kept as __default__.refused.json"), std::string::npos) << state.message;
        // The entry itself moved aside, of the same kind; nothing is at the automatic state's name.
        EXPECT_EQ (modeOf (automatic()), 0u);
        // Only the file type bits are compared. A link that is still a link and a pipe that is
        // still a pipe show that the entry was renamed, not read and copied.
        EXPECT_EQ (modeOf (file ("__default__.refused.json")) & S_IFMT, before & S_IFMT);
        // Never listed as a preset.
        AppPreferences prefs (folder);
        prefs.log = [] (const std::string&) {};
        EXPECT_TRUE (prefs.savedPresets.empty());
    }

    // A second refusal keeps the first one's file too.
    folder.deleteRecursively();
    ASSERT_TRUE (folder.createDirectory());
    // Neither word is a preset, so both are refused; the different contents show below which file
    // went to which name.
    writeBytes (automatic(), "first");
    EXPECT_FALSE (readAutomaticState (folder).preset);
    writeBytes (automatic(), "second");
    const auto second = readAutomaticState (folder);
    EXPECT_NE (second.message.find ("kept as __default__.refused-2.json"), std::string::npos) << second.message;
    EXPECT_EQ (file ("__default__.refused.json").loadFileAsString(), "first");
    EXPECT_EQ (file ("__default__.refused-2.json").loadFileAsString(), "second");
}

TEST_F (AutomaticStateFile, NamedPresetsAreReadTheSameWayAndANamedRefusalChangesNothing)
{
    AppPreferences prefs (folder);
    std::vector<std::string> lines;
    prefs.log = [&lines] (const std::string& line) { lines.push_back (line); };
    int applied = 0;
    prefs.applyState = [&applied] (const CapturePreset&) { ++applied; };
    ASSERT_EQ (::symlink ("/dev/zero", file ("Zero.json").getFullPathName().toRawUTF8()), 0);
    // A valid automatic state lies beside the bad preset, so the last check can show that refusing
    // a named preset does not rewrite it.
    writeBytes (automatic(), kDefaults);

    EXPECT_FALSE (prefs.applyPreset ("Zero"));
    EXPECT_EQ (applied, 0);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_NE (lines[0].find ("a symbolic link, not a file"), std::string::npos) << lines[0];
    EXPECT_EQ (modeOf (file ("Zero.json")) & S_IFMT, static_cast<mode_t> (S_IFLNK));   // a named preset is not moved
    EXPECT_EQ (automatic().loadFileAsString().toStdString(), kDefaults);
}

TEST (PreferencesFolders, MadeOwnerOnlyWhateverTheUmask)
{
    const auto root = juce::File::createTempFile ("prefs-home");
    ASSERT_TRUE (root.createDirectory());
    ::chmod (root.getFullPathName().toRawUTF8(), 0755);
    // None of these four levels exists yet, so all of them have to be created by the code under
    // test.
    const auto presets = root.getChildFile ("Library/Preferences/Halvexon/Presets");

    // The umask belongs to the whole process, so the old value is kept and put back. With 0
    // nothing is masked, and the modes found below are exactly those asked for at creation.
    const auto previous = ::umask (0);
    {
        AppPreferences prefs (presets);
        prefs.log = [] (const std::string&) {};
        // EXPECT and not ASSERT, since leaving the test here would skip the call that restores the
        // umask.
        EXPECT_TRUE (prefs.savePreset (CapturePreset {}, kAutomaticStateName));
    }
    ::umask (previous);

    // The mask 07777 takes in the set-id and sticky bits too, so a folder with one of those set
    // would also fail.
    for (const char* sub : { "Library", "Library/Preferences", "Library/Preferences/Halvexon", "Library/Preferences/Halvexon/Presets" })
        EXPECT_EQ (modeOf (root.getChildFile (sub)) & 07777, 0700u) << sub;
    EXPECT_EQ (modeOf (root) & 07777, 0755u);   // what existed stays as it was
    root.deleteRecursively();
}
} // namespace
