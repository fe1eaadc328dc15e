// Closing the window while the host keeps playing: nothing the processor, its timers, its
// registrations or the message queue do afterwards reaches the deleted editor.
#include "tests/editor/EditorHarness.h"

#include "platform/net/UdpSocket.h"

#include <gtest/gtest.h>

using namespace zv::test;
using zv::platform::net::UdpSocket;

TEST (EditorLifetime, ClosingTheWindowWhileTheHostPlaysLeavesNothingBehind)
{
    REQUIRE_DISPLAY();
    EditorSession s;
    auto& p = s.processor();
    const auto playing = tone (1000.0, -23.0, 48000.0);

    UdpSocket client;
    ASSERT_TRUE (client.bind ("127.0.0.1", 0));
    const auto registration = R"({"type":"register_client","client_port":)" + std::to_string (client.localPort()) + R"(,"name":"Desk"})";

    for (int round = 0; round < 3; ++round)
    {
        s.openEditor();
        s.editor().startTimer (ZelvorinAudioProcessorEditor::refreshIntervalMs); // as a host has it
        s.editor().onOpenDashboardClicked();
        dispatchFor (250);
        EXPECT_EQ (p.getActiveEditor(), s.ed.get());

        // A registration posts a refresh of the open window; the window closes before it runs.
        client.sendTo ("127.0.0.1", p.claimedPort, registration.data(), registration.size());
        ASSERT_TRUE (dispatchUntil ([&] { return p.clientRegistered; }));
        p.disconnectClient (false);
        client.sendTo ("127.0.0.1", p.claimedPort, registration.data(), registration.size());
        p.clientListener.timerCallback();
        ASSERT_TRUE (p.clientRegistered);
        s.closeEditor();
        EXPECT_EQ (p.getActiveEditor(), nullptr);

        // The host plays on, the processor's timers and the message queue run.
        s.session.play (0.5, playing);
        for (int tick = 0; tick < 5; ++tick)
        {
            p.udpSender.timerCallback();
            p.loudnessUpdater.timerCallback();
            p.controlListener.timerCallback();
            p.clientListener.timerCallback();
        }
        dispatchFor (300);
        p.disconnectClient (false);
        client.sendTo ("127.0.0.1", p.claimedPort, registration.data(), registration.size());
        ASSERT_TRUE (dispatchUntil ([&] { return p.clientRegistered; })) << "registrations work without a window";
        dispatchFor (100);
        p.disconnectClient (false);
    }

    // A window opened afterwards works as the first did.
    s.openEditor();
    s.refresh();
    EXPECT_EQ (s.editor().integratedReadout.getText().substring (0, 3), "I: ");
    EXPECT_EQ (p.getActiveEditor(), s.ed.get());
}
