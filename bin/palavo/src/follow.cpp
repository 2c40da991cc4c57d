/*
 * Reads the transcript bus file for two commands. The first scans the tail of the bus and prints
 * the newest transcript found there; the second starts at the current end and prints what is
 * appended. The follow uses two threads: a pool thread blocks until the file changes or a time-out
 * passes, and the io_context thread reads, decodes and prints. They take turns by handing the wake
 * object back and forth, so the read position and the other follow state need no lock. An eventfd
 * ends a blocked wait when the follow stops.
 */
#include <palavo/cli/follow.h>

#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/cli/output.h>
#include <palavo/pipeline_contracts/transcript_delta.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/presentation/file_wake.h>
#include <palavo/presentation/transcript_projection.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <system_error>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace palavo::cli {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using presentation::PlatformFileWake;
using presentation::ProjectionReadError;
using presentation::Reader;
using presentation::StreamIdentity;
using presentation::TranscriptProjection;
using presentation::TranscriptProjectionReader;

namespace {

// Longest single wait. A time-out leads to a read of the bus just as a change does, so a missed
// notification delays output but does not lose it.
constexpr auto live_wait = std::chrono::seconds(2);
constexpr std::string_view rotation_line = "palavo live: Bus rotation/truncation opened a new authority domain\n";

// substr clamps, so an id shorter than eight bytes is returned whole.
std::string first_eight(std::string_view id) { return std::string(id.substr(0, 8)); }

// ---- transcribe last ----

// Whether the row is a transcript a user would want back, and its text.
std::optional<presentation::row_json::Json const*> counting_text(presentation::row_json::Json const& row)
{
    // Yields null for a missing key and for a value that is not a string, so odd rows are passed
    // over without an exception.
    auto field = [&](char const* key) -> std::string const* {
        auto it = row.find(key);
        return it != row.end() && it->is_string() ? &it->get_ref<std::string const&>() : nullptr;
    };
    // The caller reads session_id without checking again, so a row lacking it must not count.
    if (!field("session_id"))
        return std::nullopt;
    auto const* schema = field("schema");
    if (!schema)
        return std::nullopt;
    if (*schema == "palavo.transcript-evidence.v1") {
        auto const* text = field("rendered_text");
        // The result points into the row and is valid only as long as the row is.
        if (text && !trim(*text).empty())
            return &row.find("rendered_text").value();
        return std::nullopt;
    }
    if (*schema == "palavo.transcript.v1") {
        auto const* text = field("text");
        auto const* status = field("status");
        // Drafts and revisions count as well as sealed transcripts, so a take still under way can
        // be the one returned.
        if (text && !trim(*text).empty() && status
            && (*status == "transcript_sealed" || *status == "utterance_draft" || *status == "utterance_revised"))
            return &row.find("text").value();
    }
    return std::nullopt;
}

} // namespace

// Scans forward from window bytes before the end; each counting row replaces the one before, so
// the newest is left. An empty optional means the scanned part held none.
Result<std::optional<LastTranscript>> find_last_transcript(fs::path const& bus, std::uint64_t window)
{
    auto const unreadable = fmt::format("no transcript bus at {}", bus.string());
    auto reader = TRY_CONTEXT(Reader::open(bus), "{}", unreadable);
    std::uint64_t const end = reader.end();
    // With end 10,000 and window 4,000, start is 6,000 and reading begins at byte 5,999. If that
    // byte is a line feed, an empty line is dropped and the row at 6,000 is kept; otherwise the
    // tail of a cut row is dropped. The comparison keeps the unsigned subtraction from wrapping
    // for a short file.
    std::uint64_t const start = end > window ? end - window : 0;
    // One byte before the window: the first "line" then ends exactly where a
    // whole line of the window begins, and is dropped.
    bool skip_first = start > 0;
    if (skip_first)
        (void)TRY_CONTEXT(reader.seek(Reader::Whence::start, std::int64_t(start - 1)), "{}", unreadable);

    // The flag is true when the decoder does not see the bus from its first byte. The replacement
    // made after a failed push gets true for the same reason.
    presentation::BusDecoder decoder(start > 0);
    std::optional<LastTranscript> last;
    std::string line;
    bool overlong = false;
    auto take_line = [&](std::string_view text) {
        if (skip_first) {
            skip_first = false;
            return;
        }
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (is_blank(text))
            return;
        auto value = json::parse_strict(text, { .max_bytes = presentation::bus_read_line_limit, .max_depth = 128 });
        // A damaged line costs only itself; the scan goes on with the next.
        if (!value)
            return;
        auto rows = decoder.push(std::move(*value));
        if (!rows) {
            decoder = presentation::BusDecoder(true);
            return;
        }
        for (auto const& row : *rows) {
            if (auto text_value = counting_text(row)) {
                // Copies the strings, because rows is gone when this call ends.
                last = LastTranscript { row.at("session_id").get<std::string>(),
                    std::string(trim((*text_value)->get_ref<std::string const&>())) };
            }
        }
    };

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto got = TRY_CONTEXT(reader.read(buffer), "{}", unreadable);
        if (got == 0)
            break;
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            auto const newline = chunk.find('\n');
            auto const piece = chunk.substr(0, newline);
            // A line longer than any row is damage: skipped to its line feed.
            if (!overlong && line.size() + piece.size() > presentation::bus_read_line_limit) {
                overlong = true;
                line.clear();
            }
            if (!overlong)
                line.append(piece);
            // The line goes on in the next chunk; what was read so far stays in line, or stays
            // discarded if it is overlong.
            if (newline == std::string_view::npos)
                break;
            // The cut first line may itself be overlong. Its line feed must then use up
            // skip_first, or the next, whole line would be dropped in its place.
            if (!overlong)
                take_line(line);
            else if (skip_first)
                skip_first = false;
            overlong = false;
            line.clear();
            chunk.remove_prefix(newline + 1);
        }
    }
    // The last line may lack its line feed. It is tried as well: a complete row counts, and a
    // half-written one fails to parse and is ignored.
    if (!overlong && !line.empty())
        take_line(line);
    return last;
}

Result<void> transcribe_last(fs::path const& bus)
{
    auto found = TRY(find_last_transcript(bus));
    if (!found)
        return err(ErrorKind::not_found, "transcript bus at {} holds no completed transcript yet", bus.string());
    // The text goes to standard output and the summary to standard error, so a pipe receives the
    // text alone.
    auto const text = presentation::printable_text(found->text);
    TRY(write_stdout(text));
    write_stderr(fmt::format("palavo last: session={} chars={} bus={}\n", first_eight(found->session_id), pipeline::utf8_length(text),
        bus.string()));
    return {};
}

// ---- transcribe live ----

std::string LiveCanvas::render(TranscriptProjection const& p)
{
    auto const text = presentation::printable_text(p.rendered_text);
    // A seal prints the full text again, whatever the draft showed. An open draft line has no line
    // feed yet, hence the prefix.
    if (p.kind == "terminal_seal") {
        std::string const prefix = m_draft ? "\n" : "";
        m_draft.reset();
        return fmt::format("{}⏺ sealed · session {} · rev {} · samples {}..{}\n{}\n\n", prefix,
            presentation::printable_text(first_eight(p.session_id)), p.reducer_revision, p.sample_start, p.sample_end, text);
    }
    // Prints just what is new while the text grows: with "hello" shown, "hello world" adds "
    // world". If "hello word" was shown instead, it is no prefix of the new text, so the whole
    // text follows on a new line marked ⟲. An unchanged text prints nothing.
    if (m_draft && m_draft->session == p.session_id) {
        std::string out;
        if (text.starts_with(m_draft->shown))
            out = text.substr(m_draft->shown.size());
        else
            out = fmt::format("\n⟲ rev {}: {}", p.reducer_revision, text);
        m_draft->shown = text;
        return out;
    }
    // A draft of another session may still be on the current line; the line feed ends it before
    // the new one starts.
    std::string const prefix = m_draft ? "\n" : "";
    m_draft = Draft { p.session_id, text };
    return prefix + text;
}

namespace {

// Runs the cycle start_wait, on_wait, drain and back to start_wait, with at most one wait in
// flight. Posted handlers hold a plain pointer to this object, so it must stay alive until the
// pool has been joined and io no longer runs handlers.
class Follower {
public:
    Follower(Transcribe const& args, fs::path bus, asio::io_context& io, asio::thread_pool& pool, UniqueFd cancel)
        : m_json(args.json)
        , m_bus(std::move(bus))
        , m_io(io)
        , m_pool(pool)
        , m_cancel(std::move(cancel))
    {
    }

    // Starts at the current end, so older rows are not shown. If the bus cannot be opened yet, the
    // position stays 0 and a file that appears later is read from its beginning.
    Result<void> set_up()
    {
        if (auto reader = Reader::open(m_bus)) {
            m_position = reader->end();
            m_identity = reader->identity();
        }
        m_wake = std::make_unique<PlatformFileWake>(TRY(PlatformFileWake::create(m_bus)));
        TRY(m_wake->refresh_target());
        return {};
    }

    void start_wait()
    {
        // Ownership travels to the worker and back inside the handlers, leaving m_wake null while
        // the wait runs. The cancel descriptor is passed as a number; m_cancel keeps it open until
        // the pool has been joined.
        auto wake = std::move(m_wake);
        int const cancel = m_cancel.get();
        asio::post(m_pool, [this, cancel, wake = std::move(wake)]() mutable {
            auto outcome = wake->wait(live_wait, cancel);
            asio::post(m_io, [this, wake = std::move(wake), outcome = std::move(outcome)]() mutable {
                on_wait(std::move(wake), std::move(outcome));
            });
        });
    }

    // Ends the follow: the worker's wait returns at once.
    void stop()
    {
        // Set first so that a handler which still runs does nothing. This runs on the io thread,
        // like the code that reads the flag, so a plain bool is enough.
        m_stopped = true;
        // An eventfd takes writes of 8 bytes. Its counter stays set, so a wait that begins after
        // this write is ended too.
        std::uint64_t one = 1;
        (void)!::write(m_cancel.get(), &one, sizeof one);
        m_io.stop();
    }

    void fail(Error error)
    {
        // Keeps the first error, which is the one the command returns.
        if (!m_failure)
            m_failure = std::move(error);
        stop();
    }

    std::optional<Error> const& failure() const { return m_failure; }

private:
    void on_wait(std::unique_ptr<PlatformFileWake> wake, Result<PlatformFileWake::Outcome> outcome)
    {
        m_wake = std::move(wake);
        if (m_stopped)
            return;
        if (!outcome) {
            fail(std::move(outcome).error());
            return;
        }
        // Returning without a new wait ends the cycle.
        if (*outcome == PlatformFileWake::Outcome::cancelled)
            return;
        drain();
    }

    // A backlog is read a round at a time, each round its own handler (so a
    // SIGINT is seen between rounds); the next wait starts once caught up.
    void drain()
    {
        if (m_stopped)
            return;
        auto read = round();
        if (!read) {
            fail(std::move(read).error());
            return;
        }
        if (*read) {
            asio::post(m_io, [this] { drain(); });
            return;
        }
        start_wait();
    }

    // One read of the bus and the printing of what it held; true when a full
    // round was read (more may be waiting).
    Result<bool> round()
    {
        // Opened by path in each round, so a file that has replaced the old one is noticed.
        auto opened = Reader::open(m_bus);
        if (!opened) {
            // A missing bus is no failure: it may be between removal and re-creation, and the
            // follow goes back to waiting.
            if (opened.error().is_not_found())
                return false;
            return std::unexpected(std::move(opened).error().context(fmt::format("open transcript bus {}", m_bus.string())));
        }
        auto& reader = *opened;
        // A new identity means the file was replaced; an end below the position means it was cut,
        // for example position 5,000 and end 1,200. Either way reading restarts at 0 with a fresh
        // projection reader, so a half line of the old stream is not joined to the new one.
        if ((m_identity && *m_identity != reader.identity()) || reader.end() < m_position) {
            m_position = 0;
            m_reader = TranscriptProjectionReader();
            m_skipping = false;
            write_stderr(rotation_line);
        }
        m_identity = reader.identity();
        if (m_position >= reader.end())
            return false;

        (void)TRY(reader.seek(Reader::Whence::start, std::int64_t(m_position)));
        // The round's buffers keep their memory from round to round: a
        // backlog is drained without fresh pages for every 4 MiB.
        auto& bytes = m_bytes;
        bytes.resize(std::size_t(std::min<std::uint64_t>(live_round_bytes, reader.end() - m_position)));
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            auto got = reader.read(std::span<char>(bytes.data() + filled, bytes.size() - filled));
            if (!got) {
                // Replaced, cut or removed between the open and the read: the
                // next round takes the rotation path. Anything else is fatal.
                auto again = Reader::open(m_bus);
                // Leaves before m_position is advanced or anything is printed, so the bytes of
                // this round are dropped without a trace.
                if ((!again && again.error().is_not_found())
                    || (again && (again->identity() != reader.identity() || again->end() < m_position + filled)))
                    return false;
                return std::unexpected(std::move(got).error().context(fmt::format("read transcript bus {}", m_bus.string())));
            }
            // The file ended sooner than its size promised; the round goes on with what it has.
            if (*got == 0)
                break;
            filled += *got;
        }
        bytes.resize(filled);
        // Moves past half lines too, since their bytes are kept in pending. The sum saturates
        // instead of wrapping.
        m_position = filled > UINT64_MAX - m_position ? UINT64_MAX : m_position + filled;
        if (filled == 0)
            return false;

        auto& out = m_out;
        out.clear();
        std::string errors;
        auto report = [&](ProjectionReadError const& error) {
            errors += fmt::format("palavo live: unreadable bus line: {}\n", presentation::printable_text(error.message()));
        };
        // Holds the start of a line whose line feed has not arrived, and so survives from one
        // round to the next.
        auto& pending = m_reader.pending;
        std::string_view view(bytes);
        while (!view.empty()) {
            auto const newline = view.find('\n');
            auto const piece = view.substr(0, newline);
            // Discards the rest of an overlong line, over several rounds if need be, and resumes
            // after its line feed.
            if (m_skipping) {
                if (newline == std::string_view::npos)
                    break;
                m_skipping = false;
                view.remove_prefix(newline + 1);
                continue;
            }
            if (newline == std::string_view::npos) {
                // Checked before appending, so an endless line cannot grow the buffer past the
                // limit. shrink_to_fit then asks for its memory back.
                if (pending.size() + piece.size() > live_line_limit) {
                    report({ ProjectionReadError::Kind::Json,
                        fmt::format("line longer than {} bytes skipped", live_line_limit) });
                    pending.clear();
                    pending.shrink_to_fit();
                    m_skipping = true;
                } else {
                    pending.append(piece);
                }
                break;
            }
            std::string line;
            if (pending.empty()) {
                line.assign(piece);
            } else {
                line = std::move(pending);
                // A moved-from string has unspecified contents, so it is emptied explicitly.
                pending.clear();
                line.append(piece);
            }
            view.remove_prefix(newline + 1);
            if (line.empty())
                continue;
            // Still needed after the check on pending: the final piece is joined to it without a
            // test, and a line that lies within one round was not measured at all.
            if (line.size() > live_line_limit) {
                report({ ProjectionReadError::Kind::Json, fmt::format("line longer than {} bytes skipped", live_line_limit) });
                continue;
            }
            if (!is_valid_utf8(line)) {
                // The length of the valid prefix is also the offset of the first bad byte.
                report({ ProjectionReadError::Kind::Utf8,
                    fmt::format("invalid UTF-8 at byte {}", valid_utf8_prefix(line)) });
                continue;
            }
            auto projections = m_reader.push_line_all(line);
            if (!projections) {
                report(projections.error());
                continue;
            }
            for (auto const& p : *projections) {
                // The canvas places its own line breaks; a JSON projection needs one added to form
                // a line.
                out += m_json ? presentation::projection_json(p) : m_canvas.render(p);
                if (m_json)
                    out += '\n';
            }
        }
        // Output is gathered and written once per round, ahead of the complaints about lines of
        // the same round.
        if (!out.empty())
            TRY(write_stdout(out));
        if (!errors.empty())
            write_stderr(errors);
        // With 4 MiB rounds, a backlog of 10 MiB is read as 4, 4 and 2: the first two return true
        // and the third false, which leads back to waiting.
        return filled == live_round_bytes;
    }

    bool m_json { false };
    fs::path m_bus;
    asio::io_context& m_io;
    asio::thread_pool& m_pool;
    UniqueFd m_cancel;
    std::unique_ptr<PlatformFileWake> m_wake;
    TranscriptProjectionReader m_reader;
    LiveCanvas m_canvas;
    // Offset of the next byte to read from the bus.
    std::uint64_t m_position { 0 };
    // Empty until the bus has been opened once; the first file seen is then not taken for a
    // rotation.
    std::optional<StreamIdentity> m_identity;
    std::string m_bytes;
    std::string m_out;
    bool m_skipping { false };
    bool m_stopped { false };
    std::optional<Error> m_failure;
};

} // namespace

Result<void> transcribe_live(Transcribe const& args, fs::path const& bus)
{
    // Makes the folder so that the follow can begin before the bus file exists.
    if (auto parent = bus.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return err(Error(ec.message(), ErrorKind::io, ec.value()).context(fmt::format("create bus folder {}", parent.string())));
    }
    int const cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel < 0)
        return errno_error("create the follow's stop signal", errno);

    // Declared before the follower, which refers to both, so they are destroyed after it.
    asio::io_context io(1);
    asio::thread_pool pool(1);
    Follower follower(args, bus, io, pool, UniqueFd(cancel));
    if (auto ready = follower.set_up(); !ready) {
        pool.join();
        return ready;
    }

    // Turns SIGINT into a handler on the io thread, where it cannot interrupt a round halfway
    // through its output.
    asio::signal_set signals(io);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) {
        pool.join();
        return err(Error(ec.message(), ErrorKind::io, ec.value()).context("install the SIGINT handler"));
    }
    bool stopped_by_signal = false;
    // This pending wait also keeps io.run() from returning for lack of work while the worker
    // thread blocks on the file.
    signals.async_wait([&](boost::system::error_code const& error, int) {
        if (error) {
            // operation_aborted means the wait was cancelled, which is no failure.
            if (error != asio::error::operation_aborted)
                follower.fail(Error(error.message(), ErrorKind::io, error.value()).context("await SIGINT"));
            return;
        }
        stopped_by_signal = true;
        write_stderr("palavo live: stopped\n");
        follower.stop();
    });

    write_stderr(args.json ? "palavo live: app transcript bus -> full projection JSONL stdout\n"
                           : "palavo live: canvas view (drafts append, ⟲ marks a rewrite, ⏺ seals a take); --json for raw "
                             "projections\n");
    write_stderr(fmt::format("bus={} start=end stop=Ctrl-C\n", bus.string()));
    write_stderr(fmt::format("language_hint={} owner=Palavo.app\n", presentation::printable_text(args.language.value_or("auto"))));

    follower.start_wait();
    io.run();
    signals.cancel(ec);
    // The worker still uses the follower's descriptor until its wait returns; joining here keeps
    // the follower alive that long.
    pool.join();
    // Ctrl-C is the normal way to end, so it takes precedence and gives success.
    if (stopped_by_signal)
        return {};
    if (follower.failure())
        return std::unexpected(*follower.failure());
    return {};
}

} // namespace palavo::cli
