// The automatic state as a start of the capture application or its engine meets it, with
// whatever a damaged disk or a careless script left at "__default__.json". The first byte picks
// what stands there:
//   0  a regular file of the rest's bytes;
//   1  the same, made sparse to a size from the next five bytes (up to 1 TiB);
//   2  the rest's bytes nested to a depth from the next three bytes (up to 1 MiB of text) in
//      '[' or '{"a":' (the low bit of the next byte), closed again after them;
//   3  a symbolic link to a file of the rest's bytes;
//   4  a symbolic link to /dev/zero;
//   5  a pipe without a writer;
//   6  a folder.
// readAutomaticState returns at once. An accepted file is left where it is and decodes to the same
// preset again; a refused entry leaves a message, nothing at the name, and the entry itself aside.
#include "capture/app/CapturePreset.h"
#include "fuzz/FuzzSupport.h"

#include <juce_core/juce_core.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zv::captureapp;

namespace
{
juce::File folder;

std::string pathOf (const char* name) { return folder.getFullPathName().toStdString() + "/" + name; }

mode_t kindOf (const std::string& path)
{
    struct stat st {};
    return ::lstat (path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

void writeFile (const std::string& path, std::string_view bytes, off_t size)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ZV_FUZZ_CHECK (fd >= 0);
    ZV_FUZZ_CHECK (::write (fd, bytes.data(), bytes.size()) == static_cast<ssize_t> (bytes.size()));
    if (size > static_cast<off_t> (bytes.size()))
        ZV_FUZZ_CHECK (::ftruncate (fd, size) == 0);
    ::close (fd);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // As in the preset target, JUCE's assertions are not failures here: its JSON parser asserts on
    // an empty member name before it refuses the text, which the reader then refuses too.
    folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zv_fuzz_automatic_" + juce::String (::getpid()));
    std::atexit ([] { folder.deleteRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    zv::fuzz::Input in (data, size);
    const int kind = in.byte() % 7;
    (void) folder.deleteRecursively();
    ZV_FUZZ_CHECK (folder.createDirectory());
    const auto automatic = pathOf ("__default__.json");

    bool mayBeAccepted = false;
    switch (kind)
    {
        case 0:
            writeFile (automatic, in.rest(), 0);
            mayBeAccepted = true;
            break;
        case 1:
        {
            uint64_t length = 0;
            for (int i = 0; i < 5; ++i)
                length |= static_cast<uint64_t> (in.byte()) << (8 * i);
            writeFile (automatic, in.rest(), static_cast<off_t> (length));
            mayBeAccepted = std::max<uint64_t> (length, in.restSize()) <= kMaxPresetBytes;
            break;
        }
        case 2:
        {
            size_t depth = in.byte();
            depth |= static_cast<size_t> (in.byte()) << 8;
            depth |= static_cast<size_t> (in.byte()) << 16;
            const bool objects = (in.byte() & 1) != 0;
            const std::string open = objects ? "{\"a\":" : "[";
            const std::string close = objects ? "}" : "]";
            depth = std::min (depth, (kMaxPresetBytes + open.size()) / (open.size() + close.size()));
            std::string text;
            text.reserve (depth * (open.size() + close.size()) + in.restSize());
            for (size_t i = 0; i < depth; ++i)
                text += open;
            text += in.rest();
            for (size_t i = 0; i < depth; ++i)
                text += close;
            writeFile (automatic, text, 0);
            mayBeAccepted = depth < static_cast<size_t> (kMaxPresetNesting);
            break;
        }
        case 3:
            writeFile (pathOf ("elsewhere.txt"), in.rest(), 0);
            ZV_FUZZ_CHECK (::symlink ("elsewhere.txt", automatic.c_str()) == 0);
            break;
        case 4: ZV_FUZZ_CHECK (::symlink ("/dev/zero", automatic.c_str()) == 0); break;
        case 5: ZV_FUZZ_CHECK (::mkfifo (automatic.c_str(), 0600) == 0); break;
        default: ZV_FUZZ_CHECK (::mkdir (automatic.c_str(), 0700) == 0); break;
    }
    const auto before = kindOf (automatic);

    const auto state = readAutomaticState (folder);
    if (state.preset)
    {
        ZV_FUZZ_CHECK (mayBeAccepted);
        ZV_FUZZ_CHECK (state.message.empty());
        ZV_FUZZ_CHECK (kindOf (automatic) == S_IFREG);
        const auto again = readCapturePreset (juce::File (automatic));
        ZV_FUZZ_CHECK (again.has_value() && *again == *state.preset);
        return 0;
    }
    ZV_FUZZ_CHECK (! state.message.empty());
    ZV_FUZZ_CHECK (kindOf (automatic) == 0);
    ZV_FUZZ_CHECK (kindOf (pathOf ("__default__.refused.json")) == before);
    return 0;
}
