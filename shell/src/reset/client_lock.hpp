#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace tavro {

// Who has this user's data: one client at a time, or a reset. Two lock files
// in the application's own data directory, which the reset never removes, so
// a lock always names the files every later start opens:
//   client.lock  held alone by the running client for its whole life, and
//                by a reset from its first question to its last removal;
//   reset.lock   held alone by a reset, so that a start that finds the
//                client lock taken can tell a reset from a running client.
// Released when the object goes (or the process ends).
class ClientLock {
public:
    enum class Holder {
        Client, // another client runs on this data
        Reset,  // a reset of this data is under way
    };
    struct Failure {
        std::string reason;
    };
    using Outcome = std::variant<ClientLock, Holder, Failure>;

    // For a client, before it makes anything: creates the directory (private
    // to the user) when it is missing.
    static Outcome holdForClient(const std::filesystem::path& directory);
    // For a reset: refused while a client runs or another reset is under way.
    static Outcome holdForReset(const std::filesystem::path& directory);

    ClientLock(ClientLock&& other) noexcept;
    ClientLock& operator=(ClientLock&&) = delete;
    ClientLock(const ClientLock&) = delete;
    ~ClientLock();

private:
    ClientLock(int clientDescriptor, int resetDescriptor) : m_client(clientDescriptor), m_reset(resetDescriptor) {}
    int m_client = -1;
    int m_reset = -1;
};

// A flock() on a directory itself, as clients before the lock files took it:
// such a client may still run beside a newer reset. Nothing when the
// directory does not exist; false when a client holds it.
bool directoryFreeOfOldClients(const std::filesystem::path& directory);

} // namespace tavro
