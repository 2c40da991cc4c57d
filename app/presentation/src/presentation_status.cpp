/*
 * Builds the presentation statuses for a refused admission and for a failed or successful
 * calibration, and turns them into JSON text and back. The three factories share terminal_status,
 * which stamps the time and marks the status terminal, and then add the one optional field their
 * case needs. Writing and reading both rest on the single record declaration below, and kind_names
 * ties each enum value to its text there and in to_string. Reading puts limits on size and depth
 * before any field is looked at.
 */
#include <palavo/presentation/presentation_status.h>

#include <array>
#include <cstddef>

#include <palavo/base/json.h>

#include <palavo/presentation/object_fields.h>

namespace palavo::presentation {

namespace {

// A status is a few sentences; anything far larger is not one.
constexpr std::size_t max_status_bytes = 64 * 1024;

// In the order of PresentationStatusKind.
constexpr std::array<std::string_view, 3> kind_names { "admission_refused", "calibration_succeeded", "calibration_failed" };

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

} // namespace

} // namespace palavo::presentation

namespace palavo::json {

using presentation::PresentationStatusKind;
using presentation::PresentationStatusProjection;
using presentation::object_fields::NamedField;
using presentation::object_fields::TextOrNull;

// The kind travels as its text from kind_names, not as a number, so changing a name there changes
// the JSON that is written and accepted.
PALAVO_PRESENTATION_RECORD(PresentationStatusProjection, schema, emitted_at, (session_id, TextOrNull {}),
    (kind, NamedField<PresentationStatusKind> { presentation::kind_names }), code, status_label, headline, message, is_error,
    terminal, (calibration_version, TextOrNull {}))

} // namespace palavo::json

namespace palavo::presentation {

std::string_view to_string(PresentationStatusKind kind)
{
    // The enum value is the index, so kind_names must keep the enum's order. A value past the end
    // does not fail: it is reported as "admission_refused", the first name.
    auto const index = std::size_t(kind);
    return index < kind_names.size() ? kind_names[index] : kind_names[0];
}

// Gives the user's headline for an admission code; several codes may share one. A code not listed
// here gets the general "Recording could not start", so a new code works without a change but says
// less. The views point at string literals and never dangle.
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
    // The headline must be worked out before `code` is moved into the status on the next
    // statement; afterwards the lookup would see a moved-from string.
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

std::string PresentationStatusProjection::to_json() const { return json::write_record(*this).dump(); }

Result<PresentationStatusProjection> PresentationStatusProjection::from_json(std::string_view text)
{
    // Text above 65,536 bytes or nested deeper than 8 levels is outside the limits given to the
    // parser. A valid JSON value that is not an object, such as an array, is turned down
    // separately below.
    auto value = TRY(json::parse_strict(text, { .max_bytes = max_status_bytes, .max_depth = 8 }));
    if (!value.is_object())
        return json::invalid_type(value, "a presentation status object");
    return json::read_record<PresentationStatusProjection>(value);
}

} // namespace palavo::presentation
