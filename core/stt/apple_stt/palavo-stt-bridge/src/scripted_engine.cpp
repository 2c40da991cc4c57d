// A speech platform that replays a JSON script, for tests:
//
//   {
//     "time_scale": 0.01,                       // scales the bridge's own delays
//     "authorization": "authorized",            // or "denied", "restricted", "not_determined", a number
//     "authorization_after_request": "denied",  // what the permission prompt yields
//     "classic": { "locales": ["en-US"], "available": true, "on_device": true },
//     "speech_transcriber": { "supported": [], "installed": [], "install": "ok" | "unavailable" | "fail:text",
//                             "installs": ["en-US"] },
//     "dictation_transcriber": { ... as above ..., "status": "supported", "status_after_install": "installed",
//                                "reserve": true },
//     "analyzer_format": { "rate": 16000, "channels": 1 },
//     "events": [ ... ],            // every classic task replays these
//     "tasks": [ [ ... ], [ ... ] ],// or one list per task, in start order (the last repeats)
//     "analyzer_events": [ { "final": [["word", 0.0, 0.5], [" "]] }, { "volatile": [...] }, { "fail": "text" } ],
//     "record": "/tmp/calls.jsonl"  // one line per task start (format, options) and per end of audio (frames)
//   }
//
// A classic event waits (in order) until its conditions hold, then fires:
//   conditions: "at" seconds after the task started (scaled by time_scale),
//               "after_audio" seconds of audio appended, "after_end": true
//   actions:    "partial" or "final": text, with "segments": [["word", timestamp, duration, confidence?], ...]
//               "error": { "domain": "...", "code": 1, "description": "..." }
//               "processed": seconds, "finished": true,
//               "caught_up": true (the task has taken in its audio; a task whose
//               events have none keeps pace with its input and is caught up as
//               soon as its audio ends)
#include <palavo/stt_bridge/engines.h>
#include <palavo/stt_bridge/probe.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <palavo/base/fs.h>

#include <nlohmann/json.hpp>

namespace palavo::stt_bridge {

namespace {

using nlohmann::json;

// An integer is taken as it is, even outside 0 to 3. A string is matched against
// authorization_text, so "restricted" gives 2, and an unmatched one gives 99, which that function
// reports as "unknown". The fallback is for values that are neither.
int parse_auth(json const& value, int fallback)
{
    if (value.is_number_integer())
        return value.get<int>();
    if (!value.is_string())
        return fallback;
    auto text = value.get<std::string>();
    for (int raw = 0; raw <= 3; ++raw) {
        if (authorization_text(raw) == text)
            return raw;
    }
    return 99;
}

std::vector<std::string> string_list(json const& object, char const* key)
{
    std::vector<std::string> out;
    // The contains test must come first: indexing a const JSON object with a missing key is
    // undefined. A missing key or a value that is not an array gives an empty list.
    if (object.is_object() && object.contains(key) && object[key].is_array()) {
        for (auto const& item : object[key])
            out.push_back(item.get<std::string>());
    }
    return out;
}

// A status name that is not recognised counts as unsupported.
AssetStatus parse_status(std::string const& text) { return asset_status_named(text).value_or(AssetStatus::unsupported); }

// The caller has already found the key. The element accesses rely on ScriptCheck::check_segments
// having limited each segment to three or four entries of the right types.
Transcription parse_transcription(json const& event, char const* key)
{
    Transcription t;
    t.formatted = event[key].get<std::string>();
    if (event.contains("segments")) {
        for (auto const& s : event["segments"]) {
            RecognizedSegment segment;
            segment.substring = s.at(0).get<std::string>();
            // JSON cannot spell NaN, so a script writes null for a timestamp or duration that
            // should reach the bridge as a non-finite number.
            segment.timestamp = s.at(1).is_number() ? s.at(1).get<double>() : NAN;
            segment.duration = s.at(2).is_number() ? s.at(2).get<double>() : NAN;
            if (s.size() > 3)
                segment.confidence = s.at(3).get<double>();
            t.segments.push_back(std::move(segment));
        }
    }
    return t;
}

// State held jointly by the platform, its recognizers and their tasks, so a task thread can
// outlive the platform. The lock guards the authorization, the task counter, the installed lists,
// the dictation status and writes to the record file. The script is read without the lock, so it
// must not change once loaded.
struct Shared {
    json script;
    double time_scale { 1.0 };
    std::mutex lock;
    int authorization { auth::authorized };
    int task_count { 0 };
    // Copies of the script's "installed" lists, kept apart from the script because install_assets
    // adds to them.
    std::vector<std::string> st_installed, dt_installed;
    // Only the dictation kind stores a status; for the speech kind asset_status works it out from
    // the installed list.
    AssetStatus dt_status { AssetStatus::unsupported };

    // With two lists in "tasks", index 0 takes the first, and index 1 and anything above take the
    // second. An empty "tasks" array falls back to "events", and a script with neither gives a
    // task no events at all.
    json task_events(int index)
    {
        if (script.contains("tasks") && script["tasks"].is_array() && !script["tasks"].empty()) {
            auto const& tasks = script["tasks"];
            return tasks[std::min<std::size_t>(std::size_t(index), tasks.size() - 1)];
        }
        return script.value("events", json::array());
    }

    // The file is opened for appending and closed again on each call, under the lock, so lines
    // from different threads do not mix and each is on disk for a reader once the call returns.
    void record(json const& line)
    {
        if (!script.contains("record"))
            return;
        std::lock_guard guard(lock);
        std::ofstream out(script["record"].get<std::string>(), std::ios::app);
        out << line.dump() << "\n";
    }
};

// Replays one list of events on a thread of its own. append, end_audio and cancel only change
// state under m_lock and wake that thread, which makes all the observer calls. The last of those
// is one of on_error, on_finished or on_cancelled.
class ScriptedTask final : public AudioBufferTask, public std::enable_shared_from_this<ScriptedTask> {
public:
    ScriptedTask(std::shared_ptr<Shared> shared, json events, std::shared_ptr<RecognitionObserver> observer, AudioFormat format,
        RequestOptions options, std::string kind)
        : m_shared(std::move(shared))
        , m_events(std::move(events))
        , m_observer(std::move(observer))
        , m_format(format)
        , m_options(std::move(options))
        , m_kind(std::move(kind))
    {
        // Settled before the thread starts and not changed afterwards. It tells when_caught_up
        // whether there is a scripted moment to wait for.
        for (auto const& event : m_events) {
            if (event.value("caught_up", false))
                m_scripted_catch_up = true;
        }
    }

    // Kept apart from the constructor because shared_from_this needs a shared_ptr that already
    // owns the task.
    void start()
    {
        m_shared->record(json { { "call", "start" }, { "kind", m_kind }, { "channels", m_format.channels }, { "rate", m_format.rate },
            { "partial_results", m_options.report_partial_results }, { "on_device", m_options.requires_on_device },
            { "dictation_hint", m_options.dictation_hint }, { "contextual_strings", m_options.contextual_strings } });
        auto self = shared_from_this();
        // The thread holds its own reference, so the task lives until run returns even if the
        // caller drops its handle. A script with no ending keeps the thread waiting until cancel
        // is called.
        std::thread([self] { self->run(); }).detach();
    }

    void append(std::span<float const> interleaved) override
    {
        std::lock_guard guard(m_lock);
        // Counts frames, not samples: 3200 interleaved samples in two channels add 1600 frames,
        // which run takes as 0.1 seconds at a rate of 16000. The channel count must not be zero.
        m_frames += interleaved.size() / std::size_t(m_format.channels);
        m_appends += 1;
        m_wake.notify_all();
    }

    void end_audio() override
    {
        std::lock_guard guard(m_lock);
        m_ended = true;
        // Recorded while m_lock is held, so the totals belong to the moment the audio ended. This
        // takes the shared lock inside the task lock; code that holds the shared lock must
        // therefore not take a task's lock.
        m_shared->record(json { { "call", "end_audio" }, { "frames", m_frames }, { "appends", m_appends } });
        m_wake.notify_all();
    }

    void cancel() override
    {
        std::lock_guard guard(m_lock);
        m_cancelled = true;
        m_wake.notify_all();
    }

    // Runs the action at once, on the caller's thread, unless the script has a "caught_up" event
    // that has not fired yet. In that case the action is stored for mark_caught_up. There is a
    // single slot, so a second action stored before then replaces the first.
    void when_caught_up(std::function<void()> action) override
    {
        {
            std::lock_guard guard(m_lock);
            if (m_scripted_catch_up && !m_caught_up) {
                m_caught_up_action = std::move(action);
                return;
            }
        }
        // Called after the lock is released, so the action may call back into this task.
        action();
    }

private:
    // The flag is set and the action taken out in one locked step, so an action arriving at the
    // same moment is run either here or by when_caught_up, not by both. Calling this again does
    // nothing, because the slot is then empty.
    void mark_caught_up()
    {
        std::function<void()> action;
        {
            std::lock_guard guard(m_lock);
            m_caught_up = true;
            action = std::move(m_caught_up_action);
            // A moved-from std::function has no specified state, so the slot is emptied
            // explicitly.
            m_caught_up_action = nullptr;
        }
        if (action)
            action();
    }

    // Takes the events strictly in order: an event that is not yet due holds back all those after
    // it.
    void run()
    {
        auto begin = std::chrono::steady_clock::now();
        bool done = false;
        for (auto const& event : m_events) {
            // Delays count from the start of the run, not from the previous event. With "at" 2.0
            // and a time scale of 0.01 the event is due after 0.02 seconds. "after_audio" is a
            // length of audio and is not scaled.
            double at = event.value("at", 0.0) * m_shared->time_scale;
            double after_audio = event.value("after_audio", 0.0);
            bool after_end = event.value("after_end", false);
            auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(at));
            {
                std::unique_lock guard(m_lock);
                // Wakes caused by append or end_audio do not cut the delay short; only cancel
                // does.
                m_wake.wait_until(guard, due, [&] { return m_cancelled; });
                // Waits for the audio conditions once the time has come. The small tolerance keeps
                // rounding in the division from holding back an event whose audio has just
                // arrived. If the audio ends short of "after_audio", the event stays pending until
                // cancel.
                m_wake.wait(guard, [&] {
                    return m_cancelled
                        || (double(m_frames) / m_format.rate >= after_audio - 1e-9 && (!after_end || m_ended));
                });
                if (m_cancelled)
                    break;
            }
            // The lock was released at the end of the block above, so an observer may call append,
            // end_audio or cancel from inside these callbacks. One event can carry several
            // actions, and they fire in the order written here.
            if (event.contains("partial"))
                m_observer->on_result(RecognitionResult { parse_transcription(event, "partial"), false });
            if (event.contains("final"))
                m_observer->on_result(RecognitionResult { parse_transcription(event, "final"), true });
            // A null in the script is delivered as NaN.
            if (event.contains("processed"))
                m_observer->on_processed_audio(event["processed"].is_number() ? event["processed"].get<double>() : NAN);
            if (event.value("caught_up", false))
                mark_caught_up();
            // Tested before "finished", so an event with both ends in an error. Either one stops
            // the replay, and later events are ignored.
            if (event.contains("error")) {
                auto const& e = event["error"];
                m_observer->on_error(RecognizerError { e.value("domain", ""), e.value("code", 0LL), e.value("description", "") });
                done = true;
                break;
            }
            if (event.value("finished", false)) {
                m_observer->on_finished();
                done = true;
                break;
            }
        }
        // Reached when the task was cancelled or when the events ran out without an ending. In the
        // second case the task stays open, and only cancel ends it.
        if (!done) {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return m_cancelled; });
            guard.unlock();
            m_observer->on_cancelled();
        }
        // No call follows the last one; the observer may own what owns this task.
        m_observer.reset();
        // Releases an action still stored when the script ended before its "caught_up" event, so a
        // caller waiting for it is not left hanging.
        mark_caught_up();
    }

    std::shared_ptr<Shared> m_shared;
    json m_events;
    std::shared_ptr<RecognitionObserver> m_observer;
    AudioFormat m_format;
    RequestOptions m_options;
    std::string m_kind;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::size_t m_frames { 0 };
    std::size_t m_appends { 0 };
    bool m_ended { false };
    bool m_cancelled { false };
    bool m_scripted_catch_up { false };
    bool m_caught_up { false };
    std::function<void()> m_caught_up_action;
};

class ScriptedRecognizer final : public ClassicRecognizer {
public:
    explicit ScriptedRecognizer(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    // Indexing a mutable JSON object would insert a missing key. "classic" is sure to exist here,
    // because make_classic_recognizer returns a recognizer only when that section lists the
    // locale.
    bool is_available() override { return m_shared->script["classic"].value("available", true); }
    bool supports_on_device() override { return m_shared->script["classic"].value("on_device", true); }

    // The audio argument is ignored and no frames are counted from it, so events for a file task
    // are best timed with "at".
    std::shared_ptr<RecognitionTask> start_file_task(std::shared_ptr<RequestAudio>, RequestOptions const& options,
        std::shared_ptr<RecognitionObserver> observer) override
    {
        return start(std::move(observer), AudioFormat {}, options, "file");
    }
    std::shared_ptr<AudioBufferTask> start_buffer_task(AudioFormat format, RequestOptions const& options,
        std::shared_ptr<RecognitionObserver> observer) override
    {
        return start(std::move(observer), format, options, "buffer");
    }

private:
    // The counter is shared by all recognizers of the platform, so lists in "tasks" are handed out
    // across file and buffer tasks alike. The new thread runs at once, so observer calls may
    // arrive before this returns.
    std::shared_ptr<ScriptedTask> start(std::shared_ptr<RecognitionObserver> observer, AudioFormat format, RequestOptions const& options,
        std::string kind)
    {
        int index;
        {
            std::lock_guard guard(m_shared->lock);
            index = m_shared->task_count++;
        }
        auto task = std::make_shared<ScriptedTask>(m_shared, m_shared->task_events(index), std::move(observer), format, options, kind);
        task->start();
        return task;
    }
    std::shared_ptr<Shared> m_shared;
};

// Discards the audio it is fed and delivers all its results inside finish, on the caller's thread.
// The sink is held by reference and must outlive the session.
class ScriptedAnalyzer final : public AnalyzerSession {
public:
    ScriptedAnalyzer(json events, AnalyzerSink& sink)
        : m_events(std::move(events))
        , m_sink(sink)
    {
    }
    Result<void> feed(std::span<float const>) override { return {}; }
    // Two kinds of failure can be scripted. "finish_error" makes this call return an error, while
    // "fail" goes to the sink and the call still succeeds. Both stop the replay, and results sent
    // before them stand.
    Result<void> finish() override
    {
        for (auto const& event : m_events) {
            if (event.contains("finish_error"))
                return err("{}", event["finish_error"].get<std::string>());
            if (event.contains("fail")) {
                m_sink.on_results_failed(event["fail"].get<std::string>());
                break;
            }
            bool is_final = event.contains("final");
            AnalyzerResult result;
            result.is_final = is_final;
            // An event without "final" is read as "volatile"; ScriptCheck makes sure that the key
            // exists.
            for (auto const& run : event[is_final ? "final" : "volatile"]) {
                AttributedRun r { run.at(0).get<std::string>(), std::nullopt, std::nullopt };
                // The third entry is an end time, unlike the duration in a classic segment:
                // ["word", 1.0, 1.5] runs from 1.0 to 1.5. A shorter run, such as [" "], has no
                // times.
                if (run.size() >= 3) {
                    r.start = run.at(1).get<double>();
                    r.end = run.at(2).get<double>();
                }
                result.runs.push_back(std::move(r));
            }
            m_sink.on_result(result);
        }
        return {};
    }

private:
    json m_events;
    AnalyzerSink& m_sink;
};

class ScriptedPlatform final : public SpeechPlatform {
public:
    explicit ScriptedPlatform(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
        // Copies the parts that can change later out of the script. No lock is needed, since
        // nothing else uses the shared state yet.
        auto& script = m_shared->script;
        m_shared->authorization = parse_auth(script.value("authorization", json("authorized")), auth::authorized);
        m_shared->st_installed = string_list(script.value("speech_transcriber", json::object()), "installed");
        auto dt = script.value("dictation_transcriber", json::object());
        m_shared->dt_installed = string_list(dt, "installed");
        // A script that gives no dictation status starts out as installed.
        m_shared->dt_status = parse_status(dt.value("status", "installed"));
    }

    int authorization_status() override
    {
        std::lock_guard guard(m_shared->lock);
        return m_shared->authorization;
    }
    int request_authorization() override
    {
        std::lock_guard guard(m_shared->lock);
        // The answer is stored, so authorization_status reports it from then on. Without the key
        // in the script, the request is granted.
        m_shared->authorization = parse_auth(m_shared->script.value("authorization_after_request", json("authorized")), auth::authorized);
        return m_shared->authorization;
    }

    std::unique_ptr<ClassicRecognizer> make_classic_recognizer(std::string const& locale) override
    {
        // Locale names are compared exactly. A script without a "classic" section supports no
        // locale, so the result is null.
        auto locales = string_list(m_shared->script.value("classic", json::object()), "locales");
        if (std::find(locales.begin(), locales.end(), locale) == locales.end())
            return nullptr;
        return std::make_unique<ScriptedRecognizer>(m_shared);
    }

    std::vector<std::string> supported_locales(AnalyzerKind kind) override { return string_list(section(kind), "supported"); }
    std::vector<std::string> installed_locales(AnalyzerKind kind) override
    {
        // Returns a copy made under the lock, as install_assets may extend these lists.
        std::lock_guard guard(m_shared->lock);
        return kind == AnalyzerKind::speech_transcriber ? m_shared->st_installed : m_shared->dt_installed;
    }
    Result<bool> reserve_locale(std::string const&) override
    {
        return section(AnalyzerKind::dictation_transcriber).value("reserve", true);
    }
    AssetStatus asset_status(AnalyzerKind kind, std::string const& locale) override
    {
        // installed_locales takes the shared lock itself and the mutex is not recursive, so the
        // guard below must come after this branch. The speech kind is either installed or
        // supported, depending on the list; the dictation status ignores the locale.
        if (kind == AnalyzerKind::speech_transcriber)
            return contains_locale(installed_locales(kind), locale) ? AssetStatus::installed : AssetStatus::supported;
        std::lock_guard guard(m_shared->lock);
        return m_shared->dt_status;
    }
    // An empty optional stands for "unavailable", which is distinct from an attempt that failed.
    // Any text other than that and "fail:" counts as success.
    std::optional<Result<void>> install_assets(AnalyzerKind kind, std::string const&) override
    {
        auto s = section(kind);
        auto outcome = s.value("install", std::string("ok"));
        if (outcome == "unavailable")
            return std::nullopt;
        // The prefix is five characters long, so "fail:disk full" gives the error "disk full".
        if (outcome.starts_with("fail:"))
            return Result<void>(std::unexpected(Error(outcome.substr(5))));
        std::lock_guard guard(m_shared->lock);
        auto& installed = kind == AnalyzerKind::speech_transcriber ? m_shared->st_installed : m_shared->dt_installed;
        // The requested locale is ignored and only the names under "installs" are added. A speech
        // script without that list reports success, yet its asset status stays as it was.
        for (auto const& l : string_list(s, "installs"))
            installed.push_back(l);
        if (kind == AnalyzerKind::dictation_transcriber)
            m_shared->dt_status = parse_status(s.value("status_after_install", "installed"));
        return Result<void> {};
    }
    std::optional<AudioFormat> analyzer_format(AnalyzerKind, std::string const&) override
    {
        // A missing key gives the default format, while an explicit null means that there is no
        // format.
        auto format = m_shared->script.value("analyzer_format", json { { "rate", 16000 }, { "channels", 1 } });
        if (format.is_null())
            return std::nullopt;
        return AudioFormat { format.value("rate", 16000.0), format.value("channels", 1) };
    }
    Result<std::unique_ptr<AnalyzerSession>> start_analyzer(AnalyzerKind, std::string const&, AudioFormat, AnalyzerSink& sink) override
    {
        // Each session gets its own copy of the events and replays them from the start.
        return std::unique_ptr<AnalyzerSession>(
            std::make_unique<ScriptedAnalyzer>(m_shared->script.value("analyzer_events", json::array()), sink));
    }

private:
    // Returns an empty object for a missing section, so callers can use value() on it, which
    // throws on anything that is not an object.
    json section(AnalyzerKind kind)
    {
        return m_shared->script.value(kind == AnalyzerKind::speech_transcriber ? "speech_transcriber" : "dictation_transcriber",
            json::object());
    }
    std::shared_ptr<Shared> m_shared;
};

// The whole script is checked when it is loaded: a value of the wrong type
// found later, on a recogniser's thread, could only end the process.
class ScriptCheck {
public:
    // Holds the first problem found; empty after check_script means that the script passed.
    std::optional<std::string> problem;

    // Checking goes on after a problem, but only the first is kept. Unknown keys are not reported.
    // A key that the engine starts to read needs a check here as well, since the replay code
    // converts values without testing their types.
    void check_script(json const& script)
    {
        number_or_absent(script, "time_scale", "time_scale");
        for (auto const* key : { "authorization", "authorization_after_request" }) {
            if (script.contains(key) && !script[key].is_string() && !script[key].is_number_integer())
                fail(key, "a string or an integer");
        }
        if (auto const* classic = object_or_absent(script, "classic", "classic")) {
            strings_or_absent(*classic, "locales", "classic.locales");
            bool_or_absent(*classic, "available", "classic.available");
            bool_or_absent(*classic, "on_device", "classic.on_device");
        }
        for (auto const* name : { "speech_transcriber", "dictation_transcriber" }) {
            auto const* section = object_or_absent(script, name, name);
            if (!section)
                continue;
            for (auto const* key : { "supported", "installed", "installs" })
                strings_or_absent(*section, key, fmt::format("{}.{}", name, key));
            for (auto const* key : { "install", "status", "status_after_install" })
                string_or_absent(*section, key, fmt::format("{}.{}", name, key));
            bool_or_absent(*section, "reserve", fmt::format("{}.reserve", name));
        }
        // Null is let through because analyzer_format gives it a meaning of its own.
        if (script.contains("analyzer_format") && !script["analyzer_format"].is_null()) {
            if (auto const* format = object_or_absent(script, "analyzer_format", "analyzer_format")) {
                number_or_absent(*format, "rate", "analyzer_format.rate");
                if (format->contains("channels") && !(*format)["channels"].is_number_integer())
                    fail("analyzer_format.channels", "an integer");
            }
        }
        if (script.contains("events"))
            check_events(script["events"], "events");
        if (script.contains("tasks")) {
            if (!script["tasks"].is_array())
                fail("tasks", "an array");
            else
                for (std::size_t i = 0; i < script["tasks"].size(); ++i)
                    check_events(script["tasks"][i], fmt::format("tasks[{}]", i));
        }
        if (script.contains("analyzer_events"))
            check_analyzer_events(script["analyzer_events"]);
        string_or_absent(script, "record", "record");
    }

private:
    void fail(std::string const& where, std::string_view what)
    {
        if (!problem)
            problem = fmt::format("\"{}\" must be {}", where, what);
    }
    // Null means either absent or of the wrong type, and the second has already been recorded. The
    // pointer leads into the parent, so it holds only as long as the script is not changed.
    json const* object_or_absent(json const& parent, char const* key, std::string const& where)
    {
        if (!parent.contains(key))
            return nullptr;
        if (!parent[key].is_object()) {
            fail(where, "an object");
            return nullptr;
        }
        return &parent[key];
    }
    void number_or_absent(json const& parent, char const* key, std::string const& where)
    {
        if (parent.contains(key) && !parent[key].is_number())
            fail(where, "a number");
    }
    void bool_or_absent(json const& parent, char const* key, std::string const& where)
    {
        if (parent.contains(key) && !parent[key].is_boolean())
            fail(where, "true or false");
    }
    void string_or_absent(json const& parent, char const* key, std::string const& where)
    {
        if (parent.contains(key) && !parent[key].is_string())
            fail(where, "a string");
    }
    void strings_or_absent(json const& parent, char const* key, std::string const& where)
    {
        if (!parent.contains(key))
            return;
        auto const& list = parent[key];
        if (!list.is_array())
            return fail(where, "an array of strings");
        for (auto const& item : list) {
            if (!item.is_string())
                return fail(where, "an array of strings");
        }
    }
    void check_events(json const& events, std::string const& where)
    {
        if (!events.is_array())
            return fail(where, "an array of events");
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto const& event = events[i];
            // Builds the path shown in the message, for example "tasks[1][0]", to which the field
            // name is added, as in "tasks[1][0].partial".
            auto at = fmt::format("{}[{}]", where, i);
            if (!event.is_object()) {
                fail(at, "an object");
                continue;
            }
            number_or_absent(event, "at", at + ".at");
            number_or_absent(event, "after_audio", at + ".after_audio");
            bool_or_absent(event, "after_end", at + ".after_end");
            bool_or_absent(event, "finished", at + ".finished");
            bool_or_absent(event, "caught_up", at + ".caught_up");
            string_or_absent(event, "partial", at + ".partial");
            string_or_absent(event, "final", at + ".final");
            if (event.contains("processed") && !event["processed"].is_number() && !event["processed"].is_null())
                fail(at + ".processed", "a number or null");
            if (event.contains("segments"))
                check_segments(event["segments"], at + ".segments");
            if (auto const* error = object_or_absent(event, "error", at + ".error")) {
                string_or_absent(*error, "domain", at + ".error.domain");
                string_or_absent(*error, "description", at + ".error.description");
                if (error->contains("code") && !(*error)["code"].is_number_integer())
                    fail(at + ".error.code", "an integer");
            }
        }
    }
    void check_segments(json const& segments, std::string const& where)
    {
        if (!segments.is_array())
            return fail(where, "an array");
        for (auto const& s : segments) {
            // The array and size tests come first because indexing past the end of a const array
            // is undefined. Null is allowed for the two times, which parse_transcription turns
            // into NaN, but not for the confidence.
            bool ok = s.is_array() && s.size() >= 3 && s.size() <= 4 && s[0].is_string() && (s[1].is_number() || s[1].is_null())
                && (s[2].is_number() || s[2].is_null()) && (s.size() == 3 || s[3].is_number());
            if (!ok)
                return fail(where, "an array of [text, timestamp, duration, confidence?]");
        }
    }
    void check_analyzer_events(json const& events)
    {
        if (!events.is_array())
            return fail("analyzer_events", "an array");
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto const& event = events[i];
            auto at = fmt::format("analyzer_events[{}]", i);
            if (!event.is_object()) {
                fail(at, "an object");
                continue;
            }
            string_or_absent(event, "fail", at + ".fail");
            string_or_absent(event, "finish_error", at + ".finish_error");
            // Such an event needs no runs, because finish stops at it before reading any.
            if (event.contains("fail") || event.contains("finish_error"))
                continue;
            // Must choose the key the same way as ScriptedAnalyzer::finish, or the array checked
            // here would not be the one read there.
            char const* key = event.contains("final") ? "final" : "volatile";
            if (!event.contains(key) || !event[key].is_array()) {
                fail(at, "an object with a \"final\" or \"volatile\" array of runs");
                continue;
            }
            for (auto const& run : event[key]) {
                // A run of two entries passes with its second left unchecked, as finish reads
                // times only from runs of three or more.
                bool ok = run.is_array() && !run.empty() && run[0].is_string()
                    && (run.size() < 3 || (run[1].is_number() && run[2].is_number()));
                if (!ok) {
                    fail(fmt::format("{}.{}", at, key), "an array of [text] or [text, start, end] runs");
                    break;
                }
            }
        }
    }
};

} // namespace

Result<std::unique_ptr<SpeechPlatform>> make_scripted_platform(std::filesystem::path const& script, ScriptedPlatformOptions& options)
{
    // The limit of 1 << 20 is 1048576 bytes, or 1 MiB. A failed read returns from here with the
    // context added.
    auto text = TRY_CONTEXT(read_file_bounded(script, 1 << 20), "read speech platform script");
    auto shared = std::make_shared<Shared>();
    try {
        shared->script = json::parse(text);
        if (!shared->script.is_object())
            return err(ErrorKind::corrupt, "speech platform script {}: expected a JSON object", script.string());
        // Must run before any value is taken from the script: value() throws when a key holds an
        // incompatible type, and on a task's thread nothing would catch that.
        ScriptCheck check;
        check.check_script(shared->script);
        if (check.problem)
            return err(ErrorKind::corrupt, "speech platform script {}: {}", script.string(), *check.problem);
        shared->time_scale = shared->script.value("time_scale", 1.0);
        // Hands the scale back through options so that the bridge can shorten its own delays by
        // the same factor as the scripted ones. A script that fails the check leaves options as it
        // was.
        options.time_scale = shared->time_scale;
        return std::unique_ptr<SpeechPlatform>(std::make_unique<ScriptedPlatform>(shared));
    } catch (json::exception const& e) {
        return err(ErrorKind::corrupt, "speech platform script {}: {}", script.string(), e.what());
    }
}

} // namespace palavo::stt_bridge
