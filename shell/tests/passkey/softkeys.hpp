#pragma once

// The tests' software security keys (shell/tests/fido/tavro-softkey) in a
// process of their own, each on a UNIX socket, driven through the control
// socket: touch, unplug, read what a key was sent.

#include <chrono>
#include <filesystem>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavro::passkey::testing {

class SoftKeys {
public:
    // keys: the --key fields after name and socket, by key name, e.g. {"a", "pin=1234,touch=manual"}.
    explicit SoftKeys(std::initializer_list<std::pair<std::string, std::string>> keys);
    ~SoftKeys();
    SoftKeys(const SoftKeys&) = delete;
    SoftKeys& operator=(const SoftKeys&) = delete;

    std::filesystem::path socket(std::string_view key) const;
    // The value of TAVRO_TEST_FIDO_DEVICES for all keys.
    std::string devicesVariable() const;
    // Sends one control command; returns the reply line ("ok ..." or "error ...").
    std::string control(std::string_view command) const;
    // Like control, and fails the test unless the reply is "ok".
    std::string ok(std::string_view command) const;
    // Waits for the key's next event of this kind; true when it came in time.
    bool waitFor(std::string_view key, std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // How many events of this kind the key has logged.
    int count(std::string_view key, std::string_view event) const;

private:
    std::filesystem::path m_dir;
    std::vector<std::string> m_names;
    pid_t m_pid = -1;
};

// A device that takes every connection and never answers a byte: a key whose
// firmware hangs. Counts the connections made and those the host still holds.
class SilentKey {
public:
    SilentKey();
    ~SilentKey();
    SilentKey(const SilentKey&) = delete;
    SilentKey& operator=(const SilentKey&) = delete;

    std::filesystem::path socket() const { return m_dir / "silent.sock"; }
    int connections() const;
    // Connections the host has not closed yet.
    int open() const;

private:
    void serve();

    std::filesystem::path m_dir;
    int m_listener = -1;
    int m_stop[2] = { -1, -1 };
    mutable std::mutex m_mutex;
    std::vector<int> m_open;
    int m_connections = 0;
    std::thread m_thread;
};

}
