/*
 * Feeds hotkey input from text, one JSON object per line, through the listener's ordinary source
 * interface. Pushed text is split into lines and queued under a mutex, then a wake descriptor is
 * signalled; dispatch takes the lines off again, parses each and hands it to the sink as a tick or
 * an input. The queue, the sink's answers and the last requested swallowing sit in one state
 * object held by both sides, so either may be destroyed first. Input times are a fixed origin plus
 * the line's own offset, not the listener's clock.
 */
#include <palavo/hotkeys/listener.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>

#include <palavo/base/fd.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/whole_number.h>

#include "mac_keycodes.h"

namespace palavo::hotkeys {

namespace {

constexpr std::string_view log_target = "palavo::hotkeys";
constexpr std::size_t max_line_bytes = 4096;
// Lines handled per dispatch, so that timer polls keep their turn.
constexpr std::size_t lines_per_dispatch = 1024;

// Tries the fixed names, then digit_N and keypad_N, then single letters, and last a plain number
// from 0 to 65535. A lone digit is therefore a raw key code and not a digit key: "5" gives code 5,
// while "digit_5" gives entry 5 of the row table.
std::optional<std::int64_t> keycode_of(std::string_view name)
{
    struct Named {
        std::string_view name;
        std::int64_t code;
    };
    static constexpr Named named[] = { { "fn", 63 }, { "left_ctrl", 59 }, { "right_ctrl", 62 }, { "left_option", 58 },
        { "right_option", 61 }, { "shift", 56 }, { "cmd", 55 }, { "space", 49 }, { "escape", 53 }, { "v", 9 } };
    for (auto const& n : named) {
        if (n.name == name)
            return n.code;
    }
    if (name.size() == 7 && name.starts_with("digit_") && name[6] >= '0' && name[6] <= '9')
        return digit_row_keycodes[name[6] - '0'];
    if (name.size() == 8 && name.starts_with("keypad_") && name[7] >= '0' && name[7] <= '9')
        return digit_keypad_keycodes[name[7] - '0'];
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
        // Reverse lookup: the 128 codes are scanned for the first one whose letter matches, so "c"
        // is compared as 'C'.
        for (std::uint16_t code = 0; code < 128; ++code) {
            auto key = config::WidgetShortcutKey::from_keycode(code);
            if (key && key->kind == config::WidgetShortcutKey::Kind::Letter && key->letter == name[0] - 'a' + 'A')
                return code;
        }
    }
    auto const code = whole_number<std::int64_t>(name);
    if (code && *code >= 0 && *code <= 0xFFFF)
        return code;
    return std::nullopt;
}

// For a tick only the input's time is used; its kind keeps the default and is never looked at.
struct ScriptedLine {
    bool tick { false };
    TapInput input;
};

// last_key_down_at is carried from line to line: a key_down line sets it and a later flags_changed
// line reports it. A line that fails to parse leaves it as it was.
Result<ScriptedLine> parse_line(std::string_view line, Instant origin, std::optional<Instant>& last_key_down_at)
{
    auto value = TRY(json::parse_strict(line, { .max_bytes = max_line_bytes, .max_depth = 3 }));
    if (!value.is_object())
        return std::unexpected(Error("a scripted input must be an object", ErrorKind::invalid_argument));
    // A missing field and one that is not a string look the same to the caller; the error then
    // comes from the key or kind lookup.
    auto text_field = [&](char const* name) -> std::string {
        auto it = value.find(name);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Stricter than the other two helpers: a missing number counts as 0, but a present value that
    // is no integer fails the line.
    auto int_field = [&](char const* name) -> Result<std::int64_t> {
        auto it = value.find(name);
        if (it == value.end())
            return 0;
        return json::integer_of<std::int64_t>(*it, name, "i64");
    };
    auto bool_field = [&](char const* name) {
        auto it = value.find(name);
        return it != value.end() && it->is_boolean() && it->get<bool>();
    };
    ScriptedLine out;
    auto& in = out.input;
    auto t_ms = TRY(int_field("t_ms"));
    // The limit of 2^40 ms is about 34 years. In nanoseconds that is about 1.1e18, so the
    // multiplication below cannot overflow 64 bits. For example, 250 gives origin + 250 ms and a
    // t_ns of 250000000.
    if (t_ms < 0 || t_ms > std::int64_t(1) << 40)
        return std::unexpected(Error("t_ms out of range", ErrorKind::invalid_argument));
    in.at = origin + std::chrono::milliseconds(t_ms);
    in.t_ns = static_cast<std::uint64_t>(t_ms) * 1000000u;
    if (auto it = value.find("modifiers"); it != value.end()) {
        if (!it->is_array())
            return std::unexpected(Error("modifiers must be a list", ErrorKind::invalid_argument));
        // Repeated names are harmless, since each only sets a flag; an unknown name or a
        // non-string entry fails the whole line.
        for (auto const& m : *it) {
            auto name = m.is_string() ? m.get<std::string>() : std::string();
            if (name == "ctrl")
                in.modifiers.ctrl = true;
            else if (name == "option")
                in.modifiers.option = true;
            else if (name == "shift")
                in.modifiers.shift = true;
            else if (name == "cmd")
                in.modifiers.cmd = true;
            else if (name == "fn")
                in.modifiers.fn = true;
            else
                return std::unexpected(Error("unknown modifier", ErrorKind::invalid_argument));
        }
    }
    auto kind = text_field("kind");
    using K = TapInput::Kind;
    auto with_key = [&](K k) -> Result<void> {
        auto code = keycode_of(text_field("key"));
        if (!code)
            return std::unexpected(Error("unknown key", ErrorKind::invalid_argument));
        in.kind = k;
        in.keycode = *code;
        return {};
    };
    if (kind == "tick")
        out.tick = true;
    else if (kind == "key_down") {
        TRY(with_key(K::KeyDown));
        // Set only after the key name resolved, so a rejected key_down does not count as the
        // latest key press.
        last_key_down_at = in.at;
    } else if (kind == "key_up")
        TRY(with_key(K::KeyUp));
    else if (kind == "flags_changed") {
        TRY(with_key(K::FlagsChanged));
        in.last_key_down_at = last_key_down_at;
    } else if (kind == "left_down")
        in.kind = K::LeftMouseDown;
    else if (kind == "left_up")
        in.kind = K::LeftMouseUp;
    else if (kind == "middle_down" || kind == "middle_up") {
        in.kind = kind == "middle_down" ? K::OtherMouseDown : K::OtherMouseUp;
        // The middle button has number 2 here; TapContext passes other numbers through without
        // feeding them to the detector.
        in.button = 2;
    } else if (kind == "scroll") {
        in.kind = K::ScrollWheel;
        in.line_delta = TRY(int_field("line"));
        in.point_delta = TRY(int_field("point"));
        in.continuous = bool_field("continuous");
        in.momentum = bool_field("momentum");
    } else
        return std::unexpected(Error("unknown kind", ErrorKind::invalid_argument));
    return out;
}

} // namespace

// Shared through a shared_ptr by the pushing object and the sources it makes. The mutex guards the
// queue, the dispositions, the wants and the bad-line cap.
struct ScriptedHotkeyInput::State {
    Instant origin;
    mutable std::mutex mutex;
    std::deque<std::string> lines;
    UniqueFd wake;
    std::vector<Disposition> dispositions;
    SwallowWants wants;
    std::optional<Instant> last_key_down_at;
    log::RepeatCap bad_lines { 8 };
};

namespace {

class ScriptedSource final : public HotkeyInputSource {
public:
    explicit ScriptedSource(std::shared_ptr<ScriptedHotkeyInput::State> state)
        : m_state(std::move(state))
    {
    }
    // The clock is not needed, because each line brings its own time.
    std::expected<void, std::string> open(HotkeyClock const&) override { return {}; }
    int poll_fd() const override { return m_state->wake.get(); }
    // Tells the loop that lines are left over after a full dispatch. The wake counter has been
    // read by then, so polling the descriptor alone would not show them.
    bool buffered() const override
    {
        std::lock_guard lock(m_state->mutex);
        return !m_state->lines.empty();
    }
    std::expected<void, std::string> dispatch(TapSink& sink) override
    {
        std::uint64_t count = 0;
        // The counter is cleared before the queue is drained. A push that comes later signals
        // again, so its lines are not left without a wake. The descriptor is non-blocking, so
        // reading it with nothing pending returns at once.
        [[maybe_unused]] auto got = ::read(m_state->wake.get(), &count, sizeof count);
        for (std::size_t i = 0; i < lines_per_dispatch; ++i) {
            std::string line;
            {
                // The lock covers only the removal of one line, so the sink runs without it and
                // other threads can push meanwhile.
                std::lock_guard lock(m_state->mutex);
                if (m_state->lines.empty())
                    break;
                line = std::move(m_state->lines.front());
                m_state->lines.pop_front();
            }
            auto parsed = parse_line(line, m_state->origin, m_state->last_key_down_at);
            if (!parsed) {
                std::lock_guard lock(m_state->mutex);
                if (m_state->bad_lines.admit())
                    log::warn(log_target, "scripted hotkey input skipped error={:?}", parsed.error().to_string());
                continue;
            }
            if (parsed->tick) {
                sink.on_tick(parsed->input.at);
                continue;
            }
            auto disposition = sink.on_input(parsed->input);
            // One disposition per input line, in queue order; ticks and skipped lines add none.
            std::lock_guard lock(m_state->mutex);
            m_state->dispositions.push_back(disposition);
        }
        return {};
    }
    void sync_swallowing(SwallowWants const& wants) override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->wants = wants;
    }

private:
    std::shared_ptr<ScriptedHotkeyInput::State> m_state;
};

} // namespace

ScriptedHotkeyInput::ScriptedHotkeyInput(Instant origin)
    : m_state(std::make_shared<State>())
{
    m_state->origin = origin;
    m_state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ScriptedHotkeyInput::~ScriptedHotkeyInput() = default;

void ScriptedHotkeyInput::push(std::string_view lines)
{
    {
        std::lock_guard lock(m_state->mutex);
        while (!lines.empty()) {
            auto end = lines.find('\n');
            auto line = lines.substr(0, end);
            // Without a newline the remaining text is the last line and the loop ends. Blank lines
            // are dropped, so "a\n \nb" queues just "a" and "b".
            lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
            if (line.find_first_not_of(" \t\r") != std::string_view::npos)
                m_state->lines.emplace_back(line);
        }
    }
    std::uint64_t one = 1;
    // Signalled after the lines are queued, so a woken reader finds them. Several pushes before a
    // read add up in the counter and cause one wake.
    [[maybe_unused]] auto written = ::write(m_state->wake.get(), &one, sizeof one);
}

std::unique_ptr<HotkeyInputSource> ScriptedHotkeyInput::source() { return std::make_unique<ScriptedSource>(m_state); }

std::vector<Disposition> ScriptedHotkeyInput::dispositions() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->dispositions;
}

SwallowWants ScriptedHotkeyInput::last_wants() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->wants;
}

} // namespace palavo::hotkeys
