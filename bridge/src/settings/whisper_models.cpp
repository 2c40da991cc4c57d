/*
 * Lists, downloads, selects and removes on-disk Whisper models for the settings pane. A download
 * runs as a blocking job that reports to an optional shell listener through a C function table and
 * polls it for cancellation. A switch is checked and saved first, then applied to the process-wide
 * WhisperSlot, or left pending while a recording is running. Listing and removing directories both
 * pass along the model in use, as found by active_user_model. Test sources and the recording query
 * are kept in guarded process-wide cells.
 */
#include "settings/whisper_models.h"

#include "blocking_job.h"
#include "palavo/base/guarded.h"


#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/models/catalog.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/whisper/slot.h>

namespace palavo::bridge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::bridge::models";

Guarded<std::optional<models::DownloadSources>>& sources_cell()
{
    // Never deleted, so a download still running at process exit can read it; take_query_cell does
    // the same.
    static auto* cell = new Guarded<std::optional<models::DownloadSources>>;
    return *cell;
}

Guarded<std::function<bool()>>& take_query_cell()
{
    static auto* cell = new Guarded<std::function<bool()>>;
    return *cell;
}

// The conversion can replace bytes that are not valid UTF-8, so the text is for showing and not
// for opening the file again.
std::string display(std::filesystem::path const& path) { return utf8_lossy(path.string()); }

// A variable holding only spaces counts as unset.
bool env_set_not_blank(std::string_view name)
{
    auto value = env_utf8(name);
    return value && !is_blank(*value);
}

// Calls one listener method that returns nothing; a failing status is the shell's fault.
void check_listener_status(PalavoCallStatus& status, std::string_view method)
{
    if (status.code == PALAVO_CALL_SUCCESS)
        return;
    // A failing call may hand back an error buffer, which is released here so that it does not
    // leak; its content is not logged, only the code.
    buffer_release(status.error_buf);
    log::warn(log_target, "whisper download listener {} reported an undeclared status code={}", method, int(status.code));
}

void report_progress(WhisperDownloadListener const& listener, std::string_view file, std::uint64_t done,
    std::optional<std::uint64_t> total)
{
    auto const* table = listener.table();
    // A missing table or an empty slot makes the report a silent no-op; the other listener calls
    // follow the same rule.
    if (!table || !table->on_progress)
        return;
    PalavoCallStatus status { PALAVO_CALL_SUCCESS, {} };
    // The total crosses as a signed number with -1 for unknown. A total of 5000 goes out as 5000,
    // and one above INT64_MAX is capped so that it cannot turn negative and look unknown.
    auto signed_total = total ? static_cast<std::int64_t>(std::min<std::uint64_t>(*total, INT64_MAX)) : std::int64_t(-1);
    table->on_progress(listener.handle(), buffer_from(file), done, signed_total, nullptr, &status);
    check_listener_status(status, "on_progress");
}

void report_complete(WhisperDownloadListener const& listener, std::string const& path)
{
    auto const* table = listener.table();
    if (!table || !table->on_complete)
        return;
    PalavoCallStatus status { PALAVO_CALL_SUCCESS, {} };
    table->on_complete(listener.handle(), buffer_from(std::string_view(path)), nullptr, &status);
    check_listener_status(status, "on_complete");
}

bool listener_cancelled(WhisperDownloadListener const& listener)
{
    auto const* table = listener.table();
    if (!table || !table->is_cancelled)
        return false;
    // Starts at 0, so a listener that returns without writing an answer counts as not cancelled.
    std::int8_t cancelled = 0;
    PalavoCallStatus status { PALAVO_CALL_SUCCESS, {} };
    table->is_cancelled(listener.handle(), &cancelled, &status);
    check_listener_status(status, "is_cancelled");
    // Both conditions are needed: a failed call never cancels the download, whatever it wrote, and
    // a value other than 1 is not a yes.
    return status.code == PALAVO_CALL_SUCCESS && cancelled == 1;
}

// The query is taken by value because a coroutine keeps its parameters in its frame; a reference
// could dangle once the task runs apart from its caller. With no query installed the answer is
// false.
asio::awaitable<bool> query_take_in_progress(std::function<bool()> query) { co_return query ? query() : false; }

// The query runs as its own task on the runtime running the switch; a query
// that fails counts as not recording.
asio::awaitable<bool> take_in_progress()
{
    auto runtime = runtime::current();
    if (!runtime)
        co_return false;
    auto task = runtime->spawn(query_take_in_progress(take_query_cell().get()));
    // Spawning can be refused, which is separate from the task failing later at the join.
    if (!task) {
        log::warn(log_target, "recording state query failed error={:?}", task.error().message);
        co_return false;
    }
    auto joined = co_await task->join();
    if (!joined) {
        log::warn(log_target, "recording state query failed error={:?}", joined.error().text);
        co_return false;
    }
    co_return *joined;
}

} // namespace

std::atomic<PalavoVTablePlWhisperDownloadListener const*>& whisper_download_listener_table()
{
    // Null until the shell's init export stores its table.
    static std::atomic<PalavoVTablePlWhisperDownloadListener const*> table { nullptr };
    return table;
}

void set_whisper_download_sources(std::optional<models::DownloadSources> sources) { sources_cell().set(std::move(sources)); }

void set_take_in_progress_query(std::function<bool()> query) { take_query_cell().set(std::move(query)); }

// The order of the checks is the precedence: with both variables set the answer is
// "env_model_path", and an embedded model hides both.
std::optional<std::string> whisper_selection_override_kind()
{
    if (whisper::is_embedded_available())
        return "embedded";
    if (env_set_not_blank("PALAVO_MODEL_PATH"))
        return "env_model_path";
    if (env_set_not_blank("LOCAL_MODEL"))
        return "env_local_model";
    return std::nullopt;
}

std::optional<std::filesystem::path> active_user_model()
{
    // The model in memory wins over the configured one, since the two can differ while a switch is
    // pending. An embedded model has no path to give and falls through to the configuration.
    auto loaded = whisper::WhisperSlot::process().loaded_model_identity();
    if (loaded && loaded->kind == whisper::ModelIdentity::Kind::Path)
        return loaded->path;
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot)
        return std::nullopt;
    auto const& reference = snapshot->config.local_model;
    // A blank reference is passed as none, not as an empty name.
    auto resolved = models::resolve_runtime_whisper_model_path(
        is_blank(reference) ? std::nullopt : std::optional<std::string_view>(reference));
    if (!resolved)
        return std::nullopt;
    return *resolved;
}

PlWhisperModelCatalog whisper_model_catalog()
{
    PlWhisperModelCatalog catalog;
    // Must come first, because the options and the resolved path are both worked out from it.
    catalog.configured = whisper::configured_model_reference();
    catalog.options = models::whisper_model_options(catalog.configured);
    if (auto resolved = models::resolve_runtime_whisper_model_path(catalog.configured))
        catalog.resolved_path = display(*resolved);
    if (auto loaded = whisper::WhisperSlot::process().loaded_model_identity())
        catalog.loaded = loaded->kind == whisper::ModelIdentity::Kind::Embedded ? std::string("embedded") : display(loaded->path);
    catalog.override_kind = whisper_selection_override_kind();
    return catalog;
}

PlWhisperModelStatus whisper_model_status() { return models::whisper_model_status(); }

asio::awaitable<PlResult<PlWhisperModelStatus>> download_whisper_model(std::shared_ptr<WhisperDownloadListener> listener)
{
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::recording("download_whisper_model join error: no asynchronous runtime"));
    // Read once at the start, so replacing the sources later does not affect a download already
    // running.
    auto sources = sources_cell().get().value_or(models::DownloadSources::defaults());
    // The poll also answers true once the runtime shuts down: quitting waits
    // for one chunk, never for the rest of a large download.
    auto const runtime_handle = *runtime;
    // The job holds its own share of the listener and its own runtime handle, so both outlive this
    // coroutine if it is dropped. The two inner lambdas may capture by reference because they are
    // used within the job's body.
    auto download = [listener, sources = std::move(sources), handle = *runtime] {
        models::DownloadProgress progress = [&listener](std::string_view file, std::uint64_t done, std::optional<std::uint64_t> total) {
            if (listener)
                report_progress(*listener, file, done, total);
        };
        models::DownloadCancelled cancelled = [&listener, &handle] {
            // Shutdown is tested first, so the listener is no longer asked once the runtime is
            // shut down.
            return handle.is_shut_down() || (listener && listener_cancelled(*listener));
        };
        return models::download_default_whisper_model(progress, cancelled, sources);
    };
    auto joined = co_await run_blocking(runtime_handle, std::move(download));
    if (!joined)
        co_return std::unexpected(PlError::recording(fmt::format("download_whisper_model join error: {}", joined.error())));
    // The outer error above means the job did not finish; this inner one is the download's own
    // failure or cancellation, and on_complete is then not called.
    if (!*joined) {
        log::warn(log_target, "whisper model download failed error={:?}", joined->error().to_string());
        co_return std::unexpected(PlError::recording(joined->error().message()));
    }
    // Called from this coroutine after the job has ended, while on_progress is called from inside
    // the job.
    if (listener)
        report_complete(*listener, display(**joined));
    // Queried again after the download, so the answer reflects the files now on disk.
    co_return whisper_model_status();
}

asio::awaitable<PlResult<PlWhisperModelSwitch>> set_local_whisper_model(std::string reference)
{
    // Surrounding whitespace is dropped before an exact match on the id, so " base " finds an
    // option with the id "base" but not "Base".
    std::string const trimmed(trim(reference));
    auto const options = models::whisper_model_options(whisper::configured_model_reference());
    auto row = std::find_if(options.begin(), options.end(), [&](auto const& option) { return option.id == trimmed; });
    if (row == options.end())
        co_return std::unexpected(PlError::config(fmt::format("unknown local Whisper model: {}", trimmed)));
    if (!row->usable)
        co_return std::unexpected(
            PlError::config(fmt::format("{} cannot be selected: {}", trimmed, row->reason.value_or("model bundle is not usable"))));
    // Checked before anything is written, so with an embedded model LOCAL_MODEL stays as it was.
    if (whisper::is_embedded_available())
        co_return std::unexpected(PlError::config("this build embeds Whisper; the on-disk model selection has no effect"));

    // From here on the choice is stored: an error from apply_model_switch below is returned with
    // the new value already saved.
    if (auto saved = config::save_to_env("LOCAL_MODEL", trimmed); !saved)
        co_return std::unexpected(PlError::config(saved.error().to_string()));
    // The slot is left alone here, and both flags false tell the shell that the saved choice is
    // not in effect.
    if (whisper_selection_override_kind())
        co_return PlWhisperModelSwitch { false, false };

    auto& slot = whisper::WhisperSlot::process();
    // Swapping models during a recording is avoided by marking the switch pending, which is
    // reported as such.
    if (co_await take_in_progress()) {
        slot.mark_model_switch_pending();
        co_return PlWhisperModelSwitch { false, true };
    }
    auto applied = slot.apply_model_switch();
    if (!applied)
        co_return std::unexpected(PlError::config(applied.error().to_string()));
    // The slot can still put the switch off by itself, even after the query said no recording; the
    // shell sees the same pending answer.
    if (*applied == whisper::ModelSwitchOutcome::Deferred)
        co_return PlWhisperModelSwitch { false, true };
    co_return PlWhisperModelSwitch { true, false };
}

PlResult<std::vector<PlModelDirectory>> model_directories()
{
    auto listed = models::inspect_model_directories(config::config_dir(), active_user_model());
    if (!listed)
        return std::unexpected(PlError::recording(listed.error().message()));
    return std::move(*listed);
}

PlResult<void> remove_model_directory(std::string const& name)
{
    // The model in use is worked out anew for this call, so a switch made since the listing is
    // taken into account.
    auto removed = models::remove_model_directory(config::config_dir(), name, active_user_model());
    if (!removed)
        return std::unexpected(PlError::recording(removed.error().message()));
    return {};
}

} // namespace palavo::bridge
