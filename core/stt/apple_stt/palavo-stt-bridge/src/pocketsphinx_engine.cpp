// The Linux speech platform: PocketSphinx with the US English model.
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/stt_bridge/engines.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/protocol.h>
#include <palavo/stt_bridge/sample_queue.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <pocketsphinx.h>

namespace palavo::stt_bridge {

namespace {

// PCM handed to the decoder has this rate; live input is resampled to it, and run_file asserts at
// compile time that decoded files already have it.
constexpr std::uint32_t decoder_rate = 16000;
// How often (in seconds of audio) a changed hypothesis is reported.
constexpr double partial_interval = 0.25;
constexpr char const* engine_domain = "org.cmusphinx.pocketsphinx";
// Live audio waiting for the decoder: 30 seconds at the decoder's rate.
constexpr std::size_t queue_limit = 30 * decoder_rate;

// The three parts of the model handed to PocketSphinx: a directory (hmm) and two regular files
// (lm, dict). The paths are computed afresh by each find() call, so a change on disk or in the
// environment is noticed at the next call.
struct ModelPaths {
    std::string hmm, lm, dict;

    static ModelPaths find()
    {
        std::string root = "/usr/share/pocketsphinx/model/en-us";
        // The variable replaces the whole root, so the directory it names must hold the same three
        // entries. A variable that is set but empty counts as unset.
        if (char const* dir = std::getenv("PALAVO_POCKETSPHINX_MODEL_DIR"); dir && *dir)
            root = dir;
        return { root + "/en-us", root + "/en-us.lm.bin", root + "/cmudict-en-us.dict" };
    }
    bool present() const
    {
        // The error_code overloads make a missing or unreadable path answer false instead of
        // throwing.
        std::error_code ec;
        return std::filesystem::is_directory(hmm, ec) && std::filesystem::is_regular_file(lm, ec)
            && std::filesystem::is_regular_file(dict, ec);
    }
};

// Any English locale passes, not just en-US, because best_available_locale falls back to comparing
// the language alone: "en_GB" and "en" are accepted, "fr-FR" is not.
bool is_english(std::string const& locale)
{
    return best_available_locale(locale, { "en-US" }).has_value();
}

// Strips the alternative-pronunciation mark: "read(2)" -> "read".
std::string word_text(char const* word)
{
    std::string text(word ? word : "");
    // Both the opening and the closing parenthesis are required, so a word that merely contains
    // "(" stays whole. A null word becomes an empty string, which is_filler then drops.
    if (auto paren = text.find('('); paren != std::string::npos && text.ends_with(")"))
        text.erase(paren);
    return text;
}

// Recognises decoder entries that are not spoken words, such as "<s>", "<sil>", "[NOISE]" or
// "++UM++". The empty test must come first, since front() on an empty string is undefined.
bool is_filler(std::string const& word)
{
    return word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++");
}

// One decoder over one audio stream: utterances are cut at the end of each
// stretch of speech, as pocketsphinx_continuous does; each utterance gives a
// final result and, while it runs, partial hypotheses.
class SphinxRunner {
public:
    using Emit = std::function<void(Transcription const&, bool is_final)>;

    // Loads the model synchronously, which can be slow; callers that must not wait run this on
    // another thread. An empty emit is accepted here, but set_emit has to supply a real one before
    // audio is processed, because calling an empty std::function throws.
    static Result<std::unique_ptr<SphinxRunner>> create(Emit emit)
    {
        auto paths = ModelPaths::find();
        // Checked up front so that an absent model is reported as not_found, distinct from a model
        // that is present but fails to load.
        if (!paths.present())
            return err(ErrorKind::not_found, "PocketSphinx model not found under {}", paths.hmm);
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", paths.hmm.c_str(), "-lm", paths.lm.c_str(), "-dict",
            paths.dict.c_str(), "-logfn", "/dev/null", nullptr);
        if (!config)
            return err("PocketSphinx configuration failed");
        ps_decoder_t* decoder = ps_init(config);
        // The configuration is reference counted and this gives up the reference held here. Doing
        // it before the decoder check means the failure path has nothing left to release.
        cmd_ln_free_r(config);
        if (!decoder)
            return err("PocketSphinx could not load the model from {}", paths.hmm);
        // The constructor is private, so make_unique cannot reach it.
        std::unique_ptr<SphinxRunner> runner(new SphinxRunner);
        runner->m_decoder = decoder;
        runner->m_emit = std::move(emit);
        runner->m_frame_rate = 100;
        return runner;
    }

    // Lets a runner be loaded before its receiver is known: load_runner_async creates it with no
    // emit, and make_runner connects it to the task afterwards.
    void set_emit(Emit emit) { m_emit = std::move(emit); }

    ~SphinxRunner()
    {
        if (m_decoder)
            ps_free(m_decoder);
    }

    // Audio is decoded in blocks of the same size whatever the caller hands
    // in, so live and file input give the same result.
    void process(std::span<float const> samples)
    {
        // Clamping comes before scaling so that the result fits in 16 bits: 1.0 becomes 32767,
        // -1.0 becomes -32767, and 1.5 is treated as 1.0 instead of wrapping round.
        for (float sample : samples)
            m_pending.push_back(static_cast<int16>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
        // Only whole blocks are decoded and the rest waits for the next call. With 5000 samples
        // pending, 4096 are decoded as two blocks and 904 stay in m_pending.
        std::size_t whole = m_pending.size() - m_pending.size() % block;
        decode(std::span<int16 const>(m_pending.data(), whole));
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(whole));
    }

    // Decodes the remainder that process() held back, always shorter than one block, then closes
    // an utterance that is still open so that its final result is emitted. Without this call the
    // last words of a stream that ends during speech would be lost.
    void finish()
    {
        decode(m_pending);
        m_pending.clear();
        if (m_in_utterance)
            end_utterance();
    }

    // Counts audio already given to the decoder, so samples waiting in m_pending are not included
    // until finish() or a later process() call decodes them.
    double processed_seconds() const { return double(m_samples) / decoder_rate; }

private:
    // Small blocks keep the speech/silence decision fine-grained.
    static constexpr std::size_t block = 2048;

    SphinxRunner() = default;

    // Feeds the decoder block by block and drives the utterance state. An utterance opens on the
    // first block after the previous one ended, stays open through leading silence, and closes on
    // the first block without speech after some was heard. Emit is called from inside this loop,
    // on the caller's thread.
    void decode(std::span<int16 const> pcm)
    {
        for (std::size_t pos = 0; pos < pcm.size(); pos += block) {
            std::size_t count = std::min(block, pcm.size() - pos);
            if (!m_in_utterance) {
                ps_start_utt(m_decoder);
                m_in_utterance = true;
                m_heard_speech = false;
            }
            // The two FALSE arguments ask for the search to run now and say that this block is not
            // the whole utterance, so hypotheses can be read between blocks.
            ps_process_raw(m_decoder, pcm.data() + pos, count, FALSE, FALSE);
            m_samples += count;
            bool in_speech = ps_get_in_speech(m_decoder);
            if (in_speech)
                m_heard_speech = true;
            if (!in_speech && m_heard_speech) {
                end_utterance();
            } else if (m_heard_speech && double(m_samples - m_last_partial) >= partial_interval * decoder_rate) {
                // The interval is 0.25 * 16000 = 4000 samples, so with blocks of 2048 a partial is
                // considered on every second block (4096 samples). The mark moves even if
                // report_partial finds nothing new, which limits how often the hypothesis is
                // fetched as well as how often it is sent.
                m_last_partial = m_samples;
                report_partial();
            }
        }
    }

    // Builds a transcription from the decoder's present hypothesis. Confidence is requested only
    // by end_utterance, after the utterance has been closed; partial results leave it unset.
    Transcription current(bool with_confidence)
    {
        int32 score = 0;
        char const* hyp = ps_get_hyp(m_decoder, &score);
        Transcription transcription;
        if (with_confidence)
            ps_get_prob(m_decoder);
        // ps_seg_next frees the iterator when it reaches the end, so the loop must run to
        // completion. Leaving it early would require ps_seg_free.
        for (ps_seg_t* seg = ps_seg_iter(m_decoder); seg; seg = ps_seg_next(seg)) {
            auto word = word_text(ps_seg_word(seg));
            if (is_filler(word))
                continue;
            int start_frame = 0, end_frame = 0;
            ps_seg_frames(seg, &start_frame, &end_frame);
            RecognizedSegment segment;
            segment.substring = word;
            segment.timestamp = double(start_frame) / m_frame_rate;
            // The end frame is inclusive, hence the + 1. At 100 frames a second, a word on frames
            // 50 to 79 gets timestamp 0.5 and duration 0.3.
            segment.duration = double(end_frame + 1 - start_frame) / m_frame_rate;
            if (with_confidence) {
                int32 acoustic = 0, language = 0, backoff = 0;
                // The posterior comes back in the decoder's log domain and is converted to a
                // linear value. One that is not finite leaves the confidence unset; rounding
                // outside 0 to 1 is clamped.
                double posterior = logmath_exp(ps_get_logmath(m_decoder), ps_seg_prob(seg, &acoustic, &language, &backoff));
                if (std::isfinite(posterior))
                    segment.confidence = std::clamp(posterior, 0.0, 1.0);
            }
            transcription.segments.push_back(std::move(segment));
        }
        // The hypothesis string and the words agree; build the text from the words so they always do.
        for (auto const& segment : transcription.segments)
            transcription.formatted += (transcription.formatted.empty() ? "" : " ") + segment.substring;
        // Reached when every segment was filtered out or there were none. hyp is null when the
        // decoder has no hypothesis, and the text then stays empty.
        if (transcription.formatted.empty() && hyp)
            transcription.formatted = hyp;
        return transcription;
    }

    // Emits only when the text differs from the last partial of this utterance. Because the stored
    // text starts empty, a hypothesis without words is not reported either.
    void report_partial()
    {
        auto transcription = current(false);
        if (transcription.formatted == m_last_partial_text)
            return;
        m_last_partial_text = transcription.formatted;
        m_emit(transcription, false);
    }

    // The utterance must be ended before current(true) reads the final hypothesis and its
    // posteriors. Clearing the last partial text lets the next utterance report a partial even if
    // it begins with the same words.
    void end_utterance()
    {
        ps_end_utt(m_decoder);
        m_in_utterance = false;
        m_last_partial_text.clear();
        auto transcription = current(true);
        // Detected speech gives a final result even when no words were recognised, so its text can
        // be empty. An utterance of pure silence without text emits nothing.
        if (m_heard_speech || !transcription.formatted.empty())
            m_emit(transcription, true);
        m_heard_speech = false;
    }

    ps_decoder_t* m_decoder { nullptr };
    Emit m_emit;
    double m_frame_rate { 100 };
    bool m_in_utterance { false };
    bool m_heard_speech { false };
    std::vector<int16> m_pending;
    // Runs over the whole stream and is not reset between utterances; m_last_partial is a position
    // on the same count, so their difference cannot go negative.
    std::size_t m_samples { 0 };
    std::size_t m_last_partial { 0 };
    std::string m_last_partial_text;
};

// A recognition task: one worker thread that owns a decoder and takes audio
// from a queue, so that the observer is always called from that thread.
using RunnerFuture = std::shared_future<std::shared_ptr<Result<std::unique_ptr<SphinxRunner>>>>;

// The result sits behind a shared_ptr because shared_future hands out only const access, while the
// runner is move-only and has to be moved out by the task that uses it. Destroying the last copy
// of a future from std::async waits for the work, so discarding an unused one blocks until the
// model has loaded.
RunnerFuture load_runner_async()
{
    return std::async(std::launch::async, [] {
        return std::make_shared<Result<std::unique_ptr<SphinxRunner>>>(SphinxRunner::create({}));
    }).share();
}

// The task must be owned by a shared_ptr before a start method is called, since both use
// shared_from_this. After construction the observer is touched only by the worker thread; the
// flags and the caught-up action are shared between threads and guarded by m_lock.
class SphinxTask final : public AudioBufferTask, public std::enable_shared_from_this<SphinxTask> {
public:
    SphinxTask(std::shared_ptr<RecognitionObserver> observer, AudioFormat format, std::optional<RunnerFuture> preloaded)
        : m_observer(std::move(observer))
        , m_format(format)
        , m_preloaded(std::move(preloaded))
    {
    }

    void start_file(std::shared_ptr<RequestAudio> audio)
    {
        auto self = shared_from_this();
        // The thread is detached, and the captured self keeps the task alive until the work ends,
        // even if the caller drops its own reference at once.
        std::thread([self, audio = std::move(audio)] {
            self->run_file(*audio);
            self->release_observer();
        }).detach();
    }

    void start_buffer()
    {
        // Created before the worker starts, so the thread can read m_resampler without a lock. If
        // the format is refused the pointer stays null: append() then discards audio and
        // run_queue() reports the error through the observer.
        auto resampler = StreamResampler::create(m_format.rate, m_format.channels, decoder_rate);
        if (resampler)
            m_resampler = std::move(*resampler);
        auto self = shared_from_this();
        std::thread([self] {
            // The order matters: the action given to when_caught_up runs only after the last
            // observer call has returned and the observer reference has been dropped.
            self->run_queue();
            self->release_observer();
            self->mark_caught_up();
        }).detach();
    }

    void append(std::span<float const> interleaved) override
    {
        if (!m_resampler)
            return;
        // Samples are interleaved, so 960 floats in two channels are 480 frames. Resampling to
        // mono runs on the caller's thread, and only the result crosses to the worker.
        auto frames = interleaved.size() / std::size_t(m_format.channels);
        auto mono = m_resampler->convert(interleaved.data(), frames);
        m_queue.push(std::move(mono), false);
    }

    // Flushing yields the samples the resampler still holds. The push is made even if that tail is
    // empty, because its last flag is what tells the worker to finish.
    void end_audio() override
    {
        std::vector<float> tail;
        if (m_resampler)
            tail = m_resampler->flush();
        m_queue.push(std::move(tail), true);
    }

    void cancel() override
    {
        {
            // The flag is set before the queue is closed, so a worker woken by the close already
            // sees the task as cancelled. A file task does not read the queue and notices the flag
            // between chunks.
            std::lock_guard guard(m_lock);
            m_cancelled = true;
        }
        m_queue.close();
    }

    // The decoder works behind its input (and may still be loading its model
    // when the audio ends): caught up means the worker has decoded the last
    // block and delivered the final result, or has stopped.
    void when_caught_up(std::function<void()> action) override
    {
        {
            // Testing the flag and storing the action under one lock means the worker cannot
            // finish in between and miss it. The action runs on the worker thread if stored, or at
            // once on the caller's thread if the worker is done. A second call before then
            // replaces the first action.
            std::lock_guard guard(m_lock);
            if (!m_worker_done) {
                m_caught_up_action = std::move(action);
                return;
            }
        }
        action();
    }

private:
    // After the last observer call: the observer may own what owns this task.
    void release_observer() { m_observer.reset(); }

    void mark_caught_up()
    {
        std::function<void()> action;
        {
            // The action is moved out under the lock but called after it is released, so it may
            // call back into this task without deadlock.
            std::lock_guard guard(m_lock);
            m_worker_done = true;
            action = std::move(m_caught_up_action);
            m_caught_up_action = nullptr;
        }
        if (action)
            action();
    }

    // Before the last observer call: a producer waiting for room must not
    // wait on a worker that has stopped taking audio.
    void stop_taking_audio() { m_queue.close(); }

    bool cancelled()
    {
        std::lock_guard guard(m_lock);
        return m_cancelled;
    }

    // Returns a runner connected to the observer, or null after reporting the error, in which case
    // the caller just returns. With a preload it waits for that load to complete; otherwise the
    // model is loaded here, on the worker thread.
    std::unique_ptr<SphinxRunner> make_runner()
    {
        // This empties the shared result, so a preloaded future can serve one task only;
        // take_preloaded() ensures that by giving it away.
        Result<std::unique_ptr<SphinxRunner>> runner = m_preloaded ? std::move(*m_preloaded->get()) : SphinxRunner::create({});
        if (!runner) {
            stop_taking_audio();
            m_observer->on_error(RecognizerError { engine_domain, 1101, runner.error().to_string() });
            return nullptr;
        }
        (*runner)->set_emit([this](Transcription const& t, bool is_final) {
            // Checked for each result, so text decoded after cancel() is not delivered. Capturing
            // plain this is enough because the runner is local to the worker's run method, and the
            // worker holds the task.
            if (!cancelled())
                m_observer->on_result(RecognitionResult { t, is_final });
        });
        return std::move(*runner);
    }

    void run_file(RequestAudio& request_audio)
    {
        auto audio = request_audio.decoded();
        if (!audio) {
            m_observer->on_error(RecognizerError { engine_domain, 2, audio.error().to_string() });
            return;
        }
        auto runner = make_runner();
        if (!runner)
            return;
        // Sets how often cancellation is checked and progress reported: every 4096 / 16000 = 0.256
        // seconds of audio. It does not affect the recognition, since the runner cuts its own
        // blocks.
        constexpr std::size_t chunk = 4096;
        auto const& samples = (*audio)->samples;
        // File samples go to the runner without resampling, so the two rates must be equal.
        static_assert(file_decode_rate == decoder_rate);
        for (std::size_t pos = 0; pos < samples.size(); pos += chunk) {
            if (cancelled()) {
                m_observer->on_cancelled();
                return;
            }
            runner->process(std::span<float const>(samples.data() + pos, std::min(chunk, samples.size() - pos)));
            m_observer->on_processed_audio(runner->processed_seconds());
        }
        runner->finish();
        // A cancel that arrives during the last chunk or in finish() still ends with on_cancelled
        // instead of on_finished.
        if (cancelled()) {
            m_observer->on_cancelled();
            return;
        }
        // Reported again because finish() decodes the held-back remainder. For 5000 samples the
        // loop ends at 0.256 seconds and this gives 0.3125.
        m_observer->on_processed_audio(runner->processed_seconds());
        m_observer->on_finished();
    }

    void run_queue()
    {
        if (!m_resampler) {
            stop_taking_audio();
            m_observer->on_error(RecognizerError { engine_domain, 3, "unsupported audio format" });
            return;
        }
        auto runner = make_runner();
        if (!runner)
            return;
        for (;;) {
            // Everything queued at once: live input may arrive a frame at a time.
            auto taken = m_queue.take_all();
            // A closed queue means cancellation here, because the worker's own stop_taking_audio()
            // calls are each followed by a return, without another take.
            if (taken.closed) {
                m_observer->on_cancelled();
                return;
            }
            runner->process(taken.samples);
            m_observer->on_processed_audio(runner->processed_seconds());
            // The final batch can carry samples, which is why it is processed before this test.
            // finish() then emits the last result ahead of on_finished.
            if (taken.last) {
                runner->finish();
                stop_taking_audio();
                if (cancelled()) {
                    m_observer->on_cancelled();
                    return;
                }
                m_observer->on_finished();
                return;
            }
        }
    }

    std::shared_ptr<RecognitionObserver> m_observer;
    AudioFormat m_format;
    std::optional<RunnerFuture> m_preloaded;
    std::unique_ptr<StreamResampler> m_resampler;
    SampleQueue m_queue { queue_limit };
    std::mutex m_lock;
    bool m_cancelled { false };
    bool m_worker_done { false };
    std::function<void()> m_caught_up_action;
};

class SphinxRecognizer final : public ClassicRecognizer {
public:
    bool is_available() override { return ModelPaths::find().present(); }
    bool supports_on_device() override { return true; }
    // Starts loading in the background and returns at once. Repeated calls do nothing until a task
    // has taken the preloaded runner.
    void prepare() override
    {
        if (!m_preloaded)
            m_preloaded = load_runner_async();
    }

    std::shared_ptr<RecognitionTask> start_file_task(std::shared_ptr<RequestAudio> audio, RequestOptions const&,
        std::shared_ptr<RecognitionObserver> observer) override
    {
        // The format is nominal: file audio skips the resampler, and run_file() does not read it.
        auto task = std::make_shared<SphinxTask>(std::move(observer), AudioFormat { decoder_rate, 1 }, take_preloaded());
        task->start_file(std::move(audio));
        return task;
    }

    std::shared_ptr<AudioBufferTask> start_buffer_task(AudioFormat format, RequestOptions const&,
        std::shared_ptr<RecognitionObserver> observer) override
    {
        auto task = std::make_shared<SphinxTask>(std::move(observer), format, take_preloaded());
        task->start_buffer();
        return task;
    }

private:
    // A decoder carries adaptation state, so each task gets a fresh one.
    std::optional<RunnerFuture> take_preloaded()
    {
        // Moving from an optional leaves it engaged with a hollow value. Without the reset,
        // prepare() would think a runner was still waiting and the next task would receive an
        // invalid future.
        auto taken = std::move(m_preloaded);
        m_preloaded.reset();
        return taken;
    }

    std::optional<RunnerFuture> m_preloaded;
};

// The dictation analyzer: the same decoder, results as attributed runs.
class SphinxAnalyzer final : public AnalyzerSession {
public:
    explicit SphinxAnalyzer(AnalyzerSink& sink)
        : m_sink(sink)
    {
    }

    // Must succeed before feed() or finish(), which use m_runner unchecked. The callback captures
    // this, so the session has to stay at the same address once started.
    Result<void> start()
    {
        auto runner = SphinxRunner::create([this](Transcription const& t, bool is_final) {
            AnalyzerResult result;
            result.is_final = is_final;
            // Each word becomes a timed run, with untimed space runs between them: "hello world"
            // gives "hello", " ", "world". The end time is start plus duration.
            for (std::size_t i = 0; i < t.segments.size(); ++i) {
                if (i)
                    result.runs.push_back(AttributedRun { " ", std::nullopt, std::nullopt });
                auto const& s = t.segments[i];
                result.runs.push_back(AttributedRun { s.substring, s.timestamp, s.timestamp + s.duration });
            }
            m_sink.on_result(result);
        });
        if (!runner)
            return std::unexpected(runner.error());
        m_runner = std::move(*runner);
        return {};
    }

    // Decoding happens on the caller's thread, so the sink may be called before this returns.
    // Frames must already be in the format given by analyzer_format(), as nothing is resampled
    // here.
    Result<void> feed(std::span<float const> frames) override
    {
        m_runner->process(frames);
        return {};
    }

    Result<void> finish() override
    {
        m_runner->finish();
        return {};
    }

private:
    // Held by reference, so the sink must outlive the session.
    AnalyzerSink& m_sink;
    std::unique_ptr<SphinxRunner> m_runner;
};

class PocketSphinxPlatform final : public SpeechPlatform {
public:
    // No permission system stands between a local process and the recogniser.
    int authorization_status() override { return auth::authorized; }
    int request_authorization() override { return auth::authorized; }

    // Null means the locale is not served. A missing model does not matter here; it shows up later
    // as is_available() returning false.
    std::unique_ptr<ClassicRecognizer> make_classic_recognizer(std::string const& locale) override
    {
        if (!is_english(locale))
            return nullptr;
        return std::make_unique<SphinxRecognizer>();
    }

    std::vector<std::string> supported_locales(AnalyzerKind kind) override
    {
        // The newer transcriber has no Linux counterpart; the dictation lane runs on PocketSphinx.
        if (kind == AnalyzerKind::speech_transcriber)
            return {};
        return { "en-US" };
    }

    // Unlike supported_locales(), this also needs the model files on disk, so a locale can be
    // supported but not installed.
    std::vector<std::string> installed_locales(AnalyzerKind kind) override
    {
        if (kind == AnalyzerKind::speech_transcriber || !ModelPaths::find().present())
            return {};
        return { "en-US" };
    }

    Result<bool> reserve_locale(std::string const& locale) override { return is_english(locale); }

    // "supported" here means that the language is served but the model files are missing.
    AssetStatus asset_status(AnalyzerKind kind, std::string const& locale) override
    {
        if (kind == AnalyzerKind::speech_transcriber || !is_english(locale))
            return AssetStatus::unsupported;
        return ModelPaths::find().present() ? AssetStatus::installed : AssetStatus::supported;
    }

    // The empty optional says that no installation can be requested, which the probes turn into an
    // "asset_install_failed" answer.
    std::optional<Result<void>> install_assets(AnalyzerKind, std::string const&) override
    {
        // Models come from the Debian package, never from a download at run time.
        return std::nullopt;
    }

    std::optional<AudioFormat> analyzer_format(AnalyzerKind kind, std::string const& locale) override
    {
        if (kind == AnalyzerKind::speech_transcriber || !is_english(locale))
            return std::nullopt;
        return AudioFormat { decoder_rate, 1 };
    }

    Result<std::unique_ptr<AnalyzerSession>> start_analyzer(AnalyzerKind kind, std::string const& locale, AudioFormat,
        AnalyzerSink& sink) override
    {
        if (kind == AnalyzerKind::speech_transcriber || !is_english(locale))
            return err(ErrorKind::unsupported, "no analyzer for locale {}", locale);
        auto session = std::make_unique<SphinxAnalyzer>(sink);
        // On failure the error is returned and the session destroyed, so a caller never receives
        // one without a decoder.
        TRY(session->start());
        return std::unique_ptr<AnalyzerSession>(std::move(session));
    }
};

} // namespace

std::unique_ptr<SpeechPlatform> make_pocketsphinx_platform()
{
    return std::make_unique<PocketSphinxPlatform>();
}

} // namespace palavo::stt_bridge
