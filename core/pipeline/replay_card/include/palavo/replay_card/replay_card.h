// The replay card of a live recording session: which build ran, the capture's
// rate, device and language, the silence setting, why the capture ran, the
// armed Layer-1 refiner, which optional lanes were wired, and the complete
// runtime inputs with secrets redacted. Written once, at the session's start,
// as "sessions/{session id}.replay-card.json" under the configuration
// directory (0600, pretty JSON and a final line feed), and never overwritten.
// The replay tools read it back; the library never does.
//
//   replay_card::record(inputs, { .executor = post_to_blocking_pool });  // returns at once
//   replay_card::record(inputs, { .executor = inline_executor() });      // tests
//
// Failures never reach the session: they are logged as the warning
// "replay card unavailable" with the error's kind.
//
// Threading: `record` builds the card on the calling thread and writes it on
// the executor its caller gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/config_snapshot/captured_inputs.h>
#include <palavo/replay_card/build_record.h>
#include <palavo/streaming/session_services.h>

namespace palavo::replay_card {

namespace fs = std::filesystem;

inline constexpr std::string_view schema = "palavo.replay-card.v1";
inline constexpr std::string_view card_suffix = ".replay-card.json";

// What the card says of its session: its keys between "schema" and
// "settings", in their order.
struct ReplayCardFacts {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t written_at_unix_ms { 0 };
    ReplayBuild build;
    std::uint32_t sample_rate { 0 };
    std::optional<std::string> capture_device_name;
    std::optional<std::string> language;
    std::optional<float> utterance_silence_sec;
    streaming::CaptureTurnIntent capture_turn { streaming::CaptureTurnIntent::HandsFree };
    std::string layer1;
    bool live_formatter { false };
    bool lifecycle_events { false };
    bool terminal_archive { false };
    std::string settings_digest;
};

struct ReplayCard : ReplayCardFacts {
    explicit ReplayCard(config::CapturedInputsRecord settings_record)
        : settings(std::move(settings_record))
    {
    }

    config::CapturedInputsRecord settings; // secrets redacted

    // The card of a starting session, stamped with `now` (0 before the Unix
    // epoch). Fails (invalid_argument) when the session's settings do not come
    // from a runtime snapshot with captured inputs.
    static Result<ReplayCard> of_session(streaming::LiveSessionInputs const& session,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // Pretty JSON (two-space indentation), keys in their fixed order, every
    // key written (null for an absent option), no final line feed.
    Result<std::string> to_json() const;
};

// "{base}/sessions/{session id}.replay-card.json", beside the session's
// decision trail and under its name rule: an id that is not 8 to 80 bytes of
// ASCII letters, digits, "-" and "_" is refused (invalid_argument).
Result<fs::path> card_path(fs::path const& base, std::string_view session_id);

// Writes the card under `config_dir`: creates "sessions" and its missing
// ancestors, creates the card new (already_exists when there is one), mode
// 0600, the JSON and a line feed in one write. A failed write removes the file
// it created, so no partial card is ever left. Returns the card's path.
Result<fs::path> write_card(ReplayCard const& card, fs::path const& config_dir);

// Runs a piece of blocking work somewhere; it must not wait for it.
using BlockingExecutor = std::function<void(std::function<void()>)>;
// Runs the work on the calling thread (tests).
BlockingExecutor inline_executor();

struct RecordDeps {
    // Where the write runs: the caller's pool for blocking work (the card
    // area has none of its own). Required: without one nothing is written and
    // the card is logged unavailable.
    BlockingExecutor executor;
    // The configuration directory; the process's when empty.
    std::function<fs::path()> config_dir;
    // The wall clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Builds the card now and hands its write to the executor without waiting.
// Every failure is logged as "replay card unavailable" (kind=…, error=…).
void record(streaming::LiveSessionInputs const& session, RecordDeps const& deps = {});

} // namespace palavo::replay_card
