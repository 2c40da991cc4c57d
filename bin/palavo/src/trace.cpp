/*
 * Reads a decision trail, one record per line, and renders it as a plain text report. A trail is
 * found by path, by session name or among replays, then loaded whole, judged for completeness, and
 * walked in file order. Decision records may take their earlier words from the slot operation open
 * at that point, so record order matters. The report is built in memory before printing, so a bad
 * line yields an error and no partial report.
 */
#include <palavo/cli/trace.h>

#include <palavo/base/fs.h>
#include <palavo/base/read_up_to.h>
#include <palavo/base/text.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/decision_trail/trail_reader.h>
#include <palavo/decision_trail/trail_sink.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::cli {

namespace fs = std::filesystem;
namespace trail = decision_trail;
namespace ev = decision_trail::read_event;

namespace {

constexpr std::string_view schema_v1 = "palavo.decision-trail.v1";
constexpr std::string_view schema_v2 = "palavo.decision-trail.v2";
constexpr std::string_view schema_v3 = "palavo.decision-trail.v3";
constexpr std::string_view word_policy = "word-adjudication/v35";
constexpr std::string_view trail_suffix = ".trail.jsonl";

// The v2 and v3 schemas carry a checkpoint record before the end. They also require a newline on
// the last line, which v1 does not.
bool checkpointed(std::string_view schema) { return schema == schema_v3 || schema == schema_v2; }

// Reads the file line by line; each line is bounded by the reader's limit.
Result<std::vector<trail::ReadTrailRecord>> read_records(fs::path const& path)
{
    auto fd = TRY(open_regular_file(path, O_RDONLY));
    std::vector<trail::ReadTrailRecord> records;
    // Holds the part of a line seen so far, since a line can span several 64 KiB reads.
    std::string pending;
    std::array<char, 65536> buffer {};
    auto take_line = [&](std::string_view line, bool terminated) -> Result<void> {
        auto record = TRY(trail::read_trail_line(line));
        // Without its newline, a final v2 or v3 line may have been cut short, so it is refused
        // even though it parsed. A v1 file may end without one.
        if (checkpointed(record.schema) && !terminated)
            return err(ErrorKind::corrupt, "truncated decision trail line");
        if (record.schema != schema_v3 && record.schema != schema_v2 && record.schema != schema_v1)
            return err(ErrorKind::unsupported, "unsupported decision trail schema");
        records.push_back(std::move(record));
        return {};
    };
    while (auto const got = TRY(read_once(fd.get(), buffer.data(), buffer.size(), path.string()))) {
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            auto const newline = chunk.find('\n');
            auto const part = chunk.substr(0, newline);
            // Checked before appending, so pending never grows past the limit even when the file
            // has no newline at all. A line of exactly the limit is accepted.
            if (pending.size() + part.size() > trail::trail_line_limit)
                return err(ErrorKind::too_large, "decision trail line exceeds {} bytes", trail::trail_line_limit);
            pending.append(part);
            if (newline == std::string_view::npos)
                break;
            TRY(take_line(pending, true));
            pending.clear();
            chunk.remove_prefix(newline + 1);
        }
    }
    // Whatever is left after the last newline is an unterminated line. A file ending in a newline
    // leaves nothing here, and an empty file gives an empty list rather than an error.
    if (!pending.empty())
        TRY(take_line(pending, false));
    return records;
}

// The capture an event names, where it names one.
std::optional<std::pair<std::string_view, std::uint64_t>> named_capture(trail::ReadTrailEvent const& event)
{
    auto of = [](ledger::OccurrenceIdentity const& occurrence) {
        return std::optional(std::pair<std::string_view, std::uint64_t>(occurrence.session, occurrence.capture_epoch));
    };
    if (auto const* e = std::get_if<ev::DecodeSkippedNoSpeech>(&event))
        return of(e->decode);
    if (auto const* e = std::get_if<ev::DecodeWork>(&event))
        return of(e->observation.occurrence);
    if (auto const* e = std::get_if<ev::OccurrenceSealed>(&event))
        return of(e->occurrence);
    if (auto const* e = std::get_if<ev::Decision>(&event))
        return of(e->decision.observation.occurrence);
    if (auto const* e = std::get_if<ev::SlotStart>(&event))
        return of(e->operation.observation.occurrence);
    if (auto const* e = std::get_if<ev::SlotEnd>(&event))
        return of(e->operation.observation.occurrence);
    if (auto const* e = std::get_if<ev::Frontier>(&event))
        return of(e->occurrence);
    return std::nullopt;
}

// True only for a single capture recorded from start to end. A false result changes the report's
// heading but does not stop the report.
bool complete(std::span<trail::ReadTrailRecord const> records)
{
    if (records.empty() || !std::holds_alternative<ev::Start>(records.front().event))
        return false;
    auto const* end = std::get_if<ev::End>(&records.back().event);
    if (!end || end->dropped_records != 0 || !end->persistence_complete)
        return false;
    auto const& first = records.front();
    auto const n = records.size();
    if (checkpointed(first.schema)) {
        if (n < 2)
            return false;
        auto const* checkpoint = std::get_if<ev::Checkpoint>(&records[n - 2].event);
        // The count leaves out the start, the checkpoint itself and the end. With 10 records, the
        // checkpoint sits at index 8 and must say 7; with 3 records it must say 0.
        if (!checkpoint || checkpoint->record_count != (n < 3 ? 0 : n - 3))
            return false;
    } else if (first.schema != schema_v1) {
        return false;
    }
    // A capture for which the trail is still enabled is not complete, even if its file already has
    // a valid end.
    if (trail::is_enabled(ledger::OccurrenceIdentity(first.session, first.capture_epoch, 0, 0)))
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto const& record = records[i];
        if (record.schema != first.schema || record.session != first.session || record.capture_epoch != first.capture_epoch)
            return false;
        // Times may repeat but must not go backwards.
        if (i > 0 && record.observed_ns < records[i - 1].observed_ns)
            return false;
        if (std::holds_alternative<ev::Start>(record.event) && i != 0)
            return false;
        if (std::holds_alternative<ev::End>(record.event) && i != n - 1)
            return false;
        // A checkpoint may stand only just before the end. This also holds for v1, where having
        // one is optional.
        if (std::holds_alternative<ev::Checkpoint>(record.event) && (n < 2 || i != n - 2))
            return false;
        // An event can name a capture of its own, apart from the record's envelope, and both must
        // agree with the first record. Otherwise events of another session or epoch could pass as
        // part of this one.
        if (auto capture = named_capture(record.event);
            capture && (capture->first != first.session || capture->second != first.capture_epoch))
            return false;
    }
    return true;
}

std::string_view source_banner(std::span<trail::ReadTrailRecord const> records)
{
    std::size_t total = 0;
    std::size_t recorded = 0;
    for (auto const* record : trail::word_evidence_coverage(records)) {
        ++total;
        // std::get throws on any other event, so this relies on word_evidence_coverage returning
        // slot start records only.
        auto const& start = std::get<ev::SlotStart>(record->event).operation;
        // An operation counts as recorded when its policy matches exactly and every word kept its
        // original text. Evidence with an empty word list also passes.
        bool const whole = start.word_policy == word_policy && start.word_evidence
            && std::ranges::all_of(start.word_evidence->words, [](auto const& word) { return word.original_text.has_value(); });
        recorded += whole ? 1 : 0;
    }
    // Tested before the equality below, because a trail with no covered operations has both counts
    // at 0 and would otherwise claim its inputs were recorded.
    if (recorded == 0)
        return "ARCHIVE WITHOUT SOURCE HYPOTHESES: Apple cannot be reconstructed from rendered text.\n";
    if (recorded == total)
        return "Word source inputs recorded; unknown producer metadata remains explicit.\n";
    return "PARTIAL SOURCE HYPOTHESES: some original producer labels were not recorded.\n";
}

std::string optional_text(ledger::WordSlot const* slot) { return slot ? fmt::format("Some({})", debug_quoted(slot->text)) : "None"; }

// Ignores case for ASCII letters. Comparing sizes first avoids lowering words that cannot match.
bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

void decision_block(std::string& out, trail::ReadTrailRecord const& record, trail::TrailDecision const& decision,
    trail::TrailSlotStart const* operation, std::optional<std::string> const& word)
{
    // A named empty vector lets the reference below bind to something that lasts, instead of to a
    // temporary.
    static std::vector<ledger::WordSlot> const none;
    // The decision's own input comes first. The open operation is used only when it concerns the
    // same observation, so slots of a different one are never shown as the earlier state.
    auto const& before = decision.input ? decision.input->source_slots
        : operation && operation->observation == decision.observation ? operation->source_slots
                                                                        : none;
    auto const& after = decision.result_slots;
    // An empty filter word counts as no filter.
    bool const filtered = word && !word->empty();
    if (filtered) {
        auto matches = [&](auto const& slot) { return same_word(slot.text, *word); };
        // The word may appear in the candidate, before or after. If only a candidate token
        // matches, the header is printed but every pin below is filtered out.
        bool const hit = std::ranges::any_of(decision.candidate_tokens, [&](auto const& token) { return same_word(token, *word); })
            || std::ranges::any_of(before, matches) || std::ranges::any_of(after, matches);
        if (!hit)
            return;
    }
    auto const& occurrence = decision.observation.occurrence;
    out += fmt::format("{} epoch={} occurrence={}..{} producer={} request={} generation={} verdict={} predecessor={}\n  engine literal: {}\n",
        decision.receipt_id, record.capture_epoch, occurrence.sample_start, occurrence.sample_end, decision.producer,
        decision.observation.request, decision.observation.generation, decision.verdict.as_str(),
        decision.predecessor_ordinal ? fmt::format("Some({})", *decision.predecessor_ordinal) : std::string("None"),
        debug_quoted(decision.candidate_label));
    // The set merges ranges found on both sides and sorts them by start, then end, so each range
    // gives at most one pin line.
    std::set<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto const* slots : { &before, &after })
        for (auto const& slot : *slots)
            ranges.emplace(slot.sample_start, slot.sample_end);
    if (ranges.empty())
        out += "  unpinned hypothesis: no word timestamps invented\n";
    // Slots match on the exact range, and the first wins if several share it. The pointer refers
    // into the given vector, so that vector must stay alive.
    auto first_with = [](std::vector<ledger::WordSlot> const& slots, std::pair<std::uint64_t, std::uint64_t> range) {
        auto it = std::ranges::find_if(slots, [&](auto const& slot) { return slot.sample_start == range.first && slot.sample_end == range.second; });
        return it == slots.end() ? nullptr : &*it;
    };
    for (auto const& range : ranges) {
        auto const* was = first_with(before, range);
        auto const* now = first_with(after, range);
        if (filtered && !(was && same_word(was->text, *word)) && !(now && same_word(now->text, *word)))
            continue;
        // Text is compared exactly here, unlike in the filter, so "cat" to "Cat" at the same range
        // is "changed". If a word moves from 100..200 to 100..220, the old range is
        // "lost_or_resegmented" and the new one "introduced".
        std::string_view const pin = was && now ? (was->text == now->text ? "retained" : "changed") : now ? "introduced" : "lost_or_resegmented";
        out += fmt::format("  pin {}..{} {}: {} -> {}\n", range.first, range.second, pin, optional_text(was), optional_text(now));
    }
}

std::string bracketed_producers(std::vector<ledger::ObservationProducer> const& producers)
{
    std::vector<std::string_view> names;
    for (auto producer : producers)
        names.push_back(ledger::producer_name(producer));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

} // namespace

Result<std::string> trace_report(fs::path const& trail_file, std::optional<std::string> const& word)
{
    auto const records = TRY(read_records(trail_file));
    std::string out = complete(records) ? "Persistence complete; N2/revision evidence incomplete.\n"
                                        : "INCOMPLETE TRAIL: missing end, overflow or write failure.\n";
    out += source_banner(records);
    // Points into records, which outlives the loop. It is set at a slot start and cleared at a
    // slot end, so a decision outside that span gets no operation.
    trail::TrailSlotStart const* operation = nullptr;
    for (auto const& record : records) {
        if (auto const* start = std::get_if<ev::SlotStart>(&record.event)) {
            operation = &start->operation;
        } else if (std::holds_alternative<ev::SlotEnd>(record.event)) {
            operation = nullptr;
        } else if (auto const* frontier = std::get_if<ev::Frontier>(&record.event)) {
            out += fmt::format("frontier {}..{} {} {} at {} ns\n", frontier->occurrence.sample_start, frontier->occurrence.sample_end,
                frontier->operation, bracketed_producers(frontier->producers), record.observed_ns);
        } else if (auto const* projection = std::get_if<ev::Projection>(&record.event)) {
            std::vector<std::string> receipts;
            for (auto const& receipt : projection->decision_receipts)
                receipts.push_back(debug_quoted(receipt));
            out += fmt::format("reducer {} -> {} {} receipts=[{}] at {} ns\n", projection->revision_before, projection->revision_after,
                projection->action, fmt::join(receipts, ", "), record.observed_ns);
        } else if (auto const* decision = std::get_if<ev::Decision>(&record.event)) {
            decision_block(out, record, decision->decision, operation, word);
        }
    }
    return out;
}

namespace {

// A replay moves its session's trail into its evidence folder,
// "replays/<uuid>/<session>.trail.jsonl"; the newest such file is the trail
// of a session that is not in "sessions". Only real folders and regular files
// count, and the scan is bounded.
std::optional<std::pair<fs::path, std::size_t>> replayed_trail(fs::path const& config_dir, std::string_view session)
{
    constexpr std::size_t scan_limit = 10000;
    auto const leaf = std::string(session) + std::string(trail_suffix);
    std::optional<std::pair<fs::path, std::size_t>> found;
    struct timespec newest {};
    std::error_code ec;
    fs::directory_iterator it(config_dir / "replays", ec);
    // The limit counts every entry, including those skipped below. A missing or unreadable folder
    // sets ec, which ends the loop and leaves the result as found so far.
    for (std::size_t seen = 0; !ec && it != fs::directory_iterator() && seen < scan_limit; it.increment(ec), ++seen) {
        struct stat folder {}, file {};
        auto const candidate = it->path() / leaf;
        if (::lstat(it->path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || ::lstat(candidate.c_str(), &file) != 0
            || !S_ISREG(file.st_mode))
            continue;
        auto const mtime = file.st_mtim;
        // Nanoseconds decide only when the seconds are equal. On an exact tie, the file found
        // first stays.
        bool const later = !found || mtime.tv_sec > newest.tv_sec || (mtime.tv_sec == newest.tv_sec && mtime.tv_nsec > newest.tv_nsec);
        // Counts every qualifying trail, not just the newer ones, so the caller can say how many
        // the chosen one was picked from.
        std::size_t const count = found ? found->second + 1 : 1;
        if (later) {
            found = std::pair { candidate, count };
            newest = mtime;
        } else {
            found->second = count;
        }
    }
    return found;
}

} // namespace

Result<void> run_trace(Trace const& args)
{
    fs::path path;
    // An argument ending in the trail suffix is taken as a file path and used as given, with no
    // lookup among replays.
    if (args.session.ends_with(trail_suffix)) {
        path = args.session;
    } else {
        auto const config_dir = config::config_dir();
        path = TRY(trail::trail_path(config_dir, args.session));
        struct stat st {};
        // Only a missing file leads to the replay search. On any other error the path is kept, so
        // reading it reports the real problem.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            if (auto replayed = replayed_trail(config_dir, args.session)) {
                path = replayed->first;
                // Goes to stderr, so stdout carries the report alone.
                write_stderr(replayed->second > 1 ? fmt::format("trail: {} (newest of {} replays)\n", path.string(), replayed->second)
                                                  : fmt::format("trail: {}\n", path.string()));
            }
        }
    }
    auto report = TRY(trace_report(path, args.word));
    return write_stdout(report);
}

} // namespace palavo::cli
