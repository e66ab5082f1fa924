#pragma once

#include "bytes.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tavro::passkey {

// Called after each chunk of a store write; lets a test stop the process
// half-way through a replacement.
using WriteObserver = std::function<void(std::size_t written, std::size_t total)>;

enum class ReadOutcome {
    Read,
    Missing,
};

struct FileRead {
    ReadOutcome outcome = ReadOutcome::Missing;
    Bytes bytes;
};

// Reads a whole file of at most maxSize bytes. A missing file is not an
// error; anything else that goes wrong is, with a message.
std::variant<FileRead, std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxSize);

// Replaces the file so that a crash at any moment leaves either the old or
// the new content: a private temporary file beside it is written, flushed to
// disk and renamed over the old one, then the directory is flushed.
std::optional<std::string> replaceFileAtomically(const std::filesystem::path& path, const Bytes& content, const WriteObserver& observer = {});

// Removes temporary files that an interrupted replacement left behind.
void removeStaleTemporaries(const std::filesystem::path& path);

// Creates the directory and its missing parents, private to the user.
std::optional<std::string> ensurePrivateDirectory(const std::filesystem::path& directory);

// An exclusive advisory lock on a file beside the store, held for the life
// of the object, so two shell processes never interleave their updates.
class FileLock {
public:
    static std::variant<FileLock, std::string> acquire(const std::filesystem::path& lockPath);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int descriptor);
    int m_descriptor = -1;
};

}
