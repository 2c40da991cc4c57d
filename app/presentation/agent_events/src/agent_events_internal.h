// Shared by the agent row and capture attachment paths: the value rules, the
// rule for which bus files an agent may name, and the receipted append.
#pragma once

#include <palavo/presentation/agent_events.h>
#include <palavo/presentation/bus_files.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::presentation::agent_events::detail {

// The row that attaches captured files to a capture on the bus.
inline constexpr std::string_view capture_attachment_schema = "palavo.capture-attachment.v1";

bool non_blank(Row const& value);
bool hex24(Row const& value);
bool channel_number(Row const& value);
bool timestamp(Row const& value);
// A JSON integer from 0 to 2^64-1, however the parser stored it.
std::optional<std::uint64_t> unsigned_of(Row const& value);
bool lower_hex(std::string_view text, std::size_t length, bool either_case = false);
// The key's value, or a null value when the key is missing.
Row const& at(Row const& row, std::string_view key);
// The key holds exactly this text.
bool text_is(Row const& row, std::string_view key, std::string_view value);
// Missing, or JSON null.
bool absent(Row const& row, std::string_view key);
// The value of the key, or null.
Row value_or_null(Row const& row, std::string_view key);

// The path's components, without empty and "." ones.
std::vector<std::string> components(fs::path const& path);
bool same_components(fs::path const& a, fs::path const& b);
// realpath(3); its failure is the operating system's error.
Result<fs::path> resolved_path(fs::path const& path);

// A bus an agent may write: absolute, equal to its canonical form (no links,
// no ".."), a regular file of this user, and the configured transcript bus or
// a "channel-*.jsonl" directly in "<bridge home>/buses". Checked before any
// handle is opened, so nothing is ever created beside a refused path.
Result<bool> admissible_bus(fs::path const& bus, AgentEventContext const& context);

struct Receipt {
    std::string stream_id;
    std::uint64_t stream_dev { 0 };
    std::uint64_t stream_inode { 0 };
    std::uint64_t offset { 0 };
    std::uint64_t length { 0 };
};
Row to_row(Receipt const& receipt);

// Writes whole lines at the end of the active segment and syncs them; the
// caller holds the file's mutex and generation lease and has prepared the
// append. A write cut short is cut back off the file.
Result<Receipt> append_prepared(SharedBusFile& file, std::string_view bytes);

} // namespace palavo::presentation::agent_events::detail
