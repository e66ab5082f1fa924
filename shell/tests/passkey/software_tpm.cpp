/*
 * Runs swtpm as a child process in a temporary directory and gives tests control of the chip,
 * along with a relay that records what is sent to it. SoftwareTpm starts and stops the child on
 * the same state directory, so the chip's stored state outlasts a restart. Its administrative
 * calls each open a short-lived ESAPI context over the command socket. CommandRecorder listens on
 * a second pair of sockets and forwards both ways with one thread for each; a client that uses the
 * recorder's tcti() instead of the chip's has its command bytes kept under a mutex.
 */
#include "software_tpm.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

namespace tavro::passkey::testing {

namespace {

// Gives -1 when nobody listens yet, which start() relies on to probe until the sockets appear.
int connectTo(const std::filesystem::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Throws where connectTo returns -1: a test cannot go on without its listener, and nothing retries
// it.
int listenOn(const std::filesystem::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen on " + path.string());
    return fd;
}

// An ESAPI context on the test's chip, for the administrator's steps.
class Admin {
public:
    explicit Admin(const std::string& tcti)
    {
        // The order matters: the ESAPI context is built on the TCTI, and the short circuit skips
        // the second call when the first fails.
        if (Tss2_TctiLdr_Initialize(tcti.c_str(), &m_tcti) != TSS2_RC_SUCCESS || Esys_Initialize(&m_esys, m_tcti, nullptr) != TSS2_RC_SUCCESS)
            throw std::runtime_error("cannot open the software TPM");
    }
    ~Admin()
    {
        // The reverse of the set-up: the ESAPI context still refers to the TCTI, so it must go
        // first.
        Esys_Finalize(&m_esys);
        Tss2_TctiLdr_Finalize(&m_tcti);
    }
    ESYS_CONTEXT* esys() { return m_esys; }

private:
    TSS2_TCTI_CONTEXT* m_tcti = nullptr;
    ESYS_CONTEXT* m_esys = nullptr;
};

}

SoftwareTpm::SoftwareTpm()
{
    // mkdtemp replaces the X's inside this string, so it has to be a writable local.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-swtpm-XXXXXX").string();
    m_directory = ::mkdtemp(pattern.data());
    start();
}

SoftwareTpm::~SoftwareTpm()
{
    stop();
    std::error_code error;
    std::filesystem::remove_all(m_directory, error);
}

// Names only the command socket. The swtpm TCTI finds the control socket by adding ".ctrl" to the
// path, which is why start() and the recorder name their second socket that way.
std::string SoftwareTpm::tcti() const
{
    return "swtpm:path=" + (m_directory / "tpm.sock").string();
}

// Does nothing while the child runs. After stop() it starts a new swtpm on the same state
// directory, so persistent objects are still there, whereas transient ones are lost as in a power
// cycle.
void SoftwareTpm::start()
{
    if (m_pid > 0)
        return;
    // Socket files left by an earlier run would stand in the way when swtpm binds the same paths.
    std::filesystem::remove(m_directory / "tpm.sock");
    std::filesystem::remove(m_directory / "tpm.sock.ctrl");
    std::string server = "type=unixio,path=" + (m_directory / "tpm.sock").string();
    std::string control = "type=unixio,path=" + (m_directory / "tpm.sock.ctrl").string();
    std::string state = "dir=" + m_directory.string();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Its chatter (every client that leaves) goes to a log of its own.
        int log = ::open((m_directory / "swtpm.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl", control.c_str(), "--tpmstate", state.c_str(),
            "--flags", "not-need-init,startup-clear", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready once both sockets take a connection.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int status = 0;
        // Notices a child that has already ended, such as one that left with 127 because swtpm is
        // not installed, instead of probing until the attempts run out.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            throw std::runtime_error("swtpm did not start");
        // swtpm opens the control socket before the command one.
        bool ready = true;
        for (const char* name : {"tpm.sock.ctrl", "tpm.sock"}) {
            int socket = connectTo(m_directory / name);
            ready = ready && socket >= 0;
            if (socket >= 0)
                ::close(socket);
        }
        if (ready)
            return;
        ::poll(nullptr, 0, 10);
    }
    // Reached after 1000 attempts with a 10 ms pause after each, so after about 10 s.
    throw std::runtime_error("swtpm did not open its sockets");
}

// Waits for the child to end, so it has finished with its state files before they are used again
// or deleted. Resetting m_pid makes a second stop() harmless and lets start() run again.
void SoftwareTpm::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Clears the failure count before it sets the limits, so a test starts from zero. ASSERT_EQ
// returns from this method only: the caller runs on after a failure unless it checks for one.
void SoftwareTpm::setLockout(std::uint32_t maxTries, std::uint32_t intervalSeconds, std::uint32_t recoverySeconds)
{
    Admin admin(tcti());
    TPM2B_AUTH empty {};
    // The lockout hierarchy is authorised with an empty password, which holds as long as nothing
    // has set another on this chip.
    Esys_TR_SetAuth(admin.esys(), ESYS_TR_RH_LOCKOUT, &empty);
    ASSERT_EQ(Esys_DictionaryAttackLockReset(admin.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_DictionaryAttackParameters(admin.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, maxTries,
                  intervalSeconds, recoverySeconds),
        TSS2_RC_SUCCESS);
}

std::uint32_t SoftwareTpm::lockoutCounter()
{
    Admin admin(tcti());
    TPMS_CAPABILITY_DATA* data = nullptr;
    TPMI_YES_NO more = TPM2_NO;
    if (Esys_GetCapability(admin.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_LOCKOUT_COUNTER, 1, &more,
            &data)
        != TSS2_RC_SUCCESS)
        throw std::runtime_error("the lockout counter cannot be read");
    // One property was asked for, beginning at the lockout counter, so its value is in the first
    // entry. ESAPI allocated data, and it has to be freed with Esys_Free.
    std::uint32_t value = data->data.tpmProperties.tpmProperty[0].value;
    Esys_Free(data);
    return value;
}

namespace {

std::uint32_t handleCount(const std::string& tcti, TPM2_HANDLE first)
{
    Admin admin(tcti);
    TPMS_CAPABILITY_DATA* data = nullptr;
    TPMI_YES_NO more = TPM2_NO;
    if (Esys_GetCapability(admin.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first, TPM2_MAX_CAP_HANDLES, &more, &data)
        != TSS2_RC_SUCCESS)
        throw std::runtime_error("the chip's handles cannot be read");
    std::uint32_t count = 0;
    // The top byte of a handle gives its kind: 0x80 for transient and 0x81 for persistent objects.
    // Comparing it with that of first drops handles of another kind, and each match adds 1.
    for (UINT32 index = 0; index < data->data.handles.count; ++index)
        count += (data->data.handles.handle[index] >> 24) == (first >> 24);
    Esys_Free(data);
    return count;
}

}

std::uint32_t SoftwareTpm::transientObjects()
{
    return handleCount(tcti(), TPM2_TRANSIENT_FIRST);
}

std::uint32_t SoftwareTpm::persistentObjects()
{
    return handleCount(tcti(), TPM2_PERSISTENT_FIRST);
}

// Authorised through the lockout hierarchy with its empty password. Keys made under the owner
// hierarchy before this call can no longer be loaded afterwards.
void SoftwareTpm::clear()
{
    Admin admin(tcti());
    ASSERT_EQ(Esys_Clear(admin.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE), TSS2_RC_SUCCESS);
}

// Needs the chip's directory for its own sockets and for the ones it forwards to. Both listeners
// exist before a thread starts, so a client can connect as soon as the constructor returns. Only
// the command channel is recorded; the control channel is just passed on.
CommandRecorder::CommandRecorder(const SoftwareTpm& tpm)
    : m_socket(tpm.directory() / "recorded.sock")
{
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    m_listeners[0] = listenOn(m_socket);
    m_listeners[1] = listenOn(m_socket.string() + ".ctrl");
    m_threads.emplace_back(&CommandRecorder::serve, this, m_listeners[0], tpm.directory() / "tpm.sock", true);
    m_threads.emplace_back(&CommandRecorder::serve, this, m_listeners[1], tpm.directory() / "tpm.sock.ctrl", false);
}

// Closing the write end raises a hang-up on the read end, which both threads poll, so one close
// stops the two of them. The read end and the listeners stay open until the threads are joined.
CommandRecorder::~CommandRecorder()
{
    ::close(m_stop[1]);
    for (auto& thread : m_threads)
        thread.join();
    ::close(m_stop[0]);
    for (int listener : m_listeners)
        ::close(listener);
}

std::string CommandRecorder::tcti() const
{
    return "swtpm:path=" + m_socket.string();
}

// A copy of the raw bytes from the client, run together across connections and without the chip's
// replies.
Bytes CommandRecorder::sent()
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void CommandRecorder::serve(int listener, std::filesystem::path upstream, bool record)
{
    // One connection at a time, as the TCTI makes them.
    for (;;) {
        pollfd waiting[2] = { { listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        ::poll(waiting, 2, -1);
        if (waiting[1].revents)
            return;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A new upstream connection for each client, so the chip sees connections begin and end as
        // it would without the relay.
        int server = connectTo(upstream);
        // If either side is missing, both are dropped and the loop waits for the next client;
        // close on -1 merely fails.
        if (client < 0 || server < 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        bool open = true;
        while (open) {
            pollfd fds[3] = { { client, POLLIN, 0 }, { server, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
            ::poll(fds, 3, -1);
            if (fds[2].revents)
                open = false;
            std::array<std::uint8_t, 4096> buffer;
            for (int side = 0; side < 2 && open; ++side) {
                // Any event counts, a hang-up included: the read then returns 0 and ends the pair.
                if (!fds[side].revents)
                    continue;
                ssize_t got = ::read(fds[side].fd, buffer.data(), buffer.size());
                if (got <= 0) {
                    open = false;
                    break;
                }
                // Side 0 is the client. The bytes are stored before they are forwarded, so by the
                // time a client has its reply, sent() already includes the command.
                if (side == 0 && record) {
                    std::lock_guard lock(m_mutex);
                    m_sent.insert(m_sent.end(), buffer.begin(), buffer.begin() + got);
                }
                ::send(side == 0 ? server : client, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(server);
        if (!open) {
            pollfd check { m_stop[0], POLLIN, 0 };
            if (::poll(&check, 1, 0) > 0)
                return;
        }
    }
}

}
