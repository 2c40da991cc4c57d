/*
 * Formats the terminal text of a composer turn with one provider call and commits the outcome to
 * the live document. `format_composer_turn_once` drives it: the document supplies the text and its
 * source revision, the settings snapshot gives the level, and the awaited result goes back to the
 * document, which then projects the text to deliver. Whenever a step yields nothing, the committed
 * text is returned instead, so the turn ends with a text and not an error. The small functions
 * beside it translate between the settings, provider and presentation enums and build the log
 * record and request key.
 */
#include <palavo/take_stop/composer_turn_formatting.h>

#include <palavo/agent/providers/provider_factory.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/config/settings/settings_types.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/presentation/presentation_emitter.h>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";

// Forwards each call to the emitter, so the formatting coroutine depends only on the interface.
// Its shared pointer keeps the emitter alive while the provider call is suspended.
class EmitterDocument final : public ComposerTurnDocument {
public:
    explicit EmitterDocument(std::shared_ptr<presentation::PresentationEmitter> emitter)
        : m_emitter(std::move(emitter))
    {
    }
    std::optional<presentation::TranscriptReducer::FormatterRequest> terminal_formatter_request() override
    {
        return m_emitter->terminal_formatter_request();
    }
    std::expected<presentation::UserRevisionCommit, presentation::UserRevisionRefusal> apply_formatter_revision(std::string_view session_id,
        std::uint64_t source_revision, presentation::FormattingMode mode, presentation::FormatterOutcome const& outcome) override
    {
        return m_emitter->apply_formatter_revision(session_id, source_revision, mode, outcome);
    }
    std::optional<presentation::DerivedTranscriptProjection> delivery_projection(presentation::FormattingMode mode,
        std::string_view payload) override
    {
        return m_emitter->delivery_projection(mode, payload);
    }

private:
    std::shared_ptr<presentation::PresentationEmitter> m_emitter;
};

} // namespace

// Only Applied carries text; the other outcomes leave it empty, so provider text attached to a
// failed or skipped pass goes no further.
presentation::FormatterOutcome formatter_outcome(llm::AiFormatChannelsResult const& result)
{
    using Kind = presentation::FormatterOutcome::Kind;
    switch (result.status) {
    case llm::FormattingStatus::Applied:
        return { Kind::Applied, result.text };
    case llm::FormattingStatus::Failed:
        return { Kind::GatewayFailed, {} };
    case llm::FormattingStatus::Skipped:
        return { Kind::Unavailable, {} };
    case llm::FormattingStatus::Unchanged:
        return { Kind::Unchanged, {} };
    }
    // Reached only by a value outside the listed cases, which counts as no formatter.
    return { Kind::Unavailable, {} };
}

// Unlike `formatter_outcome`, this checks the text: Applied with only white space, such as two
// spaces, becomes Unchanged. An Applied outcome built here therefore has something to show.
ArchivedFormatOutcome ArchivedFormatOutcome::from_result(llm::FormattingStatus status, std::string text)
{
    switch (status) {
    case llm::FormattingStatus::Applied:
        if (is_blank(text))
            return { Kind::Unchanged, {} };
        return { Kind::Applied, std::move(text) };
    case llm::FormattingStatus::Failed:
        return { Kind::Failed, {} };
    case llm::FormattingStatus::Skipped:
        return { Kind::Unavailable, {} };
    case llm::FormattingStatus::Unchanged:
        return { Kind::Unchanged, {} };
    }
    return { Kind::Unchanged, {} };
}

std::string_view ArchivedFormatOutcome::name() const
{
    static constexpr std::string_view names[] = { "applied", "failed", "unavailable", "unchanged" };
    // The names are indexed by the value of Kind, so Unchanged must stay the last one: its value 3
    // requires four names. The check covers the count, not the order.
    static_assert(std::size(names) == std::size_t(Kind::Unchanged) + 1);
    return enum_name(names, kind, "unchanged");
}

// An explicit request wins over the settings, even when it is Off. The second member records which
// of the two decided and ends up in the log line.
FormatterRevisionLevel formatter_revision_level(std::optional<config::FormattingPolicy> requested, config::RuntimeSettingsSnapshot const& snapshot)
{
    if (requested)
        return { *requested, "request" };
    return { snapshot.formatting_policy, "settings" };
}

void log_formatter_revision(FormatterRevisionRecord const& record, config::RuntimeSettingsSnapshot const& snapshot)
{
    // The prompt may be absent; its source and digest are then both logged as "none".
    auto const& prompt = snapshot.formatter.formatting_prompt;
    log::info(log_target,
        "formatter revision committed session_id={} source_revision={} revision={} provenance_receipt={} format_level={} source={} "
        "prompt_source={} prompt_sha256={} settings_sha256={}",
        record.session_id, record.source_revision, record.revision, record.provenance_receipt, config::as_str(record.level.level),
        record.level.source, prompt ? config::sealed_name(prompt->source) : std::string_view("none"),
        prompt ? std::string_view(prompt->composed_sha256) : std::string_view("none"), snapshot.digest);
}

// The same session and revision give the same key: session "take-0001" at revision 4 gives
// "take-0001:revision:4".
std::string formatter_request_key(std::string_view session_id, std::uint64_t revision)
{
    // No line feed: the key travels into request ids and log lines.
    return fmt::format("{}:revision:{}", session_id, revision);
}

// Vez is the one level whose mode has another name, Max. A value outside the enum falls back to
// Correction.
presentation::FormattingMode formatting_mode(config::FormattingPolicy level)
{
    switch (level) {
    case config::FormattingPolicy::Off:
        return presentation::FormattingMode::Off;
    case config::FormattingPolicy::Correction:
        return presentation::FormattingMode::Correction;
    case config::FormattingPolicy::Smart:
        return presentation::FormattingMode::Smart;
    case config::FormattingPolicy::Vez:
        return presentation::FormattingMode::Max;
    }
    return presentation::FormattingMode::Correction;
}

std::shared_ptr<ComposerTurnDocument> emitter_document(std::shared_ptr<presentation::PresentationEmitter> emitter)
{
    // A null emitter must give a null document: `format_composer_turn_once` tests the document
    // pointer, and a wrapper around null would pass that test and then be dereferenced.
    if (!emitter)
        return nullptr;
    return std::make_shared<EmitterDocument>(std::move(emitter));
}

// The default consultation getter returns null, so with these services a Vez turn delivers its
// committed text even when no unavailable reason is reported.
ComposerTurnFormatting ComposerTurnFormatting::defaults()
{
    return {
        [](llm::FormatRequest const& request) { return llm::format_text_with_status_channels_for_policy(request); },
        [](config::RuntimeSettingsSnapshot const& snapshot) { return agent::providers::max_unavailable_reason(snapshot); },
        []() -> std::shared_ptr<llm::FormattingAgent> { return nullptr; },
    };
}

// The parameters are taken by value so that the coroutine frame owns them across the suspension at
// the provider call.
boost::asio::awaitable<std::string> format_composer_turn_once(ComposerTurnFormatting services, std::shared_ptr<ComposerTurnDocument> document,
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot, std::string committed_text)
{
    if (!document) {
        log::info(log_target, "Composer turn: no terminal transcript authority; delivering committed text");
        co_return committed_text;
    }
    // An empty request ends the turn before settings or provider are touched.
    auto request = document->terminal_formatter_request();
    if (!request) {
        log::debug(log_target, "Composer turn: nothing to format at terminal; no provider call issued");
        co_return committed_text;
    }
    if (!snapshot) {
        log::warn(log_target, "Composer turn: no runtime settings; delivering committed text");
        co_return committed_text;
    }
    auto const level = snapshot->formatting_policy;
    std::shared_ptr<llm::FormattingAgent> executor;
    if (level == config::FormattingPolicy::Vez) {
        // The reason is asked first and the consultation only looked up when there is none. Either
        // gap ends the turn with the committed text; Vez is not replaced by a lower level.
        auto reason = services.max_unavailable_reason(*snapshot);
        if (!reason) {
            executor = services.selected_max_consultation();
            if (!executor)
                reason = "no Vez consultation is selected";
        }
        if (reason) {
            log::error(log_target, "Vez consultation unavailable; preserving committed transcript error={}", *reason);
            co_return committed_text;
        }
    }

    std::optional<std::string> language;
    if (auto hint = config::whisper_hint(snapshot->config.whisper_language))
        language = std::string(*hint);
    // The pass formats the text of the document's request, not `committed_text`, which serves only
    // as the fallback. Both callbacks are empty because only the finished result is used.
    llm::FormatRequest pass {
        .text = request->text,
        .snapshot = snapshot,
        .language = std::move(language),
        .on_text = {},
        .on_reasoning = {},
        .max_executor = executor,
        .turn_id = formatter_request_key(request->session_id, request->source_revision),
    };
    auto result = co_await services.format(pass);

    auto const mode = formatting_mode(level);
    // Called for every status, failures included, so the document decides what each outcome means.
    // The session id and source revision name the version the text was made from, since the
    // document may have moved on during the wait.
    auto committed = document->apply_formatter_revision(request->session_id, request->source_revision, mode, formatter_outcome(result));
    if (!committed) {
        log::warn(log_target, "Composer turn terminal formatting refused; committed text stands refusal={}", committed.error().message());
        co_return committed_text;
    }
    log::info(log_target, "Composer turn formatted once at terminal processing revision={} receipt={}", committed->revision,
        committed->receipt.receipt_id);
    // The projection receives the text from before formatting. If there is none, the committed
    // text is delivered although the revision has already been committed.
    auto projection = document->delivery_projection(mode, request->text);
    if (!projection)
        co_return committed_text;
    co_return projection->rendered_text;
}

} // namespace palavo::controller
