/*
 * Feeds a recorded take's samples to the live session in timed chunks and turns what the session
 * leaves behind into a result. A recorded-take run leases and loads the audio, resolves the
 * settings with a receipt per input, locks an evidence directory, opens the bus, runs the session,
 * settles its sink and then reads the bus file back. An overlay run uses the same feeding step,
 * but rebuilds its text by applying the collected events to a fresh reducer. Both hand one ledger
 * to the session and read it again afterwards, for the truth card or for the projection.
 */
#include <palavo/production_replay/production_replay.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/asr_session/decision.h>
#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/audio/pcm_channel.h>
#include <palavo/audio/wav.h>
#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/pipeline_contracts/session_event_collector.h>
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/stt_engines/engines.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/production_replay/recorded_take_sink.h>
#include <palavo/replay_card/card_reader.h>
#include <palavo/streaming/formatter_lane.h>
#include <palavo/streaming/snapshot_take_settings.h>
#include <palavo/take_truth/take_truth.h>
#include <palavo/take_truth/truth_files.h>

namespace palavo::production_replay {

namespace {

constexpr std::string_view log_target = "palavo::production_replay";
// Opens the reasons of receipts whose value came from elsewhere because the request has no card;
// the words appended after it name that source.
constexpr std::string_view no_card = "no replay card: ";
// A bound on a take: two hours at 48 kHz.
constexpr std::uint64_t max_take_samples = 2ull * 3600 * 48000;
// At 100 ms a chunk, eight chunks are about 0.8 s of audio between the feeder and the session.
constexpr std::size_t chunk_channel_capacity = 8;
// 1 GiB. The bus file is read whole into one string after the run, so its size needs a bound.
constexpr std::size_t bus_read_limit = std::size_t(1) << 30;

std::string bool_text(bool value) { return value ? "true" : "false"; }

// A float widened to double keeps its binary value, so a threshold of 1.2f reads
// "1.2000000476837158" while 0.5f reads "0.5". Recorded and effective values pass through the same
// call and stay comparable as text.
std::string number_text(double value)
{
    // Shortest decimal form that reads back to the same value.
    return fmt::format("{}", value);
}

// The receipts name a capture turn by its variant, in the order of the values.
constexpr std::string_view capture_turn_names[] = { "HandsFree", "SingleTurn", "AgentChannel" };
// Ties the table's length to the value of AgentChannel: three names for the values 0 to 2. An
// enumerator inserted before it shifts that value and stops the build until the table has a name
// for it.
static_assert(std::size(capture_turn_names) == std::size_t(streaming::CaptureTurnIntent::AgentChannel) + 1);

std::string_view capture_turn_name(streaming::CaptureTurnIntent intent) { return enum_name(capture_turn_names, intent, "HandsFree"); }

// The id becomes part of file names (the lock, the sidecar prefix, the truth card), so ASCII
// letters, digits, '-' and '_' pass and a path separator or a dot does not. The length is that of
// the finished id: "replay-" and "-r1" use 10 of the 80 characters, which leaves 70 for the take's
// id and the tags.
bool valid_session_name(std::string_view id)
{
    if (id.size() < 8 || id.size() > 80)
        return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

fs::path resolved_config_dir(ReplayOptions const& options) { return options.config_dir.empty() ? config::config_dir() : options.config_dir; }

// ---- Audio ----

Result<std::optional<ReplayAudio>> read_recorder_archive(fs::path const& path)
{
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer.
    auto file = open_regular_file(path, O_RDONLY | O_NONBLOCK);
    // Failing to open or parse the file here is not an error yet. The empty optional sends
    // `load_replay_audio` on to the general decoder, whose error is the one the caller sees.
    if (!file)
        return std::optional<ReplayAudio> {};
    auto reader = audio::WavReader::open(std::move(*file));
    if (!reader)
        return std::optional<ReplayAudio> {};
    auto const& spec = reader->spec();
    // A stereo, float or 24-bit WAV is readable audio but not a recorder archive, so it takes the
    // decoder path too and is later refused as a terminal archive.
    if (spec.channels != 1 || spec.is_float || spec.bits_per_sample != 16)
        return std::optional<ReplayAudio> {};
    // More than 345,600,000 samples (two hours at 48 kHz, six at 16 kHz) fails outright instead of
    // falling back to the decoder. The check comes before the reserve, so an oversized header
    // length allocates nothing.
    if (reader->len() > max_take_samples)
        return err(ErrorKind::too_large, "decode replay archive failed");
    ReplayAudio out;
    out.sample_rate = spec.sample_rate;
    out.recorder_archive = true;
    out.samples.reserve(reader->len());
    // In blocks, so the take is held once, as floats.
    constexpr std::uint64_t block = 64 * 1024;
    for (std::uint64_t left = reader->len(); left > 0;) {
        auto pcm = reader->read_i16(std::min(left, block));
        if (!pcm)
            return err(pcm.error().kind(), "decode replay archive failed");
        // Ends the loop when the file holds fewer samples than its header promised. Without it
        // `left` would stop shrinking and the loop would not end.
        if (pcm->empty())
            break;
        // The 16-bit range is lopsided: 32767 maps to 1.0, but -32768 / 32767 is about -1.00003
        // and is clamped to -1.0.
        for (auto sample : *pcm)
            out.samples.push_back(std::clamp(static_cast<float>(sample) / 32767.0f, -1.0f, 1.0f));
        left -= std::min<std::uint64_t>(left, pcm->size());
    }
    return std::optional<ReplayAudio>(std::move(out));
}

// ---- Input receipts ----

struct PreparedInputs {
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    std::vector<ReplayInputReceipt> receipts;
    // Empty when neither the scenario, the card nor a single calibrated device names one; the
    // session then gets an empty device name.
    std::optional<std::string> device;
    std::optional<std::string> language;
    std::optional<float> utterance_silence_sec;
    streaming::CaptureTurnIntent capture_turn { streaming::CaptureTurnIntent::HandsFree };
    asr_session::Layer1Decision layer1;
    bool terminal_archive { false };
};

// A calibration status other than Sealed gives an empty list, which the device receipt treats as
// no known profile.
std::vector<std::string> calibrated_devices(config::RuntimeSettingsSnapshot const& snapshot)
{
    if (auto const* sealed = std::get_if<calibration::status::Sealed>(&snapshot.energy_calibration_status()))
        return sealed->devices;
    return {};
}

// Resolves the inputs one by one and writes each receipt next to the choice it describes, so the
// effective value reported is the one the session gets. The snapshot comes first because the
// device, language, silence threshold and layer 1 decision may be derived from it. A receipt
// without a reason counts as reproduced, so a branch that departs from the take has to set one.
Result<PreparedInputs> prepare_inputs(RecordedTakeRequest const& request, ReplayAudio const& audio)
{
    auto const& card = request.card;
    PreparedInputs out;

    // The captured inputs the snapshot is built from: the card's, else the host's.
    std::shared_ptr<config::CapturedRuntimeInputs const> captured;
    // With a card the host's settings are not loaded at all. Without one the host snapshot has to
    // carry its captured inputs and pass admission, since the run's own snapshot is rebuilt from
    // those inputs.
    if (card) {
        captured = std::make_shared<config::CapturedRuntimeInputs const>(replay_card::runtime_inputs_from_record(card->settings));
    } else {
        auto host = config::load_runtime_snapshot_without_keychain();
        if (!host || !host->captured)
            return err(ErrorKind::unavailable, "runtime settings snapshot refused: no snapshot");
        if (auto admitted = config::settings_snapshot_validation::admit(*host); !admitted)
            return err(ErrorKind::invalid_argument, "runtime settings snapshot refused: {}", admitted.error().to_string());
        captured = host->captured;
    }
    // Unset counts as off. Read before the scenario override, so the receipts below can still
    // report what was recorded.
    auto recorded_choice = captured->settings.seal_ledger_enabled.value_or(false);
    bool const scenario_differs = request.ledger && *request.ledger != recorded_choice;
    // The captured inputs are shared and const, so the override goes into a copy. Changing the
    // input rather than the finished snapshot lets the digest and everything else resolved from
    // the settings follow the new choice.
    if (scenario_differs) {
        auto copy = std::make_shared<config::CapturedRuntimeInputs>(*captured);
        copy->settings.seal_ledger_enabled = *request.ledger;
        captured = std::move(copy);
    }
    out.snapshot = std::make_shared<config::RuntimeSettingsSnapshot const>(config::runtime_snapshot_from_captured(captured));
    auto const& snapshot = *out.snapshot;

    // settings_digest
    {
        // The reasons are tried from the most to the least direct cause. If the card had the
        // ledger off and the scenario turns it on, the digest is bound to the changed settings, so
        // the scenario is named and a difference between builds is not looked for.
        ReplayInputReceipt r { "settings_digest", card ? std::optional(card->settings_digest) : std::nullopt, snapshot.digest, {} };
        if (!card)
            r.reason = fmt::format("{}{}", no_card, "host settings at replay time");
        else if (scenario_differs)
            r.reason = "scenario: --ledger changes the take's settings";
        else if (card->settings_digest != snapshot.digest)
            r.reason = "this build resolves the recorded settings to another snapshot";
        out.receipts.push_back(std::move(r));
    }
    // seal_ledger
    {
        ReplayInputReceipt r { "seal_ledger", card ? std::optional(bool_text(recorded_choice)) : std::nullopt,
            bool_text(snapshot.seal_ledger_enabled()), {} };
        // A `ledger` request equal to the card's choice changes nothing and gets no reason.
        // Without a card there is no recorded choice to match, so a request is reported as a
        // scenario even if the host's setting agrees with it.
        if (!request.ledger) {
            if (!card)
                r.reason = fmt::format("{}{}", no_card, "ledger choice from host settings");
        } else if (!card || *request.ledger != recorded_choice) {
            r.reason = "scenario: --ledger";
        }
        out.receipts.push_back(std::move(r));
    }
    // sample_rate
    {
        ReplayInputReceipt r { "sample_rate", card ? std::optional(fmt::format("{}", card->sample_rate)) : std::nullopt,
            fmt::format("{}", audio.sample_rate), {} };
        // The effective rate is the file's; nothing is resampled to the card's rate here. A card
        // at 48000 with a 16000 Hz file gives recorded "48000", effective "16000" and the reason
        // below.
        if (!card)
            r.reason = fmt::format("{}{}", no_card, "rate from the audio file");
        else if (card->sample_rate != audio.sample_rate)
            r.reason = "the audio file is not at the take's capture rate";
        out.receipts.push_back(std::move(r));
    }
    // capture_device
    {
        auto const devices = calibrated_devices(snapshot);
        ReplayInputReceipt r { "capture_device", card ? card->capture_device_name : std::nullopt, {}, {} };
        // The device is chosen in this order: the scenario's, the card's, the only calibrated one,
        // none. With two or more calibrated devices and no card there is no ground for picking
        // one, so it stays unknown.
        if (request.device) {
            r.effective = *request.device;
            // Naming the device the card already has reproduces the take, so it is not reported as
            // a scenario.
            if (card && card->capture_device_name == request.device)
                r.reason = std::nullopt;
            else if (std::ranges::find(devices, *request.device) != devices.end())
                r.reason = "scenario: --device";
            else
                r.reason = "scenario: --device names a device the energy calibration has no profile for";
        } else if (card) {
            r.effective = card->capture_device_name;
        } else if (devices.size() == 1) {
            r.effective = devices.front();
            r.reason = fmt::format("{}{}", no_card, "the only calibrated device");
        } else {
            r.reason = fmt::format("{}{}", no_card, "device unknown, so no occurrence can qualify");
        }
        out.device = r.effective;
        out.receipts.push_back(std::move(r));
    }
    // language
    {
        ReplayInputReceipt r { "language", card ? card->language : std::nullopt, {}, {} };
        if (card) {
            r.effective = card->language;
        } else {
            // Without a hint from the settings the language stays unset, in the receipt as well as
            // in the session's inputs.
            if (auto hint = config::whisper_hint(snapshot.config.whisper_language))
                r.effective = std::string(*hint);
            r.reason = "no replay card: language from settings";
        }
        out.language = r.effective;
        out.receipts.push_back(std::move(r));
    }
    // capture_turn
    {
        ReplayInputReceipt r { "capture_turn", card ? std::optional(std::string(capture_turn_name(card->capture_turn))) : std::nullopt, {}, {} };
        if (card) {
            out.capture_turn = card->capture_turn;
        } else {
            // Looks at the take's own id from the request, not at the replay id, which begins with
            // "replay-". A request without an id counts as hands-free.
            bool const agent = request.session_id && request.session_id->starts_with("agent-channel-");
            out.capture_turn = agent ? streaming::CaptureTurnIntent::AgentChannel : streaming::CaptureTurnIntent::HandsFree;
            r.reason = "no replay card: capture turn from the session id; a composer take reads as hands-free";
        }
        r.effective = std::string(capture_turn_name(out.capture_turn));
        out.receipts.push_back(std::move(r));
    }
    // utterance_silence_sec
    {
        // An unset threshold stays an empty optional instead of becoming "0", which would read as
        // a recorded value.
        auto const silence_text = [](std::optional<float> v) -> std::optional<std::string> {
            return v ? std::optional(number_text(static_cast<double>(*v))) : std::nullopt;
        };
        ReplayInputReceipt r { "utterance_silence_sec", card ? silence_text(card->utterance_silence_sec) : std::nullopt, {}, {} };
        if (card) {
            out.utterance_silence_sec = card->utterance_silence_sec;
        } else {
            out.utterance_silence_sec = snapshot.config.toggle_silence_sec;
            r.reason = "no replay card: threshold from settings";
        }
        r.effective = silence_text(out.utterance_silence_sec);
        out.receipts.push_back(std::move(r));
    }
    // layer1
    {
        // The decision is rebuilt from the snapshot even when there is a card; the card's entry
        // serves to compare against the rebuilt decision's receipt token.
        auto rebuilt = streaming::SnapshotTakeSettings(out.snapshot).layer1_decision();
        ReplayInputReceipt r { "layer1", card ? std::optional(card->layer1) : std::nullopt, {}, {} };
        bool const needs_credentials = std::holds_alternative<asr_session::Layer1Decision::ArmedProvider>(rebuilt.refiner)
            || std::holds_alternative<asr_session::Layer1Decision::Cloud>(rebuilt.refiner);
        // The token is taken before the decision is replaced, because the reason has to name what
        // the take would have used. The effective value further down is then the disarmed
        // decision's token.
        if (needs_credentials) {
            auto const token = rebuilt.receipt_token();
            out.layer1 = asr_session::Layer1Decision::disarmed("replay_without_credentials");
            r.reason = fmt::format("{} is not replayed: the card keeps no credentials", token);
        } else {
            out.layer1 = std::move(rebuilt);
            if (card && card->layer1 != out.layer1.receipt_token())
                r.reason = "the rebuilt decision differs from the take's";
            else if (!card)
                r.reason = fmt::format("{}{}", no_card, "decision rebuilt from host settings");
        }
        r.effective = out.layer1.receipt_token();
        out.receipts.push_back(std::move(r));
    }
    // live_formatter
    {
        ReplayInputReceipt r { "live_formatter", card ? std::optional(bool_text(card->live_formatter)) : std::nullopt, "false", {} };
        // The effective value is "false" for all runs, so a card that recorded the formatter as
        // off is reproduced and needs no reason.
        if (!card || card->live_formatter)
            r.reason = "the formatter is not replayed: its LLM output is outside parity";
        out.receipts.push_back(std::move(r));
    }
    // terminal_archive
    {
        // Without a card the hand-over is assumed, as after a normal stop. A card that recorded
        // none is followed even if the file is a recorder archive, and that gets no reason. A card
        // that recorded one with a 24-bit file gives recorded "true", effective "false" and a
        // reason.
        bool const wanted = !card || card->terminal_archive;
        out.terminal_archive = audio.recorder_archive && wanted;
        ReplayInputReceipt r { "terminal_archive", card ? std::optional(bool_text(card->terminal_archive)) : std::nullopt,
            bool_text(out.terminal_archive), {} };
        if (audio.recorder_archive && !card)
            r.reason = fmt::format("{}{}", no_card, "the archive is handed over like a stop");
        else if (!audio.recorder_archive && wanted)
            r.reason = "the audio file is not a recorder archive (mono 16-bit PCM)";
        out.receipts.push_back(std::move(r));
    }
    // The last two receipts carry no values, just a reason, and are added for every run: they
    // state limits of a replay that hold with or without a card.
    out.receipts.push_back({ "engine_env", {}, {}, "env read by the engine outside the settings snapshot is this process's, not the take's" });
    out.receipts.push_back(
        { "data_dir_files", {}, {}, "custom lexicon, protected terms and models are read as they are now, not as the take saw them" });
    return out;
}

// ---- Evidence ----

Result<void> make_private_dir(fs::path const& path)
{
    // Creates first and inspects after a failure, which leaves no gap between a check and the
    // creation. An existing directory is accepted with the mode it has; 0700 applies to one
    // created here.
    if (::mkdir(path.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return errno_error(fmt::format("create {}", path.string()), errno);
    struct stat st { };
    // lstat does not follow links, so a symbolic link at the path is refused even when it points
    // to a directory.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a directory", path.string());
    return {};
}

// Climbs until a parent exists, then creates downwards as the calls return. For "a/b/replays" with
// just "a" present, the inner call makes "a/b" and this one "replays". The comparison of parent
// and path ends the climb at the root, which is its own parent.
Result<void> make_private_dirs(fs::path const& path)
{
    if (path.has_parent_path() && path.parent_path() != path) {
        struct stat st { };
        if (::lstat(path.parent_path().c_str(), &st) != 0)
            TRY(make_private_dirs(path.parent_path()));
    }
    return make_private_dir(path);
}

// The I/O error kind's name, as a replay receipt reports it.
std::string_view io_kind(Error const& error)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when an error kind is added.
    switch (error.kind()) {
    case ErrorKind::not_found:
        return "NotFound";
    case ErrorKind::already_exists:
        return "AlreadyExists";
    case ErrorKind::permission_denied:
        return "PermissionDenied";
    case ErrorKind::invalid_argument:
        return "InvalidInput";
    case ErrorKind::corrupt:
        return "InvalidData";
    case ErrorKind::too_large:
        return "FileTooLarge";
    case ErrorKind::timeout:
        return "TimedOut";
    case ErrorKind::unsupported:
        return "Unsupported";
    case ErrorKind::cancelled:
        return "Interrupted";
    case ErrorKind::io:
    case ErrorKind::unavailable:
    case ErrorKind::other:
        break;
    }
    return "Other";
}

// Stops at the first file that cannot be moved; those moved before it stay in `into`. A repeated
// call lists the directory afresh and so picks up just what is left, which lets the evidence
// collect more than once.
Result<void> move_sidecars(fs::path const& config_dir, std::string_view session_id, fs::path const& into)
{
    auto files = TRY(session_sidecars(config_dir, session_id));
    for (auto const& file : files) {
        std::error_code ec;
        fs::rename(file, into / file.filename(), ec);
        if (ec)
            return errno_error(fmt::format("move {}", file.filename().string()), ec.value());
    }
    return {};
}

// The lock of one replay session id: "replays/{id}.lock", held with flock
// and removed by its holder on release. A waiter that wins the lock of a file
// already unlinked takes the lock again on the file now at the path.
Result<UniqueFd> lock_replay_id(fs::path const& path)
{
    for (;;) {
        // O_CREAT without O_EXCL: the first run creates the file and later ones open the same file
        // and wait on it.
        auto lock = TRY(open_regular_file(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // flock blocks until the holder lets go. A signal can interrupt the wait with EINTR, which
        // is no failure, so the call is repeated.
        while (::flock(lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return errno_error(fmt::format("lock {}", path.filename().string()), errno);
        }
        struct stat held {}, named {};
        if (::fstat(lock.get(), &held) != 0)
            return errno_error(fmt::format("lock {}", path.filename().string()), errno);
        // Compares the locked file with the one now at the path. Say run A holds inode 10 and B
        // waits on it; A unlinks the file and closes it, and C creates inode 11 at the same path.
        // B then wins a lock on inode 10 that excludes nobody, sees the mismatch, drops it and
        // starts again on inode 11.
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return lock;
    }
}

// The evidence directory of a run and its lock; on drop the sidecars are
// collected once more and the lock released and removed.
class ReplayEvidence {
public:
    // Takes a lock that is already held; from here this object is responsible for releasing it and
    // for removing its file.
    ReplayEvidence(fs::path dir, fs::path config_dir, std::string session_id, fs::path lock_path, UniqueFd lock)
        : m_dir(std::move(dir))
        , m_config_dir(std::move(config_dir))
        , m_session_id(std::move(session_id))
        , m_lock_path(std::move(lock_path))
        , m_lock(std::move(lock))
    {
    }
    // A second owner would unlink the lock path again, by which time another run may have its own
    // lock file there.
    ReplayEvidence(ReplayEvidence const&) = delete;
    ReplayEvidence& operator=(ReplayEvidence const&) = delete;
    // Runs on failed runs as well, so the sidecars of a session that broke off still reach the
    // evidence directory. A destructor has no result to return, so a failed move is logged.
    ~ReplayEvidence()
    {
        if (auto moved = collect_session_sidecars(); !moved)
            log::warn(log_target, "replay evidence collection failed dir={} error={}", m_dir.string(), moved.error().to_string());
        // Removed while still held, so no other run holds a lock on it.
        (void)::unlink(m_lock_path.c_str());
    }

    fs::path const& dir() const { return m_dir; }
    Result<void> collect_session_sidecars() const { return move_sidecars(m_config_dir, m_session_id, m_dir); }

private:
    fs::path m_dir;
    fs::path m_config_dir;
    std::string m_session_id;
    fs::path m_lock_path;
    // Closed when the members are destroyed, after the destructor's body, which keeps the lock
    // held across the last collection and the unlink.
    UniqueFd m_lock;
};

// The lock comes before the search for leftovers: without it, the sidecars of a run still in
// progress under the same id would look like leftovers and be moved away. The directory has a
// fresh random name, so repeated runs of one id keep separate evidence.
Result<std::unique_ptr<ReplayEvidence>> prepare_evidence(fs::path const& config_dir, std::string const& session_id)
{
    auto const replays = config_dir / "replays";
    TRY(make_private_dirs(replays));
    auto const lock_path = replays / (session_id + ".lock");
    auto lock = TRY(lock_replay_id(lock_path));
    // Files an interrupted run of this id left are moved aside, never deleted.
    auto leftovers = TRY(session_sidecars(config_dir, session_id));
    if (!leftovers.empty()) {
        auto const aside = replays / fmt::format("interrupted-{}", uuid_v4());
        TRY(make_private_dir(aside));
        TRY(move_sidecars(config_dir, session_id, aside));
    }
    auto const dir = replays / uuid_v4();
    TRY(make_private_dir(dir));
    // The lock passes to the evidence object here. If an earlier step fails, the local descriptor
    // releases the lock but its file remains, and a later run opens and locks that same file.
    return std::make_unique<ReplayEvidence>(dir, config_dir, session_id, lock_path, std::move(lock));
}

// ---- Bus rows ----

struct DocumentRows {
    std::uint64_t count { 0 };
    std::string text;
    std::optional<std::string> reducer_action;
    std::optional<std::uint64_t> reducer_revision;
};

// Walks the bus line by line and lets each qualifying row replace the one before, so the last one
// supplies the text. Rows reading "hel", "hello" and "  " give count 2 and text "hello".
DocumentRows document_rows(std::string_view bus, std::string_view session_id)
{
    DocumentRows out;
    while (!bus.empty()) {
        auto const end = bus.find('\n');
        auto const line = bus.substr(0, end);
        // A last line without a newline is still handled: `end` is npos, the line is the whole
        // rest, and the view becomes empty to end the loop.
        bus = end == std::string_view::npos ? std::string_view {} : bus.substr(end + 1);
        // Parsed without exceptions, so a line that is not valid JSON, such as one cut off in
        // mid-write, is skipped and the rows around it still count.
        auto row = nlohmann::json::parse(line, nullptr, false);
        if (row.is_discarded() || !row.is_object())
            continue;
        auto const session = row.find("session_id");
        auto const schema = row.find("schema");
        auto const rendered = row.find("rendered_text");
        if (session == row.end() || !session->is_string() || *session != session_id)
            continue;
        if (schema == row.end() || !schema->is_string()
            || (*schema != "palavo.transcript-evidence.v1" && *schema != "palavo.transcript-history.v1"))
            continue;
        if (rendered == row.end() || !rendered->is_string())
            continue;
        auto const& text = rendered->get_ref<std::string const&>();
        // True for an empty string too. A closing row with blank text therefore neither counts nor
        // wipes out the last visible text.
        if (std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; }))
            continue;
        ++out.count;
        out.text = text;
        auto const action = row.find("reducer_action");
        // Overwritten even when this row has no such field, so that action, revision and text
        // describe one and the same row.
        out.reducer_action = action != row.end() && action->is_string() ? std::optional(action->get<std::string>()) : std::nullopt;
        auto const revision = row.find("reducer_revision");
        out.reducer_revision = revision != row.end() && revision->is_number_unsigned() ? std::optional(revision->get<std::uint64_t>())
                                                                                         : std::nullopt;
    }
    return out;
}

} // namespace

// ---- Public helpers ----

std::size_t replay_chunk_samples(std::uint32_t sample_rate)
{
    // 16000 Hz gives 1600 samples and 11025 Hz gives 1103, since 1102.5 rounds away from zero.
    // Rates below 5 Hz would round to 0; the floor of 1 keeps the feeding loop moving.
    return std::max<std::size_t>(static_cast<std::size_t>(std::llround(static_cast<double>(sample_rate) * 0.1)), 1);
}

Result<ReplayAudio> load_replay_audio(fs::path const& path, fs::path const& lease_root)
{
    auto archive = TRY(read_recorder_archive(path));
    ReplayAudio out;
    if (archive) {
        out = std::move(*archive);
    } else {
        auto decoded = audio::load_audio_file(path, lease_root, max_take_samples);
        if (!decoded)
            return err(std::move(decoded.error()).context("load replay audio failed"));
        out.samples = std::move(decoded->samples);
        out.sample_rate = decoded->sample_rate;
    }
    // Checked after both paths, because an empty replay would start no session and still count as
    // a success further on.
    if (out.samples.empty())
        return err(ErrorKind::invalid_argument, "replay audio contains no samples");
    return out;
}

// Unsigned arithmetic wraps modulo 2^32, as the hash requires. Reading the bytes as unsigned char
// matters above 127: a signed 0xE9 would be sign-extended and flip the upper 24 bits as well. An
// empty string gives the offset basis.
std::uint32_t fnv1a32(std::string_view bytes)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

// Take "take-0042" with the ledger on and run 2 becomes "replay-take-0042-lon-r2". The same
// request gives the same id, so two such runs queue on one lock; the random fallback id differs on
// each call.
std::string replay_session_id(std::optional<std::string> const& session_id, std::optional<bool> ledger,
    std::optional<std::string> const& device, std::uint32_t run)
{
    std::vector<std::string> tags;
    if (ledger)
        tags.emplace_back(*ledger ? "lon" : "loff");
    // Keeps the low 24 bits, which is what makes the tag exactly six hex digits.
    if (device)
        tags.push_back(fmt::format("d{:06x}", fnv1a32(*device) & 0xFFFFFFu));
    std::string suffix;
    for (auto const& tag : tags)
        suffix += "-" + tag;
    if (session_id) {
        auto candidate = fmt::format("replay-{}{}-r{}", *session_id, suffix, run);
        if (valid_session_name(candidate))
            return candidate;
    }
    return fmt::format("replay-{}", uuid_v4());
}

Result<std::vector<fs::path>> session_sidecars(fs::path const& config_dir, std::string_view session_id)
{
    std::vector<fs::path> out;
    auto const sessions = config_dir / "sessions";
    std::error_code ec;
    fs::directory_iterator it(sessions, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            return out;
        return errno_error(fmt::format("read {}", sessions.string()), ec.value());
    }
    // The dot belongs to the prefix: without it the id "replay-x-r1" would also match the files of
    // "replay-x-r10".
    auto const prefix = std::string(session_id) + ".";
    for (auto const& entry : it) {
        auto const name = entry.path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::error_code type_ec;
        // symlink_status does not follow links, so a link to a regular file is left out, as are
        // directories. A file that disappeared since the listing is skipped as well.
        if (entry.symlink_status(type_ec).type() != fs::file_type::regular || type_ec)
            continue;
        out.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the order of the moves repeatable.
    std::ranges::sort(out);
    return out;
}

// Starts the session, feeds it from the calling thread and then joins it, so the call lasts about
// as long as the audio. Once the task runs, both a refused feed and a finished one go through the
// join before returning; no session is left running behind the caller.
Result<void> replay_buffered_engine_session(streaming::LiveSessionInputs inputs, std::vector<float> samples,
    runtime::RuntimeHandle const& runtime, ReplayOptions const& options)
{
    if (samples.empty())
        return {};
    // The chunk length and the rate are read here because `inputs` is moved into the session
    // before the loop uses them. The floor of 1 protects the division in the pause.
    auto const chunk = replay_chunk_samples(inputs.native_rate);
    std::size_t const rate = std::max<std::uint32_t>(inputs.native_rate, 1);
    auto [sender, receiver] = audio::make_pcm_channel(chunk_channel_capacity);
    inputs.feed = receiver;
    // Drops this function's own hold on the receiving end, so that the feeding loop keeps nothing
    // but the sender.
    receiver.reset();

    // The production session task: the session's own replay card first (on
    // the blocking pool, not waited for), then the live session to its end.
    auto card_executor = [runtime](std::function<void()> job) {
        // If the pool refuses the job, the card is not written and the replay goes on without it.
        if (auto posted = runtime.spawn_blocking(std::move(job)); posted)
            posted->detach();
    };
    auto config_dir = resolved_config_dir(options);
    // Has to come before the next statement, which moves `inputs` away.
    replay_card::record(inputs,
        { .executor = card_executor, .config_dir = [config_dir] { return config_dir; }, .now = {} });
    // Started before the first chunk is sent: the channel has room for eight, so a longer take
    // needs the session draining it meanwhile.
    auto task = runtime.spawn(streaming::apple_stream_transcription_session(std::move(inputs), options.session));
    if (!task)
        return err(ErrorKind::unavailable, "Transcription session join error: {}", task.error().message);

    auto const pause = options.pause ? options.pause : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    auto const started = std::chrono::steady_clock::now();
    bool refused = false;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        // The last chunk takes what is left. 4000 samples at 16 kHz go out as 1600, 1600 and 800
        // and are held for 100, 100 and 50 ms.
        auto const n = std::min(chunk, samples.size() - at);
        if (!sender.send(audio::PcmBlock(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
            // Leaves the loop rather than the function, so that the session is still joined before
            // the error is returned.
            refused = true;
            break;
        }
        // As long as the chunk lasts: a short last chunk is not held a whole 100 ms.
        pause(std::chrono::milliseconds((n * 1000 + rate / 2) / rate));
    }
    { auto released = std::move(samples); }
    { auto closing = std::move(sender); }
    auto const fed = std::chrono::steady_clock::now();
    // By now the scoped moves above have freed the samples and closed the sender. Joining with the
    // sender still open would wait on a session that still expects audio.
    auto joined = task->join_blocking();
    // Tested before the join result: when the feed was refused, that is the error reported even if
    // the task failed too.
    if (refused)
        return err(ErrorKind::unavailable, "Transcription session dropped channel");
    if (!joined)
        return err(ErrorKind::unavailable, "Transcription session join error: {}", joined.error().text);
    auto const ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    log::debug(log_target, "buffered live replay timing feed_ms={} total_ms={}", ms(fed - started), ms(std::chrono::steady_clock::now() - started));
    return {};
}

// The weak pointer does not add to the count it watches. The count is tested before the deadline,
// so a sink already down to one holder passes even with a limit of zero, and a count of zero
// passes too. A wait can overrun the limit by about one `poll`.
Result<void> wait_sole_holder(std::weak_ptr<void const> const& shared, std::chrono::steady_clock::duration limit,
    std::chrono::milliseconds poll)
{
    auto const now = std::chrono::steady_clock::now();
    // A limit past the clock's range waits as long as the clock can count.
    auto const deadline = limit > std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max() : now + limit;
    while (shared.use_count() > 1) {
        if (std::chrono::steady_clock::now() >= deadline)
            return err(ErrorKind::timeout, "replay sink still shared after the retained formatter deadline");
        std::this_thread::sleep_for(poll);
    }
    return {};
}

Result<RecordedTakeReplay> replay_recorded_take(RecordedTakeRequest request, runtime::RuntimeHandle const& runtime, ReplayOptions const& options)
{
    auto const config_dir = resolved_config_dir(options);
    // Kept until the function returns: the archive handed to the session names this path, and the
    // session may still read it while it stops.
    auto leased = audio::AudioReadLease::acquire_for_path(config_dir, request.audio);
    if (!leased)
        return err(leased.error().kind(), "acquire replay audio input lease failed");

    // 1. Audio.
    auto audio = TRY(load_replay_audio(leased->path, config_dir));
    // 2–3. Settings and input receipts.
    auto prepared = TRY(prepare_inputs(request, audio));
    auto const& snapshot = prepared.snapshot;
    // 4–5. Identity.
    auto const session_id = replay_session_id(request.session_id, request.ledger, request.device, request.run);
    // The archive, the sink, the session and the truth card all have to use this one value, since
    // the ledger is observed by session id and epoch together.
    std::uint64_t const capture_epoch = request.card ? request.card->capture_epoch : 1;

    // 6–7. Session config.
    auto ledger = std::make_shared<ledger::SharedLedger>();
    streaming::LiveSessionInputs inputs;
    inputs.session_id = session_id;
    inputs.capture_epoch = capture_epoch;
    inputs.native_rate = audio.sample_rate;
    // An unknown device is passed on as an empty name.
    inputs.device_name = prepared.device.value_or("");
    inputs.language = prepared.language;
    inputs.layer1 = std::move(prepared.layer1);
    inputs.utterance_silence_sec = prepared.utterance_silence_sec;
    inputs.capture_turn = prepared.capture_turn;
    inputs.snapshot = streaming::snapshot_take_settings(snapshot);
    inputs.ledger = ledger;
    // The result is put into the channel before the session starts, so it is there when the
    // session asks for it. It carries the replay's id and epoch, not the take's id, and the sample
    // count is read while `audio.samples` still owns the data; the feeding call moves it out.
    if (prepared.terminal_archive) {
        auto [archive_sender, archive_receiver] = streaming::make_channel<streaming::FinalizedArchiveResult>();
        archive_sender->send(streaming::FinalizedPcmArchive { session_id, leased->path, capture_epoch, audio.samples.size(), audio.sample_rate });
        inputs.finalized_archive = std::move(archive_receiver);
    }

    // 8. Evidence directory.
    auto evidence = prepare_evidence(config_dir, session_id);
    // Reached after the audio and settings are resolved, so a take refused earlier leaves no
    // directory behind. Once the evidence exists, leaving the function by any path collects the
    // sidecars and frees the lock.
    if (!evidence)
        return err(evidence.error().kind(), "prepare replay evidence failed: {}", io_kind(evidence.error()));
    auto const evidence_dir = (*evidence)->dir();

    // 9. Transcript bus.
    bool const agent_channel = prepared.capture_turn == streaming::CaptureTurnIntent::AgentChannel;
    auto const bus_path = evidence_dir / "transcript-events.jsonl";
    presentation::TranscriptSession bus_session { session_id, agent_channel ? std::optional<std::string>("replay") : std::nullopt, false,
        false, agent_channel, presentation::TranscriptMode::Dictation };
    auto bus = presentation::TranscriptBus::open_with_path(bus_session, bus_path);
    // The run's text is read back from this file, so a bus that does not persist has nothing to
    // offer and is treated as a failure.
    if (!bus->persistence_enabled())
        return err(ErrorKind::unavailable, "open the replay transcript bus failed");
    bus->publish_started();

    // 10. Emitter and sink.
    presentation::PresentationEmitter::Options presentation;
    presentation.bus = bus;
    presentation.ledger = ledger;
    // The settings' pause is held to 0.3 to 2.0 s: 0.1 becomes 0.3 and 5 becomes 2.0. An
    // agent-channel take keeps the emitter's default.
    if (!agent_channel)
        presentation.sentence_pause_sec = std::clamp(static_cast<float>(snapshot->config.light_plus_sentence_pause_sec), 0.3f, 2.0f);
    presentation.seal_ledger_enabled = snapshot->seal_ledger_enabled();
    presentation.apple_live_enabled = snapshot->apple_live_enabled();
    presentation.runtime = runtime;
    auto emitter = presentation::PresentationEmitter::create(std::move(presentation));
    auto sink = std::make_shared<RecordedTakeSink>(emitter);
    // Announced before the session starts, ahead of the first event it can send.
    sink->on_capture_opened(session_id, capture_epoch);
    inputs.event_sink = sink;

    // 11. The session at live pace.
    auto const started = std::chrono::steady_clock::now();
    TRY(replay_buffered_engine_session(std::move(inputs), std::move(audio.samples), runtime, options));
    // Taken before the settle step, so `elapsed_seconds` covers feeding and joining but not the
    // wait for the sink or the reading of the bus. A 60 s take whose session needs 63 s is at 1.05
    // times live pace.
    auto const elapsed = std::chrono::steady_clock::now() - started;

    // 12. Settle: every lane lets go of the sink within the retained formatter deadline.
    TRY(wait_sole_holder(sink, streaming::retained_formatter_deadline(snapshot->formatter.attempt_timeout), options.settle_poll));

    // 13. Finish the emitter and release the bus.
    sink->finish();
    // The replayed session ends on its bus as a recording's does, so a reader
    // of the evidence sees a closed session rather than one cut off.
    auto const committed = emitter->with_reducer([](presentation::TranscriptReducer& r) { return r.committed_rendered_text(); });
    // The text was read from the reducer after `finish` had waited for the outstanding paints,
    // through the emitter pointer this function still holds. The delivery is marked unattempted
    // because a replay hands its text to no application.
    bus->publish_ended_with_delivery_text(presentation::TranscriptSessionEndReason::Completed, false,
        presentation::TranscriptDelivery::Unattempted, committed);
    auto warning_codes = sink->warning_codes();
    // The emitter was built with the bus, so it is let go first. All three go before the file is
    // read, which leaves this function no writer on it.
    sink.reset();
    emitter.reset();
    bus.reset();

    // 14. The bus and the sidecars.
    auto bus_text = read_file_bounded(bus_path, bus_read_limit, FollowLinks::no);
    if (!bus_text)
        return err(bus_text.error().kind(), "read the replay transcript bus failed");
    // Collected here and not just in the destructor, so that a failed move fails the run; the
    // destructor's later pass can merely log one.
    if (auto moved = (*evidence)->collect_session_sidecars(); !moved)
        return err(moved.error().kind(), "collect replay evidence failed: {}", io_kind(moved.error()));

    // 15. Document rows.
    auto rows = document_rows(*bus_text, session_id);

    // 16. Truth card.
    auto truth = ledger->with_lock([&](ledger::AcousticLedger const& l) { return take_truth::TakeTruth::observe_ledger(l, session_id, capture_epoch); });
    // The .wav path is just an argument for the sidecar; this function writes no audio there.
    TRY_CONTEXT(take_truth::write_truth_sidecar(evidence_dir / (session_id + ".wav"), truth), "write the replay truth card");

    RecordedTakeReplay out;
    out.run.run = request.run;
    out.run.session_id = session_id;
    // A take that left no qualifying row is still a successful run, with an empty text and
    // `document_rows` at 0.
    out.run.text = std::move(rows.text);
    out.run.reducer_action = std::move(rows.reducer_action);
    out.run.reducer_revision = rows.reducer_revision;
    out.run.document_rows = rows.count;
    out.run.elapsed_seconds = std::chrono::duration<double>(elapsed).count();
    out.run.evidence_dir = evidence_dir;
    out.inputs = std::move(prepared.receipts);
    if (request.card)
        out.recorded_build = request.card->build;
    out.run.warning_codes = std::move(warning_codes);
    return out;
}

Result<std::string> project_ledger_text(ledger::SharedLedger& shared, std::vector<pipeline::EngineEvent> const& events)
{
    // With the seal ledger on, the reducer's direct mode is disabled, so the second flag has no
    // direct text to let through.
    return project_document_text(shared, events, { .seal_ledger_enabled = true, .apple_live_enabled = true });
}

Result<std::string> project_document_text(ledger::SharedLedger& shared, std::vector<pipeline::EngineEvent> const& events,
    DocumentModes modes)
{
    // The ledger stays locked for the whole projection, because the mutation and label steps below
    // take a reference to it.
    auto candidate = shared.with_lock([&](ledger::AcousticLedger& ledger) {
        presentation::TranscriptReducer reducer;
        // The emitter's reducer as the session's settings configure it.
        reducer.set_direct_mode_disabled(modes.seal_ledger_enabled);
        reducer.set_apple_direct_allowed(modes.apple_live_enabled);
        std::optional<std::string> text;
        // Events are applied in the order they were collected, and a step that returns nothing
        // leaves the text as it was. The result is the last rendering, not the longest one or a
        // joined one.
        for (auto const& event : events) {
            if (auto const* direct = event.get_if<pipeline::events::DirectTranscript>()) {
                if (auto step = reducer.apply_direct_transcript(direct->identity, direct->text, direct->mode == 1))
                    text = step->rendered_text;
            } else if (auto const* end = event.get_if<pipeline::events::DirectTranscriptEnd>()) {
                if (auto step = reducer.apply_direct_transcript_end(end->session_id, end->capture_epoch))
                    text = step->rendered_text;
            } else if (auto const* mutation = event.get_if<pipeline::events::LedgerMutation>()) {
                if (auto step = reducer.apply_ledger_mutation(ledger, mutation->identity, mutation->receipt))
                    text = step->rendered_text;
            } else if (auto const* seal = event.get_if<pipeline::events::LedgerSeal>()) {
                if (auto step = reducer.apply_ledger_seal(seal->receipt))
                    text = step->rendered_text;
            } else if (auto const* label = event.get_if<pipeline::events::OccurrenceLabel>()) {
                // The proposal's own result is not read, so a label can change the text just
                // through the rendering of a later step.
                reducer.apply_occurrence_label_proposal(ledger, presentation::LabelProposal { label->proposal });
            }
        }
        return text;
    });
    // Covers both cases: no step rendered anything, or the last rendering was blank. An earlier
    // visible text does not rescue a blank last one.
    if (!candidate || std::ranges::all_of(*candidate, [](unsigned char c) { return std::isspace(c) != 0; }))
        return err(ErrorKind::invalid_argument, "production ledger projection produced no deliverable text");
    return std::move(*candidate);
}

Result<ProductionOverlayReplay> replay_overlay_recording(fs::path const& audio_path, config::UserSettings const& settings,
    std::optional<std::string> language, bool final_pass, runtime::RuntimeHandle const& runtime, ReplayOptions const& options)
{
    auto const config_dir = resolved_config_dir(options);
    auto leased = audio::AudioReadLease::acquire_for_path(config_dir, audio_path);
    if (!leased)
        return err(leased.error().kind(), "acquire replay audio input lease failed");
    // Uses the general decoder for all files, recorder archives included, and hands no finalized
    // archive to the session.
    auto decoded = audio::load_audio_file(leased->path, config_dir, max_take_samples);
    if (!decoded)
        return err(std::move(decoded.error()).context("load replay audio failed"));
    if (decoded->samples.empty())
        return err(ErrorKind::invalid_argument, "replay WAV contains no samples");

    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot)
        return err(ErrorKind::unavailable, "runtime settings snapshot refused: no snapshot");
    if (auto admitted = config::settings_snapshot_validation::admit(*snapshot); !admitted)
        return err(ErrorKind::invalid_argument, "runtime settings snapshot refused: {}", admitted.error().to_string());
    auto ledger = std::make_shared<ledger::SharedLedger>();
    auto decision = asr_session::layer1_decision(*snapshot);
    ProductionOverlayReplay out;
    // Read before the decision is moved into the inputs below.
    out.layer1_provider_armed = decision.is_armed();

    auto collector = std::make_shared<pipeline::SessionEventCollector>();
    streaming::LiveSessionInputs inputs;
    inputs.session_id = uuid_v4();
    inputs.capture_epoch = 1;
    inputs.native_rate = decoded->sample_rate;
    inputs.language = std::move(language);
    inputs.layer1 = std::move(decision);
    inputs.utterance_silence_sec = overlay_silence_threshold(settings.toggle_silence_sec);
    inputs.capture_turn = streaming::CaptureTurnIntent::HandsFree;
    inputs.snapshot = streaming::snapshot_take_settings(snapshot);
    inputs.ledger = ledger;
    inputs.event_sink = collector;
    // Copied because `inputs` is moved into the session and the final pass further down still
    // needs the language.
    auto const language_hint = inputs.language;
    TRY(replay_buffered_engine_session(std::move(inputs), std::move(decoded->samples), runtime, options));
    out.events = collector->events();
    // A session whose worker failed ends normally, but what it said up to the
    // failure is a take cut short, not the take's transcript.
    for (auto const& event : out.events)
        if (auto const* none = event.get_if<pipeline::events::NoSpeech>(); none && streaming::is_live_worker_failure(none->reason))
            return err(ErrorKind::unavailable, "live session worker failed: {}", none->reason);

    // With the seal ledger off (the default) the session publishes the
    // recogniser's words directly, as a recording's document shows them.
    auto text = TRY(project_document_text(*ledger, out.events,
        { .seal_ledger_enabled = snapshot->seal_ledger_enabled(), .apple_live_enabled = snapshot->apple_live_enabled() }));
    // The live, adjudicated and delivered texts are the same projection: the final pass below
    // replaces none of them.
    out.live_text = text;
    out.adjudicated_text = text;
    out.delivered_text = std::move(text);
    out.adjudication_source = "ledger_projection";
    out.serving_lane = "live_apple";

    out.final_pass_requested = final_pass;
    // Without a request the pass counts as skipped and "not_attempted". With one, the status is
    // set just when the pass was skipped with a reason, so a pass that ran leaves it empty.
    if (!final_pass) {
        out.final_pass_status = "not_attempted";
        out.final_pass_skipped = true;
    } else {
        if (apple_stt::default_engine())
            log::info(log_target, "file final-pass forced to Whisper (Apple is live-only; SFSpeechURL is not final)");
        // The callback accepts the segments and discards them, and the verdict is read just for
        // its skip record. The language view points into `language_hint`, which outlives the call.
        auto verdict = stt::transcribe_file_verdict_observed(leased->path, language_hint ? std::optional<std::string_view>(*language_hint) : std::nullopt,
            [](std::span<pipeline::TranscriptSegment const>) -> Result<void> { return {}; });
        // A failed file pass fails the whole replay, although the live text is ready by then.
        if (!verdict)
            return err(ErrorKind::unavailable, "production local final pass failed");
        out.final_pass_attempted = true;
        if (verdict->skipped_final_pass) {
            out.final_pass_skipped = true;
            if (!verdict->skipped_final_pass->reason.empty())
                out.final_pass_status = verdict->skipped_final_pass->reason;
        }
    }
    out.counts = count_final_windows(out.events);
    return out;
}

// Counts in one pass. Finals with the ids 7, 7 and 8 give three finals, two unique ids and one
// repeated.
FinalWindowCounts count_final_windows(std::vector<pipeline::EngineEvent> const& events)
{
    FinalWindowCounts out;
    std::unordered_set<std::uint64_t> ids;
    std::vector<std::pair<float, float>> windows;
    for (auto const& event : events) {
        if (auto const* final = event.get_if<pipeline::events::UtteranceFinal>()) {
            ++out.final_count;
            if (!ids.insert(final->utterance_id).second)
                ++out.repeated_final_id_count;
            // The final has been counted by now; without segments it just has no window to
            // compare.
            if (final->segments.empty())
                continue;
            float const start = final->segments.front().start_ts;
            float const end = final->segments.back().end_ts;
            // Drops windows with infinite or NaN bounds and those of zero or negative length, so
            // they are neither tested nor remembered.
            if (!std::isfinite(start) || !std::isfinite(end) || !(end > start))
                continue;
            // Strict comparisons: 0 to 1 s and 1 to 2 s touch without overlapping. A final that
            // overlaps several earlier windows adds one, not one for each.
            if (std::ranges::any_of(windows, [&](auto const& w) { return start < w.second && end > w.first; }))
                ++out.overlapping_final_window_count;
            windows.emplace_back(start, end);
        } else if (auto const* warning = event.get_if<pipeline::events::Warning>()) {
            // The warning reports an overlap that has been normalized, which the windows compared
            // above may no longer show, so it is counted by its code.
            if (warning->code == "apple_final_window_overlap_normalized")
                ++out.overlapping_final_window_count;
        }
    }
    out.unique_final_id_count = ids.size();
    return out;
}

std::optional<float> overlay_silence_threshold(std::optional<float> toggle_silence_sec)
{
    // 0.5 is kept and 0.49 is dropped. NaN fails the comparison and gives no threshold either.
    if (toggle_silence_sec && *toggle_silence_sec >= 0.5f)
        return toggle_silence_sec;
    return std::nullopt;
}

} // namespace palavo::production_replay
