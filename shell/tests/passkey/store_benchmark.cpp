// The time of one unlock of the key store at the cost the shell writes today,
// beside the cost it wrote before (the reference, measured in the same run);
// one unlock with the keys in a TPM (a swtpm here; a hardware chip adds about
// 200 ms per signature) beside one with the file store, each with the share
// of its Argon2id key derivation; and the time to refuse a store header with
// 700,000 map entries.
#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_store.hpp"
#include "passkey/tpm/tpm_chip.hpp"
#include "software_tpm.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>
#include <chrono>

namespace tavro::passkey {
namespace {

const SecretBytes pin(std::string_view("246810"));

// One unlock as a ceremony makes it: the PIN checked (by the store's check
// value, or by the chip signing with it) and the store written again. The
// key derivation at the same settings is timed apart to give its share.
void unlock(benchmark::State& state, KdfCost cost, std::shared_ptr<SecurityChip> chip = {})
{
    testing::TemporaryDirectory directory;
    KeyStore store(directory.path() / "passkeys.store", cost, {}, {}, chip);
    auto made = store.update(pin, PinUse::ChooseNew, KeyStore::KeyChange([&](std::vector<Credential>& credentials, DeviceKeys& keys) {
        auto key = keys.generate();
        if (!key)
            return;
        CredentialRecord record = testing::record(1);
        record.chipPublic = key->chipPublic;
        record.chipPrivate = key->chipPrivate;
        credentials.push_back({ record, key->privateKey });
    }));
    if (!std::holds_alternative<std::monostate>(made) || (chip && std::get<StoreView>(store.inspect()).home != KeyHome::SecurityChip)) {
        state.SkipWithError("the store was not made where it should be");
        return;
    }
    KdfParams params { cost.opsLimit, cost.memLimit, Bytes(saltSize, 1), {} };
    double unlockSeconds = 0;
    double derivationSeconds = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        auto outcome = store.update(pin, PinUse::VerifyExisting, [](std::vector<Credential>& credentials) {
            benchmark::DoNotOptimize(credentials.data());
        });
        unlockSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!std::holds_alternative<std::monostate>(outcome))
            state.SkipWithError("the store did not open");
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(deriveStoreKey(pin, params, {}));
        derivationSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.ResumeTiming();
    }
    if (unlockSeconds > 0)
        state.counters["kdf_share_%"] = 100 * derivationSeconds / unlockSeconds;
}

void BM_UnlockAtTodaysCost(benchmark::State& state)
{
    unlock(state, KdfCost::standard());
}
BENCHMARK(BM_UnlockAtTodaysCost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnlockAtTheFormerCost(benchmark::State& state)
{
    unlock(state, { crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE });
}
BENCHMARK(BM_UnlockAtTheFormerCost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same unlock with the keys in a swtpm of its own; the file store's at
// today's cost above is its reference.
void BM_UnlockWithTheChipAtTodaysCost(benchmark::State& state)
{
    testing::SoftwareTpm tpm;
    unlock(state, KdfCost::standard(), tpmChip(tpm.tcti()));
}
BENCHMARK(BM_UnlockWithTheChipAtTodaysCost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

Bytes hugeHeaderBody()
{
    Bytes body = cbor::encodeHead(5, 700000);
    for (std::uint64_t key = 0; key < 700000; ++key) {
        append(body, cbor::encodeHead(0, key));
        body.push_back(0);
    }
    return body;
}

void BM_RefuseAHeaderWith700000Entries(benchmark::State& state)
{
    Bytes body = hugeHeaderBody();
    for (auto _ : state) {
        auto decoded = cbor::decode(body, maxHeaderItems);
        if (!std::holds_alternative<cbor::DecodeError>(decoded))
            state.SkipWithError("the header was accepted");
    }
}
BENCHMARK(BM_RefuseAHeaderWith700000Entries)->Unit(benchmark::kMillisecond);

// Without the item bound: every key is decoded and checked for duplicates.
void BM_CheckAMapOf700000KeysForDuplicates(benchmark::State& state)
{
    Bytes body = hugeHeaderBody();
    body.resize(body.size() - 6);
    append(body, Bytes { 0, 0 });
    for (auto _ : state) {
        auto decoded = cbor::decode(body);
        if (!std::holds_alternative<cbor::DecodeError>(decoded))
            state.SkipWithError("the duplicate key was not found");
    }
}
BENCHMARK(BM_CheckAMapOf700000KeysForDuplicates)->Unit(benchmark::kMillisecond)->Iterations(2);

}
}

BENCHMARK_MAIN();
