/*
 * Keeps users' corrections in a log of one JSON object per line and reads them back.
 * from_correction builds a record, and save_quality_record serializes it, appends it and syncs the
 * file. Reading goes through visit_quality_log, which skips malformed lines with a warning and
 * hands over the rest in file order. Lines are not edited in place: a newer revision is a further
 * line, and recent_quality_listing folds the lines that share a logical_id into one. Reader and
 * writer both address fields by their position in record_fields.
 */
#include <palavo/quality/quality_record.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/time.h>
#include <palavo/quality/candidates.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "palavo::quality";

// A record's fields, in the order its line carries them.
constexpr std::array<std::string_view, 14> record_fields { "correction_id", "revision", "timestamp_ms", "session_id", "mode",
    "model", "formatting_level", "raw_text", "delivered_text", "edited_text", "avg_logprob", "speech_pct",
    "confidence_flags", "meta" };

// The numbers are positions in record_fields, and serialize_quality_record uses the same ones, so
// inserting or moving a name there means renumbering both functions. A line must carry
// timestamp_ms, mode, delivered_text and edited_text; the other fields may be absent.
Result<QualityRecord> read_quality_record(Json const& object)
{
    auto const& names = record_fields;
    auto f = TRY(palavo::json::FieldReader::of(object, "QualityRecord", names, { .array_form = false }));
    QualityRecord record;
    record.correction_id = TRY(f.optional(0, palavo::json::text_of)).value_or("");
    // A line without a revision keeps the default that QualityRecord itself sets.
    if (auto revision = TRY(f.optional(1, palavo::json::integer<std::uint64_t>(names[1]))))
        record.revision = *revision;
    record.timestamp_ms = TRY(f.get(2, palavo::json::integer<std::uint64_t>(names[2])));
    record.session_id = TRY(f.optional(3, palavo::json::text_of));
    record.mode = TRY(f.get(4, palavo::json::text_of));
    record.model = TRY(f.optional(5, palavo::json::text_of));
    record.formatting_level = TRY(f.optional(6, palavo::json::text_of));
    record.raw_text = TRY(f.optional(7, palavo::json::text_of)).value_or("");
    record.delivered_text = TRY(f.get(8, palavo::json::text_of));
    record.edited_text = TRY(f.get(9, palavo::json::text_of));
    record.avg_logprob = TRY(f.optional(10, palavo::json::f32_value));
    record.speech_pct = TRY(f.optional(11, palavo::json::f32_value));
    record.confidence_flags
        = TRY(f.optional(12, palavo::json::list_of(palavo::json::text_of))).value_or(std::vector<std::string> {});
    // Meta is held as JSON text, so its members need no fields of their own in the record.
    if (auto const* meta = f.present(13))
        record.meta = meta->dump();
    return record;
}

// Gives null for absent meta and a discarded value for text that is not JSON. Neither is an
// object, so callers need only the one is_object check.
Json meta_value(QualityRecord const& record)
{
    if (!record.meta)
        return Json();
    return Json::parse(*record.meta, nullptr, false);
}

} // namespace

QualityRecord QualityRecord::from_correction(OverlayCorrectionInput const& input, std::optional<std::string> formatting_level)
{
    QualityRecord record;
    record.correction_id = uuid_v4();
    record.revision = 1;
    // A clock set before 1970 gives a negative time, and -1 would turn into 18446744073709551615
    // as unsigned, so it is held at zero.
    record.timestamp_ms = std::uint64_t(std::max<std::int64_t>(0, now_unix_ms()));
    record.mode = input.mode;
    record.model = input.model;
    record.formatting_level = std::move(formatting_level);
    record.raw_text = input.raw_text;
    record.delivered_text = input.delivered_text;
    record.edited_text = input.edited_text;
    record.avg_logprob = input.avg_logprob;
    record.speech_pct = input.speech_pct;
    record.confidence_flags = input.confidence_flags;
    record.set_meta_string("source", "overlay-final");
    if (input.action)
        record.set_meta_string("action", *input.action);
    return record;
}

// Tells which lines belong to the same correction. Without a correction_id, the identity is a hash
// over the fields that describe the take. edited_text is not among them, so a changed edit of the
// same take keeps its id.
std::string QualityRecord::logical_id() const
{
    auto id = text::trim_unicode(correction_id);
    if (!id.empty())
        return std::string(id);
    std::string fields;
    auto add = [&](std::string_view field) {
        fields += field;
        // The zero byte marks where a field ends; without it "ab" then "c" would hash the same as
        // "a" then "bc".
        fields += '\0';
    };
    add(std::to_string(timestamp_ms));
    add(session_id ? std::string_view(*session_id) : std::string_view {});
    add(mode);
    add(model ? std::string_view(*model) : std::string_view {});
    add(raw_text);
    add(delivered_text);
    return "legacy-" + sha256_hex(fields);
}

// Both the delivered and the edited text are measured against the raw one, so a change made before
// delivery counts even if the user edited nothing. Differences that normalisation removes do not
// count.
bool QualityRecord::has_text_change() const
{
    auto raw = normalized_correction_text(raw_text);
    return raw != normalized_correction_text(delivered_text) || normalized_correction_text(edited_text) != raw;
}

// Presence is what counts: a reported value of 0.0 is telemetry too.
bool QualityRecord::has_confidence_telemetry() const
{
    return avg_logprob || speech_pct || !confidence_flags.empty();
}

// A take with unchanged text still qualifies if it carries telemetry; recent_quality_listing
// counts the others as unchanged.
bool QualityRecord::is_correction() const
{
    return has_text_change() || has_confidence_telemetry();
}

std::optional<std::string> QualityRecord::meta_string(std::string_view key) const
{
    auto value = meta_value(*this);
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find(std::string(key));
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Other members of the meta object are kept, and an existing key is overwritten. Meta that is
// absent, broken or not an object is replaced by a new object.
void QualityRecord::set_meta_string(std::string const& key, std::string const& value)
{
    auto object = meta_value(*this);
    if (!object.is_object())
        object = Json::object();
    object[key] = value;
    meta = object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool QualityRecord::same_apart_from_revision(QualityRecord const& other) const
{
    auto same_float = [](std::optional<float> a, std::optional<float> b) {
        // NaN is unequal even to itself, so without the last test a record holding one would never
        // match its own copy.
        return a.has_value() == b.has_value() && (!a || *a == *b || (std::isnan(*a) && std::isnan(*b)));
    };
    // JSON objects compare without regard to member order.
    auto meta_of = [](QualityRecord const& record) {
        // The Json alias of this file keeps insertion order and compares by it, hence plain
        // nlohmann::json here: {"a":1,"b":2} equals {"b":2,"a":1}. Absent meta and a JSON null
        // also count as equal.
        return record.meta ? nlohmann::json::parse(*record.meta, nullptr, false) : nlohmann::json();
    };
    return correction_id == other.correction_id && timestamp_ms == other.timestamp_ms && session_id == other.session_id
        && mode == other.mode && model == other.model && formatting_level == other.formatting_level
        && raw_text == other.raw_text && delivered_text == other.delivered_text && edited_text == other.edited_text
        && same_float(avg_logprob, other.avg_logprob) && same_float(speech_pct, other.speech_pct)
        && confidence_flags == other.confidence_flags && meta_of(*this) == meta_of(other);
}

// Unset optionals, an empty correction_id, empty flags and null meta are left out, and the reader
// accepts their absence. raw_text is written even when empty. The ordered object keeps the fields
// in the order they are set here.
Result<std::string> serialize_quality_record(QualityRecord const& record)
{
    auto const& names = record_fields;
    Json object = Json::object();
    if (!record.correction_id.empty())
        object[names[0]] = record.correction_id;
    object[names[1]] = record.revision;
    object[names[2]] = record.timestamp_ms;
    if (record.session_id)
        object[names[3]] = *record.session_id;
    object[names[4]] = record.mode;
    if (record.model)
        object[names[5]] = *record.model;
    if (record.formatting_level)
        object[names[6]] = *record.formatting_level;
    object[names[7]] = record.raw_text;
    object[names[8]] = record.delivered_text;
    object[names[9]] = record.edited_text;
    // A value JSON cannot hold (NaN, infinity) is left out, as if not reported.
    if (record.avg_logprob && std::isfinite(*record.avg_logprob))
        object[names[10]] = palavo::json::shortest_double(*record.avg_logprob);
    if (record.speech_pct && std::isfinite(*record.speech_pct))
        object[names[11]] = palavo::json::shortest_double(*record.speech_pct);
    if (!record.confidence_flags.empty())
        object[names[12]] = record.confidence_flags;
    if (record.meta) {
        auto meta = Json::parse(*record.meta, nullptr, false);
        if (meta.is_discarded())
            return err("serialize quality record: `meta` is not JSON");
        if (!meta.is_null())
            object[names[13]] = std::move(meta);
    }
    // Strict dumping throws on invalid UTF-8, which becomes an error result here, so a text is
    // refused rather than silently altered.
    try {
        return object.dump();
    } catch (Json::exception const& e) {
        return err("serialize quality record: {}", e.what());
    }
}

Result<QualityRecord> parse_quality_record(std::string_view line)
{
    auto object = TRY(palavo::json::parse_strict(line, { .max_bytes = files::line_limit }));
    return read_quality_record(object);
}

fs::path quality_dir(fs::path const& config_dir)
{
    return config_dir / "quality";
}

fs::path quality_log_path(fs::path const& config_dir)
{
    return quality_dir(config_dir) / "corrections.jsonl";
}

// Serializing and checking the size come first, so a refused record leaves neither a folder nor a
// file behind. Success is reported only after the data has been synced.
Result<fs::path> save_quality_record(fs::path const& config_dir, QualityRecord const& record)
{
    auto line = TRY(serialize_quality_record(record));
    if (line.size() > quality_record_line_limit)
        return err(ErrorKind::too_large, "serialize quality record: the record line exceeds {} bytes", quality_record_line_limit);

    auto directory = quality_dir(config_dir);
    // The log holds what the user said: the folder is the user's alone, and
    // neither it nor the log is reached through a link or waited on as a FIFO.
    auto folder = [&]() -> Result<UniqueFd> {
        // mkdir creates a single level, so the parents have to exist before it runs.
        TRY(files::create_directories(directory.parent_path()));
        // An existing folder is fine and keeps its mode; 0700 applies only to one created here.
        // Since EEXIST says nothing about what kind of entry is there, the open that follows
        // checks it.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            return errno_error("mkdir", errno);
        auto opened = open_file(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!opened && opened.error().os_error() == ENOTDIR)
            return err(ErrorKind::io, "not a directory");
        return opened;
    }();
    // A failure inside the lambda returns from the lambda only, so the errors all pass through
    // here and gain the folder's path.
    if (!folder)
        return err(std::move(folder.error()).context(fmt::format("create quality dir {}", directory.string())));

    // The log is opened by file name relative to the folder's descriptor, so it lands in the
    // folder just checked even if the path is changed in between.
    auto path = quality_log_path(config_dir);
    // Read access too: the last byte tells whether an earlier line was torn.
    auto fd = open_regular_at(folder->get(), path.filename().string(), O_RDWR | O_APPEND | O_CREAT, 0600, path.string());
    if (!fd)
        return err(std::move(fd.error()).context(fmt::format("open quality log {}", path.string())));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return errno_error(fmt::format("stat quality log {}", path.string()), errno);

    std::string bytes;
    // An empty file has no last byte, and the offset would be -1. If a file of 7 bytes ends in
    // {"a":1, the byte at offset 6 is 1 and not a newline, so the new record is preceded by one.
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            bytes += '\n'; // a torn line of an earlier writer stays on its own line
    }
    bytes += line;
    bytes += '\n';
    // The separator, the record and its newline go out as one buffer, and O_APPEND places each
    // write at the current end of the file.
    if (auto written = write_all(fd->get(), bytes); !written)
        return err(std::move(written.error()).context("write quality record line"));
    if (::fsync(fd->get()) != 0)
        return errno_error(fmt::format("sync quality log {}", path.string()), errno);
    return path;
}

// Calls visit for each line that parses, with its line number. A log that does not exist counts as
// empty. When an error is returned, visit may already have run for earlier lines.
Result<void> visit_quality_log(fs::path const& path, std::string_view warning_prefix,
    std::function<void(QualityRecord&&, std::size_t line)> const& visit)
{
    auto fd = files::open_regular(path);
    if (!fd) {
        if (fd.error().is_not_found())
            return {};
        return err(std::move(fd.error()).context(fmt::format("open quality log {}", path.string())));
    }
    // A file of nothing but broken lines says so a few times, then once how
    // many more it held.
    log::RepeatCap warnings;
    auto visited = files::for_each_line(fd->get(), "quality log", [&](files::Line const& line) {
        if (line.oversized) {
            if (warnings.admit())
                log::warn(log_target, "{} at {}:{}: line exceeds {} bytes", warning_prefix, path.string(), line.number, files::line_limit);
            return true;
        }
        // Blank lines are passed over without a warning, as they hold no record that could be
        // broken.
        if (text::trim_unicode(line.text).empty())
            return true;
        auto record = parse_quality_record(line.text);
        if (!record) {
            if (warnings.admit())
                log::warn(log_target, "{} at {}:{}: {}", warning_prefix, path.string(), line.number, record.error());
            return true;
        }
        visit(std::move(*record), line.number);
        return true;
    });
    // This runs before the result is returned, so the number of suppressed warnings is logged even
    // if reading failed.
    if (warnings.suppressed() > 0)
        log::warn(log_target, "{} at {}: {} more malformed lines", warning_prefix, path.string(), warnings.suppressed());
    return visited;
}

// Returns every readable line in file order, so a correction with several revisions appears
// several times.
Result<std::vector<QualityRecord>> all_quality_records(fs::path const& config_dir)
{
    std::vector<QualityRecord> records;
    TRY(visit_quality_log(quality_log_path(config_dir), "quality: skipping malformed correction record",
        [&](QualityRecord&& record, std::size_t) { records.push_back(std::move(record)); }));
    return records;
}

// Keeps the highest revision for each logical_id, sorts the newest position first and returns at
// most limit corrections, together with counts over the whole log.
Result<CorrectionListing> recent_quality_listing(fs::path const& config_dir, std::size_t limit)
{
    struct Winner {
        QualityRecord record;
        std::size_t line { 0 };
        // The line number that decides the place in the listing; it can be older than the line the
        // record came from.
        std::size_t position { 0 };
    };
    std::map<std::string, Winner> winners;
    TRY(visit_quality_log(quality_log_path(config_dir), "quality: skipping malformed correction record",
        [&](QualityRecord&& record, std::size_t line) {
            auto id = record.logical_id();
            auto found = winners.find(id);
            if (found == winners.end()) {
                winners.emplace(std::move(id), Winner { std::move(record), line, line });
                return;
            }
            auto& kept = found->second;
            // In file order the kept line is always earlier, so an equal revision wins.
            if (kept.record.revision > record.revision)
                return;
            auto position = record.same_apart_from_revision(kept.record) ? kept.position : line;
            kept = Winner { std::move(record), line, position };
        }));

    std::vector<Winner*> ordered;
    ordered.reserve(winners.size());
    // The pointers stay valid because the map is not changed after this, and sorting them avoids
    // moving whole records.
    for (auto& [id, winner] : winners)
        ordered.push_back(&winner);
    std::stable_sort(ordered.begin(), ordered.end(), [](Winner const* a, Winner const* b) { return a->position > b->position; });

    CorrectionListing listing;
    for (auto* winner : ordered) {
        if (!winner->record.is_correction()) {
            ++listing.unchanged_takes;
            continue;
        }
        ++listing.total_corrections;
        // Only the returned list is limited; the loop goes on so that both counts cover all
        // corrections. A limit of 0 gives the counts alone.
        if (listing.records.size() < limit)
            listing.records.push_back(std::move(winner->record));
    }
    return listing;
}

} // namespace palavo::quality
