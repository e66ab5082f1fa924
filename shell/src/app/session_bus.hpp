#pragma once

#include <optional>
#include <string>

namespace tavro {

// The session bus address to give GTK and the engine when no session bus
// runs: the standard per-user socket, which is not there, so that a look-up
// fails at once instead of starting a bus of our own through dbus-launch
// (which, with the accessibility bus it brings, would outlive the shell).
// Nothing when a bus is named or its socket exists. `busAddress` and
// `runtimeDir` are the environment's values (null when unset). When that
// directory does not exist either, the socket is named in
// `fallbackDirectory` (one of the user's own, which exists): the engine's
// sandbox binds the bus socket's directory and cannot start without it.
std::optional<std::string> absentSessionBusAddress(const char* busAddress, const char* runtimeDir, unsigned uid,
                                                   const std::string& fallbackDirectory);

// The name the application takes on the session bus, by which a second
// start finds the first: the application identifier, or, for one of a single
// label (a server named "localhost") that is no bus name, the identifier and
// the program's name. Nothing when neither is a valid name.
std::optional<std::string> applicationBusName(const std::string& applicationIdentifier);

// Applies absentSessionBusAddress() to this process's environment; child
// processes (the engine's) inherit it.
void keepSessionBusUnlaunched();

} // namespace tavro
