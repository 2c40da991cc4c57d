/*
 * Searches released agent conversations under a bridge root. search_bus_conversations checks each
 * JSON archive with verify_archive, then reads each bus file they name once, line by line, into a
 * BusState. consume_row folds the rows there into the current text of each message, and
 * build_corpora regroups those texts by owner. Owner::id links an archive to its texts, which are
 * matched with the query and returned newest first. Row order matters, since recipient and session
 * rows apply to the transcript rows after them. Bad archives and lines are counted and passed
 * over, while an unusable root or archives folder fails the search.
 */
#include <palavo/agent/bus_search.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <palavo/agent/message_json.h>
#include <palavo/agent/search_text.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/json_flat.h>
#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include "text_scan.h"

namespace palavo::agent {

namespace fs = std::filesystem;

namespace {


constexpr std::string_view archive_schema = "palavo.agent-archive.v1";

// Whom a message belongs to: the provider, its session and the lease form the identity, while
// label and channel are extra data outside id().
struct Owner {
    std::string provider;
    std::string provider_session_id;
    std::string lease_id;
    std::string label;
    std::string channel;

    std::string id() const
    {
        // The NUL separators keep "ab" + "c" apart from "a" + "bc". The same string keys the
        // corpora and becomes the conversation id of a hit.
        std::string out = provider;
        out += '\0';
        out += provider_session_id;
        out += '\0';
        out += lease_id;
        return out;
    }
};

// What is left of an archive after every check in verify_archive; bus is a canonical path below
// the buses folder, and time is empty or parses.
struct VerifiedArchive {
    std::string owner_id;
    std::string provider;
    std::string provider_session_id;
    std::string label;
    fs::path bus;
    std::string time;
};

// The current version of one message. order is the sequence or revision it came with, so that an
// older row cannot replace it; typed messages and replies leave it at 0.
struct LiveText {
    std::string text;
    std::string time;
    std::vector<std::string> owners;
    std::string channel;
    std::uint64_t order { 0 };
};

// All texts of one owner on one bus; latest stays empty until some entry has a time that parses.
struct OwnerCorpus {
    std::vector<std::string> texts;
    std::string latest;
};

// Stops at the largest value instead of wrapping to 0, which would make a search with errors look
// complete.
struct Counter {
    std::uint32_t errors { 0 };
    void add()
    {
        if (errors != std::numeric_limits<std::uint32_t>::max())
            ++errors;
    }
};

using Row = json::FlatJson;
using Node = json::FlatJson::Node;

// An object of the row being read.
struct Object {
    Row const& row;
    Node const& node;

    Node const* member(std::string_view key) const { return row.member(node, key); }
    Object of(Node const& child) const { return Object { row, child }; }
};

// The view belongs to the row, which is read anew for each line, so anything kept longer must be
// copied, as field_str does. A value that is not a string counts as absent.
std::optional<std::string_view> field_view(Object const& object, std::string_view key)
{
    auto const* value = object.member(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->text;
}

std::optional<std::string> field_str(Object const& object, std::string_view key)
{
    if (auto view = field_view(object, key))
        return std::string(*view);
    return std::nullopt;
}

std::optional<SystemTime> rfc3339(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    auto time = parse_message_time(text);
    if (!time)
        return std::nullopt;
    return *time;
}

// Numbers in decimal, strings as they are.
std::string coordinate(Node const* value)
{
    if (!value)
        return {};
    if (value->is_string())
        return std::string(value->text);
    if (value->is_number())
        return Row::number_text(*value);
    return {};
}

// A non-negative integer, or a finite whole float below 2^64; else 0.
std::uint64_t json_u64(Node const* value) { return value ? Row::as_u64(*value) : 0; }

// Gives nothing unless provider and session are non-empty and the lease is exactly 32 lower-case
// hex digits.
std::optional<Owner> parse_owner(Object const& object)
{
    if (!object.node.is_object())
        return std::nullopt;
    Owner owner;
    auto provider = field_str(object, "provider");
    auto session = field_str(object, "provider_session_id");
    auto lease = field_str(object, "lease_id");
    if (!provider || provider->empty() || !session || session->empty() || !lease || !is_lower_hex(*lease, 32))
        return std::nullopt;
    owner.provider = std::move(*provider);
    owner.provider_session_id = std::move(*session);
    owner.lease_id = std::move(*lease);
    // The first key that is present as a string wins, even if it is empty. The provider stands in
    // only when none of the three is there, so a label can be empty.
    for (auto key : { "name", "agent", "audience" })
        if (auto label = field_str(object, key)) {
            owner.label = std::move(*label);
            break;
        }
    if (!field_str(object, "name") && !field_str(object, "agent") && !field_str(object, "audience"))
        owner.label = owner.provider;
    owner.channel = field_str(object, "channel").value_or("");
    return owner;
}

// Malformed elements are dropped one by one: a list of three with one bad entry gives two owners,
// and a value that is not an array gives none.
std::vector<Owner> consume_recipients(Object const& array)
{
    std::vector<Owner> owners;
    if (!array.node.is_array())
        return owners;
    array.row.each_child(array.node, [&](Node const& element) {
        if (auto owner = parse_owner(array.of(element)))
            owners.push_back(std::move(*owner));
    });
    return owners;
}

// Everything gathered from one bus. The keys of texts start with "utterance:", "typed:" or
// "reply:", so the kinds share one map without clashing; the other two maps are keyed by session
// id.
struct BusState {
    std::unordered_map<std::string, LiveText> texts;
    std::unordered_map<std::string, std::vector<std::string>> session_recipients;
    std::unordered_map<std::string, std::string> session_opened;
};

std::vector<std::string> owner_ids(std::vector<Owner> const& owners)
{
    std::vector<std::string> ids;
    for (auto const& owner : owners)
        ids.push_back(owner.id());
    return ids;
}

// The key of an utterance inside one search: the parts its identity digests,
// joined with NUL (equal exactly when the identities are), without hashing
// every row.
std::string utterance_key(std::initializer_list<std::string_view> parts)
{
    std::string key = "utterance:";
    bool first = true;
    for (auto part : parts) {
        if (!first)
            key += '\0';
        key += part;
        first = false;
    }
    return key;
}

// Handles both transcript schemas. Plain rows are keyed by utterance id and ordered by sequence;
// evidence rows are keyed by their capture range, or by the session for an agent channel, and
// ordered by reducer revision.
void consume_transcript(BusState& state, Object const& row, bool evidence)
{
    if (field_view(row, "status") == "session_ended" || field_view(row, "reducer_action") == "session_ended")
        return;
    auto session = field_str(row, "session_id");
    auto audience = field_str(row, "audience");
    if (!session || !audience || audience->empty())
        return;
    std::vector<std::string> recipients;
    // A list in the row replaces the one remembered for the session, even when the row is dropped
    // further down. Without one, the last known list applies; an empty result leaves the text with
    // no owner, so the row is skipped.
    if (auto const* listed = row.member("recipients"); listed && listed->is_array()) {
        recipients = owner_ids(consume_recipients(row.of(*listed)));
        state.session_recipients[*session] = recipients;
    } else if (auto it = state.session_recipients.find(*session); it != state.session_recipients.end()) {
        recipients = it->second;
    }
    if (recipients.empty())
        return;

    std::optional<std::string> channel_key;
    // Such a session holds one message, so all its evidence rows share one key and the newest
    // revision stands for the whole.
    if (evidence && is_agent_channel_session(*session))
        channel_key = utterance_key({ "channel-message", *session });
    std::string text;
    if (channel_key) {
        auto rendered = field_str(row, "rendered_text");
        // Trimming only serves the test for blank text; the text is stored with its white space.
        if (!rendered || detail::trim_whitespace(*rendered).empty())
            return;
        text = std::move(*rendered);
    } else {
        // An empty field is passed over, so a row with label "" and text "hi" gives "hi".
        for (auto key : { "label", "text", "rendered_text" })
            if (auto value = field_str(row, key); value && !value->empty()) {
                text = std::move(*value);
                break;
            }
        if (text.empty())
            return;
    }
    std::string key;
    std::uint64_t order = 0;
    if (!evidence) {
        auto const* utterance = row.member("utterance_id");
        if (!utterance || !(utterance->is_string() || utterance->is_number()))
            return;
        // The id may be a string or a number, and coordinate turns both into text, so 7 and "7"
        // name the same utterance.
        key = utterance_key({ "utterance", *session, coordinate(utterance) });
        order = json_u64(row.member("sequence"));
    } else {
        auto occurrence = field_str(row, "occurrence_session_id");
        auto const* epoch = row.member("capture_epoch");
        auto const* start = row.member("sample_start");
        auto const* end = row.member("sample_end");
        // Channel rows must pass this test too, although their key uses none of these fields.
        if (!occurrence || !epoch || !epoch->is_number() || !start || !start->is_number() || !end || !end->is_number())
            return;
        key = channel_key ? *channel_key
                          : utterance_key({ "occurrence", *occurrence, coordinate(epoch), coordinate(start), coordinate(end) });
        order = json_u64(row.member("reducer_revision"));
    }
    auto emitted = field_str(row, "emitted_at").value_or("");
    auto existing = state.texts.find(key);
    // After revision 3, a row with revision 2 is dropped, but another with revision 3 replaces the
    // entry: ties go to the later row. A missing order counts as 0.
    if (existing != state.texts.end() && order < existing->second.order)
        return;
    std::string time = emitted;
    // A channel message keeps the time it first got, so a later revision does not make it look
    // newer. A first entry prefers the session's opening time to its own emitted_at.
    if (channel_key) {
        if (existing != state.texts.end() && !existing->second.time.empty())
            time = existing->second.time;
        else if (auto opened = state.session_opened.find(*session); opened != state.session_opened.end())
            time = opened->second;
    }
    LiveText entry { std::move(text), std::move(time), std::move(recipients), {}, order };
    if (existing != state.texts.end())
        existing->second = std::move(entry);
    else
        state.texts.emplace(std::move(key), std::move(entry));
}

void consume_row(BusState& state, Object const& row)
{
    auto schema = field_view(row, "schema");
    if (!schema)
        return;
    if (*schema == "palavo.agent-user-message.v1") {
        auto id = field_str(row, "message_id");
        auto text = field_str(row, "text");
        auto const* recipients = row.member("recipients");
        if (field_view(row, "kind") != "agent_user_message" || !id || !is_lower_hex(*id, 24) || !text || text->empty()
            || !field_str(row, "audience") || !recipients)
            return;
        auto owners = consume_recipients(row.of(*recipients));
        // Malformed recipients are already gone here, so this counts the valid ones. A message for
        // several owners comes as several rows with the same id.
        if (owners.size() != 1)
            return;
        auto channel = field_str(row, "origin_channel");
        // An origin_channel that is present but empty still wins; channel is read only when the
        // other is missing.
        if (!channel)
            channel = field_str(row, "channel");
        auto key = "typed:" + *id;
        auto owner = owners[0].id();
        auto existing = state.texts.find(key);
        if (existing == state.texts.end()) {
            state.texts.emplace(std::move(key),
                LiveText { std::move(*text), field_str(row, "emitted_at").value_or(""), { owner }, channel.value_or(""), 0 });
            return;
        }
        auto& entry = existing->second;
        // A repeated id only adds an owner, and only when both rows are on channel "0" with the
        // same text. Otherwise the first row stands, and its text and time never change.
        if (channel.value_or("") == "0" && entry.channel == "0" && entry.text == *text
            && std::find(entry.owners.begin(), entry.owners.end(), owner) == entry.owners.end())
            entry.owners.push_back(owner);
        return;
    }
    if (*schema == "palavo.agent-reply.v1") {
        auto id = field_str(row, "reply_id");
        auto owner = parse_owner(row);
        auto text = field_str(row, "text");
        if (!id || !owner || !text || text->empty())
            return;
        auto key = "reply:" + *id;
        auto owner_id = owner->id();
        auto existing = state.texts.find(key);
        // A reply may be replaced by a later row of the same owner; a row that claims the id for
        // another owner is ignored.
        if (existing != state.texts.end() && existing->second.owners != std::vector<std::string> { owner_id })
            return;
        LiveText entry { std::move(*text), field_str(row, "emitted_at").value_or(""), { owner_id }, {}, 0 };
        if (existing != state.texts.end())
            existing->second = std::move(entry);
        else
            state.texts.emplace(std::move(key), std::move(entry));
        return;
    }
    if (*schema == "palavo.channel-recipients.v1") {
        auto session = field_str(row, "session_id");
        auto const* recipients = row.member("recipients");
        // The new list replaces the old one whole. If no element is valid it becomes empty, and
        // later transcript rows without their own list are skipped.
        if (session && recipients && recipients->is_array())
            state.session_recipients[*session] = owner_ids(consume_recipients(row.of(*recipients)));
        return;
    }
    if (*schema == "palavo.channel-session.v1") {
        auto session = field_str(row, "session_id");
        auto opened = field_str(row, "opened_at");
        // Other states leave the remembered time alone, so closing a session does not erase when
        // it opened.
        if (field_view(row, "state") == "open" && session && opened && !opened->empty())
            state.session_opened[*session] = *opened;
        return;
    }
    if (*schema == "palavo.transcript.v1")
        consume_transcript(state, row, false);
    else if (*schema == "palavo.transcript-evidence.v1")
        consume_transcript(state, row, true);
}

// `row` is the reader's, reused from line to line.
void consume_line(BusState& state, std::string_view line, Row& row, Counter& errors)
{
    // Blank lines are skipped; a JSON row starts after JSON white space only.
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return;
    // Broken JSON, or JSON that is not an object, costs one error and the reading goes on. A valid
    // object with an unknown schema is ignored by consume_row without an error.
    if (line.size() > bus_line_limit || !row.read(line) || !row.root().is_object()) {
        errors.add();
        return;
    }
    consume_row(state, Object { row, row.root() });
}

// Reads one bus line by line into `state`; a read error ends it with one error.
void read_bus(int fd, BusState& state, Counter& errors)
{
    std::string line;
    Row row;
    // Set while the rest of a too long line is being discarded; line then stays empty until the
    // next newline.
    bool overlong = false;
    std::uint64_t total = 0;
    std::vector<char> chunk(std::size_t { 1 } << 16);
    while (true) {
        // Rows consumed before the limit stay in state; only a line still being collected is lost.
        if (total >= bus_read_limit) {
            errors.add();
            return;
        }
        auto want = std::min<std::uint64_t>(chunk.size(), bus_read_limit - total);
        auto got = ::read(fd, chunk.data(), std::size_t(want));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            errors.add();
            return;
        }
        if (got == 0)
            break;
        total += std::uint64_t(got);
        std::string_view data(chunk.data(), std::size_t(got));
        while (!data.empty()) {
            auto newline = data.find('\n');
            auto piece = data.substr(0, newline);
            if (!overlong) {
                // Tested before the append, so line never grows past the limit, however many
                // chunks the row spans.
                if (line.size() + piece.size() > bus_line_limit) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(piece);
                }
            }
            // The chunk ended in the middle of a line; what is in line is carried over to the next
            // read.
            if (newline == std::string_view::npos)
                break;
            // A too long line counts as one error, here at its newline or after the loop if the
            // file ends first.
            if (overlong)
                errors.add();
            else
                consume_line(state, line, row, errors);
            overlong = false;
            line.clear();
            data.remove_prefix(newline + 1);
        }
    }
    // The last line needs no newline at its end. One that was cut off in the middle fails to parse
    // and adds an error.
    if (overlong)
        errors.add();
    else if (!line.empty())
        consume_line(state, line, row, errors);
}

// A message with three owners is copied into three corpora. The map of texts has no fixed order,
// so neither do the texts of a corpus; latest is compared by time and does not depend on it.
std::map<std::string, OwnerCorpus> build_corpora(BusState& state)
{
    std::map<std::string, OwnerCorpus> corpora;
    for (auto& [key, entry] : state.texts)
        for (auto const& owner : entry.owners) {
            auto& corpus = corpora[owner];
            if (!entry.text.empty())
                corpus.texts.push_back(entry.text);
            corpus.latest = prefer_later(corpus.latest, entry.time);
        }
    return corpora;
}

// The first 16 bytes of the hash give 32 hex digits, the length parse_owner asks of a lease id.
// The provider is lower-cased first, the session is taken as it is.
std::string lease_digest(std::string_view provider, std::string_view session)
{
    std::string input = to_lower(provider);
    input += '\0';
    input += session;
    auto digest = sha256(input);
    return to_hex(std::string_view(reinterpret_cast<char const*>(digest.data()), 16));
}

// Reads an archive through the archives folder's handle: no link is followed,
// nothing but a regular file is opened, at most 64 KiB in 8 KiB chunks.
Result<std::string> read_archive(int archives_fd, std::string const& name)
{
    auto fd = TRY(open_regular_at(archives_fd, name, O_RDONLY, 0, name));
    std::string out;
    char chunk[8192];
    while (true) {
        auto got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno_error(fmt::format("read {}", name), errno);
        if (got == 0)
            break;
        // Checked before the append, so out never holds more than the limit.
        if (out.size() + std::size_t(got) > bus_archive_read_limit)
            return err(ErrorKind::too_large, "{} exceeds {} bytes", name, bus_archive_read_limit);
        out.append(chunk, std::size_t(got));
    }
    return out;
}

// Every refusal but one adds to errors. A file with another schema, or one not marked released, is
// no error: it sets skipped and gives nothing.
std::optional<VerifiedArchive> verify_archive(int archives_fd, fs::path const& archives_dir, std::string const& name,
    fs::path const& buses_dir, Counter& errors, bool& skipped)
{
    skipped = false;
    std::error_code ec;
    auto canonical = fs::canonical(archives_dir / name, ec);
    // The comparison works because archives_dir is already canonical. A link that leads out of the
    // folder resolves to another parent and is refused.
    if (ec || canonical.parent_path() != archives_dir) {
        errors.add();
        return std::nullopt;
    }
    auto text = read_archive(archives_fd, canonical.filename().string());
    if (!text) {
        errors.add();
        return std::nullopt;
    }
    Row row;
    if (text->size() > bus_archive_read_limit || !row.read(*text) || !row.root().is_object()) {
        errors.add();
        return std::nullopt;
    }
    Object value { row, row.root() };
    auto const* released = value.member("released");
    if (field_view(value, "schema") != archive_schema || !released || released->kind != Row::Kind::boolean || !released->flag) {
        skipped = true;
        return std::nullopt;
    }
    auto owner = parse_owner(value);
    // The file name and the lease must both follow from the content: channel "3" needs the name
    // "<lease>-3.json", and the lease must equal the digest of provider and session. The length is
    // tested first, so reading channel[0] never touches an empty string.
    if (!owner || owner->channel.size() != 1 || owner->channel[0] < '1' || owner->channel[0] > '9'
        || name != fmt::format("{}-{}.json", owner->lease_id, owner->channel)
        || owner->lease_id != lease_digest(owner->provider, owner->provider_session_id)) {
        errors.add();
        return std::nullopt;
    }
    auto bus = field_str(value, "bus");
    if (!bus || !is_safe_bus(*bus)) {
        errors.add();
        return std::nullopt;
    }
    // The bus must be one of the root's own: an archive cannot point the
    // search at any other file.
    auto bus_canonical = fs::canonical(*bus, ec);
    // buses_dir is empty when the buses folder could not be resolved, and then every archive that
    // gets this far is an error. The folder itself is no bus either.
    if (ec || buses_dir.empty() || !util::path_starts_with(bus_canonical, buses_dir) || bus_canonical == buses_dir) {
        errors.add();
        return std::nullopt;
    }
    auto time = field_str(value, "time").value_or("");
    // A time that does not parse is dropped, not the archive; the bus may still supply one.
    if (!rfc3339(time))
        time.clear();
    return VerifiedArchive { owner->id(), owner->provider, owner->provider_session_id, owner->label, bus_canonical, std::move(time) };
}

} // namespace

// The length must match exactly, and upper-case digits fail.
bool is_lower_hex(std::string_view text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks at the path's text only and touches no file. "/a/../b" fails while "/a/..b" passes, since
// whole parts are compared.
bool is_safe_bus(fs::path const& path)
{
    if (!path.is_absolute())
        return false;
    for (auto const& part : path)
        if (part == "..")
            return false;
    return true;
}

// The first 12 bytes of the hash give 24 hex digits. The NUL between parts keeps { "ab", "c" } and
// { "a", "bc" } different.
std::string bus_identity(std::vector<std::string> const& parts)
{
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            joined += '\0';
        joined += parts[i];
    }
    auto digest = sha256(joined);
    return to_hex(std::string_view(reinterpret_cast<char const*>(digest.data()), 12));
}

// Splits at dashes and drops empty pieces, so "agent-channel-7" and "agent--channel-7-x" both
// pass, while "agent-channel-x7" does not.
bool is_agent_channel_session(std::string_view session_id)
{
    std::vector<std::string_view> pieces;
    std::string_view rest = session_id;
    while (true) {
        auto dash = rest.find('-');
        auto piece = rest.substr(0, dash);
        if (!piece.empty())
            pieces.push_back(piece);
        if (dash == std::string_view::npos)
            break;
        rest.remove_prefix(dash + 1);
    }
    // The third piece is never empty here, so the digit test cannot pass on nothing.
    if (pieces.size() < 3 || pieces[0] != "agent" || pieces[1] != "channel"
        || !std::all_of(pieces[2].begin(), pieces[2].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return true;
}

// The hashed form of the key; consume_transcript uses the plain joined parts for the same message.
std::optional<std::string> channel_message_key(std::string_view session_id)
{
    if (!is_agent_channel_session(session_id))
        return std::nullopt;
    return "utterance:" + bus_identity({ "channel-message", std::string(session_id) });
}

// Returns one of the two texts unchanged, not a reformatted time. A time that parses beats one
// that does not, equal times give b, and two unreadable ones give an empty string.
std::string prefer_later(std::string_view a, std::string_view b)
{
    auto ta = rfc3339(a);
    auto tb = rfc3339(b);
    if (!ta && !tb)
        return {};
    if (!tb)
        return std::string(a);
    if (!ta)
        return std::string(b);
    return *ta > *tb ? std::string(a) : std::string(b);
}

// Returns an error only for the root and the archives folder themselves. Trouble with a single
// archive or bus raises the error count and clears complete, and the hits that were found are
// still returned.
Result<BusConversationSearchResponse> search_bus_conversations(fs::path const& root, std::string_view query)
{
    std::error_code ec;
    auto canonical_root = fs::canonical(root, ec);
    if (ec)
        return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Agent bridge root is not a readable directory: {}", root.string())));
    if (!fs::is_directory(canonical_root, ec))
        return err(ErrorKind::invalid_argument, "Agent bridge root is not a directory: {}", root.string());
    BusConversationSearchResponse response;
    auto archives = canonical_root / "archives";
    // No archives entry means no results, not an error. The link itself is examined, so a dangling
    // link counts as present and fails the folder test below.
    if (!fs::exists(fs::symlink_status(archives, ec)))
        return response;
    if (!fs::is_directory(archives, ec))
        return err(ErrorKind::invalid_argument, "Agent bridge archives path is not a directory: {}", archives.string());
    auto archives_dir = fs::canonical(archives, ec);
    if (ec)
        return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Failed to resolve archives directory: {}", archives.string())));
    auto archives_fd = open_file(archives_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!archives_fd)
        return err(std::move(archives_fd.error()).context(fmt::format("Failed to read archives directory: {}", archives_dir.string())));
    Counter errors;
    std::vector<std::string> names;
    fs::directory_iterator entries(archives_dir, ec);
    if (ec)
        return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Failed to read archives directory: {}", archives_dir.string())));
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) {
            errors.add();
            break;
        }
        names.push_back(entries->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the order of the accepted archives repeatable.
    std::sort(names.begin(), names.end());
    // A missing buses folder does not end the search here; the empty path makes verify_archive
    // refuse each archive that names a bus.
    fs::path buses_dir = fs::canonical(canonical_root / "buses", ec);
    if (ec)
        buses_dir.clear();

    std::vector<VerifiedArchive> accepted;
    for (auto const& name : names) {
        // Other files in the folder are passed over without counting as errors.
        if (!is_valid_utf8(name) || !name.ends_with(".json"))
            continue;
        bool skipped = false;
        if (auto archive = verify_archive(archives_fd->get(), archives_dir, name, buses_dir, errors, skipped))
            accepted.push_back(std::move(*archive));
    }

    // Each bus is read once, however many archives name it.
    std::map<fs::path, std::optional<std::map<std::string, OwnerCorpus>>> buses;
    for (auto const& archive : accepted) {
        if (buses.contains(archive.bus))
            continue;
        // The slot is made before the open, so a bus that fails is counted once and not tried
        // again for the next archive that names it.
        auto& slot = buses[archive.bus];
        auto directory = util::open_root_dir(buses_dir);
        // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a
        // writer; the test for a regular file then refuses it.
        auto fd = directory ? util::open_beneath(directory->get(), archive.bus.lexically_relative(buses_dir), O_RDONLY | O_NONBLOCK)
                            : Result<UniqueFd>(std::unexpected(directory.error()));
        if (!fd || !require_regular_file(fd->get(), archive.bus.string())) {
            errors.add();
            continue;
        }
        BusState state;
        read_bus(fd->get(), state, errors);
        // The slot is also filled when read_bus stopped early, so the rows read until then can
        // still be found.
        slot = build_corpora(state);
    }

    // The text to match and the time to sort by, kept under the owner's id.
    struct Pending {
        std::string document;
        std::string last_activity;
    };
    std::map<std::string, Pending> pending;
    for (auto const& archive : accepted) {
        std::string document;
        // Label, provider and session go into the document, so a conversation can be found by
        // these even when its bus holds no text for it.
        for (auto const* part : { &archive.label, &archive.provider, &archive.provider_session_id }) {
            if (part == &archive.label && part->empty())
                continue;
            if (!document.empty())
                document += '\n';
            document += *part;
        }
        std::string last_activity = archive.time;
        // Every accepted bus got a slot above; an empty one means the file could not be opened.
        auto const& corpora = buses[archive.bus];
        if (corpora) {
            if (auto corpus = corpora->find(archive.owner_id); corpus != corpora->end()) {
                for (auto const& text : corpus->second.texts)
                    if (!text.empty()) {
                        document += '\n';
                        document += text;
                    }
                // The newest message time replaces the archive's own, even an earlier one; the
                // archive's time stands only when the bus gives none.
                if (rfc3339(corpus->second.latest))
                    last_activity = corpus->second.latest;
            }
        }
        auto [it, inserted] = pending.try_emplace(archive.owner_id, Pending { std::move(document), std::move(last_activity) });
        if (!inserted) {
            it->second.document += '\n';
            it->second.document += document;
            it->second.last_activity = prefer_later(it->second.last_activity, last_activity);
        }
    }

    auto terms = query_terms(query);
    std::vector<std::pair<std::optional<SystemTime>, BusConversationSearchHit>> hits;
    // A query without terms matches every conversation.
    for (auto& [id, entry] : pending)
        if (terms.empty() || terms_match(normalize_search_text(entry.document), terms))
            hits.push_back({ rfc3339(entry.last_activity), BusConversationSearchHit { id, entry.last_activity } });
    // Entries with a time come first, newest at the top, then those without. Ids are unique map
    // keys, so breaking ties by id gives one fixed order.
    std::sort(hits.begin(), hits.end(), [](auto const& a, auto const& b) {
        if (a.first.has_value() != b.first.has_value())
            return a.first.has_value();
        if (a.first && *a.first != *b.first)
            return *a.first > *b.first;
        return a.second.conversation_id < b.second.conversation_id;
    });
    for (auto& hit : hits)
        response.results.push_back(std::move(hit.second));
    response.error_count = errors.errors;
    response.complete = errors.errors == 0;
    return response;
}

} // namespace palavo::agent
