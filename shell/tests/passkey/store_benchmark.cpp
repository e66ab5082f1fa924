// The time of one unlock of the key store at the cost the shell writes today,
// beside the cost it wrote before (the reference, measured in the same run),
// and the time to refuse a store header with 700,000 map entries.
#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_store.hpp"
#include "test_support.hpp"

#include <benchmark/benchmark.h>

namespace tavro::passkey {
namespace {

const SecretBytes pin(std::string_view("246810"));

void unlock(benchmark::State& state, KdfCost cost)
{
    testing::TemporaryDirectory directory;
    KeyStore store(directory.path() / "passkeys.store", cost);
    SecretBytes key = EcKey::generate().pkcs8();
    store.update(pin, PinUse::ChooseNew, [&](std::vector<Credential>& credentials) { credentials.push_back({ testing::record(1), key }); });
    for (auto _ : state) {
        auto outcome = store.update(pin, PinUse::VerifyExisting, [](std::vector<Credential>& credentials) {
            benchmark::DoNotOptimize(credentials.data());
        });
        if (!std::holds_alternative<std::monostate>(outcome))
            state.SkipWithError("the store did not open");
    }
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
