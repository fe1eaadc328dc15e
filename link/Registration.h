#pragma once

#include "link/JsonText.h"

#include <string>
#include <string_view>

// Client registration: a display client sends {"type":"register_client","client_port":P,...} to
// the meter's announce port and from then on receives packets on P, may send control messages
// to P + 1 and receives acknowledgements on P + 2. One client at a time.
//
// The decision is a pure function of the message, the sender and the current client, so the
// processor (and the capture application) only carry it out.
namespace zv::link
{
struct Endpoint
{
    std::string ip;   // numeric IPv4
    int port = 0;
};

struct CurrentClient
{
    bool registered = false;   // a registered or manually connected client
    std::string ip;
    int port = 0;
};

/** Where the two builds of the meter differ. */
struct RegistrationRules
{
    /** Message type: false = the "type" value must be exactly the message name; true = the
        message name in double quotes anywhere in the text. */
    bool quotedNameAnywhere = false;
    /** A registration from another address while a client is registered: true = rejected as
        busy, false = the new client replaces the old one. */
    bool rejectWhenBusy = true;
    /** "client_port" when the key is missing or unreadable (0: the registration is refused). */
    long long defaultPort = 0;
    IntRule portRule = IntRule::delimited;
    /** "name" when missing or empty. */
    std::string defaultName = "Client";

    static RegistrationRules plugin();
    static RegistrationRules capture();
};

enum class RegistrationAction
{
    ignore,       // not a registration message, or nothing to do (see note)
    accept,       // register (or re-register) clientIp:clientPort as clientName
    reject,       // refuse; send reply to replyTo when reply is not empty
    unregister    // drop the registered client, without acknowledgement
};

struct RegistrationDecision
{
    RegistrationAction action = RegistrationAction::ignore;
    std::string clientIp;
    int clientPort = 0;
    std::string clientName;
    bool sameClient = false;       // accept: the registered client registers again
    std::string reply;             // reject: the JSON reply, empty when none can be sent
    Endpoint replyTo;              // reject: the sender's address at its source port + 2
    std::string note;              // one line for the log, saying what was decided and why
};

/** Decides what a datagram received on the announce port does.
    - "unregister_client" is honoured only from the registered client's address.
    - A registration names its data port in "client_port", which must be 1..65533 so that the
      control and acknowledgement ports P + 1 and P + 2 exist.
    - The stream goes only to the address the registration came from: a "client_ip" must be that
      numeric address (absent or empty means the sender's); any other is rejected.
    - With rejectWhenBusy, a registration from another address while a client is registered is
      rejected with reason "busy"; the registered client keeps everything. */
RegistrationDecision evaluateRegistration (std::string_view message, const Endpoint& sender,
                                          const CurrentClient& current,
                                          const RegistrationRules& rules = RegistrationRules::plugin());

/** {"type":"registration_rejected","reason":"<reason>"} */
std::string registrationRejectedMessage (std::string_view reason);

/** {"type":"disconnect_ack"} */
std::string disconnectAckMessage();

/** A client's registration: {"type":"register_client"[,"client_ip":...],"client_port":P,"name":...} */
std::string registerClientMessage (int clientPort, std::string_view name, std::string_view clientIp = {});

/** {"type":"unregister_client"} */
std::string unregisterClientMessage();
} // namespace zv::link
