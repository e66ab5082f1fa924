#include <sys/stat.h>
#include <thread>

#include "harness.hpp"

namespace tavro::harness {

std::unique_ptr<WaylandCompositor> WaylandCompositor::start()
{
    std::unique_ptr<WaylandCompositor> compositor(new WaylandCompositor());
    const auto& dir = compositor->m_runtimeDir.path();
    // Wayland clients refuse a runtime directory that others may read.
    ::chmod(dir.c_str(), 0700);
    compositor->m_log = dir / "weston.log";
    // The "proto" scope logs every request and event as the compositor sees
    // them, which is how the tests learn what a window told it.
    compositor->m_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--socket=" + compositor->m_socket,
                                 "--width=1600", "--height=1200", "--idle-time=0", "--logger-scopes=log,proto",
                                 "--log=" + compositor->m_log.string()},
        environmentWith({{"XDG_RUNTIME_DIR", dir.string()}, {"HOME", dir.string()}},
                        {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"}),
        dir / "weston.out", dir / "weston.err");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(dir / compositor->m_socket)) {
        if (!compositor->m_process->running() || std::chrono::steady_clock::now() > deadline)
            throw HarnessError("weston did not start: " + readFile(dir / "weston.err") + readFile(compositor->m_log));
        std::this_thread::sleep_for(50ms);
    }
    return compositor;
}

WaylandCompositor::~WaylandCompositor()
{
    m_process.reset();
}

std::vector<std::pair<std::string, std::string>> WaylandCompositor::clientEnvironment() const
{
    return {{"WAYLAND_DISPLAY", m_socket},
            {"XDG_RUNTIME_DIR", m_runtimeDir.path().string()},
            {"GDK_BACKEND", "wayland"}};
}

std::string WaylandCompositor::protocolLog() const
{
    return readFile(m_log);
}

} // namespace tavro::harness
