/*
 * Checks the client-side rules that turn a page's WebAuthn options into a plan, without a store,
 * dialog or authenticator. Each test builds options, passes them with a caller and a list of held
 * passkeys to planCreate or planGet, and looks at the variant that comes back: a plan or a
 * ClientError. The domain and timeout rules are also tested directly, since their edge cases are
 * easier to list as plain inputs and results. Most cases are table rows, so a new case is usually
 * one more line.
 */
#include "passkey/core/webauthn_client.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

// The origin goes into the client data as it stands; the host beside it is what the relying party
// id is compared with.
const CallerContext app { "app://localhost", "localhost" };

// Options that pass every check, so a test that changes one field knows that field caused the
// result.
CreationOptions validCreation()
{
    CreationOptions options;
    options.rpId = "localhost";
    options.rpName = "Tavro Finance";
    options.userId = Bytes(16, 1);
    options.userName = "finance";
    options.userDisplayName = "Finance";
    options.challenge = Bytes(32, 9);
    // Only -7 leads to a plan here: the table below accepts it alone and refuses -257 with -8.
    // Placed in the middle, it also shows that unsupported entries before it are passed over.
    options.pubKeyCredParams = { { "public-key", -8 }, { "public-key", -7 }, { "public-key", -257 } };
    return options;
}

// Holds just what planning needs to match a passkey: its relying party and its id. The user handle
// is the same for all records.
CredentialRecord heldRecord(const std::string& rpId, Bytes id)
{
    CredentialRecord record;
    record.id = std::move(id);
    record.rpId = rpId;
    record.userHandle = Bytes(16, 1);
    return record;
}

// One case: a change to otherwise valid options and the error it must lead to.
struct CreateRow {
    const char* name;
    std::function<void(CreationOptions&)> change;
    const char* errorName; // nullptr: the plan is made
};

TEST(PlanCreate, ChecksTheOptionsInTheStandardWay)
{
    // One passkey of the caller's relying party and one of another, so the exclusion rows can tell
    // a held id (5), an id held for someone else (6) and an unknown id (7) apart.
    const std::vector<CredentialRecord> held { heldRecord("localhost", Bytes(32, 5)), heldRecord("other.example", Bytes(32, 6)) };
    const CreateRow rows[] = {
        { "valid options", [](CreationOptions&) {}, nullptr },
        { "user id of 1 byte", [](CreationOptions& o) { o.userId = Bytes(1, 1); }, nullptr },
        { "user id of 64 bytes", [](CreationOptions& o) { o.userId = Bytes(64, 1); }, nullptr },
        { "user id of 0 bytes", [](CreationOptions& o) { o.userId.clear(); }, "TypeError" },
        { "user id of 65 bytes", [](CreationOptions& o) { o.userId = Bytes(65, 1); }, "TypeError" },
        // The user id is checked before the relying party, as the standard orders it.
        { "bad user id and bad rp id", [](CreationOptions& o) { o.userId.clear(); o.rpId = "example.com"; }, "TypeError" },
        { "rp id absent", [](CreationOptions& o) { o.rpId.reset(); }, nullptr },
        { "rp id in upper case", [](CreationOptions& o) { o.rpId = "LocalHost"; }, nullptr },
        { "rp id of another site", [](CreationOptions& o) { o.rpId = "finance.tavro.example"; }, "SecurityError" },
        { "rp id that extends the host", [](CreationOptions& o) { o.rpId = "sub.localhost"; }, "SecurityError" },
        { "rp id that is part of the host", [](CreationOptions& o) { o.rpId = "host"; }, "SecurityError" },
        { "rp id empty", [](CreationOptions& o) { o.rpId = ""; }, "SecurityError" },
        { "rp id with trailing dot", [](CreationOptions& o) { o.rpId = "localhost."; }, "SecurityError" },
        { "no parameters at all", [](CreationOptions& o) { o.pubKeyCredParams.clear(); }, nullptr },
        { "only ES256", [](CreationOptions& o) { o.pubKeyCredParams = { { "public-key", -7 } }; }, nullptr },
        { "no public-key entry", [](CreationOptions& o) { o.pubKeyCredParams = { { "password", -7 } }; }, "NotSupportedError" },
        { "no supported algorithm", [](CreationOptions& o) { o.pubKeyCredParams = { { "public-key", -257 }, { "public-key", -8 } }; }, "NotSupportedError" },
        { "excluded passkey held", [](CreationOptions& o) { o.excludeCredentials = { { "public-key", Bytes(32, 5) } }; }, "InvalidStateError" },
        { "excluded passkey of another rp", [](CreationOptions& o) { o.excludeCredentials = { { "public-key", Bytes(32, 6) } }; }, nullptr },
        { "excluded passkey not held", [](CreationOptions& o) { o.excludeCredentials = { { "public-key", Bytes(32, 7) } }; }, nullptr },
        { "excluded entry of another type", [](CreationOptions& o) { o.excludeCredentials = { { "password", Bytes(32, 5) } }; }, nullptr },
        // A security key makes it; which authenticator is offered is decided beside the plan.
        { "security key wanted", [](CreationOptions& o) { o.selection.authenticatorAttachment = "cross-platform"; }, nullptr },
        { "platform wanted", [](CreationOptions& o) { o.selection.authenticatorAttachment = "platform"; }, nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so no change carries over into the next.
        CreationOptions options = validCreation();
        row.change(options);
        auto plan = planCreate(options, app, held);
        if (row.errorName) {
            ASSERT_TRUE(std::holds_alternative<ClientError>(plan));
            EXPECT_EQ(std::get<ClientError>(plan).name, row.errorName);
            EXPECT_FALSE(std::get<ClientError>(plan).message.empty());
        } else {
            // The message is read only when the assertion fails, that is, when the variant does
            // hold an error; reading it from a plan would throw.
            ASSERT_TRUE(std::holds_alternative<CreatePlan>(plan)) << std::get<ClientError>(plan).message;
            // Also covers the rows where the id is absent, and so comes from the host, or is in
            // upper case and must be lowered.
            EXPECT_EQ(std::get<CreatePlan>(plan).rpId, "localhost");
        }
    }
}

// Both cases carry the same error name, so only the message can tell a developer whether the type
// or the algorithm was the problem.
TEST(PlanCreate, NotSupportedMessagesTellTheTwoCasesApart)
{
    CreationOptions noType = validCreation();
    noType.pubKeyCredParams = { { "password", -7 } };
    CreationOptions noAlgorithm = validCreation();
    noAlgorithm.pubKeyCredParams = { { "public-key", -257 } };
    auto first = std::get<ClientError>(planCreate(noType, app, {}));
    auto second = std::get<ClientError>(planCreate(noAlgorithm, app, {}));
    EXPECT_NE(first.message, second.message);
}

TEST(PlanCreate, PreparesClientDataAndTrimsLongNames)
{
    CreationOptions options = validCreation();
    options.challenge = { 1, 2, 3 };
    // 63 ASCII bytes then a two-byte character: a cut at 64 would split it.
    options.userName = std::string(63, 'a') + "\xc3\xa9" + "tail";
    options.userDisplayName = "Short";
    options.credPropsRequested = true;
    // Only the first entry may reach the plan, as the second has another type. Nothing is held, so
    // neither can end in InvalidStateError.
    options.excludeCredentials = { { "public-key", Bytes(32, 7) }, { "password", Bytes(32, 8) } };
    auto plan = std::get<CreatePlan>(planCreate(options, app, {}));
    // Compared as exact text, because member order and spacing matter: the client data is hashed
    // as bytes. The challenge 1, 2, 3 becomes AQID.
    EXPECT_EQ(plan.clientDataJson, R"({"type":"webauthn.create","challenge":"AQID","origin":"app://localhost","crossOrigin":false})");
    // The split character is dropped whole, leaving 63 bytes and not 64.
    EXPECT_EQ(plan.userName, std::string(63, 'a'));
    EXPECT_EQ(plan.userDisplayName, "Short");
    EXPECT_TRUE(plan.credPropsRequested);
    EXPECT_EQ(plan.excludedIds, (std::vector<Bytes> { Bytes(32, 7) }));
    // The options name no timeout, so the default applies.
    EXPECT_EQ(plan.timeout, defaultTimeout);
}

TEST(PlanCreate, RefusesCallersWithoutAUsableDomain)
{
    // An opaque origin has no host at all and is refused with a different error from a host that
    // is no domain.
    auto opaque = planCreate(validCreation(), { "null", "" }, {});
    EXPECT_EQ(std::get<ClientError>(opaque).name, "NotAllowedError");
    CreationOptions options = validCreation();
    // Without an id the host itself would be used, so this shows that an IP address is refused
    // even as the default.
    options.rpId.reset();
    auto address = planCreate(options, { "http://127.0.0.1:8080", "127.0.0.1" }, {});
    EXPECT_EQ(std::get<ClientError>(address).name, "SecurityError");
}

// A list that matches nothing still gives a plan, with no candidates, and not an error.
TEST(PlanGet, FindsThePasskeysThatFit)
{
    const std::vector<CredentialRecord> held {
        heldRecord("localhost", Bytes(32, 1)),
        heldRecord("other.example", Bytes(32, 2)),
        heldRecord("localhost", Bytes(32, 3)),
    };
    struct Row {
        const char* name;
        std::vector<CredentialDescriptor> allow;
        std::vector<Bytes> expected;
    };
    // An empty list means no filter, while a list with only foreign types filters everything out;
    // the two must not be confused.
    const Row rows[] = {
        { "no list: every passkey of the rp", {}, { Bytes(32, 1), Bytes(32, 3) } },
        { "list names one", { { "public-key", Bytes(32, 3) } }, { Bytes(32, 3) } },
        { "list names another rp's passkey", { { "public-key", Bytes(32, 2) } }, {} },
        { "list names unknown ids", { { "public-key", Bytes(32, 9) } }, {} },
        { "list of another type only", { { "password", Bytes(32, 1) } }, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestOptions options;
        options.challenge = Bytes(32, 4);
        options.allowCredentials = row.allow;
        auto plan = std::get<GetPlan>(planGet(options, app, held));
        std::vector<Bytes> ids;
        for (const auto& record : plan.candidates)
            ids.push_back(record.id);
        // Order counts in this comparison: candidates come in the order in which the passkeys are
        // held.
        EXPECT_EQ(ids, row.expected);
    }
}

TEST(PlanGet, ChecksTheRelyingPartyAndPreparesClientData)
{
    RequestOptions options;
    // Bytes chosen to need both characters in which base64url differs from plain base64: fb ff
    // gives "-_8", where the plain form would be "+/8=".
    options.challenge = { 0xfb, 0xff };
    options.rpId = "finance.tavro.example";
    EXPECT_EQ(std::get<ClientError>(planGet(options, app, {})).name, "SecurityError");
    options.rpId = "localhost";
    // Lies within the bounds, so it must come through unchanged.
    options.timeoutMs = 60000;
    auto plan = std::get<GetPlan>(planGet(options, app, {}));
    EXPECT_EQ(plan.clientDataJson, R"({"type":"webauthn.get","challenge":"-_8","origin":"app://localhost","crossOrigin":false})");
    EXPECT_EQ(plan.timeout, std::chrono::milliseconds(60000));
}

// The candidate may equal the host or be a parent of it, never a child.
TEST(RegistrableDomain, AcceptsTheHostAndItsRegistrableParentsOnly)
{
    struct Row {
        const char* candidate;
        const char* host;
        bool expected;
    };
    // "example" fails as a bare public suffix, and "ance.tavro.example" because it matches as text
    // but not at a dot. "0.0.1" shows that parts of an IP address are no parent domain, and
    // "local_host" that equality does not help a name that is not a valid domain.
    const Row rows[] = {
        { "localhost", "localhost", true },
        { "LOCALHOST", "localhost", true },
        { "finance.tavro.example", "finance.tavro.example", true },
        { "tavro.example", "finance.tavro.example", true },
        { "example", "finance.tavro.example", false },
        { "ance.tavro.example", "finance.tavro.example", false },
        { "other.example", "finance.tavro.example", false },
        { "finance.tavro.example", "tavro.example", false },
        { "0.0.1", "127.0.0.1", false },
        { "", "localhost", false },
        { "local_host", "local_host", false },
        { "xn--bcher-kva.example", "xn--bcher-kva.example", true },
    };
    for (const auto& row : rows)
        EXPECT_EQ(isRegistrableDomainSuffixOrEqual(row.candidate, row.host), row.expected) << row.candidate << " / " << row.host;
}

// A wish that is absent, zero, negative or not finite counts as none and gives five minutes.
// Others are held between 10 seconds and 10 minutes, with fractions cut off: 1 becomes 10000,
// 60000.7 becomes 60000 and 1e12 becomes 600000.
TEST(Timeout, HoldsThePagesWishWithinBounds)
{
    const std::pair<std::optional<double>, std::int64_t> rows[] = {
        { std::nullopt, 300000 },
        { 0.0, 300000 },
        { -5.0, 300000 },
        { std::numeric_limits<double>::quiet_NaN(), 300000 },
        { std::numeric_limits<double>::infinity(), 300000 },
        { 1.0, 10000 },
        { 60000.0, 60000 },
        { 60000.7, 60000 },
        { 1e12, 600000 },
    };
    // In the failure text -1 stands for an absent wish.
    for (const auto& [requested, expected] : rows)
        EXPECT_EQ(effectiveTimeout(requested).count(), expected) << (requested ? *requested : -1);
}

}
}
