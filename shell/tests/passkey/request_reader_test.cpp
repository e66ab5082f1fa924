/*
 * Feeds request texts to readPageRequest and script values to readRelayMessage, using a
 * JavaScriptCore context that lives for one test. A request text comes back either as a
 * PageRequest, which holds a create, get or cancel request, or as a RequestError. The tests split
 * the errors by whether the id could be read: with an id the error can be matched to its request,
 * without one it carries no id. The relay test covers the step before that, where a script object
 * is taken apart into a document token and the request text.
 */
#include "passkey/requests/request_reader.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

namespace tavro::passkey {
namespace {

class RequestReaderTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for each test, so no test sees script state left by
    // another. The destructor gives back the one reference taken here.
    RequestReaderTest()
        : context(jsc_context_new())
    {
    }
    ~RequestReaderTest() override { g_object_unref(context); }

    std::variant<PageRequest, RequestError> read(const std::string& json) { return readPageRequest(context, json); }

    JSCContext* context;
};

// The tests below cut and replace parts of this text by exact match, so a change in spacing or
// member order here must be repeated in their search strings. The ids and the challenge are
// base64url: AQID is 1, 2, 3, BAUG is 4, 5, 6, and qqqq is three bytes of 0xaa.
const char* const validCreate = R"({"id":3,"type":"create","options":{
    "rp":{"id":"localhost","name":"Tavro Finance"},
    "user":{"id":"AQID","name":"finance","displayName":"Finance"},
    "challenge":"qqqq",
    "pubKeyCredParams":[{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}],
    "timeout":60000,
    "excludeCredentials":[{"type":"public-key","id":"BAUG"}],
    "authenticatorSelection":{"residentKey":"required","requireResidentKey":true,"userVerification":"required"},
    "credProps":true}})";

TEST_F(RequestReaderTest, TheRelaysMessageIsAnObjectOfATokenAndTheRequestText)
{
    struct Row {
        const char* message; // evaluated as JavaScript
        bool read;
    };
    // The token must be text of 1 to 64 characters: 64 is read and 65 is not. The request only has
    // to be text, and even an empty one passes, because its content is judged later by
    // readPageRequest. A bare string or an array holding the right two strings does not count as
    // the object.
    const Row rows[] = {
        { "({document: 'a1b2', request: '{\"id\":1}'})", true },
        { "({document: 'x'.repeat(64), request: ''})", true },
        { "({document: 'x'.repeat(65), request: '{}'})", false },
        { "({document: '', request: '{}'})", false },
        { "({request: '{}'})", false },
        { "({document: 'a1b2'})", false },
        { "({document: 7, request: '{}'})", false },
        { "({document: 'a1b2', request: {id: 1}})", false },
        { "'{\"id\":1}'", false },
        { "[['a1b2', '{}']]", false },
        { "null", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // The evaluated value belongs to the caller, hence the unref in every round, whether or
        // not the message was accepted.
        JSCValue* message = jsc_context_evaluate(context, row.message, -1);
        auto relayed = readRelayMessage(message);
        g_object_unref(message);
        EXPECT_EQ(relayed.has_value(), row.read);
    }
    JSCValue* message = jsc_context_evaluate(context, "({document: 'a1b2', request: '{\"id\":1}'})", -1);
    auto relayed = readRelayMessage(message);
    // The script value is released before the fields are compared, so the result has to hold text
    // that outlives the message.
    g_object_unref(message);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->document, "a1b2");
    EXPECT_EQ(relayed->request, "{\"id\":1}");
}

TEST_F(RequestReaderTest, ReadsEveryFieldOfACreateRequest)
{
    // The underscore keeps the variable from hiding the fixture's read(), which its own
    // initializer calls.
    auto read_ = read(validCreate);
    // The streamed text is evaluated only when the assertion fails, which is when the variant does
    // hold a RequestError.
    ASSERT_TRUE(std::holds_alternative<PageRequest>(read_)) << std::get<RequestError>(read_).error.message;
    const auto& request = std::get<CreateRequest>(std::get<PageRequest>(read_));
    EXPECT_EQ(request.id, 3);
    const auto& options = request.options;
    EXPECT_EQ(options.rpId, "localhost");
    EXPECT_EQ(options.rpName, "Tavro Finance");
    EXPECT_EQ(options.userId, (Bytes { 1, 2, 3 }));
    EXPECT_EQ(options.userName, "finance");
    EXPECT_EQ(options.userDisplayName, "Finance");
    EXPECT_EQ(options.challenge, (Bytes { 0xaa, 0xaa, 0xaa }));
    ASSERT_EQ(options.pubKeyCredParams.size(), 2u);
    // The second entry is checked because it shows that the order of the list is kept, as well as
    // the sign of the number.
    EXPECT_EQ(options.pubKeyCredParams[1].alg, -257);
    EXPECT_EQ(options.timeoutMs, 60000.0);
    ASSERT_EQ(options.excludeCredentials.size(), 1u);
    EXPECT_EQ(options.excludeCredentials[0].id, (Bytes { 4, 5, 6 }));
    EXPECT_EQ(options.selection.residentKey, "required");
    EXPECT_TRUE(options.selection.requireResidentKey);
    EXPECT_EQ(options.selection.userVerification, "required");
    EXPECT_TRUE(options.credPropsRequested);
}

TEST_F(RequestReaderTest, ReadsGetAndCancelRequests)
{
    // Both byte strings here are one byte long and have no padding: AQ is 1 and Ag is 2.
    auto get = read(R"({"id":4,"type":"get","options":{"challenge":"AQ","rpId":"localhost","allowCredentials":[{"type":"public-key","id":"Ag","transports":["usb","nfc"]}]}})");
    ASSERT_TRUE(std::holds_alternative<PageRequest>(get));
    const auto& request = std::get<GetRequest>(std::get<PageRequest>(get));
    EXPECT_EQ(request.id, 4);
    EXPECT_EQ(request.options.challenge, Bytes { 1 });
    EXPECT_EQ(request.options.rpId, "localhost");
    ASSERT_EQ(request.options.allowCredentials.size(), 1u);
    EXPECT_EQ(request.options.allowCredentials[0].transports, (std::vector<std::string> { "usb", "nfc" }));
    // A missing timeout stays empty and is not turned into a number, whereas a missing
    // userVerification is filled in with "preferred".
    EXPECT_FALSE(request.options.timeoutMs);
    EXPECT_EQ(request.options.userVerification, "preferred");

    auto cancel = read(R"({"id":5,"type":"cancel"})");
    ASSERT_TRUE(std::holds_alternative<PageRequest>(cancel));
    EXPECT_EQ(std::get<CancelRequest>(std::get<PageRequest>(cancel)).id, 5);
}

TEST_F(RequestReaderTest, MissingOptionalMembersTakeTheirDefaults)
{
    // The relying party has a name but no id, and the parameter list is present but empty. Both
    // are accepted here, while a missing name or a missing list is an error in the malformed rows
    // below.
    auto read_ = read(R"({"id":1,"type":"create","options":{"rp":{"name":"R"},"user":{"id":"AQ","name":"n","displayName":"d"},"challenge":"AQ","pubKeyCredParams":[]}})");
    ASSERT_TRUE(std::holds_alternative<PageRequest>(read_));
    const auto& options = std::get<CreateRequest>(std::get<PageRequest>(read_)).options;
    // An absent rp id is left empty for later code to settle, so it can be told apart from an id
    // the page did send.
    EXPECT_FALSE(options.rpId);
    EXPECT_TRUE(options.pubKeyCredParams.empty());
    EXPECT_TRUE(options.excludeCredentials.empty());
    EXPECT_FALSE(options.selection.authenticatorAttachment);
    EXPECT_EQ(options.attestation, "none");
    EXPECT_FALSE(options.credPropsRequested);
}

TEST_F(RequestReaderTest, MalformedRequestsWithAnIdGetATypeError)
{
    // Replaces the first match only, so of the two algorithms just the -7 entry changes. A search
    // text that is not found is reported by name, and replace() then throws on the npos position,
    // so a row cannot pass by testing the unchanged request.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string base = validCreate;
    // Each row breaks one rule and leaves the id 3 readable. The encoding rows are close to valid:
    // "AQ+D" is ordinary base64 but uses a character outside the base64url alphabet, and "qg=="
    // would be one byte if padding were allowed. The type rows show that nothing is converted: the
    // text "60000" is no timeout and 1 is no boolean.
    const std::pair<const char*, std::string> rows[] = {
        { "unknown type", replace(base, R"("type":"create")", R"("type":"store")") },
        { "options missing", R"({"id":3,"type":"get"})" },
        { "options a list", R"({"id":3,"type":"get","options":[]})" },
        { "rp missing", replace(base, R"("rp":{"id":"localhost","name":"Tavro Finance"},)", "") },
        { "rp name missing", replace(base, R"(,"name":"Tavro Finance")", "") },
        { "rp id a number", replace(base, R"("id":"localhost")", R"("id":5)") },
        { "user id not base64url", replace(base, R"("id":"AQID")", R"("id":"AQ+D")") },
        { "user id a list", replace(base, R"("id":"AQID")", R"("id":[1,2])") },
        { "challenge missing", replace(base, R"("challenge":"qqqq",)", "") },
        { "challenge padded", replace(base, R"("challenge":"qqqq")", R"("challenge":"qg==")") },
        { "parameters missing", replace(base, R"("pubKeyCredParams":[{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}],)", "") },
        { "parameters not a list", replace(base, R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}])", R"({"type":"public-key"})") },
        { "algorithm a fraction", replace(base, R"("alg":-7)", R"("alg":-7.5)") },
        { "algorithm text", replace(base, R"("alg":-7)", R"("alg":"-7")") },
        { "timeout text", replace(base, R"("timeout":60000)", R"("timeout":"60000")") },
        { "exclude entry not an object", replace(base, R"([{"type":"public-key","id":"BAUG"}])", R"(["BAUG"])") },
        { "transports not a list", replace(base, R"({"type":"public-key","id":"BAUG"})", R"({"type":"public-key","id":"BAUG","transports":"usb"})") },
        { "transport a number", replace(base, R"({"type":"public-key","id":"BAUG"})", R"({"type":"public-key","id":"BAUG","transports":[1]})") },
        { "flag not boolean", replace(base, R"("requireResidentKey":true)", R"("requireResidentKey":1)") },
        { "too many excluded", replace(base, R"([{"type":"public-key","id":"BAUG"}])", [] {
              // Builds a list of 300 entries, each valid by itself, so only their number is at
              // fault. The first entry gets no leading comma, which keeps the list valid JSON.
              std::string list = "[";
              for (int index = 0; index < 300; ++index)
                  list += std::string(index ? "," : "") + R"({"type":"public-key","id":"BAUG"})";
              return list + "]";
          }()) },
    };
    for (const auto& [name, json] : rows) {
        SCOPED_TRACE(name);
        auto read_ = read(json);
        ASSERT_TRUE(std::holds_alternative<RequestError>(read_));
        const auto& error = std::get<RequestError>(read_);
        // The id has to survive a failure anywhere else in the request, even an unknown type, or
        // the error could not be tied to its request.
        EXPECT_EQ(error.id, 3);
        EXPECT_EQ(error.error.name, "TypeError");
    }
}

TEST_F(RequestReaderTest, RequestsWithoutAUsableIdAreNotAnswered)
{
    // The first five rows give no object to take an id from. In the others the id is missing, a
    // string, negative, a fraction, or far too large for an integer.
    const char* rows[] = {
        "",
        "not json",
        "[1,2]",
        "null",
        "42",
        R"({"type":"cancel"})",
        R"({"id":"3","type":"cancel"})",
        R"({"id":-1,"type":"cancel"})",
        R"({"id":1.5,"type":"cancel"})",
        R"({"id":1e300,"type":"cancel"})",
    };
    for (const char* json : rows) {
        auto read_ = read(json);
        ASSERT_TRUE(std::holds_alternative<RequestError>(read_)) << json;
        EXPECT_FALSE(std::get<RequestError>(read_).id) << json;
    }
    // One byte over the size limit also ends in an error without an id.
    EXPECT_FALSE(std::get<RequestError>(read(std::string(maxRequestSize + 1, ' '))).id);
}

}
}
