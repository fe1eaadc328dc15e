/*
 * Creates owner-only folders, reads small files with a size bound and renames entries out of the
 * way, using POSIX calls on paths taken from juce::File. The three public functions share no state
 * and can be called in any order. Each reports failure through its return value, and the first two
 * also fill an optional reason string. Results of calls are acted on as they come, so an entry
 * that appears between two steps is handled by its error code.
 */
#include "link/UserFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::link
{
namespace
{
std::string pathOf (const juce::File& file) { return file.getFullPathName().toStdString(); }

// stat follows symbolic links, so a link that leads to a folder counts as a folder here.
bool isFolder (const std::string& path)
{
    struct stat st {};
    return ::stat (path.c_str(), &st) == 0 && S_ISDIR (st.st_mode);
}

// Returns false so that a caller can store the reason and leave in one statement.
bool fail (std::string* out, const std::string& why)
{
    if (out != nullptr)
        *out = why;
    return false;
}
} // namespace

bool createUserFolder (const juce::File& folder, std::string* error)
{
    if (folder.getFullPathName().isEmpty())
        return fail (error, "no folder given");

    // The missing components, innermost first.
    std::vector<juce::File> missing;
    // Climbs from the wanted folder to the nearest one that exists. For /a/b/c with only /a
    // present, the list becomes c, b.
    for (auto f = folder; ! isFolder (pathOf (f)); f = f.getParentDirectory())
    {
        // The root is its own parent, so without this test the climb would never end when the root
        // is not seen as a folder.
        if (f == f.getParentDirectory())
            return fail (error, "no folder at the root of " + pathOf (folder));
        missing.push_back (f);
    }

    // Walks the list backwards because mkdir makes one level only and needs the parent to be
    // there.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    {
        const auto path = pathOf (*it);
        if (::mkdir (path.c_str(), 0700) == 0)
        {
            // The umask can only take bits away; this makes it exactly owner-only even then.
            (void) ::chmod (path.c_str(), 0700);
            continue;
        }
        // errno is saved at once, since the stat inside isFolder may overwrite it before the
        // message is built.
        const int err = errno;
        if (err == EEXIST && isFolder (path))
            continue;   // made by someone else meanwhile
        return fail (error, "cannot create " + path + ": " + (err == EEXIST ? std::string ("not a folder") : std::strerror (err)));
    }
    return true;
}

FileReadFailure readSmallRegularFile (const juce::File& file, size_t maxBytes, juce::MemoryBlock& bytes, std::string* why)
{
    // Emptied before anything can fail, so a caller never finds earlier contents after a refusal.
    bytes.reset();
    auto refuse = [why] (FileReadFailure failure, const std::string& reason) {
        if (why != nullptr)
            *why = reason;
        return failure;
    };

    const auto path = pathOf (file);
    // O_NOFOLLOW makes a link at the last component fail with ELOOP, O_NONBLOCK lets the open of a
    // pipe return without a writer, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        const int err = errno;
        if (err == ENOENT)
            return refuse (FileReadFailure::missing, "no such file");
        if (err == ELOOP)
            return refuse (FileReadFailure::refused, "a symbolic link, not a file");
        return refuse (FileReadFailure::refused, std::string ("unreadable (") + std::strerror (err) + ")");
    }

    // Closes the descriptor on each return below, whether the read succeeds or is refused.
    struct Closer
    {
        int fd;
        ~Closer() { ::close (fd); }
    } closer { fd };

    struct stat st {};
    // Asks the descriptor, not the name, so the type and size belong to the object that is read
    // even if the name is replaced meanwhile.
    if (::fstat (fd, &st) != 0)
        return refuse (FileReadFailure::refused, std::string ("unreadable (") + std::strerror (errno) + ")");
    if (S_ISDIR (st.st_mode))
        return refuse (FileReadFailure::refused, "a folder, not a file");
    if (! S_ISREG (st.st_mode))
        return refuse (FileReadFailure::refused, "not a regular file");

    const auto tooLarge = "larger than " + std::to_string (maxBytes) + " bytes";
    if (st.st_size < 0 || static_cast<unsigned long long> (st.st_size) > maxBytes)
        return refuse (FileReadFailure::refused, tooLarge + " (" + std::to_string (st.st_size) + ")");

    // One byte more than the bound tells a file that grew since fstat.
    juce::MemoryBlock data (static_cast<size_t> (st.st_size) + 1);
    size_t have = 0;
    // read may deliver less than was asked for, so it is repeated until the buffer is full or 0
    // marks the end of the file. A call interrupted by a signal is tried again.
    while (have < data.getSize())
    {
        const auto n = ::read (fd, static_cast<char*> (data.getData()) + have, data.getSize() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse (FileReadFailure::refused, std::string ("unreadable (") + std::strerror (errno) + ")");
        if (n == 0)
            break;
        have += static_cast<size_t> (n);
    }
    if (have > maxBytes)
        return refuse (FileReadFailure::refused, tooLarge);
    // Trims the spare byte, and more if the file shrank since fstat. The caller's block receives
    // data only here, after all checks.
    data.setSize (have);
    bytes = std::move (data);
    return FileReadFailure::none;
}

std::optional<juce::File> moveAside (const juce::File& entry, const juce::String& suffix)
{
    // The target stays in the entry's own folder.
    const auto folder = entry.getParentDirectory();
    // With the suffix "-old", a.json becomes a-old.json, then a-old-2.json: the number goes before
    // the extension, which is kept.
    const auto stem = entry.getFileNameWithoutExtension() + suffix;
    const auto extension = entry.getFileExtension();
    // The bound ends the search when 1000 names are taken; the result is then empty and the entry
    // stays where it was.
    for (int n = 1; n <= 1000; ++n)
    {
        // Not getChildFile: it takes a name beginning with '~' for a home folder.
        const juce::File target (juce::File::addTrailingSeparator (folder.getFullPathName()) + stem
                                 + (n == 1 ? juce::String() : "-" + juce::String (n)) + extension);
        // RENAME_NOREPLACE: an entry that appears meanwhile is never replaced.
        if (::renameat2 (AT_FDCWD, pathOf (entry).c_str(), AT_FDCWD, pathOf (target).c_str(), RENAME_NOREPLACE) == 0)
            return target;
        // Only a taken name is worth another try. Other errors, such as a missing entry, would
        // come back for the next name too.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}
} // namespace zv::link
