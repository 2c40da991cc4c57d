// Reading the bus's lines back into logical rows: chunk groups reassembled
// and checked (length, SHA-256, the summary of the row), shared-revision rows
// expanded. Every validation failure is the storage error ("unverified bus
// storage linkage"). Heavy: include it from source files only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <palavo/presentation/bus_chunks.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/presentation/bus_rows_json.h>

namespace palavo::presentation {

// Encodes a generic row value (a channel-envelope row, a row handed in whole).
std::string encode(row_json::Json const& row);
std::string encode(row_json::SortedJson const& row);

// Turns the parsed lines of one pass over the bus into complete rows. A pass
// that starts in the middle of the stream (`resuming`) skips a chunk group
// whose beginning it did not see.
class BusDecoder {
public:
    explicit BusDecoder(bool resuming = false)
        : m_resuming(resuming)
    {
    }

    // The complete rows this line finishes: none while a chunk group is
    // incomplete, the expanded rows of a plain or reassembled row otherwise.
    Result<std::vector<row_json::Json>> push(row_json::Json line);

    bool group_open() const { return m_parts != 0; }

private:
    void reset();

    std::string m_id;
    std::string m_buffer;
    row_json::Json m_event;
    std::uint64_t m_parts { 0 }; // 0: no group open
    std::uint64_t m_next_part { 0 };
    std::uint64_t m_length { 0 };
    std::uint64_t m_received { 0 }; // bytes seen of the group, kept or not
    bool m_resuming { false };
    bool m_headless { false }; // the open group's beginning was not seen
};

// The complete logical rows of a bus: chunk groups reassembled and checked,
// shared-revision rows expanded. Blank lines are skipped; a line that is not
// JSON, or any damage the decoder finds, is the storage error.
//
//   auto rows = TRY(BusRows::open(bus_path));
//   while (auto row = TRY(rows.next()))
//       use(*row);
class BusRows {
public:
    static Result<BusRows> open(fs::path const& bus_path, BusLines::Options options = {});
    explicit BusRows(BusLines lines)
        : m_lines(std::move(lines))
    {
    }

    // The next row, or none at the end.
    Result<std::optional<row_json::Json>> next();
    BusLines const& lines() const { return m_lines; }
    // Bytes at the end of the stream that held no whole row (known once
    // `next` returned none): a torn last line and a chunk group cut off there.
    std::uint64_t torn_bytes() const { return m_lines.torn_bytes() + m_tail_group; }

private:
    BusLines m_lines;
    BusDecoder m_decoder;
    std::deque<row_json::Json> m_pending;
    std::uint64_t m_group_start { 0 };
    std::uint64_t m_tail_group { 0 };
};

namespace generation {
// The logical rows one stored row stands for: itself, or a shared-revision
// row's base row and merged occurrence rows.
inline Result<std::vector<row_json::Json>> rows(row_json::Json row) { return row_json::expand_shared_revision(std::move(row)); }
} // namespace generation

} // namespace palavo::presentation
