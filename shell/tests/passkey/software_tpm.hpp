#pragma once

#include "passkey/core/bytes.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavro::passkey::testing {

// One swtpm for one test, on a UNIX socket in its own directory, started
// with the chip already initialised. Its state survives stop() and start(),
// as a real chip's does across a restart.
class SoftwareTpm {
public:
    SoftwareTpm();
    ~SoftwareTpm();
    SoftwareTpm(const SoftwareTpm&) = delete;
    SoftwareTpm& operator=(const SoftwareTpm&) = delete;

    void start();
    void stop();
    std::string tcti() const;
    const std::filesystem::path& directory() const { return m_directory; }

    // Owner tools, as an administrator would run them (empty lockout
    // authorization): the dictionary-attack settings, the counter, a clear.
    void setLockout(std::uint32_t maxTries, std::uint32_t intervalSeconds, std::uint32_t recoverySeconds);
    std::uint32_t lockoutCounter();
    // How many objects the chip holds: transient (left loaded) and persistent.
    std::uint32_t transientObjects();
    std::uint32_t persistentObjects();
    void clear();

private:
    std::filesystem::path m_directory;
    pid_t m_pid = -1;
};

// A proxy in front of a swtpm socket (and its control socket, which the
// swtpm TCTI finds beside it) that records every command sent to the chip.
class CommandRecorder {
public:
    explicit CommandRecorder(const SoftwareTpm& tpm);
    ~CommandRecorder();
    std::string tcti() const;
    // Every byte sent to the chip so far, commands back to back.
    Bytes sent();

private:
    void serve(int listener, std::filesystem::path upstream, bool record);

    std::filesystem::path m_socket;
    int m_listeners[2] = { -1, -1 };
    int m_stop[2] = { -1, -1 };
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    Bytes m_sent;
};

}
