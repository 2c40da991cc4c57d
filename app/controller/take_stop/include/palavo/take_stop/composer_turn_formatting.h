// The one formatting pass of a composer turn at stop: the presentation names
// the text and revision that are authoritative at terminal time, the
// formatting lane formats it under the settings' level, and the result is
// committed back as a formatter revision of the live document. Whatever goes
// wrong (no document, nothing to format, Vez unavailable, a failed or refused
// pass, a refused projection) the committed transcript stands.
//
//   auto text = co_await format_composer_turn_once(ComposerTurnFormatting::defaults(),
//       emitter_document(emitter), snapshot, committed_text);
//
// Also the small operations of the bridge's formatter revisions: which level
// a revision uses and where from, its log line, and what formatting an
// archived transcript came to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/presentation/light_plus_tick.h>
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/presentation/transcript_types.h>

namespace palavo::config {
struct RuntimeSettingsSnapshot;
}
namespace palavo::presentation {
class PresentationEmitter;
struct FormatterOutcome;
}

namespace palavo::controller {

// What formatting an archived transcript came to; its names, in this order,
// "applied", "failed", "unavailable", "unchanged".
struct ArchivedFormatOutcome {
    enum class Kind : std::uint8_t { Applied, Failed, Unavailable, Unchanged };
    Kind kind { Kind::Unchanged };
    std::string text; // Applied

    static ArchivedFormatOutcome from_result(llm::FormattingStatus status, std::string text);
    std::string_view name() const;
    bool operator==(ArchivedFormatOutcome const&) const = default;
};

// The level of a formatter revision and where it came from ("request" or "settings").
struct FormatterRevisionLevel {
    config::FormattingPolicy level { config::FormattingPolicy::Correction };
    std::string_view source;
};
FormatterRevisionLevel formatter_revision_level(std::optional<config::FormattingPolicy> requested,
    config::RuntimeSettingsSnapshot const& snapshot);

struct FormatterRevisionRecord {
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::string provenance_receipt;
    FormatterRevisionLevel level;
};
// "formatter revision committed" with the record, the sealed formatting
// prompt's source and composed SHA-256 ("none" without one) and the settings digest.
void log_formatter_revision(FormatterRevisionRecord const& record, config::RuntimeSettingsSnapshot const& snapshot);

// "{session}:revision:{revision}": identifies a pass to the formatting service.
std::string formatter_request_key(std::string_view session_id, std::uint64_t revision);

presentation::FormattingMode formatting_mode(config::FormattingPolicy level);
// What a pass came to, as a formatter revision records it.
presentation::FormatterOutcome formatter_outcome(llm::AiFormatChannelsResult const& result);

// The take's live document as the pass uses it (the presentation emitter).
class ComposerTurnDocument {
public:
    virtual ~ComposerTurnDocument() = default;
    virtual std::optional<presentation::TranscriptReducer::FormatterRequest> terminal_formatter_request() = 0;
    virtual std::expected<presentation::UserRevisionCommit, presentation::UserRevisionRefusal> apply_formatter_revision(
        std::string_view session_id, std::uint64_t source_revision, presentation::FormattingMode mode,
        presentation::FormatterOutcome const& outcome)
        = 0;
    virtual std::optional<presentation::DerivedTranscriptProjection> delivery_projection(presentation::FormattingMode mode,
        std::string_view payload)
        = 0;
};
// The emitter's document; none without an emitter.
std::shared_ptr<ComposerTurnDocument> emitter_document(std::shared_ptr<presentation::PresentationEmitter> emitter);

// The neighbours of the pass. Every member has a production default.
struct ComposerTurnFormatting {
    // One pass of the formatting lane.
    std::function<boost::asio::awaitable<llm::AiFormatChannelsResult>(llm::FormatRequest const&)> format;
    // Why the Vez consultation cannot run now, if it cannot.
    std::function<std::optional<std::string>(config::RuntimeSettingsSnapshot const&)> max_unavailable_reason;
    // The selected Vez consultation, the executor of a pass at level max.
    std::function<std::shared_ptr<llm::FormattingAgent>()> selected_max_consultation;

    // The formatting lane and the agent's Vez availability; no consultation
    // is selectable yet, so a pass at level max keeps the committed text.
    static ComposerTurnFormatting defaults();
};

// The text to deliver: the formatted projection of the committed revision, or `committed_text`.
boost::asio::awaitable<std::string> format_composer_turn_once(ComposerTurnFormatting services,
    std::shared_ptr<ComposerTurnDocument> document, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot,
    std::string committed_text);

} // namespace palavo::controller
