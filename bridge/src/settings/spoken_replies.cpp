/*
 * Turns text into audio and plays it, giving up as soon as the reply's generation is no longer
 * current. speak_text loads the settings, races synthesis against a watcher, then hands the
 * samples to a blocking job that plays them under the same generation. Being stopped in either
 * phase is a normal result with outcome "stopped"; only real failures become errors. The test
 * dependencies sit in a process-wide cell read at each use.
 */
#include "settings/spoken_replies.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/log.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/speech/playback.h>

#include "blocking_job.h"
#include "palavo/base/guarded.h"

namespace palavo::bridge {

namespace asio = boost::asio;
namespace speech = llm::speech;

namespace {

constexpr std::string_view log_target = "palavo::bridge::speech";
// Bounds how late a stop is noticed during synthesis: one made 5 ms after a check is seen about 15
// ms later.
constexpr auto watcher_period = std::chrono::milliseconds(20);

Guarded<std::optional<speech::SpeechDeps>>& deps_cell()
{
    // Never deleted, so replies still running while the process exits can read it.
    static auto* cell = new Guarded<std::optional<speech::SpeechDeps>>;
    return *cell;
}

speech::SpeechDeps current_deps() { return deps_cell().get().value_or(speech::SpeechDeps {}); }

asio::awaitable<void> watch_generation(std::uint64_t generation)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The check precedes the first wait, so a stale generation ends the watcher without any delay.
    while (speech::playback::current(generation)) {
        timer.expires_after(watcher_period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace

void set_speech_test_deps(std::optional<speech::SpeechDeps> deps) { deps_cell().set(std::move(deps)); }

asio::awaitable<SynthesisOutcome> synthesize_until_stopped(
    asio::awaitable<speech::SpeechResult<speech::SpeechAudio>> synthesis, std::uint64_t generation)
{
    using namespace asio::experimental::awaitable_operators;
    // The watcher goes first, so a reply already superseded never starts synthesising.
    auto first = co_await (watch_generation(generation) || std::move(synthesis));
    // Index 0 is the watcher finishing first, meaning the generation has moved on; index 1 holds
    // the synthesis result.
    if (first.index() == 0)
        co_return SpeechStopped {};
    auto audio = std::get<1>(std::move(first));
    if (!audio)
        co_return std::move(audio.error());
    co_return std::move(*audio);
}

asio::awaitable<PlResult<PlSpeechResult>> speak_text(std::string text, std::uint64_t generation)
{
    // Loaded for each reply, so changed speech settings apply from the next one.
    auto snapshot = config::load_runtime_snapshot();
    if (!snapshot)
        co_return std::unexpected(PlError::agent("Speech settings could not be loaded"));
    auto outcome = co_await synthesize_until_stopped(speech::synthesize(current_deps(), snapshot->assistive_lane, std::move(text)),
        generation);
    if (std::holds_alternative<SpeechStopped>(outcome))
        co_return PlSpeechResult { "stopped", 0, false };
    if (auto const* failed = std::get_if<speech::SpeechError>(&outcome))
        co_return std::unexpected(PlError::agent(failed->message()));
    auto audio = std::get<speech::SpeechAudio>(std::move(outcome));
    // Must be filled before the samples are moved into the job below, as the duration is asked of
    // the complete audio.
    PlSpeechResult result { "played", audio.duration_ms(), audio.from_cache };

    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::agent("speech playback join error: no asynchronous runtime"));
    log::debug(log_target, "speech reply playing duration_ms={} cached={}", result.duration_ms, result.cached);
    // The job owns the samples: a reply abandoned by the shell keeps playing
    // until its audio ends or the generation moves on.
    auto const handle = *runtime;
    auto play = [samples = std::move(audio.samples), rate = audio.sample_rate, generation] {
        return speech::playback::play(samples, rate, generation);
    };
    auto joined = co_await run_blocking(handle, std::move(play));
    // The result is nested: the outer error means the job itself did not finish, the inner one
    // that playback failed, and the innermost bool whether it ran to its end.
    if (!joined)
        co_return std::unexpected(PlError::agent(fmt::format("speech playback join error: {}", joined.error())));
    if (!*joined) {
        log::warn(log_target, "speech playback failed error={:?}", joined->error().message());
        co_return std::unexpected(PlError::agent(joined->error().message()));
    }
    // Playback was cut short; duration_ms and cached keep the values of the full audio.
    if (!**joined)
        result.outcome = "stopped";
    co_return result;
}

void stop_speaking() { speech::playback::stop(); }

std::optional<std::string> speech_availability()
{
    auto snapshot = config::load_runtime_snapshot();
    // Here the load failure is the returned reason, whereas speak_text turns the same failure into
    // an error.
    if (!snapshot)
        return std::string("Speech settings could not be loaded");
    return speech::speech_availability(current_deps(), snapshot->assistive_lane);
}

} // namespace palavo::bridge
