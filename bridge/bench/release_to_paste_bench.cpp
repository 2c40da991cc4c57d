// From letting go of the Hold key to the target's paste request: the whole
// dictation of the end-to-end tests (dictation_desk.h) on every read-speech
// recording, five takes each. The target notes when its text entry asks the
// clipboard's owner for the words; the release is timed here, on the same
// monotonic clock. Deliveries of the frozen canvas and of the settled text are
// reported apart, each from the release and from the end of the stop's 1.5 s
// grace (which every paste waits for). The pasted words are scored against
// the recordings' reference texts (word error rate over every take).
//
//   palavo_release_to_paste_bench [--benchmark_counters_tabular=true]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "dictation_desk.h"

namespace palavo::bridge::dictation {
namespace {

constexpr int takes_per_recording = 5;
constexpr double stop_grace_ms = 1500.0;

// Nearest rank.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::ranges::sort(values);
    auto rank = std::size_t(std::ceil(p * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Pastes {
    std::int64_t count { 0 };
    std::int64_t at_ns { 0 };
};
Pastes pastes(os::Peer& target)
{
    auto answer = target.ask("pasted");
    return { answer.value("count", std::int64_t(0)), answer.value("at_ns", std::int64_t(0)) };
}

void release_to_paste(benchmark::State& state)
{
    auto recordings = recordings_by_length();
    if (recordings.empty()) {
        state.SkipWithError("the read-speech recordings are not installed");
        return;
    }
    DictationDesk desk;
    if (!desk.up()) {
        state.SkipWithError(desk.problem().c_str());
        return;
    }
    palavo::testing::TempDir scratch;
    std::map<std::string, std::vector<double>> samples; // "frozen" / "settled" -> ms from the release
    int missed = 0;
    // Each take's recording and the words pasted for it (none when missed).
    std::vector<ReadSpeech> takes;
    std::vector<std::string> pasted_texts;
    for (auto _ : state) {
        for (auto const& speech : recordings) {
            auto const log_path = scratch.path() / (fs::path(speech.path).stem().string() + ".log");
            DictationShell shell(speech.path, std::nullopt, log_path);
            if (!shell.started()) {
                state.SkipWithError(("the shell host did not start: " + shell.log()).c_str());
                return;
            }
            HeldKey key;
            for (int run = 0; run < takes_per_recording; ++run) {
                desk.target->ask("set ");
                desk.target->ask("focus");
                auto const before = pastes(*desk.target);
                auto const log_before = shell.log();
                if (!hold_through_recording(key, shell, speech.path, [] { })) {
                    state.SkipWithError("the take did not start");
                    return;
                }
                auto const released = now_ns();
                Pastes after;
                bool const pasted = eventually(
                    [&] {
                        after = pastes(*desk.target);
                        return after.count > before.count;
                    },
                    30s);
                // The take settles and the controller is idle again before the next.
                shell.line("event stopped");
                auto const log_after = shell.log();
                auto const text = log_after.substr(std::min(log_before.size(), log_after.size()));
                takes.push_back(speech);
                pasted_texts.push_back(pasted ? desk.target->ask("get").value("text", "") : std::string());
                if (!pasted) {
                    ++missed;
                    continue;
                }
                static std::regex const frozen_paste { R"(stop canvas delivery settled[^\n]* delivery=pasted)" };
                bool const frozen = std::regex_search(text, frozen_paste);
                double const ms = double(after.at_ns - released) / 1e6;
                samples[frozen ? "frozen" : "settled"].push_back(ms);
                std::fprintf(stderr, "%s take %d: %s %.1f ms from the release\n", fs::path(speech.path).stem().c_str(), run + 1,
                    frozen ? "frozen canvas" : "settled", ms);
            }
        }
    }
    for (auto const& kind : { "frozen", "settled" }) {
        auto const& values = samples[kind];
        state.counters[std::string(kind) + "_n"] = double(values.size());
        if (values.empty())
            continue;
        state.counters[std::string(kind) + "_p50_ms"] = percentile(values, 0.50);
        state.counters[std::string(kind) + "_p99_ms"] = percentile(values, 0.99);
        state.counters[std::string(kind) + "_p50_after_grace_ms"] = percentile(values, 0.50) - stop_grace_ms;
        state.counters[std::string(kind) + "_p99_after_grace_ms"] = percentile(values, 0.99) - stop_grace_ms;
    }
    state.counters["missed"] = missed;
    std::size_t next = 0;
    state.counters["pasted_wer"] = palavo::testing::word_error_rate(takes, [&](ReadSpeech const&) { return pasted_texts[next++]; });
}

BENCHMARK(release_to_paste)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace palavo::bridge::dictation

BENCHMARK_MAIN();
