// The daily archive: every finished take as files in one folder per local date
// below the data directory ("transcriptions/YYYY-MM-DD"): its audio (M4A, or the
// source WAV when encoding is refused), its transcript and its truth card.
//
// Every path is opened one component at a time relative to directory
// descriptors without following links. Files are published crash-safely: a
// stem is reserved with an exclusive ".<stem>.reserve" file, content is written
// to a hidden staging file, flushed, and given its final name by an exclusive
// hard link, so a crash leaves only hidden leftovers, never a partial final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::audio {
class ArchiveEncoder;
}

namespace palavo::state {

namespace fs = std::filesystem;

// The last word of an archived transcript's stem.
enum class TranscriptKind : std::uint8_t {
    Raw = 0,
    Cloud = 1,
    Formatted = 2,
    Interpretation = 3,
    FormattingFailed = 4,
    Failed = 5,
};

std::string_view suffix(TranscriptKind kind);
// Exact names, with the older "ai" and "ai-failed" read as formatted and formatting-failed.
std::optional<TranscriptKind> kind_from_suffix(std::string_view text);

struct StemKind {
    std::string base;
    TranscriptKind kind;
    std::optional<std::string> index;
    bool operator==(StemKind const&) const = default;
};
// "x_formatted_2" → (x, formatted, "2"); "x_ai" → (x, formatted); "x_2" → (x_2, default).
StemKind split_kind_and_index(std::string_view stem, TranscriptKind default_kind);

// What the controller hands over as a take's transcript.
struct SessionTranscriptArchive {
    enum class Case : std::uint8_t { Committed, NoSpeech, NoSpeechWithReason };
    Case which { Case::NoSpeech };
    std::string text; // the committed text, or the reason

    // The committed case when the text has a non-white-space character, else no speech.
    static SessionTranscriptArchive from_committed(std::string text);
    static SessionTranscriptArchive no_speech() { return {}; }
    static SessionTranscriptArchive no_speech_because(std::string reason)
    {
        return { Case::NoSpeechWithReason, std::move(reason) };
    }
};

// A broken-down local date and time.
struct LocalDateTime {
    int year { 1970 };
    int month { 1 };
    int day { 1 };
    int hour { 0 };
    int minute { 0 };
    int second { 0 };

    static LocalDateTime now();
    static LocalDateTime from_unix(std::int64_t seconds);
    std::string date_text() const; // "%Y-%m-%d"
    std::string time_text() const; // "%H%M%S"
};

// At most 30 characters: the first three words transliterated to ASCII,
// joined by "-", only letters, digits and "-", lower case.
std::string make_slug(std::string_view text);
// "<time>_<slug>_<suffix>", or "<time>_<suffix>" without a slug.
std::string build_base_name(std::string_view time, std::string_view slug, TranscriptKind kind);

// "<data dir>/transcriptions"; creates nothing.
fs::path transcriptions_base_dir();
// The day folder of `now`, created (0700) with missing parents; a failure is
// logged and the path still returned.
fs::path transcriptions_dir(LocalDateTime const& now);
fs::path transcriptions_dir_at(fs::path const& data_dir, LocalDateTime const& now);

// Writes a take's truth card beside its transcript ("<transcript>.truth.json")
// and returns the written path.
class TruthCardWriter {
public:
    virtual ~TruthCardWriter() = default;
    virtual Result<fs::path> write_truth_sidecar(fs::path const& transcript_path) const = 0;
};

struct ArchivedTake {
    fs::path audio;
    std::optional<fs::path> truth;
};

// Archives one finished take; absent (with the failure logged) when the
// archive failed. The source WAV is never touched.
std::optional<ArchivedTake> archive_session_take_from_file_with_truth(
    int source, SessionTranscriptArchive const& transcript, TruthCardWriter const* truth);

// The same with every input explicit (tests, tools).
struct ArchiveContext {
    fs::path data_dir;
    LocalDateTime now;
    audio::ArchiveEncoder* encoder { nullptr }; // the process's encoder when null
};
std::optional<ArchivedTake> archive_session_take(ArchiveContext const& context, int source,
    SessionTranscriptArchive const& transcript, TruthCardWriter const* truth);

// A failed save is logged as "daily archive failed; source preserved: …" and yields nothing.
std::optional<fs::path> archive_result(Result<fs::path> saved);

namespace daily_archive {

// What one read of the archive takes in, and so what a write may leave: a
// transcript is the text of one take, a revision chain holds every version
// of it. A write that would pass either bound is refused, so that nothing
// archived is ever unreadable.
inline constexpr std::size_t transcript_read_limit = std::size_t { 16 } << 20;
inline constexpr std::size_t chain_read_limit = std::size_t { 64 } << 20;

struct Identity {
    dev_t device { 0 };
    ino_t inode { 0 };
    bool operator==(Identity const&) const = default;
};

// An owned directory entry: dropping it unlinks the name relative to its
// directory unless disarmed. Staging entries also hold their open file.
class Entry {
public:
    Entry() = default;
    Entry(UniqueFd directory, std::string name, UniqueFd file = {})
        : m_directory(std::move(directory))
        , m_name(std::move(name))
        , m_file(std::move(file))
    {
    }
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& other) noexcept;
    Entry(Entry const&) = delete;
    Entry& operator=(Entry const&) = delete;
    ~Entry() { remove(); }

    int directory() const { return m_directory.get(); }
    int file() const { return m_file.get(); }
    std::string const& name() const { return m_name; }
    // The name was moved over its target by a rename: nothing to remove.
    void disarm() { m_name.clear(); }

private:
    void remove();

    UniqueFd m_directory;
    std::string m_name;
    UniqueFd m_file;
};

// Whether `name` names one entry of a folder: not empty, "." or "..", and
// without a '/'. Every name an archive or retention path is built from passes it.
bool is_plain_name(std::string_view name);

struct Parent {
    UniqueFd directory;
    std::string leaf;
};
Result<Parent> parent(fs::path const& path);
// The sub-directory `name`, made 0700 when missing, opened without following a link.
Result<UniqueFd> subdir(int directory, std::string_view name);
// Refuses "", ".", ".." and names with "/" ("unsafe archive component"); opens
// with close-on-exec and no-follow added, creation mode 0600.
Result<UniqueFd> open_at(int directory, std::string_view name, int flags);
// A new file, created exclusively, read-write.
Result<UniqueFd> create(int directory, std::string_view name);
Result<UniqueFd> open_directory(fs::path const& absolute);
Result<UniqueFd> open_directory_below(int directory, fs::path const& relative);
Result<Identity> identity(int fd);

struct Day {
    UniqueFd directory;
    fs::path path;
};
Result<Day> day(fs::path const& root, LocalDateTime const& now);

struct Reservation {
    Entry entry;
    std::string stem;
};
// ".<stem>.reserve", holding the reserving process's id.
Result<Reservation> reserve(int day, std::string const& stem);
Result<Entry> stage(int directory);
// Flushes the staged file and links it to `name`; never replaces an existing name.
Result<void> publish(Entry& staged, std::string const& name);

Result<fs::path> save(fs::path const& root, int source, LocalDateTime const& now, std::string const& stem,
    std::optional<std::string_view> transcript, audio::ArchiveEncoder& encoder);

// Whether the process with this decimal id no longer runs (never this process).
bool writer_gone(std::string_view pid);
// What a writer killed in `save` left in a day folder, for one entry name: a
// transcript it had flushed (".<stem>.txt.<pid>.flushed") becomes the
// "<stem>.txt" its published audio lacks, and its reservation goes. Entries of
// a writer that still runs, and every other name, are left alone.
void repair_interrupted_save(int day, std::string_view name);

// Test hook: called with the name of each crash-relevant step ("audio staged",
// "audio flushed", "transcript flushed", "chain flushed", "torn tail published").
using FaultPoint = void (*)(std::string_view step);
void set_fault_point(FaultPoint hook);
void fault_point(std::string_view step);

} // namespace daily_archive

} // namespace palavo::state
