/*
 * Writes delivered conversations into the thread store and manages which consultation is selected.
 * A delivery loads or creates the thread, derives its title and summary from the messages, and
 * saves it, all under the store's lock. The selected consultation id lives in a small JSON file,
 * which is read and replaced under a separate owner.lock. After an interruption, the recovery
 * methods inspect the selection, add notes to the thread and collect excerpts from other threads
 * as context. Text helpers count in scalar values, so a shortened title or excerpt does not end
 * inside a UTF-8 character.
 */
#include <palavo/agent/thread_delivery.h>

#include <fcntl.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>

#include <palavo/agent/thread_index.h>

#include "unicode_scan.h"

namespace palavo::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "palavo::agent::delivery";
constexpr std::string_view default_title = "Palavo Agent Chat";

// `count` is in scalar values, not bytes: 72 times "ż" is 144 bytes and is kept whole at count 72.
// Shorter text comes back unchanged.
std::string first_scalars(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        (void)detail::next_scalar(text, at);
    return std::string(text.substr(0, at));
}

// Covers ASCII white space only. Its bytes never occur inside a multi-byte UTF-8 character, so
// collapse_space can work byte by byte.
bool is_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A run at either end also becomes one space and is not removed: "  a  b " gives " a b ". Callers
// that want clean ends must trim first, as derive_title does.
std::string collapse_space(std::string_view text)
{
    std::string out;
    bool in_space = false;
    for (char c : text) {
        if (is_space_byte(c)) {
            if (!in_space)
                out += ' ';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

std::vector<std::string> texts_of(ThreadMessage const& message)
{
    std::vector<std::string> texts;
    for (auto const& block : message.content)
        extract_text_from_block(block, texts);
    return texts;
}

// Blocks are joined with a space so that words from neighbouring blocks do not run together.
// extract_text_from_block leaves out blank texts, so the result is empty only when the message
// holds no usable text.
std::optional<std::string> message_text(ThreadMessage const& message)
{
    auto texts = texts_of(message);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i)
        joined += (i ? " " : "") + texts[i];
    auto collapsed = collapse_space(joined);
    if (collapsed.empty())
        return std::nullopt;
    return collapsed;
}

// Digits and punctuation are ignored, but at least one letter is needed: "STEP 2:" counts as
// capitals, "2:" does not.
bool all_capitals(std::string_view line)
{
    bool letters = false;
    std::size_t at = 0;
    while (at < line.size()) {
        char32_t c = detail::next_scalar(line, at);
        if (!detail::is_alphabetic(c))
            continue;
        letters = true;
        if (detail::upper_scalar(c) != c)
            return false;
    }
    return letters;
}

// Takes the first line of the first user message that is not blank, does not start with one of the
// skipped phrases and is not all capitals. From "CONTEXT", "System: be brief" and "Fix the login
// page" on three lines, the third becomes the title. When every line is skipped, the whole message
// text is used, and after that the default title.
std::string derive_title(std::vector<ThreadMessage> const& messages)
{
    static constexpr std::string_view skipped[] = { "instrukcja", "instruction", "jesteś agentem", "jestes agentem",
        "you are an agent", "system prompt", "system:" };
    auto user = std::find_if(messages.begin(), messages.end(), [](ThreadMessage const& m) { return m.role == "user"; });
    if (user == messages.end())
        return std::string(default_title);
    std::string candidate;
    auto texts = texts_of(*user);
    std::string joined;
    // Blocks are joined with a newline, so each one starts a line of its own for the scan below.
    for (std::size_t i = 0; i < texts.size(); ++i)
        joined += (i ? "\n" : "") + texts[i];
    if (!is_blank(joined)) {
        std::size_t start = 0;
        // `start` may equal the size, where substr still gives an empty view. After the last line,
        // start becomes size + 1 and the loop ends.
        while (start <= joined.size() && candidate.empty()) {
            auto end = joined.find('\n', start);
            if (end == std::string::npos)
                end = joined.size();
            auto line = trim(std::string_view(joined).substr(start, end - start));
            start = end + 1;
            if (line.empty())
                continue;
            // The lower-cased copy serves only the comparison, which is why the phrases above are
            // in lower case; the title keeps the line's own capitals.
            auto lower = to_lower(line);
            if (std::any_of(std::begin(skipped), std::end(skipped), [&](std::string_view p) { return lower.starts_with(p); }))
                continue;
            if (all_capitals(line))
                continue;
            candidate = collapse_space(line);
        }
    }
    if (candidate.empty())
        candidate = message_text(*user).value_or(std::string(default_title));
    auto title = first_scalars(candidate, 72);
    return is_blank(title) ? std::string(default_title) : title;
}

// Expects an object with a string "thread_id". Every other shape gives the same corrupt error, so
// a damaged file is reported and not taken for a missing selection.
Result<std::string> parse_selection(std::string_view text)
{
    auto parsed = json::parse_strict(text, { .max_bytes = consultation_selection_read_limit, .kind = ErrorKind::corrupt });
    if (!parsed || !parsed->is_object() || !parsed->contains("thread_id") || !parsed->at("thread_id").is_string())
        return err(ErrorKind::corrupt, "corrupt Vez consultation selection");
    auto id = parsed->at("thread_id").get<std::string>();
    // The id comes from disk and later becomes part of a lock file's name and a thread's path, so
    // its form is checked before anything uses it.
    TRY(validate_thread_id(id));
    return id;
}

// The selection text, or nothing when "current.json" is missing.
Result<std::optional<std::string>> read_selection(fs::path const& path, std::string_view failure)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting if the path is a FIFO.
    auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        // Only a missing file means that nothing is selected. Other open errors are passed on, so
        // that callers do not replace a selection they merely failed to read.
        if (fd.error().is_not_found())
            return std::optional<std::string> {};
        return err(std::move(fd.error()).context(std::string(failure)));
    }
    auto text = read_fd_bounded(fd->get(), consultation_selection_read_limit, path.string());
    if (!text)
        return err(std::move(text.error()).context("corrupt Vez consultation selection"));
    return std::optional<std::string> { std::move(*text) };
}

// Writes the shape that parse_selection reads. Both callers hold owner.lock across their read and
// this write.
Result<void> write_selection(fs::path const& path, std::string const& id)
{
    json::Json value = json::Json::object();
    value["thread_id"] = id;
    return persist_json(path, value.dump());
}

} // namespace

namespace {
// In the order of ThreadDeliverySource.
constexpr std::string_view delivery_source_names[] = { "voice-assistive", "composer", "max-consultation", "legacy-fallback", "run-monitor" };
// Ties the table's length to RunMonitor being the last enumerator. A source added after it needs a
// name in the table and a change to this check.
static_assert(std::size(delivery_source_names) == std::size_t(ThreadDeliverySource::RunMonitor) + 1);
} // namespace

std::string_view as_str(ThreadDeliverySource source) { return enum_name(delivery_source_names, source, "composer"); }

// The reply need not follow directly, but it must come after a user message: assistant then user
// is not an exchange, while user, user, assistant is.
bool has_completed_exchange(std::vector<ThreadMessage> const& messages)
{
    bool user = false;
    for (auto const& message : messages) {
        if (message.role == "user")
            user = true;
        else if (user && message.role == "assistant")
            return true;
    }
    return false;
}

// Appends to `texts` in document order and leaves earlier entries in place. A tool_result is
// searched recursively when its content is an array; other block types and malformed blocks are
// passed over without an error.
void extract_text_from_block(nlohmann::json const& block, std::vector<std::string>& texts)
{
    if (!block.is_object())
        return;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string())
        return;
    if (*type == "text") {
        auto text = block.find("text");
        if (text != block.end() && text->is_string() && !is_blank(text->get_ref<std::string const&>()))
            texts.push_back(text->get<std::string>());
    } else if (*type == "tool_result") {
        auto content = block.find("content");
        if (content != block.end() && content->is_array())
            for (auto const& nested : *content)
                extract_text_from_block(nested, texts);
    }
}

Result<ThreadDeliveryGateway> ThreadDeliveryGateway::create()
{
    auto store = ThreadStore::create();
    if (!store)
        return err(std::move(store.error()).context("Failed to initialize ThreadStore"));
    return ThreadDeliveryGateway(std::move(*store));
}

// The request's messages replace the stored ones, so it must carry the whole conversation and not
// just the new turns. Notes, created_at and a custom or generated title survive from the stored
// thread.
Result<ThreadDeliveryReceipt> ThreadDeliveryGateway::deliver(ThreadDeliveryRequest const& request) const
{
    auto path = TRY(m_store.thread_path(request.thread_id));
    // Load and save under one lock: a title change or note between them is not lost.
    auto guard = TRY(m_store.lock());
    Thread thread;
    bool created = false;
    bool had_exchange = false;
    // Presence is tested while the lock is held, so the choice between creating and loading still
    // holds at the save, for writers that take the same lock.
    if (!TRY(path_present(path))) {
        thread.id = request.thread_id;
        thread.title = std::string(default_title);
        thread.created_at = request.delivered_at;
        created = true;
    } else {
        auto loaded = m_store.load_thread_raw(request.thread_id);
        if (!loaded)
            return err(std::move(loaded.error()).context(fmt::format("Failed to load existing agent thread {}", request.thread_id)));
        thread = std::move(*loaded);
        // A stored "max" thread accepts only "max" deliveries. The other direction is allowed: a
        // thread in a different mode can become "max".
        if (thread.mode == "max" && request.mode != "max")
            return err(ErrorKind::permission_denied, "Vez consultation {} cannot be rewritten as {} by {}", request.thread_id,
                request.mode, as_str(request.source));
        had_exchange = has_completed_exchange(thread.messages);
    }
    // True only for the delivery that brings the first reply. If the stored thread has just a user
    // message and the request adds the answer, this is true; on the next delivery had_exchange is
    // already true. The stored messages therefore have to be examined before they are overwritten
    // below.
    bool first_exchange = !had_exchange && has_completed_exchange(request.messages);
    bool titled = thread.title_is_custom || thread.title_is_generated;
    // A title derived here sets neither flag, so it is derived again on each delivery until the
    // title becomes custom or generated.
    if (!titled)
        thread.title = derive_title(request.messages);
    // Clearing first keeps an old summary from outliving the messages it described.
    thread.summary.reset();
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
        if (it->role == "assistant") {
            if (auto text = message_text(*it))
                thread.summary = first_scalars(*text, 240);
            // Only the last assistant message counts. If it has no text, the summary stays empty
            // and no earlier reply is used.
            break;
        }
    thread.messages = request.messages;
    thread.provider = request.provider;
    thread.model = request.model;
    thread.mode = request.mode;
    thread.tags = request.tags;
    thread.updated_at = request.delivered_at;
    bool title_eligible = first_exchange && !titled;
    auto saved = m_store.save_thread_locked(guard, thread);
    if (!saved)
        return err(std::move(saved.error()).context(fmt::format("Failed to deliver agent thread {}", request.thread_id)));
    log::debug(log_target,
        "Agent thread delivery persisted backend_thread_id={} source={} created={} message_count={} first_exchange={} title_eligible={}",
        request.thread_id, as_str(request.source), created, thread.messages.size(), first_exchange, title_eligible);
    return ThreadDeliveryReceipt { request.thread_id, thread.messages.size(), request.delivered_at, created, first_exchange, title_eligible };
}

// Returns the stored id, or creates and stores one on first use. Reading and writing under one
// owner.lock keeps two first callers from choosing different ids. A corrupt selection is returned
// as an error and is not overwritten.
Result<std::string> ThreadDeliveryGateway::selected_max_consultation_id() const
{
    auto path = TRY(selection_path(m_store));
    auto owner = TRY(exclusive_owner(path.parent_path() / "owner.lock"));
    auto text = TRY(read_selection(path, "read Vez consultation selection"));
    if (text)
        return parse_selection(*text);
    auto id = ThreadStore::generate_id();
    TRY(write_selection(path, id));
    return id;
}

// Replaces the selection only if it is still the one the caller last saw. A caller with an
// outdated id gets invalid_argument, so it cannot discard a consultation that was started in the
// meantime.
Result<std::string> ThreadDeliveryGateway::begin_new_max_consultation(std::string_view expected_id) const
{
    TRY(validate_thread_id(expected_id));
    auto path = TRY(selection_path(m_store));
    auto owner = TRY(exclusive_owner(path.parent_path() / "owner.lock"));
    auto text = TRY(read_selection(path, "read Vez consultation selection"));
    if (!text)
        return err(ErrorKind::not_found, "read Vez consultation selection: no selection");
    auto current = TRY(parse_selection(*text));
    if (current != expected_id)
        return err(ErrorKind::invalid_argument, "Vez consultation selection changed; refusing stale reset");
    // The current consultation's own lock lies one directory above the selection's. It is held
    // until return, so the selection moves on only while this call owns the old consultation.
    auto consultation = TRY(exclusive_owner(path.parent_path().parent_path() / fmt::format("{}.lock", current)));
    auto id = ThreadStore::generate_id();
    TRY(write_selection(path, id));
    return id;
}

// Only looks: it takes no owner.lock and generates no id, unlike selected_max_consultation_id. A
// missing directory or selection file at any level gives an empty result and not an error.
Result<std::optional<ConsultationRecoverySnapshot>> ThreadDeliveryGateway::inspect_selected_max_consultation() const
{
    auto consultations = TRY(existing_consultation_directory(m_store.threads_dir(), "consultations"));
    if (!consultations)
        return std::optional<ConsultationRecoverySnapshot> {};
    auto selection = TRY(existing_consultation_directory(*consultations, "selection"));
    if (!selection)
        return std::optional<ConsultationRecoverySnapshot> {};
    auto text = TRY(read_selection(*selection / "current.json", "inspect Vez consultation selection"));
    if (!text)
        return std::optional<ConsultationRecoverySnapshot> {};
    auto id = TRY(parse_selection(*text));
    auto snapshot = TRY(inspect_retained_input(m_store, id));
    // A selected consultation without retained input still yields a snapshot holding its id, which
    // sets it apart from having no selection at all.
    if (!snapshot)
        snapshot = ConsultationRecoverySnapshot { id, std::nullopt, {} };
    return snapshot;
}

// Logs the abandoned turn and adds notes about it to the thread. The log entry comes first, so it
// is written even when the thread cannot be loaded or saved. It carries turn ids and counts, but
// not the dropped texts.
Result<void> ThreadDeliveryGateway::record_consultation_recovery(std::string_view consultation_id,
    ConsultationRecovery const& recovery) const
{
    std::string turn_ids;
    for (auto const& dropped : recovery.dropped)
        turn_ids += (turn_ids.empty() ? "" : ",") + dropped.turn_id;
    log::warn(log_target,
        "Abandoned an unfinished Vez consultation turn without replaying it consultation_id={} abandoned_turn_id={} dropped_inputs={} dropped_turn_ids={} reason={}",
        consultation_id, recovery.abandoned_pending.value_or("none"), recovery.dropped.size(), turn_ids, recovery.reason);
    auto path = TRY(m_store.thread_path(consultation_id));
    auto guard = TRY(m_store.lock());
    // Without a thread file there is nothing to annotate, and that counts as success.
    if (!TRY(path_present(path)))
        return {};
    auto thread = TRY(m_store.load_thread_raw(consultation_id));
    constexpr std::string_view sentence = "An earlier Vez instruction was interrupted before it finished and was not repeated";
    bool noted = false;
    // Each dropped input with text gets its own note quoting it. If none has text, or nothing was
    // dropped, the single plain note below is added, so the thread shows the interruption either
    // way.
    for (auto const& dropped : recovery.dropped)
        if (!dropped.text.empty()) {
            thread.add_note(fmt::format("{}: \"{}\"", sentence, dropped.text));
            noted = true;
        }
    if (!noted)
        thread.add_note(fmt::format("{}.", sentence));
    return m_store.save_thread_locked(guard, thread);
}

namespace {

// Accepts the same characters as whitespace_length_at, but as decoded scalar values. It is wider
// than is_space_byte, so a no-break space separates words in a query.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Up to three words of more than four characters, trimmed of non-alphanumerics at both ends.
std::string query_words(Message const& message)
{
    std::vector<std::string> words;
    for (auto const& block : message.content) {
        auto const* text = block.as<content_block::Text>();
        if (!text)
            continue;
        std::string_view rest = text->text;
        std::size_t at = 0;
        // `words` is shared by all blocks, so the limit of three applies to the whole message.
        while (at < rest.size() && words.size() < 3) {
            std::size_t word_start = at;
            std::size_t word_end = at;
            while (at < rest.size()) {
                // next_scalar moves `at` past the white space, so the word has to end at the
                // offset saved before the call. Consecutive white space gives empty words, which
                // the length test below drops.
                std::size_t before = at;
                if (is_white_space(detail::next_scalar(rest, at))) {
                    word_end = before;
                    break;
                }
                word_end = at;
            }
            auto word = rest.substr(word_start, word_end - word_start);
            // Trim non-alphanumerics at both ends.
            std::size_t front = 0;
            while (front < word.size()) {
                // A copy is advanced, so `front` stays at the start of the first alphanumeric
                // character and not behind it.
                std::size_t next = front;
                if (detail::is_alphanumeric(detail::next_scalar(word, next)))
                    break;
                front = next;
            }
            std::size_t back = word.size();
            while (back > front) {
                std::size_t previous = back;
                if (detail::is_alphanumeric(detail::previous_scalar(word, previous)))
                    break;
                back = previous;
            }
            auto trimmed = word.substr(front, back - front);
            // Length is counted in scalar values: "żółw" takes seven bytes but has four characters
            // and is dropped, while "(invoice)," is trimmed to "invoice" and kept.
            std::size_t scalars = 0;
            for (std::size_t i = 0; i < trimmed.size(); ++scalars)
                (void)detail::next_scalar(trimmed, i);
            if (scalars > 4)
                words.emplace_back(trimmed);
        }
        if (words.size() == 3)
            break;
    }
    std::string query;
    for (auto const& word : words)
        query += (query.empty() ? "" : " ") + word;
    return query;
}

} // namespace

// Builds a JSON array of up to three other threads that match the user's recent words. The result
// is empty when there are no search words or no matches.
Result<std::optional<std::string>> ThreadDeliveryGateway::consultation_recovery_context(std::string_view consultation_id,
    std::vector<Message> const& history) const
{
    std::string query;
    // Goes back from the newest message until a user message yields search words. A last message
    // of "ok" has none, so the one before it is tried.
    for (auto it = history.rbegin(); it != history.rend() && query.empty(); ++it)
        if (it->role == Role::User)
            query = query_words(*it);
    if (query.empty())
        return std::optional<std::string> {};
    auto index = TRY(ThreadIndex::load_or_create(m_store.threads_dir()));
    json::Json rows = json::Json::array();
    for (auto const& row : index.search(query)) {
        // The consultation's own thread is skipped before the count of three is taken, so it does
        // not use up a place.
        if (row.id == consultation_id)
            continue;
        std::string_view source = row.summary ? std::string_view(*row.summary)
            : row.latest_message                ? std::string_view(*row.latest_message)
                                                : std::string_view {};
        auto updated = format_message_time(row.updated_at);
        // Writes the UTC suffix as a numeric offset; the time itself is unchanged.
        if (updated.ends_with('Z'))
            updated = updated.substr(0, updated.size() - 1) + "+00:00";
        json::Json item = json::Json::object();
        item["excerpt"] = first_scalars(source, 320);
        item["thread_id"] = row.id;
        item["updated_at"] = std::move(updated);
        rows.push_back(std::move(item));
        if (rows.size() == 3)
            break;
    }
    if (rows.empty())
        return std::optional<std::string> {};
    // dump throws on strings that are not valid UTF-8, and excerpts come from stored text. The
    // exception becomes an error Result, in line with the other failures here.
    try {
        return std::optional<std::string> { rows.dump() };
    } catch (std::exception const& error) {
        return err(ErrorKind::invalid_argument, "serialize consultation recovery context: {}", error.what());
    }
}

} // namespace palavo::agent
