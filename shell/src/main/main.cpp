#include <cstdio>
#include <glib.h>
#include <iostream>
#include <string>

#include "app/session_bus.hpp"
#include "config/program_name.hpp"
#include "embedded/embedded_tables.hpp"
#include "main/command_line.hpp"
#include "main/runnable_command.hpp"
#include "main/startup.hpp"
#include "timing/marks.hpp"
#include "passkey/core/reset_command.hpp"
#include "passkey/keyring/secret_service_vault.hpp"
#include "reset/device_reset.hpp"
#include "tavro/build_settings.hpp"

namespace {

int runReset(const tavro::ResetDevice& reset, const tavro::ShellConfig& config)
{
    // Without a session bus the keyring is out of reach; no bus is started for it.
    tavro::keepSessionBusUnlaunched();
    const auto data = tavro::deviceDataFor(config.applicationIdentifier);
    tavro::passkey::SecretServiceVault keyring;
    tavro::ResetServices services{
        [&keyring](const tavro::passkey::Bytes& id) { return keyring.forget(id); },
        [&data]() { return tavro::holdDataForReset(data); },
    };
    return tavro::resetDevice(data, services, reset.confirmed, std::cin, std::cout, std::cerr);
}

} // namespace

int main(int argc, char** argv)
{
    tavro::timingMark("main");
    // Whatever name started it, the program runs under its own, which names
    // the web engine's data directories (see deviceDataFor).
    g_set_prgname(tavro::kProgramName);
    // Messages that send the person to the reset name it as they can run it.
    tavro::passkey::setResetCommand(tavro::runnableProgram() + " --reset-device");
    const auto settings = tavro::buildSettings();
    const auto config = tavro::makeShellConfig(settings);

    auto commandLine = tavro::readCommandLine(argc, argv);
    if (auto* error = std::get_if<tavro::CommandLineError>(&commandLine)) {
        std::fprintf(stderr, "tavro-finance: %s\n", error->message.c_str());
        return 2;
    }
    if (std::holds_alternative<tavro::ShowHelp>(commandLine)) {
        std::fputs(tavro::helpText().c_str(), stdout);
        return 0;
    }
    if (std::holds_alternative<tavro::ShowVersion>(commandLine)) {
        std::fputs(tavro::versionText(config.version, config.financeOrigin).c_str(), stdout);
        return 0;
    }
    if (auto* reset = std::get_if<tavro::ResetDevice>(&commandLine))
        return runReset(*reset, config);

    const tavro::EmbeddedTables tables{tavro::embedded::webClientAssets(), tavro::embedded::windowIcon()};
    return tavro::runShell(tables, settings);
}
