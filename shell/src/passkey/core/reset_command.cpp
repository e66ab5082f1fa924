/*
 * Keeps one process-wide command text, with a default until replaced; access takes no lock.
 */
#include "reset_command.hpp"

namespace tavro::passkey {

namespace {

std::string& command()
{
    static std::string text = "tavro-finance --reset-device";
    return text;
}

}

void setResetCommand(std::string text)
{
    command() = std::move(text);
}

const std::string& resetCommand()
{
    return command();
}

}
