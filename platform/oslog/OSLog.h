#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

// The system log: lines written under a subsystem and a category. Each line goes to the
// file named by ZELVORIN_OSLOG_FILE (appended, created when missing) or, without it, to
// standard error, as "<subsystem> [<category>] <text>". A process can also watch the lines
// it writes (tests do).
//
// A line is formatted into a stack buffer and written with one call: no allocation.
namespace zv::oslog
{
struct Log
{
    std::string subsystem;
    std::string category;
};

using LogRef = const Log*;

/** The log of a subsystem and category; the same pair gives the same log. Never freed. */
LogRef create (const char* subsystem, const char* category);

/** The process's default log (empty subsystem and category). */
LogRef defaultLog();

/** Writes one line; printf-style formatting. A null log writes to the default log. */
void write (LogRef log, const char* format, ...) __attribute__ ((format (printf, 2, 3)));
void writeV (LogRef log, const char* format, va_list args) __attribute__ ((format (printf, 2, 0)));

/** Called with every line this process writes (on the writing thread); empty removes it.
    Returns the previous observer. */
using Observer = std::function<void (const Log& log, std::string_view text)>;
Observer setObserver (Observer observer);

/** Environment variable naming the log file. */
constexpr const char* kLogFileVariable = "ZELVORIN_OSLOG_FILE";
} // namespace zv::oslog
