/*
 * Turns one datagram from the announce port into a decision, and builds the JSON texts the two
 * sides exchange. evaluateRegistration classifies the message, checks the sender's address, then
 * either matches a de-registration against the current client or runs the registration checks in
 * order: busy, named address, port, name. Nothing is stored or sent here. The caller applies the
 * returned action and must pass an up-to-date CurrentClient on the next call.
 */
#include "link/Registration.h"

#include "link/Ipv4Text.h"
#include "shared/MeterMessages.h"
#include "shared/MeterProtocol.h"

namespace zv::link
{
RegistrationRules RegistrationRules::plugin()
{
    return {};
}

RegistrationRules RegistrationRules::capture()
{
    RegistrationRules rules;
    rules.quotedNameAnywhere = true;
    rules.rejectWhenBusy = false;
    rules.defaultPort = proto::kDefaultClientPort;
    rules.portRule = IntRule::strict;
    rules.defaultName = "Meter";
    return rules;
}

namespace
{
enum class Kind
{
    none,
    registration,
    unregistration
};

// The quotes keep the two names apart: "unregister_client" does not contain "register_client" with
// its opening quote. With quotedNameAnywhere, a text holding both names counts as a registration,
// because that test comes first.
Kind kindOf (std::string_view message, const RegistrationRules& rules)
{
    if (rules.quotedNameAnywhere)
    {
        if (containsQuoted (message, msg::kRegisterClient))
            return Kind::registration;
        if (containsQuoted (message, msg::kUnregisterClient))
            return Kind::unregistration;
        return Kind::none;
    }

    // Without a readable string under the type key there is nothing to compare, so the datagram
    // ends up ignored and gets no reply.
    const auto type = readJsonString (message, msg::kType);
    if (! type)
        return Kind::none;
    if (*type == msg::kRegisterClient)
        return Kind::registration;
    if (*type == msg::kUnregisterClient)
        return Kind::unregistration;
    return Kind::none;
}

RegistrationDecision rejection (const Endpoint& sender, const char* reason, std::string note)
{
    RegistrationDecision decision;
    decision.action = RegistrationAction::reject;
    decision.note = std::move (note);
    // The reply goes to the sender's source port + 2, when there is such a port.
    if (sender.port >= 1 && sender.port <= proto::kMaxClientPort)
    {
        // A sender on port 50000 is answered on 50002. From port 65534 the sum would pass 65535,
        // so the reply stays empty while the action is still reject.
        decision.reply = registrationRejectedMessage (reason);
        decision.replyTo = { sender.ip, sender.port + proto::kAckPortOffset };
    }
    return decision;
}

bool sameAddress (std::string_view a, std::string_view b)
{
    // Compares the parsed addresses, not the spelling. Text that does not parse equals nothing,
    // not even itself.
    const auto x = parseIPv4 (a);
    const auto y = parseIPv4 (b);
    return x && y && *x == *y;
}
} // namespace

RegistrationDecision evaluateRegistration (std::string_view message, const Endpoint& sender,
                                          const CurrentClient& current, const RegistrationRules& rules)
{
    RegistrationDecision decision;

    const auto kind = kindOf (message, rules);
    if (kind == Kind::none)
    {
        decision.note = "Ignored datagram without a registration type";
        return decision;
    }
    // Comes before the address comparisons and before any rejection, so a reply is never aimed at
    // something that is not an IPv4 address.
    if (! isNumericIPv4 (sender.ip))
    {
        decision.note = "Ignored registration message from a sender without an IPv4 address";
        return decision;
    }

    if (kind == Kind::unregistration)
    {
        if (! current.registered)
        {
            decision.note = "Ignored de-registration from " + sender.ip + ": no client is registered";
            return decision;
        }
        if (! sameAddress (sender.ip, current.ip))
        {
            decision.note = "Ignored de-registration from " + sender.ip + ": the registered client is " + current.ip;
            return decision;
        }
        decision.action = RegistrationAction::unregister;
        // The endpoint comes from the registered client, since the source port of this datagram
        // need not be the data port in use.
        decision.clientIp = current.ip;
        decision.clientPort = current.port;
        decision.note = "De-registration from " + sender.ip;
        return decision;
    }

    // The port takes no part: a client that comes back from the same address with another data
    // port passes the busy check and replaces its own entry.
    const bool sameClient = current.registered && sameAddress (sender.ip, current.ip);
    if (rules.rejectWhenBusy && current.registered && ! sameClient)
        return rejection (sender, msg::kReasonBusy,
                          "Registration rejected — client already connected (" + current.ip + "). Rejecting " + sender.ip);

    // Remains the sender's address to the end; a named client_ip can agree with it or cause a
    // rejection, but never redirect the stream.
    std::string ip = sender.ip;
    if (const auto named = readJsonString (message, msg::kClientIp); named && ! named->empty())
    {
        if (! isNumericIPv4 (*named) || ! sameAddress (*named, sender.ip))
            return rejection (sender, msg::kReasonAddressMismatch,
                              "Registration rejected — client_ip " + jsonEscaped (*named) + " is not the sender's address "
                                  + sender.ip);
    }

    // Stays a long long until the range check, so a huge number is tested before it is narrowed to
    // int. For example, 65534 is refused because its acknowledgement port would be 65536.
    const long long port = readJsonInt (message, msg::kClientPort, rules.portRule).value_or (rules.defaultPort);
    if (! proto::isUsableClientPort (port))
        return rejection (sender, msg::kReasonInvalid,
                          "Failed to register client - invalid client_port " + std::to_string (port) + " (valid: 1-"
                              + std::to_string (proto::kMaxClientPort) + ")");

    std::string name = readJsonString (message, msg::kName).value_or ("");
    if (name.empty())
        name = rules.defaultName;

    decision.action = RegistrationAction::accept;
    decision.clientIp = std::move (ip);
    decision.clientPort = static_cast<int> (port);
    decision.clientName = std::move (name);
    decision.sameClient = sameClient;
    decision.note = std::string (sameClient ? "Same client re-registering: " : "Registration accepted: ")
                  + decision.clientIp + ":" + std::to_string (decision.clientPort);
    return decision;
}

std::string registrationRejectedMessage (std::string_view reason)
{
    return JsonObjectWriter().add (msg::kType, msg::kRegistrationRejected).add (msg::kReason, reason).str();
}

std::string disconnectAckMessage()
{
    return JsonObjectWriter().add (msg::kType, msg::kDisconnectAck).str();
}

std::string registerClientMessage (int clientPort, std::string_view name, std::string_view clientIp)
{
    JsonObjectWriter writer;
    writer.add (msg::kType, msg::kRegisterClient);
    // A registration without client_ip is taken to mean the datagram's source address, so a client
    // need not know its own address.
    if (! clientIp.empty())
        writer.add (msg::kClientIp, clientIp);
    writer.add (msg::kClientPort, clientPort).add (msg::kName, name);
    return writer.str();
}

std::string unregisterClientMessage()
{
    return JsonObjectWriter().add (msg::kType, msg::kUnregisterClient).str();
}
} // namespace zv::link
