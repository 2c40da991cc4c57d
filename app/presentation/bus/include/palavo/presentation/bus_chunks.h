// How one logical bus row becomes bytes on the bus: the compact JSON line, or
// for a row of 524288 bytes or more a group of "palavo.bus-chunk.v1" rows of
// 32768-byte Base64 slices, each naming the whole row's SHA-256 and length.
//
//   auto bytes = encode(row);   // whole lines, each ending in "\n"
//
// Reading them back (the `BusDecoder`) is in bus_chunks_json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <palavo/presentation/bus_rows.h>

namespace palavo::presentation {

inline constexpr std::string_view bus_chunk_schema = "palavo.bus-chunk.v1";
// A serialised row this long or longer is written as chunk rows.
inline constexpr std::size_t bus_chunk_threshold = 524288;
inline constexpr std::size_t bus_chunk_part_bytes = 32768;
// The longest row a chunk group may reassemble.
inline constexpr std::uint64_t bus_chunk_max_length = 268435456;

// The bytes to append for one row given as its compact JSON text: the text
// and "\n", or its chunk rows, each followed by "\n".
std::string encode_row(std::string_view serialised);

std::string encode(CleanTranscriptEvent const& row);
std::string encode(TranscriptBusEvidenceEvent const& row);
std::string encode(DurableRevision const& revision);
std::string encode(DerivedTranscriptProjection const& projection);

} // namespace palavo::presentation
