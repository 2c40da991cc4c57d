// The speech platform the bridge runs on: recognisers, their locales and
// assets, and the Speech Recognition authorisation. Two implementations: a
// PocketSphinx one that recognises English on Linux and a scripted one that
// replays timed results for tests (engines.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/stt_bridge/audio_file.h>

namespace palavo::stt_bridge {

// Raw authorisation status values as the platform reports them.
namespace auth {
inline constexpr int not_determined = 0;
inline constexpr int denied = 1;
inline constexpr int restricted = 2;
inline constexpr int authorized = 3;
}

struct RecognizerError {
    std::string domain;
    long long code { 0 };
    std::string description;
};

// One word or phrase of a transcription, on the task's own audio clock.
struct RecognizedSegment {
    std::string substring;
    double timestamp { 0 };
    double duration { 0 };
    std::optional<double> confidence;
};

struct Transcription {
    std::string formatted;
    std::vector<RecognizedSegment> segments;
};

struct RecognitionResult {
    Transcription best;
    bool is_final { false };
};

// Callbacks of one recognition task. The platform calls them one at a time per
// task, from its own threads; after on_finished, on_error or on_cancelled no
// further call comes, and the task lets its observer go.
class RecognitionObserver {
public:
    virtual ~RecognitionObserver() = default;
    // A hypothesis (not final) or a final result.
    virtual void on_result(RecognitionResult const& result) = 0;
    // How much audio the recogniser has processed so far.
    virtual void on_processed_audio(double /*seconds*/) { }
    // The task ended unsuccessfully.
    virtual void on_error(RecognizerError const& error) = 0;
    // The task ended successfully (after its last result).
    virtual void on_finished() { }
    // The task was cancelled before it ended.
    virtual void on_cancelled() { }
};

struct RequestOptions {
    bool requires_on_device { true };
    bool report_partial_results { false };
    bool dictation_hint { false };
    std::vector<std::string> contextual_strings;
};

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    // Stops the task; the observer then gets on_cancelled unless it already ended.
    virtual void cancel() = 0;
};

struct AudioFormat {
    double rate { 16000 };
    int channels { 1 };
};

// A task fed with live audio. append and end_audio may be called from
// different threads but never at once (the caller serialises them).
class AudioBufferTask : public RecognitionTask {
public:
    // Whole frames of 32-bit float samples, channels interleaved.
    virtual void append(std::span<float const> interleaved) = 0;
    virtual void end_audio() = 0;
    // Runs `action` once, when the task has taken in all the audio appended
    // before end_audio and delivered what it made of it, or has ended. A
    // recogniser that keeps pace with its input is caught up as soon as the
    // audio ends, so the default runs it at once; one that decodes behind its
    // input runs it from its own thread later. Settling waits for this, so
    // that audio already handed over is never cut off by a wall-clock delay.
    virtual void when_caught_up(std::function<void()> action) { action(); }
};

// The classic recogniser of one locale.
class ClassicRecognizer {
public:
    virtual ~ClassicRecognizer() = default;
    virtual bool is_available() = 0;
    virtual bool supports_on_device() = 0;
    // A task will start soon: load what it needs now, so that live audio is
    // not held up by model loading.
    virtual void prepare() { }
    // Recognises a request's file; failures (including an unreadable file) arrive as on_error.
    virtual std::shared_ptr<RecognitionTask> start_file_task(std::shared_ptr<RequestAudio> audio, RequestOptions const& options,
        std::shared_ptr<RecognitionObserver> observer)
        = 0;
    virtual std::shared_ptr<AudioBufferTask> start_buffer_task(AudioFormat format, RequestOptions const& options,
        std::shared_ptr<RecognitionObserver> observer)
        = 0;
};

enum class AnalyzerKind { speech_transcriber, dictation_transcriber };

// The asset inventory's status of a module's assets.
enum class AssetStatus { unsupported, supported, downloading, installed };
std::string_view asset_status_name(AssetStatus status);
// The status a name stands for (exact bytes); none for a name it does not know.
std::optional<AssetStatus> asset_status_named(std::string_view name);

// A run of an analyzer's attributed result text, with its audio time range when it has one.
struct AttributedRun {
    std::string text;
    std::optional<double> start;
    std::optional<double> end;
};

struct AnalyzerResult {
    std::vector<AttributedRun> runs;
    bool is_final { false };
};

// Receives an analyzer's result sequence.
class AnalyzerSink {
public:
    virtual ~AnalyzerSink() = default;
    virtual void on_result(AnalyzerResult const& result) = 0;
    // The result sequence ended with an error.
    virtual void on_results_failed(std::string const& error) = 0;
};

// One analyzer run over an input stream. Every sink call happens before
// finish() returns.
class AnalyzerSession {
public:
    virtual ~AnalyzerSession() = default;
    // Mono or interleaved frames in the session's format.
    virtual Result<void> feed(std::span<float const> frames) = 0;
    // Finalises through the end of input.
    virtual Result<void> finish() = 0;
};

class SpeechPlatform {
public:
    virtual ~SpeechPlatform() = default;

    virtual int authorization_status() = 0;
    // Shows the permission request and waits for the answer; the new status.
    virtual int request_authorization() = 0;

    // The classic recogniser for a locale identifier; null when it has none.
    virtual std::unique_ptr<ClassicRecognizer> make_classic_recognizer(std::string const& locale) = 0;

    virtual std::vector<std::string> supported_locales(AnalyzerKind kind) = 0;
    virtual std::vector<std::string> installed_locales(AnalyzerKind kind) = 0;
    // Reserves a locale's assets; whether the reservation was granted.
    virtual Result<bool> reserve_locale(std::string const& locale) = 0;
    virtual AssetStatus asset_status(AnalyzerKind kind, std::string const& locale) = 0;
    // Downloads and installs the assets; nothing when no installation request
    // is available.
    virtual std::optional<Result<void>> install_assets(AnalyzerKind kind, std::string const& locale) = 0;
    // The audio format the analyzer takes; nothing when none is compatible.
    virtual std::optional<AudioFormat> analyzer_format(AnalyzerKind kind, std::string const& locale) = 0;
    virtual Result<std::unique_ptr<AnalyzerSession>> start_analyzer(AnalyzerKind kind, std::string const& locale,
        AudioFormat format, AnalyzerSink& sink)
        = 0;
};

} // namespace palavo::stt_bridge
