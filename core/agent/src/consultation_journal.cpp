#include <palavo/agent/consultation_journal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <palavo/agent/message_json.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>

#include "thread_files.h"

namespace palavo::agent {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view write_uncertain = "consultation journal write uncertain";

Error corrupt(Error cause)
{
    return std::move(cause).context("corrupt consultation admission state");
}

Result<std::string> string_of(Json const& value, std::string_view field)
{
    if (!value.is_string())
        return err(std::move(json::invalid_type(value, "a string")).error().context(fmt::format("field `{}`", field)));
    return value.get<std::string>();
}

Result<std::vector<std::string>> id_list(Json const& object, std::string_view field)
{
    auto found = object.find(std::string(field));
    if (found == object.end())
        return err(ErrorKind::corrupt, "missing field `{}`", field);
    if (!found->is_array())
        return err(std::move(json::invalid_type(*found, "an array")).error().context(fmt::format("field `{}`", field)));
    std::vector<std::string> ids;
    for (auto const& item : *found)
        ids.push_back(TRY(string_of(item, field)));
    return ids;
}

Result<QueuedInstruction> instruction_from(Json const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "an object");
    QueuedInstruction out;
    for (auto name : { "turn_id", "input", "provider_name", "options", "group" })
        if (!value.contains(name))
            return err(ErrorKind::corrupt, "missing field `{}`", name);
    out.turn_id = TRY(string_of(value.at("turn_id"), "turn_id"));
    out.input = TRY(message_from_record(value.at("input")));
    out.provider_name = TRY(string_of(value.at("provider_name"), "provider_name"));
    auto const& options = value.at("options");
    if (!options.is_object())
        return err(std::move(json::invalid_type(options, "an object")).error().context("field `options`"));
    out.options = options.dump();
    auto const& group = value.at("group");
    if (!group.is_null()) {
        if (!group.is_object())
            return err(std::move(json::invalid_type(group, "an object or null")).error().context("field `group`"));
        out.group = group.dump();
    }
    return out;
}

void insert_sorted(std::vector<std::string>& ids, std::string const& id)
{
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id)
        ids.insert(at, id);
}

bool contains(std::vector<std::string> const& ids, std::string_view id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// "current.json" → "current.<uuid>.tmp", "c_1.json" → "c_1.<uuid>.tmp".
std::string temp_name_for(fs::path const& path)
{
    auto stem = path.filename();
    stem.replace_extension();
    return fmt::format("{}.{}.tmp", stem.string(), uuid_v4());
}

Result<void> write_durably(fs::path const& path, std::string_view text, std::function<void()> const& before_rename)
{
    if (path.parent_path().empty())
        return err(ErrorKind::invalid_argument, "consultation state parent");
    return detail::write_private_atomic(path, text, temp_name_for(path), before_rename);
}

bool is_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::string admission_state_to_text(AdmissionState const& state)
{
    // The bytes of a queued image go into the text as a number array
    // directly: as a JSON value of millions of numbers they took seconds to
    // build, copy and free. A marker with a fresh random part stands in for
    // each array until the text is written, so no user text can match it.
    std::vector<std::span<std::uint8_t const>> images;
    std::string const marker = fmt::format("image-bytes-{}-", uuid_v4());

    // Room for every key up front: a growing ordered map copies its members.
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(4);
    out["completed"] = state.completed;
    out["pending"] = state.pending ? Json(*state.pending) : Json(nullptr);
    Json queued = Json::array();
    for (auto const& item : state.queued) {
        Message light { item.input.role, {}, item.input.timestamp };
        light.content.reserve(item.input.content.size());
        for (auto const& block : item.input.content) {
            if (auto const* image = block.as<content_block::Image>())
                light.content.push_back(ContentBlock::image({}, image->media_type));
            else
                light.content.push_back(block);
        }
        auto input = to_record(light);
        for (std::size_t i = 0; i < item.input.content.size(); ++i) {
            if (auto const* image = item.input.content[i].as<content_block::Image>()) {
                input["content"][i]["payload"]["data"] = fmt::format("{}{}", marker, images.size());
                images.emplace_back(image->data);
            }
        }
        Json entry = Json::object();
        entry.get_ref<Json::object_t&>().reserve(5);
        entry["turn_id"] = item.turn_id;
        entry["input"] = std::move(input);
        entry["provider_name"] = item.provider_name;
        // Written by this process from parsed objects; an unparsable text
        // would be a programming fault, kept visible as an empty object.
        entry["options"] = Json::parse(item.options, nullptr, false);
        if (entry["options"].is_discarded())
            entry["options"] = Json::object();
        if (item.group) {
            entry["group"] = Json::parse(*item.group, nullptr, false);
            if (entry["group"].is_discarded())
                entry["group"] = Json::object();
        } else {
            entry["group"] = nullptr;
        }
        queued.push_back(std::move(entry));
    }
    out["queued"] = std::move(queued);
    out["abandoned"] = state.abandoned;
    auto text = out.dump();
    if (images.empty())
        return text;

    std::size_t extra = 0;
    for (auto const& bytes : images)
        extra += bytes.size() * 4 + 2;
    std::string spliced;
    spliced.reserve(text.size() + extra);
    std::size_t from = 0;
    for (std::size_t k = 0; k < images.size(); ++k) {
        auto const quoted = fmt::format("\"{}{}\"", marker, k);
        auto const at = text.find(quoted, from);
        spliced.append(text, from, at - from);
        spliced += '[';
        char digits[4];
        for (std::size_t i = 0; i < images[k].size(); ++i) {
            if (i)
                spliced += ',';
            auto const end = std::to_chars(digits, digits + sizeof digits, unsigned(images[k][i])).ptr;
            spliced.append(digits, end);
        }
        spliced += ']';
        from = at + quoted.size();
    }
    spliced.append(text, from);
    return spliced;
}

Result<AdmissionState> admission_state_from_text(std::string_view text)
{
    auto parsed = json::parse_strict(text, { .max_bytes = consultation_state_read_limit, .max_depth = 128, .kind = ErrorKind::corrupt });
    if (!parsed)
        return err(corrupt(std::move(parsed.error())));
    auto const& value = *parsed;
    auto read = [&]() -> Result<AdmissionState> {
        if (!value.is_object())
            return json::invalid_type(value, "an object");
        AdmissionState state;
        state.completed = TRY(id_list(value, "completed"));
        state.abandoned = TRY(id_list(value, "abandoned"));
        if (!value.contains("pending"))
            return err(ErrorKind::corrupt, "missing field `pending`");
        if (!value.at("pending").is_null())
            state.pending = TRY(string_of(value.at("pending"), "pending"));
        if (!value.contains("queued") || !value.at("queued").is_array())
            return err(ErrorKind::corrupt, "field `queued` is not an array");
        for (auto const& item : value.at("queued"))
            state.queued.push_back(TRY(instruction_from(item)));
        std::sort(state.completed.begin(), state.completed.end());
        state.completed.erase(std::unique(state.completed.begin(), state.completed.end()), state.completed.end());
        std::sort(state.abandoned.begin(), state.abandoned.end());
        state.abandoned.erase(std::unique(state.abandoned.begin(), state.abandoned.end()), state.abandoned.end());
        return state;
    }();
    if (!read)
        return err(corrupt(std::move(read.error())));
    return read;
}

std::string dropped_input_text(Message const& input)
{
    if (input.role != Role::User)
        return {};
    std::string joined;
    bool first = true;
    for (auto const& block : input.content)
        if (auto const* text = block.as<content_block::Text>()) {
            if (!first)
                joined += ' ';
            joined += text->text;
            first = false;
        }
    std::string collapsed;
    collapsed.reserve(joined.size());
    std::size_t characters = 0;
    bool in_space = false;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        char c = joined[i];
        bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (is_space_byte(c)) {
            if (in_space)
                continue;
            in_space = true;
            c = ' ';
        } else if (lead) {
            in_space = false;
        }
        if (lead) {
            if (characters == 120)
                break;
            ++characters;
        }
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ')
        collapsed.pop_back();
    return collapsed;
}

Result<fs::path> consultation_directory(ThreadStore const& store)
{
    auto const& root = store.threads_dir();
    auto directory = root / "consultations";
    TRY(create_private_directories(directory));
    TRY(fsync_directory(root));
    auto child = TRY(detail::canonical_child(root, directory, "Consultation directory"));
    return child.file;
}

Result<fs::path> selection_path(ThreadStore const& store)
{
    auto consultations = TRY(consultation_directory(store));
    auto directory = consultations / "selection";
    TRY(create_private_directories(directory));
    TRY(fsync_directory(consultations));
    auto child = TRY(detail::canonical_child(consultations, directory, "Selection directory"));
    return child.file / "current.json";
}

Result<std::optional<fs::path>> existing_consultation_directory(fs::path const& directory, std::string_view child)
{
    auto path = directory / child;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<fs::path> {};
        return errno_error("inspect consultation directory", errno);
    }
    if (!S_ISDIR(info.st_mode))
        return err(ErrorKind::invalid_argument, "consultation directory is not a directory");
    return std::optional<fs::path> { std::move(path) };
}

Result<UniqueFd> exclusive_owner(fs::path const& path)
{
    int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (raw < 0) {
        int code = errno;
        return err(Error(fmt::format("consultation already owned or lock unavailable: {}", std::strerror(code)), ErrorKind::io, code));
    }
    UniqueFd fd(raw);
    TRY(require_regular_file(fd.get(), path.string()));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        return err(Error(fmt::format("consultation already owned or lock unavailable: {}", std::strerror(code)),
            code == EWOULDBLOCK ? ErrorKind::unavailable : ErrorKind::io, code));
    }
    return fd;
}

Result<void> persist_json(fs::path const& path, std::string_view json_text)
{
    return write_durably(path, json_text, {});
}

Result<AdmissionState> read_admission_state(fs::path const& path)
{
    auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        if (fd.error().is_not_found())
            return AdmissionState {};
        return err(std::move(fd.error()).context("read consultation admission state"));
    }
    auto text = read_fd_bounded(fd->get(), consultation_state_read_limit, path.string());
    if (!text)
        return err(std::move(text.error()).context("read consultation admission state"));
    return admission_state_from_text(*text);
}

Result<ConsultationJournal> ConsultationJournal::open(fs::path path, UniqueFd owner_lock)
{
    // The owner alone writes this state file: a temporary of it left by a
    // crash is no one's write in progress.
    auto stem = path.stem().string();
    detail::sweep_temporaries(path.parent_path(), [&](std::string_view temporary) { return temporary == stem; });
    auto state = TRY(read_admission_state(path));
    return ConsultationJournal(std::move(path), std::move(state), std::move(owner_lock));
}

Result<void> ConsultationJournal::refuse_in_recovery() const
{
    if (m_recovery)
        return err(ErrorKind::unavailable, "consultation requires recovery");
    return {};
}

void ConsultationJournal::require_recovery(std::string reason)
{
    if (!m_recovery)
        m_recovery = std::move(reason);
}

Result<void> ConsultationJournal::persist()
{
    TRY(refuse_in_recovery());
    auto written = write_durably(m_path, admission_state_to_text(m_state), m_before_rename);
    if (!written) {
        require_recovery(std::string(write_uncertain));
        return err(std::move(written.error()).context(std::string(write_uncertain)));
    }
    return {};
}

Result<void> ConsultationJournal::begin(std::string_view turn_id)
{
    TRY(refuse_in_recovery());
    if (m_state.pending)
        return err(ErrorKind::invalid_argument, "a consultation turn is already executing");
    if (contains(m_state.completed, turn_id) || contains(m_state.abandoned, turn_id))
        return err(ErrorKind::already_exists, "turn {} is already resolved; refusing replay", turn_id);
    if (m_state.queued.empty() || m_state.queued.front().turn_id != turn_id)
        return err(ErrorKind::invalid_argument, "consultation execution is not the admitted front");
    m_state.pending = std::string(turn_id);
    auto written = persist();
    if (!written)
        m_state.pending.reset();
    return written;
}

Result<void> ConsultationJournal::complete(std::string_view turn_id)
{
    TRY(refuse_in_recovery());
    if (m_state.pending != turn_id)
        return err(ErrorKind::invalid_argument, "consultation completion identity mismatch");
    if (m_state.queued.empty() || m_state.queued.front().turn_id != turn_id)
        return err(ErrorKind::invalid_argument, "consultation completion is not the admitted front");
    auto before = m_state;
    m_state.queued.erase(m_state.queued.begin());
    insert_sorted(m_state.completed, std::string(turn_id));
    m_state.pending.reset();
    auto written = persist();
    if (!written)
        m_state = std::move(before);
    return written;
}

Result<void> ConsultationJournal::discard_unstarted(std::string_view turn_id)
{
    TRY(refuse_in_recovery());
    if (m_state.pending)
        return err(ErrorKind::invalid_argument, "cannot discard a potentially executed turn");
    if (m_state.queued.empty() || m_state.queued.front().turn_id != turn_id)
        return err(ErrorKind::invalid_argument, "consultation discard is out of order");
    auto front = std::move(m_state.queued.front());
    m_state.queued.erase(m_state.queued.begin());
    auto written = persist();
    if (!written)
        m_state.queued.insert(m_state.queued.begin(), std::move(front));
    return written;
}

Result<void> ConsultationJournal::append(QueuedInstruction instruction)
{
    TRY(refuse_in_recovery());
    m_state.queued.push_back(std::move(instruction));
    auto written = persist();
    if (!written)
        m_state.queued.pop_back();
    return written;
}

Result<std::optional<ConsultationRecovery>> ConsultationJournal::abandon_unfinished(std::string reason)
{
    if (!m_state.pending && m_state.queued.empty())
        return std::optional<ConsultationRecovery> {};
    auto before = m_state;
    ConsultationRecovery recovery;
    for (auto const& item : m_state.queued)
        recovery.dropped.push_back({ item.turn_id, dropped_input_text(item.input) });
    recovery.reason = std::move(reason);
    recovery.abandoned_pending = m_state.pending;
    m_state.queued.clear();
    if (m_state.pending)
        insert_sorted(m_state.abandoned, *m_state.pending);
    m_state.pending.reset();
    // The write goes through even in recovery: giving work up is how a
    // consultation leaves recovery behind.
    auto written = write_durably(m_path, admission_state_to_text(m_state), m_before_rename);
    if (!written) {
        m_state = std::move(before);
        require_recovery(std::string(write_uncertain));
        return err(std::move(written.error()).context(std::string(write_uncertain)));
    }
    return std::optional<ConsultationRecovery> { std::move(recovery) };
}

Result<std::optional<ConsultationRecoverySnapshot>> inspect_retained_input(ThreadStore const& store,
    std::string_view consultation_id)
{
    TRY(validate_thread_id(consultation_id));
    auto directory = TRY(existing_consultation_directory(store.threads_dir(), "consultations"));
    if (!directory)
        return std::optional<ConsultationRecoverySnapshot> {};
    auto path = *directory / fmt::format("{}.json", consultation_id);
    auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        if (fd.error().is_not_found())
            return std::optional<ConsultationRecoverySnapshot> {};
        return err(std::move(fd.error()).context("inspect consultation input"));
    }
    auto text = read_fd_bounded(fd->get(), consultation_state_read_limit, path.string());
    if (!text)
        return err(std::move(text.error()).context("inspect consultation input"));
    auto state = TRY(admission_state_from_text(*text));

    std::vector<std::string> seen;
    ConsultationRecoverySnapshot snapshot { std::string(consultation_id), state.pending, {} };
    for (auto& item : state.queued) {
        if (is_blank(item.turn_id) || contains(seen, item.turn_id) || contains(state.completed, item.turn_id))
            return err(ErrorKind::corrupt, "invalid retained consultation identity");
        seen.push_back(item.turn_id);
        bool source = item.input.role == Role::User
            && std::all_of(item.input.content.begin(), item.input.content.end(), [](ContentBlock const& block) {
                   return block.as<content_block::Text>() || block.as<content_block::Image>();
               });
        if (!source)
            return err(ErrorKind::corrupt, "retained consultation input is not source user content");
        snapshot.inputs.push_back({ std::move(item.turn_id), std::move(item.input), std::move(item.provider_name) });
    }
    if (state.pending) {
        if (is_blank(*state.pending) || contains(state.completed, *state.pending))
            return err(ErrorKind::corrupt, "invalid pending consultation identity");
        if (!snapshot.inputs.empty() && snapshot.inputs.front().turn_id != *state.pending)
            return err(ErrorKind::corrupt, "pending consultation is not the retained front");
    }
    return std::optional<ConsultationRecoverySnapshot> { std::move(snapshot) };
}

} // namespace palavo::agent
