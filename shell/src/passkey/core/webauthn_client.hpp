#pragma once

#include "bytes.hpp"
#include "store_format.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::passkey {

// Who is calling: the origin of the page and its effective domain (host).
struct CallerContext {
    std::string origin;
    std::string effectiveDomain;
};

struct CredentialParameters {
    std::string type;
    std::int64_t alg = 0;
};

struct CredentialDescriptor {
    std::string type;
    Bytes id;
    // The transports the relying party says the credential is reached by.
    std::vector<std::string> transports = {};
};

struct AuthenticatorSelection {
    std::optional<std::string> authenticatorAttachment;
    std::optional<std::string> residentKey;
    bool requireResidentKey = false;
    std::string userVerification = "preferred";
};

// The creation options as the page gave them, already converted from the
// page's types and checked for type.
struct CreationOptions {
    std::optional<std::string> rpId;
    std::string rpName;
    Bytes userId;
    std::string userName;
    std::string userDisplayName;
    Bytes challenge;
    std::vector<CredentialParameters> pubKeyCredParams;
    std::optional<double> timeoutMs;
    std::vector<CredentialDescriptor> excludeCredentials;
    AuthenticatorSelection selection;
    // The attestation the relying party asks for; only "none" is ever given.
    std::string attestation = "none";
    bool credPropsRequested = false;
};

struct RequestOptions {
    Bytes challenge;
    std::optional<double> timeoutMs;
    std::optional<std::string> rpId;
    std::vector<CredentialDescriptor> allowCredentials;
    std::string userVerification = "preferred";
};

// A failure as the page must see it: a DOMException name (or "TypeError")
// and a message.
struct ClientError {
    std::string name;
    std::string message;
    bool operator==(const ClientError&) const = default;
};

struct CreatePlan {
    std::string rpId;
    std::string rpName;
    Bytes userId;
    std::string userName;
    std::string userDisplayName;
    std::string clientDataJson;
    std::chrono::milliseconds timeout { 0 };
    std::vector<Bytes> excludedIds;
    bool credPropsRequested = false;
    // Read by a security key's ceremony, which decides them once the key
    // has said what it can do.
    AuthenticatorSelection selection;
};

struct GetPlan {
    std::string rpId;
    std::string clientDataJson;
    std::chrono::milliseconds timeout { 0 };
    // The passkeys that fit, in the order they were created.
    std::vector<CredentialRecord> candidates;
    // The credentials a security key is asked for: all those allowed, or
    // nothing for any of the relying party's.
    std::optional<std::vector<Bytes>> keyAllowList;
};

// The client side of creating a credential: checks the options against the
// caller and the passkeys held, and prepares the client data. Nothing here
// needs the PIN.
std::variant<CreatePlan, ClientError> planCreate(const CreationOptions& options, const CallerContext& caller, const std::vector<CredentialRecord>& held);

// The client side of getting an assertion: checks the options and finds the
// passkeys that fit them.
std::variant<GetPlan, ClientError> planGet(const RequestOptions& options, const CallerContext& caller, const std::vector<CredentialRecord>& held);

// True when the candidate, parsed as a host, equals the host or is a
// registrable suffix of it.
bool isRegistrableDomainSuffixOrEqual(std::string_view candidate, std::string_view host);

// Lower-cases an ASCII host and checks its form; nothing for anything that
// is not a plain DNS name.
std::optional<std::string> parseDomain(std::string_view text);

// The time a ceremony may take: the page's wish held within sane bounds.
std::chrono::milliseconds effectiveTimeout(const std::optional<double>& requestedMs);

// Cuts a name to at most the byte limit without splitting a character.
std::string truncateUtf8(const std::string& text, std::size_t maxBytes);

constexpr std::chrono::milliseconds defaultTimeout { 300000 };
constexpr std::chrono::milliseconds shortestTimeout { 10000 };
constexpr std::chrono::milliseconds longestTimeout { 600000 };
constexpr std::size_t maxNameBytes = 64;

}
