/*
 * Attaches files to a capture that is already on the bus, by writing a stage row to each recipient
 * bus and then one commit row to the bus the request names. The request and its files are checked
 * first, and the capture's evidence is looked up without locks to learn the recipients. Then each
 * recipient bus is locked, the lookup is repeated under the locks, and only then are rows written.
 * The lookup also reports a stage or commit that already stands, so a repeated request does not
 * write a standing stage again.
 */
#include "agent_events_internal.h"

#include <palavo/base/crypto.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/channel_publication.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::presentation::agent_events {

using namespace detail;

namespace {

constexpr std::string_view commit_schema = "palavo.capture-attachment-commit.v1";
constexpr std::string_view channel_session_schema = "palavo.channel-session.v1";
constexpr std::string_view session_prefix = "agent-channel-";

// The keys an attachment row copies from the evidence row it attaches to.
constexpr std::array<std::string_view, 8> copied_keys { "channel", "audience", "recipients", "occurrence_session_id", "sample_start",
    "sample_end", "document_index", "reducer_revision" };
// The keys on which every recipient's evidence must agree with the source on BUS.
constexpr std::array<std::string_view, 7> agreed_keys { "recipients", "audience", "reducer_revision", "occurrence_session_id",
    "sample_start", "sample_end", "document_index" };

std::unexpected<Error> refused() { return err(ErrorKind::invalid_argument, "{}", attachment_refused); }
std::unexpected<Error> unavailable() { return err(ErrorKind::corrupt, "{}", attachment_unavailable); }

// Values that are missing, negative or fractional match nothing, not even each other, because
// found has to hold a number first.
bool unsigned_is(Row const& row, std::string_view key, Row const& expected)
{
    auto const found = unsigned_of(at(row, key));
    return found && found == unsigned_of(expected);
}

// Compares whole components, so "/home/a2/x" is not under "/home/a", and a root is not under
// itself. The size test comes first because std::equal reads as many parts of a as b has.
bool under(fs::path const& file, fs::path const& root)
{
    auto const a = components(file);
    auto const b = components(root);
    return a.size() > b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// One attachment entry: a regular file of this user under the real home
// directory, of the stated size and digest. The file is opened without
// following a link and without blocking, after its path was resolved.
Result<void> check_attachment(Row const& entry, fs::path const& home, AgentEventContext const& context)
{
    if (!entry.is_object() || !at(entry, "path").is_string())
        return refused();
    char const* home_env = std::getenv("HOME");
    if (!home_env || !*home_env || context.home.empty())
        return refused();
    auto const& path_text = at(entry, "path").get_ref<std::string const&>();
    auto const real = TRY(resolved_path(path_text));
    if (path_text.empty() || path_text.front() != '/')
        return refused();
    auto const claimed_home = TRY(resolved_path(home_env));
    // HOME is whatever the caller's environment says; only the password
    // database's home counts.
    if (claimed_home != home || !under(real, home))
        return refused();
    if (!at(entry, "name").is_string() || at(entry, "name").get_ref<std::string const&>().empty() || !at(entry, "media_type").is_string()
        || at(entry, "media_type").get_ref<std::string const&>().empty())
        return refused();
    // Missing, negative and fractional sizes become 0 and fall to the lower bound, so an empty
    // file cannot be attached; the upper bound is 50 MiB, inclusive.
    auto const bytes = unsigned_of(at(entry, "bytes")).value_or(0);
    if (bytes < 1 || bytes > attachment_bytes_limit)
        return refused();
    auto const& digest = at(entry, "sha256");
    if (!digest.is_string() || !lower_hex(digest.get_ref<std::string const&>(), 64, true))
        return refused();
    // The path was resolved a moment ago and may have changed since: O_NOFOLLOW fails if its last
    // part is now a link, and O_NONBLOCK keeps a FIFO in its place from stalling the open. fstat
    // then looks at what was opened, not at the path.
    int const fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno_error(fmt::format("open {}", real.string()), errno);
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return errno_error(fmt::format("stat {}", real.string()), errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != context.uid || std::uint64_t(st.st_size) != bytes)
        return refused();
    auto const actual = TRY(generation::digest_fd(file.get(), real, attachment_bytes_limit + 1));
    // The length is compared again, as the file can grow or shrink between fstat and the read. The
    // stated digest may be in upper case, hence the lowering.
    if (actual.first != bytes || actual.second != ascii_lower(digest.get_ref<std::string const&>()))
        return refused();
    return {};
}

Result<void> check_request(fs::path const& bus, Row const& request, AgentEventContext const& context)
{
    auto const real = TRY(resolved_path(bus));
    if (!same_components(real, bus))
        return refused();
    auto const& session = at(request, "session_id");
    auto const& epoch = at(request, "capture_epoch");
    auto const& attachments = at(request, "attachments");
    // value_or(0) makes a missing capture epoch equal to 0, and both are refused, while a source
    // sequence of 0 is valid.
    if (!session.is_string() || !session.get_ref<std::string const&>().starts_with(session_prefix) || !hex24(at(request, "stage_id"))
        || unsigned_of(epoch).value_or(0) == 0 || !unsigned_of(at(request, "source_sequence"))
        || !text_is(request, "kind", "capture_attachment") || bus.string().empty() || bus.string().front() != '/'
        || !attachments.is_array() || attachments.empty() || attachments.size() > attachment_limit
        || !timestamp(at(request, "emitted_at")))
        return refused();
    if (!TRY(admissible_bus(bus, context)))
        return refused();
    auto const home = resolved_path(context.home);
    if (!home)
        return refused();
    // Reads the files in full, up to 64 of 50 MiB each, so it comes after the cheap checks and
    // before any bus is locked.
    for (auto const& entry : attachments)
        TRY(check_attachment(entry, *home, context));
    return {};
}

// Members are destroyed in reverse order, so on an early return the lease goes before the mutex is
// unlocked, and the mutex is unlocked while file still keeps it alive. Keep this order.
struct LockedBus {
    fs::path path;
    std::shared_ptr<SharedBusFile> file;
    std::unique_lock<std::mutex> lock;
    std::optional<GenerationLease> lease;
    std::optional<std::string> archive;
};

} // namespace

Result<AttachmentSource> capture_attachment_source(fs::path const& bus, std::string_view session_id, Row const& request)
{
    auto reader = TRY(Reader::open(bus));
    bool const windowed = reader.end() > source_window;
    // A bus of 100 MiB is read from 36 MiB on, one of exactly 64 MiB from its start. The channel
    // session row has to lie in that window too, or open stays false and no source is reported.
    if (windowed)
        TRY(reader.seek(Reader::Whence::start, std::int64_t(reader.end() - source_window)));
    BusLines lines(std::move(reader));
    BusDecoder decoder(windowed);
    if (windowed)
        (void)TRY(lines.next()); // the first line may begin mid-row
    AttachmentSource found;
    bool open = false;
    bool closed = false;
    std::optional<Row> latest;
    auto const& stage = at(request, "stage_id");
    auto const same_stage = [&](Row const& row) {
        return at(row, "capture_epoch") == at(request, "capture_epoch") && at(row, "source_sequence") == at(request, "source_sequence");
    };
    // Only rows that name the session can change the answer; the others are
    // checked for their framing and not parsed (a bus is mostly other
    // sessions, and parsing them all would hold every lock for seconds). A
    // chunk part and a shared revision carry the session id of their row.
    auto const needle = Row(std::string(session_id)).dump();
    while (auto line = TRY(lines.next())) {
        if (is_blank(*line))
            continue;
        // The dumped id carries its quotes, so "agent-channel-7" is not found in a row of
        // "agent-channel-70". A hit may still come from another field, which is why session_id is
        // compared again below.
        if (line->find(needle) == std::string::npos) {
            auto const framed = trim(*line);
            if (framed.front() != '{' || framed.back() != '}')
                return unavailable();
            continue;
        }
        auto parsed = json::parse_strict(*line, { .max_bytes = bus_read_line_limit });
        if (!parsed)
            return unavailable();
        for (auto& stored : TRY(decoder.push(std::move(*parsed)))) {
            for (auto& logical : TRY(generation::rows(std::move(stored)))) {
                Row row(logical);
                if (!text_is(row, "session_id", session_id))
                    continue;
                // A standing stage counts only if epoch, sequence and attachments are the same; a
                // stage id used again for other content is an error, not a repeat.
                if (text_is(row, "schema", capture_attachment_schema) && at(row, "stage_id") == stage) {
                    if (!same_stage(row) || at(row, "attachments") != at(request, "attachments"))
                        return unavailable();
                    found.stage_seen = true;
                }
                if (text_is(row, "schema", commit_schema) && at(row, "stage_id") == stage) {
                    if (!same_stage(row))
                        return unavailable();
                    found.commit_seen = true;
                }
                if (text_is(row, "schema", channel_session_schema)) {
                    // Closing is final within one scan: open, closed, open still ends as closed.
                    closed = closed || !text_is(row, "state", "open");
                    open = !closed;
                }
                if (text_is(row, "status", "session_ended") || text_is(row, "reducer_action", "session_ended")
                    || text_is(row, "schema", transcript_publication_schema)) {
                    open = false;
                    closed = true;
                }
                if (text_is(row, "schema", transcript_evidence_schema)) {
                    if (unsigned_is(row, "capture_epoch", at(request, "capture_epoch"))
                        && unsigned_is(row, "sequence", at(request, "source_sequence")))
                        found.source = row;
                    latest = std::move(row);
                }
            }
        }
    }
    // Unfinished bytes at the end or a chunk group without its last part may hold a row that
    // changes the answer, so neither is ignored.
    if (lines.torn_bytes() > 0 || decoder.group_open())
        return unavailable();
    // The source need not be the newest evidence: sequence 3 still counts when 4 is the newest, as
    // long as epoch, audience and recipients are the same. A newer epoch 8 rules out a source of
    // epoch 7.
    bool const current = found.source && latest && at(*found.source, "capture_epoch") == at(*latest, "capture_epoch")
        && at(*found.source, "audience") == at(*latest, "audience") && at(*found.source, "recipients") == at(*latest, "recipients");
    if (!current || !open || closed)
        found.source.reset();
    return found;
}

Result<Row> append_capture_attachment(fs::path const& bus, Row const& request, AgentEventContext const& context)
{
    TRY(check_request(bus, request, context));
    auto const& session = at(request, "session_id").get_ref<std::string const&>();
    // This lookup runs without locks because the buses to lock are known only from its recipients;
    // its result is provisional until the one under the locks agrees.
    auto const first = TRY(capture_attachment_source(bus, session, request));
    if (!first.source)
        return refused();
    auto const& source = *first.source;
    auto const& recipients = at(source, "recipients");
    if (!recipients.is_array() || recipients.empty())
        return refused();
    std::vector<fs::path> buses;
    for (auto const& recipient : recipients) {
        auto const& path = at(recipient, "bus");
        if (!path.is_string() || path.get_ref<std::string const&>().empty() || path.get_ref<std::string const&>().front() != '/')
            return refused();
        fs::path const recipient_bus(path.get_ref<std::string const&>());
        auto const real = TRY(resolved_path(recipient_bus));
        if (!same_components(real, recipient_bus) || !TRY(admissible_bus(recipient_bus, context)))
            return refused();
        buses.push_back(real);
    }
    // unique removes only neighbours, so the sort comes first. Two recipients on one bus then cost
    // one lock and one row; locking the same mutex twice from one thread would not work.
    std::ranges::sort(buses);
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());
    auto const real_bus = TRY(resolved_path(bus));
    // The commit goes to the requested bus, so that bus has to be one of those locked. This also
    // makes the search for commit_bus below certain to succeed.
    if (std::ranges::find(buses, real_bus) == buses.end())
        return refused();

    Row attachment { { "schema", capture_attachment_schema }, { "kind", "capture_attachment" }, { "stage_id", at(request, "stage_id") },
        { "session_id", session }, { "capture_epoch", at(request, "capture_epoch") }, { "source_sequence", at(request, "source_sequence") },
        { "emitted_at", at(request, "emitted_at") }, { "attachments", at(request, "attachments") }, { "commit_bus", bus.string() } };
    Row const commit { { "schema", commit_schema }, { "kind", "capture_attachment_commit" }, { "stage_id", at(request, "stage_id") },
        { "session_id", session }, { "capture_epoch", at(request, "capture_epoch") }, { "source_sequence", at(request, "source_sequence") },
        { "commit_bus", bus.string() }, { "emitted_at", at(request, "emitted_at") } };
    auto const commit_bytes = encode(commit);

    // Every bus locked in ascending path order: two attachments over
    // overlapping buses cannot deadlock, and no source changes between the
    // check below and the writes.
    std::vector<LockedBus> locked;
    locked.reserve(buses.size());
    for (auto const& path : buses) {
        auto file = TRY(shared_bus_file(path));
        LockedBus entry { .path = path, .file = std::move(file), .lock = {}, .lease = {}, .archive = {} };
        entry.lock = std::unique_lock(entry.file->mutex);
        entry.lease.emplace(TRY(GenerationLease::acquire(generation::absolute(path))));
        entry.archive = TRY(generation::prepare_append(entry.file->path, entry.file->fd));
        locked.push_back(std::move(entry));
    }
    std::vector<bool> standing;
    bool commit_standing = false;
    // All buses are checked before the first is written, so a refusal here leaves none of them
    // with a new stage row.
    for (auto const& entry : locked) {
        auto const here = TRY(capture_attachment_source(entry.path, session, request));
        if (!here.source || !unsigned_is(*here.source, "capture_epoch", at(request, "capture_epoch"))
            || !unsigned_is(*here.source, "sequence", at(request, "source_sequence")))
            return refused();
        for (auto key : agreed_keys)
            if (value_or_null(*here.source, key) != value_or_null(source, key))
                return refused();
        standing.push_back(here.stage_seen);
        if (entry.path == real_bus)
            commit_standing = here.commit_seen;
    }
    // channel is copied but is not among the agreed keys, so each stage row carries the value
    // found on the requested bus.
    for (auto key : copied_keys)
        attachment[std::string(key)] = value_or_null(source, key);
    auto const attachment_bytes = encode(attachment);

    // Runs parallel to buses, with null where the stage already stood, and one more entry at the
    // end for the commit: three buses give four sources.
    Row sources = Row::array();
    LockedBus* commit_bus = nullptr;
    for (std::size_t i = 0; i < locked.size(); ++i) {
        if (locked[i].path == real_bus)
            commit_bus = &locked[i];
        if (standing[i]) {
            sources.push_back(nullptr);
            continue;
        }
        // Each append is synced before the next starts, and the commit comes last, so this
        // request's commit is written only once its stage rows stand on all buses. If one append
        // fails, those before it stay; a retry with the same stage id finds them and goes on with
        // the rest.
        sources.push_back(to_row(TRY(append_prepared(*locked[i].file, attachment_bytes))));
    }
    // A repeat whose stage and commit already stand writes nothing at all.
    bool const repeat = commit_standing && std::ranges::all_of(standing, [](bool seen) { return seen; });
    if (repeat)
        sources.push_back(nullptr);
    else
        sources.push_back(to_row(TRY(append_prepared(*commit_bus->file, commit_bytes))));
    // The archive value is taken out while the locks are held and scheduled after lease and mutex
    // are released, as in the single-bus append.
    for (auto& entry : locked) {
        auto const archive = std::move(entry.archive);
        auto file = entry.file;
        entry.lease.reset();
        entry.lock.unlock();
        generation::schedule_archives(file->path, archive);
    }
    Row bus_list = Row::array();
    for (auto const& path : buses)
        bus_list.push_back(path.string());
    return Row { { "buses", std::move(bus_list) }, { "capture_epoch", at(request, "capture_epoch") }, { "session_id", session },
        { "source_sequence", at(request, "source_sequence") }, { "sources", std::move(sources) }, { "stage_id", at(request, "stage_id") } };
}

} // namespace palavo::presentation::agent_events
