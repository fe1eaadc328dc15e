#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The plug-in's diagnostic log sink. Every diagnostic line of the plug-in goes here. Without a
// receiver lines are discarded without being built (use ZV_LOG, which evaluates its text only
// while a receiver is installed). Tests install a capture to read what a component reported.
//
// A user switches the sink on with the environment variable HALVEXON_LOG, read once when the
// program or plug-in library starts: "stderr" writes every line to the standard error stream,
// any other value is a file that every line is appended to. Each line ends with a line feed.
namespace zv::log
{
using Receiver = std::function<void (std::string_view)>;

/** True while a receiver is installed. Cheap; safe on any thread. */
bool enabled() noexcept;

/** Hands one line to the installed receiver; does nothing without one. */
void write (std::string_view line);

/** Installs a receiver (or removes it with an empty function). Returns the previous one. */
Receiver setReceiver (Receiver receiver);

/** The receiver HALVEXON_LOG asks for: "stderr", or a file path appended to. Empty for an empty
    target or a file that cannot be opened (which is reported once on stderr). */
Receiver receiverForTarget (std::string_view target);

/** The name of the environment variable read at start-up. */
inline constexpr const char* environmentVariable = "HALVEXON_LOG";

/** Collects every line written while it exists, for tests. */
class ScopedCapture
{
public:
    ScopedCapture();
    ~ScopedCapture();

    ScopedCapture (const ScopedCapture&) = delete;
    ScopedCapture& operator= (const ScopedCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains (std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<std::string> captured;
    Receiver previous;
};
} // namespace zv::log

/** Writes a diagnostic line; the expression is evaluated only when a receiver listens. */
#define ZV_LOG(textExpression)                                  \
    do                                                          \
    {                                                           \
        if (::zv::log::enabled())                               \
            ::zv::log::write (::zv::log::detail::toStd (textExpression)); \
    } while (false)

namespace zv::log::detail
{
inline std::string toStd (std::string s) { return s; }
inline std::string toStd (const char* s) { return s; }
template <typename StringLike>
auto toStd (const StringLike& s) -> decltype (s.toStdString()) { return s.toStdString(); }
} // namespace zv::log::detail
