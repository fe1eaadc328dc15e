#pragma once

#include <cstdlib>
#include <string>

// Names of the objects the virtual output device and the capture application share. Test
// harnesses that run several drivers or capture engines side by side set the environment
// variable below in the processes they start: its value is appended to every shared-memory
// name and file path, so that parallel runs never meet. Nothing sets it in normal use.
namespace zv::names
{
constexpr const char* kTestSuffixVariable = "ZELVORIN_TEST_NAME_SUFFIX";

constexpr const char* kSentinelPath = "/tmp/zelvorin_driver_active";

/** The name with the test suffix appended (the name itself when the variable is unset). */
inline std::string withTestSuffix (const char* name)
{
    std::string result (name);
    if (const char* suffix = std::getenv (kTestSuffixVariable))
        result += suffix;
    return result;
}
} // namespace zv::names
