// The store and the authenticator with their keys in a TPM: a swtpm of its
// own for each test, on a UNIX socket, stands in for the chip.
#include "passkey/core/authenticator.hpp"
#include "passkey/core/authenticator_data.hpp"
#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"
#include "passkey/tpm/tpm_chip.hpp"
#include "software_tpm.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <tss2/tss2_tpm2_types.h>

namespace tavro::passkey {
namespace {

using testing::cheapCost;
using testing::fileBytes;
using testing::SoftwareTpm;
using testing::TemporaryDirectory;

// Drives a KeyStore backed by a swtpm through whole ceremonies: a plan is built, then
// makeCredential or getAssertion runs it with a PIN. Results are then checked from three sides:
// the view that inspect() gives, the bytes of the store file, and the chip's own counters and
// loaded objects. Enrolment has to come before a sign-in, because the sign-in plan is drawn from
// the credentials already in the store. Further tests put a recording proxy, a missing socket or a
// failing chip in the swtpm's place, and edit a valid store file by hand to see it refused.
const CallerContext app { "app://localhost", "localhost" };
const SecretBytes pin(std::string_view("123456"));
const SecretBytes wrongPin(std::string_view("654321"));

// The user ID is the one thing that varies between calls, so a call with another ID asks for a
// second passkey. std::get throws if planCreate answers with an error, which ends the test at
// once.
CreatePlan createPlan(Bytes userId)
{
    CreationOptions options;
    options.rpId = "localhost";
    options.rpName = "Tavro Finance";
    options.userId = std::move(userId);
    options.userName = "finance";
    options.userDisplayName = "Finance";
    options.challenge = Bytes(32, 0xaa);
    // -7 is the COSE number of ES256, ECDSA on P-256 with SHA-256, so opensslVerifies uses
    // EVP_sha256 to check what comes out.
    options.pubKeyCredParams = { { "public-key", -7 } };
    return std::get<CreatePlan>(planCreate(options, app, {}));
}

// Inspects the store again on every call, so the plan holds the credentials as they are now. A
// store that cannot be read makes std::get throw.
GetPlan getPlan(KeyStore& store, Bytes challenge)
{
    RequestOptions options;
    options.challenge = std::move(challenge);
    options.rpId = "localhost";
    return std::get<GetPlan>(planGet(options, app, std::get<StoreView>(store.inspect()).credentials));
}

// OpenSSL's own check, apart from the shell's verifyEs256.
bool opensslVerifies(const Bytes& spki, const Bytes& message, const Bytes& signature)
{
    const unsigned char* cursor = spki.data();
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy. It returns null for bytes that
    // are no public key, and the check below then gives false.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The order matters: key and context are tested for null before they are used. The comparison
    // with 1 is needed because EVP_DigestVerify can also return a negative number for an error,
    // which would count as true.
    bool ok = key && context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
    // Reached after a failure too; both free functions accept null.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// GoogleTest builds a new fixture for each test, so no store file, PIN count or chip state passes
// from one test to the next.
class TpmStoreTest : public ::testing::Test {
protected:
    // The path stays the same whichever chip is passed. Calling it twice therefore reopens one
    // file, and passing another SoftwareTpm shows what happens when the file meets a foreign chip.
    KeyStore store(SoftwareTpm& chip) { return KeyStore(directory.path() / "passkeys.store", cheapCost(), {}, {}, tpmChip(chip.tcti())); }
    std::filesystem::path path() const { return directory.path() / "passkeys.store"; }

    // ADD_FAILURE records the message but does not stop; the std::get after it then throws and
    // ends the test. An ASSERT cannot be used here because the method returns a value.
    RegistrationResult enrol(KeyStore& keys)
    {
        auto made = makeCredential(keys, createPlan(Bytes(16, 1)), pin, PinUse::ChooseNew);
        if (auto* error = std::get_if<ClientError>(&made))
            ADD_FAILURE() << error->message;
        return std::get<RegistrationResult>(made);
    }
    // Hands back the variant unopened, since many callers expect a refusal and read its message.
    std::variant<AssertionResult, ClientError> signIn(KeyStore& keys, const Bytes& id, const SecretBytes& typed)
    {
        return getAssertion(keys, getPlan(keys, Bytes(32, 0x55)), id, typed);
    }

    TemporaryDirectory directory;
    SoftwareTpm tpm;
};

TEST_F(TpmStoreTest, APasskeyMadeInTheChipSignsAfterARestartAndOpenSslVerifiesIt)
{
    auto keys = store(tpm);
    // Nothing has been enrolled yet, so this is the home that new keys would get.
    EXPECT_EQ(std::get<StoreView>(keys.inspect()).home, KeyHome::SecurityChip);
    RegistrationResult registered = enrol(keys);
    StoreView view = std::get<StoreView>(keys.inspect());
    EXPECT_EQ(view.home, KeyHome::SecurityChip);
    ASSERT_EQ(view.credentials.size(), 1u);
    EXPECT_FALSE(view.credentials[0].chipPublic.empty());
    EXPECT_FALSE(view.credentials[0].chipPrivate.empty());

    // The file keeps blobs and no check of the PIN: format 3, no sealed keys.
    auto parsed = std::get<StoreFile>(parseStoreFile(fileBytes(path())));
    // Byte 7 of the header tells the two kinds of store apart: 3 here, 2 when the keys are in the
    // file.
    EXPECT_EQ(parsed.header.at(7), 3);
    EXPECT_TRUE(parsed.sealed.empty());
    ASSERT_TRUE(parsed.kdf);
    EXPECT_TRUE(parsed.kdf->pinCheck.empty());
    ASSERT_TRUE(parsed.chipStorageKey);

    // A restart drops what was loaded in the chip, so the sign-in below has to work from the blobs
    // in the file and the storage key the chip makes again.
    tpm.stop();
    tpm.start();
    auto again = store(tpm);
    auto asserted = signIn(again, registered.credentialId, pin);
    ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted)) << std::get<ClientError>(asserted).message;
    const auto& assertion = std::get<AssertionResult>(asserted);
    // WebAuthn signs the authenticator data followed by the SHA-256 of the client data JSON, so
    // the message is put together in that order.
    Bytes message = assertion.authenticatorData;
    append(message, sha256(bytesOf(assertion.clientDataJson)));
    EXPECT_TRUE(opensslVerifies(registered.publicKeySpki, message, assertion.signature));
    // One flipped bit must make the check fail, which shows that opensslVerifies can say no.
    message.back() ^= 1;
    EXPECT_FALSE(opensslVerifies(registered.publicKeySpki, message, assertion.signature));
    EXPECT_EQ(std::get<StoreView>(again.inspect()).credentials[0].signCount, 1u);

    // A second passkey in the same store: the chip checks the PIN first.
    auto second = makeCredential(again, createPlan(Bytes(16, 2)), wrongPin, PinUse::VerifyExisting);
    ASSERT_TRUE(std::holds_alternative<ClientError>(second));
    // The refused try adds no passkey but raises the count to 1; the right PIN below brings it
    // back to 0.
    EXPECT_EQ(std::get<StoreView>(again.inspect()).credentials.size(), 1u);
    EXPECT_EQ(std::get<StoreView>(again.inspect()).failedPins, 1u);
    auto made = makeCredential(again, createPlan(Bytes(16, 2)), pin, PinUse::VerifyExisting);
    ASSERT_TRUE(std::holds_alternative<RegistrationResult>(made)) << std::get<ClientError>(made).message;
    EXPECT_EQ(std::get<StoreView>(again.inspect()).credentials.size(), 2u);
    EXPECT_EQ(std::get<StoreView>(again.inspect()).failedPins, 0u);
    // Nothing was left loaded, nothing made persistent.
    EXPECT_EQ(tpm.transientObjects(), 0u);
    EXPECT_EQ(tpm.persistentObjects(), 0u);
}

TEST_F(TpmStoreTest, EightWrongPinsEraseTheStoreAsTheFileStoreDoes)
{
    // The chip's own limit is higher, so the store's count decides.
    tpm.setLockout(32, 1, 1);
    auto keys = store(tpm);
    RegistrationResult registered = enrol(keys);
    // Stops one short of the limit. With a limit of 8 it makes tries 1 to 7, and the message
    // counts down from 7 left to 1 left; the try after the loop is the one that erases.
    for (std::uint32_t attempt = 1; attempt < maxWrongPins; ++attempt) {
        auto refused = signIn(keys, registered.credentialId, wrongPin);
        ASSERT_TRUE(std::holds_alternative<ClientError>(refused));
        EXPECT_EQ(std::get<ClientError>(refused).message, wrongPinMessage(maxWrongPins - attempt));
        EXPECT_EQ(std::get<StoreView>(keys.inspect()).failedPins, attempt);
    }
    // The chip counted each of them too.
    EXPECT_EQ(tpm.lockoutCounter(), maxWrongPins - 1);
    auto last = signIn(keys, registered.credentialId, wrongPin);
    ASSERT_TRUE(std::holds_alternative<ClientError>(last));
    EXPECT_EQ(std::get<ClientError>(last).message, erasedNowMessage());
    // An erased store still gives a view, with its flag set and no credentials, rather than a
    // failure.
    StoreView view = std::get<StoreView>(keys.inspect());
    EXPECT_TRUE(view.erased);
    EXPECT_TRUE(view.credentials.empty());
    // Refused signatures leave nothing loaded either (swtpm has no resource manager to clean up).
    EXPECT_EQ(tpm.transientObjects(), 0u);
}

TEST_F(TpmStoreTest, TheChipsLockoutIsSaidWithItsRecoveryTimeAndNotCounted)
{
    // Two wrong tries fill the chip's counter. The 600 seconds are long enough that it does not
    // recover while the test runs.
    tpm.setLockout(2, 600, 600);
    auto keys = store(tpm);
    RegistrationResult registered = enrol(keys);
    for (int attempt = 0; attempt < 2; ++attempt)
        ASSERT_TRUE(std::holds_alternative<ClientError>(signIn(keys, registered.credentialId, wrongPin)));
    EXPECT_EQ(std::get<StoreView>(keys.inspect()).failedPins, 2u);
    // Taken after the two counted tries, so comparing it later shows that neither the count nor
    // anything else in the file has moved.
    Bytes before = fileBytes(path());

    // Even the right PIN is refused now, and neither try is counted.
    for (const SecretBytes* typed : { &pin, &wrongPin }) {
        auto refused = signIn(keys, registered.credentialId, *typed);
        ASSERT_TRUE(std::holds_alternative<ClientError>(refused));
        EXPECT_EQ(std::get<ClientError>(refused).message, chipLockoutMessage(600));
        EXPECT_NE(std::get<ClientError>(refused).message.find("Try again in 10 minutes"), std::string::npos);
    }
    EXPECT_EQ(fileBytes(path()), before);
    EXPECT_EQ(std::get<StoreView>(keys.inspect()).failedPins, 2u);
    EXPECT_EQ(tpm.transientObjects(), 0u);
}

TEST_F(TpmStoreTest, AChipThatNoLongerTakesTheKeysPointsToTheResetAndChangesNothing)
{
    auto keys = store(tpm);
    RegistrationResult registered = enrol(keys);
    Bytes before = fileBytes(path());

    // A second chip has another seed and so makes another storage key than the one the file has
    // pinned.
    SoftwareTpm other;
    auto moved = store(other);
    auto elsewhere = signIn(moved, registered.credentialId, pin);
    ASSERT_TRUE(std::holds_alternative<ClientError>(elsewhere));
    EXPECT_EQ(std::get<ClientError>(elsewhere).message, chipMismatchMessage());
    EXPECT_NE(chipMismatchMessage().find("--reset-device"), std::string::npos);
    // The same bytes also mean that the right PIN on the wrong chip was not counted as a failed
    // one.
    EXPECT_EQ(fileBytes(path()), before);

    // A clear gives the chip a new storage seed, so even the chip that made the keys no longer
    // matches the file.
    tpm.clear();
    auto cleared = signIn(keys, registered.credentialId, pin);
    ASSERT_TRUE(std::holds_alternative<ClientError>(cleared));
    EXPECT_EQ(std::get<ClientError>(cleared).message, chipMismatchMessage());
    // Nor does a new passkey replace the old ones.
    EXPECT_TRUE(std::holds_alternative<ClientError>(makeCredential(keys, createPlan(Bytes(16, 2)), pin, PinUse::VerifyExisting)));
    EXPECT_EQ(fileBytes(path()), before);
    EXPECT_EQ(tpm.transientObjects(), 0u);
    EXPECT_EQ(other.transientObjects(), 0u);
}

TEST_F(TpmStoreTest, TheChipLayerRefusesAStorageKeyOtherThanThePinnedOneBeforeItSendsTheAuthValue)
{
    auto chip = tpmChip(tpm.tcti());
    Bytes pinned = std::get<Bytes>(chip->storageKey());
    SecretBytes authValue(testing::randomBytes(32).data(), 32);
    ChipKey key = std::get<ChipKey>(chip->createKey(pinned, authValue));
    Bytes digest(32, 7);
    // This must succeed first, so that the refusals below can be put down to the one input changed
    // in each.
    ASSERT_TRUE(std::holds_alternative<SecurityChip::Signature>(chip->sign(pinned, key, authValue, digest)));

    // A private blob the chip's integrity check refuses.
    ChipKey damaged = key;
    // A single bit is flipped and the length stays as it was.
    damaged.privateBlob[damaged.privateBlob.size() / 2] ^= 1;
    auto rejected = chip->sign(pinned, damaged, authValue, digest);
    ASSERT_TRUE(std::holds_alternative<ChipFailure>(rejected));
    EXPECT_EQ(std::get<ChipFailure>(rejected).kind, ChipRefusal::BlobRejected) << std::get<ChipFailure>(rejected).detail;

    Bytes changed = pinned;
    changed.back() ^= 1;
    // The recorder starts only now, so the recording holds the two refused calls below and none of
    // the signing above, which did open sessions.
    testing::CommandRecorder recorder(tpm);
    auto recorded = tpmChip(recorder.tcti());
    auto refused = recorded->sign(changed, key, authValue, digest);
    ASSERT_TRUE(std::holds_alternative<ChipFailure>(refused));
    EXPECT_EQ(std::get<ChipFailure>(refused).kind, ChipRefusal::StorageKeyChanged);
    // Making a key must be refused as well, since it would also use the authValue under a storage
    // key that is not the pinned one.
    EXPECT_TRUE(std::holds_alternative<ChipFailure>(recorded->createKey(changed, authValue)));
    // Nothing but the storage key was asked for: no session, no load, no signature.
    Bytes sent = recorder.sent();
    std::size_t at = 0;
    // A TPM command begins with 10 bytes: a tag of 2, the size of 4 at offset 2, and the code of 4
    // at offset 6. The size includes these 10, so adding it leads to the next command.
    while (at + 10 <= sent.size()) {
        std::uint32_t size = readU32(&sent[at + 2]);
        std::uint32_t code = readU32(&sent[at + 6]);
        EXPECT_TRUE(code == TPM2_CC_CreatePrimary || code == TPM2_CC_FlushContext) << std::hex << code;
        // Has to stop the test before the step forward: a size of 0 would keep the loop on the
        // same command for ever.
        ASSERT_GE(size, 10u);
        at += size;
    }
    // Fails if the recording ends in part of a command, which the loop would otherwise pass over.
    EXPECT_EQ(at, sent.size());
    EXPECT_EQ(tpm.transientObjects(), 0u);
}

TEST_F(TpmStoreTest, WithoutAChipTheStoreKeepsItsKeysInTheFile)
{
    // Nothing listens on this socket: the chip is not there.
    KeyStore keys(path(), cheapCost(), {}, {}, tpmChip("swtpm:path=" + (directory.path() / "none.sock").string()));
    // An absent chip is not an error for a new store; the keys get their home in the file instead.
    EXPECT_EQ(std::get<StoreView>(keys.inspect()).home, KeyHome::PasskeyStore);
    RegistrationResult registered = enrol(keys);
    auto parsed = std::get<StoreFile>(parseStoreFile(fileBytes(path())));
    EXPECT_EQ(parsed.header.at(7), 2);
    EXPECT_FALSE(parsed.chipStorageKey);
    EXPECT_FALSE(parsed.sealed.empty());
    EXPECT_TRUE(std::holds_alternative<AssertionResult>(signIn(keys, registered.credentialId, pin)));
}

TEST_F(TpmStoreTest, AChipStoreThatChecksAPinOrLacksItsBlobsIsRefusedAsDamaged)
{
    auto keys = store(tpm);
    enrol(keys);
    const StoreFile valid = std::get<StoreFile>(parseStoreFile(fileBytes(path())));
    struct Row {
        const char* name;
        std::function<void(StoreFile&)> change;
    };
    // Each row breaks one rule in a fresh copy of a valid store. The size rows go one byte beyond
    // the bound, the smallest excess that must be refused.
    const Row rows[] = {
        { "a PIN check beside the chip", [](StoreFile& file) { file.kdf->pinCheck = Bytes(pinCheckSize, 1); } },
        { "keys sealed beside the chip", [](StoreFile& file) { file.sealed = Bytes(64, 1); } },
        { "no private blob", [](StoreFile& file) { file.credentials[0].chipPrivate.clear(); } },
        { "a public blob beyond any chip's", [](StoreFile& file) { file.credentials[0].chipPublic.resize(maxChipBlobBytes + 1); } },
        { "a storage key beyond any chip's", [](StoreFile& file) { file.chipStorageKey->resize(maxStorageKeyBytes + 1); } },
        { "no passkey", [](StoreFile& file) { file.credentials.clear(); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StoreFile changed = valid;
        row.change(changed);
        // The header is kept as bytes beside the parsed fields, so it must be encoded again or the
        // file would still hold the old values.
        changed.header = encodeStoreHeader(changed);
        // A PIN check written into a chip store's header by hand.
        if (std::string(row.name) == "a PIN check beside the chip") {
            // The CBOR body starts at byte 13, after 9 fixed bytes and a length of 4.
            auto body = std::get<cbor::Value>(cbor::decode(Bytes(changed.header.begin() + 13, changed.header.end())));
            cbor::Map top = body.asMap();
            for (auto& [key, value] : top) {
                if (key == cbor::Value("kdf")) {
                    cbor::Map kdf = value.asMap();
                    kdf.emplace_back("check", Bytes(pinCheckSize, 1));
                    // kdf is a copy, so it has to be put back into the map for the new entry to
                    // count.
                    value = kdf;
                }
            }
            Bytes encoded = cbor::encode(top);
            // The added entry makes the body longer, so the length is written anew with it. With
            // the old length, the file could be refused for that and not for the PIN check.
            changed.header.resize(9);
            appendU32(changed.header, static_cast<std::uint32_t>(encoded.size()));
            append(changed.header, encoded);
        }
        testing::writeBytes(path(), encodeStoreFile(changed));
        EXPECT_TRUE(std::holds_alternative<std::string>(parseStoreFile(fileBytes(path()))));
        // The store itself must report damage too, not just the parser.
        EXPECT_EQ(testing::failureKind(keys.inspect()), StoreFailureKind::Damaged);
    }

    // The largest chip store the shell could write still fits the file bound.
    StoreFile largest = valid;
    // Starts with the one enrolled passkey and fills up to the limit. The current size goes into
    // the first two bytes of the ID, low byte first, so the added IDs differ: size 1 gives 1 and
    // 0, and a size of 300 would give 44 and 1.
    while (largest.credentials.size() < maxStoredPasskeys) {
        CredentialRecord record = valid.credentials[0];
        record.id[0] = static_cast<std::uint8_t>(largest.credentials.size());
        record.id[1] = static_cast<std::uint8_t>(largest.credentials.size() >> 8);
        record.rpId.assign(maxRpIdBytes, 'r');
        record.userHandle.assign(maxUserHandleBytes, 'u');
        record.userName.assign(maxStoredNameBytes, 'n');
        record.userDisplayName.assign(maxStoredNameBytes, 'd');
        record.chipPublic.assign(maxChipBlobBytes, 1);
        record.chipPrivate.assign(maxChipBlobBytes, 2);
        largest.credentials.push_back(record);
    }
    largest.chipStorageKey->assign(maxStorageKeyBytes, 3);
    largest.header = encodeStoreHeader(largest);
    Bytes written = encodeStoreFile(largest);
    EXPECT_LE(written.size(), maxStoreFileSize);
    auto parsed = parseStoreFile(written);
    ASSERT_TRUE(std::holds_alternative<StoreFile>(parsed)) << std::get<std::string>(parsed);
    // Fitting the bound is not enough; the fields must also come back uncut.
    EXPECT_EQ(std::get<StoreFile>(parsed).credentials, largest.credentials);
}

// A chip that answers the first look and then fails to make a key.
class FailingChip : public SecurityChip {
public:
    // Success here makes the store pick the chip as the home, so the failure comes only later, in
    // createKey.
    std::variant<Bytes, ChipFailure> storageKey() override { return Bytes { 1, 2, 3 }; }
    std::variant<ChipKey, ChipFailure> createKey(const Bytes&, const SecretBytes&) override
    {
        ++creates;
        return ChipFailure { ChipRefusal::Unavailable, "the TPM made no key" };
    }
    // Fails as well, so a sign-in that passes with this chip must have used a key from the file.
    std::variant<Signature, ChipFailure> sign(const Bytes&, const ChipKey&, const SecretBytes&, const Bytes&) override
    {
        return ChipFailure { ChipRefusal::Unavailable, "the TPM did not sign" };
    }
    int creates = 0;
};

TEST_F(TpmStoreTest, ANewPinWhoseKeyTheChipFailsToMakeKeepsItInTheFile)
{
    auto chip = std::make_shared<FailingChip>();
    KeyStore keys(path(), cheapCost(), {}, {}, chip);
    RegistrationResult registered = enrol(keys);
    // The chip was asked once: the store did try it, and did not ask again before it fell back.
    EXPECT_EQ(chip->creates, 1);
    auto parsed = std::get<StoreFile>(parseStoreFile(fileBytes(path())));
    // No storage key may stay behind, or the file would look like a chip store whose keys are not
    // in the chip.
    EXPECT_FALSE(parsed.chipStorageKey);
    EXPECT_FALSE(parsed.sealed.empty());
    EXPECT_EQ(std::get<StoreView>(keys.inspect()).credentials.size(), 1u);
    auto asserted = signIn(keys, registered.credentialId, pin);
    ASSERT_TRUE(std::holds_alternative<AssertionResult>(asserted));
    Bytes message = std::get<AssertionResult>(asserted).authenticatorData;
    append(message, sha256(bytesOf(std::get<AssertionResult>(asserted).clientDataJson)));
    EXPECT_TRUE(opensslVerifies(registered.publicKeySpki, message, std::get<AssertionResult>(asserted).signature));
}

TEST(TpmTcti, TheDeviceIsNamedAndNeverTheLoadersSearch)
{
    ::unsetenv("TAVRO_TEST_TPM_TCTI");
    // With the variable unset, this is the device of the kernel's TPM resource manager.
    EXPECT_EQ(tpmTctiConfig(), "device:/dev/tpmrm0");
    ::setenv("TAVRO_TEST_TPM_TCTI", "swtpm:path=/nowhere", 1);
    // Only a build with the test control channel takes another chip.
    EXPECT_EQ(tpmTctiConfig(), TAVRO_TEST_TPM ? "swtpm:path=/nowhere" : "device:/dev/tpmrm0");
    ::unsetenv("TAVRO_TEST_TPM_TCTI");
    // An empty configuration is refused rather than handed to the loader's search.
    auto chip = tpmChip("");
    // tpmChip still returns an object for an empty configuration; the refusal comes with the first
    // call on it.
    auto key = chip->storageKey();
    ASSERT_TRUE(std::holds_alternative<ChipFailure>(key));
    EXPECT_EQ(std::get<ChipFailure>(key).kind, ChipRefusal::Unavailable);
}

}
}
