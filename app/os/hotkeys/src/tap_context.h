// The listener thread's own objects: the bounded journal queue and the tap
// context that turns each source input into detector inputs, swallow decisions,
// journal records and delivered events. Private to the area (its benchmark uses it).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include <palavo/base/log.h>
#include <palavo/hotkeys/listener.h>
#include <palavo/hotkeys/runtime_config.h>

namespace palavo::hotkeys {

// Runs the start-gesture hook (if any) before a start gesture is sent.
void run_start_gesture_preempt(HotkeyEvent const& event);

namespace tap {
inline constexpr std::string_view log_target = "palavo::hotkeys";
inline constexpr std::int64_t escape_keycode = 53;
inline constexpr std::int64_t middle_button = 2;
} // namespace tap

// The bounded journal queue: a fixed ring the listener fills without ever
// waiting for the writer; what does not fit is counted.
class TapJournal {
public:
    // Never blocks on a full ring: the new record is dropped and counted, and the older ones stay.
    // Records offered after close() are counted as dropped as well.
    void record(TapJournalRecord const& record)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_count == m_ring.size()) {
                m_dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // The free slot follows the oldest record by m_count places. In a ring of 4 with head
            // 3 and count 2, the next record goes to slot (3 + 2) % 4 = 1.
            m_ring[(m_head + m_count) % m_ring.size()] = record;
            ++m_count;
        }
        m_ready.notify_one();
    }
    // Blocks until there is a record or the queue is closed. Records still queued at close() are
    // handed out first, so false means closed and empty, and the writer can end its loop on it.
    bool pop(TapJournalRecord& out)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_count > 0 || m_closed; });
        if (m_count == 0)
            return false;
        out = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        return true;
    }
    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        // Wakes every waiter, since a thread blocked in pop() would otherwise never see that the
        // queue was closed.
        m_ready.notify_all();
    }
    // Reads and resets in one step, so a drop counted at the same moment is neither lost nor
    // reported twice. Relaxed order is enough because the number guards no other data.
    std::uint64_t take_dropped() { return m_dropped.exchange(0, std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::array<TapJournalRecord, tap_journal_capacity> m_ring {};
    std::size_t m_head { 0 };
    std::size_t m_count { 0 };
    bool m_closed { false };
    std::atomic<std::uint64_t> m_dropped { 0 };
};

// Builds the flag word for the debug log only. Control with Fn, for example, gives 0x40000 |
// 0x800000 = 0x840000.
inline std::uint64_t flags_mask(ModifierState const& m)
{
    return (m.ctrl ? 0x40000u : 0u) | (m.option ? 0x80000u : 0u) | (m.shift ? 0x20000u : 0u) | (m.cmd ? 0x100000u : 0u)
        | (m.fn ? 0x800000u : 0u);
}

// The listener thread's state: the detector, the swallow flags and the journal.
class TapContext final : public TapSink {
public:
    // The journal and the stop flag are kept by reference and must outlive this object.
    TapContext(HotkeyEventSender sender, TapJournal& journal, HotkeyClock clock, std::atomic<bool> const& stop_requested)
        : m_sender(std::move(sender))
        , m_journal(journal)
        , m_clock(std::move(clock))
        , m_stop_requested(stop_requested)
    {
    }

    Disposition on_input(TapInput const& input) override
    {
        using Kind = TapInput::Kind;
        switch (input.kind) {
        case Kind::LeftMouseDown:
            if (!agent_gesture_capture_active(m_clock()))
                return Disposition::Pass;
            // Capture ends with this click, so the flag below has to remember that the matching
            // release is swallowed too. Without it the application would get a button release with
            // no press.
            set_agent_gesture_capture(false);
            m_left_click_swallow = true;
            deliver(HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::left_click() } });
            return Disposition::Swallow;
        case Kind::LeftMouseUp:
            if (!m_left_click_swallow)
                return Disposition::Pass;
            m_left_click_swallow = false;
            return Disposition::Swallow;
        case Kind::ScrollWheel: {
            if (!agent_gesture_capture_active(m_clock()))
                return Disposition::Pass;
            auto event = detector.feed(DetectorInput { DetectorInput::Scroll { input.continuous, input.momentum, input.line_delta,
                                           input.point_delta } },
                get_hotkey_runtime_config());
            if (event)
                deliver(*event);
            // Swallowed even when the detector makes no event of it, so the window below does not
            // scroll during capture.
            return Disposition::Swallow;
        }
        case Kind::OtherMouseDown:
        case Kind::OtherMouseUp: {
            auto config = get_hotkey_runtime_config();
            if ((!config.middle_mouse_acts_as_fn && !config.middle_mouse_agent_gesture) || input.button != tap::middle_button)
                return Disposition::Pass;
            // Kept because swallow_wants() works from the last modifiers seen, and they may arrive
            // with a button as well as with a key.
            m_modifiers = input.modifiers;
            auto event = detector.feed(
                DetectorInput { DetectorInput::MiddleButton { input.kind == Kind::OtherMouseDown, input.modifiers, input.at } }, config);
            if (event)
                deliver(*event);
            // When the button only acts as Fn, the detector sees it but applications still receive
            // it; it is taken from them only for the agent gesture.
            return config.middle_mouse_agent_gesture ? Disposition::Swallow : Disposition::Pass;
        }
        case Kind::KeyDown:
            if (input.keycode == tap::escape_keycode && agent_gesture_capture_active(m_clock())) {
                // Cancelling returns before keyboard(), so the detector never sees this Escape
                // press. Its release takes the normal path.
                set_agent_gesture_capture(false);
                deliver(HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::cancel() } });
                return Disposition::Swallow;
            }
            return keyboard(input);
        case Kind::KeyUp:
        case Kind::FlagsChanged:
            return keyboard(input);
        }
        return Disposition::Pass;
    }

    void on_tick(Instant now) override
    {
        // Once a stop was requested, a hold timer must not start a gesture any more.
        if (m_stop_requested.load(std::memory_order_acquire))
            return;
        auto event = detector.poll(now, get_hotkey_runtime_config());
        if (!event)
            return;
        TapJournalRecord record;
        record.decision = event;
        record.kind = TapJournalRecord::Kind::HoldTimer;
        record.at = now;
        // No key caused this record: -1 marks the missing key code, and the time in t_ns is 0.
        record.keycode = -1;
        record.t_ns = 0;
        record.relevant = true;
        m_journal.record(record);
        deliver(*event);
    }

    SwallowWants swallow_wants() const override
    {
        auto config = get_hotkey_runtime_config();
        SwallowWants wants;
        // Fn is no X modifier, so a Control grab cannot tell Control+Fn+digit
        // (no chord) apart: the Control grabs are lifted while Fn is down.
        wants.ctrl_digits = config.channel_modifier == config::ChannelModifier::Ctrl && !m_modifiers.fn;
        wants.fn_digits = config.channel_modifier == config::ChannelModifier::Fn
            && channel_chord_matches(config::ChannelModifier::Fn, m_modifiers);
        // A swallowed press keeps this set after capture itself has ended, so the source holds its
        // grab until the button release has been swallowed.
        wants.capture = m_left_click_swallow || agent_gesture_capture_active(m_clock());
        wants.middle_button = config.middle_mouse_agent_gesture;
        return wants;
    }

    HotkeyDetector detector;

private:
    // Common path for keys and modifier changes: it decides on swallowing, feeds the detector,
    // journals what matters and then delivers. Only digits can be swallowed here; the detector's
    // event does not change the disposition.
    Disposition keyboard(TapInput const& input)
    {
        using Kind = TapInput::Kind;
        auto config = get_hotkey_runtime_config();
        auto key = map_keycode(input.keycode);
        m_modifiers = input.modifiers;
        bool relevant = false;
        auto disposition = Disposition::Pass;
        bool const digit = key.kind == HotkeyPhysicalKey::Kind::Digit;
        if (input.kind == Kind::KeyDown && digit) {
            auto& flag = m_digit_swallow[key.value];
            // Once set, the flag stays until the key is released. With Control as channel
            // modifier, Control+3 sets entry 3; if Control is let go first, repeats and the
            // release of 3 are still swallowed, so no application sees half a key stroke.
            flag = flag || channel_chord_matches(config.channel_modifier, input.modifiers);
            disposition = flag ? Disposition::Swallow : Disposition::Pass;
            // Only chord digits are journaled: plain typing never reaches the log.
            relevant = flag;
        } else if (input.kind == Kind::KeyUp && digit) {
            bool was = std::exchange(m_digit_swallow[key.value], false);
            disposition = was ? Disposition::Swallow : Disposition::Pass;
            relevant = was;
        } else if (input.kind == Kind::FlagsChanged) {
            auto const& m = input.modifiers;
            log::debug(tap::log_target, "CGEventTap: flags=0x{:X} keycode={} (ctrl={}, shift={}, opt={}, cmd={}, fn={})", flags_mask(m),
                input.keycode, m.ctrl, m.shift, m.option, m.cmd, m.fn);
            // Must come before the feed below, so that the detector judges the modifier change
            // with the source's latest key press. Without a value from the source the detector
            // keeps its own.
            if (input.last_key_down_at)
                detector.last_key_down_at = input.last_key_down_at;
            relevant = key.kind == HotkeyPhysicalKey::Kind::Fn || (key.is_ctrl() && config.channel_modifier == config::ChannelModifier::Ctrl);
        }
        std::optional<HotkeyEvent> event;
        TapJournalRecord record;
        if (input.kind == Kind::KeyDown) {
            event = detector.feed(DetectorInput { DetectorInput::KeyDown { key, input.modifiers, input.at } }, config);
            record.kind = TapJournalRecord::Kind::KeyDown;
        } else if (input.kind == Kind::KeyUp) {
            event = detector.feed(DetectorInput { DetectorInput::KeyUp { key, input.modifiers, input.at } }, config);
            record.kind = TapJournalRecord::Kind::KeyUp;
        } else {
            event = detector.feed(DetectorInput { DetectorInput::FlagsChanged { key, input.modifiers, input.at } }, config);
            record.kind = TapJournalRecord::Kind::FlagsChanged;
        }
        if (digit && event)
            relevant = true;
        // Modifier changes that led to an event are recorded even if not relevant. Presses and
        // releases of keys other than digits are never journaled, whether or not they led to an
        // event.
        if (relevant || (input.kind == Kind::FlagsChanged && event)) {
            record.decision = event;
            record.key = key;
            record.modifiers = input.modifiers;
            record.at = input.at;
            record.keycode = input.keycode;
            record.t_ns = input.t_ns;
            record.relevant = relevant;
            m_journal.record(record);
        }
        if (event)
            deliver(*event);
        return disposition;
    }

    void deliver(HotkeyEvent const& event)
    {
        // The hook runs before the event is queued, and it runs even when there is no sender.
        run_start_gesture_preempt(event);
        if (m_sender)
            m_sender->push(event);
    }

    HotkeyEventSender m_sender;
    TapJournal& m_journal;
    HotkeyClock m_clock;
    std::atomic<bool> const& m_stop_requested;
    // One flag per digit, indexed by the digit's value, which must be 0 to 9.
    std::array<bool, 10> m_digit_swallow {};
    bool m_left_click_swallow { false };
    ModifierState m_modifiers;
};


} // namespace palavo::hotkeys
