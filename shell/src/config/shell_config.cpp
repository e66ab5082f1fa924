/*
 * Turns build settings into the shell's start-up context and works out the address a window loads.
 * buildShellContext is the checked way in: it judges the origin, lets makeShellConfig fill in the
 * fixed values, then tests the development address, the version and the icon, returning a
 * ContextError at the first failure. The parsers only answer with nothing or false, and
 * buildShellContext words the errors. pageAddressFor relies on the finished config and reports no
 * failure.
 */
#include "config/shell_config.hpp"

#include <charconv>

#include "config/origin.hpp"

namespace tavro {

namespace {

std::optional<std::uint64_t> parseNumericIdentifier(std::string_view digits)
{
    // A lone "0" is a number but "01" is refused. A value too large for 64 bits makes from_chars
    // report an error, so it gives nothing rather than wrapping.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

bool isValidIdentifierList(std::string_view text)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    // The loop still runs when start equals the size, so "rc." yields an empty last part and is
    // refused.
    while (start <= text.size()) {
        auto end = text.find('.', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto part = text.substr(start, end - start);
        if (part.empty())
            return false;
        for (char c : part) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

std::optional<SemanticVersion> parseSemanticVersion(std::string_view text)
{
    SemanticVersion version;
    // The build part comes off first because it may hold a '-' itself: "1.2.3-rc.1+b-5" gives
    // build "b-5", then pre-release "rc.1", then "1.2.3". Cutting at the dash first would misread
    // "1.2.3+b-5".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!isValidIdentifierList(version.build))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.preRelease = std::string(text.substr(dash + 1));
        if (!isValidIdentifierList(version.preRelease))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    auto firstDot = text.find('.');
    auto secondDot = firstDot == std::string_view::npos ? firstDot : text.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos)
        return std::nullopt;
    auto major = parseNumericIdentifier(text.substr(0, firstDot));
    auto minor = parseNumericIdentifier(text.substr(firstDot + 1, secondDot - firstDot - 1));
    auto patch = parseNumericIdentifier(text.substr(secondDot + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

bool isAbsoluteHttpUrl(std::string_view text)
{
    std::string_view rest;
    if (text.starts_with("http://"))
        rest = text.substr(7);
    else if (text.starts_with("https://"))
        rest = text.substr(8);
    else
        return false;
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty())
        return false;
    for (char c : authority) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without the cast.
        if (static_cast<unsigned char>(c) <= ' ' || c == '\\')
            return false;
    }
    return true;
}

ShellConfig makeShellConfig(const BuildSettings& settings)
{
    const auto financeOrigin = settings.financeOrigin;
    const auto useDevelopmentServer = settings.useDevelopmentServer;
    ShellConfig config;
    config.productName = "Tavro Finance";
    config.version = std::string(settings.version);
    config.webSandbox = settings.webSandbox;
    // An origin that doesn't parse leaves the identifier empty; buildShellContext rules this out
    // by checking the origin before it calls here.
    if (auto origin = parseServerOrigin(financeOrigin))
        config.applicationIdentifier = applicationIdentifierFor(origin->host);
    config.financeOrigin = std::string(financeOrigin);

    WindowSpec main;
    main.label = "main";
    main.createdAtStartup = true;
    main.pageAddress = "index.html";
    main.fileDropHandledByShell = true;
    main.centred = false;
    main.innerSize = {1280, 900};
    main.minInnerSize = LogicalSize{420, 640};
    main.title = "Tavro Finance";
    // Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page: text must be able to
    // grow to twice its size for readers who need it.
    main.keyboardZoom = true;
    config.windows.push_back(std::move(main));

    const std::string origin(financeOrigin);
    // The origin is joined in without escaping, so a space or ';' in it would change the policy.
    // financeOriginProblem refuses both, and a caller other than buildShellContext has to run it
    // first.
    config.contentSecurityPolicy = "default-src 'self' " + origin + "; connect-src 'self' " + origin +
                                   "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

    // The closing slash is needed: pageAddressFor appends page names straight to this text.
    config.developmentServerAddress = "http://127.0.0.1:5173/";
    config.builtWebClient = "../frontend/dist";
    config.useDevelopmentServer = useDevelopmentServer;
    config.packageIcons = {"../frontend/public/icon-512.png"};
    return config;
}

std::variant<ShellContext, ContextError> buildShellContext(const EmbeddedTables& tables, const BuildSettings& settings)
{
    if (auto problem = financeOriginProblem(settings.financeOrigin))
        return ContextError{"invalid finance server origin: " + std::string(settings.financeOrigin) + ": " + *problem};

    auto config = makeShellConfig(settings);
    if (!isAbsoluteHttpUrl(config.developmentServerAddress))
        return ContextError{"invalid development server address: " + config.developmentServerAddress};
    auto version = parseSemanticVersion(config.version);
    if (!version)
        return ContextError{"invalid version: " + config.version};

    const auto& icon = tables.windowIcon;
    // The signs are tested first because a negative size would turn into a huge one in the cast.
    // Multiplying as size_t avoids int overflow; a 512 by 512 icon needs exactly 1048576 bytes.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return ContextError{"the default window icon is not a complete RGBA image"};

    PackageMetadata package{
        .name = "Tavro Finance",
        .version = *version,
        .authors = "TAVRO GROUP LTD",
        .description = "Installed native client for Tavro Finance",
        .packageName = "tavro-finance",
    };
    // The context keeps a reference to the asset store and spans over the icon's pixels, not
    // copies, so both must outlive it.
    return ShellContext{std::move(config), std::move(package), icon, tables.assets};
}

std::string pageAddressFor(const WindowSpec& window, const ShellConfig& config)
{
    const auto& address = window.pageAddress;
    // Whatever the scheme, an address containing "://" counts as complete and is returned
    // unchanged.
    if (isAbsoluteHttpUrl(address) || address.find("://") != std::string::npos)
        return address;
    if (config.useDevelopmentServer) {
        if (address == "index.html")
            return config.developmentServerAddress;
        return config.developmentServerAddress + (address.starts_with('/') ? address.substr(1) : address);
    }
    if (address == "index.html")
        return std::string(kAppOrigin);
    return std::string(kAppOrigin) + (address.starts_with('/') ? "" : "/") + address;
}

} // namespace tavro
