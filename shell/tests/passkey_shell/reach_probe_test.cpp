// The shell's own request to the finance server's health address tells apart
// what the page's engine reports as one bare error: an untrusted certificate,
// nothing listening, and a server that answered. Against a real TLS server
// (openssl s_server) with a certificate from an authority made here.

#include "harness.hpp"
#include "reach/health_probe.hpp"
#include "reach/probe_gate.hpp"
#include "glib/gobject_ptr.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavro::reach {
namespace {

using namespace std::chrono_literals;

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// One turn of the main context, or a short sleep when it had nothing to do.
void iterate()
{
    if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(5ms);
}

void run(const std::vector<std::string>& argv, const std::filesystem::path& dir)
{
    harness::ChildProcess child(argv, harness::environmentWith({}), dir / "openssl.out", dir / "openssl.err");
    if (child.waitForExit(60s) != 0)
        throw harness::HarnessError("openssl failed: " + harness::readFile(dir / "openssl.err"));
}

class ReachProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto file = [&](const char* name) { return (m_dir.path() / name).string(); };
        const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        run(with(with({"openssl", "req", "-x509"}, ec), {"-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "1",
                                                          "-subj", "/CN=Tavro probe test authority"}),
            m_dir.path());
        run(with(with({"openssl", "req"}, ec), {"-keyout", file("key.pem"), "-out", file("req.csr"), "-subj", "/CN=localhost"}),
            m_dir.path());
        std::ofstream(file("ext.cnf")) << "subjectAltName=DNS:localhost\n";
        run({"openssl", "x509", "-req", "-in", file("req.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
             "-CAcreateserial", "-out", file("cert.pem"), "-days", "1", "-extfile", file("ext.cnf")},
            m_dir.path());
        m_port = freePort();
        m_server = std::make_unique<harness::ChildProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(m_port), "-cert", file("cert.pem"),
                                     "-key", file("key.pem"), "-www", "-quiet"},
            harness::environmentWith({}), m_dir.path() / "server.out", m_dir.path() / "server.err");
        for (int i = 0; i < 200 && !accepts(m_port); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(accepts(m_port)) << harness::readFile(m_dir.path() / "server.err");
    }

    // Probes on a session that trusts the system's authorities, or the test's.
    ReachOutcome probe(const std::string& address, bool trustTestAuthority)
    {
        auto session = GRef<SoupSession>::adopt(soup_session_new_with_options("timeout", 10u, nullptr));
        if (trustTestAuthority) {
            GErrorPtr error;
            auto database = GRef<GTlsDatabase>::adopt(
                g_tls_file_database_new((m_dir.path() / "ca.pem").c_str(), GErrorOut(error)));
            EXPECT_TRUE(database) << (error ? error->message : "");
            soup_session_set_tls_database(session.get(), database.get());
        }
        std::optional<ReachOutcome> outcome;
        probeHealth(session.get(), address, nullptr, [&](ReachOutcome found) { outcome = found; });
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!outcome && std::chrono::steady_clock::now() < deadline)
            iterate();
        if (!outcome)
            throw harness::HarnessError("the probe never ended");
        return *outcome;
    }

    std::string address(const char* scheme) const
    {
        return std::string(scheme) + "://localhost:" + std::to_string(m_port) + "/api/health";
    }

    harness::TempDir m_dir{"tavro-reach-probe"};
    int m_port = 0;
    std::unique_ptr<harness::ChildProcess> m_server;
};

TEST_F(ReachProbe, TellsTheCausesApart)
{
    // Untrusted first: GLib's TLS layer keeps sessions for resumption across
    // the process, and a resumed session is not checked against the
    // authorities again. (The shell's probes all use the system's authorities.)
    EXPECT_EQ(probe(address("https"), false), ReachOutcome::CertificateUntrusted);
    EXPECT_EQ(probe(address("https"), true), ReachOutcome::Answered);
    EXPECT_EQ(probe("https://localhost:" + std::to_string(freePort()) + "/api/health", true), ReachOutcome::Unreachable);
    // Plain HTTP to a TLS port gets no HTTP answer.
    EXPECT_EQ(probe(address("http"), true), ReachOutcome::Unreachable);
}

TEST_F(ReachProbe, SaysNothingOnceCancelled)
{
    auto session = GRef<SoupSession>::adopt(soup_session_new());
    auto cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
    bool called = false;
    probeHealth(session.get(), address("https"), cancellable.get(), [&](ReachOutcome) { called = true; });
    g_cancellable_cancel(cancellable.get());
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until)
        iterate();
    EXPECT_FALSE(called);
}

TEST(ReachProbeGate, OneProbeInFlightAndOnePerInterval)
{
    using Answer = ProbeGate::Answer;
    struct Step {
        std::chrono::milliseconds at;
        // Asks, or (nothing) ends the probe under way with Answered.
        std::optional<Answer> expected;
    };
    const std::pair<const char*, std::vector<Step>> rows[] = {
        { "a burst joins the first", { { 0ms, Answer::Start }, { 1ms, Answer::Join }, { 4999ms, Answer::Join } } },
        { "asked again soon after the answer", { { 0ms, Answer::Start }, { 100ms, std::nullopt }, { 200ms, Answer::Repeat }, { 4999ms, Answer::Repeat } } },
        { "asked again after the interval", { { 0ms, Answer::Start }, { 100ms, std::nullopt }, { 5000ms, Answer::Start }, { 5001ms, Answer::Join } } },
        // The interval counts from the start: a slow probe does not push the next one back.
        { "a slow probe", { { 0ms, Answer::Start }, { 6000ms, Answer::Join }, { 7000ms, std::nullopt }, { 7001ms, Answer::Start } } },
    };
    for (const auto& [name, steps] : rows) {
        SCOPED_TRACE(name);
        ProbeGate gate(5s);
        const auto start = ProbeGate::Clock::now();
        for (const auto& step : steps) {
            if (!step.expected) {
                gate.finished(ReachOutcome::Answered);
                continue;
            }
            EXPECT_EQ(gate.ask(start + step.at), *step.expected) << step.at.count() << " ms";
        }
    }
    ProbeGate gate(5s);
    gate.ask(ProbeGate::Clock::now());
    gate.finished(ReachOutcome::CertificateUntrusted);
    EXPECT_EQ(gate.last(), ReachOutcome::CertificateUntrusted);
}

}
}
