#include <palavo/quality/quality_report.h>

#include <array>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

#include <palavo/base/json.h>

namespace palavo::quality {

namespace {

using json::Json;

constexpr std::array<std::string_view, 3> state_names { "text_committed", "no_speech_detected", "empty_transcript" };

// A float's shortest decimal form read as a double, so the JSON text shows the
// float's own digits ("0.1", not "0.10000000149011612").
Json float_value(float value)
{
    return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

Json optional_float(std::optional<float> const& value)
{
    return value ? float_value(*value) : Json(nullptr);
}

Json optional_text(std::optional<std::string> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json optional_bool(std::optional<bool> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

constexpr std::array<std::string_view, 9> report_environment_fields { "stt_file_endpoint", "stt_file_api_key_present",
    "llm_formatting_endpoint", "llm_formatting_model", "llm_formatting_key_present", "local_model", "whisper_language",
    "metrics_reference", "local_transcription" };

Json environment_json(ReportEnvironment const& e)
{
    auto const& names = report_environment_fields;
    Json out = Json::object();
    out[names[0]] = optional_text(e.stt_file_endpoint);
    out[names[1]] = e.stt_file_api_key_present;
    out[names[2]] = optional_text(e.llm_formatting_endpoint);
    out[names[3]] = optional_text(e.llm_formatting_model);
    out[names[4]] = e.llm_formatting_key_present;
    out[names[5]] = optional_text(e.local_model);
    out[names[6]] = optional_text(e.whisper_language);
    out[names[7]] = e.metrics_reference;
    out[names[8]] = e.local_transcription;
    return out;
}

constexpr std::array<std::string_view, 12> report_summary_fields { "total_files", "processed_files", "avg_raw_wer",
    "avg_post_wer", "avg_ai_wer", "avg_cloud_wer", "avg_raw_cer", "avg_post_cer", "avg_ai_cer", "avg_cloud_cer",
    "raw_no_speech_detected", "raw_text_committed" };

Json summary_json(ReportSummary const& s)
{
    auto const& names = report_summary_fields;
    Json out = Json::object();
    out[names[0]] = s.total_files;
    out[names[1]] = s.processed_files;
    out[names[2]] = optional_float(s.avg_raw_wer);
    out[names[3]] = optional_float(s.avg_post_wer);
    out[names[4]] = optional_float(s.avg_ai_wer);
    out[names[5]] = optional_float(s.avg_cloud_wer);
    out[names[6]] = optional_float(s.avg_raw_cer);
    out[names[7]] = optional_float(s.avg_post_cer);
    out[names[8]] = optional_float(s.avg_ai_cer);
    out[names[9]] = optional_float(s.avg_cloud_cer);
    out[names[10]] = s.raw_no_speech_detected;
    out[names[11]] = s.raw_text_committed;
    return out;
}

constexpr std::array<std::string_view, 13> report_entry_fields { "id", "audio_path", "audio_rel_path", "reference_path",
    "duration_secs", "transcripts", "raw_semantics", "metrics", "errors", "engine_mode", "fallback_used",
    "has_fine_sparkline", "has_energy_sparkline" };

Json entry_json(ReportEntry const& e)
{
    auto const& names = report_entry_fields;
    Json out = Json::object();
    out[names[0]] = e.id;
    out[names[1]] = e.audio_path;
    out[names[2]] = e.audio_rel_path;
    out[names[3]] = optional_text(e.reference_path);
    out[names[4]] = float_value(e.duration_secs);
    Json transcripts = Json::object();
    transcripts["raw"] = optional_text(e.transcripts.raw);
    transcripts["post"] = optional_text(e.transcripts.post);
    transcripts["ai_formatted"] = optional_text(e.transcripts.ai_formatted);
    transcripts["cloud"] = optional_text(e.transcripts.cloud);
    transcripts["reference"] = optional_text(e.transcripts.reference);
    out[names[5]] = std::move(transcripts);
    if (e.raw_semantics) {
        Json semantics = Json::object();
        semantics["state"] = std::string(as_str(e.raw_semantics->state));
        semantics["reason"] = optional_text(e.raw_semantics->reason);
        out[names[6]] = std::move(semantics);
    } else {
        out[names[6]] = nullptr;
    }
    Json metrics = Json::object();
    metrics["raw_wer"] = optional_float(e.metrics.raw_wer);
    metrics["raw_cer"] = optional_float(e.metrics.raw_cer);
    metrics["post_wer"] = optional_float(e.metrics.post_wer);
    metrics["post_cer"] = optional_float(e.metrics.post_cer);
    metrics["ai_wer"] = optional_float(e.metrics.ai_wer);
    metrics["ai_cer"] = optional_float(e.metrics.ai_cer);
    metrics["cloud_wer"] = optional_float(e.metrics.cloud_wer);
    metrics["cloud_cer"] = optional_float(e.metrics.cloud_cer);
    out[names[7]] = std::move(metrics);
    out[names[8]] = e.errors;
    out[names[9]] = optional_text(e.engine_mode);
    out[names[10]] = optional_bool(e.fallback_used);
    out[names[11]] = optional_bool(e.has_fine_sparkline);
    out[names[12]] = optional_bool(e.has_energy_sparkline);
    return out;
}

Result<ReportEnvironment> read_environment(Json const& value)
{
    static constexpr auto const& names = report_environment_fields;
    auto f = TRY(json::FieldReader::of(value, "ReportEnvironment", names, { .array_form = false }));
    ReportEnvironment e;
    e.stt_file_endpoint = TRY(f.optional(0, json::text_of));
    e.stt_file_api_key_present = TRY(f.get(1, json::bool_of));
    e.llm_formatting_endpoint = TRY(f.optional(2, json::text_of));
    e.llm_formatting_model = TRY(f.optional(3, json::text_of));
    e.llm_formatting_key_present = TRY(f.get(4, json::bool_of));
    e.local_model = TRY(f.optional(5, json::text_of));
    e.whisper_language = TRY(f.optional(6, json::text_of));
    e.metrics_reference = TRY(f.get(7, json::text_of));
    e.local_transcription = TRY(f.get(8, json::text_of));
    return e;
}

Result<ReportSummary> read_summary(Json const& value)
{
    static constexpr auto const& names = report_summary_fields;
    auto f = TRY(json::FieldReader::of(value, "ReportSummary", names, { .array_form = false }));
    ReportSummary s;
    s.total_files = TRY(f.get(0, json::integer<std::uint64_t>(names[0])));
    s.processed_files = TRY(f.get(1, json::integer<std::uint64_t>(names[1])));
    s.avg_raw_wer = TRY(f.optional(2, json::f32_value));
    s.avg_post_wer = TRY(f.optional(3, json::f32_value));
    s.avg_ai_wer = TRY(f.optional(4, json::f32_value));
    s.avg_cloud_wer = TRY(f.optional(5, json::f32_value));
    s.avg_raw_cer = TRY(f.optional(6, json::f32_value));
    s.avg_post_cer = TRY(f.optional(7, json::f32_value));
    s.avg_ai_cer = TRY(f.optional(8, json::f32_value));
    s.avg_cloud_cer = TRY(f.optional(9, json::f32_value));
    s.raw_no_speech_detected = TRY(f.get(10, json::integer<std::uint64_t>(names[10])));
    s.raw_text_committed = TRY(f.get(11, json::integer<std::uint64_t>(names[11])));
    return s;
}

Result<ReportTranscripts> read_transcripts(Json const& value)
{
    static constexpr std::array<std::string_view, 5> names { "raw", "post", "ai_formatted", "cloud", "reference" };
    auto f = TRY(json::FieldReader::of(value, "ReportTranscripts", names, { .array_form = false }));
    ReportTranscripts t;
    t.raw = TRY(f.optional(0, json::text_of));
    t.post = TRY(f.optional(1, json::text_of));
    t.ai_formatted = TRY(f.optional(2, json::text_of));
    t.cloud = TRY(f.optional(3, json::text_of));
    t.reference = TRY(f.optional(4, json::text_of));
    return t;
}

Result<ReportTranscriptState> read_state(Json const& value)
{
    return json::variant_of<ReportTranscriptState>(value, state_names);
}

Result<ReportTranscriptSemantics> read_semantics(Json const& value)
{
    static constexpr std::array<std::string_view, 2> names { "state", "reason" };
    auto f = TRY(json::FieldReader::of(value, "ReportTranscriptSemantics", names, { .array_form = false }));
    ReportTranscriptSemantics s;
    s.state = TRY(f.get(0, read_state));
    s.reason = TRY(f.optional(1, json::text_of));
    return s;
}

Result<ReportMetrics> read_metrics(Json const& value)
{
    static constexpr std::array<std::string_view, 8> names { "raw_wer", "raw_cer", "post_wer", "post_cer", "ai_wer",
        "ai_cer", "cloud_wer", "cloud_cer" };
    auto f = TRY(json::FieldReader::of(value, "ReportMetrics", names, { .array_form = false }));
    ReportMetrics m;
    m.raw_wer = TRY(f.optional(0, json::f32_value));
    m.raw_cer = TRY(f.optional(1, json::f32_value));
    m.post_wer = TRY(f.optional(2, json::f32_value));
    m.post_cer = TRY(f.optional(3, json::f32_value));
    m.ai_wer = TRY(f.optional(4, json::f32_value));
    m.ai_cer = TRY(f.optional(5, json::f32_value));
    m.cloud_wer = TRY(f.optional(6, json::f32_value));
    m.cloud_cer = TRY(f.optional(7, json::f32_value));
    return m;
}

Result<ReportEntry> read_entry(Json const& value)
{
    static constexpr auto const& names = report_entry_fields;
    auto f = TRY(json::FieldReader::of(value, "ReportEntry", names, { .array_form = false }));
    ReportEntry e;
    e.id = TRY(f.get(0, json::text_of));
    e.audio_path = TRY(f.get(1, json::text_of));
    e.audio_rel_path = TRY(f.get(2, json::text_of));
    e.reference_path = TRY(f.optional(3, json::text_of));
    e.duration_secs = TRY(f.get(4, json::f32_value));
    e.transcripts = TRY(f.get(5, read_transcripts));
    e.raw_semantics = TRY(f.optional(6, read_semantics));
    e.metrics = TRY(f.get(7, read_metrics));
    e.errors = TRY(f.get(8, json::list_of(json::text_of)));
    e.engine_mode = TRY(f.optional(9, json::text_of));
    e.fallback_used = TRY(f.optional(10, json::bool_of));
    e.has_fine_sparkline = TRY(f.optional(11, json::bool_of));
    e.has_energy_sparkline = TRY(f.optional(12, json::bool_of));
    return e;
}

std::optional<float> mean(std::vector<float> const& values)
{
    if (values.empty())
        return std::nullopt;
    double sum = std::accumulate(values.begin(), values.end(), 0.0);
    return float(sum / double(values.size()));
}

} // namespace

std::string_view as_str(ReportTranscriptState state)
{
    return state_names[std::size_t(state)];
}

ReportSummary summarize_entries(std::vector<ReportEntry> const& entries)
{
    ReportSummary s;
    std::array<std::vector<float>, 8> values;
    for (auto const& e : entries) {
        if (e.errors.empty())
            ++s.processed_files;
        if (e.raw_semantics) {
            if (e.raw_semantics->state == ReportTranscriptState::text_committed)
                ++s.raw_text_committed;
            else if (e.raw_semantics->state == ReportTranscriptState::no_speech_detected)
                ++s.raw_no_speech_detected;
        }
        std::array<std::optional<float>, 8> const present { e.metrics.raw_wer, e.metrics.post_wer, e.metrics.ai_wer,
            e.metrics.cloud_wer, e.metrics.raw_cer, e.metrics.post_cer, e.metrics.ai_cer, e.metrics.cloud_cer };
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
    Json out = Json::object();
    out["generated_at"] = report.generated_at;
    out["environment"] = environment_json(report.environment);
    out["summary"] = summary_json(report.summary);
    Json entries = Json::array();
    for (auto const& entry : report.entries)
        entries.push_back(entry_json(entry));
    out["entries"] = std::move(entries);
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<QualityReport> read_quality_report(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, { .max_bytes = quality_report_read_limit, .f32_numbers = true }));
    static constexpr std::array<std::string_view, 4> names { "generated_at", "environment", "summary", "entries" };
    auto f = TRY(json::FieldReader::of(value, "QualityReport", names, { .array_form = false }));
    QualityReport report;
    report.generated_at = TRY(f.get(0, json::text_of));
    report.environment = TRY(f.get(1, read_environment));
    report.summary = TRY(f.get(2, read_summary));
    report.entries = TRY(f.get(3, json::list_of(read_entry)));
    return report;
}

} // namespace palavo::quality
