// Text forms used in receipt messages: reason maps ("a:1,b:2", "-" when empty)
// and optional counters ("-" when absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::pipeline {

// Reason code → count, ordered by the byte order of the reason.
using ReasonMap = std::map<std::string, std::uint64_t, std::less<>>;

std::string encode_reason_map(ReasonMap const& map);
// Lenient reader: pieces without a colon or with a non-decimal count are
// skipped; a later duplicate replaces an earlier one; "" and "-" are empty.
ReasonMap decode_reason_map(std::optional<std::string_view> text);
std::string encode_optional_u64(std::optional<std::uint64_t> value);
// Receipt counters read back: an absent or unparsable text is 0.
std::uint64_t parse_u64(std::optional<std::string_view> text);
// Absent, "-" or unparsable is none.
std::optional<std::uint64_t> parse_optional_u64(std::optional<std::string_view> text);

// Only "transcription_failed" ends a take for the user; every other warning is a
// receipt that is logged.
bool warning_is_user_terminal(std::string_view code);

} // namespace palavo::pipeline
