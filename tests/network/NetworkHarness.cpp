/*
 * Runs a real audio processor and loopback UDP clients from a single test thread, with no host and
 * no separate receiver. A Session feeds audio blocks at wall-clock pace, lets the JUCE message
 * loop run briefly, then drains the clients it was given, until a condition holds or time is up.
 * Clients pile up packets with arrival times, which the functions at the end filter and average.
 * The tests create TemporaryHome before their Session, so the processor is built and destroyed
 * while HOME points at the temporary directory.
 */
#include "NetworkHarness.h"

#include "link/BeaconFile.h"
#include "link/JsonText.h"
#include "link/Registration.h"
#include "shared/MeterProtocol.h"
#include "tools/netns/IsolatedNetwork.h"
#include "tools/meter-probe/ArrivalStamps.h"

#include <cstdlib>

namespace zv::nettest
{
bool insideIsolatedNetwork()
{
    // The namespace prefix matters: an unqualified call would find this function and recurse.
    return netns::insideIsolatedNetwork();
}

//==============================================================================
TemporaryHome::TemporaryHome()
{
    if (const char* current = std::getenv ("HOME"))
    {
        // Copied, because the later setenv may invalidate the pointer from getenv.
        previous = current;
        hadPrevious = true;
    }
    home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("halvexon-net-home", "");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
}

TemporaryHome::~TemporaryHome()
{
    if (hadPrevious)
        ::setenv ("HOME", previous.c_str(), 1);
    else
        ::unsetenv ("HOME");
    home.deleteRecursively();
}

juce::File TemporaryHome::beaconFile (int port) const
{
    return link::beaconFile (home, port);
}

//==============================================================================
TestClient::TestClient (const std::string& address) : ip (address)
{
    // P from the system, P + 1 left free for the meter's control socket, P + 2 for replies.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        if (! data.bind (ip, 0))
            return;
        const int port = data.localPort();
        platform::net::UdpSocket controlProbe;
        // With data on 40000, 40001 is tried on the wildcard address and released at the end of
        // the attempt, while acks keeps 40002. A data port of 65534 is refused, as 65536 does not
        // exist.
        if (port + 2 <= 65535 && controlProbe.bind ("0.0.0.0", port + 1) && acks.bind (ip, port + 2))
        {
            probe::stampArrivals (data);
            probe::stampArrivals (acks);
            return;
        }
        data.close();
        acks.close();
    }
}

void TestClient::sendTo (int port, const std::string& bytes)
{
    data.sendTo ("127.0.0.1", port, bytes.data(), bytes.size());
}

void TestClient::registerWith (int meterPort, const std::string& name)
{
    sendTo (meterPort, link::registerClientMessage (dataPort(), name));
}

void TestClient::unregisterFrom (int meterPort)
{
    sendTo (meterPort, link::unregisterClientMessage());
}

void TestClient::heartbeat()
{
    // The meter opens this port when it registers the client, so a heartbeat makes sense after
    // registerWith.
    sendTo (dataPort() + proto::kControlPortOffset, std::string (1, static_cast<char> (proto::kHeartbeatByte)));
}

void TestClient::sendControl (const std::string& bytes)
{
    sendTo (dataPort() + proto::kControlPortOffset, bytes);
}

namespace
{
/** When the datagram just read from the socket arrived (its receive stamp): the test thread may
    read it much later on a busy machine. */
Clock::time_point arrivalOfLastRead (const platform::net::UdpSocket& socket)
{
    const auto now = Clock::now();
    // Belongs to the latest read, so call it before the next receive on that socket. A packet read
    // 40 ms late is dated 40 ms back; without a stamp the time of reading stands in.
    const auto age = probe::lastArrivalAgeMs (socket);
    return age ? now - std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double, std::milli> (*age)) : now;
}
} // namespace

void TestClient::drain()
{
    uint8_t buffer[2048];
    for (;;)
    {
        const auto read = data.receive (buffer, sizeof (buffer));
        if (read.status != platform::net::UdpSocket::ReadResult::Status::datagram)
            break;
        packets.push_back ({ std::vector<uint8_t> (buffer, buffer + read.bytes), arrivalOfLastRead (data) });
    }
    for (;;)
    {
        const auto read = acks.receive (buffer, sizeof (buffer));
        if (read.status != platform::net::UdpSocket::ReadResult::Status::datagram)
            break;
        replies.emplace_back (link::datagramText (buffer, read.bytes));
        // Kept in step with replies: the same index means the same datagram.
        replyTimes.push_back (arrivalOfLastRead (acks));
    }
}

//==============================================================================
Session::Session (int updateRateHz, const juce::AudioChannelSet& layout)
{
    processor = std::make_unique<ZelvorinAudioProcessor>();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (layout);
    buses.outputBuses.add (layout);
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE (processor->setBusesLayout (buses));

    auto* parameter = processor->parameters.getParameter ("updateRate");
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (static_cast<float> (updateRateHz)));

    playHead.rate = rate;
    processor->setPlayHead (&playHead);
    processor->setRateAndBufferSizeDetails (rate, blockSize);
    processor->prepareToPlay (rate, blockSize);
    signal = [] (int64_t, int) { return 0.0f; };
}

Session::~Session()
{
    // The processor holds a pointer to playHead, so it goes explicitly while the members still
    // exist.
    processor->releaseResources();
    processor.reset();
}

void Session::playBlock()
{
    const int channels = processor->getTotalNumInputChannels();
    buffer.setSize (channels, blockSize, false, false, true);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (c, i, signal (programmePosition + i, c));
    processor->processBlock (buffer, midi);
    // A stopped transport freezes the host position, but programmePosition goes on, so the signal
    // continues without a jump.
    if (playHead.playing)
        playHead.samples += blockSize;
    programmePosition += blockSize;
}

void Session::run (double ms, bool audio, std::initializer_list<TestClient*> clients)
{
    runUntil (ms, audio, clients, [] { return false; });
}

bool Session::runAtLeast (double ms, bool audio, std::initializer_list<TestClient*> clients, const std::function<bool()>& done)
{
    const auto start = Clock::now();
    // done() is not asked before ms have passed; after that it has 20 s more, so 300 ms gives up
    // at 20300 ms.
    return runUntil (ms + 20000.0, audio, clients, [&] {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count() >= ms && done();
    });
}

bool Session::runUntil (double ms, bool audio, std::initializer_list<TestClient*> clients, const std::function<bool()>& done)
{
    const auto start = Clock::now();
    int64_t played = 0;
    for (;;)
    {
        const double elapsed = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
        // With ms at 0 this returns before any audio, dispatch or drain.
        if (elapsed >= ms)
            return done();
        if (audio)
        {
            // Blocks at the pace of the wall clock, as a host's audio callback would come.
            while (static_cast<double> (played) < elapsed * rate / 1000.0)
            {
                // At 48000 Hz and 480 samples a block, 25 ms elapsed is 1200 samples, so three
                // blocks are due; a late pass catches up here.
                playBlock();
                played += blockSize;
            }
        }
        // Timer callbacks on the message thread run in here, so draining follows it to pick up
        // what they sent.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (4);
        for (auto* client : clients)
            client->drain();
        if (done())
            return true;
    }
}

//==============================================================================
float square (int64_t index, float amplitude)
{
    // Indices 0 to 23 are positive and 24 to 47 negative, a period of 48 samples.
    return (index / 24) % 2 == 0 ? amplitude : -amplitude;
}

std::vector<Received> packetsOf (const std::vector<Received>& all, link::PacketKind kind)
{
    std::vector<Received> result;
    for (const auto& packet : all)
        if (link::decodePacket (packet.bytes.data(), packet.bytes.size()).kind == kind)
            result.push_back (packet);
    return result;
}

std::vector<Received> firstMeterPackets (const std::vector<Received>& all)
{
    std::vector<Received> result;
    // The size test comes first, so an empty datagram never reaches bytes[0]. Later pairs of a
    // tick are a byte shorter, which leaves one packet per tick.
    for (const auto& packet : all)
        if (packet.bytes.size() == proto::kMeterPairFirstSize && proto::isMeterPairType (packet.bytes[0]))
            result.push_back (packet);
    return result;
}

double meanIntervalMs (const std::vector<Received>& run)
{
    if (run.size() < 2)
        return 0.0;
    // Four packets spanning 99 ms have three gaps, giving 33 ms.
    return std::chrono::duration<double, std::milli> (run.back().at - run.front().at).count()
         / static_cast<double> (run.size() - 1);
}
} // namespace zv::nettest
