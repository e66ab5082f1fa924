#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace tavro::passkey::testing {

// A D-Bus session bus of the test's own that starts nothing on demand, and
// optionally GNOME Keyring on it with a login keyring unlocked by a test
// password: the Secret Service of a desktop, without touching the user's.
class PrivateSession {
public:
    enum class Keyring {
        Running,
        Absent,
    };
    // The programs it needs, when one of them is not installed.
    static std::vector<std::string> missingPrograms(Keyring keyring);
    static std::variant<std::unique_ptr<PrivateSession>, std::string> start(Keyring keyring);
    ~PrivateSession();
    PrivateSession(const PrivateSession&) = delete;
    PrivateSession& operator=(const PrivateSession&) = delete;

    const std::string& address() const { return m_address; }

private:
    PrivateSession() = default;
    std::filesystem::path m_directory;
    std::string m_address;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
};

}
