#pragma once

#include "shared/ObjectNames.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opening the objects the virtual output device and the capture application share (the audio
// ring and the configuration block) so that nothing another local user does to them can fault
// either side. Both sides run as the same user, so every object is private to that user
// (mode 0600) and is checked on the open descriptor before it is mapped: a plain file, owned
// by this user, not writable by anyone else, of the expected size. An object that fails is
// never mapped.
//
// Where the objects live: the usual name in /dev/shm ("/zelvorin_audio", "/zelvorin_config")
// while it is free or ours. When another user holds that name (created it first, or put a
// link there), both sides go on to the same fallbacks, in order:
//   1. "$XDG_RUNTIME_DIR/zelvorin_audio" (only when that folder is this user's and private),
//   2. "/dev/shm/zelvorin_audio-UID" (UID = the numeric user id).
// A creator takes the first candidate that is free or ours; a reader the first that holds a
// valid object of ours. The test suffix (ObjectNames.h) follows every name.
namespace zv::shm
{
constexpr const char* kShmFolder = "/dev/shm";
constexpr mode_t kPrivateMode = 0600;

/** Why an object was not taken. */
enum class Refusal
{
    none,           // usable
    absent,         // nothing at that path
    cannotOpen,     // open failed (a link, no permission, ...)
    notRegular,     // a folder, FIFO, device, ...
    foreign,        // owned by another user
    openToOthers,   // ours, but others may write it (group or world write bit)
    wrongSize       // ours and private, but not the size the caller needs
};

inline const char* describe (Refusal r) noexcept
{
    switch (r)
    {
        case Refusal::none: return "usable";
        case Refusal::absent: return "absent";
        case Refusal::cannotOpen: return "cannot be opened";
        case Refusal::notRegular: return "not a plain shared-memory object";
        case Refusal::foreign: return "owned by another user";
        case Refusal::openToOthers: return "writable by other users";
        case Refusal::wrongSize: return "of the wrong size";
    }
    return "?";
}

/** The paths where an object of the given shared-memory name ("/name") may live, in order. */
inline std::vector<std::string> candidatePaths (const char* shmName)
{
    const std::string base = names::withTestSuffix (shmName);   // "/name" + suffix
    std::vector<std::string> paths { std::string (kShmFolder) + base };

    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    {
        struct stat folder {};
        if (::lstat (runtime, &folder) == 0 && S_ISDIR (folder.st_mode) && folder.st_uid == ::geteuid()
            && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            paths.push_back (std::string (runtime) + base);
    }
    paths.push_back (std::string (kShmFolder) + base + "-" + std::to_string (static_cast<unsigned long> (::geteuid())));
    return paths;
}

/** The checks on an open descriptor: plain file, ours, not writable by others. */
inline Refusal inspect (int fd, struct stat& info) noexcept
{
    if (::fstat (fd, &info) != 0)
        return Refusal::cannotOpen;
    if (! S_ISREG (info.st_mode))
        return Refusal::notRegular;
    if (info.st_uid != ::geteuid())
        return Refusal::foreign;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refusal::openToOthers;
    return Refusal::none;
}

/** An opened object: its descriptor (to map and close) and what fstat said of it. */
struct OpenedObject
{
    int fd = -1;
    Refusal refusal = Refusal::absent;
    int error = 0;            // errno of a failed open
    struct stat info {};

    void close() noexcept
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
};

/** Opens an existing object read-write without following a link and without blocking on a
    FIFO, and checks it. The descriptor is kept only when the result is Refusal::none (or
    wrongSize, when minSize / exactSize are given and not met). */
inline OpenedObject openExisting (const std::string& path, size_t exactSize = 0, size_t minSize = 0) noexcept
{
    OpenedObject o;
    o.fd = ::open (path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (o.fd < 0)
    {
        o.error = errno;
        o.refusal = errno == ENOENT ? Refusal::absent : Refusal::cannotOpen;
        return o;
    }
    o.refusal = inspect (o.fd, o.info);
    if (o.refusal == Refusal::none)
    {
        const auto size = static_cast<size_t> (o.info.st_size);
        if ((exactSize != 0 && size != exactSize) || size < minSize)
            o.refusal = Refusal::wrongSize;
        else
            (void) ::fchmod (o.fd, kPrivateMode);   // read bits an older build left: owner-only
    }
    if (o.refusal != Refusal::none && o.refusal != Refusal::wrongSize)
        o.close();
    return o;
}

/** Creates a new private object of `size` bytes at path (never an existing one) and reserves
    its memory, so that a full /dev/shm refuses it here instead of faulting a later access. */
inline OpenedObject createNew (const std::string& path, size_t size) noexcept
{
    OpenedObject o;
    o.fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (o.fd < 0)
    {
        o.error = errno;
        o.refusal = Refusal::cannotOpen;
        return o;
    }
    (void) ::fchmod (o.fd, kPrivateMode);
    if (::ftruncate (o.fd, static_cast<off_t> (size)) != 0 || ::posix_fallocate (o.fd, 0, static_cast<off_t> (size)) != 0
        || ::fstat (o.fd, &o.info) != 0)
    {
        o.error = errno;
        o.close();
        ::unlink (path.c_str());
        o.refusal = Refusal::cannotOpen;
        return o;
    }
    o.refusal = Refusal::none;
    return o;
}

/** Removes an object of ours at path (a stale copy at a candidate not in use); anything that is
    not ours, or not a plain file, stays. */
inline void removeIfOurs (const std::string& path) noexcept
{
    struct stat info {};
    if (::lstat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid())
        ::unlink (path.c_str());
}

inline bool sameObject (const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace zv::shm
