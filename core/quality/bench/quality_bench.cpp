// Speed of correction learning: the custom lexicon applied to one dictated
// paragraph (from the file with its pattern cache, and compiled afresh each
// call), an overlay teach against a growing quality log, and candidate
// extraction from a long correction; the quality report page of 1,000
// entries and a lexicon restore of 10,000 rows.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <palavo/quality/candidates.h>
#include <palavo/quality/lexicon_apply.h>
#include <palavo/quality/lexicon_restore.h>
#include <palavo/quality/lexicon_store.h>
#include <palavo/quality/overlay_correction.h>
#include <palavo/quality/quality_record.h>
#include <palavo/quality/report_html.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo::quality;

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "palavo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string word(std::mt19937& random)
{
    static char const* const syllables[] = { "ka", "ro", "wa", "ży", "ła", "mi", "no", "sze", "ść", "dą", "po", "le", "tu", "rę", "gi" };
    std::uniform_int_distribution<int> pick(0, 14);
    std::uniform_int_distribution<int> count(2, 4);
    std::string out;
    for (int i = count(random); i > 0; --i)
        out += syllables[pick(random)];
    return out;
}

std::string paragraph(std::mt19937& random, int words)
{
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i > 0)
            text += i % 12 == 0 ? ". " : " ";
        text += word(random);
    }
    return text;
}

// A lexicon of `rows` rows written as the store writes them.
void write_lexicon(fs::path const& config, int rows)
{
    std::string text;
    for (int i = 0; i < rows; ++i)
        text += R"({"mispronunciations":["wariant)" + std::to_string(i) + R"("],"source":"correction","term":"Termin)" + std::to_string(i) + "\"}\n";
    std::FILE* file = std::fopen(custom_lexicon_path(config).c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// 200 words, a tenth of them variants of the lexicon.
std::string dictated_text(int rows)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> row(0, rows - 1);
    std::string text;
    for (int i = 0; i < 200; ++i) {
        if (i > 0)
            text += " ";
        text += i % 10 == 0 ? "wariant" + std::to_string(row(random)) : word(random);
    }
    return text;
}

void BM_ApplyCustomLexicon(benchmark::State& state)
{
    ScratchDir dir;
    int rows = int(state.range(0));
    write_lexicon(dir.path(), rows);
    auto text = dictated_text(rows);
    for (auto _ : state)
        benchmark::DoNotOptimize(apply_custom_lexicon(dir.path(), text));
}
BENCHMARK(BM_ApplyCustomLexicon)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ApplyLexiconCompiledEachCall(benchmark::State& state)
{
    ScratchDir dir;
    int rows = int(state.range(0));
    write_lexicon(dir.path(), rows);
    auto entries = custom_lexicon_entries(dir.path()).value();
    auto text = dictated_text(rows);
    for (auto _ : state)
        benchmark::DoNotOptimize(apply_lexicon_entries(entries, text));
}
BENCHMARK(BM_ApplyLexiconCompiledEachCall)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// An overlay teach that saves its record and counts the prior human teaches of
// its pair over a log of `records` earlier teaches (never reaching the minimum,
// so the lexicon is not written).
void BM_CommitOverlayCorrection(benchmark::State& state)
{
    ScratchDir dir;
    ::setenv("PALAVO_LEXICON_MIN_CORRECTIONS", "1000000000", 1);
    std::mt19937 random(11);
    auto records = int(state.range(0));
    std::string log;
    for (int i = 0; i < records; ++i) {
        OverlayCorrectionInput input;
        auto raw = paragraph(random, 12);
        input.raw_text = raw + " wariant" + std::to_string(i % 500);
        input.delivered_text = input.raw_text;
        input.edited_text = raw + " Termin" + std::to_string(i % 500);
        input.mode = "overlay-span";
        input.action = "teach-span";
        log += serialize_quality_record(QualityRecord::from_correction(input, "correction")).value() + "\n";
    }
    fs::create_directories(quality_dir(dir.path()));
    auto path = quality_log_path(dir.path());
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fwrite(log.data(), 1, log.size(), file);
    std::fclose(file);

    for (auto _ : state) {
        auto commit = teach_span(dir.path(), "wariant7", "Termin7", "word");
        benchmark::DoNotOptimize(commit);
        state.PauseTiming();
        // Back to the same log for the next round.
        if (::truncate(path.c_str(), off_t(log.size())) != 0)
            std::abort();
        state.ResumeTiming();
    }
    ::unsetenv("PALAVO_LEXICON_MIN_CORRECTIONS");
}
BENCHMARK(BM_CommitOverlayCorrection)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A 2,000-word correction with one word in twenty replaced.
void BM_ExtractLexiconCandidates(benchmark::State& state)
{
    std::mt19937 random(3);
    std::string raw;
    std::string edited;
    for (int i = 0; i < 2000; ++i) {
        auto w = word(random);
        raw += w + " ";
        edited += (i % 20 == 10 ? w + "x" : w) + " ";
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(extract_lexicon_candidates(raw, edited));
}
BENCHMARK(BM_ExtractLexiconCandidates)->Unit(benchmark::kMillisecond);

// The report page of 1,000 entries, each with every transcript.
void BM_RenderReportHtml(benchmark::State& state)
{
    QualityReport report;
    report.generated_at = "2026-01-17T10:00:00+01:00";
    report.environment.metrics_reference = "corpus";
    std::mt19937 random(5);
    for (int i = 0; i < state.range(0); ++i) {
        ReportEntry entry;
        entry.id = "2026-01-17__take" + std::to_string(i);
        entry.audio_path = "/home/u/.palavo/transcriptions/2026-01-17/take" + std::to_string(i) + ".wav";
        entry.audio_rel_path = "audio/" + entry.id + ".wav";
        std::string text;
        for (int w = 0; w < 60; ++w)
            text += word(random) + (w % 9 == 8 ? "<&> " : " ");
        entry.transcripts = { text, text, text, text, text };
        entry.metrics.raw_wer = 0.25f;
        entry.errors = { "Cloud transcription failed: <timeout>" };
        report.entries.push_back(std::move(entry));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(render_html(report, false));
}
BENCHMARK(BM_RenderReportHtml)->Arg(1000)->Unit(benchmark::kMillisecond);

// Restoring a backup of 10,000 rows (half curated, half learned) into a live
// lexicon of 10,000 other rows.
void BM_LexiconRestore(benchmark::State& state)
{
    ScratchDir dir;
    auto const rows = int(state.range(0));
    std::string backup;
    for (int i = 0; i < rows; ++i)
        backup += "{\"term\":\"Termin" + std::to_string(i) + "\",\"mispronunciations\":[\"termim" + std::to_string(i) + "\"]"
            + (i % 2 ? ",\"source\":\"correction\"}" : "}") + "\n";
    std::string live;
    for (int i = 0; i < rows; ++i)
        live += "{\"term\":\"Slowo" + std::to_string(i) + "\",\"mispronunciations\":[\"slovo" + std::to_string(i) + "\"]}\n";
    auto backup_path = dir.path() / "backup.jsonl";
    {
        std::FILE* file = std::fopen(backup_path.c_str(), "w");
        std::fwrite(backup.data(), 1, backup.size(), file);
        std::fclose(file);
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::FILE* file = std::fopen(custom_lexicon_path(dir.path()).c_str(), "w");
        std::fwrite(live.data(), 1, live.size(), file);
        std::fclose(file);
        state.ResumeTiming();
        auto restored = restore_custom_lexicon_from_backup(dir.path(), backup_path, false, false);
        if (!restored)
            state.SkipWithError("restore failed");
    }
}
BENCHMARK(BM_LexiconRestore)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
