// What the overlay would show for the transcript bus, read from outside the
// application: `TranscriptProjectionReader` takes the bus's lines one at a
// time and yields one `TranscriptProjection` per accepted row. It follows
// one session at a time (a newer session's rows switch it, an ended or
// abandoned session is never followed again), drops duplicate sequences and
// stale reducer revisions, and closes a session with a "terminal_seal".
//
//   TranscriptProjectionReader reader;
//   auto projections = reader.push_line_all(line);   // one line, no "\n"
//   for (auto const& p : *projections)
//       print(projection_json(p));
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/base/error.h>
#include <palavo/presentation/cli_transcript_lane.h>

namespace palavo::presentation {

class BusDecoder;

inline constexpr std::string_view projection_schema = "palavo.transcript-projection.v1";
// The sessions (and ended sessions) a reader remembers; older ones are
// forgotten first, so a bus of many sessions costs bounded memory.
inline constexpr std::size_t projection_session_limit = 1024;

struct TranscriptProjection {
    std::string schema { projection_schema };
    std::optional<std::string> source;
    std::string kind; // "live_revision" or "terminal_seal"
    std::string session_id;
    std::uint64_t sequence { 0 };
    std::uint64_t reducer_revision { 0 };
    std::string reducer_action;
    std::string occurrence_session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint64_t document_index { 0 };
    std::string rendered_text;
    std::optional<ledger::ManualDocumentRevisionReceipt> document_revision_receipt;
    TranscriptProjectionPhase phase { TranscriptProjectionPhase::Listening };
    ActionFlags flags; // written as six keys of the object itself
    bool terminal { false };

    bool operator==(TranscriptProjection const&) const = default;
};

// One compact JSON object, keys in their fixed order (`source` and
// `document_revision_receipt` only when present), no line feed.
std::string projection_json(TranscriptProjection const& projection);

struct ProjectionReadError {
    enum class Kind : unsigned char { Utf8, Json, Storage };
    Kind kind { Kind::Json };
    std::string cause;

    // "Bus row is not UTF-8: {}", "Bus row is not valid JSON: {}" or
    // "Bus storage is not verified: {}".
    std::string message() const;
};

template<typename T>
using ProjectionResult = std::expected<T, ProjectionReadError>;

struct SessionProjectionState {
    std::optional<std::uint64_t> last_sequence;
    std::optional<std::uint64_t> max_reducer_revision;
    std::optional<TranscriptProjection> last_projection;
    bool ended { false };
};

class TranscriptProjectionReader {
public:
    TranscriptProjectionReader();
    ~TranscriptProjectionReader();
    TranscriptProjectionReader(TranscriptProjectionReader&&) noexcept;
    TranscriptProjectionReader& operator=(TranscriptProjectionReader&&) noexcept;

    // The projections of one bus line (without its line feed), in row order.
    // On an error the projections of this line are dropped; what rows before
    // the error changed stays changed.
    ProjectionResult<std::vector<TranscriptProjection>> push_line_all(std::string_view line);

    // The follow gates: whether rows of the session are followed (selecting
    // it, and abandoning the one followed before), and whether a sequence is
    // new for its session (recording it).
    bool select_session(std::string const& session);
    bool accept_sequence(std::string const& session, std::uint64_t sequence);

    std::optional<std::string> const& selected_session() const { return m_selected; }
    std::optional<std::string> const& last_ended_session() const { return m_last_ended; }
    bool is_ended(std::string const& session) const { return m_ended.contains(session); }
    std::size_t session_count() const { return m_sessions.size(); }
    std::size_t ended_count() const { return m_ended.size(); }
    SessionProjectionState const* session(std::string const& id) const;

    // The bytes after the last line feed a follower has read (its own buffer).
    std::string pending;

private:
    struct Entry {
        std::string id;
        SessionProjectionState state;
    };
    using Sessions = std::list<Entry>;

    SessionProjectionState& state_of(std::string const& session);
    SessionProjectionState* find_state(std::string const& session);
    void end_session(std::string const& session);
    void forget_oldest();

    std::unique_ptr<BusDecoder> m_decoder;
    std::optional<std::string> m_selected;
    std::optional<std::string> m_last_ended;
    std::unordered_set<std::string> m_ended;
    std::deque<std::string> m_ended_order;
    Sessions m_sessions; // most recently used first
    std::unordered_map<std::string, Sessions::iterator> m_index;

};

// The text without control characters (C0 but tab and line feed, DEL, C1):
// what a terminal is given to print from the bus. Invalid UTF-8 is replaced.
std::string printable_text(std::string_view text);

} // namespace palavo::presentation
