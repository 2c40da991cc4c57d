/*
 * Builds a replay card from a live session, serialises it and writes it to a new file that its
 * owner alone can read. `record` joins the steps: the card and the target directory are settled on
 * the calling thread, then the executor gets the work of serialising and writing. The steps below
 * it return results, while `record` returns nothing and turns a refusal into a logged warning.
 */
#include <palavo/replay_card/replay_card.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/decision_trail/trail_sink.h>

#include "card_fields.h"

namespace palavo::replay_card {

namespace {

constexpr std::string_view log_target = "palavo::replay_card";
void warn_unavailable(Error const& error)
{
    log::warn(log_target, "replay card unavailable kind={} error={}", decision_trail::error_kind_name(error.kind()), error.to_string());
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point now)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number when cast:
    // -1 would become 18446744073709551615. It is written as 0.
    return ms < 0 ? 0 : std::uint64_t(ms);
}

} // namespace

Result<fs::path> card_path(fs::path const& base, std::string_view session_id)
{
    // The decision trail's name rule, then the card's own file name beside the trail.
    auto path = TRY(decision_trail::trail_path(base, session_id));
    // The id goes into the name after `trail_path` has accepted it; a refusal there returns before
    // this line.
    return path.replace_filename(fmt::format("{}{}", session_id, card_suffix));
}

Result<ReplayCard> ReplayCard::of_session(streaming::LiveSessionInputs const& session, std::chrono::system_clock::time_point now)
{
    auto snapshot = session.snapshot ? session.snapshot->runtime_snapshot() : nullptr;
    // Three gaps end in the same refusal: a session without a snapshot, a snapshot without a
    // runtime snapshot, and one without captured inputs.
    if (!snapshot || !snapshot->captured)
        return err(ErrorKind::invalid_argument, "session {} has no runtime settings snapshot with captured inputs", session.session_id);
    // The card is built from the redacted record, so the captured inputs themselves do not go into
    // it.
    ReplayCard card(config::CapturedInputsRecord::redacted(*snapshot->captured));
    card.session_id = session.session_id;
    card.capture_epoch = session.capture_epoch;
    card.written_at_unix_ms = unix_ms(now);
    card.build = ReplayBuild::current();
    card.sample_rate = session.native_rate;
    // An empty name leaves the field unset, so a card tells "no name known" apart from a name.
    if (!session.device_name.empty())
        card.capture_device_name = session.device_name;
    card.language = session.language;
    card.utterance_silence_sec = session.utterance_silence_sec;
    card.capture_turn = session.capture_turn;
    card.layer1 = session.layer1.receipt_token();
    // This flag and the next two record whether the part was there for the session, not anything
    // about its state.
    card.live_formatter = session.live_vez != nullptr;
    card.lifecycle_events = session.lifecycle != nullptr;
    card.terminal_archive = session.finalized_archive != nullptr;
    card.settings_digest = snapshot->digest;
    return card;
}

Result<std::string> ReplayCard::to_json() const
{
    // Kept outside the `try` because it reports failure through its result; the JSON calls below
    // report theirs by throwing.
    auto const settings_text = TRY(settings.to_json_text(false));
    try {
        json::JsonBuilder out;
        out.begin_object();
        out.key("schema");
        out.string(schema);
        // The cast picks the facts part, so the settings are not written here but under their own
        // key below.
        json::write_fields(out, static_cast<ReplayCardFacts const&>(*this));
        out.key("settings");
        // Parsed again so that the settings become a nested object; the text itself would end up
        // as one quoted string.
        out.value(json::Json::parse(settings_text));
        auto const card = out.take();
        // Device names and paths come from outside; invalid UTF-8 is replaced, not refused.
        return card.dump(2, ' ', false, json::Json::error_handler_t::replace);
    } catch (std::exception const& error) {
        return err(ErrorKind::corrupt, "serialise replay card: {}", error.what());
    }
}

Result<fs::path> write_card(ReplayCard const& card, fs::path const& config_dir)
{
    auto path = TRY(card_path(config_dir, card.session_id));
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error)
        return err(Error::from_errno(fmt::format("create {}", path.parent_path().string()), error.value()));
    // Serialised before the file is opened, so a card that fails here leaves no file behind.
    auto text = TRY(card.to_json());
    text.push_back('\n');
    // `O_EXCL` makes an existing card an error: the first card for a session stays as it is, and
    // since this returns early, the `unlink` below can't remove a file that was there before.
    auto fd = TRY(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Exactly 0600, whatever the process umask.
    auto written = ::fchmod(fd.get(), 0600) == 0 ? write_all(fd.get(), text) : errno_error("chmod", errno);
    // Skipped after a failed chmod or write, so the first error is the one reported.
    if (written && ::fsync(fd.get()) != 0)
        written = errno_error("fsync", errno);
    if (!written) {
        // The file is ours (created new above); a partial card is worse than none.
        ::unlink(path.c_str());
        return err(std::move(written.error()).context(fmt::format("write {}", path.string())));
    }
    return path;
}

// The work has finished when the executor returns, so `record` blocks until the card is written or
// refused.
BlockingExecutor inline_executor()
{
    return [](std::function<void()> work) { work(); };
}

void record(streaming::LiveSessionInputs const& session, RecordDeps const& deps)
{
    // Calling an empty `std::function` throws, so this is settled before a card is built.
    if (!deps.executor) {
        warn_unavailable(Error("replay card has no executor for its write", ErrorKind::invalid_argument));
        return;
    }
    auto card = ReplayCard::of_session(session, deps.now ? deps.now() : std::chrono::system_clock::now());
    if (!card) {
        warn_unavailable(card.error());
        return;
    }
    fs::path config_dir = deps.config_dir ? deps.config_dir() : config::config_dir();
    // The work owns the card and the directory, so it may run after `session` and `deps` are gone.
    // `std::function` needs a callable it can copy, and through the `shared_ptr` those copies
    // share one card.
    deps.executor([card = std::make_shared<ReplayCard>(std::move(*card)), config_dir = std::move(config_dir)] {
        // Catches here because the work may run on another thread, where `record` has no way to
        // see an exception.
        try {
            auto written = write_card(*card, config_dir);
            if (!written)
                warn_unavailable(written.error());
        } catch (std::exception const& error) {
            warn_unavailable(Error(fmt::format("write replay card: {}", error.what())));
        }
    });
}

} // namespace palavo::replay_card
