/*
 * Checks the link protocol through direct function calls: announcements are built from fields and
 * parsed back, registration messages are turned into decisions, and beacon files are written and
 * removed on disk. The message builders are compared with exact strings, so a change of key order
 * or spacing fails here. The current client is passed to each registration decision as an
 * argument, so no case depends on the one before it. The beacon tests work below a temporary home
 * folder that is made and deleted around each test.
 */
#include "link/Announce.h"
#include "link/BeaconFile.h"
#include "link/Registration.h"

#include <gtest/gtest.h>

#include <vector>

#include <sys/stat.h>

namespace zv::link
{
namespace
{
TEST (AnnounceMessage, KeysInOrderWithEscapedDeviceText)
{
    AnnounceFields fields;
    fields.deviceWord = "Reaper";
    fields.studioName = "Studio B";
    fields.ip = "192.168.1.20";
    fields.port = 5001;
    fields.shmem = true;
    EXPECT_EQ (buildAnnounceMessage (fields),
               R"({"type":"announce","device":"Reaper [Studio B]","ip":"192.168.1.20","port":5001,"shmem":true})");

    fields.studioName = "Room \"A\" \\ 2";
    // With shmem false the key is left out rather than written as false, so the expected text ends
    // after the port.
    fields.shmem = false;
    const auto text = buildAnnounceMessage (fields);
    EXPECT_EQ (text, R"({"type":"announce","device":"Reaper [Room \"A\" \\ 2]","ip":"192.168.1.20","port":5001})");

    // A studio name that tries to add keys stays inside the device text.
    fields.studioName = R"(x","port":1,"y":")";
    // This object is reused by the parses below, so a successful parse has to overwrite what the
    // last one left: shmem is false after this message and must be true after the capture's.
    AnnounceInfo info;
    ASSERT_TRUE (parseAnnounceMessage (buildAnnounceMessage (fields), info));
    // 5001 is still the value set for the first message. The name carries "port":1, so a 1 here
    // would mean its quotes had ended the device text early.
    EXPECT_EQ (info.port, 5001);
    EXPECT_FALSE (info.shmem);

    AnnounceFields capture;
    capture.deviceWord = "ZelvorinCapture";
    capture.studioName = "Mix";
    capture.style = DeviceNameStyle::spaced;
    capture.ip = "127.0.0.1";
    capture.shmem = true;
    ASSERT_TRUE (parseAnnounceMessage (buildAnnounceMessage (capture), info));
    EXPECT_EQ (info.device, "ZelvorinCapture Mix");
    EXPECT_EQ (info.ip, "127.0.0.1");
    // No port was assigned to capture, so this pins the default that comes through building and
    // parsing.
    EXPECT_EQ (info.port, 5000);
    EXPECT_TRUE (info.shmem);

    // Without a studio name the device word stands alone, with no trailing space from the spaced
    // style.
    capture.studioName.clear();
    EXPECT_EQ (announceDeviceName (capture), "ZelvorinCapture");

    // Three refusals: another message type, a port of 0, and an object without its closing brace.
    EXPECT_FALSE (parseAnnounceMessage (R"({"type":"register_client","port":5000})", info));
    EXPECT_FALSE (parseAnnounceMessage (R"({"type":"announce","port":0})", info));
    EXPECT_FALSE (parseAnnounceMessage (R"({"type":"announce")", info));
}

TEST (AnnounceMessage, StudioNamesReadBackWhateverTheyHoldInBothStyles)
{
    // Names that carry a key's text, quotes, a backslash or the start of another member: each
    // comes back in the device text as written, and the flags and the port stay the sender's.
    const char* const names[] = { "\"shmem", "x\"shmem", "\"shmem\":true", "\"shmem\":false,\"port\":1", "\"port\":1",
                                  "Room \"A\" \\ 2", "\\", "\"", "x\",\"shmem\":true,\"y\":\"", "Bühne 2" };
    // Two styles, ten names and both flag values give 40 messages. The flag is tried both ways
    // because a name holding "shmem":true could only be caught when the sender's flag is false,
    // and the reverse.
    for (const auto style : { DeviceNameStyle::spaced, DeviceNameStyle::bracketed })
        for (const char* name : names)
            for (const bool shmem : { false, true })
            {
                AnnounceFields fields;
                fields.deviceWord = style == DeviceNameStyle::spaced ? "ZelvorinCapture" : "Reaper";
                fields.studioName = name;
                fields.style = style;
                fields.ip = "127.0.0.1";
                // 5003 is neither the default 5000 nor the 1 that some names carry, so a port
                // taken from either place fails the check.
                fields.port = 5003;
                fields.shmem = shmem;
                // Made anew for each message, so a field the parser leaves unset cannot pass with
                // the previous message's value.
                AnnounceInfo info;
                const auto text = buildAnnounceMessage (fields);
                ASSERT_TRUE (parseAnnounceMessage (text, info)) << text;
                // Compared with the unescaped device name, which must survive escaping and parsing
                // unchanged. The layout of the two styles is pinned by the literal texts in the
                // test above.
                EXPECT_EQ (info.device, announceDeviceName (fields)) << text;
                EXPECT_EQ (info.shmem, shmem) << text;
                EXPECT_EQ (info.port, 5003) << text;
                EXPECT_EQ (info.ip, "127.0.0.1") << text;
            }
}

TEST (AnnounceMessage, DeviceWordOfTheHost)
{
    using H = juce::PluginHostType;
    struct Case
    {
        H::HostType type;
        const char* description;
        bool proTools;
        bool mediaComposer;
        const char* word;
    };
    // The mediaComposer flag gives its word even for UnknownHost. Maker and version are dropped,
    // so "Steinberg Cubase 10" becomes "Cubase", and a known host can still get the general word,
    // as Wavelab and Ardour do with "DAW".
    const Case cases[] = {
        { H::AvidProTools, "ProTools", true, false, "ProTools" },
        { H::UnknownHost, "Unknown", false, true, "MediaComposer" },
        { H::AbletonLive11, "Ableton Live 11", false, false, "Ableton" },
        { H::AppleLogic, "Apple Logic", false, false, "Logic" },
        { H::Reaper, "Reaper", false, false, "Reaper" },
        { H::SteinbergCubase10, "Steinberg Cubase 10", false, false, "Cubase" },
        { H::SteinbergNuendoGeneric, "Steinberg Nuendo", false, false, "Nuendo" },
        { H::SteinbergWavelabGeneric, "Steinberg Wavelab", false, false, "DAW" },
        { H::DaVinciResolve, "DaVinci Resolve", false, false, "Resolve" },
        { H::AdobePremierePro, "Adobe Premiere", false, false, "Premiere" },
        { H::TracktionWaveform, "Tracktion Waveform", false, false, "Waveform" },
        { H::Ardour, "Ardour", false, false, "DAW" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (deviceWordForHost (c.type, c.description, c.proTools, c.mediaComposer), c.word) << c.description;
}

// One row of the decision table: a message, its sender, whether a client is registered already,
// and the expected outcome. Rows with another action fill the accept and reject fields with "" and
// 0, which the loop does not compare.
struct RegistrationCase
{
    const char* name;
    const char* message;
    const char* senderIp;
    // The port the message came from, which is separate from the data port the client asks for; a
    // rejection goes to this port plus 2.
    int senderPort;
    bool clientRegistered;    // 127.0.0.1 with data port 7000
    RegistrationAction action;
    const char* clientIp;     // accept
    int clientPort;           // accept
    const char* reply;        // reject: expected reply (empty: none)
};

const CurrentClient none {};
const CurrentClient registered { true, "127.0.0.1", 7000 };

TEST (Registration, DecisionsOfThePlugIn)
{
    // An absent or empty client_ip means the sender's address; otherwise it must match that
    // address as text, so "localhost" is refused even from 127.0.0.1. A port P needs P + 2 to be a
    // valid port too: 65533 + 2 = 65535 fits, 65534 + 2 = 65536 does not. While a client is
    // registered, another address is busy, but the same address may move to a new port, as from
    // 7000 to 7100.
    const RegistrationCase cases[] = {
        { "no client_ip: the sender's address", R"({"type":"register_client","client_port":7000,"name":"Desk"})",
          "127.0.0.1", 40000, false, RegistrationAction::accept, "127.0.0.1", 7000, "" },
        { "client_ip equal to the sender", R"({"type":"register_client","client_ip":"127.0.0.2","client_port":7000})",
          "127.0.0.2", 40000, false, RegistrationAction::accept, "127.0.0.2", 7000, "" },
        { "empty client_ip", R"({"type":"register_client","client_ip":"","client_port":7000})",
          "127.0.0.1", 40000, false, RegistrationAction::accept, "127.0.0.1", 7000, "" },
        { "port read up to the brace", R"({"type":"register_client","client_port":65533})",
          "127.0.0.1", 40000, false, RegistrationAction::accept, "127.0.0.1", 65533, "" },
        { "client_ip of another machine", R"({"type":"register_client","client_ip":"10.1.2.3","client_port":7000})",
          "127.0.0.1", 40000, false, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"address_mismatch"})" },
        { "client_ip as a host name", R"({"type":"register_client","client_ip":"localhost","client_port":7000})",
          "127.0.0.1", 40000, false, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"address_mismatch"})" },
        { "quoted port", R"({"type":"register_client","client_port":"7000"})",
          "127.0.0.1", 40000, false, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"invalid"})" },
        { "no room for P + 2", R"({"type":"register_client","client_port":65534})",
          "127.0.0.1", 40000, false, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"invalid"})" },
        { "negative port", R"({"type":"register_client","client_port":-1})",
          "127.0.0.1", 40000, false, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"invalid"})" },
        { "missing port", R"({"type":"register_client"})",
          "127.0.0.1", 40000, false, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"invalid"})" },
        { "second client while one is registered", R"({"type":"register_client","client_port":8000})",
          "127.0.0.2", 41000, true, RegistrationAction::reject, "", 0,
          R"({"type":"registration_rejected","reason":"busy"})" },
        { "the same client again with another port", R"({"type":"register_client","client_port":7100})",
          "127.0.0.1", 40000, true, RegistrationAction::accept, "127.0.0.1", 7100, "" },
        { "rejection to a source port without P + 2", R"({"type":"register_client","client_port":8000})",
          "127.0.0.2", 65534, true, RegistrationAction::reject, "", 0, "" },
        { "unregistration from the client", R"({"type":"unregister_client"})",
          "127.0.0.1", 40000, true, RegistrationAction::unregister, "", 0, "" },
        { "unregistration from another address", R"({"type":"unregister_client"})",
          "127.0.0.2", 40000, true, RegistrationAction::ignore, "", 0, "" },
        { "unregistration without a client", R"({"type":"unregister_client"})",
          "127.0.0.1", 40000, false, RegistrationAction::ignore, "", 0, "" },
        { "the type decides, not a name", R"({"type":"register_client","client_port":7000,"name":"unregister_client"})",
          "127.0.0.1", 40000, false, RegistrationAction::accept, "127.0.0.1", 7000, "" },
        { "no type", R"({"register_client":1,"client_port":7000})",
          "127.0.0.1", 40000, false, RegistrationAction::ignore, "", 0, "" },
        { "not JSON", "\x01\x02garbage", "127.0.0.1", 40000, false, RegistrationAction::ignore, "", 0, "" },
        { "sender without an IPv4 address", R"({"type":"register_client","client_port":7000})",
          "", 0, false, RegistrationAction::ignore, "", 0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const Endpoint sender { c.senderIp, c.senderPort };
        const auto decision = evaluateRegistration (c.message, sender, c.clientRegistered ? registered : none);
        EXPECT_EQ (decision.action, c.action);
        // Expected for every outcome, so an ignored message, which has no reply, still leaves a
        // text that explains it.
        EXPECT_FALSE (decision.note.empty());
        if (c.action == RegistrationAction::accept)
        {
            EXPECT_EQ (decision.clientIp, c.clientIp);
            EXPECT_EQ (decision.clientPort, c.clientPort);
        }
        if (c.action == RegistrationAction::reject)
        {
            // An empty expected reply means a silent rejection. That is the row with source port
            // 65534, where the reply would need port 65536; it skips the destination checks below.
            // A sender on 40000 is answered on 40002.
            EXPECT_EQ (decision.reply, c.reply);
            if (! decision.reply.empty())
            {
                EXPECT_EQ (decision.replyTo.ip, c.senderIp);
                EXPECT_EQ (decision.replyTo.port, c.senderPort + 2);
            }
        }
    }
}

TEST (Registration, NamesAndReRegistration)
{
    // Without a name in the message the client is called "Client", and with nobody registered it
    // cannot be the same client.
    auto decision = evaluateRegistration (R"({"type":"register_client","client_port":7000})", { "127.0.0.1", 1 }, none);
    EXPECT_EQ (decision.clientName, "Client");
    EXPECT_FALSE (decision.sameClient);

    decision = evaluateRegistration (R"({"type":"register_client","client_port":7000,"name":"Desk \"2\""})",
                                     { "127.0.0.1", 1 }, registered);
    // The name is read up to the first quote character, so it ends at the quote before the 2 and
    // keeps the backslash in front of it.
    EXPECT_EQ (decision.clientName, "Desk \\");
    EXPECT_TRUE (decision.sameClient);
}

TEST (Registration, CaptureRulesReplaceTheClientAndDefaultThePort)
{
    // Passed as the fourth argument; the calls above leave it out and get the plug-in's rules. The
    // first message below comes from a second address while a client is registered, which those
    // rules answer with "busy".
    const auto rules = RegistrationRules::capture();

    // Neither port nor name is given. These rules fill in 6000 and "Meter", where the plug-in's
    // rules reject the missing port as invalid.
    auto decision = evaluateRegistration (R"({"type":"register_client"})", { "127.0.0.2", 1 }, registered, rules);
    EXPECT_EQ (decision.action, RegistrationAction::accept);
    EXPECT_EQ (decision.clientIp, "127.0.0.2");
    EXPECT_EQ (decision.clientPort, 6000);
    EXPECT_EQ (decision.clientName, "Meter");

    // This text is not a JSON object and has no type key, yet it is accepted, so a change to
    // strict parsing under these rules would show here.
    decision = evaluateRegistration (R"(x "register_client" "client_port":7000)", { "127.0.0.2", 1 }, none, rules);
    EXPECT_EQ (decision.action, RegistrationAction::accept);

    // A missing port and a port of 0 are different cases: the first gets the default, the second
    // is refused.
    decision = evaluateRegistration (R"({"type":"register_client","client_port":0})", { "127.0.0.2", 1 }, none, rules);
    EXPECT_EQ (decision.action, RegistrationAction::reject);

    // A number with letters behind it gives the default 6000, not its leading 12.
    decision = evaluateRegistration (R"({"type":"register_client","client_port":12abc})", { "127.0.0.2", 1 }, none, rules);
    EXPECT_EQ (decision.clientPort, 6000);

    // The address rule holds here as well: a client_ip other than the sender's is refused.
    decision = evaluateRegistration (R"({"type":"register_client","client_ip":"10.0.0.9","client_port":7000})",
                                     { "127.0.0.2", 1 }, none, rules);
    EXPECT_EQ (decision.action, RegistrationAction::reject);
}

TEST (RegistrationMessages, ClientSideAndReplies)
{
    // The port is written as a bare number, because the plug-in's rules reject a quoted one.
    EXPECT_EQ (registerClientMessage (7000, "probe"), R"({"type":"register_client","client_port":7000,"name":"probe"})");
    // The optional address goes between the type and the port. Without it the key is absent, and
    // the receiver uses the sender's address.
    EXPECT_EQ (registerClientMessage (7000, "p", "127.0.0.1"),
               R"({"type":"register_client","client_ip":"127.0.0.1","client_port":7000,"name":"p"})");
    EXPECT_EQ (unregisterClientMessage(), R"({"type":"unregister_client"})");
    EXPECT_EQ (disconnectAckMessage(), R"({"type":"disconnect_ack"})");
}

// Gives each test an empty folder in place of the user's home, so beacon files of running meters
// are neither counted nor changed.
class BeaconFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name; nothing exists on disk until the folder is
        // created on the next line.
        home = juce::File::createTempFile ("home");
        ASSERT_TRUE (home.createDirectory().wasOk());
    }
    void TearDown() override { home.deleteRecursively(); }

    juce::File home;
};

TEST_F (BeaconFileTest, WrittenPerPortReplacedAndRemoved)
{
    const auto first = beaconFile (home, 5000);
    const auto second = beaconFile (home, 5001);
    // The port is part of the file name, which is what lets two meters under one home keep
    // separate files.
    EXPECT_EQ (first.getFullPathName(),
               home.getFullPathName() + "/Library/Preferences/Halvexon/zelvorin_beacon_5000.json");

    ASSERT_TRUE (writeBeaconFile (first, R"({"type":"announce","port":5000})"));
    ASSERT_TRUE (writeBeaconFile (second, R"({"type":"announce","port":5001})"));
    // A second write to the same path must replace the text as a whole, not append to it.
    ASSERT_TRUE (writeBeaconFile (first, R"({"type":"announce","port":5000,"shmem":true})"));
    EXPECT_EQ (first.loadFileAsString(), R"({"type":"announce","port":5000,"shmem":true})");

    // No temporary file is left behind; both meters' files are found.
    const auto found = findBeaconFiles (beaconFolder (home));
    ASSERT_EQ (found.size(), 2u);
    // Counts every file in the folder, so a leftover under a name that findBeaconFiles passes over
    // would still make it three.
    EXPECT_EQ (beaconFolder (home).getNumberOfChildFiles (juce::File::findFiles, "*"), 2);

    // Closing one meter leaves the other's file alone.
    EXPECT_TRUE (removeBeaconFile (first));
    EXPECT_FALSE (first.exists());
    EXPECT_TRUE (second.existsAsFile());
    // Removing a file that is already gone counts as success, so a caller may remove twice.
    EXPECT_TRUE (removeBeaconFile (first));
}

TEST_F (BeaconFileTest, FoldersAreMadeOwnerOnlyWhateverTheUmask)
{
    // The home folder exists (as it does); every folder below it is made by the writer.
    struct Case
    {
        mode_t umask;
        const char* what;
    };
    // A umask clears bits from the mode asked for at creation. With 000 a careless 0777 would stay
    // as it is, with 022 it would become 0755, and with 777 even a requested 0700 would become 0,
    // so the final mode has to be ensured in some other way than by the creation mode alone.
    for (const auto& c : { Case { 0000, "umask 000" }, Case { 0022, "umask 022" }, Case { 0777, "umask 777" } })
    {
        // Each round starts without the folders, because existing ones keep their mode and would
        // hide the effect of this round's umask.
        home.getChildFile ("Library").deleteRecursively();
        // The umask belongs to the whole process, so it is put back right after the write, before
        // an assertion can leave the test with 777 still in force.
        const auto previous = ::umask (c.umask);
        const bool written = writeBeaconFile (beaconFile (home, 5000), "{}");
        ::umask (previous);
        ASSERT_TRUE (written) << c.what;
        for (const char* sub : { "Library", "Library/Preferences", "Library/Preferences/Halvexon" })
        {
            struct stat st {};
            ASSERT_EQ (::stat (home.getChildFile (sub).getFullPathName().toRawUTF8(), &st), 0) << c.what << " " << sub;
            // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so
            // a stray one of those fails the check too.
            EXPECT_EQ (st.st_mode & 07777, 0700u) << c.what << " " << sub;
        }
    }

    // A folder that exists is left as it is.
    ASSERT_EQ (::chmod (beaconFolder (home).getFullPathName().toRawUTF8(), 0750), 0);
    // Another port makes this a new file in an existing folder. The mode 0750 differs from the
    // writer's own 0700, so a writer that reset it would be noticed.
    ASSERT_TRUE (writeBeaconFile (beaconFile (home, 5001), "{}"));
    struct stat st {};
    ASSERT_EQ (::stat (beaconFolder (home).getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ (st.st_mode & 07777, 0750u);
}

TEST_F (BeaconFileTest, AFolderThatCannotBeCreatedIsReported)
{
    // A file where the folder should be.
    ASSERT_TRUE (home.getChildFile ("Library").replaceWithText ("not a folder"));
    // Library cannot be created as a folder while a file has that name, and the caller must learn
    // of it through the false result.
    EXPECT_FALSE (writeBeaconFile (beaconFile (home, 5000), "{}"));
}
} // namespace
} // namespace zv::link
