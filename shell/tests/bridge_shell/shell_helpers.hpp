#pragma once

// Helpers for driving the real shell's pages: a local web site of test
// pages, waiting for what a page shows, and real input through xdotool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace tavro::harness::bridge {

// Test pages served over HTTP on 127.0.0.1 by Python's file server.
class LocalSite {
public:
    explicit LocalSite(const std::filesystem::path& pages);
    // "http://127.0.0.1:<port>" and "http://localhost:<port>": two origins.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string otherOrigin() const { return "http://localhost:" + std::to_string(m_port); }
    // Paths (with query) requested so far.
    std::vector<std::string> requestedPaths() const;

private:
    TempDir m_dir{"tavro-site"};
    std::unique_ptr<ChildProcess> m_server;
    int m_port = 0;
};

// Evaluates `body` until `accept` likes its JSON answer; returns the last
// answer (the accepted one, or the last seen when time ran out).
std::string evaluateUntil(ShellProcess& shell, const std::string& body,
                          const std::function<bool(const std::string&)>& accept,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Points the main frame at `url` and waits until that page has loaded.
void navigate(ShellProcess& shell, const std::string& url);

// Runs xdotool on the display; fails the test when it fails.
void xdotool(const VirtualDisplay& display, const std::string& arguments);

// The text of a JSON string literal, as evaluate() returns a page's string.
std::string unquote(const std::string& json);

// Runs a command and returns its exit status.
int runCommand(const std::string& command);

} // namespace tavro::harness::bridge
