// Produces a registration and an assertion with the shell's authenticator
// for a given challenge pair, origin and relying party, and prints both as
// the JSON a relying party receives from the web client. The
// interoperability test feeds them to the server's WebAuthn library.
#include "passkey/core/authenticator.hpp"
#include "passkey/core/base64url.hpp"
#include "json/json_text.hpp"
#include "passkey/core/reply_json.hpp"
#include "passkey/tpm/tpm_chip.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

using namespace tavro::passkey;

namespace {

// Exits with status 2 for a bad command line, while main returns 1 when a ceremony or its setup
// fails. Callers rely on it not returning: decodeArgument dereferences its iterator and its
// optional straight after the checks that call this.
[[noreturn]] void usage(const std::string& problem)
{
    std::cerr << "passkey_interop_tool: " << problem << "\n"
              << "usage: passkey_interop_tool --origin O --host H --rp-id R --user-id B64 "
                 "--registration-challenge B64 --authentication-challenge B64 [--tpm-tcti CONFIG]\n";
    std::exit(2);
}

// Serves the binary arguments, whose absence and encoding are both checked here and not in main's
// loop over required names. A missing one is therefore reported only when main reaches the step
// that needs it: the authentication challenge, for instance, after the registration has been made.
Bytes decodeArgument(const std::map<std::string, std::string>& arguments, const std::string& name)
{
    auto found = arguments.find(name);
    if (found == arguments.end())
        usage("missing --" + name);
    auto bytes = base64UrlDecode(found->second);
    if (!bytes)
        usage("--" + name + " is not base64url");
    return *bytes;
}

// The result already carries its JSON quotes, so main streams it as a complete string value
// without adding any.
std::string b64(const Bytes& bytes)
{
    return tavro::json::quote(base64UrlEncode(bytes));
}

}

int main(int argc, char** argv)
{
    std::map<std::string, std::string> arguments;
    // Arguments are read in name and value pairs. With argc 3 the single pass reads argv[1] and
    // argv[2], and the bound on index + 1 keeps the value inside the array.
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strncmp(argv[index], "--", 2) != 0)
            usage(std::string("unexpected ") + argv[index]);
        // The two dashes are skipped, so "--rp-id" is stored as "rp-id". A name given twice keeps
        // its last value.
        arguments[argv[index] + 2] = argv[index + 1];
    }
    // Must come before the lookups with operator[] below, which would quietly insert an empty
    // string for a missing name.
    for (const char* name : { "origin", "host", "rp-id" }) {
        if (!arguments.count(name))
            usage(std::string("missing --") + name);
    }
    CallerContext caller { arguments["origin"], arguments["host"] };

    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal. The new directory gives each run a store without earlier credentials
    // or an earlier PIN.
    char pattern[] = "/tmp/tavro-passkey-interop-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    std::filesystem::path directory(pattern);
    // With a TPM named, the keys are made and used in it, and nowhere else.
    std::shared_ptr<SecurityChip> chip;
    // Without this option chip stays null, and the store is opened with no chip.
    if (arguments.count("tpm-tcti"))
        chip = tpmChip(arguments["tpm-tcti"]);
    KeyStore store(directory / "passkeys.store", KdfCost::standard(), {}, {}, chip);
    // A ceremony whose keys live elsewhere could still print a valid result, so the run stops here
    // unless the store reports the chip as the home of its keys.
    if (chip && std::get<StoreView>(store.inspect()).home != KeyHome::SecurityChip) {
        std::cerr << "the TPM named cannot be used\n";
        return 1;
    }
    // The registration sets this PIN on the new store, and the assertion has to present the same
    // one.
    SecretBytes pin(std::string_view("interop-pin"));

    CreationOptions creation;
    creation.rpId = arguments["rp-id"];
    creation.rpName = "Tavro Finance";
    creation.userId = decodeArgument(arguments, "user-id");
    creation.userName = "finance";
    creation.userDisplayName = "Finance";
    creation.challenge = decodeArgument(arguments, "registration-challenge");
    // In COSE numbering -7 is ES256, the only algorithm offered.
    creation.pubKeyCredParams = { { "public-key", -7 } };
    // Planning takes the options and the caller but not the store, so a refusal here comes before
    // makeCredential is asked for a key.
    auto createPlan = planCreate(creation, caller, {});
    if (auto* error = std::get_if<ClientError>(&createPlan)) {
        std::cerr << error->name << ": " << error->message << "\n";
        return 1;
    }
    auto registered = makeCredential(store, std::get<CreatePlan>(createPlan), pin, PinUse::ChooseNew);
    if (auto* error = std::get_if<ClientError>(&registered)) {
        std::cerr << error->name << ": " << error->message << "\n";
        return 1;
    }
    const auto& registration = std::get<RegistrationResult>(registered);

    RequestOptions request;
    request.rpId = arguments["rp-id"];
    request.challenge = decodeArgument(arguments, "authentication-challenge");
    // Naming just the new credential ties the assertion to the public key in the registration
    // printed beside it.
    request.allowCredentials = { { "public-key", registration.credentialId } };
    // Read again after makeCredential, because planGet needs the credentials as they stand now,
    // with the new one among them.
    auto view = std::get<StoreView>(store.inspect());
    auto getPlan = planGet(request, caller, view.credentials);
    if (auto* error = std::get_if<ClientError>(&getPlan)) {
        std::cerr << error->name << ": " << error->message << "\n";
        return 1;
    }
    auto asserted = getAssertion(store, std::get<GetPlan>(getPlan), registration.credentialId, pin);
    if (auto* error = std::get_if<ClientError>(&asserted)) {
        std::cerr << error->name << ": " << error->message << "\n";
        return 1;
    }
    const auto& assertion = std::get<AssertionResult>(asserted);
    // Both results are held in memory by registered and asserted, so the store can go before they
    // are printed.
    std::filesystem::remove_all(directory);

    // WebAuthn's JSON form carries rawId as base64url text too, so one string serves as id and
    // rawId in both halves.
    std::string id = b64(registration.credentialId);
    // Output starts only once both ceremonies have succeeded, and errors go to stderr, so stdout
    // holds one whole JSON object or nothing. The algorithm is streamed without b64 because it is
    // a JSON number.
    std::cout << "{\"registration\":{\"id\":" << id << ",\"rawId\":" << id << ",\"type\":\"public-key\","
              << "\"response\":{\"clientDataJSON\":" << b64(bytesOf(registration.clientDataJson))
              << ",\"attestationObject\":" << b64(registration.attestationObject)
              << ",\"transports\":[\"internal\"],\"publicKeyAlgorithm\":" << registration.publicKeyAlgorithm
              << ",\"publicKey\":" << b64(registration.publicKeySpki)
              << ",\"authenticatorData\":" << b64(registration.authenticatorData) << "},"
              << "\"clientExtensionResults\":{},\"authenticatorAttachment\":\"platform\"},"
              << "\"authentication\":{\"id\":" << id << ",\"rawId\":" << id << ",\"type\":\"public-key\","
              << "\"response\":{\"clientDataJSON\":" << b64(bytesOf(assertion.clientDataJson))
              << ",\"authenticatorData\":" << b64(assertion.authenticatorData)
              << ",\"signature\":" << b64(assertion.signature)
              << ",\"userHandle\":" << b64(assertion.userHandle) << "},"
              << "\"clientExtensionResults\":{},\"authenticatorAttachment\":\"platform\"}}\n";
    return 0;
}
