/*
 * Starts and stops the application runtime and readies the transcript journals for use. Shutdown
 * runs replaceable hooks in a fixed order and needs the runtime alive until the recording
 * controller has settled; a failed settlement ends it early with the runtime still up. Storage
 * preparation runs on a blocking pool thread, checks the main bus and the channel journals first,
 * and only then recovers those that have a generations manifest. Hooks and bus services sit in
 * guarded process-wide slots and are copied out before use.
 */
#include "lifecycle.h"

#include <set>
#include <system_error>

#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/controller/stt_prewarm.h>
#include <palavo/hotkeys/listener.h>
#include <palavo/os/desktop.h>
#include <palavo/presentation/bus_compaction.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/speech/playback.h>
#include <palavo/whisper/slot.h>

#include "frame/frame.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge";
// A channel storage folder with more entries than this is refused, not listed.
constexpr std::size_t max_channel_entries = 65536;

// Filled with the hotkey step when first used, so shutdown stops the listener even if no module
// installed a hook.
Guarded<ShutdownHooks>& hooks()
{
    // The hotkey step is the process-wide listener's own shutdown; the others
    // are installed by their modules.
    static auto* slot = [] {
        auto* made = new Guarded<ShutdownHooks>();
        made->set(ShutdownHooks { .shutdown_hotkey_manager = hotkeys::shutdown_global_hotkey_manager });
        return made;
    }();
    return *slot;
}

// Starts with the presentation library's functions. The compaction wrapper drops the success
// value, since callers only need to know whether it failed.
Guarded<TranscriptBusServices>& bus_services()
{
    static auto* slot = [] {
        auto* made = new Guarded<TranscriptBusServices>();
        made->set(TranscriptBusServices {
            .transcript_bus_path = presentation::transcript_bus_path,
            .recover_device_number = presentation::generation::recover_device_number,
            .compact_bus_if_enabled = [](fs::path const& bus, std::string_view trigger) -> Result<void> {
                auto compacted = presentation::compaction::compact_bus_if_enabled(bus, trigger);
                if (!compacted)
                    return std::unexpected(std::move(compacted.error()));
                return {};
            },
        });
        return made;
    }();
    return *slot;
}

Error io_error(std::error_code const& code, fs::path const& path)
{
    // Keeps the system's number next to the kind: on Linux, code 13 (EACCES) gives
    // permission_denied with 13, while codes of other kinds become io.
    return Error(fmt::format("{}: {}", path.string(), code.message()), code == std::errc::permission_denied ? ErrorKind::permission_denied : ErrorKind::io,
        code.value());
}

// The path's own type (no link followed); none when it does not exist.
Result<std::optional<fs::file_type>> own_type(fs::path const& path)
{
    std::error_code code;
    auto status = fs::symlink_status(path, code);
    if (code) {
        // A missing path can show up as this error code or as the type not_found below; both give
        // an empty result instead of an error.
        if (code == std::errc::no_such_file_or_directory)
            return std::optional<fs::file_type>();
        return std::unexpected(io_error(code, path));
    }
    if (status.type() == fs::file_type::not_found)
        return std::optional<fs::file_type>();
    return std::optional<fs::file_type>(status.type());
}

// Appends to the file name without a separator: channel-3.jsonl gives
// channel-3.jsonl.generations.json. That name ends in .json, so the channel scan below does not
// take a manifest for a journal.
fs::path manifest_of(fs::path const& journal)
{
    auto manifest = journal;
    manifest += ".generations.json";
    return manifest;
}

} // namespace

// Replaces the whole set, including the default hotkey step and hooks installed one by one before.
// The two setters below change a single member and leave the others alone.
void set_shutdown_hooks(ShutdownHooks value)
{
    hooks().set(std::move(value));
}

void set_cancel_account_login_hook(std::function<void()> hook)
{
    hooks().with([&](ShutdownHooks& current) { current.cancel_account_login = std::move(hook); });
}

void set_settle_controller_hook(std::function<std::optional<boost::asio::awaitable<PlResult<void>>>()> hook)
{
    hooks().with([&](ShutdownHooks& current) { current.settle_controller = std::move(hook); });
}

void set_transcript_bus_services(TranscriptBusServices services)
{
    bus_services().set(std::move(services));
}

TranscriptBusServices transcript_bus_services()
{
    return bus_services().get();
}

PlResult<PlApplicationRuntimeSnapshot> start_application_runtime()
{
    // Looks up the services when it runs, so replacements set before the start are used. A failed
    // compaction is logged and does not stop the start.
    auto compaction = [] {
        auto services = transcript_bus_services();
        auto compacted = services.compact_bus_if_enabled(services.transcript_bus_path(), "startup");
        if (!compacted)
            log::warn(log_target, "startup bus compaction unavailable error={:?}", compacted.error().to_string());
    };
    auto started = application_runtime().start_with_compaction(compaction);
    if (!started)
        return std::unexpected(from_runtime_failure(started.error()));
    return *started;
}

PlResult<PlApplicationRuntimeSnapshot> shutdown_application_runtime()
{
    // Works on a copy, so no hook runs inside the guard and a hook may itself install another.
    ShutdownHooks current = hooks().get();
    if (current.cancel_account_login)
        current.cancel_account_login();
    llm::speech::playback::stop();
    // Set before the hotkey listener stops and before the settlement, so a controller fetched from
    // here on is told to refuse capture. It stays set when the settlement fails.
    CAPTURE_SHUTDOWN.store(true, std::memory_order_release);
    if (current.shutdown_hotkey_manager)
        current.shutdown_hotkey_manager();
    if (current.settle_controller) {
        // The hook returns nothing when there is no controller to settle.
        if (auto settlement = current.settle_controller()) {
            // There are two layers of failure: the outer one means that the runtime could not run
            // the settlement, the inner one is the settlement's own refusal. Either returns before
            // the capture gate is cleared and the runtime stopped.
            auto settled = application_runtime().block_on(std::move(*settlement));
            if (!settled)
                return std::unexpected(from_runtime_failure(settled.error()));
            if (!*settled)
                return std::unexpected(settled->error());
        }
    }
    CAPTURE_OWNER.store(false, std::memory_order_release);
    // After the last take's paste: its restore runs and is joined, and the
    // user's clipboard goes to the clipboard manager before this process does.
    os::settle_desktop_for_shutdown();
    // A warm-up still loading an engine ends before the runtime it may use
    // and before the unused model is let go.
    controller::finish_stt_prewarms();
    // The result is kept and returned at the end, so the model is unloaded whatever the stop
    // reported.
    auto stopped = application_runtime().shutdown();
    // No transcription can run without the runtime: the model's compute
    // threads end with it instead of idling until the process exits.
    whisper::WhisperSlot::process().unload_unused();
    return stopped;
}

PlApplicationRuntimeSnapshot application_runtime_snapshot() { return application_runtime().snapshot(); }

PlResult<void> configure_embedded_runtime(std::string const& data_directory, std::string const& keychain_service)
{
    // The host is created first and made the process's configuration only if that succeeded, so a
    // refused directory or service name configures nothing.
    auto host = config::RuntimeHost::create(fs::path(data_directory), keychain_service);
    if (!host)
        return std::unexpected(from_general_error(host.error()));
    auto configured = config::runtime_host::configure(*host);
    if (!configured)
        return std::unexpected(from_general_error(configured.error()));
    return {};
}

std::string agent_conversation_bus_path() { return utf8_lossy(transcript_bus_services().transcript_bus_path().string()); }

boost::asio::awaitable<PlResult<bool>> prepare_transcript_storage()
{
    auto services = transcript_bus_services();
    auto bus = services.transcript_bus_path();
    auto home = config::bridge_home();
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::recording("application runtime is not running"));
    // The closure owns copies of the paths and the recovery function, so the pool thread does not
    // depend on this coroutine's frame.
    auto job = runtime->spawn_blocking([bus, home, recover = services.recover_device_number] {
        return prepare_transcript_storage_at(bus, home, recover);
    });
    if (!job)
        co_return std::unexpected(PlError::recording(job.error().message));
    // The storage pass is the task's last step: it finishes on the pool
    // thread that ran the pass, and the shell's continuation is called there.
    auto joined = co_await job->join_tail();
    if (!joined)
        co_return std::unexpected(PlError::recording(runtime::join_error(joined.error()).message));
    // Third failure layer: the job was spawned and joined, but the storage pass itself returned an
    // error.
    if (!*joined)
        co_return std::unexpected(PlError::recording(fmt::format("Transcript storage unavailable: {}", joined->error().to_string())));
    co_return **joined;
}

Result<bool> prepare_transcript_storage_at(fs::path const& bus_path, fs::path const& bridge_home,
    std::function<Result<bool>(fs::path const&)> const& recover)
{
    // A set, so recovery goes through the journals in path order and each path once.
    std::set<fs::path> journals;

    // A missing bus is accepted; an existing one must be a regular file itself, so a symbolic link
    // is refused even if it points to one.
    auto bus_type = TRY(own_type(bus_path));
    if (bus_type && *bus_type != fs::file_type::regular)
        return err(ErrorKind::io, "Transcript storage is not a regular file: {}", bus_path.string());
    auto bus_manifest = manifest_of(bus_path);
    auto manifest_type = TRY(own_type(bus_manifest));
    if (manifest_type && *manifest_type != fs::file_type::regular)
        return err(ErrorKind::io, "Transcript storage is not a regular file: {}", bus_manifest.string());
    // The manifest alone decides. A bus without one is left out of recovery, and a manifest whose
    // bus is missing still puts the bus path on the list.
    if (manifest_type)
        journals.insert(bus_path);

    auto buses = bridge_home / "buses";
    auto buses_type = TRY(own_type(buses));
    // A missing folder just means that there are no channel journals.
    if (buses_type) {
        if (*buses_type != fs::file_type::directory)
            return err(ErrorKind::io, "Channel storage is not a directory: {}", buses.string());
        std::error_code code;
        fs::directory_iterator entries(buses, code);
        if (code)
            return std::unexpected(io_error(code, buses));
        std::size_t seen = 0;
        for (auto it = entries; it != fs::directory_iterator(); it.increment(code)) {
            if (code)
                return std::unexpected(io_error(code, buses));
            // Every entry counts, including those skipped below: 65536 entries pass and the next
            // one is refused.
            if (++seen > max_channel_entries)
                return err(ErrorKind::too_large, "Channel storage holds more than {} entries: {}", max_channel_entries, buses.string());
            auto const& entry = *it;
            auto name = entry.path().filename().string();
            // Other files in the folder are ignored, not refused. The UTF-8 test comes first, so a
            // name that is not valid text is skipped as well.
            if (!is_valid_utf8(name) || !name.starts_with("channel-") || !name.ends_with(".jsonl"))
                continue;
            auto manifest = manifest_of(entry.path());
            auto entry_manifest_type = TRY(own_type(manifest));
            // A channel journal without a manifest is skipped before its own type is looked at, so
            // only managed journals can cause the error below.
            if (!entry_manifest_type)
                continue;
            auto journal_status = entry.symlink_status(code);
            if (code)
                return std::unexpected(io_error(code, entry.path()));
            if (*entry_manifest_type != fs::file_type::regular || journal_status.type() != fs::file_type::regular)
                return err(ErrorKind::io, "Managed channel storage is not a regular file: {}", entry.path().string());
            journals.insert(entry.path());
        }
        // A failing increment turns the iterator into the end iterator, so the loop just stops.
        // Without this check a partly read folder would pass as complete.
        if (code)
            return std::unexpected(io_error(code, buses));
    }

    // Recovery begins only after every check has passed, so a bad entry is reported before any
    // journal is touched.
    bool recovered = false;
    for (auto const& journal : journals) {
        auto result = recover(journal);
        // The first failure ends the pass; journals handled earlier keep their recovery. The path
        // is put in front of the message, and kind and system number are passed on.
        if (!result)
            return std::unexpected(Error(fmt::format("{}: {}", journal.string(), result.error().to_string()), result.error().kind(),
                result.error().os_error()));
        // True once at least one journal reported true: results false, true, false give true. The
        // call above does not depend on this flag, so the remaining journals are still processed.
        recovered = recovered || *result;
    }
    return recovered;
}

} // namespace palavo::bridge
