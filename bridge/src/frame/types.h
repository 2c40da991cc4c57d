// The records and enumerations of the frame and of the runtime's own exports,
// with their wire declarations.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <palavo/calibration/refusal.h>
#include <palavo/runtime/application_runtime.h>

#include "frame/codec.h"

namespace palavo {
class Error;
}

namespace palavo::bridge {

// The refusals that carry fields are calibration's own records.
using PlCalibrationDigitalSilence = calibration::refusals::DigitalSilence;
using PlCalibrationInsufficientSpeech = calibration::refusals::InsufficientSpeech;
using PlCalibrationInsufficientSeparation = calibration::refusals::InsufficientSeparation;

// Why a guided calibration kept no profile. The two field-less reasons are Unit types told apart
// by their tag alone; without distinct tags the variant could not be filled or visited by type.
struct PlCalibrationRefusal {
    using DigitalSilence = PlCalibrationDigitalSilence;
    using NoActiveSpeech = Unit<struct NoActiveSpeechTag>;
    using InsufficientSpeech = PlCalibrationInsufficientSpeech;
    using InsufficientSeparation = PlCalibrationInsufficientSeparation;
    using Unusable = Unit<struct UnusableTag>;

    // A default-made refusal holds DigitalSilence, since a variant starts with its first
    // alternative, so reordering changes that default too.
    std::variant<DigitalSilence, NoActiveSpeech, InsufficientSpeech, InsufficientSeparation, Unusable> value;
    // Compares the case first and then its fields, floats exactly: two InsufficientSpeech values
    // with 1.5 and 1.25 measured seconds differ.
    bool operator==(PlCalibrationRefusal const&) const = default;

    // `DigitalSilence { device_name: "Test Mic", samples: 48000 }`.
    std::string debug() const;
};

// The one error type of the exported interface.
struct PlError {
    // Each case is its own type even where the fields match, so the same text under Agent and
    // Config compares unequal.
    struct Agent {
        std::string msg;
        bool operator==(Agent const&) const = default;
    };
    struct Config {
        std::string msg;
        bool operator==(Config const&) const = default;
    };
    struct Recording {
        std::string msg;
        bool operator==(Recording const&) const = default;
    };
    // Never produced here; a reader accepts it.
    struct Reserved {
        std::string msg;
        bool operator==(Reserved const&) const = default;
    };
    struct Quality {
        std::string msg;
        bool operator==(Quality const&) const = default;
    };
    struct Runtime {
        std::string msg;
        bool operator==(Runtime const&) const = default;
    };
    struct CalibrationRefused {
        PlCalibrationRefusal refusal;
        bool operator==(CalibrationRefused const&) const = default;
    };

    // Holds one case at a time. A new case with fields also needs a Record below, and display()
    // finds its text only if the field is called msg.
    std::variant<Agent, Config, Recording, Reserved, Quality, Runtime, CalibrationRefused> value;
    bool operator==(PlError const&) const = default;

    // The factories take the string by value and move it in, so a temporary message is not copied.
    // Quality, Reserved and CalibrationRefused have none and are built directly.
    static PlError agent(std::string msg) { return { Agent { std::move(msg) } }; }
    static PlError config(std::string msg) { return { Config { std::move(msg) } }; }
    static PlError recording(std::string msg) { return { Recording { std::move(msg) } }; }
    static PlError runtime(std::string msg) { return { Runtime { std::move(msg) } }; }

    // The message, or "calibration_refused: {refusal debug}".
    std::string display() const;
};

template<typename T>
using PlResult = std::expected<T, PlError>;

// General rules: a general error becomes Agent with its outermost message,
// an I/O error Config, a runtime failure Runtime.
PlError from_general_error(Error const& error);
PlError from_io_error(Error const& error);
PlError from_runtime_failure(runtime::RuntimeFailure const& failure);
// A guided-calibration refusal: logs "guided calibration kept no profile" and
// keeps the four reasons the shell words itself; every other one is Unusable.
PlError from_calibration_refusal(calibration::EnergyCalibrationRefusal const& refusal);

// What the shell's on-device model made of one formatting request.
struct PlOnDeviceFormatOutcome {
    struct Formatted {
        std::string text;
        bool operator==(Formatted const&) const = default;
    };
// Stamps out one struct per failure outcome. They must be separate types, because the variant is
// visited by type to choose the engine's error kind.
#define PALAVO_OUTCOME_MESSAGE(Name)                 \
    struct Name {                                    \
        std::string message;                         \
        bool operator==(Name const&) const = default; \
    };
    PALAVO_OUTCOME_MESSAGE(Unavailable)
    PALAVO_OUTCOME_MESSAGE(UnsupportedLanguage)
    PALAVO_OUTCOME_MESSAGE(Refused)
    PALAVO_OUTCOME_MESSAGE(ContextExceeded)
    PALAVO_OUTCOME_MESSAGE(Failed)
#undef PALAVO_OUTCOME_MESSAGE

    std::variant<Formatted, Unavailable, UnsupportedLanguage, Refused, ContextExceeded, Failed> value;
    bool operator==(PlOnDeviceFormatOutcome const&) const = default;
};

using runtime::PlApplicationRuntimeSnapshot;

// --- wire declarations ---

template<>
struct Record<PlApplicationRuntimeSnapshot> {
    using S = PlApplicationRuntimeSnapshot;
    // Members are listed by hand: one added to the snapshot is not declared for the wire until it
    // is named here, and this line still compiles without it.
    static constexpr auto fields = std::tuple { &S::state, &S::worker_count, &S::worker_names, &S::stopped_worker_names, &S::active_tasks };
};

template<>
struct Record<PlCalibrationRefusal::DigitalSilence> {
    using S = PlCalibrationRefusal::DigitalSilence;
    // The alias makes this a declaration for calibration's own struct, so renaming a field there
    // breaks this line.
    static constexpr auto fields = std::tuple { &S::device_name, &S::samples };
};
template<>
struct Record<PlCalibrationRefusal::InsufficientSpeech> {
    using S = PlCalibrationRefusal::InsufficientSpeech;
    static constexpr auto fields = std::tuple { &S::measured_seconds, &S::required_seconds };
};
template<>
struct Record<PlCalibrationRefusal::InsufficientSeparation> {
    using S = PlCalibrationRefusal::InsufficientSeparation;
    static constexpr auto fields = std::tuple { &S::threshold_dbfs, &S::noise_floor_dbfs };
};
template<>
struct Enum<PlCalibrationRefusal> {
    // Only the name is given; the cases are the alternatives of value, and its two Unit cases have
    // no Record here.
    static constexpr std::string_view name = "PlCalibrationRefusal";
};

// Pastes the type into a full specialisation, so it must be used inside this namespace and before
// anything instantiates Record for that type.
#define PALAVO_ONE_FIELD_RECORD(Type, member)                    \
    template<>                                                   \
    struct Record<Type> {                                        \
        static constexpr auto fields = std::tuple { &Type::member }; \
    };
// The member differs by family: msg for the PlError texts, text for a formatted result, message
// for the other outcomes and refusal for the nested calibration value.
PALAVO_ONE_FIELD_RECORD(PlError::Agent, msg)
PALAVO_ONE_FIELD_RECORD(PlError::Config, msg)
PALAVO_ONE_FIELD_RECORD(PlError::Recording, msg)
PALAVO_ONE_FIELD_RECORD(PlError::Reserved, msg)
PALAVO_ONE_FIELD_RECORD(PlError::Quality, msg)
PALAVO_ONE_FIELD_RECORD(PlError::Runtime, msg)
PALAVO_ONE_FIELD_RECORD(PlError::CalibrationRefused, refusal)
PALAVO_ONE_FIELD_RECORD(PlOnDeviceFormatOutcome::Formatted, text)
PALAVO_ONE_FIELD_RECORD(PlOnDeviceFormatOutcome::Unavailable, message)
PALAVO_ONE_FIELD_RECORD(PlOnDeviceFormatOutcome::UnsupportedLanguage, message)
PALAVO_ONE_FIELD_RECORD(PlOnDeviceFormatOutcome::Refused, message)
PALAVO_ONE_FIELD_RECORD(PlOnDeviceFormatOutcome::ContextExceeded, message)
PALAVO_ONE_FIELD_RECORD(PlOnDeviceFormatOutcome::Failed, message)
#undef PALAVO_ONE_FIELD_RECORD

template<>
struct Enum<PlError> {
    static constexpr std::string_view name = "PlError";
};
template<>
struct Enum<PlOnDeviceFormatOutcome> {
    static constexpr std::string_view name = "PlOnDeviceFormatOutcome";
};

} // namespace palavo::bridge
