/*
 * Scans the presentation bus file for the text of one session and returns the best one it holds.
 * Evidence rows compete by revision, and the last non-blank transcript row is the fallback.
 * Anything that prevents a complete scan yields no text rather than a partial answer.
 */
#include <palavo/controller/stranded_takes.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/bus_rows_json.h>

#include <cstdint>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";

} // namespace

std::optional<std::string> bus_session_text(std::filesystem::path const& bus, std::string_view session_id)
{
    std::error_code ec;
    auto const size = std::filesystem::file_size(bus, ec);
    if (ec)
        return std::nullopt;
    // Checked before opening, so an oversized bus is refused as a whole instead of being searched
    // up to the limit.
    if (size > stranded_bus_read_limit) {
        log::warn(log_target, "stranded take's session text not looked up: the bus holds {} bytes, over {}", size, stranded_bus_read_limit);
        return std::nullopt;
    }
    auto rows = presentation::BusRows::open(bus, { .byte_limit = stranded_bus_read_limit, .skip_overlong = true });
    if (!rows)
        return std::nullopt;
    std::optional<std::string> revision_text;
    std::uint64_t revision = 0;
    std::optional<std::string> lifecycle_text;
    while (true) {
        auto row = rows->next();
        if (!row) {
            log::warn(log_target, "stranded take's session text not looked up: {}", row.error());
            // Drops any text found so far, because a later row might have replaced it.
            return std::nullopt;
        }
        if (!*row)
            break;
        auto const& value = **row;
        if (!value.is_object() || presentation::row_json::text_of(value, "session_id") != session_id)
            continue;
        auto const schema = presentation::row_json::text_of(value, "schema");
        if (schema == presentation::transcript_evidence_schema) {
            auto const at = value.find("reducer_revision");
            // A missing or unsuitable revision counts as 0.
            std::uint64_t const this_revision = at != value.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
            auto text = presentation::row_json::text_of(value, "delivery_text");
            if (!text || is_blank(*text))
                text = presentation::row_json::text_of(value, "rendered_text");
            // On equal revisions the later row wins. Revisions 3, 5, 4 leave the text of 5.
            if (text && this_revision >= revision) {
                revision = this_revision;
                revision_text = std::move(text);
            }
        } else if (schema == presentation::transcript_schema) {
            if (auto text = presentation::row_json::text_of(value, "text"); text && !is_blank(*text))
                lifecycle_text = std::move(text);
        }
    }
    // A blank text at the winning revision gives way to the transcript row, not to an older
    // revision.
    auto text = revision_text && !is_blank(*revision_text) ? revision_text : lifecycle_text;
    if (!text || is_blank(*text))
        return std::nullopt;
    return text;
}

} // namespace palavo::controller
