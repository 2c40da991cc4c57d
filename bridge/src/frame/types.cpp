/*
 * Turns failures from the rest of the program into the error values of the exported interface and
 * renders those values as text. The from_ functions copy what the shell needs out of a failure: a
 * message string for three of them, and for a refused calibration the typed reason with its
 * fields. PlError::display() then reads the stored case back, handing a calibration refusal to its
 * debug() text. Nothing here keeps state.
 */
#include "frame/types.h"

#include <palavo/base/error.h>
#include <palavo/base/log.h>
#include <palavo/calibration/refusal.h>

namespace palavo::bridge {

namespace {

// A float as its shortest round-trip text, always with a fraction or exponent ("3.0", "1.5").
std::string float_text(float value)
{
    auto text = fmt::format("{}", value);
    // Looks for a point, an exponent or the letters of inf and nan: 3.0f formats as "3" and
    // becomes "3.0", while "1.5", "1e+20" and "nan" stay as they are.
    if (text.find_first_of(".eEni") == std::string::npos)
        text += ".0";
    return text;
}

std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

} // namespace

std::string PlCalibrationRefusal::debug() const
{
    struct Visitor {
        std::string operator()(DigitalSilence const& v) const
        {
            return fmt::format("DigitalSilence {{ device_name: {}, samples: {} }}", debug_quoted(v.device_name), v.samples);
        }
        std::string operator()(NoActiveSpeech const&) const { return "NoActiveSpeech"; }
        std::string operator()(InsufficientSpeech const& v) const
        {
            return fmt::format("InsufficientSpeech {{ measured_seconds: {}, required_seconds: {} }}", float_text(v.measured_seconds),
                float_text(v.required_seconds));
        }
        std::string operator()(InsufficientSeparation const& v) const
        {
            return fmt::format("InsufficientSeparation {{ threshold_dbfs: {}, noise_floor_dbfs: {} }}", float_text(v.threshold_dbfs),
                float_text(v.noise_floor_dbfs));
        }
        std::string operator()(Unusable const&) const { return "Unusable"; }
    };
    return std::visit(Visitor {}, value);
}

std::string PlError::display() const
{
    if (auto const* refused = std::get_if<CalibrationRefused>(&value))
        return fmt::format("calibration_refused: {}", refused->refusal.debug());
    return std::visit(
        [](auto const& variant) -> std::string {
            // The visitor must compile for every alternative. Only CalibrationRefused lacks msg
            // and it has returned above, so the empty string is never reached.
            if constexpr (requires { variant.msg; })
                return variant.msg;
            else
                return {};
        },
        value);
}

PlError from_general_error(Error const& error) { return PlError::agent(error.message()); }

PlError from_io_error(Error const& error) { return PlError::config(error.to_string()); }

PlError from_runtime_failure(runtime::RuntimeFailure const& failure) { return PlError::runtime(failure.message); }

PlError from_calibration_refusal(calibration::EnergyCalibrationRefusal const& refusal)
{
    log::warn("palavo::bridge", "guided calibration kept no profile refused={}", refusal.debug());
    namespace r = calibration::refusals;
    PlError out { PlError::CalibrationRefused {} };
    // The get cannot throw because out was built with this case. Inside it the refusal starts as
    // DigitalSilence, the variant's first alternative, and each branch below replaces that.
    auto& mapped = std::get<PlError::CalibrationRefused>(out.value).refusal.value;
    if (auto const* v = refusal.get_if<r::DigitalSilence>())
        mapped.emplace<PlCalibrationRefusal::DigitalSilence>(*v);
    else if (refusal.is<r::NoActiveSpeech>())
        mapped.emplace<PlCalibrationRefusal::NoActiveSpeech>();
    else if (auto const* v = refusal.get_if<r::InsufficientSpeech>())
        mapped.emplace<PlCalibrationRefusal::InsufficientSpeech>(*v);
    else if (auto const* v = refusal.get_if<r::InsufficientSeparation>())
        mapped.emplace<PlCalibrationRefusal::InsufficientSeparation>(*v);
    else
        mapped.emplace<PlCalibrationRefusal::Unusable>();
    return out;
}

} // namespace palavo::bridge
