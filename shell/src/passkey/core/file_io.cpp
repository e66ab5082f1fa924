/*
 * Does the disk work for a small file that has to survive crashes and several processes.
 * readWholeFile and replaceFileAtomically move whole contents in and out, and
 * removeStaleTemporaries clears what a broken-off replacement left, matching names by the prefix
 * the replacement used. Failures come back as text made from errno, and an absent file counts as a
 * normal result. A caller that reads, changes and writes back creates the directory first, then
 * holds a FileLock from before the read until after the write, because the read and the
 * replacement take no lock themselves.
 */
#include "file_io.hpp"

#include "display_path.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::passkey {

namespace {

// Reads errno, so it has to run before any other call that could change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Closes a descriptor on every path out of a function.
class Descriptor {
public:
    explicit Descriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_descriptor; }
    // Gives up ownership: the destructor then closes nothing, and the caller must close the
    // descriptor or hand it on.
    int release()
    {
        int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }

private:
    int m_descriptor;
};

// Shared by the writer and the cleanup so that both agree on the name: a file called "store" gives
// "store.tmp-".
std::string temporaryPrefix(const std::filesystem::path& path)
{
    return path.filename().string() + ".tmp-";
}

}

std::variant<FileRead, std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxSize)
{
    // O_NOFOLLOW makes a symbolic link as the last path component an open error, not a missing
    // file.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return FileRead {};
        return systemError("cannot open " + displayPath(path));
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read below.
    if (::fstat(file.get(), &info) != 0)
        return systemError("cannot read " + displayPath(path));
    if (!S_ISREG(info.st_mode))
        return displayPath(path) + " is not a regular file";
    // Checked before the buffer is allocated, so a huge file costs no memory.
    if (static_cast<std::size_t>(info.st_size) > maxSize)
        return displayPath(path) + " is larger than any passkey store";
    FileRead result { ReadOutcome::Read, Bytes(static_cast<std::size_t>(info.st_size)) };
    std::size_t done = 0;
    // read() may return fewer bytes than asked for, so the loop goes on until the measured size is
    // reached. A file that shrinks meanwhile ends the loop with a count of 0, and the buffer is
    // then cut to what arrived.
    while (done < result.bytes.size()) {
        ssize_t count = ::read(file.get(), result.bytes.data() + done, result.bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return systemError("cannot read " + displayPath(path));
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    result.bytes.resize(done);
    return result;
}

std::optional<std::string> replaceFileAtomically(const std::filesystem::path& path, const Bytes& content, const WriteObserver& observer)
{
    std::filesystem::path directory = path.parent_path();
    // The temporary sits in the same directory because rename() works only within one file system.
    // mkostemp overwrites the six X characters in place, so from then on pattern holds the real
    // name.
    std::string pattern = (directory / (temporaryPrefix(path) + "XXXXXX")).string();
    // mkstemp creates the file with mode 0600 and O_EXCL.
    Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0)
        return systemError("cannot create a file in " + displayPath(directory));
    auto fail = [&](const std::string& what) {
        // The message is made before unlink(), which could overwrite errno.
        std::string message = systemError(what);
        ::unlink(pattern.c_str());
        return message;
    };
    if (::fchmod(file.get(), 0600) != 0)
        return fail("cannot restrict " + displayPath(pattern));

    constexpr std::size_t chunk = 4096;
    std::size_t done = 0;
    while (done < content.size()) {
        // At most 4096 bytes go out per turn, so the observer sees progress: 10000 bytes are
        // reported as 4096, 8192 and 10000 when no write falls short.
        std::size_t size = std::min(chunk, content.size() - done);
        ssize_t count = ::write(file.get(), content.data() + done, size);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 is a failure too; otherwise the loop could spin without progress.
        if (count <= 0)
            return fail("cannot write " + displayPath(pattern));
        done += static_cast<std::size_t>(count);
        if (observer)
            observer(done, content.size());
    }
    // Must come before the rename, or a crash could leave the new name pointing at content that
    // was not yet on disk.
    if (::fsync(file.get()) != 0)
        return fail("cannot flush " + displayPath(pattern));
    // Closed by hand to see its error; release() keeps the destructor from closing the same number
    // again.
    if (::close(file.release()) != 0)
        return fail("cannot close " + displayPath(pattern));
    if (::rename(pattern.c_str(), path.c_str()) != 0)
        return fail("cannot replace " + displayPath(path));
    // The rename has made the change: a failing directory flush can only
    // delay when it is on disk, so it is not reported as a failed write.
    Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0)
        ::fsync(parent.get());
    return std::nullopt;
}

void removeStaleTemporaries(const std::filesystem::path& path)
{
    std::error_code error;
    std::string prefix = temporaryPrefix(path);
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        // Takes just the prefix plus six characters, the shape mkostemp makes. A temporary still
        // being written matches as well, so the caller must hold the lock that writers share.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            std::filesystem::remove(entry.path(), error);
    }
}

// Works from the top down by calling itself for the parent first, and stops at a directory that
// exists, an empty path or the root. Directories already there keep their mode.
std::optional<std::string> ensurePrivateDirectory(const std::filesystem::path& directory)
{
    std::error_code error;
    if (std::filesystem::is_directory(directory, error))
        return std::nullopt;
    std::filesystem::path parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        if (auto failure = ensurePrivateDirectory(parent))
            return failure;
    }
    // EEXIST is accepted because another process may create the directory between the check and
    // this call.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return systemError("cannot create " + displayPath(directory));
    return std::nullopt;
}

// Waits without a time limit until the current holder lets go; a signal only restarts the wait.
// The lock file is left in place afterwards.
std::variant<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lockPath)
{
    Descriptor file(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        return systemError("cannot open " + displayPath(lockPath));
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return systemError("cannot lock " + displayPath(lockPath));
    }
    return FileLock(file.release());
}

FileLock::FileLock(int descriptor)
    : m_descriptor(descriptor)
{
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_descriptor(other.m_descriptor)
{
    // Without this the moved-from object would close the descriptor and drop the lock while the
    // new owner still relies on it.
    other.m_descriptor = -1;
}

FileLock::~FileLock()
{
    // Closing the descriptor is what releases the lock.
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

}
