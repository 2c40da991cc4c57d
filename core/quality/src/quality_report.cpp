/*
 * Turns a quality report into JSON text and back, and condenses its entries into counts and
 * averages. The record declarations in palavo::json describe the report structs once, and both
 * write_quality_report and read_quality_report go through them, so a change there affects both
 * directions. summarize_entries stands apart from the JSON code: it reads the entries it is given,
 * returns a new summary and leaves storing it to the caller.
 */
#include <palavo/quality/quality_report.h>

#include <array>
#include <numeric>

#include <fmt/format.h>

#include <palavo/base/json_record.h>

namespace palavo::quality {

namespace {

// Indexed by the numeric value of ReportTranscriptState, in as_str and in the JSON mapping of the
// state field. The order here must follow the enumerators; a swap would silently change the text
// written for a state.
constexpr std::array<std::string_view, 3> state_names { "text_committed", "no_speech_detected", "empty_transcript" };

// A float written as its shortest decimal form read as a double, so the JSON
// text shows the float's own digits ("0.1", not "0.10000000149011612").
struct ShortestFloat {
    Result<float> read(json::Json const& value, std::string_view) const { return json::f32_value(value); }
    void write(auto& out, float value) const { out.float64(json::shortest_double(value)); }
};
constexpr ShortestFloat shortest {};

constexpr json::FieldPolicy object_form { .array_form = false };

} // namespace

} // namespace palavo::quality

namespace palavo::json {

using quality::QualityReport;
using quality::ReportEntry;
using quality::ReportEnvironment;
using quality::ReportMetrics;
using quality::ReportSummary;
using quality::ReportTranscripts;
using quality::ReportTranscriptSemantics;
using quality::ReportTranscriptState;
using quality::shortest;

// Fields paired with shortest go through ShortestFloat for reading and writing; the bare names use
// the default handling of their type.
PALAVO_JSON_RECORD(ReportEnvironment, quality::object_form, stt_file_endpoint, stt_file_api_key_present, llm_formatting_endpoint,
    llm_formatting_model, llm_formatting_key_present, local_model, whisper_language, metrics_reference, local_transcription)

PALAVO_JSON_RECORD(ReportSummary, quality::object_form, total_files, processed_files, (avg_raw_wer, shortest),
    (avg_post_wer, shortest), (avg_ai_wer, shortest), (avg_cloud_wer, shortest), (avg_raw_cer, shortest),
    (avg_post_cer, shortest), (avg_ai_cer, shortest), (avg_cloud_cer, shortest), raw_no_speech_detected, raw_text_committed)

PALAVO_JSON_RECORD(ReportTranscripts, quality::object_form, raw, post, ai_formatted, cloud, reference)

PALAVO_JSON_RECORD(ReportTranscriptSemantics, quality::object_form,
    (state, named<ReportTranscriptState>(quality::state_names)), reason)

PALAVO_JSON_RECORD(ReportMetrics, quality::object_form, (raw_wer, shortest), (raw_cer, shortest), (post_wer, shortest),
    (post_cer, shortest), (ai_wer, shortest), (ai_cer, shortest), (cloud_wer, shortest), (cloud_cer, shortest))

PALAVO_JSON_RECORD(ReportEntry, quality::object_form, id, audio_path, audio_rel_path, reference_path,
    (duration_secs, shortest), transcripts, raw_semantics, metrics, errors, engine_mode, fallback_used, has_fine_sparkline,
    has_energy_sparkline)

PALAVO_JSON_RECORD(QualityReport, quality::object_form, generated_at, environment, summary, entries)

} // namespace palavo::json

namespace palavo::quality {

namespace {

// An empty list gives no value rather than 0, because an error rate of 0 would read as a perfect
// result.
std::optional<float> mean(std::vector<float> const& values)
{
    if (values.empty())
        return std::nullopt;
    // The 0.0 start value makes accumulate add in double; 0.0f would round to float after each
    // addition.
    double sum = std::accumulate(values.begin(), values.end(), 0.0);
    return float(sum / double(values.size()));
}

} // namespace

std::string_view as_str(ReportTranscriptState state)
{
    return state_names[std::size_t(state)];
}

// An entry with errors is left out of processed_files, yet the metrics it does carry still enter
// the averages.
ReportSummary summarize_entries(std::vector<ReportEntry> const& entries)
{
    ReportSummary s;
    std::array<std::vector<float>, 8> values;
    for (auto const& e : entries) {
        if (e.errors.empty())
            ++s.processed_files;
        // An empty_transcript state raises neither counter, so the two counts can add up to less
        // than the number of entries.
        if (e.raw_semantics) {
            if (e.raw_semantics->state == ReportTranscriptState::text_committed)
                ++s.raw_text_committed;
            else if (e.raw_semantics->state == ReportTranscriptState::no_speech_detected)
                ++s.raw_no_speech_detected;
        }
        // The slot order here is the contract with the mean calls below: 0 to 3 are WER and 4 to 7
        // CER, each as raw, post, ai, cloud.
        std::array<std::optional<float>, 8> const present { e.metrics.raw_wer, e.metrics.post_wer, e.metrics.ai_wer,
            e.metrics.cloud_wer, e.metrics.raw_cer, e.metrics.post_cer, e.metrics.ai_cer, e.metrics.cloud_cer };
        // Absent metrics are skipped, not taken as 0: raw_wer values of 0.2, none and 0.4 average
        // to 0.3 over two entries.
        for (std::size_t i = 0; i < present.size(); ++i)
            if (present[i])
                values[i].push_back(*present[i]);
    }
    s.total_files = entries.size();
    s.avg_raw_wer = mean(values[0]);
    s.avg_post_wer = mean(values[1]);
    s.avg_ai_wer = mean(values[2]);
    s.avg_cloud_wer = mean(values[3]);
    s.avg_raw_cer = mean(values[4]);
    s.avg_post_cer = mean(values[5]);
    s.avg_ai_cer = mean(values[6]);
    s.avg_cloud_cer = mean(values[7]);
    return s;
}

std::string write_quality_report(QualityReport const& report)
{
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw and lose the whole report.
    return json::write_record(report).dump(2, ' ', false, json::Json::error_handler_t::replace);
}

Result<QualityReport> read_quality_report(std::string_view text)
{
    // TRY returns a parse error to the caller at once, so read_record sees only a parsed value.
    auto value = TRY(json::parse_strict(text, { .max_bytes = quality_report_read_limit, .f32_numbers = true }));
    return json::read_record<QualityReport>(value);
}

} // namespace palavo::quality
