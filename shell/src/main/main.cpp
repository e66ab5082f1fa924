#include "embedded/embedded_tables.hpp"
#include "main/startup.hpp"
#include "tavro/build_settings.hpp"

int main()
{
    const tavro::EmbeddedTables tables{tavro::embedded::webClientAssets(), tavro::embedded::windowIcon()};
    return tavro::runShell(tables, tavro::buildSettings());
}
