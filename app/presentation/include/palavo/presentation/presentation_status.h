// The one record through which the GUI shell learns why a recording could not
// start and how a microphone calibration ended. The recording controller and
// the bridge build it, write it as JSON onto the event broadcast, and the
// bridge's forwarder reads it back for the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::presentation {

inline constexpr char presentation_status_schema[] = "palavo.presentation-status.v1";

enum class PresentationStatusKind {
    admission_refused,
    calibration_succeeded,
    calibration_failed,
};

// "admission_refused", "calibration_succeeded", "calibration_failed".
std::string_view to_string(PresentationStatusKind kind);

// The one-line title of a refused capture, by the admission blocker's code;
// "Recording could not start" for a code this build does not know.
std::string_view admission_headline(std::string_view code);

struct PresentationStatusProjection {
    std::string schema { presentation_status_schema };
    std::string emitted_at; // UTC, RFC 3339 with milliseconds
    std::optional<std::string> session_id;
    PresentationStatusKind kind { PresentationStatusKind::admission_refused };
    std::string code;
    std::string status_label;
    std::string headline;
    std::string message;
    bool is_error { false };
    bool terminal { false };
    std::optional<std::string> calibration_version;

    // `message` is the blocker's explanation and action joined by " — ".
    static PresentationStatusProjection admission_refused(std::optional<std::string> session_id, std::string code,
        std::string message, SystemTime now = std::chrono::system_clock::now());
    static PresentationStatusProjection calibration_failed(std::string message, SystemTime now = std::chrono::system_clock::now());
    static PresentationStatusProjection calibration_succeeded(std::string calibration_version, std::string message,
        SystemTime now = std::chrono::system_clock::now());

    // All eleven keys in their fixed order, absent values as null, compact.
    std::string to_json() const;
    // The same keys; "session_id" and "calibration_version" may be absent,
    // unknown keys are ignored; a repeated or another missing key, a value of
    // the wrong type or an unknown kind is refused. The text comes from
    // another process and is bounded.
    static Result<PresentationStatusProjection> from_json(std::string_view text);

    bool operator==(PresentationStatusProjection const&) const = default;
};

} // namespace palavo::presentation
