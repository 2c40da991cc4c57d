/*
 * Gives the transcript types their text forms and digests: trail layer names, receipt ids, refusal
 * messages and the JSON of a derived projection. The digests are taken over serialised text, so a
 * change to the fields or their order in that text changes them too. A direct capability can also
 * be turned into a manual revision receipt, which takes its capture receipt id from the stored
 * digest.
 */
#include <palavo/presentation/transcript_types.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/panic.h>

#include "debug_form.h"

namespace palavo::presentation {

std::string_view trail_layer(ReducerAction const& action)
{
    // Indexed by the position of the action's alternative in ReducerAction, so the names must keep
    // that order. There are nine, and an alternative without a name would read past the end.
    static constexpr std::string_view layers[] = { "ledger", "seal", "coverage", "manual_edit", "document_revision",
        "consultation", "light_plus", "context", "direct" };
    return layers[action.index()];
}

Sha256Digest DirectPublicationCapability::compute_digest() const
{
    return sha256(debug_form::tuple(direct_publication_schema, session_id, capture_epoch, revision, observations,
        rendered_text, terminal, document_revision));
}

std::string DirectPublicationCapability::document_revision_receipt_id(DocumentRevisionProvenance provenance,
    std::string_view session, std::uint64_t revision)
{
    // For session s1 and revision 4 the id is the provenance name followed by "-direct-s1-4", so
    // the same inputs give the same id.
    return fmt::format("{}-direct-{}-{}", ledger::as_str(provenance), session, revision);
}

std::optional<ManualDocumentRevisionReceipt> DirectPublicationCapability::document_revision_receipt() const
{
    if (!document_revision)
        return std::nullopt;
    auto const [source_revision, provenance] = *document_revision;
    ManualDocumentRevisionReceipt receipt;
    receipt.receipt_id = document_revision_receipt_id(provenance, session_id, revision);
    receipt.provenance = std::string(ledger::as_str(provenance));
    receipt.session_id = session_id;
    receipt.source_revision = source_revision;
    receipt.revision = revision;
    receipt.rendered_text = rendered_text;
    receipt.capture_epoch = capture_epoch;
    // Uses the stored digest without recomputing it, so digest must be filled in before this call.
    receipt.capture_receipt_id = "direct-publication-" + to_hex(digest);
    return receipt;
}

std::string UserRevisionRefusal::message() const
{
    switch (kind) {
    case Kind::EmptyText: return "user revision text is empty";
    case Kind::NoCommittedDocument: return "no committed transcript document";
    case Kind::NotTerminal: return "transcript is not terminal";
    case Kind::SessionMismatch: return "user revision session does not match";
    // actual is the revision the edit started from and expected the current one: 3 and 5 give
    // "source 3, current 5".
    case Kind::StaleRevision: return fmt::format("stale user revision: source {}, current {}", actual, expected);
    case Kind::Unchanged: return "user revision is unchanged";
    case Kind::RevisionExhausted: return "transcript revision counter exhausted";
    case Kind::LedgerRefusal: return fmt::format("ledger refused user revision: {}", ledger_message);
    case Kind::AuthorityUnavailable: return "transcript revision authority unavailable";
    case Kind::FormatterFailed: return "formatter gateway failed";
    case Kind::FormatterUnavailable: return "formatter is unavailable for the current policy or text";
    case Kind::FormatterNoop: return "formatter returned unchanged text";
    }
    return {};
}

std::string UserRevisionRefusal::debug() const
{
    // Looked up by the numeric value of kind, so the order must follow the enum. StaleRevision and
    // LedgerRefusal take the branches below, because they carry data, but keep their slots so that
    // later names do not shift.
    static constexpr std::string_view names[] = { "EmptyText", "NoCommittedDocument", "NotTerminal", "SessionMismatch",
        "StaleRevision", "Unchanged", "RevisionExhausted", "LedgerRefusal", "AuthorityUnavailable", "FormatterFailed",
        "FormatterUnavailable", "FormatterNoop" };
    std::string out;
    if (kind == Kind::StaleRevision) {
        debug_form::Record(out, "StaleRevision").field("expected", expected).field("actual", actual).close();
    } else if (kind == Kind::LedgerRefusal) {
        out = "LedgerRefusal(";
        debug_form::put(out, ledger_message);
        out += ')';
    } else {
        out = names[static_cast<std::size_t>(kind)];
    }
    return out;
}

std::string DerivedTranscriptProjection::to_json() const
{
    // ordered_json keeps the keys in insertion order, and compute_digest hashes this text, so the
    // order of these assignments matters.
    nlohmann::ordered_json json;
    json["schema"] = schema;
    json["emitted_at"] = emitted_at;
    json["session_id"] = session_id;
    json["revision"] = revision;
    json["source_raw_revision"] = source_raw_revision;
    json["source_raw_text"] = source_raw_text;
    json["source_state"] = source_state;
    json["requested_mode"] = requested_mode;
    json["delivered_mode"] = delivered_mode;
    json["rendered_text"] = rendered_text;
    json["status"] = status;
    json["receipt_id"] = receipt_id;
    if (source_observation) {
        auto const& occurrence = source_observation->occurrence;
        json["source_pcm"] = nlohmann::ordered_json::array({ occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end });
        json["source_observation_id"] = nlohmann::ordered_json::array(
            { ledger::as_str(source_observation->producer), source_observation->request, source_observation->generation });
    } else {
        // Both keys are written as null so that the set of keys is the same with or without an
        // observation.
        json["source_pcm"] = nullptr;
        json["source_observation_id"] = nullptr;
    }
    // Ill-formed UTF-8 from a recogniser is written replaced, never thrown on.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Sha256Digest DerivedTranscriptProjection::compute_digest() const
{
    auto text = to_json();
    // The JSON has only the range and id parts of the observation, so its own debug form is hashed
    // along with it.
    debug_form::put(text, source_observation);
    return sha256(text);
}

} // namespace palavo::presentation
