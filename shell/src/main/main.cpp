#include <cstdio>
#include <glib.h>
#include <iostream>
#include <string>

#include "embedded/embedded_tables.hpp"
#include "main/startup.hpp"
#include "reset/device_reset.hpp"
#include "tavro/build_settings.hpp"

int main(int argc, char** argv)
{
    auto commandLine = tavro::readCommandLine(argc, argv);
    if (auto* error = std::get_if<tavro::CommandLineError>(&commandLine)) {
        std::fprintf(stderr, "tavro-finance: %s\n", error->message.c_str());
        return 2;
    }
    if (auto* reset = std::get_if<tavro::ResetDevice>(&commandLine)) {
        const auto settings = tavro::buildSettings();
        const auto config = tavro::makeShellConfig(settings.financeOrigin, settings.useDevelopmentServer);
        // The web engine names its directories after the program as it was started.
        char* programName = g_path_get_basename(argv[0]);
        auto data = tavro::deviceDataFor(programName, config.applicationIdentifier);
        g_free(programName);
        return tavro::resetDevice(data, reset->confirmed, std::cin, std::cout, std::cerr);
    }
    const tavro::EmbeddedTables tables{tavro::embedded::webClientAssets(), tavro::embedded::windowIcon()};
    return tavro::runShell(tables, tavro::buildSettings());
}
