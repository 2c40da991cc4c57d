// The Settings pane's view of local Whisper models: the catalog and status of
// the speech engines, the download of the default model with progress and
// cancellation through the shell's listener, a model switch that never
// disturbs a take in progress, and the model directories.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/ffi.h>
#include <palavo/models/download.h>

#include "frame/frame.h"
#include "settings/settings_records.h"

namespace palavo::bridge {

// The registered PlWhisperDownloadListener table (the last registration wins).
std::atomic<PalavoVTablePlWhisperDownloadListener const*>& whisper_download_listener_table();
using WhisperDownloadListener = HostCallback<PalavoVTablePlWhisperDownloadListener>;

// Where downloads come from; in-process tests point it at a loopback server,
// none restores the build's hosts.
void set_whisper_download_sources(std::optional<models::DownloadSources> sources);

// Whether a take owns the engine; answers false until the shared controller
// installs its query. It is run as a task on the application runtime.
void set_take_in_progress_query(std::function<bool()> query);

std::optional<std::string> whisper_selection_override_kind();
std::optional<std::filesystem::path> active_user_model();

PlWhisperModelCatalog whisper_model_catalog();
PlWhisperModelStatus whisper_model_status();
boost::asio::awaitable<PlResult<PlWhisperModelStatus>> download_whisper_model(std::shared_ptr<WhisperDownloadListener> listener);
boost::asio::awaitable<PlResult<PlWhisperModelSwitch>> set_local_whisper_model(std::string reference);
PlResult<std::vector<PlModelDirectory>> model_directories();
PlResult<void> remove_model_directory(std::string const& name);

} // namespace palavo::bridge
