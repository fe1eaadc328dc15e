// The editor's controls: the manual connection and Disconnect, the parameters behind the combo
// boxes, the meter's name and the interface list.
#include "tests/editor/EditorHarness.h"

#include "platform/net/UdpSocket.h"
#include "plugin_ui/EditorText.h"
#include "shared/MeterProtocol.h"

#include <gtest/gtest.h>

using namespace zv::test;
using zv::platform::net::UdpSocket;

namespace
{
using Datagram = std::vector<uint8_t>;

/** Datagrams that arrive on a socket while the message loop runs: for a time, or, given
    `wanted`, until one of them is wanted (the time then only catches a hang). */
std::vector<Datagram> collect (UdpSocket& socket, int milliseconds, const std::function<bool (const Datagram&)>& wanted = {})
{
    // Kept across passes: the caller also gets what arrived before the match, and a caller that
    // runs out of time can still report how much came.
    std::vector<Datagram> got;
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
    while (juce::Time::getMillisecondCounter() < end)
    {
        dispatchFor (10);
        uint8_t buffer[2048];
        // One pass takes everything queued; the first read that yields no datagram ends it and
        // lets the message loop run again.
        for (;;)
        {
            const auto read = socket.receive (buffer, sizeof (buffer));
            if (read.status != UdpSocket::ReadResult::Status::datagram)
                break;
            got.emplace_back (buffer, buffer + read.bytes);
        }
        // Tried only after the queue is drained, so datagrams that follow the match in the same
        // burst are returned too. With an empty `wanted` the loop runs its full time.
        if (wanted && std::any_of (got.begin(), got.end(), wanted))
            break;
    }
    return got;
}

std::string text (const std::vector<uint8_t>& bytes)
{
    return { bytes.begin(), bytes.end() };
}
} // namespace

// The refused inputs come first, while no client has been registered, so the unset flag and the
// empty address after each one show that the click left the processor alone.
TEST (EditorControls, ManualConnectionChecksAddressAndPort)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();

    struct Case
    {
        const char* ip;
        const char* port;
        const char* status;
        juce::uint32 colour;
    };
    const juce::uint32 red = 0xffff0000;
    // An empty port text reads as 0 and is refused like "0". 65534 is a valid UDP port but is
    // refused as well: the acknowledgement port lies two above the client's port, and 65534 + 2 =
    // 65536 is past the last port, 65535.
    for (const auto& c : std::vector<Case> { { "", "9000", "Invalid IP address", red },
                                             { "127.0.0.1", "0", "Invalid port", red },
                                             { "127.0.0.1", "", "Invalid port", red },
                                             { "127.0.0.1", "65534", "Invalid port", red },
                                             { "127.0.0.1", "65536", "Invalid port", red },
                                             { "127.0.0.1", "99999", "Invalid port", red } })
    {
        // The texts are set without a change notification and the click handler is called
        // directly, so the status label can be checked without running the message loop.
        e.ipEditor.setText (c.ip, false);
        e.portEditor.setText (c.port, false);
        e.connectButton.onClick();
        EXPECT_EQ (e.connectionStatusLabel.getText(), c.status) << c.ip << ":" << c.port;
        EXPECT_EQ (e.connectionStatusLabel.findColour (juce::Label::textColourId), juce::Colour (c.colour)) << c.port;
        EXPECT_FALSE (p.clientRegistered) << "nothing changes: " << c.ip << ":" << c.port;
        EXPECT_TRUE (p.clientIP.isEmpty());
    }

    // A valid one: the stream goes there at once, and the refresh then shows the client.
    UdpSocket client;
    // Bound before the click, so that the first packets sent to port 9000 find a socket and wait
    // in its queue until collect() reads them.
    ASSERT_TRUE (client.bind ("127.0.0.1", 9000));
    e.ipEditor.setText ("127.0.0.1", false);
    e.portEditor.setText ("9000", false);
    e.connectButton.onClick();
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Connected to 127.0.0.1:9000");
    EXPECT_EQ (e.connectionStatusLabel.findColour (juce::Label::textColourId), juce::Colour (0xff008000));
    EXPECT_TRUE (p.clientRegistered);
    EXPECT_EQ (p.clientIP, "127.0.0.1");
    EXPECT_EQ (p.clientPort, 9000);

    // Only the first byte is compared, and an empty datagram is ruled out before it is read. Other
    // kinds of datagram may arrive on the same socket without failing the test.
    const auto isMeterPacket = [] (const Datagram& b) { return ! b.empty() && b[0] == zv::proto::kMeterPairBase; };
    const auto packets = collect (client, 20000, isMeterPacket);
    EXPECT_TRUE (std::any_of (packets.begin(), packets.end(), isMeterPacket)) << packets.size() << " datagrams, none a meter packet";

    // The click itself wrote the long status text; the refresh replaces it with the short one and
    // moves the address to the client label.
    s.refresh();
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Connected");
    EXPECT_EQ (e.clientLabel.getText(), "127.0.0.1:9000");

    // The highest port that leaves room for the control and acknowledgement ports.
    e.portEditor.setText ("65533", false);
    // Connecting again without a disconnect replaces the client: the port goes from 9000 to 65533.
    // No socket listens there, so only the editor's and the processor's state are checked.
    e.connectButton.onClick();
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Connected to 127.0.0.1:65533");
    EXPECT_EQ (p.clientPort, 65533);
}

TEST (EditorControls, DisconnectTellsTheClientAndGivesBackTheInterfaceChoice)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();

    UdpSocket data, acks;
    // Port 0 lets the system pick a free port. The second socket has no such choice: it must sit
    // exactly two above, so with data on 40000 the acknowledgement is expected on 40002.
    ASSERT_TRUE (data.bind ("127.0.0.1", 0));
    const int port = data.localPort();
    ASSERT_TRUE (acks.bind ("127.0.0.1", port + 2)) << "acknowledgement port of the client";

    e.ipEditor.setText ("127.0.0.1", false);
    e.portEditor.setText (juce::String (port), false);
    e.connectButton.onClick();
    s.refresh();
    // While a client is registered the interface choice is locked and only Disconnect is open; the
    // checks after the disconnect expect the reverse.
    EXPECT_TRUE (e.disconnectButton.isEnabled());
    EXPECT_FALSE (e.interfaceCombo.isEnabled());
    EXPECT_FALSE (e.refreshInterfacesButton.isEnabled());
    collect (acks, 50); // toggle states may already be on their way

    e.disconnectButton.onClick();
    // The whole datagram must equal this text, so a change in its spacing or an added field fails
    // the test.
    const auto isDisconnectAck = [] (const Datagram& b) { return text (b) == R"({"type":"disconnect_ack"})"; };
    const auto got = collect (acks, 20000, isDisconnectAck);
    EXPECT_TRUE (std::any_of (got.begin(), got.end(), isDisconnectAck));
    EXPECT_FALSE (p.clientRegistered);

    // The processor has already dropped the client; the refresh brings the widgets into line with
    // it.
    s.refresh();
    EXPECT_FALSE (e.disconnectButton.isEnabled());
    EXPECT_TRUE (e.interfaceCombo.isEnabled());
    EXPECT_TRUE (e.interfaceCaption.isEnabled());
    EXPECT_TRUE (e.refreshInterfacesButton.isEnabled());
    EXPECT_EQ (e.connectionStatusLabel.getText(), "Waiting for client...");
    EXPECT_EQ (e.ipEditor.getText(), "");
    EXPECT_EQ (e.portEditor.getText(), juce::String (port)) << "the port is kept";
}

// A client registering while the window is open shows in it at once, without waiting for the
// next refresh.
TEST (EditorControls, RegistrationShowsInTheOpenWindow)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();

    UdpSocket client;
    ASSERT_TRUE (client.bind ("127.0.0.1", 0));
    // The client names its own receiving port in the message, which goes to the port the processor
    // has claimed. The address is not in the message, yet the window is expected to show
    // 127.0.0.1.
    const auto message = R"({"type":"register_client","client_port":)" + std::to_string (client.localPort()) + R"(,"name":"Desk"})";
    client.sendTo ("127.0.0.1", p.claimedPort, message.data(), message.size());
    ASSERT_TRUE (dispatchUntil ([&] { return p.clientRegistered; }));
    // The test calls no refresh of its own here; it only runs the message loop until both widgets
    // have followed.
    EXPECT_TRUE (dispatchUntil ([&] { return e.ipEditor.getText() == "127.0.0.1" && e.disconnectButton.isEnabled(); }));
    EXPECT_EQ (e.portEditor.getText(), juce::String (client.localPort()));
}

TEST (EditorControls, CombosSetTheirParameters)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();
    struct Case
    {
        juce::ComboBox* combo;
        const char* parameter;
    };
    for (const auto& c : std::vector<Case> { { &e.rmsWindowCombo, "rmsWindow" },
                                             { &e.gateCombo, "loudnessGatingMode" },
                                             { &e.leqModeCombo, "leqMode" } })
        for (int id : { 3, 1, 2 })
        {
            // Combo ids start at 1, since JUCE keeps 0 for "nothing selected", while parameter
            // indices start at 0: id 3 must give index 2. The synchronous notification runs the
            // handler before the next line reads the parameter.
            c.combo->setSelectedId (id, juce::sendNotificationSync);
            auto* parameter = dynamic_cast<juce::AudioParameterChoice*> (p.parameters.getParameter (c.parameter));
            ASSERT_NE (parameter, nullptr);
            EXPECT_EQ (parameter->getIndex(), id - 1) << c.parameter;
        }
    // The inner loop ends on id 2, which leaves the gate at index 1.
    EXPECT_EQ (p.gatingModeIndex.load(), 1) << "the processor follows the gate";
}

TEST (EditorControls, DisplayNameIsStoredWithoutSurroundingSpace)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& e = s.editor();
    // The order matters: "Mix Stage" comes before the blank text, so a name is stored when the
    // spaces arrive, and the check shows that blank input clears it.
    for (const auto& [typed, stored] : std::vector<std::pair<const char*, const char*>> {
             { "  Studio A \t", "Studio A" }, { "Mix Stage", "Mix Stage" }, { "   ", "" }, { "", "" } })
    {
        e.displayNameEditor.setText (typed, true);
        ASSERT_TRUE (dispatchPosted()) << "the change message";
        EXPECT_EQ (s.processor().getStudioName(), stored) << "'" << typed << "'";
    }
}

TEST (EditorControls, InterfaceListPutsTheBestAddressesFirst)
{
    using zv::ui::interfaceEntries;
    const std::vector<zv::platform::net::NetInterface> machine { { "127.0.0.1", "lo" },        { "172.20.1.4", "docker0" },
                                                                 { "192.168.1.20", "eth0" },   { "0.0.0.0", "eth2" },
                                                                 { "203.0.113.7", "eth1" },    { "10.1.2.3", "wlan0" },
                                                                 { "192.168.7.1", "eth3" } };
    const auto entries = interfaceEntries (machine, {});
    juce::StringArray labels;
    // Joined into one string, a single comparison covers the order, the labels, the priorities and
    // the absence of the dropped entries. The two entries at 85 are expected in their input order.
    for (const auto& entry : entries)
        labels.add (entry.label + "=" + juce::String (entry.priority));
    EXPECT_EQ (labels.joinIntoString ("|"),
               "wlan0  (10.1.2.3)=90|eth0  (192.168.1.20)=85|eth3  (192.168.7.1)=85|eth1  (203.0.113.7)=30|docker0  (172.20.1.4)=0");

    // Without the interfaces: the bare addresses, all alike.
    const auto fallback = interfaceEntries (std::nullopt, { "127.0.0.1", "10.0.0.9", "192.168.0.2" });
    ASSERT_EQ (fallback.size(), 2u);
    EXPECT_EQ (fallback[0].label, "(10.0.0.9)");
    EXPECT_EQ (fallback[1].priority, 30);

    // The result is whatever stands between the parentheses, trimmed. It is not checked to be an
    // address, as "recommended" shows.
    EXPECT_EQ (zv::ui::addressOfInterfaceItem ("eth0  (192.168.1.20)"), "192.168.1.20");
    EXPECT_EQ (zv::ui::addressOfInterfaceItem ("( 10.0.0.9 )"), "10.0.0.9");
    EXPECT_EQ (zv::ui::addressOfInterfaceItem ("Auto (recommended)"), "recommended");
}

// In the test's namespace there is only loopback: the list holds the automatic choice alone, and
// choosing it unpins; a pinned address that is not there leaves the automatic choice selected.
TEST (EditorControls, InterfaceChoicePinsTheMulticastInterface)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    auto& e = s.editor();
    EXPECT_EQ (e.interfaceCombo.getNumItems(), 1);
    EXPECT_EQ (e.interfaceCombo.getSelectedId(), 1);

    p.pinMulticastInterface ("10.9.9.9");
    e.refreshInterfacesButton.onClick();
    EXPECT_EQ (e.interfaceCombo.getSelectedId(), 1);
    EXPECT_EQ (p.pinnedNicAddress, "10.9.9.9") << "a refresh does not change the pin";

    // Item 1 is already selected, and JUCE sends no notification when the selection stays the
    // same, so the handler is called by hand.
    e.interfaceCombo.setSelectedId (1, juce::dontSendNotification);
    e.interfaceCombo.onChange();
    EXPECT_TRUE (p.pinnedNicAddress.isEmpty());

    // An item naming an address pins it.
    e.interfaceCombo.addItem ("eth9  (192.168.50.2)", 2);
    // This does change the selection, from 1 to 2, so the synchronous notification is enough to
    // run the handler.
    e.interfaceCombo.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (p.pinnedNicAddress, "192.168.50.2");
}

TEST (EditorControls, PortTextIsReadAsLeadingDigits)
{
    using zv::ui::portFromText;
    // Reading and range checking are separate steps: 99999 passes through the reader unchanged,
    // and the manual port check then accepts only 1 to 65533.
    EXPECT_EQ (portFromText ("9000"), 9000);
    EXPECT_EQ (portFromText ("0"), 0);
    EXPECT_EQ (portFromText (""), 0);
    EXPECT_EQ (portFromText ("12ab"), 12);
    EXPECT_EQ (portFromText (" 77"), 77);
    EXPECT_EQ (portFromText ("99999"), 99999);
    EXPECT_FALSE (zv::ui::isManualPort (0));
    EXPECT_TRUE (zv::ui::isManualPort (1));
    EXPECT_TRUE (zv::ui::isManualPort (65533));
    EXPECT_FALSE (zv::ui::isManualPort (65534));
}
