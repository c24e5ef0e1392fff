// SHA-256 of a batch of leaf-sized messages, as the fingerprints hand them over: through
// the library one at a time, and side by side in 8 and 16 vector lanes where the
// processor has them.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace {

using gridmint::base::Sha256;
using gridmint::base::Sha256Digest;

// 256 messages of 1,000 to 2,000 bytes: a cell leaf's encoding is about that long.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> made = [] {
        std::mt19937 random(5);
        std::vector<std::string> out;
        for (int i = 0; i < 256; ++i) {
            std::string text(1000 + random() % 1000, '\0');
            for (char& c : text) c = static_cast<char>(random());
            out.push_back(std::move(text));
        }
        return out;
    }();
    return made;
}

void BM_Sha256Batch(benchmark::State& state) {
    const std::vector<std::string_view> messages(texts().begin(), texts().end());
    std::vector<Sha256Digest> digests(messages.size());
    const auto widest = static_cast<std::size_t>(state.range(0));
    std::size_t bytes = 0;
    for (const auto& message : messages) bytes += message.size();
    if (widest != 0 && Sha256::of_each_in_lanes(messages, digests, widest) != widest) {
        state.SkipWithError("the processor has no lanes of this width");
        return;
    }
    for (auto _ : state) {
        if (widest == 0) {
            for (std::size_t i = 0; i < messages.size(); ++i) digests[i] = Sha256::of(messages[i]);
        } else {
            Sha256::of_each_in_lanes(messages, digests, widest);
        }
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

// 0: the library, one message after another; 8 and 16: lanes.
BENCHMARK(BM_Sha256Batch)->Arg(0)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);
