// The shell's start-up never waits on the finance server: with a server that
// takes every connection and never answers, or with none at all, the window
// opens, the page draws its first screen and the window still closes at once.

#include "shell_support.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavro::passkey::shell {
namespace {

// Listens on the finance port, reads what arrives and never writes a byte.
class SilentServer {
public:
    explicit SilentServer(int port)
    {
        m_listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int both = 0;
        setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_any;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 64) != 0)
            throw harness::HarnessError("cannot listen on the finance port " + std::to_string(port));
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentServer()
    {
        m_stop = true;
        m_thread.join();
        for (int client : m_clients)
            close(client);
        close(m_listener);
    }
    std::string received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    void serve()
    {
        while (!m_stop) {
            std::vector<pollfd> watched{{m_listener, POLLIN, 0}};
            for (int client : m_clients)
                watched.push_back({client, POLLIN, 0});
            if (poll(watched.data(), watched.size(), 50) <= 0)
                continue;
            if (watched[0].revents & POLLIN) {
                int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    m_clients.push_back(client);
            }
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (!(watched[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    std::lock_guard lock(m_mutex);
                    m_received.append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
    }

    int m_listener = -1;
    std::vector<int> m_clients;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

class StartWithoutServer : public ::testing::Test {
protected:
    void SetUp() override { m_display = harness::VirtualDisplay::start(); }

    std::unique_ptr<harness::ShellProcess> launchAndShowFirstScreen()
    {
        auto shell = harness::ShellProcess::launch(m_display.get(), {});
        shell->waitForWindow(20s);
        shell->waitForPage(20s);
        return shell;
    }

    void closeAtOnce(harness::ShellProcess& shell)
    {
        shell.closeWindow();
        // Nothing the page still waits for may hold the process.
        EXPECT_EQ(shell.waitForExit(10s), 0);
    }

    std::unique_ptr<harness::VirtualDisplay> m_display;
};

TEST_F(StartWithoutServer, AServerThatNeverAnswersHoldsOnlyTheGatesOwnChecks)
{
    SilentServer server(financePort());
    auto shell = launchAndShowFirstScreen();

    // The client has drawn and sent its first call; nothing has come back.
    waitForPage(*shell, "document.querySelector('.hard-black') !== null");
    // Both checks go out at once, but they may reach the server a moment apart.
    auto bothSent = [&] {
        std::string received = server.received();
        return received.find("GET /api/health ") != std::string::npos && received.find("GET /api/auth/status ") != std::string::npos;
    };
    for (int i = 0; i < 100 && !bothSent(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(server.received().find("GET /api/health "), std::string::npos) << server.received();
    EXPECT_NE(server.received().find("GET /api/auth/status "), std::string::npos) << server.received();
    EXPECT_EQ(evaluateText(*shell, "document.querySelector('.hard-black') ? 'loading' : 'other'"), harness::jsonQuote("loading"));

    closeAtOnce(*shell);
}

TEST_F(StartWithoutServer, WithNoServerTheLockScreenSaysSo)
{
    auto shell = launchAndShowFirstScreen();

    // The failed status check leaves the lock screen saying why: the shell
    // asked the server itself and found nothing listening.
    waitForPage(*shell, "document.querySelector('.lock-message') !== null");
    EXPECT_EQ(evaluateText(*shell, "document.querySelector('.lock-message').textContent"),
        harness::jsonQuote("The finance server cannot be reached."));

    closeAtOnce(*shell);
}

} // namespace
} // namespace tavro::passkey::shell
