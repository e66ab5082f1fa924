#pragma once

#include <string>

namespace tavro::passkey {

// The reset command as the person can type it, which the store's messages
// name: "tavro-finance --reset-device" where the program is on the PATH,
// else with the path of the program (or of its AppImage). Start-up sets it
// once, before any worker thread reads it.
void setResetCommand(std::string command);
const std::string& resetCommand();

}
