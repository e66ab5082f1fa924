// What travels to the chip: every command recorded on its socket. The
// authValue never does, no password session authorizes a passkey's key, and
// the sensitive part of a new key is encrypted.
#include "passkey/tpm/tpm_chip.hpp"
#include "software_tpm.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>
#include <map>

namespace tavro::passkey {
namespace {

using testing::CommandRecorder;
using testing::SoftwareTpm;

struct Session {
    std::uint32_t handle;
    std::uint8_t attributes;
};

struct Command {
    std::uint32_t code;
    std::vector<Session> sessions;
    Bytes parameters;
};

std::uint16_t readU16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::size_t handleCount(std::uint32_t code)
{
    switch (code) {
    case TPM2_CC_StartAuthSession:
        return 2;
    case TPM2_CC_CreatePrimary:
    case TPM2_CC_Create:
    case TPM2_CC_Load:
    case TPM2_CC_Sign:
    case TPM2_CC_DictionaryAttackLockReset:
        return 1;
    default:
        return 0;
    }
}

// Splits the recording into commands and reads their authorization areas.
std::vector<Command> commands(const Bytes& sent)
{
    std::vector<Command> out;
    std::size_t at = 0;
    while (at + 10 <= sent.size()) {
        std::uint16_t tag = readU16(&sent[at]);
        std::uint32_t size = readU32(&sent[at + 2]);
        Command command { readU32(&sent[at + 6]), {}, {} };
        if (size < 10 || at + size > sent.size())
            break;
        std::size_t cursor = at + 10 + 4 * handleCount(command.code);
        if (tag == TPM2_ST_SESSIONS) {
            std::size_t areaEnd = cursor + 4 + readU32(&sent[cursor]);
            cursor += 4;
            while (cursor < areaEnd) {
                std::uint32_t handle = readU32(&sent[cursor]);
                cursor += 4;
                cursor += 2 + readU16(&sent[cursor]);
                std::uint8_t attributes = sent[cursor++];
                cursor += 2 + readU16(&sent[cursor]);
                command.sessions.push_back({ handle, attributes });
            }
        }
        command.parameters.assign(sent.begin() + static_cast<std::ptrdiff_t>(cursor), sent.begin() + static_cast<std::ptrdiff_t>(at + size));
        out.push_back(std::move(command));
        at += size;
    }
    EXPECT_EQ(at, sent.size()) << "the recording does not split into whole commands";
    return out;
}

// Any four bytes of the secret in a row.
bool leaksAnyOf(const Bytes& sent, const SecretBytes& secret)
{
    for (std::size_t start = 0; start + 4 <= secret.size(); ++start) {
        if (testing::contains(sent, secret.data() + start, 4))
            return true;
    }
    return false;
}

TEST(TpmWire, TheAuthValueNeverTravelsAndNoPasswordSessionAuthorizesAKey)
{
    SoftwareTpm tpm;
    CommandRecorder recorder(tpm);
    auto chip = tpmChip(recorder.tcti());
    SecretBytes authValue(testing::randomBytes(32).data(), 32);
    Bytes pinned = std::get<Bytes>(chip->storageKey());
    ChipKey key = std::get<ChipKey>(chip->createKey(pinned, authValue));
    ASSERT_TRUE(std::holds_alternative<SecurityChip::Signature>(chip->sign(pinned, key, authValue, Bytes(32, 9))));
    SecretBytes wrong(testing::randomBytes(32).data(), 32);
    ASSERT_EQ(std::get<ChipFailure>(chip->sign(pinned, key, wrong, Bytes(32, 9))).kind, ChipRefusal::WrongAuth);

    Bytes sent = recorder.sent();
    EXPECT_FALSE(leaksAnyOf(sent, authValue));
    EXPECT_FALSE(leaksAnyOf(sent, wrong));
    std::map<std::uint32_t, int> seen;
    for (const auto& command : commands(sent)) {
        seen[command.code] += 1;
        if (command.code == TPM2_CC_StartAuthSession) {
            // tpmKey is the storage key, and the encrypted salt is there.
            std::size_t nonce = readU16(command.parameters.data());
            EXPECT_GT(readU16(command.parameters.data() + 2 + nonce), 0) << "a session without a salt";
        }
        if (command.code == TPM2_CC_Create || command.code == TPM2_CC_Load || command.code == TPM2_CC_Sign) {
            ASSERT_EQ(command.sessions.size(), 1u);
            EXPECT_NE(command.sessions[0].handle, static_cast<std::uint32_t>(TPM2_RH_PW)) << std::hex << command.code;
            EXPECT_EQ(command.sessions[0].handle >> 24, static_cast<std::uint32_t>(TPM2_HT_HMAC_SESSION));
            EXPECT_TRUE(command.sessions[0].attributes & TPMA_SESSION_DECRYPT) << std::hex << command.code;
        }
        if (command.code == TPM2_CC_Create) {
            // TPM2B_SENSITIVE_CREATE in the clear would begin with its size,
            // then the authValue's own size (32) and the authValue.
            const auto& p = command.parameters;
            ASSERT_GE(p.size(), 4u + authValue.size());
            EXPECT_FALSE(readU16(p.data()) == 2 + 32 + 2 && readU16(p.data() + 2) == 32) << "the sensitive part is in the clear";
        }
    }
    EXPECT_EQ(seen[TPM2_CC_Create], 1);
    // The ESAPI sends a command again when the chip asks it to (its self-test on first use).
    EXPECT_GE(seen[TPM2_CC_Sign], 2);
    EXPECT_EQ(seen[TPM2_CC_Load], 2);
    // Every object and session made was flushed: storage keys, keys, sessions.
    EXPECT_EQ(seen[TPM2_CC_FlushContext], seen[TPM2_CC_CreatePrimary] + seen[TPM2_CC_StartAuthSession] + seen[TPM2_CC_Load])
        << "a handle was left in the chip";
}

// The check above can fail: a password session puts the authValue on the wire.
TEST(TpmWire, APasswordSessionWouldShowTheAuthValue)
{
    SoftwareTpm tpm;
    CommandRecorder recorder(tpm);
    SecretBytes authValue(testing::randomBytes(32).data(), 32);
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    std::string config = recorder.tcti();
    ASSERT_EQ(Tss2_TctiLdr_Initialize(config.c_str(), &tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    TPM2B_AUTH auth {};
    auth.size = 32;
    std::memcpy(auth.buffer, authValue.data(), 32);
    Esys_TR_SetAuth(esys, ESYS_TR_RH_LOCKOUT, &auth);
    // Refused (the lockout authorization is empty), but sent.
    Esys_DictionaryAttackLockReset(esys, ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE);
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
    EXPECT_TRUE(leaksAnyOf(recorder.sent(), authValue));
}

}
}
