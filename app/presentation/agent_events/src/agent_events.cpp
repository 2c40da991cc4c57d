/*
 * Validates a row sent by an outside agent integration and appends it to a transcript bus with a
 * receipt. A row enters through read_agent_event and goes to append_agent_event, which hands
 * capture attachments to their own path and runs the rest through valid_agent_row: common fields,
 * then the rules of the row's schema, then the sender's lease and the bus path. Only then is the
 * bus opened, its mutex and generation lease taken in that order, and the row written. The helpers
 * in detail also serve the attachment path, and append_prepared relies on its caller holding both
 * locks.
 */
#include "agent_events_internal.h"

#include <palavo/apple_stt/leases.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/read_up_to.h>
#include <palavo/base/json.h>
#include <palavo/base/time.h>
#include <palavo/base/unicode.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_generations.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::presentation::agent_events {

namespace detail {

bool non_blank(Row const& value) { return value.is_string() && !trim_unicode(value.get_ref<std::string const&>()).empty(); }

// The length must match exactly. With either_case the letters A to F pass too, which attachment
// digests use; identifiers take lower case only.
bool lower_hex(std::string_view text, std::size_t length, bool either_case)
{
    return text.size() == length && std::ranges::all_of(text, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (either_case && c >= 'A' && c <= 'F');
    });
}

bool hex24(Row const& value) { return value.is_string() && lower_hex(value.get_ref<std::string const&>(), 24); }

// The channel is a one-character string: "7" passes, while the number 7, "0" and "10" do not.
bool channel_number(Row const& value)
{
    if (!value.is_string())
        return false;
    auto const& text = value.get_ref<std::string const&>();
    return text.size() == 1 && text[0] >= '1' && text[0] <= '9';
}

bool timestamp(Row const& value) { return value.is_string() && parse_rfc3339(value.get_ref<std::string const&>()).has_value(); }

// The parser stores 7 as unsigned, while a row built in code from an int holds it as signed; both
// give 7 here. -1, 7.0 and "7" give nothing.
std::optional<std::uint64_t> unsigned_of(Row const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

// A key set to null is treated as if it were left out, unlike row.contains, which is true for it.
bool absent(Row const& row, std::string_view key)
{
    auto it = row.find(key);
    return it == row.end() || it->is_null();
}

// Returns a reference into the row, so the row must outlive it. The shared null stands in for a
// missing key and lets callers test the type without a lookup first.
Row const& at(Row const& row, std::string_view key)
{
    static Row const null;
    auto it = row.find(key);
    return it == row.end() ? null : *it;
}

bool text_is(Row const& row, std::string_view key, std::string_view value)
{
    auto const& found = at(row, key);
    return found.is_string() && found.get_ref<std::string const&>() == value;
}

Row value_or_null(Row const& row, std::string_view key)
{
    auto it = row.find(key);
    return it == row.end() ? Row() : *it;
}

// "/a//b/./c/" gives "/", "a", "b", "c". A ".." is kept, so a path that has one cannot equal its
// canonical form.
std::vector<std::string> components(fs::path const& path)
{
    std::vector<std::string> out;
    for (auto const& part : path) {
        auto text = part.string();
        if (text.empty() || text == ".")
            continue;
        out.push_back(std::move(text));
    }
    return out;
}

bool same_components(fs::path const& a, fs::path const& b) { return components(a) == components(b); }

// Every component has to exist, or the call fails. realpath allocates the result because its
// second argument is null, hence the free once it is copied.
Result<fs::path> resolved_path(fs::path const& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return errno_error(fmt::format("canonicalize {}", path.string()), errno);
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// A path that breaks a rule, or that cannot be resolved, gives false and not an error, so callers
// choose the message.
Result<bool> admissible_bus(fs::path const& bus, AgentEventContext const& context)
{
    auto const text = bus.string();
    if (text.empty() || text.front() != '/')
        return false;
    auto const real = resolved_path(bus);
    if (!real || !same_components(*real, bus))
        return false;
    struct stat st {};
    if (::lstat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != context.uid)
        return false;
    if (auto configured = resolved_path(context.transcript_bus); configured && *configured == *real)
        return true;
    auto const buses = resolved_path(context.bridge_home / "buses");
    auto const name = real->filename().string();
    // The parent must be the buses folder itself, not one below it. The length test asks for
    // something between prefix and suffix: "channel-1.jsonl" passes, "channel-.jsonl" does not.
    return buses && real->parent_path() == *buses && name.starts_with("channel-") && name.ends_with(".jsonl")
        && name.size() > std::string_view("channel-.jsonl").size();
}

Row to_row(Receipt const& receipt)
{
    return Row { { "stream_id", receipt.stream_id }, { "stream_dev", receipt.stream_dev }, { "stream_inode", receipt.stream_inode },
        { "offset", receipt.offset }, { "length", receipt.length } };
}

Result<Receipt> append_prepared(SharedBusFile& file, std::string_view bytes)
{
    auto manifest = TRY(generation::view(file.path));
    if (!manifest)
        return std::unexpected(generation::invalid("the bus has no generation manifest"));
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0)
        return errno_error(fmt::format("stat {}", file.path.string()), errno);
    if (st.st_size > 0) {
        char last = 0;
        if (::pread(file.fd.get(), &last, 1, st.st_size - 1) != 1)
            return errno_error(fmt::format("read {}", file.path.string()), errno);
        // A row torn by a crash moves aside so this one starts on its own line.
        if (last != '\n') {
            TRY(quarantine_torn_tail_leased(file));
            // Setting the torn tail aside changes the file, so the size is read again; the offset
            // and the truncation below depend on it.
            if (::fstat(file.fd.get(), &st) != 0)
                return errno_error(fmt::format("stat {}", file.path.string()), errno);
        }
    }
    auto const size = std::uint64_t(st.st_size);
    // The offset counts from the start of the stream, not of the segment: with the segment
    // starting at 1000 and 200 bytes in it, the row's offset is 1200. The test is written as a
    // subtraction so that it cannot wrap itself.
    if (manifest->active.start > std::numeric_limits<std::uint64_t>::max() - size)
        return std::unexpected(generation::invalid("the append offset overflows"));
    Receipt receipt { manifest->stream_id, manifest->stream_dev, manifest->stream_inode, manifest->active.start + size, bytes.size() };
    auto written = write_all(file.fd.get(), bytes);
    if (!written) {
        (void)::ftruncate(file.fd.get(), st.st_size);
        return std::unexpected(std::move(written).error().context(fmt::format("append to {}", file.path.string())));
    }
    if (::fsync(file.fd.get()) != 0)
        return errno_error(fmt::format("sync {}", file.path.string()), errno);
    return receipt;
}

} // namespace detail

using namespace detail;

namespace {

constexpr std::string_view delivery_control_schema = "palavo.delivery-control.v1";
constexpr std::string_view user_message_schema = "palavo.agent-user-message.v1";
constexpr std::string_view reply_schema = "palavo.agent-reply.v1";
constexpr std::string_view playback_schema = "palavo.agent-reply-playback.v1";
constexpr std::string_view focus_schema = "palavo.agent-panel-focus.v1";
constexpr std::string_view focus_result_schema = "palavo.agent-panel-focus-result.v1";

// Keys that belong to the recorder's own rows: an agent row never carries
// capture identity or the user's transcript.
constexpr std::array<std::string_view, 8> capture_keys { "status", "wav", "capture_epoch", "sample_start", "sample_end",
    "occurrence_session_id", "rendered_text", "reducer_action" };

bool carries_any(Row const& row, std::span<std::string_view const> keys)
{
    return std::ranges::any_of(keys, [&](std::string_view key) { return row.contains(key); });
}

bool text_in(Row const& row, std::string_view key, std::initializer_list<std::string_view> values)
{
    return std::ranges::any_of(values, [&](std::string_view value) { return text_is(row, key, value); });
}

// The limit counts bytes of UTF-8, not characters: 65536 bytes pass, 65537 do not.
bool bounded_text(Row const& row, std::string_view key)
{
    auto it = row.find(key);
    return it != row.end() && non_blank(*it) && it->get_ref<std::string const&>().size() <= text_limit;
}

bool equals_bus(Row const& value, fs::path const& bus) { return value.is_string() && value.get_ref<std::string const&>() == bus.string(); }

bool delivery_control(Row const& row, fs::path const& bus)
{
    if (!text_in(row, "kind", { "revise", "withdraw", "release" }))
        return false;
    if (!non_blank(at(row, "bus")) || !non_blank(at(row, "channel")) || !non_blank(at(row, "audience")))
        return false;
    if (!equals_bus(at(row, "bus"), bus) || !channel_number(at(row, "channel")) || !timestamp(at(row, "emitted_at")))
        return false;
    if (!absent(row, "message_id") && !hex24(at(row, "message_id")))
        return false;
    if (!absent(row, "utterance_id") && (!unsigned_of(at(row, "utterance_id")) || !non_blank(at(row, "session_id"))))
        return false;
    if (!absent(row, "session_id") && !non_blank(at(row, "session_id")))
        return false;
    // Only a revision must bring text; for withdraw and release the text is not looked at.
    if (text_is(row, "kind", "revise") && !bounded_text(row, "text"))
        return false;
    return !row.contains("hold_until");
}

bool user_message(Row const& row, fs::path const& bus)
{
    if (!text_is(row, "kind", "agent_user_message"))
        return false;
    auto const& recipients = at(row, "recipients");
    if (!recipients.is_array() || recipients.size() != 1 || !recipients[0].is_object())
        return false;
    auto const& recipient = recipients[0];
    // at gives null for a missing key, and two nulls are equal, so contains is asked too: the
    // source event id must be there as well as match the message id.
    if (!bounded_text(row, "text") || !text_is(row, "source", "typed") || at(row, "source_event_id") != at(row, "message_id")
        || !row.contains("source_event_id"))
        return false;
    // The single recipient repeats the row's own addressing value for value; a row whose recipient
    // names another lease or channel is refused.
    for (std::string_view key : { "provider", "provider_session_id", "lease_id", "channel", "audience" })
        if (!non_blank(at(row, key)) || !recipient.contains(key) || at(recipient, key) != at(row, key))
            return false;
    return equals_bus(at(recipient, "bus"), bus) && channel_number(at(row, "channel"));
}

bool reply(Row const& row)
{
    // Compared with a JSON false, so a missing or null spoken flag is refused too, as is true.
    if (!text_is(row, "kind", "agent_reply") || !non_blank(at(row, "text")) || at(row, "spoken") != Row(false))
        return false;
    // The delivery id and the association go together: an addressed reply must name its delivery,
    // an unsolicited one must not.
    if (text_is(row, "association", "addressed"))
        return hex24(at(row, "delivery_id"));
    return text_is(row, "association", "unsolicited") && absent(row, "delivery_id");
}

bool playback(Row const& row)
{
    if (!text_is(row, "kind", "agent_reply_playback") || !hex24(at(row, "playback_ticket")))
        return false;
    if (!text_in(row, "state", { "waiting", "playing", "spoken", "failed", "refused", "stopped" }))
        return false;
    auto const& spoken = at(row, "spoken");
    // The flag must agree with the state: "spoken" needs true and each other state needs false, so
    // "failed" with true is refused.
    return spoken.is_boolean() && spoken.get<bool>() == text_is(row, "state", "spoken");
}

bool panel_focus(Row const& row, fs::path const& bus)
{
    return text_is(row, "kind", "focus_agent_panel") && equals_bus(at(row, "bus"), bus) && channel_number(at(row, "channel"))
        && timestamp(at(row, "emitted_at")) && !row.contains("text") && !row.contains("hold_until");
}

bool panel_focus_result(Row const& row)
{
    if (!text_is(row, "kind", "agent_panel_focus_result"))
        return false;
    if (!text_in(row, "status",
            { "focused", "already_focused", "pane_missing", "terminal_missing", "automation_denied", "no_frame", "stale", "error" }))
        return false;
    auto const& exit_code = at(row, "exit_code");
    if (!exit_code.is_null() && !exit_code.is_number_integer())
        return false;
    // A missing or null exit code passes. JSON integers above 2^63-1 are held as unsigned, so this
    // bound keeps the code within a signed 64-bit value.
    if (exit_code.is_number_unsigned() && exit_code.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return false;
    if (!unsigned_of(at(row, "elapsed_ms")))
        return false;
    for (std::string_view key : { "frame", "terminal" })
        if (!absent(row, key) && !at(row, key).is_object())
            return false;
    if (!absent(row, "target") && !text_in(row, "target", { "frame", "iterm2", "terminal" }))
        return false;
    return timestamp(at(row, "emitted_at")) && !row.contains("text") && !row.contains("hold_until");
}

// Reply and playback rows share reply_id. An unknown schema falls through to it as well, and is
// refused later because no kind check matches it.
std::string_view identifier_key(std::string_view schema)
{
    if (schema == delivery_control_schema)
        return "control_id";
    if (schema == user_message_schema)
        return "message_id";
    if (schema == focus_schema || schema == focus_result_schema)
        return "request_id";
    return "reply_id";
}

// The row names a live lease of the agent bridge: same provider, provider
// session and lease id, active, with a heartbeat at most 120 s old.
bool live_sender(Row const& row, AgentEventContext const& context)
{
    // get_ref throws on a value that is not a string, so this may run only after valid_agent_row
    // has found all three non-blank.
    auto const& provider = at(row, "provider").get_ref<std::string const&>();
    auto const& session = at(row, "provider_session_id").get_ref<std::string const&>();
    auto const& lease_id = at(row, "lease_id").get_ref<std::string const&>();
    auto const now = context.now();
    for (auto const& file : apple_stt::lease_files(context.bridge_home)) {
        auto lease = apple_stt::read_lease(file.path);
        if (!lease || !lease->active || !lease->provider || !lease->provider_session_id || !lease->lease_id)
            continue;
        auto const age = now - lease->heartbeat_unix;
        // With now at 1010, a heartbeat of 890 is exactly 120 s old and passes, 889 does not, and
        // 1011 lies in the future and is passed over. Written as a negation, the test also drops
        // an age that is NaN.
        if (!(age >= 0 && age <= lease_max_age))
            continue;
        if (to_lower(trim_unicode(*lease->provider)) == provider && *lease->provider_session_id == session && *lease->lease_id == lease_id)
            return true;
    }
    return false;
}

bool valid_agent_row(fs::path const& bus, Row const& row, AgentEventContext const& context)
{
    auto const text = bus.string();
    if (text.empty() || text.front() != '/' || !row.is_object())
        return false;
    auto const& schema_value = at(row, "schema");
    auto const schema = schema_value.is_string() ? std::string_view(schema_value.get_ref<std::string const&>()) : std::string_view();
    if (!hex24(at(row, identifier_key(schema))))
        return false;
    for (std::string_view key : { "provider", "provider_session_id", "lease_id", "emitted_at" })
        if (!non_blank(at(row, key)))
            return false;
    auto const& provider = at(row, "provider").get_ref<std::string const&>();
    auto const lowered = to_lower(provider);
    // The lease id is derived, not free: the first 32 hex digits of the SHA-256 of provider, one
    // space and session, such as "claude s1". A provider written "Claude" is refused even when the
    // id fits.
    auto const lease = sha256_hex(lowered + " " + at(row, "provider_session_id").get_ref<std::string const&>()).substr(0, 32);
    if (at(row, "lease_id") != Row(lease) || provider != lowered)
        return false;
    if (!schema_value.is_string() || !at(row, "kind").is_string())
        return false;
    // A focus result reports its own `status`; every other capture key is
    // refused on every kind.
    auto const forbidden = schema == focus_result_schema ? std::span<std::string_view const>(capture_keys).subspan(1)
                                                         : std::span<std::string_view const>(capture_keys);
    // Dropping the first key with subspan(1) works because "status" stands first in capture_keys;
    // keep it there.
    if (carries_any(row, forbidden))
        return false;
    bool kind_ok = false;
    if (schema == delivery_control_schema)
        kind_ok = delivery_control(row, bus);
    else if (schema == user_message_schema)
        kind_ok = user_message(row, bus);
    else if (schema == reply_schema)
        kind_ok = reply(row);
    else if (schema == playback_schema)
        kind_ok = playback(row);
    else if (schema == focus_schema)
        kind_ok = panel_focus(row, bus);
    else if (schema == focus_result_schema)
        kind_ok = panel_focus_result(row);
    if (!kind_ok || !live_sender(row, context))
        return false;
    // A failed check counts as a refusal, and the caller gives one message for every broken rule.
    auto admissible = admissible_bus(bus, context);
    return admissible && *admissible;
}

std::unexpected<Error> invalid() { return err(ErrorKind::invalid_argument, "{}", invalid_agent_event); }

} // namespace

// Declared in capture_attachment.cpp.
Result<Row> append_capture_attachment(fs::path const& bus, Row const& request, AgentEventContext const& context);

AgentEventContext AgentEventContext::current()
{
    AgentEventContext context;
    context.now = [] { return double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()) / 1000.0; };
    context.bridge_home = apple_stt::bridge_home();
    context.transcript_bus = transcript_bus_path();
    context.uid = ::getuid();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 16384> buffer {};
    // pw_dir points into the local buffer, so it is copied into the path here. When no entry is
    // found home stays empty, and attachments are refused for want of a home directory.
    if (::getpwuid_r(context.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        context.home = found->pw_dir;
    return context;
}

Result<Row> read_agent_event(int fd)
{
    // One byte more than the limit is asked for, so an input of exactly 16777216 bytes passes
    // while a longer one shows itself without being read to its end.
    auto const bytes = TRY(read_up_to(fd, input_limit + 1, "standard input"));
    if (bytes.size() > input_limit)
        return err(ErrorKind::too_large, "{}", input_too_large);
    return json::parse_strict_sorted(bytes, { .max_bytes = input_limit });
}

Result<Row> append_agent_event(fs::path const& bus, Row row, AgentEventContext const& context)
{
    // Attachments have their own checks, errors and receipt, so they leave before the agent row
    // rules, which would refuse their schema.
    if (text_is(row, "schema", capture_attachment_schema))
        return append_capture_attachment(bus, row, context);
    if (!valid_agent_row(bus, row, context))
        return invalid();
    auto const bytes = encode(row);
    // The limit is on the encoded bytes, which can outnumber those read in, and is tested before
    // the bus file is opened.
    if (bytes.size() > encoded_row_limit)
        return invalid();
    auto file = TRY(shared_bus_file(bus));
    Receipt receipt;
    std::optional<std::string> archive;
    {
        std::scoped_lock lock(file->mutex);
        // The order is mutex, then lease, as on the attachment path; keep both alike so that the
        // two cannot wait on each other. The lease is declared after the lock and so is released
        // first.
        auto lease = TRY(GenerationLease::acquire(generation::absolute(bus)));
        archive = TRY(generation::prepare_append(file->path, file->fd));
        receipt = TRY(append_prepared(*file, bytes));
    }
    // Called once both locks are released, so archive work does not keep other writers waiting.
    generation::schedule_archives(file->path, std::move(archive));
    return to_row(receipt);
}

} // namespace palavo::presentation::agent_events
