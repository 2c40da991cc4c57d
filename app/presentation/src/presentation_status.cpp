#include <palavo/presentation/presentation_status.h>

#include <array>
#include <utility>

#include <palavo/base/json.h>

#include "object_fields.h"

namespace palavo::presentation {

namespace {

using namespace object_fields;

// A status is a few sentences; anything far larger is not one.
constexpr std::size_t max_status_bytes = 64 * 1024;

constexpr std::array<std::pair<PresentationStatusKind, std::string_view>, 3> kind_names { {
    { PresentationStatusKind::admission_refused, "admission_refused" },
    { PresentationStatusKind::calibration_succeeded, "calibration_succeeded" },
    { PresentationStatusKind::calibration_failed, "calibration_failed" },
} };

// A status that ends what it reports, stamped `now`.
PresentationStatusProjection terminal_status(PresentationStatusKind kind, std::string code, std::string label, std::string headline,
    std::string message, bool is_error, SystemTime now)
{
    PresentationStatusProjection status;
    status.emitted_at = format_rfc3339_ms(now);
    status.kind = kind;
    status.code = std::move(code);
    status.status_label = std::move(label);
    status.headline = std::move(headline);
    status.message = std::move(message);
    status.is_error = is_error;
    status.terminal = true;
    return status;
}

json::Json optional_string(std::optional<std::string> const& value)
{
    return value ? json::Json(*value) : json::Json(nullptr);
}

} // namespace

std::string_view to_string(PresentationStatusKind kind)
{
    for (auto const& [value, name] : kind_names)
        if (value == kind)
            return name;
    return "admission_refused";
}

std::string_view admission_headline(std::string_view code)
{
    if (code == "admission_calibration_missing" || code == "admission_calibration_no_profile")
        return "Microphone calibration required";
    if (code == "admission_calibration_refused" || code == "admission_calibration_unusable")
        return "Stored microphone calibration cannot be used";
    if (code == "admission_microphone_permission_unavailable")
        return "Microphone access is unavailable";
    if (code == "admission_speech_recognition_unavailable")
        return "Speech Recognition is unavailable";
    if (code == "admission_capture_device_unavailable")
        return "No microphone is available";
    if (code == "admission_seal_lane_disarmed")
        return "Recording admission is disabled";
    if (code == "admission_seal_vad_unavailable")
        return "Speech detection is unavailable";
    return "Recording could not start";
}

PresentationStatusProjection PresentationStatusProjection::admission_refused(std::optional<std::string> session_id,
    std::string code, std::string message, SystemTime now)
{
    auto headline = std::string(admission_headline(code));
    auto status = terminal_status(PresentationStatusKind::admission_refused, std::move(code), "recording blocked", std::move(headline),
        std::move(message), true, now);
    status.session_id = std::move(session_id);
    return status;
}

PresentationStatusProjection PresentationStatusProjection::calibration_failed(std::string message, SystemTime now)
{
    return terminal_status(PresentationStatusKind::calibration_failed, "calibration_failed", "calibration failed",
        "Microphone calibration failed", std::move(message), true, now);
}

PresentationStatusProjection PresentationStatusProjection::calibration_succeeded(std::string calibration_version,
    std::string message, SystemTime now)
{
    auto status = terminal_status(PresentationStatusKind::calibration_succeeded, "calibration_succeeded", "calibrated",
        "Microphone calibration saved", std::move(message), false, now);
    status.calibration_version = std::move(calibration_version);
    return status;
}

std::string PresentationStatusProjection::to_json() const
{
    json::Json out = json::Json::object();
    out["schema"] = schema;
    out["emitted_at"] = emitted_at;
    out["session_id"] = optional_string(session_id);
    out["kind"] = std::string(to_string(kind));
    out["code"] = code;
    out["status_label"] = status_label;
    out["headline"] = headline;
    out["message"] = message;
    out["is_error"] = is_error;
    out["terminal"] = terminal;
    out["calibration_version"] = optional_string(calibration_version);
    return out.dump();
}

Result<PresentationStatusProjection> PresentationStatusProjection::from_json(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, { .max_bytes = max_status_bytes, .max_depth = 8 }));
    if (!value.is_object())
        return json::invalid_type(value, "a presentation status object");
    PresentationStatusProjection status;
    status.schema = TRY(string_field(value, "schema"));
    status.emitted_at = TRY(string_field(value, "emitted_at"));
    status.session_id = TRY(optional_string_field(value, "session_id"));
    auto kind = TRY(string_field(value, "kind"));
    bool known = false;
    for (auto const& [candidate, name] : kind_names) {
        if (name == kind) {
            status.kind = candidate;
            known = true;
        }
    }
    if (!known) {
        std::array<std::string_view, 3> names { kind_names[0].second, kind_names[1].second, kind_names[2].second };
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", kind, json::expected_list(names));
    }
    status.code = TRY(string_field(value, "code"));
    status.status_label = TRY(string_field(value, "status_label"));
    status.headline = TRY(string_field(value, "headline"));
    status.message = TRY(string_field(value, "message"));
    status.is_error = TRY(bool_field(value, "is_error"));
    status.terminal = TRY(bool_field(value, "terminal"));
    status.calibration_version = TRY(optional_string_field(value, "calibration_version"));
    return status;
}

} // namespace palavo::presentation
