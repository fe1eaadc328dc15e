/*
 * Empty default bodies for the I/O hooks, so a handler overrides just the stages it cares about
 * and the rest pass audio through untouched.
 */
#include "platform/aspl/IORequestHandler.h"

namespace aspl
{
// Defined here rather than inline so that the class has one non-inline virtual function to anchor
// its vtable in this file.
IORequestHandler::~IORequestHandler() = default;

// The default writes nothing, not even silence: the buffer keeps whatever it held when it was
// passed in.
void IORequestHandler::OnReadClientInput (const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&, Float64, Float64,
                                          void*, UInt32)
{
}

void IORequestHandler::OnProcessClientInput (const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&, Float64, Float64,
                                             Float32*, UInt32, UInt32)
{
}

void IORequestHandler::OnProcessClientOutput (const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&, Float64, Float64,
                                              Float32*, UInt32, UInt32)
{
}

void IORequestHandler::OnWriteClientOutput (const std::shared_ptr<Client>&, const std::shared_ptr<Stream>&, Float64, Float64,
                                            const void*, UInt32)
{
}

void IORequestHandler::OnProcessMixedOutput (const std::shared_ptr<Stream>&, Float64, Float64, Float32*, UInt32, UInt32)
{
}

void IORequestHandler::OnWriteMixedOutput (const std::shared_ptr<Stream>&, Float64, Float64, const void*, UInt32)
{
}
} // namespace aspl
