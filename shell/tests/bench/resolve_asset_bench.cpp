// Serving the script bundle through resolveAsset against bare brotli
// decompression of the same entry; prints the ratio of the two.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

#include "assets/resolve_asset.hpp"
#include "config/shell_config.hpp"
#include "embedded/embedded_tables.hpp"

namespace {

using namespace tavro;

const AssetEntry& bundleEntry()
{
    static const AssetEntry* bundle = [] {
        const AssetEntry* found = nullptr;
        for (const auto& entry : embedded::webClientAssets().entries()) {
            if (entry.key.starts_with("/assets/") && entry.key.ends_with(".js"))
                found = &entry;
        }
        return found;
    }();
    if (!bundle) {
        std::fprintf(stderr, "no script bundle in the embedded store\n");
        std::abort();
    }
    return *bundle;
}

void resolveBundle(benchmark::State& state)
{
    const auto config = makeShellConfig(BuildSettings{"https://finance.tavro.example", false, "0.1.0"});
    const auto& store = embedded::webClientAssets();
    const std::string path(bundleEntry().key);
    for (auto _ : state) {
        auto result = resolveAsset(store, config.cspSettings(), path);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(store.lookupAsset(path)->size()));
}

// The floor: one-shot decoding into a buffer of the known final size.
void bareBrotli(benchmark::State& state)
{
    const auto& entry = bundleEntry();
    const std::size_t decodedSize = embedded::webClientAssets().lookupAsset(entry.key)->size();
    for (auto _ : state) {
        std::string out(decodedSize, '\0');
        std::size_t size = out.size();
        auto result = BrotliDecoderDecompress(entry.compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(entry.compressed.data()), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(decodedSize));
}

BENCHMARK(resolveBundle);
BENCHMARK(bareBrotli);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, not in test logs.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                timePerIteration[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> timePerIteration;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto resolve = reporter.timePerIteration.find("resolveBundle");
    auto bare = reporter.timePerIteration.find("bareBrotli");
    if (resolve != reporter.timePerIteration.end() && bare != reporter.timePerIteration.end() && bare->second > 0) {
        std::printf("bundle %s: %zu bytes compressed\n", std::string(bundleEntry().key).c_str(),
                    bundleEntry().compressed.size());
        // CPU time, so that other work on a shared machine does not skew it.
        std::printf("ratio resolveAsset / bare brotli decompression (CPU time): %.3f (target 1.15 or less)\n",
                    resolve->second / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
