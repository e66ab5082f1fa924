/*
 * Decides with two non-blocking flock() locks whether a client or a reset may use a data
 * directory, and who is in the way if not. A client keeps only the client lock and tries the reset
 * lock just to name the holder; a reset takes the reset lock, then the client lock, and keeps
 * both. The locks live with their descriptors, so closing these in the destructor or on an early
 * return gives the locks up.
 */
#include "reset/client_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "passkey/core/file_io.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;

constexpr const char* kClientLockName = "client.lock";
constexpr const char* kResetLockName = "reset.lock";

ClientLock::Failure failure(const fs::path& path)
{
    // Reads errno, so it must run before close() or another call can change it.
    return ClientLock::Failure{path.string() + ": " + std::strerror(errno)};
}

// Close-on-exec: the engine's own processes must not inherit a lock.
int openLockFile(const fs::path& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// 1 taken, 0 held by another, -1 failed (errno set).
int tryLock(int descriptor, int operation)
{
    for (;;) {
        if (::flock(descriptor, operation | LOCK_NB) == 0)
            return 1;
        if (errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

void closeIfOpen(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

} // namespace

ClientLock::Outcome ClientLock::holdForClient(const fs::path& directory)
{
    if (auto error = passkey::ensurePrivateDirectory(directory))
        return Failure{*error};
    int client = openLockFile(directory / kClientLockName);
    if (client < 0)
        return failure(directory / kClientLockName);
    int taken = tryLock(client, LOCK_EX);
    if (taken == 1)
        return ClientLock(client, -1);
    auto error = failure(directory / kClientLockName);
    ::close(client);
    if (taken < 0)
        return error;
    // The client lock is taken: by a reset when it holds its own lock too.
    int reset = openLockFile(directory / kResetLockName);
    if (reset < 0)
        return failure(directory / kResetLockName);
    // Shared, so two clients trying it at the same moment do not take each other for a reset; a
    // try that fails with -1 is reported as Client.
    int resetFree = tryLock(reset, LOCK_SH);
    ::close(reset);
    return resetFree == 0 ? Holder::Reset : Holder::Client;
}

ClientLock::Outcome ClientLock::holdForReset(const fs::path& directory)
{
    if (auto error = passkey::ensurePrivateDirectory(directory))
        return Failure{*error};
    // Taken before the client lock, so a client that finds the client lock held by this reset
    // finds this one held too.
    int reset = openLockFile(directory / kResetLockName);
    if (reset < 0)
        return failure(directory / kResetLockName);
    int taken = tryLock(reset, LOCK_EX);
    if (taken != 1) {
        auto error = failure(directory / kResetLockName);
        ::close(reset);
        if (taken == 0)
            return Holder::Reset;
        return error;
    }
    int client = openLockFile(directory / kClientLockName);
    if (client < 0) {
        auto error = failure(directory / kClientLockName);
        ::close(reset);
        return error;
    }
    taken = tryLock(client, LOCK_EX);
    if (taken != 1) {
        auto error = failure(directory / kClientLockName);
        ::close(client);
        ::close(reset);
        if (taken == 0)
            return Holder::Client;
        return error;
    }
    return ClientLock(client, reset);
}

ClientLock::ClientLock(ClientLock&& other) noexcept : m_client(other.m_client), m_reset(other.m_reset)
{
    // With -1 the moved-from object's destructor closes nothing; otherwise it would drop the locks
    // this object now owns.
    other.m_client = -1;
    other.m_reset = -1;
}

ClientLock::~ClientLock()
{
    closeIfOpen(m_client);
    closeIfOpen(m_reset);
}

bool directoryFreeOfOldClients(const fs::path& directory)
{
    int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return true;
    // Old clients held it shared for their whole life.
    bool free = tryLock(descriptor, LOCK_EX) == 1;
    ::close(descriptor);
    // A flock() that fails outright also gives false, as only 1 counts as free.
    return free;
}

} // namespace tavro
