/*
 * Keeps captured selections and PNG images under numbered labels until they are archived, and
 * handles the `{selection_N}` and `{image_N}` markers that refer to them. record_captured_context
 * feeds a capture into the bucket and returns one marker for each item stored. Short selections
 * stay in memory, while longer ones and images go to files whose paths the bucket holds.
 * archive_and_reset writes the in-memory selections and a JSON manifest to a fresh directory, then
 * empties both lists, so numbering starts again at 1. strip_markers_for_delivery works on text
 * alone and needs no bucket.
 */
#include <palavo/controller/context_bucket.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>

namespace palavo::controller {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of the marker at the start of `text`, or 0.
std::size_t marker_length(std::string_view text)
{
    // For `{image_12} x` the position goes from 1 to 7 past the word, to 9 past the digits, and
    // the result is 10, closing brace included.
    if (text.empty() || text.front() != '{')
        return 0;
    std::size_t at = 1;
    constexpr std::string_view selection = "selection_";
    constexpr std::string_view image = "image_";
    if (text.substr(at).starts_with(selection))
        at += selection.size();
    else if (text.substr(at).starts_with(image))
        at += image.size();
    else
        return 0;
    // Labels count from 1 without leading zeros, so `{image_0}` and `{image_01}` are ordinary text
    // and stay in the message.
    if (at >= text.size() || text[at] < '1' || text[at] > '9')
        return 0;
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    if (at >= text.size() || text[at] != '}')
        return 0;
    return at + 1;
}

// The expanded format and its terminator must fit in 32 bytes, because strftime leaves the
// buffer's content unspecified when they do not.
std::string utc_time_text(SystemTime time, char const* format)
{
    auto const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm {};
    ::gmtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

// Writes the UTC offset as `+00:00` in place of a final `Z`; a text without that `Z` is returned
// as it is.
std::string rfc3339_offset(SystemTime time)
{
    auto text = format_rfc3339_us(time);
    if (text.ends_with('Z'))
        text = text.substr(0, text.size() - 1) + "+00:00";
    return text;
}

// The first eight characters of a UUID without its hyphens, which keep apart two archives made in
// the same millisecond.
std::string short_id()
{
    auto id = uuid_v4();
    std::string simple;
    for (char c : id)
        if (c != '-')
            simple.push_back(c);
    return simple.substr(0, 8);
}

} // namespace

std::string archive_stamp(SystemTime time)
{
    auto const ms = unix_ms(time);
    // The remainder takes the sign of a time before 1970. Adding 1000 and reducing again keeps it
    // in 0 to 999: -1 becomes 999.
    auto const millis = ((ms % 1000) + 1000) % 1000;
    return fmt::format("{}.{:03}Z", utc_time_text(time, "%Y%m%dT%H%M%S"), millis);
}

// Only sets the paths. The directories are created by the methods that first write into them.
ContextBucket ContextBucket::for_palavo_data_dir(fs::path const& data_dir)
{
    ContextBucket bucket;
    bucket.m_selections_dir = data_dir / "context" / "selections";
    bucket.m_images_dir = data_dir / "context" / "images";
    bucket.m_archive_root = data_dir / "context" / "archive";
    return bucket;
}

// Blank text gives no label and uses up no number. The position is not used here;
// record_captured_context puts it into the marker.
Result<std::optional<std::string>> ContextBucket::add_selection(std::optional<std::uint64_t>, std::string_view text)
{
    auto const trimmed = trim(text);
    if (trimmed.empty())
        return std::nullopt;
    // The list only grows until the archive clears it, so a label is unique within one round. A
    // failed write adds nothing, and the next selection gets the same number.
    auto label = fmt::format("selection_{}", m_selections.size() + 1);
    // The limit counts bytes, not characters, and a text of exactly that size still stays in
    // memory.
    if (trimmed.size() <= inline_limit) {
        m_selections.push_back(SelectionItem { label, std::string(trimmed) });
        return label;
    }
    if (auto made = create_private_directories(m_selections_dir); !made)
        return err(std::move(made.error()).context(fmt::format("failed to create context selection directory {}", m_selections_dir.string())));
    // Labels repeat after each archive, so the UUID keeps this file apart from those of earlier
    // rounds.
    auto path = m_selections_dir / fmt::format("{}-{}.txt", label, uuid_v4());
    if (auto written = write_new_file(path, trimmed, 0600); !written)
        return err(std::move(written.error()).context(fmt::format("failed to persist oversized selection to {}", path.string())));
    m_selections.push_back(SelectionItem { label, path });
    return label;
}

Result<std::optional<std::string>> ContextBucket::add_image_png(std::span<std::uint8_t const> bytes)
{
    if (bytes.empty())
        return std::nullopt;
    // Images have their own count: the first selection and the first image are selection_1 and
    // image_1.
    auto label = fmt::format("image_{}", m_images.size() + 1);
    if (auto made = create_private_directories(m_images_dir); !made)
        return err(std::move(made.error()).context(fmt::format("failed to create context images directory {}", m_images_dir.string())));
    auto path = m_images_dir / fmt::format("{}-{}.png", label, uuid_v4());
    std::string_view data(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    if (auto written = write_new_file(path, data, 0600); !written)
        return err(std::move(written.error()).context(fmt::format("failed to persist context image to {}", path.string())));
    // Every image goes to a file whatever its size; the flag only records for the manifest that it
    // was over the limit.
    m_images.push_back(ImageItem { bytes.size() > inline_limit, path, label });
    return label;
}

// Any failure returns before the lists are cleared, so the items stay in the bucket and a later
// call can archive them into another directory.
Result<std::optional<fs::path>> ContextBucket::archive_and_reset(std::string_view channel, SystemTime now)
{
    if (empty())
        return std::nullopt;
    auto dir = m_archive_root / fmt::format("{}-{}", archive_stamp(now), short_id());
    if (auto made = create_private_directories(dir); !made)
        return err(std::move(made.error()).context(fmt::format("failed to create context archive dir {}", dir.string())));

    nlohmann::json selections = nlohmann::json::array();
    for (auto const& item : m_selections) {
        if (auto const* text = std::get_if<std::string>(&item.content)) {
            auto file = fmt::format("{}.txt", item.label);
            auto path = dir / file;
            if (auto written = write_new_file(path, *text, 0600); !written)
                return err(std::move(written.error()).context(fmt::format("failed to archive inline selection to {}", path.string())));
            selections.push_back({ { "kind", "inline" }, { "label", item.label }, { "file", file } });
        } else {
            // A spilled selection is not copied. The manifest points at the file written by
            // add_selection, which therefore has to stay where it is; the same holds for images.
            selections.push_back({ { "kind", "spill" }, { "label", item.label }, { "path", std::get<fs::path>(item.content).string() } });
        }
    }
    nlohmann::json images = nlohmann::json::array();
    for (auto const& item : m_images)
        images.push_back({ { "kind", "image" }, { "label", item.label }, { "oversized", item.oversized }, { "path", item.path.string() } });

    nlohmann::json manifest = {
        { "archived_at", rfc3339_offset(now) },
        { "channel", std::string(channel) },
        { "images", std::move(images) },
        { "schema_version", "context_archive.v1" },
        { "selections", std::move(selections) },
    };
    std::string text;
    try {
        // Replaced bytes: a path that is not UTF-8 must not end the archive.
        text = manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (nlohmann::json::exception const&) {
        return err("failed to serialize archive manifest");
    }
    // Written last, so a directory with a complete manifest also holds the inline files it names.
    auto manifest_path = dir / "manifest.json";
    if (auto written = write_new_file(manifest_path, text, 0600); !written)
        return err(std::move(written.error()).context(fmt::format("failed to write {}", manifest_path.string())));
    m_selections.clear();
    m_images.clear();
    return dir;
}

// Takes out each marker with the whitespace around it and leaves a single space if there was some:
// "see {image_1} now" becomes "see now", and "a{image_1}b" becomes "ab". Line breaks count as
// whitespace too.
std::string strip_markers_for_delivery(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto const brace = text.find('{');
        if (brace == std::string_view::npos) {
            out.append(text);
            break;
        }
        out.append(text.substr(0, brace));
        text.remove_prefix(brace);
        auto const length = marker_length(text);
        // Only the brace is copied, so the scan resumes right behind it and still finds the marker
        // in `{{image_1}`.
        if (length == 0) {
            out.push_back('{');
            text.remove_prefix(1);
            continue;
        }
        bool space_before = false;
        // This also removes the space left by a marker just before, so a run of markers shrinks to
        // one space.
        while (!out.empty() && is_space(out.back())) {
            out.pop_back();
            space_before = true;
        }
        text.remove_prefix(length);
        bool space_after = false;
        while (!text.empty() && is_space(text.front())) {
            text.remove_prefix(1);
            space_after = true;
        }
        // No space is added at either end of the result, where it would separate nothing.
        if ((space_before || space_after) && !out.empty() && !text.empty())
            out.push_back(' ');
    }
    return out;
}

// The capture's own image comes first and is stored whatever include_image says; the clipboard
// image only stands in when there is none and include_image is set. The selection's marker
// precedes the image's, and an absent position is recorded as 0.
Result<RecordedContext> record_captured_context(ContextBucket& bucket, std::optional<std::uint64_t> position, bool include_image,
    os::CapturedAssistiveContext context, std::optional<std::vector<std::uint8_t>> clipboard_image)
{
    RecordedContext recorded { context.context, {} };
    std::optional<std::vector<std::uint8_t>> image = std::move(context.image_png);
    if (!image && include_image)
        image = std::move(clipboard_image);
    // In the format string each doubled brace prints one brace, so image_1 becomes `{image_1}`,
    // the form marker_length accepts.
    auto marker = [&](std::string const& label) {
        recorded.markers.emplace_back(pipeline::events::ContextMarker { position.value_or(0), fmt::format("{{{}}}", label) });
    };
    if (context.context.selected_text) {
        auto label = TRY(bucket.add_selection(position, *context.context.selected_text));
        if (label)
            marker(*label);
    }
    if (image) {
        auto label = TRY(bucket.add_image_png(*image));
        if (label)
            marker(*label);
    }
    return recorded;
}

} // namespace palavo::controller
