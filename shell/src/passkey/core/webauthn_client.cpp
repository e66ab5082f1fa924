/*
 * Turns the options a page passes for creating or using a passkey into a plan, or into the named
 * error the page is to get. planCreate and planGet share the same steps: settle the timeout, check
 * the caller, resolve the relying party id, compare the request with the passkeys already held,
 * and build the client data from the caller's origin. The caller check must come before the id is
 * resolved, because resolveRpId relies on the host being a valid domain. Nothing here signs or
 * changes the store.
 */
#include "webauthn_client.hpp"

#include "client_data.hpp"
#include "ec_key.hpp"
#include "key_choice.hpp"

#include <algorithm>
#include <cmath>

namespace tavro::passkey {

namespace {

bool isIpv4Like(std::string_view host)
{
    // A host whose last label is numeric is an address, never a domain.
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    return !last.empty() && std::all_of(last.begin(), last.end(), [](char character) { return character >= '0' && character <= '9'; });
}

ClientError securityError(const std::string& rpId, const CallerContext& caller)
{
    return { "SecurityError", "The relying party id \"" + rpId + "\" is not allowed for the origin " + caller.origin + "." };
}

std::optional<ClientError> checkCaller(const CallerContext& caller)
{
    // "null" is how browsers write an opaque origin, such as that of a sandboxed frame; it names
    // no site a passkey could belong to.
    if (caller.origin.empty() || caller.origin == "null")
        return ClientError { "NotAllowedError", "Passkeys are not available to this page." };
    auto domain = parseDomain(caller.effectiveDomain);
    // parseDomain lets dotted IPv4 addresses through, since digits and dots are allowed
    // characters, so they need this second test.
    if (!domain || isIpv4Like(*domain))
        return ClientError { "SecurityError", "The page's host " + caller.effectiveDomain + " is not a valid domain." };
    return std::nullopt;
}

// Call it only after checkCaller has passed: without a requested id the parsed host is
// dereferenced unchecked. The result is in lower case in both cases.
std::variant<std::string, ClientError> resolveRpId(const std::optional<std::string>& requested, const CallerContext& caller)
{
    if (!requested)
        return *parseDomain(caller.effectiveDomain);
    if (!isRegistrableDomainSuffixOrEqual(*requested, caller.effectiveDomain))
        return securityError(*requested, caller);
    // Cannot be empty here, as the suffix check above has already parsed the same text
    // successfully.
    return *parseDomain(*requested);
}

// Compares the relying party id exactly, so it expects the lower-case form that resolveRpId
// returns. The same credential id under another relying party does not count.
bool holds(const std::vector<CredentialRecord>& held, const std::string& rpId, const Bytes& id)
{
    return std::any_of(held.begin(), held.end(), [&](const CredentialRecord& record) { return record.rpId == rpId && record.id == id; });
}

}

// Returns the host in lower case, or nothing if it is no plain ASCII domain name. Colons, brackets
// and non-ASCII characters are refused, so IPv6 addresses fail and international names must arrive
// in their "xn--" form.
std::optional<std::string> parseDomain(std::string_view text)
{
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.')
        return std::nullopt;
    std::string out;
    std::size_t labelLength = 0;
    for (char character : text) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
        bool allowed = (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '-' || character == '.';
        if (!allowed)
            return std::nullopt;
        if (character == '.') {
            // Refuses an empty label, as in "a..b"; a dot at either end was refused above.
            if (labelLength == 0)
                return std::nullopt;
            labelLength = 0;
        } else if (++labelLength > 63) {
            return std::nullopt;
        }
        out += character;
    }
    return out;
}

bool isRegistrableDomainSuffixOrEqual(std::string_view candidate, std::string_view host)
{
    auto suffix = parseDomain(candidate);
    auto original = parseDomain(host);
    if (!suffix || !original)
        return false;
    // Equality is settled before the other tests, so a host such as "localhost" may still use its
    // own name.
    if (*suffix == *original)
        return true;
    if (isIpv4Like(*suffix) || isIpv4Like(*original))
        return false;
    // The leading dot makes the match end at a label boundary. For "example.com", the host
    // "login.example.com" ends in ".example.com" and matches, while "badexample.com" ends in
    // "dexample.com" and does not.
    std::string dotted = "." + *suffix;
    if (original->size() <= dotted.size() || original->compare(original->size() - dotted.size(), dotted.size(), dotted) != 0)
        return false;
    // Without a public suffix list a single label is taken as public: no
    // page may claim "com" or "localhost" as the parent of its own host.
    return suffix->find('.') != std::string::npos;
}

std::chrono::milliseconds effectiveTimeout(const std::optional<double>& requestedMs)
{
    // NaN and infinity have to go before the clamp and the cast, because converting them to an
    // integer is undefined.
    if (!requestedMs || !std::isfinite(*requestedMs) || *requestedMs <= 0)
        return defaultTimeout;
    // Clamping while still a double keeps a huge request within the range of the integer cast.
    double clamped = std::clamp(*requestedMs, static_cast<double>(shortestTimeout.count()), static_cast<double>(longestTimeout.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(clamped));
}

std::string truncateUtf8(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // text[cut] is the first byte to be dropped. With "abcdé" (6 bytes) and a limit of 5, it is
    // the second byte of "é", so the cut moves back to 4 and "abcd" is left.
    std::size_t cut = maxBytes;
    // Step back over continuation bytes so the cut falls between characters.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

std::variant<CreatePlan, ClientError> planCreate(const CreationOptions& options, const CallerContext& caller, const std::vector<CredentialRecord>& held)
{
    CreatePlan plan;
    plan.timeout = effectiveTimeout(options.timeoutMs);
    if (options.userId.empty() || options.userId.size() > 64)
        return ClientError { "TypeError", "The user id must be between 1 and 64 bytes long." };
    if (auto error = checkCaller(caller))
        return *error;
    auto rpId = resolveRpId(options.rpId, caller);
    if (auto* error = std::get_if<ClientError>(&rpId))
        return *error;
    plan.rpId = std::get<std::string>(rpId);

    std::vector<std::int64_t> algorithms;
    if (options.pubKeyCredParams.empty()) {
        // An empty list means the WebAuthn defaults, ES256 and RS256 (-257), so such a request
        // passes the ES256 test below.
        algorithms = { coseAlgorithmEs256, -257 };
    } else {
        for (const auto& parameters : options.pubKeyCredParams) {
            if (parameters.type == "public-key")
                algorithms.push_back(parameters.alg);
        }
    }
    // Reached with a list that has entries but none of a known type; it does not fall back to the
    // defaults.
    if (algorithms.empty())
        return ClientError { "NotSupportedError", "No entry of pubKeyCredParams is of type \"public-key\"." };
    if (std::find(algorithms.begin(), algorithms.end(), coseAlgorithmEs256) == algorithms.end())
        return ClientError { "NotSupportedError", "This authenticator supports only ES256 (-7), which pubKeyCredParams does not list." };

    // Entries of other types are skipped. The first excluded passkey held for this relying party
    // ends the request; otherwise the plan carries the full list of ids.
    for (const auto& descriptor : options.excludeCredentials) {
        if (descriptor.type != "public-key")
            continue;
        plan.excludedIds.push_back(descriptor.id);
        if (holds(held, plan.rpId, descriptor.id))
            return ClientError { "InvalidStateError", "This device already holds a passkey that the relying party excludes." };
    }

    plan.userId = options.userId;
    // The names are shortened, whereas an overlong user id was refused above: a cut id would be a
    // different id.
    plan.rpName = truncateUtf8(options.rpName, maxNameBytes);
    plan.userName = truncateUtf8(options.userName, maxNameBytes);
    plan.userDisplayName = truncateUtf8(options.userDisplayName, maxNameBytes);
    plan.credPropsRequested = options.credPropsRequested;
    plan.selection = options.selection;
    plan.clientDataJson = serialiseClientData(CeremonyType::Create, options.challenge, caller.origin, false);
    return plan;
}

std::variant<GetPlan, ClientError> planGet(const RequestOptions& options, const CallerContext& caller, const std::vector<CredentialRecord>& held)
{
    GetPlan plan;
    plan.timeout = effectiveTimeout(options.timeoutMs);
    if (auto error = checkCaller(caller))
        return *error;
    auto rpId = resolveRpId(options.rpId, caller);
    if (auto* error = std::get_if<ClientError>(&rpId))
        return *error;
    plan.rpId = std::get<std::string>(rpId);

    std::vector<Bytes> allowed;
    for (const auto& descriptor : options.allowCredentials) {
        if (descriptor.type == "public-key")
            allowed.push_back(descriptor.id);
    }
    // A list that names credentials only of unknown types allows nothing.
    bool restricted = !options.allowCredentials.empty();
    for (const auto& record : held) {
        if (record.rpId != plan.rpId)
            continue;
        if (restricted && std::find(allowed.begin(), allowed.end(), record.id) == allowed.end())
            continue;
        // The record is copied, so the plan does not depend on held staying alive. Finding no
        // candidate is not an error here; the plan then goes back with an empty list.
        plan.candidates.push_back(record);
    }
    plan.keyAllowList = keyAllowList(options);
    plan.clientDataJson = serialiseClientData(CeremonyType::Get, options.challenge, caller.origin, false);
    return plan;
}

}
