/*
 * Takes and releases flock locks on an open directory descriptor. Both ways of locking start from
 * openDirectory and hand the locked descriptor to a ClientLock, whose destructor closes it;
 * closing is what lets the lock go, so there is no separate unlock. A descriptor of -1 stands for
 * holding nothing.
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

int openDirectory(const std::filesystem::path& directory)
{
    // Close-on-exec: the engine's own processes must not inherit the lock.
    return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

std::variant<ClientLock, std::string> ClientLock::holdShared(const std::filesystem::path& directory)
{
    if (auto error = passkey::ensurePrivateDirectory(directory))
        return *error;
    int descriptor = openDirectory(directory);
    if (descriptor < 0)
        return directory.string() + ": " + std::strerror(errno);
    // A reset under way removes the directory; the client waits for it to end.
    while (::flock(descriptor, LOCK_SH) != 0) {
        // A signal may interrupt the blocking flock; any other error ends the wait.
        if (errno != EINTR) {
            // Built before the close, which could change errno.
            std::string reason = directory.string() + ": " + std::strerror(errno);
            ::close(descriptor);
            return reason;
        }
    }
    return ClientLock(descriptor);
}

std::optional<ClientLock> ClientLock::tryHoldAlone(const std::filesystem::path& directory)
{
    int descriptor = openDirectory(directory);
    if (descriptor < 0)
        return ClientLock(-1);
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    return ClientLock(descriptor);
}

ClientLock::ClientLock(ClientLock&& other) noexcept : m_descriptor(other.m_descriptor)
{
    // Otherwise both objects would close the same descriptor.
    other.m_descriptor = -1;
}

ClientLock::~ClientLock()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

} // namespace tavro
