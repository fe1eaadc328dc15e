#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <string>

// Folders and small files the programs keep in the user's home folder (presets, the automatic
// state, beacon files, the login entry). Another local user must not be able to plant anything
// there, and a damaged or hostile entry must be refused rather than read without end.
namespace zv::link
{
/** Creates the folder and every missing parent. Each folder made here is owner-only (0700),
    whatever the process's umask; folders that exist already are left as they are. False, with
    the reason in *error when given, when a component cannot be made or is not a folder. */
bool createUserFolder (const juce::File& folder, std::string* error = nullptr);

/** Why a file was not read. */
enum class FileReadFailure
{
    none,
    missing,   // nothing at that name
    refused    // something is there, but not a regular file of at most the bound, or unreadable
};

/** Reads a small file in one pass: the name is opened once, without following a symbolic link
    at the name itself and without blocking on a pipe; only a regular file is read, its size is
    checked on the open descriptor before reading, and no byte past maxBytes is ever read (a file
    that grows meanwhile is refused). The reason of a failure goes into *why when given. */
FileReadFailure readSmallRegularFile (const juce::File& file, size_t maxBytes, juce::MemoryBlock& bytes,
                                      std::string* why = nullptr);

/** Moves an entry out of the way under the first free name "<stem><suffix><ext>",
    "<stem><suffix>-2<ext>", ...: a symbolic link or a folder is moved as itself. The new file,
    or none when it could not be moved. Nothing is ever replaced. */
std::optional<juce::File> moveAside (const juce::File& entry, const juce::String& suffix);
} // namespace zv::link
