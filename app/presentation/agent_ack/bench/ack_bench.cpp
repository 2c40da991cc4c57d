// One acknowledgement scan over a 64 MiB bus delta holding 1,000 seal rows
// among evidence rows, with 1,000 markers to acknowledge (first scan), and a
// scan when nothing changed (rescan).
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <palavo/audio/ducking.h>
#include <palavo/base/fs.h>
#include <palavo/presentation/agent_ack.h>

namespace {

namespace fs = std::filesystem;
namespace ack = palavo::presentation::agent_ack;
using Json = nlohmann::json;

constexpr std::size_t seals = 1000;

std::string delivery(std::size_t i)
{
    char text[32];
    std::snprintf(text, sizeof text, "%024zx", i + 1);
    return text;
}

struct Fixture {
    fs::path root;
    fs::path home;
    fs::path bus;
    std::string bus_text;

    Fixture()
    {
        std::string pattern = "/var/tmp/palavo-ack-bench-XXXXXX";
        root = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
        home = root / "bridge";
        bus = root / "transcript-events.jsonl";
        for (auto const& dir : { home, home / "leases", home / "acknowledgments", home / "acknowledgments" / "lease-1" }) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::owner_all);
        }
        Json lease { { "schema", "palavo.agent-bridge.lease.v1" }, { "lease_id", "lease-1" }, { "provider", "claude" },
            { "provider_session_id", "ps-1" } };
        (void)palavo::write_new_file(home / "leases" / "lease-1.json", lease.dump());
        for (std::size_t i = 0; i < seals; ++i) {
            Json marker { { "delivery_id", delivery(i) }, { "kind", "seal" },
                { "recipients", Json::array({ { { "provider", "claude" }, { "provider_session_id", "ps-1" }, { "lease_id", "lease-1" },
                                    { "channel", "3" }, { "name", "claude" } } }) } };
            (void)palavo::write_new_file(home / "acknowledgments" / "lease-1" / (delivery(i) + ".json"), marker.dump());
        }
        std::string const filler = R"({"schema":"palavo.transcript-evidence.v1","session_id":"take-1","rendered_text":")" + std::string(1000, 'x')
            + "\"}\n";
        auto const total = std::size_t { 64 } << 20;
        auto const every = total / filler.size() / seals;
        std::size_t seal = 0;
        while (bus_text.size() < total) {
            bus_text += filler;
            if (seal < seals && (bus_text.size() / filler.size()) % every == 0)
                bus_text += Json { { "kind", "seal" }, { "status", "transcript_sealed" }, { "delivery_id", delivery(seal++) } }.dump() + "\n";
        }
    }
    ~Fixture()
    {
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }
    // A fresh bus and no cursor.
    void reset()
    {
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(root, ec))
            if (entry.path() != home)
                fs::remove_all(entry.path(), ec);
        fs::remove(ack::cursor_path(home), ec);
        (void)palavo::write_new_file(bus, bus_text);
    }
};

void ack_scan(benchmark::State& state)
{
    Fixture fixture;
    palavo::audio::SpeechDuck duck([] { return std::uint64_t { 0 }; });
    ack::ScanOptions const options { .duck = &duck };
    bool const rescan = state.range(0) == 1;
    std::uint64_t acknowledged = 0;
    if (rescan) {
        fixture.reset();
        acknowledged = ack::scan(fixture.home, fixture.bus, options).value().acknowledged;
    }
    for (auto _ : state) {
        if (!rescan) {
            state.PauseTiming();
            fixture.reset();
            state.ResumeTiming();
        }
        auto counts = ack::scan(fixture.home, fixture.bus, options);
        if (!counts) {
            state.SkipWithError(counts.error().to_string().c_str());
            break;
        }
        if (!rescan)
            acknowledged = counts->acknowledged;
    }
    state.counters["acknowledged"] = double(acknowledged);
    state.counters["bus_MiB"] = double(fixture.bus_text.size()) / double(1 << 20);
}
BENCHMARK(ack_scan)->Arg(0)->Arg(1)->ArgNames({ "rescan" })->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
