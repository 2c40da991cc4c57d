#include <palavo/controller/overlay_documents.h>

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/config.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/controller/vez_control.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/state/archived_document.h>
#include <palavo/take_stop/composer_turn_formatting.h>

#include <fmt/format.h>

#include <functional>

namespace palavo::controller {

namespace asio = boost::asio;
using presentation::UserRevisionCommit;

namespace {

constexpr std::string_view log_target = "palavo::documents";

// The presentation a document operation works on, once no take runs.
Result<std::shared_ptr<presentation::PresentationEmitter>> document_authority(RecordingController& controller, std::string_view refusal)
{
    if (controller.state.get() != State::IDLE)
        return err("{}", refusal);
    auto emitter = controller.presentation.get();
    if (!emitter)
        return err("no terminal transcript revision authority");
    return emitter;
}

asio::awaitable<Result<UserRevisionCommit>> mirrored(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<presentation::PresentationEmitter> emitter, std::string session_id,
    std::expected<UserRevisionCommit, presentation::UserRevisionRefusal> committed, std::string_view refusal_context)
{
    if (!committed) {
        if (refusal_context.empty())
            co_return err("{}", committed.error().message());
        co_return err("{}: {}", refusal_context, committed.error().message());
    }
    co_await controller->sync_live_archive(std::move(emitter), std::move(session_id));
    co_return std::move(*committed);
}

asio::awaitable<Result<UserRevisionCommit>> revise(std::shared_ptr<RecordingController> controller, presentation::DocumentEditRequest request,
    std::string_view refusal_context)
{
    auto emitter = document_authority(*controller, "transcript revision refused while recording is active");
    if (!emitter)
        co_return std::unexpected(std::move(emitter.error()));
    auto committed = (*emitter)->apply_user_revision(request);
    co_return co_await mirrored(std::move(controller), std::move(*emitter), request.session_id, std::move(committed), refusal_context);
}

// The selected text of the document version the request names.
std::optional<std::string> revision_source(presentation::PresentationEmitter& emitter, std::string_view session_id)
{
    auto const timeline = emitter.document_timeline(session_id).second;
    if (timeline.steps.empty() || timeline.cursor >= timeline.steps.size())
        return std::nullopt;
    auto const& step = timeline.steps[timeline.cursor];
    return is_blank(step.rendered_text) ? step.committed_text : step.rendered_text;
}

// Archive file work on the blocking pool; a worker that fails is an error named by `what`.
template<typename T>
asio::awaitable<Result<T>> archive_work(RecordingController& controller, std::string_view what, std::function<Result<T>()> work)
{
    auto job = controller.runtime().spawn_blocking(std::move(work));
    if (!job)
        co_return err("{} failed: {}", what, job.error().message);
    auto joined = co_await job->join();
    if (!joined)
        co_return err("{} failed: {}", what, joined.error().text);
    co_return std::move(*joined);
}

// One pass of the formatting lane over `text` at the requested level, with
// the Vez executor when the level is "max".
struct FormatPass {
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    FormatterRevisionLevel level;
    llm::AiFormatChannelsResult result;
};

asio::awaitable<Result<FormatPass>> format_once(std::shared_ptr<RecordingController> controller, std::string const& text,
    std::optional<config::FormattingPolicy> requested, std::string turn_id)
{
    FormatPass pass;
    pass.snapshot = co_await controller->formatter_revision_settings(requested);
    pass.level = formatter_revision_level(requested, *pass.snapshot);
    auto vez = selected_max_consultation(*controller, pass.snapshot);
    if (!vez)
        co_return std::unexpected(std::move(vez.error()));
    std::optional<std::string> language;
    if (auto hint = config::whisper_hint(pass.snapshot->config.whisper_language))
        language = std::string(*hint);
    llm::FormatRequest request {
        .text = text,
        .snapshot = pass.snapshot,
        .language = std::move(language),
        .on_text = {},
        .on_reasoning = {},
        .max_executor = *vez,
        .turn_id = std::move(turn_id),
    };
    pass.result = co_await controller->deps().composer_formatting.format(request);
    co_return pass;
}

} // namespace

asio::awaitable<Result<UserRevisionCommit>> apply_document_revision_from_overlay(std::shared_ptr<RecordingController> controller,
    presentation::DocumentEditRequest request)
{
    co_return co_await revise(std::move(controller), std::move(request), "");
}

asio::awaitable<Result<UserRevisionCommit>> apply_user_revision_from_overlay(std::shared_ptr<RecordingController> controller,
    presentation::DocumentEditRequest request)
{
    request.provenance = presentation::DocumentRevisionProvenance::UserEdit;
    co_return co_await revise(std::move(controller), std::move(request), "");
}

asio::awaitable<Result<UserRevisionCommit>> apply_retranscription_revision_from_overlay(std::shared_ptr<RecordingController> controller,
    presentation::DocumentEditRequest request)
{
    request.provenance = presentation::DocumentRevisionProvenance::Retranscribe;
    co_return co_await revise(std::move(controller), std::move(request), "retranscription revision refused");
}

asio::awaitable<Result<UserRevisionCommit>> navigate_document_from_overlay(std::shared_ptr<RecordingController> controller, std::string session_id,
    std::uint64_t source_revision, std::size_t step)
{
    auto emitter = document_authority(*controller, "transcript navigation refused while recording is active");
    if (!emitter)
        co_return std::unexpected(std::move(emitter.error()));
    auto committed = (*emitter)->navigate_document(session_id, source_revision, step);
    co_return co_await mirrored(std::move(controller), std::move(*emitter), session_id, std::move(committed), "");
}

asio::awaitable<Result<UserRevisionCommit>> apply_formatter_revision_from_overlay(std::shared_ptr<RecordingController> controller,
    std::string session_id, std::uint64_t source_revision, std::optional<config::FormattingPolicy> requested)
{
    auto emitter = document_authority(*controller, "formatter revision refused while recording is active");
    if (!emitter)
        co_return std::unexpected(std::move(emitter.error()));
    auto source = revision_source(**emitter, session_id);
    if (!source)
        co_return err("no terminal transcript revision authority");

    std::string const text = *source;
    auto turn_id = fmt::format("{}:revision:{}", session_id, source_revision);
    auto formatted = co_await format_once(controller, text, requested, std::move(turn_id));
    if (!formatted)
        co_return std::unexpected(std::move(formatted.error()));
    auto const& snapshot = formatted->snapshot;
    auto const level = formatted->level;
    auto const& result = formatted->result;

    // A take that started during the slow pass wins.
    auto start = co_await controller->start_lock.lock();
    if (controller->state.get() != State::IDLE)
        co_return err("formatter result refused because a recording became active");
    if (controller->presentation.get() != *emitter)
        co_return err("terminal transcript authority changed");
    auto committed = (*emitter)->apply_formatter_revision(session_id, source_revision, formatting_mode(level.level), formatter_outcome(result));
    start.unlock();
    if (committed)
        log_formatter_revision(FormatterRevisionRecord { session_id, source_revision, committed->revision, committed->receipt.receipt_id, level },
            *snapshot);
    co_return co_await mirrored(std::move(controller), std::move(*emitter), session_id, std::move(committed), "");
}

asio::awaitable<Result<ArchivedFormatSettled>> format_archived_transcript(std::shared_ptr<RecordingController> controller,
    std::filesystem::path path, std::uint64_t source_revision, std::optional<config::FormattingPolicy> requested)
{
    if (controller->state.get() != State::IDLE)
        co_return err("archived transcript formatting refused while recording is active");
    // The path comes from the shell: the archive admits only its own transcripts.
    std::function<Result<state::ArchivedDocument>()> read = [path] { return state::read_archived_document(path); };
    auto joined = co_await archive_work(*controller, "archived transcript read", std::move(read));
    if (!joined)
        co_return std::unexpected(std::move(joined).error());
    auto const document = std::move(*joined);
    auto const head = document.head_revision();
    if (source_revision != head)
        co_return err("stale archived transcript revision: current {}, requested {}", head, source_revision);
    std::string const text = document.head_text();
    if (is_blank(text))
        co_return err("archived transcript has no text to format");

    auto turn_id = fmt::format("archive:{}:revision:{}:{}", path.filename().string(), head, uuid_v4());
    auto formatted = co_await format_once(controller, text, requested, std::move(turn_id));
    if (!formatted)
        co_return std::unexpected(std::move(formatted.error()));
    auto const& snapshot = formatted->snapshot;
    auto const level = formatted->level;
    auto const& result = formatted->result;
    ArchivedFormatSettled settled { ArchivedFormatOutcome::from_result(result.status, result.text), std::nullopt };
    if (settled.outcome.kind == ArchivedFormatOutcome::Kind::Applied) {
        auto const& prompt = snapshot->formatter.formatting_prompt;
        auto detail = fmt::format("policy={} prompt_sha256={} provider={}", config::as_str(level.level),
            prompt ? std::string_view(prompt->composed_sha256) : std::string_view("none"), snapshot->formatting_lane.provider_display_name());
        std::function<Result<state::ArchiveRevision>()> commit = [path, formatted = settled.outcome.text, head, detail] {
            return state::commit_archived_revision(path, formatted, head, state::ArchiveRevisionProvenance::Formatter, detail);
        };
        auto committed = co_await archive_work(*controller, "archived transcript commit", std::move(commit));
        if (!committed)
            co_return std::unexpected(std::move(committed).error());
        settled.revision = committed->revision;
    }
    log::info(log_target, "archived transcript formatting settled outcome={} format_level={} source={} revision={}", settled.outcome.name(),
        config::as_str(level.level), level.source, settled.revision ? fmt::to_string(*settled.revision) : std::string("-"));
    co_return settled;
}

std::optional<DocumentVersions> document_versions(RecordingController& controller, std::string_view session_id)
{
    auto emitter = controller.presentation.get();
    if (!emitter)
        return std::nullopt;
    auto [revision, timeline] = emitter->document_timeline(session_id);
    return DocumentVersions { revision, std::move(timeline), controller.live_archive_refusal(session_id) };
}

} // namespace palavo::controller
