/*
 * Carries libfido2's reports to and from a test security key over a UNIX stream socket. libfido2
 * works through the four functions in socketIo: opening connects and returns a heap handle, which
 * reading and writing borrow until closing frees it. A stream may deliver a report in pieces, so
 * both directions loop until one whole report has passed.
 */
#include "passkey/fido/test_socket_io.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fido.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavro::passkey {

namespace {

constexpr std::size_t reportSize = 64;

struct SocketHandle {
    int fd;
};

void* openSocket(const char* path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The closing zero must fit too: with Linux's 108-byte sun_path, 107 characters is the longest
    // path strcpy may copy.
    if (std::strlen(path) >= sizeof(address.sun_path))
        return nullptr;
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return nullptr;
    }
    return new SocketHandle { fd };
}

void closeSocket(void* handle)
{
    auto* socketHandle = static_cast<SocketHandle*>(handle);
    close(socketHandle->fd);
    delete socketHandle;
}

// Waits up to ms (-1: without end) for one whole report.
int readReport(void* handle, unsigned char* buffer, size_t length, int ms)
{
    auto* socketHandle = static_cast<SocketHandle*>(handle);
    if (length < reportSize)
        return -1;
    // Fixed once, so that pieces and signals do not restart the wait: with ms at 500 and a first
    // piece after 200, about 300 remain for the rest. With ms at -1 it is never looked at.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::size_t got = 0;
    while (got < reportSize) {
        int wait = -1;
        if (ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return -1;
            wait = static_cast<int>(left);
        }
        pollfd ready { socketHandle->fd, POLLIN, 0 };
        int polled = poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return -1;
        ssize_t received = recv(socketHandle->fd, buffer + got, reportSize - got, 0);
        if (received < 0 && errno == EINTR)
            continue;
        // Zero bytes: the key was pulled out.
        if (received <= 0)
            return -1;
        got += static_cast<std::size_t>(received);
    }
    return static_cast<int>(reportSize);
}

// libfido2 hands over the report with its report id (0) in front, which
// the socket does not carry.
int writeReport(void* handle, const unsigned char* buffer, size_t length)
{
    auto* socketHandle = static_cast<SocketHandle*>(handle);
    if (length != reportSize + 1)
        return -1;
    std::size_t sent = 0;
    while (sent < reportSize) {
        // The 1 skips the report id. MSG_NOSIGNAL turns a closed socket into an error return;
        // otherwise SIGPIPE would by default end the process.
        ssize_t wrote = send(socketHandle->fd, buffer + 1 + sent, reportSize - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return -1;
        sent += static_cast<std::size_t>(wrote);
    }
    // The id counts as written: 65, though 64 bytes went out.
    return static_cast<int>(length);
}

const fido_dev_io_t socketIo { openSocket, closeSocket, readReport, writeReport };

}

std::vector<std::string> testSocketPaths()
{
    std::vector<std::string> paths;
    const char* list = std::getenv("TAVRO_TEST_FIDO_DEVICES");
    if (!list)
        return paths;
    std::string text(list);
    std::size_t start = 0;
    // Empty pieces are skipped: "a::b" gives "a" and "b". The last piece ends at text.size(), so
    // start lands one past it and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

const fido_dev_io_t& testSocketIo()
{
    return socketIo;
}

}
