// How long one help search takes over 2,000 topics, per query: each search is timed alone and
// the counters give the median and the spread (10th and 90th percentile, maximum).
//
// The topics are generated from a fixed vocabulary with a fixed seed, each about as long as a
// topic of the bundled help file (a short title, a few keywords, a paragraph of text), so that
// every run searches the same text. Target: a median under 1 ms per query.

#include "help/HelpSearch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

using namespace quillmar;

namespace {

constexpr std::size_t topicCount = 2000;

const std::vector<std::string> vocabulary = {
    "bed", "levelling", "nozzle", "filament", "temperature", "hotend", "extruder", "fan", "cooling",
    "print", "layer", "first", "adhesion", "warping", "stringing", "retraction", "speed", "flow",
    "calibrate", "steps", "offset", "probe", "mesh", "home", "axes", "motor", "release", "jog",
    "upload", "file", "g-code", "start", "pause", "cancel", "progress", "estimate", "relay", "log",
    "console", "command", "port", "serial", "usb", "connect", "cable", "firmware", "heater", "runaway",
    "emergency", "stop", "spool", "tangle", "dry", "storage", "clog", "under-extrusion", "shift",
    "surface", "glue", "plate", "tower", "pid", "tuning", "preset", "preheat", "dashboard", "the",
    "a", "of", "and", "to", "with", "when", "your", "printer", "Quillmar", "Réglage", "Düse",
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : m_state(seed) { }

    std::size_t next(std::size_t bound)
    {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(m_state >> 33) % bound;
    }

    std::string words(std::size_t fewest, std::size_t most, bool capitalise)
    {
        std::size_t count = fewest + next(most - fewest + 1);
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            std::string word = vocabulary[next(vocabulary.size())];
            if (capitalise && i == 0 && word[0] >= 'a' && word[0] <= 'z')
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            text += (i ? " " : "") + word;
        }
        return text;
    }

private:
    std::uint64_t m_state;
};

const HelpSearch& generatedHelp()
{
    static const HelpSearch help = [] {
        Generator generator(12);
        std::vector<HelpTopic> topics;
        for (std::size_t i = 0; i < topicCount; ++i) {
            HelpTopic topic;
            topic.title = generator.words(2, 5, true);
            topic.keywords = generator.words(4, 8, false);
            topic.text = generator.words(40, 120, true) + ".";
            topics.push_back(std::move(topic));
        }
        return HelpSearch(std::move(topics));
    }();
    return help;
}

void BM_HelpSearch(benchmark::State& state, const std::string& query)
{
    const auto& help = generatedHelp();
    std::vector<double> latencies;
    std::size_t found = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto results = help.search(query, 10);
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(results);
        found = results.size();
        double seconds = std::chrono::duration<double>(end - start).count();
        latencies.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double fraction) { return latencies[static_cast<std::size_t>(fraction * static_cast<double>(latencies.size() - 1))] * 1e3; };
    state.counters["median_ms"] = at(0.5);
    state.counters["p10_ms"] = at(0.1);
    state.counters["p90_ms"] = at(0.9);
    state.counters["max_ms"] = latencies.back() * 1e3;
    state.counters["found"] = static_cast<double>(found);
}

// A title phrase, a common word, a word found nowhere (every topic scanned to the end), a
// three-word query, a single letter that matches nearly everything, and capitals outside ASCII.
BENCHMARK_CAPTURE(BM_HelpSearch, two_words, std::string("bed level"))->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HelpSearch, common_word, std::string("filament"))->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HelpSearch, no_match, std::string("zeppelin"))->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HelpSearch, three_words, std::string("calibrate nozzle temperature"))->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HelpSearch, one_letter, std::string("e"))->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HelpSearch, non_ascii, std::string("DÜSE RÉGLAGE"))->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
