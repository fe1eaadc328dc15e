// Registration decisions on arbitrary datagrams, for both builds' rules and every kind of
// current client.
#include "fuzz/FuzzSupport.h"
#include "link/Registration.h"

using namespace zv::link;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    const uint8_t selector = in.byte();
    const auto rules = (selector & 1) != 0 ? RegistrationRules::capture() : RegistrationRules::plugin();

    CurrentClient current;
    current.registered = (selector & 2) != 0;
    current.ip = (selector & 4) != 0 ? "127.0.0.1" : "127.0.0.2";
    current.port = 7000;
    const Endpoint sender { "127.0.0.1", 40000 + (selector >> 3) };

    const auto message = datagramText (in.restData(), in.restSize());
    const auto d = evaluateRegistration (message, sender, current, rules);

    switch (d.action)
    {
        case RegistrationAction::accept:
            // The stream only ever goes back to the sender, on ports that exist.
            ZV_FUZZ_CHECK (d.clientIp == sender.ip);
            ZV_FUZZ_CHECK (d.clientPort >= 1 && d.clientPort <= 65533);
            ZV_FUZZ_CHECK (! d.clientName.empty());
            break;
        case RegistrationAction::reject:
            ZV_FUZZ_CHECK (d.reply.empty() || d.replyTo.ip == sender.ip);
            break;
        case RegistrationAction::unregister:
            ZV_FUZZ_CHECK (current.registered);
            break;
        case RegistrationAction::ignore:
            break;
    }
    return 0;
}
