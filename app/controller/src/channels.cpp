/*
 * Opens, closes and seals agent channels: microphone sessions, one per digit from 0 to 9, whose
 * words go to a transcript bus. A toggle either builds a channel and puts it into the shared
 * table, or takes it out and hands it to a close task. That task releases the capture first and
 * finishes archive, publication and sealed row in the background. Locks are taken in the order
 * `start_lock`, table, recorder, and the table must be unlocked before a close, which locks it
 * again. A guard loop seals sessions left open earlier, then regularly scans for acknowledgements
 * and renews silent channels.
 */
#include <palavo/agent_channel/channels.h>

#include <algorithm>
#include <bit>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <palavo/audio/ducking.h>
#include <palavo/base/crypto.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/os/hold_badge.h>
#include <palavo/os/tray_status.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/presentation/channel_publication.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/runtime/watch.h>
#include <palavo/streaming/snapshot_take_settings.h>
#include <palavo/state/audio_retention.h>
#include <palavo/take_stop/session_audio_retention.h>

namespace palavo::agent_channel {

namespace asio = boost::asio;
namespace agent_ack = presentation::agent_ack;
using controller::State;

namespace {

constexpr std::string_view log_target = "palavo::agent_channel";

std::string digit_text(std::uint32_t digit) { return std::to_string(digit); }

// Waits for a job of the blocking pool; a pool that refused the job reads as
// a cancelled one. The caller spawns the job into a named handle: GCC 12
// destroys a temporary lambda inside a co_await expression twice.
template<typename T>
asio::awaitable<std::expected<typename runtime::Task<T>::Value, runtime::TaskFailure>> pool_result(runtime::RuntimeResult<runtime::Task<T>>& job)
{
    if (!job)
        co_return std::unexpected(runtime::TaskFailure { job.error().message });
    auto result = co_await job->join();
    co_return result;
}

// The emitter shares this list and may still add to it, so a copy is taken under its lock.
std::vector<std::string> warnings_of(OpenAgentChannel const& channel)
{
    std::lock_guard lock(channel.refinement_warnings->first);
    return channel.refinement_warnings->second;
}

// Leaves `state` and `reason` unset; the open path and `seal_receipt_line` fill them in for their
// own row.
agent_ack::ChannelSession record_of(OpenAgentChannel const& channel, std::uint64_t autoseal_secs)
{
    agent_ack::ChannelSession record;
    record.opened_at = channel.opened_at;
    record.channel = digit_text(channel.digit);
    record.agent = channel.audience;
    record.session_id = channel.session_id;
    record.autoseal_secs = autoseal_secs;
    record.provider = channel.provider;
    record.provider_session_id = channel.provider_session_id;
    record.utterance_silence_secs = channel.utterance_silence_sec;
    return record;
}

// Takes the digit's channel out of the table; the caller holds the lock.
std::optional<OpenAgentChannel> take_channel(ChannelTable& table, std::uint8_t digit)
{
    // `extract` moves the entry out of the map without copying it, and an empty node means that
    // the digit was not open. The cohort is not republished here, so the caller has to do it.
    auto node = table.open.extract(digit);
    if (!node)
        return std::nullopt;
    table.note_digits();
    return std::move(node.mapped());
}

// The caller holds the table lock. The cohort is published after the insert, because it is built
// from the table and would otherwise lack this channel.
void put_back(ChannelTable& table, OpenAgentChannel channel)
{
    follow_cohort(table, channel);
    auto const digit = channel.digit;
    table.open.insert_or_assign(digit, std::move(channel));
    table.note_digits();
    publish_cohort(table);
}

// The recipients row of a channel take.
std::string recipients_row(std::string const& capture_id, std::uint8_t digit, std::string const& audience,
    std::vector<Recipient> const& recipients, SystemTime now)
{
    // `recipients_json` returns text, so it is parsed again to sit in the row as an array instead
    // of a quoted string. Invalid UTF-8 was already replaced there, so it cannot make this parse
    // throw.
    nlohmann::json row = { { "schema", presentation::channel_recipients_schema }, { "kind", "channel_recipients" },
        { "session_id", capture_id }, { "channel", digit_text(digit) }, { "audience", audience },
        { "recipients", nlohmann::json::parse(recipients_json(recipients)) }, { "emitted_at", agent_ack::utc_now(now) } };
    return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Opens the digit's channel. The caller holds `start_lock` (or is the guard)
// and the channel table.
asio::awaitable<std::expected<void, ChannelError>> open_channel(std::shared_ptr<RecordingController> controller, ChannelTable& table,
    std::uint32_t digit_value, fs::path const& binding, fs::path const& bus_path)
{
    auto& c = *controller;
    // Checked before anything is acquired, so a shutdown leaves nothing to undo.
    if (c.capture_admission_closed->load())
        co_return std::unexpected(channel_error(Error("capture admission closed for shutdown")));
    auto target = resolve_digit(digit_value, binding);
    if (!target)
        co_return std::unexpected(refusal(std::move(target.error())));
    // Cannot lose bits: `resolve_digit` has already refused values above 9.
    auto const digit = std::uint8_t(digit_value);
    auto const home = binding.parent_path();
    // The binding is another program's file: its bus must pass the bus rule before words go there.
    if (target->bus && !agent_ack::allowed_transcript_bus(target->bus->string(), home, bus_path))
        co_return std::unexpected(refusal({ ChannelOpenRefusal::BindingMalformed {
            binding, fmt::format("digit {} bus is not an allowed transcript bus", digit) } }));

    // This reads the binding a second time, and another program may have rewritten it since the
    // target was resolved. The filter below drops a recipient that no longer matches that target.
    auto recipients = frozen_channel_recipients(digit, binding, bus_path, c.now());
    std::vector<fs::path> extras;
    if (digit != 0) {
        // The record carries the provider lower-cased; the binding may spell it otherwise.
        auto const provider = ascii_lower(target->provider.value_or(""));
        std::erase_if(recipients, [&](Recipient const& r) {
            return r.provider != provider || r.provider_session_id != target->provider_session_id || r.audience != target->audience;
        });
    } else {
        // A broadcast also writes to the recipients' own buses. The main bus is left out and
        // repeats are dropped, so a row does not reach one file twice. Paths are made absolute
        // before the comparison with the main bus.
        for (auto const& r : recipients) {
            fs::path const path(r.bus);
            if (presentation::generation::absolute(path) != presentation::generation::absolute(bus_path)
                && std::ranges::find(extras, path) == extras.end())
                extras.push_back(path);
        }
    }

    // The settings are captured once and stored in the channel, so a change made while it is open
    // does not reach it.
    auto snapshot = c.runtime_settings_arc();
    OpenAgentChannel channel;
    channel.digit = digit;
    channel.audience = target->audience;
    channel.provider = target->provider;
    channel.provider_session_id = target->provider_session_id;
    channel.bus_path = target->bus;
    channel.opened_at = c.now();
    channel.runtime_settings = snapshot;
    channel.utterance_silence_sec = snapshot->config.toggle_silence_sec;

    // The recorder stays locked until the channel is in the table. Nothing else that takes this
    // lock can start or stop a capture in between.
    auto access = co_await c.lock_recorder();
    if (!access.recorder)
        co_return std::unexpected(channel_error(Error("agent channel refused: recording controller has no recorder")));
    auto& recorder = *access.recorder;
    auto const capture_id = fmt::format("agent-channel-{}-{}", digit, uuid_v4());
    channel.session_id = capture_id;
    // Opens the bookkeeping that `finish_audio_capture` must close again: below if the session
    // does not start, otherwise at the end of the close task.
    auto lease = co_await c.begin_audio_capture(capture_id, snapshot->config.audio_retention);
    if (!lease)
        co_return std::unexpected(channel_error(std::move(lease.error())));

    channel.ledger = std::make_shared<ledger::SharedLedger>();
    presentation::TranscriptSession session { capture_id, channel.audience, false, false, true, presentation::TranscriptMode::Agent };
    auto clock = c.deps().clock;
    // Digit 0 has no bus of its own and falls back to the main bus, with the recipients' buses as
    // extras. For the other digits `extras` is empty.
    channel.bus = presentation::TranscriptBus::open_with_paths(std::move(session), target->bus.value_or(bus_path), extras, clock);

    auto const config = c.get_config();
    auto chrome = c.deps().chrome;
    if (config.hold_indicator)
        chrome->show_badge(os::HoldBadgeConfig::from_mode_with_base_diameter(os::BadgeMode::Assistive, double(config.hold_badge_size)));
    auto const token = chrome->take_token();
    chrome->paint_overlay(token, channel_open_label(digit));

    presentation::PresentationEmitter::Options options;
    options.bus = channel.bus;
    options.ledger = channel.ledger;
    options.sentence_pause_sec = snapshot->config.light_plus_sentence_pause_sec;
    options.seal_ledger_enabled = snapshot->seal_ledger_enabled();
    options.apple_live_enabled = snapshot->apple_live_enabled();
    options.runtime = c.runtime();
    // The observers capture shared pointers and values, never `channel` itself. That local is
    // moved into the table later, and a reference to it would dangle.
    options.apple_preview_observer = [chrome, token](std::string_view text) { chrome->paint_overlay(token, text); };
    // Observing and publishing happen under one lock, which the close path also takes before it
    // withdraws the published phase. The two therefore cannot interleave.
    options.speech_activity_observer = [speech = channel.speech_clock, clock](pipeline::SidebandEvidence const& evidence) {
        auto const now = clock();
        std::lock_guard lock(speech->first);
        speech->second.observe(SpeechObservation::from_sideband(evidence), now);
        speech->second.publish_now(now);
    };
    // Remembers the last text that was not blank. The close task archives it as the transcript, so
    // an empty update at the end must not erase it.
    options.cursor_observer = [chrome, token, painted = channel.painted_text](presentation::CompactProjection const& projection) {
        chrome->update_voice(token, projection.voice);
        if (!is_blank(projection.text)) {
            std::lock_guard lock(painted->first);
            painted->second = projection.text;
        }
    };
    options.refinement_warnings = channel.refinement_warnings;
    channel.emitter = presentation::PresentationEmitter::create(std::move(options));

    // Read before the session starts. If the start fails, the level callback is removed only when
    // the recorder was idle; otherwise another capture still needs it.
    bool const was_idle = !recorder.recorder().is_active();
    c.configure_level_broadcast(recorder);
    // The emitter learns of the capture before the session starts, so events arriving at once find
    // it prepared. The epoch 1 must equal `start.capture_epoch` and the value
    // `channel_take_observer` asks for.
    channel.emitter->on_capture_opened(capture_id, 1);
    streaming::ChannelSessionStart start;
    start.event_sink = channel.emitter;
    start.session_id = capture_id;
    start.snapshot = streaming::snapshot_take_settings(snapshot);
    start.ledger = channel.ledger;
    start.capture_epoch = 1;
    start.params.value = streaming::StreamingRecorder::channel_session_silence();
    auto started = table.deps.begin_session(recorder, std::move(start));
    // Undoes the steps above by hand. The badge stays if another channel is open, since it belongs
    // to that one as well.
    if (!started) {
        if (was_idle)
            recorder.set_level_callback(std::nullopt);
        c.finish_audio_capture(capture_id);
        channel.emitter->retire_presentation();
        if (table.open.empty())
            chrome->hide_badge();
        co_return std::unexpected(channel_error(std::move(started.error())));
    }
    channel.session = std::make_shared<streaming::ChannelSession>(std::move(*started));

    // Only a capture that started leaves rows: a refused open writes nothing.
    presentation::record_channel_receipt(*channel.bus, recipients_row(capture_id, digit, channel.audience, recipients, c.now()));
    // These copies, and the open row below, are made before `channel` is moved into the table,
    // because they are needed afterwards.
    auto speech = channel.speech_clock;
    auto bus = channel.bus;
    auto const opened_at = channel.opened_at;
    auto const open_row = [&] {
        auto record = record_of(channel, channel_autoseal_secs());
        record.state = "open";
        record.reason = "opened";
        return agent_ack::channel_session_line(record, c.now());
    }();
    // Must precede the move on the next line, which empties the local channel.
    follow_cohort(table, channel);
    table.open.insert_or_assign(digit, std::move(channel));
    table.note_digits();
    publish_cohort(table);
    access.guard.unlock();
    table.deps.set_agent_channels_listening(true);
    // During a dictation the tray already shows that take and is left alone.
    if (c.current_state() == State::IDLE) {
        chrome->set_tray_indicator_mode(os::BadgeMode::Assistive);
        table.deps.set_tray_listening();
    }
    {
        std::lock_guard lock(speech->first);
        // Publishing starts only now, so a refused open leaves no speech phase for agents to read.
        speech->second.publish_to(channel_speech_now_path(home, digit), digit, capture_id, opened_at);
    }
    // Written after the recipients row, so a reader of the bus learns who is addressed before it
    // meets the open row.
    presentation::record_channel_receipt(*bus, open_row);
    co_return std::expected<void, ChannelError> {};
}

// Closes the open digit or opens it; the caller holds `start_lock`. True: opened.
asio::awaitable<std::expected<bool, ChannelError>> toggle_locked(std::shared_ptr<RecordingController> controller, std::uint32_t digit,
    fs::path const& binding, fs::path const& bus_path)
{
    auto& table = table_of(*controller);
    auto guard = co_await table.lock.lock();
    // The range test guards the cast: 259 would narrow to 3 and hang up channel 3. A digit above 9
    // falls through to `open_channel`, which refuses it.
    if (digit <= 9 && table.open.contains(std::uint8_t(digit))) {
        auto const d = std::uint8_t(digit);
        // Done while the cohort still lists this channel; the publish two lines down removes it.
        freeze_closing_cohort(table, { &table.open.at(d) });
        auto channel = take_channel(table, d);
        publish_cohort(table);
        // `close_open_channel` takes the table lock again at its end, so holding it here would
        // deadlock.
        guard.unlock();
        auto closed = co_await close_open_channel(std::move(*channel), controller, bus_path, channel_autoseal_secs(), SealReason::Hangup, d);
        if (!closed)
            co_return std::unexpected(channel_error(std::move(closed.error())));
        co_return false;
    }
    // The table stays locked for the whole opening, so two toggles cannot open the same digit
    // twice.
    auto opened = co_await open_channel(controller, table, digit, binding, bus_path);
    guard.unlock();
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    co_return true;
}

// The channel close task: the capture released after the stop grace (then
// the fence), the archive finished, the session joined, the publication
// decided, the audio retained, the sealed row written.
asio::awaitable<void> run_close_task(OpenAgentChannel channel, std::shared_ptr<RecordingController> controller,
    std::chrono::steady_clock::time_point began, runtime::WatchSender<int> fence, std::shared_ptr<state::retention::CaptureLease> lease,
    SealReason reason, fs::path bus_path, std::uint64_t autoseal_secs)
{
    // Failures here do not end the task: they are gathered in `terminal` and reported in the
    // sealed row. Steps after the fence run while the caller has already moved on.
    auto& c = *controller;
    auto const rt = c.runtime();
    auto const capture_id = channel.session_id.value_or("");
    std::optional<streaming::ClosedChannel> closed;
    streaming::Task<Result<void>> session_task;
    {
        auto access = co_await c.lock_recorder();
        if (access.recorder && channel.session) {
            auto* recorder = access.recorder;
            auto session = channel.session;
            // The raw recorder pointer is valid inside the job because `access` stays locked
            // across the wait.
            auto job = rt.spawn_blocking([recorder, session, began]() {
                recorder->await_stop_pause(session->id, began);
                // The level feed stays while a dictation take or another channel listens.
                if (recorder->capture_subscriber_count() == 1 && !recorder->has_take_subscriber())
                    recorder->set_level_callback(std::nullopt);
                // The task handle is taken out first, because the next call consumes the session.
                // It is joined later, after the archive is finished.
                auto task = std::move(session->task);
                auto released = recorder->close_channel_session(std::move(*session));
                return std::make_pair(std::move(released), std::move(task));
            });
            auto joined = co_await pool_result(job);
            if (joined) {
                closed = std::move(joined->first);
                session_task = std::move(joined->second);
            }
        }
        access.guard.unlock();
        // Sent after the unlock, so the waiting closer finds the recorder free. It is also sent
        // when there was no recorder or the worker failed, since the waiter would otherwise be
        // told that the task died.
        fence.send(1);
    }

    std::optional<std::string> terminal;
    std::optional<fs::path> wav;
    std::optional<audio::CaptureArchiveError> archive_error;
    if (!closed) {
        terminal = "channel archive worker failed";
    } else {
        auto job = rt.spawn_blocking([closed = std::move(*closed)]() mutable { return std::move(closed).finish(); });
        auto joined = co_await pool_result(job);
        // Three layers are opened in turn: whether the pool ran the job, whether finishing
        // succeeded, and whether an archive came out of it.
        if (!joined) {
            terminal = "channel archive worker failed";
        } else if (!*joined) {
            if (auto const* archive = joined->error().as_archive_error())
                archive_error = *archive;
            terminal = fmt::format("channel archive finalization failed: {}", joined->error().to_string());
        } else if (!**joined) {
            terminal = "channel capture finalized without a WAV archive";
        } else {
            wav = (**joined)->path;
        }
    }
    // The session is joined even after an archive failure. The earlier message wins, so the first
    // cause is what gets reported.
    if (session_task.valid()) {
        auto job = rt.spawn_blocking([task = std::move(session_task)]() mutable { return task.join(); });
        auto joined = co_await pool_result(job);
        bool const failed = !joined || !*joined || !**joined;
        if (failed && !terminal)
            terminal = "channel transcription task failed";
    }
    if (channel.emitter)
        channel.emitter->retire_presentation();
    // The lease is marked for a retry before recovery is attempted, so the mark is there whatever
    // the recovery brings.
    if (terminal) {
        log::warn(log_target, "channel producer/archive failed after capture release: {}", *terminal);
        if (lease)
            lease->protect_retry();
        if (archive_error) {
            if (lease && archive_error->source)
                (void)lease->record({ *archive_error->source }, true);
            // A successful recovery supplies the audio file, so it is retained as usual.
            // `terminal` stays set, and the sealed row still carries the warning.
            auto job = rt.spawn_blocking([error = *archive_error]() { return settle_closed_channel(error, std::nullopt); });
            auto joined = co_await pool_result(job);
            if (joined && *joined)
                wav = **joined;
            else
                log::warn(log_target, "closed channel complete archive recovery failed: {}",
                    joined ? joined->error().to_string() : std::string("worker failed"));
        }
        terminal = fmt::format("channel terminal processing failed: {}", *terminal);
    }

    if (channel.bus) {
        // The ledger's evidence is handed to the bus before the publication is closed, so that it
        // is there when the closing decision is made. The hold time is read now, not when the
        // channel opened.
        auto const hold = c.deps().load_startup_snapshot()->agent_send_hold_sec;
        if (channel.ledger)
            channel.ledger->with_lock([&](ledger::AcousticLedger& held) { presentation::observe_channel_publication_evidence(*channel.bus, held); });
        if (auto published = presentation::publish_channel_closed(*channel.bus, hold); !published)
            log::warn(log_target, "channel seal snapshot persistence failed: {}", published.error());
    }

    auto truth = channel_take_observer(channel);
    // Without an audio file there is nothing to retain, and the painted text is not archived
    // either.
    if (wav) {
        std::string painted;
        {
            std::lock_guard lock(channel.painted_text->first);
            painted = channel.painted_text->second;
        }
        (void)co_await controller::retain_session_audio_with_lease(rt, c.deps().retention, lease, capture_id, *wav,
            state::SessionTranscriptArchive::from_committed(std::move(painted)), std::move(truth));
    }

    auto warnings = warnings_of(channel);
    // Added to the warnings, the failure also changes the row's status: one such entry is enough
    // for "refinement_incomplete".
    if (terminal)
        warnings.push_back(*terminal);
    auto record = record_of(channel, autoseal_secs);
    // The open bus takes the row if there is one; otherwise the row is appended to the channel's
    // file directly, or to the main bus if it named none.
    if (channel.bus)
        presentation::record_channel_receipt(*channel.bus, seal_receipt_line(reason, record, warnings, c.now()));
    else if (auto appended = append_seal_receipt(channel.bus_path.value_or(bus_path), reason, record, warnings, c.now()); !appended)
        log::warn(log_target, "channel {} sealed row was not appended: {}", channel.digit, appended.error());
    // Comes after the sealed row, so the capture counts as unfinished for as long as something of
    // it is still to be written.
    c.finish_audio_capture(capture_id);
    lease.reset();
}

} // namespace

// ---- Table ----

AgentChannelDeps AgentChannelDeps::defaults()
{
    // The two paths are looked up at each call instead of being stored here, so every use asks for
    // the current value.
    AgentChannelDeps deps;
    deps.bridge_home = [] { return config::bridge_home(); };
    deps.transcript_bus_path = [] { return presentation::transcript_bus_path(); };
    deps.set_agent_channels_listening = [](bool listening) { os::set_agent_channels_listening(listening); };
    deps.set_tray_listening = [] { os::update_tray_status(os::TrayStatus::Listening); };
    deps.flash_refused_badge = [](std::string text) {
        os::flash_hold_badge(os::HoldBadgeConfig::from_mode_with_base_diameter(os::BadgeMode::Refused, 12.0), std::move(text),
            refusal_badge_duration);
    };
    deps.begin_session = [](streaming::StreamingRecorder& recorder, streaming::ChannelSessionStart start) {
        return recorder.begin_channel_session(std::move(start));
    };
    deps.watch_external_playback = [](fs::path const& marker) { audio::watch_external_playback(marker); };
    deps.ack_scan = [](fs::path const& home, fs::path const& bus) { return agent_ack::scan(home, bus); };
    return deps;
}

// Sets one bit per open digit: digits 0 and 3 give 1 + 8 = 9. Call it under the table lock after
// each change of `open`, because `refuse_exclusive_while_agent_channel_open` reads the value
// without that lock.
void ChannelTable::note_digits()
{
    std::uint16_t bits = 0;
    for (auto const& [digit, channel] : open)
        bits |= std::uint16_t(1u << digit);
    open_digits.store(bits);
}

std::shared_ptr<ChannelTable> make_channel_table() { return std::make_shared<ChannelTable>(); }

ChannelTable& table_of(RecordingController& controller) { return *controller.agent_channels; }

// ---- Open, toggle, refusals ----

std::string channel_open_label(std::uint8_t digit) { return fmt::format("CHANNEL {} OPEN \u2014 mic is live", unsigned(digit)); }

// Answers just the two cases that mean an empty slot: no binding file, or a digit nobody is bound
// to. Other errors return empty feedback. The sound does not depend on the badge setting.
ChannelFeedback channel_refusal_feedback(std::uint32_t digit, ChannelError const& error, bool badge_enabled)
{
    if (!error.refusal)
        return {};
    auto const& value = error.refusal->value;
    if (!std::holds_alternative<ChannelOpenRefusal::BindingMissing>(value) && !std::holds_alternative<ChannelOpenRefusal::DigitUnbound>(value))
        return {};
    ChannelFeedback feedback;
    feedback.sound = "Basso";
    if (badge_enabled)
        feedback.badge_text = fmt::format("channel {} empty", digit);
    return feedback;
}

// Lists the channels in digit order, as the map keeps them. A channel without a session id is left
// out.
std::vector<presentation::ChannelCohortMember> cohort_members(std::map<std::uint8_t, OpenAgentChannel> const& open)
{
    std::vector<presentation::ChannelCohortMember> members;
    for (auto const& [digit, channel] : open) {
        if (!channel.session_id)
            continue;
        members.push_back({ digit_text(digit), channel.audience, *channel.session_id, channel.provider, channel.provider_session_id, digit });
    }
    return members;
}

// Rebuilds the whole list from the table, so it has to follow each change of `open` and needs the
// table lock.
void publish_cohort(ChannelTable& table) { table.cohort->replace(cohort_members(table.open)); }

// Hands over the table's cohort object itself, not a list of its current members. The broadcast
// digit and a channel without a bus are skipped.
void follow_cohort(ChannelTable& table, OpenAgentChannel& channel)
{
    if (channel.digit != 0 && channel.bus)
        presentation::follow_co_audience(*channel.bus, channel.digit, table.cohort);
}

void freeze_closing_cohort(ChannelTable& table, std::vector<OpenAgentChannel const*> const& closing)
{
    // Read once for the whole group, so channels that close together get the same list and still
    // see one another in it. This must run before the cohort is republished without them.
    auto const members = table.cohort->current();
    for (auto const* channel : closing)
        if (channel && channel->bus)
            presentation::freeze_co_audience(*channel->bus, members);
}

// Drops the typed refusal and keeps the plain error, for callers that have no use for the reason.
asio::awaitable<Result<void>> toggle_agent_channel(std::shared_ptr<RecordingController> controller, std::uint32_t digit)
{
    auto toggled = co_await toggle_agent_channel_keeping_refusal(std::move(controller), digit);
    if (!toggled)
        co_return std::unexpected(std::move(toggled.error().error));
    co_return Result<void> {};
}

asio::awaitable<std::expected<void, ChannelError>> toggle_agent_channel_keeping_refusal(std::shared_ptr<RecordingController> controller,
    std::uint32_t digit)
{
    auto& table = table_of(*controller);
    auto const state = controller->current_state();
    auto const binding = binding_path(table.deps.bridge_home());
    auto const bus_path = table.deps.transcript_bus_path();
    auto start = co_await controller->start_lock.lock();
    // A chord pressed while idle overrules a hold start that is still waiting for its delay.
    if (state == State::IDLE)
        (void)controller->cancel_pending_hold_start();
    auto outcome = co_await toggle_locked(controller, digit, binding, bus_path);
    // The outcome has three readings: no value means refused, true means opened, false means
    // closed.
    std::string_view action = !outcome ? "refused" : *outcome ? "opened" : "closed";
    auto const config = controller->get_config();
    // The start sound is for opening. A hang-up plays nothing here.
    if (outcome && *outcome && config.beep_on_start)
        controller->deps().play_sound("Pop", config.sound_volume);
    if (!outcome) {
        auto feedback = channel_refusal_feedback(digit, outcome.error(), config.hold_indicator);
        if (feedback.sound)
            controller->deps().play_sound(*feedback.sound, config.sound_volume);
        if (feedback.badge_text)
            table.deps.flash_refused_badge(*feedback.badge_text);
    }
    start.unlock();
    log::info(log_target, "hotkey_decision gesture=channel_chord channel={} state={} action={}", digit, controller::to_ipc_str(state), action);
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    co_return std::expected<void, ChannelError> {};
}

// Takes no `start_lock`, so the caller must hold it, as `auto_seal_pass` does. It gives no sound,
// badge or log line for the decision.
asio::awaitable<Result<bool>> dispatch_agent_channel(std::shared_ptr<RecordingController> controller, std::uint32_t digit, fs::path binding,
    fs::path bus_path)
{
    auto outcome = co_await toggle_locked(std::move(controller), digit, binding, bus_path);
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error().error));
    co_return *outcome;
}

// Empties the table in one step, then closes the channels one after another without the table
// lock. A failure does not stop the loop; the first error is returned at the end.
asio::awaitable<Result<void>> close_agent_channels_for_dictation(std::shared_ptr<RecordingController> controller)
{
    auto& table = table_of(*controller);
    auto const bus_path = table.deps.transcript_bus_path();
    std::vector<OpenAgentChannel> drained;
    {
        auto guard = co_await table.lock.lock();
        std::vector<OpenAgentChannel const*> closing;
        for (auto const& [digit, channel] : table.open)
            closing.push_back(&channel);
        // The pointers lead into the table, so they are used before the channels are moved out in
        // the loop below.
        freeze_closing_cohort(table, closing);
        for (auto& [digit, channel] : table.open)
            drained.push_back(std::move(channel));
        // The entries left behind are moved-from shells. They go before the digits and the cohort
        // are computed from the table.
        table.open.clear();
        table.note_digits();
        publish_cohort(table);
    }
    std::optional<Error> first;
    for (auto& channel : drained) { // the map kept them in digit order
        auto const digit = channel.digit;
        // `close_open_channel` consumes its channel, so a copy has to exist beforehand. It shares
        // session, ledger and speech clock with the original through their shared pointers.
        auto kept = channel; // put back when the close fails before the capture was released
        auto closed = co_await close_open_channel(std::move(channel), controller, bus_path, channel_autoseal_secs(), SealReason::HangupDictation, digit);
        if (closed)
            continue;
        log::warn(log_target, "agent channel {} could not be closed for dictation: {}", digit, closed.error());
        auto guard = co_await table.lock.lock();
        // Still open: its agents see its speech phase again.
        if (kept.session_id) {
            std::lock_guard lock(kept.speech_clock->first);
            // Undoes the withdrawal that the failed close made as its first step.
            kept.speech_clock->second.publish_to(channel_speech_now_path(table.deps.bridge_home(), digit), digit, *kept.session_id,
                kept.opened_at);
        }
        put_back(table, std::move(kept));
        if (!first)
            first = std::move(closed.error());
    }
    if (first)
        co_return std::unexpected(std::move(*first));
    co_return Result<void> {};
}

// The inverse of `note_digits`: 9 gives 0 and 3.
std::vector<std::uint8_t> digits_of(std::uint16_t bits)
{
    std::vector<std::uint8_t> digits;
    for (std::uint8_t d = 0; d <= 9; ++d)
        if (bits & (1u << d))
            digits.push_back(d);
    return digits;
}

// Looks at two signs, the open digits and the subscribers of the recorder. If the recorder is
// busy, its part is skipped and the digits decide alone. When just a closing channel holds the
// capture, the message shows an empty digit list.
Result<void> refuse_exclusive_while_agent_channel_open(RecordingController& controller, std::string_view surface)
{
    auto& table = table_of(controller);
    auto const bits = table.open_digits.load();
    bool held_by_channel = false;
    // A channel that is closing still holds the capture until its grace ends.
    if (auto access = controller.try_lock_recorder(); access && access->recorder)
        held_by_channel = access->recorder->has_non_take_subscriber();
    if (bits == 0 && !held_by_channel)
        return {};
    auto const open = digits_of(bits);
    std::vector<unsigned> digits(open.begin(), open.end());
    return err("capture admission refused: agent channel is open on {}; digits [{}]. Conversation and energy calibration stay exclusive "
               "owners of the microphone",
        surface, fmt::join(digits, ", "));
}

// ---- Close and settlement ----

std::string_view reason_text(SealReason reason)
{
    // A hang-up for dictation reads the same as an ordinary one in the row. The return after the
    // switch covers a value outside the enumeration.
    switch (reason) {
    case SealReason::Silence:
        return "silence";
    case SealReason::Hangup:
    case SealReason::HangupDictation:
        return "hangup";
    case SealReason::Orphan:
        return "orphan";
    }
    return "hangup";
}

std::string_view raw_processing_status(SealReason reason, std::vector<std::string> const& warnings)
{
    // Decided first, because nothing was processed for an orphan, whatever the warnings say.
    if (reason == SealReason::Orphan)
        return "not_applicable";
    // Must precede the next test: `all_of` is true for an empty list, and a channel without
    // warnings would be reported as "whisper_disabled".
    if (warnings.empty())
        return "settled";
    if (std::ranges::all_of(warnings, [](std::string const& w) { return w == "agent_raw_whisper_disabled"; }))
        return "whisper_disabled";
    return "refinement_incomplete";
}

// Overwrites the state and reason in its own copy of the record. The session line is parsed again
// so that two more fields can be added to it.
std::string seal_receipt_line(SealReason reason, agent_ack::ChannelSession record, std::vector<std::string> const& warnings, SystemTime now)
{
    record.state = "sealed";
    record.reason = std::string(reason_text(reason));
    auto row = nlohmann::json::parse(agent_ack::channel_session_line(record, now));
    row["raw_processing_status"] = raw_processing_status(reason, warnings);
    row["refinement_warnings"] = warnings;
    return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> append_seal_receipt(fs::path const& bus, SealReason reason, agent_ack::ChannelSession record, std::vector<std::string> const& warnings,
    SystemTime now)
{
    return agent_ack::append_json_line(bus, seal_receipt_line(reason, std::move(record), warnings, now));
}

take_truth::TakeTruth channel_take_observer(OpenAgentChannel const& channel)
{
    // Without a session id or a ledger there is nothing to observe, and the result says so
    // explicitly instead of looking like an empty take.
    if (!channel.session_id || !channel.ledger)
        return take_truth::TakeTruth::unavailable_evidence(channel.session_id, std::nullopt);
    return channel.ledger->with_lock(
        [&](ledger::AcousticLedger& held) { return take_truth::TakeTruth::observe_ledger(held, *channel.session_id, 1); });
}

Result<fs::path> settle_closed_channel(audio::CaptureArchiveError const& error, std::optional<fs::path> const& takes_dir)
{
    // `TRY` returns on an error, so the recovery is acknowledged only once it has succeeded, and
    // the path is returned only if the acknowledgement did too.
    auto recovered = TRY(takes_dir ? error.recover_complete_archive_in(*takes_dir) : error.recover_complete_archive());
    TRY(error.acknowledge_recovery(recovered));
    return recovered.path;
}

// Returns when the capture is released, not when the channel is fully settled. The errors it
// returns all come from before that fence, which is why the dictation path may put the channel
// back. Later failures show up in the log and the sealed row.
asio::awaitable<Result<void>> close_open_channel(OpenAgentChannel channel, std::shared_ptr<RecordingController> controller, fs::path bus_path,
    std::uint64_t autoseal_secs, SealReason reason, std::uint8_t digit)
{
    auto& c = *controller;
    auto& table = table_of(c);
    auto const began = c.deps().steady_clock();
    log::info(log_target, "closing agent channel {} (reason {})", digit, reason_text(reason));
    {
        // Comes first, so agents stop seeing a speech phase for a channel that no longer listens.
        std::lock_guard lock(channel.speech_clock->first);
        channel.speech_clock->second.withdraw_now();
    }
    // Taken before the task starts, so the lease already exists while the capture is being
    // released. It stays null if the session id is not a retainable one.
    std::shared_ptr<state::retention::CaptureLease> lease;
    if (channel.session_id)
        if (auto id = controller::retainable_session_id(*channel.session_id))
            lease = state::retention::capture(c.deps().data_dir, *id);

    // Serves as a one-time fence: 0 until the task sends 1. If the task ends without sending, the
    // wait below returns false.
    auto [sender, receiver] = runtime::make_watch<int>(0);
    // The lambda captures nothing and gets everything as parameters. Those are moved into the
    // coroutine frame, while captures would live in this temporary and be gone once the statement
    // ends.
    auto task = c.runtime().spawn([](OpenAgentChannel channel, std::shared_ptr<RecordingController> controller,
                                      std::chrono::steady_clock::time_point began, runtime::WatchSender<int> fence,
                                      std::shared_ptr<state::retention::CaptureLease> lease, SealReason reason, fs::path bus_path,
                                      std::uint64_t autoseal_secs, std::uint8_t digit) -> asio::awaitable<void> {
        co_await run_close_task(std::move(channel), std::move(controller), began, std::move(fence), std::move(lease), reason,
            std::move(bus_path), autoseal_secs);
        (void)digit;
    }(std::move(channel), controller, began, std::move(sender), std::move(lease), reason, bus_path, autoseal_secs, digit));
    if (!task)
        co_return err("channel capture close task ended before its fence");
    task->on_finish([digit] { log::debug(log_target, "channel {} close task ended", digit); });
    // Finished tasks are removed first, so the list does not grow with every close. The controller
    // keeps the new handle after this call returns.
    c.capture_work.with([&](std::vector<runtime::Task<void>>& work) {
        std::erase_if(work, [](runtime::Task<void> const& t) { return t.is_finished(); });
        work.push_back(std::move(*task));
    });
    auto waiting = receiver;
    if (!co_await waiting.until_set())
        co_return err("channel capture close task ended before its fence");

    auto const state = c.current_state();
    auto guard = co_await table.lock.lock();
    // The table is checked only now, after the wait, because another channel may have opened
    // meanwhile. The indicators are switched off for the last channel alone, and badge and tray
    // only while the controller is idle.
    if (table.open.empty()) {
        table.deps.set_agent_channels_listening(false);
        if (state == State::IDLE) {
            c.deps().chrome->hide_badge();
            c.deps().chrome->set_tray_idle();
        }
    }
    co_return Result<void> {};
}

// ---- Guard and orphans ----

std::vector<fs::path> orphan_scan_buses(fs::path const& binding, fs::path const& main_bus)
{
    // The main bus is always scanned, even if the binding cannot be read.
    std::vector<fs::path> buses { main_bus };
    auto file = load_binding(binding);
    if (!file)
        return buses;
    for (auto const& [key, entry] : file->bindings) {
        // Only a bus the bus rule admits is read, let alone appended to.
        if (!entry.bus || !agent_ack::allowed_transcript_bus(entry.bus->string(), binding.parent_path(), main_bus))
            continue;
        // Several digits may share a bus, which is then scanned once.
        if (std::ranges::find(buses, *entry.bus) == buses.end())
            buses.push_back(*entry.bus);
    }
    return buses;
}

// Replays the rows of a bus in order: "open" adds a session and any other state removes it, so
// what remains was never sealed. Sessions in `open_capture_ids` are spared.
std::vector<OrphanSeal> seal_orphaned_sessions(std::vector<fs::path> const& buses, std::set<std::string> const& open_capture_ids,
    std::uint64_t tail_limit, SystemTime now)
{
    std::vector<OrphanSeal> sealed;
    for (auto const& bus : buses) {
        auto reader = presentation::Reader::open(bus);
        if (!reader) {
            // A bus that does not exist yet is normal and is passed over without a log line.
            if (!reader.error().is_not_found())
                log::warn(log_target, "orphan channel scan could not read the bus: {}: {}", log::escaped(bus.string()), reader.error());
            continue;
        }
        bool skip_partial = false;
        // Reading starts one byte before the tail. With 1000 bytes and a limit of 300 it seeks to
        // 699 and drops the first line read. If byte 699 is a newline, that line is empty, and the
        // row starting at 700 is kept whole. The comparison also keeps the subtraction from
        // wrapping below zero.
        if (reader->end() > tail_limit) {
            if (auto sought = reader->seek(presentation::Reader::Whence::start, std::int64_t(reader->end() - tail_limit - 1)); !sought) {
                log::warn(log_target, "orphan channel scan could not read the bus: {}: {}", log::escaped(bus.string()), sought.error());
                continue;
            }
            skip_partial = true;
        }
        // An overlong row (damage or an outside agent's) is passed over, not a reason to stop sealing.
        presentation::BusLines lines(std::move(*reader), { .skip_overlong = true });
        std::map<std::pair<std::string, std::string>, nlohmann::json> open_rows;
        bool read_failed = false;
        while (true) {
            auto line = lines.next();
            if (!line) {
                log::warn(log_target, "orphan channel scan could not read the bus: {}: {}", log::escaped(bus.string()), line.error());
                read_failed = true;
                break;
            }
            if (!*line)
                break;
            // Clears the flag while testing it, so exactly one line is dropped.
            if (std::exchange(skip_partial, false))
                continue;
            auto const& text = **line;
            // A cheap text search that spares most rows the parse. It proves nothing, since the
            // name could stand in another field, so the schema is compared properly below.
            if (text.find(channel_session_schema) == std::string::npos || !is_valid_utf8(text))
                continue;
            auto row = json::parse_strict_sorted(text, { .max_bytes = presentation::bus_read_line_limit });
            if (!row || !row->is_object())
                continue;
            auto get = [&](char const* key) -> std::optional<std::string> {
                auto it = row->find(key);
                return it != row->end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
            };
            auto channel = get("channel");
            auto session = get("session_id");
            auto state = get("state");
            // A row lacking one of these cannot be matched with its counterpart, so it neither
            // opens nor seals anything.
            if (get("schema") != channel_session_schema || !channel || channel->empty() || !session || session->empty() || !state)
                continue;
            std::pair key { *channel, *session };
            // A second open row for the same pair replaces the first, and its values go into the
            // seal.
            if (*state == "open")
                open_rows.insert_or_assign(key, std::move(*row));
            else
                open_rows.erase(key);
        }
        if (lines.overlong_lines() > 0)
            log::warn(log_target, "orphan channel scan skipped {} overlong rows of the bus: {}", lines.overlong_lines(), log::escaped(bus.string()));
        // A bus read only in part may hold the seal further on: nothing is sealed from it.
        if (read_failed)
            continue;
        for (auto const& [key, row] : open_rows) {
            // These sessions belong to the running process, which writes their seals itself.
            if (open_capture_ids.contains(key.second))
                continue;
            auto text = [&](char const* field) -> std::optional<std::string> {
                auto it = row.find(field);
                return it != row.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
            };
            auto const opened = text("opened_at");
            auto const opened_secs = opened ? parse_rfc3339(*opened) : std::nullopt;
            auto const agent = text("agent");
            // The sealed row repeats the opening time and the agent. If either is missing or
            // unreadable, the session is left as it is.
            if (!opened_secs || !agent)
                continue;
            agent_ack::ChannelSession record;
            record.opened_at = SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(*opened_secs)));
            record.channel = key.first;
            record.agent = *agent;
            record.session_id = key.second;
            // Accepts whole numbers from zero up; with -5 or 2.5 the record keeps its default.
            if (auto it = row.find("autoseal_secs"); it != row.end() && it->is_number_unsigned())
                record.autoseal_secs = it->get<std::uint64_t>();
            // The field may have either spelling. The first one holding a number wins.
            for (auto field : { "utterance_silence_secs", "utterance_silence_sec" })
                if (auto it = row.find(field); it != row.end() && it->is_number()) {
                    record.utterance_silence_secs = it->get<float>();
                    break;
                }
            record.provider = text("provider");
            record.provider_session_id = text("provider_session_id");
            // The seal goes to the bus that holds the open row, so a later scan finds both and
            // stops counting the session. A failed append is logged and left out of the result.
            if (auto appended = append_seal_receipt(bus, SealReason::Orphan, record, {}, now); !appended) {
                log::warn(log_target, "orphan channel seal was not appended: {}: bus {} session {}", appended.error(),
                    log::escaped(bus.string()), log::escaped(key.second));
                continue;
            }
            sealed.push_back({ bus, key.first, key.second });
        }
    }
    return sealed;
}

asio::awaitable<void> auto_seal_pass(std::shared_ptr<RecordingController> controller, SystemTime now)
{
    // Closes channels that have been silent long enough and opens each digit anew, so the agent
    // gets a sealed session and the microphone stays live.
    auto& table = table_of(*controller);
    auto const binding = binding_path(table.deps.bridge_home());
    auto const bus_path = table.deps.transcript_bus_path();
    // With no channel open there is nothing to seal, and the pass must not
    // take `start_lock`: a stop or a shutdown that finds it busy answers
    // AdmissionUnavailable, and this pass runs every half second.
    {
        // A scope of its own, because this lock must be released before `start_lock` is requested.
        // A toggle takes the two in the opposite order, and both could wait forever.
        auto guard = co_await table.lock.lock();
        if (table.open.empty())
            co_return;
    }
    auto start = co_await controller->start_lock.lock();
    std::vector<OpenAgentChannel> removed;
    std::uint64_t autoseal_secs = 0;
    {
        // The table was unlocked in between, so what is due is decided afresh under this lock.
        auto guard = co_await table.lock.lock();
        autoseal_secs = channel_autoseal_secs();
        // The digits are collected first, because taking a channel out while iterating would
        // invalidate the iterator.
        std::vector<std::uint8_t> due;
        for (auto const& [digit, channel] : table.open) {
            std::lock_guard lock(channel.speech_clock->first);
            if (channel.speech_clock->second.silence_due(now, autoseal_secs))
                due.push_back(digit);
        }
        std::vector<OpenAgentChannel const*> closing;
        for (auto digit : due)
            closing.push_back(&table.open.at(digit));
        freeze_closing_cohort(table, closing);
        // Dereferencing is sound: the digits were read under the same lock, so each is still in
        // the table.
        for (auto digit : due)
            removed.push_back(std::move(*take_channel(table, digit)));
        if (!removed.empty())
            publish_cohort(table);
    }
    for (auto& channel : removed) {
        auto const digit = channel.digit;
        // Passes on the same silence limit that made the channel due, so the sealed row shows the
        // value that was applied.
        auto closed = co_await close_open_channel(std::move(channel), controller, bus_path, autoseal_secs, SealReason::Silence, digit);
        if (!closed) {
            log::warn(log_target, "channel auto-seal could not close the capture: digit {}: {}", digit, closed.error());
            continue;
        }
        // `start_lock` is still held, as this call requires. The binding is read again, so the
        // digit may now lead to another session, or to none and stay closed.
        auto reopened = co_await dispatch_agent_channel(controller, digit, binding, bus_path);
        if (!reopened)
            log::warn(log_target, "quiet-contract reopen failed; the channel stays closed: digit {}: {}", digit, reopened.error());
    }
}

namespace {

// Holds the controller weakly and takes a strong reference for one pass at a time, so the loop
// does not keep it alive between passes. The flag is shared separately and can be read even after
// the controller is gone.
asio::awaitable<void> run_guard(std::weak_ptr<RecordingController> weak, std::shared_ptr<std::atomic<bool>> admission_closed)
{
    {
        auto controller = weak.lock();
        if (!controller)
            co_return;
        auto& table = table_of(*controller);
        auto const bus_path = table.deps.transcript_bus_path();
        auto const binding = binding_path(table.deps.bridge_home());
        // Held until the scan has finished. Otherwise a channel opened after the ids were gathered
        // could write its open row and be sealed at once as an orphan.
        auto guard = co_await table.lock.lock();
        std::set<std::string> open_ids;
        for (auto const& [digit, channel] : table.open)
            if (channel.session_id)
                open_ids.insert(*channel.session_id);
        auto const now = controller->now();
        // The job gets copies of everything it needs, since it runs on another thread.
        auto job = controller->runtime().spawn_blocking([binding, bus_path, open_ids, now] {
            return seal_orphaned_sessions(orphan_scan_buses(binding, bus_path), open_ids, orphan_tail_limit, now);
        });
        auto joined = co_await pool_result(job);
        if (!joined) {
            log::warn(log_target, "orphan channel reconciliation stopped");
        } else if (!joined->empty()) {
            std::vector<std::string> listed;
            for (auto const& seal : *joined)
                listed.push_back(fmt::format("{} channel {} session {}", log::escaped(seal.bus.string()), seal.channel, seal.session_id));
            log::info(log_target, "sealed channel sessions a previous process left open: [{}]", fmt::join(listed, "; "));
        }
    }
    // The flag is checked between passes, so a running pass is completed and the loop ends after
    // the current sleep.
    while (!admission_closed->load()) {
        std::chrono::milliseconds interval { 500 };
        {
            auto controller = weak.lock();
            if (!controller)
                co_return;
            auto& table = table_of(*controller);
            interval = table.deps.guard_interval;
            auto const home = table.deps.bridge_home();
            auto const bus_path = table.deps.transcript_bus_path();
            auto scan = table.deps.ack_scan;
            auto job = controller->runtime().spawn_blocking([scan, home, bus_path] { return scan(home, bus_path); });
            auto joined = co_await pool_result(job);
            // A failed scan is only logged, and the silence check below still runs in the same
            // pass.
            if (!joined)
                log::warn(log_target, "agent ack scan task stopped");
            else if (!*joined)
                log::warn(log_target, "agent ack scan failed: {}", joined->error());
            else if ((*joined)->acknowledged > 0)
                log::info(log_target, "agent ack rows appended: {}", (*joined)->acknowledged);
            auto const now = controller->now();
            co_await auto_seal_pass(controller, now);
        }
        // Created after the strong reference has gone out of scope, so a sleeping guard does not
        // delay the controller's destruction.
        asio::steady_timer timer(co_await asio::this_coro::executor, interval);
        boost::system::error_code ignored;
        // Redirecting the error keeps a cancelled timer from throwing; the loop condition then
        // decides whether to go on.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

} // namespace

void spawn_channel_guards(std::shared_ptr<RecordingController> const& controller, runtime::RuntimeHandle runtime)
{
    auto& table = table_of(*controller);
    // The exchange lets the first caller through and turns later ones away, even if two arrive
    // together.
    if (table.guards_started.exchange(true))
        return;
    table.deps.watch_external_playback(table.deps.bridge_home() / "runtime" / "agent-playback-now.json");
    auto task = runtime.spawn(run_guard(controller, controller->capture_admission_closed));
    if (!task) {
        log::warn(log_target, "channel guard could not start: {}", task.error().message);
        return;
    }
    // The table keeps the task handle, and its own mutex guards it, separate from the lock for the
    // channels.
    std::lock_guard lock(table.guard_mutex);
    table.guard = std::move(*task);
}

} // namespace palavo::agent_channel
