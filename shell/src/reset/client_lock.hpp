#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tavro {

// An advisory lock on the web engine's data directory: every running client
// holds it shared for its whole life, and the reset holds it alone while it
// removes, so the reset never pulls the data from under a running window.
// Released when the object goes (or the process ends).
class ClientLock {
public:
    // For a client: creates the directory (private to the user) when it is
    // missing. A client that cannot take the lock still runs; the text says why.
    static std::variant<ClientLock, std::string> holdShared(const std::filesystem::path& directory);
    // For the reset: nothing when a client holds the lock; a lock on nothing
    // when the directory does not exist.
    static std::optional<ClientLock> tryHoldAlone(const std::filesystem::path& directory);

    ClientLock(ClientLock&& other) noexcept;
    ClientLock& operator=(ClientLock&&) = delete;
    ClientLock(const ClientLock&) = delete;
    ~ClientLock();

private:
    explicit ClientLock(int descriptor) : m_descriptor(descriptor) {}
    int m_descriptor = -1;
};

} // namespace tavro
