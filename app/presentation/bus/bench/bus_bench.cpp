// The chunk codec on a 64 MiB row: encoding it into chunk rows (a generic
// value, whose summary is parsed back, and a typed row), and decoding
// the parsed chunk rows back into the row (hash and summary checked).
#include <benchmark/benchmark.h>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json.h>
#include <palavo/presentation/bus_chunks_json.h>

namespace {

using palavo::presentation::row_json::Json;

std::string big_row()
{
    Json row = Json::object();
    row["schema"] = "palavo.transcript-evidence.v1";
    row["session_id"] = "take-1";
    row["rendered_text"] = std::string(std::size_t { 64 } << 20, 'a');
    return palavo::ledger::json::dump(row, palavo::ledger::JsonStyle::compact);
}

void chunk_codec_encode(benchmark::State& state)
{
    auto const row = big_row();
    for (auto _ : state)
        benchmark::DoNotOptimize(palavo::presentation::encode_row(row));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(row.size()));
}
BENCHMARK(chunk_codec_encode)->Unit(benchmark::kMillisecond);

// A typed row names its own summary: no parse of the long text.
void chunk_codec_encode_typed(benchmark::State& state)
{
    palavo::presentation::TranscriptBusEvidenceEvent row;
    row.session_id = "take-1";
    row.rendered_text = std::string(std::size_t { 64 } << 20, 'a');
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = palavo::presentation::encode(row);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(row.rendered_text.size()));
    state.counters["encoded_bytes"] = double(bytes);
}
BENCHMARK(chunk_codec_encode_typed)->Unit(benchmark::kMillisecond);

void chunk_codec_decode(benchmark::State& state)
{
    auto const row = big_row();
    auto const bytes = palavo::presentation::encode_row(row);
    std::vector<Json> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        auto end = bytes.find('\n', start);
        lines.push_back(*palavo::json::parse_strict(std::string_view(bytes).substr(start, end - start)));
        start = end + 1;
    }
    for (auto _ : state) {
        palavo::presentation::BusDecoder decoder;
        std::size_t rows = 0;
        for (auto const& line : lines)
            rows += decoder.push(line).value().size();
        if (rows != 1)
            state.SkipWithError("the row did not come back");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(row.size()));
}
BENCHMARK(chunk_codec_decode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
