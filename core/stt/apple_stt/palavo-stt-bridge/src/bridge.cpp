#include <palavo/stt_bridge/accumulator.h>
#include <palavo/stt_bridge/analyzers.h>
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/stt_bridge/bridge.h>
#include <palavo/stt_bridge/buffer_windows.h>
#include <palavo/stt_bridge/file_recognition.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/settle.h>
#include <palavo/stt_bridge/stream.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace palavo::stt_bridge {

void BridgeContext::after(double seconds, std::function<void()> action) const
{
    if (scheduler)
        scheduler(seconds, std::move(action));
    else
        run_after(seconds, std::move(action));
}

std::mutex& output_lock()
{
    static std::mutex lock;
    return lock;
}

namespace {

BridgeResponse recognition_answer(BridgeContext& context, TranscriptionPayload const& payload, bool with_processed_seconds)
{
    BridgeResponse response;
    response.ok = true;
    response.status = "ok";
    response.text = payload.text;
    response.segments = payload.segments;
    response.locale_supported = true;
    response.locale_installed = true;
    response.backend = payload.backend;
    response.speech_auth = current_auth_text(context);
    if (with_processed_seconds)
        response.processed_audio_seconds = payload.processed_audio_seconds;
    return response;
}

// A payload cut short by a failure keeps its text and segments, and says so.
void mark_cut_short(BridgeResponse& response, std::optional<std::string> const& failure)
{
    if (!failure)
        return;
    response.ok = false;
    response.status = "error";
    response.error = *failure;
}

bool usable_path(std::optional<std::string> const& path)
{
    return path && !path->empty();
}

BridgeResult<BridgeResponse> handle_transcribe(BridgeContext& context, BridgeRequest const& request)
{
    if (!usable_path(request.audio_path))
        return fail(BridgeError::missing_audio_path());
    if (!request.deadline_policy)
        return fail(BridgeError::runtime("transcribe requires deadline_policy"));
    auto policy = *request.deadline_policy;
    auto audio = RequestAudio::at(*request.audio_path);
    BridgeResult<TranscriptionPayload> payload;
    if (!request.backend) {
        payload = transcribe_file(context, *audio, request.locale, policy);
    } else if (*request.backend == "dictation_transcriber") {
        auto lane = transcribe_with_dictation_transcriber_if_armed(context, *audio, request.locale, policy == DeadlinePolicy::whole_file);
        if (!lane)
            return fail(lane.error());
        if (!*lane)
            return fail(BridgeError::runtime("dictation_transcriber_unavailable: lane unarmed or locale assets not installed"));
        payload = std::move(**lane);
    } else {
        return fail(BridgeError::invalid_input("unsupported forced backend: " + *request.backend));
    }
    if (!payload)
        return fail(payload.error());
    auto response = recognition_answer(context, *payload, true);
    if (payload->file_error) {
        mark_cut_short(response, payload->file_error);
    } else if (policy == DeadlinePolicy::whole_file) {
        // The samples the recognition decoded: the file is read once per request.
        auto decoded = audio->decoded();
        if (!decoded) {
            mark_cut_short(response, decoded.error().to_string());
        } else if (auto valid = validate_file_result(*payload, audio_seconds(**decoded), payload->processed_audio_seconds, std::nullopt);
                   !valid) {
            mark_cut_short(response, valid.error().text());
        }
    }
    return response;
}

} // namespace

BridgeResult<BridgeResponse> handle(BridgeContext& context, BridgeRequest const& request)
{
    auto const& command = request.command;
    if (command == "probe")
        return probe(context, request.locale, request.allow_download);
    if (command == "request_auth")
        return request_speech_authorization_response(context);
    if (command == "transcribe")
        return handle_transcribe(context, request);
    if (command == "transcribe_live" || command == "transcribe_vocabulary_lab") {
        if (command == "transcribe_vocabulary_lab" && context.platform.authorization_status() != auth::authorized)
            return fail(BridgeError::runtime("lab: Speech Recognition grant required"));
        if (!usable_path(request.audio_path))
            return fail(BridgeError::missing_audio_path());
        auto audio = RequestAudio::at(*request.audio_path);
        auto payload = command == "transcribe_live"
            ? transcribe_live_buffered(context, *audio, request.locale, request.contextual_strings)
            : transcribe_with_sf_speech_audio_buffer(context, *audio, request.locale, request.contextual_strings);
        if (!payload)
            return fail(payload.error());
        auto response = recognition_answer(context, *payload, false);
        mark_cut_short(response, payload->file_error);
        return response;
    }
    if (command == "stream") {
        auto payload = transcribe_streaming(context, request.locale, request.contextual_strings);
        if (!payload)
            return fail(payload.error());
        auto response = recognition_answer(context, *payload, false);
        mark_cut_short(response, payload->file_error);
        return response;
    }
    return fail(BridgeError::unsupported_command(command));
}

BridgeResponse error_response(BridgeContext& context, std::string error_text)
{
    BridgeResponse response;
    response.ok = false;
    response.status = "error";
    response.error = std::move(error_text);
    response.speech_auth = current_auth_text(context);
    return response;
}

namespace {

BridgeResult<BridgeRequest> read_request(BridgeContext& context, std::vector<std::string> const& words)
{
    if (!words.empty())
        return request_from_words(words);
    auto line = read_line(context.input_fd, request_line_limit);
    if (line.too_long) {
        std::string payload = is_valid_utf8(line.bytes) ? line.bytes : std::string("<non-utf8>");
        return fail(BridgeError::invalid_input(
            fmt::format("decode failed: the request line is longer than {} bytes. payload={}", request_line_limit, payload)));
    }
    if (line.bytes.empty())
        return fail(BridgeError::invalid_input("empty stdin"));
    return decode_request(line.bytes);
}

void write_error_response(BridgeContext& context, std::string error_text)
{
    auto response = error_response(context, std::move(error_text));
    auto line = encode_response(response);
    Result<void> written = line ? Result<void> {} : Result<void>(std::unexpected(line.error()));
    if (line) {
        std::lock_guard guard(output_lock());
        written = write_line(context.output_fd, *line);
    }
    if (!written)
        write_diagnostic("bridge_error: " + written.error().to_string());
}

} // namespace

void serve_request(BridgeContext& context, std::vector<std::string> const& words)
{
    auto request = read_request(context, words);
    if (!request) {
        write_error_response(context, request.error().text());
        return;
    }
    auto response = handle(context, *request);
    if (!response) {
        write_error_response(context, response.error().text());
        return;
    }
    auto line = encode_response(*response);
    if (!line) {
        write_error_response(context, line.error().to_string());
        return;
    }
    Result<void> written;
    {
        std::lock_guard guard(output_lock());
        written = write_line(context.output_fd, *line);
    }
    if (!written)
        write_error_response(context, written.error().to_string());
}

void respawn_self_responsible_if_requested(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> environment;
    bool disclaim = false, disclaimed = false;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view item(*entry);
        auto eq = item.find('=');
        auto name = std::string(item.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
        if (name == "PALAVO_BRIDGE_DISCLAIM" && value == "1")
            disclaim = true;
        if (name == "PALAVO_BRIDGE_DISCLAIMED")
            disclaimed = true;
        environment.emplace_back(std::move(name), std::move(value));
    }
    if (!disclaim || disclaimed)
        return;

    using SetDisclaim = int (*)(posix_spawnattr_t*, int);
    auto* handle = dlopen(nullptr, RTLD_NOW);
    auto setdisclaim = handle ? reinterpret_cast<SetDisclaim>(dlsym(handle, "responsibility_spawnattrs_setdisclaim")) : nullptr;
    if (!setdisclaim) {
        write_diagnostic("bridge_warning: setdisclaim symbol unavailable; staying terminal-responsible");
        return;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return;
    if (setdisclaim(&attributes, 1) != 0) {
        posix_spawnattr_destroy(&attributes);
        return;
    }
    char executable[4096] {};
    auto length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        posix_spawnattr_destroy(&attributes);
        return;
    }
    std::vector<std::string> arguments(argv, argv + argc);
    std::vector<char*> child_argv;
    for (auto& a : arguments)
        child_argv.push_back(a.data());
    child_argv.push_back(nullptr);
    std::vector<std::string> assignments;
    for (auto const& [name, value] : environment)
        assignments.push_back(name + "=" + value);
    assignments.push_back("PALAVO_BRIDGE_DISCLAIMED=1");
    std::vector<char*> child_env;
    for (auto& a : assignments)
        child_env.push_back(a.data());
    child_env.push_back(nullptr);
    pid_t child = 0;
    int rc = posix_spawn(&child, executable, nullptr, &attributes, child_argv.data(), child_env.data());
    if (rc == 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    write_diagnostic(fmt::format("bridge_warning: disclaim respawn failed (posix_spawn rc={}); staying terminal-responsible", rc));
    posix_spawnattr_destroy(&attributes);
}

} // namespace palavo::stt_bridge
