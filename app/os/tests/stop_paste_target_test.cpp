/*
 * Checks that dictated text is pasted only into the field that was focused when dictation stopped,
 * and that text which could not be placed can be armed and delivered later by Paste Here. A target
 * is captured from three frontmost reads, then captured again and compared before keys are posted;
 * a difference stops the paste. The fakes count those reads, and tests hook a chosen read to move
 * the focus at an exact point. The armed entry is shared by the whole process, so Scene clears it
 * first. Time for expiry comes from the fake desktop's clock.
 */
#include <gtest/gtest.h>

#include <palavo/os/stop_paste_target.h>
#include <palavo/os/testing/fake_accessibility.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/log_capture.h>

#include <fmt/format.h>

namespace palavo::os {
namespace {

using palavo::os::testing::element;
using palavo::os::testing::FakeAccessibility;
using palavo::os::testing::FakeDesktop;
using palavo::os::testing::PostedKey;
using namespace std::chrono_literals;
using F = FocusedInputField;

constexpr std::int32_t editor = 42;
// The pid given Palavo's own name, used to test the stricter rule for pasting into the application
// itself.
constexpr std::int32_t own = 7;

// Common starting point: a text field focused in the editor, and "users" on the clipboard as the
// content that a paste has to put back.
struct Scene {
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeAccessibility> a11y = std::make_shared<FakeAccessibility>();
    Scene()
    {
        // The armed entry outlives a Scene. Without this, text left by an earlier test or loop
        // pass would be found by the next one.
        clear_deferred_insert();
        desktop->set_clipboard_text("users");
        a11y->set_app(editor, "TextEdit");
        a11y->set_app(own, " palavo ");
        a11y->set_frontmost(editor);
        a11y->set_focus(editor, element("body"), F::Text);
    }
};

// Compared as a whole vector, so a missing, extra or reordered key event fails the test too.
std::vector<PostedKey> const paste_keys { { key_code_v, true, false }, { key_code_v, false, false } };

TEST(DeferredInsertOutcomeNames, EveryOutcome)
{
    using O = DeferredInsertOutcome;
    palavo::testing::expect_names<O>({ { O::Pasted, "pasted" }, { O::Empty, "empty" }, { O::Expired, "expired" } },
        [](O outcome) { return as_str(outcome); });
    // A value outside the enum still gets a name, the same one as Empty.
    EXPECT_EQ(as_str(O(3)), "empty");
}

// A capture reads the frontmost application three times, around reading the focused element and
// its field. The element is kept only if the front stayed the same, so a target never pairs one
// application's pid with another's element.
TEST(StopPasteTarget, CaptureKeepsOnlyWhatHeldAcrossItsFrontmostReads)
{
    struct Case {
        char const* name;
        std::optional<std::int32_t> front;
        std::size_t switch_at_read; // the frontmost read before which the front moves to pid 9 (0: never)
        std::optional<std::int32_t> pid;
        bool element;
        F field;
    };
    // With a switch at read 2, the capture ends with pid 9, no element and an unobserved field.
    // With a switch at read 3 the field was already read as Text and stays so, but the element is
    // still dropped and the pid is again 9.
    Case const cases[] = {
        { "nothing in front", std::nullopt, 0, std::nullopt, false, F::Unobserved },
        { "steady front", editor, 0, editor, true, F::Text },
        { "front moved while the tree was read", editor, 2, 9, false, F::Unobserved },
        { "front moved after the field was read", editor, 3, 9, false, F::Text },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.a11y->set_frontmost(c.front);
        // The hook runs before the numbered read is answered, so that read already sees the new
        // front.
        s.a11y->on_frontmost_read([&](std::size_t n) {
            if (c.switch_at_read && n == c.switch_at_read)
                s.a11y->set_frontmost(9);
        });
        auto const target = StopPasteTarget::capture(*s.a11y);
        EXPECT_EQ(target.pid, c.pid);
        EXPECT_EQ(target.element.has_value(), c.element);
        EXPECT_EQ(target.field, c.field);
    }
}

// Compares two targets made by hand, so no capture or timing is involved.
TEST(StopPasteTarget, ChangedTable)
{
    FakeAccessibility a11y;
    a11y.set_app(editor, "TextEdit");
    a11y.set_app(own, "Palavo");
    // An absent path becomes a target without an element. Two targets with equal paths count as
    // the same field.
    auto target = [](std::optional<std::int32_t> pid, std::optional<std::string> path, F field) {
        return StopPasteTarget { pid, path ? std::optional(element(*path)) : std::nullopt, field };
    };
    struct Case {
        char const* name;
        StopPasteTarget stored;
        StopPasteTarget fresh;
        bool allow_non_text;
        bool changed;
    };
    // Most rows that expect a change for another reason pass true for the allowance, which shows
    // that it does not override them. It lifts just the demand for a text field: NotText on both
    // sides is a change without it and no change with it. A secure field counts as changed even
    // when both targets are identical, and the own application has to offer a text field whatever
    // the allowance says.
    Case const cases[] = {
        { "same text field", target(editor, "a", F::Text), target(editor, "a", F::Text), false, false },
        { "no pid", target(std::nullopt, "a", F::Text), target(editor, "a", F::Text), true, true },
        { "other process", target(editor, "a", F::Text), target(9, "a", F::Text), true, true },
        { "no element at paste", target(editor, "a", F::Text), target(editor, std::nullopt, F::Text), true, true },
        { "other field of the same app", target(editor, "a", F::Text), target(editor, "b", F::Text), true, true },
        { "secure now", target(editor, "a", F::Text), target(editor, "a", F::Secure), true, true },
        { "secure then", target(editor, "a", F::Secure), target(editor, "a", F::Secure), true, true },
        { "not text without allowance", target(editor, "a", F::NotText), target(editor, "a", F::NotText), false, true },
        { "not text allowed", target(editor, "a", F::NotText), target(editor, "a", F::NotText), true, false },
        { "unobserved allowed", target(editor, "a", F::Unobserved), target(editor, "a", F::Unobserved), true, false },
        { "own app not text even allowed", target(own, "a", F::NotText), target(own, "a", F::NotText), true, true },
        { "own app text field", target(own, "a", F::Text), target(own, "a", F::Text), false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stop_paste_target_changed(a11y, c.stored, c.fresh, c.allow_non_text), c.changed);
    }
}

// Both names are trimmed before comparing, the one reported for the pid and the one asked for.
TEST(StopPasteTarget, MatchesAppNameTrimmedAndIgnoringCase)
{
    FakeAccessibility a11y;
    a11y.set_app(editor, " TextEdit ");
    StopPasteTarget const target { editor, std::nullopt, F::Text };
    EXPECT_TRUE(target.matches_app_name(a11y, "textedit"));
    EXPECT_TRUE(target.matches_app_name(a11y, "  TEXTEDIT\t"));
    // The whole name has to match; a prefix is not enough.
    EXPECT_FALSE(target.matches_app_name(a11y, "TextEdi"));
    // A blank name trims to nothing and matches no application, so an empty setting cannot select
    // one by accident.
    EXPECT_FALSE(target.matches_app_name(a11y, "  "));
    EXPECT_FALSE((StopPasteTarget { std::nullopt, std::nullopt, F::Text }).matches_app_name(a11y, "TextEdit"));
    // Pid 9 was never given a name, which counts as no match, just like a target without a pid.
    EXPECT_FALSE((StopPasteTarget { 9, std::nullopt, F::Text }).matches_app_name(a11y, "TextEdit"));
}

TEST(StopPasteTarget, PastesIntoTheSameFieldAndPutsTheClipboardBack)
{
    Scene s;
    auto const target = StopPasteTarget::capture(*s.a11y);
    // The last argument is the wait before the clipboard is put back, zero here to keep the test
    // short.
    auto report = paste_to_stop_target(*s.desktop, *s.a11y, "hello", target, false, true, 0ms);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(*report, (StopPasteReport { false, true, true }));
    EXPECT_EQ(s.desktop->posted_keys(), paste_keys);
    // The clipboard is written twice, first with "hello" and then with the saved "users". The
    // second write may come after the call returns, so the test waits for it; 20 s is a limit, not
    // a pause.
    ASSERT_TRUE(s.desktop->wait_for_clipboard_writes(2, 20s));
    EXPECT_EQ(s.desktop->clipboard().text, "users");
}

TEST(StopPasteTarget, FocusMovedToThePasswordEntryDefersWithoutTouchingTheClipboard)
{
    auto log = palavo::testing::log_capture("trace");
    Scene s;
    auto const target = StopPasteTarget::capture(*s.a11y);
    // The pid stays the same and the field changes, so comparing processes alone would let the
    // text into the password entry.
    s.a11y->set_focus(editor, element("password"), F::Secure);
    auto report = paste_to_stop_target(*s.desktop, *s.a11y, "héllo", target, true, true, 0ms);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->target_changed);
    // No write at all shows that the change was found before the clipboard was borrowed, so there
    // is nothing to restore.
    EXPECT_EQ(s.desktop->clipboard_writes(), 0u);
    EXPECT_TRUE(s.desktop->posted_keys().empty());
    // The length is in bytes: é takes two in UTF-8 and the other four letters one each, which
    // makes 6.
    auto lines = log->lines_containing("stop_paste_target_changed event=stop_paste_target_changed action=deferred text_bytes=6 "
                                       "target_readable_at_stop=true target_readable_at_paste=true");
    EXPECT_EQ(lines.size(), 1u) << log->text();
    // Dictated text may be private, so the log gets its length and never the text, even at trace
    // level.
    EXPECT_FALSE(log->mentions("héllo"));
}

TEST(StopPasteTarget, AChangeBetweenTheTwoChecksRestoresTheClipboardAtOnce)
{
    Scene s;
    auto const target = StopPasteTarget::capture(*s.a11y);
    // The hook receives a running total that includes the capture above, so the offset has to
    // start from here. With 3 reads done, the first check takes 4 to 6 and the focus moves at 7.
    auto const reads = s.a11y->frontmost_reads();
    // The second check starts after the first capture's three frontmost reads.
    s.a11y->on_frontmost_read([&](std::size_t n) {
        if (n == reads + 4)
            s.a11y->set_focus(editor, element("other"), F::Text);
    });
    auto report = paste_to_stop_target(*s.desktop, *s.a11y, "hello", target, false, true, 10s);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->target_changed);
    // The clipboard already held the text when the second check failed, but no key may follow, or
    // the text would land in the other field.
    EXPECT_TRUE(s.desktop->posted_keys().empty());
    // The paste's write and the restore, which does not wait the 10 s.
    ASSERT_TRUE(s.desktop->wait_for_clipboard_writes(2, 20s));
    EXPECT_EQ(s.desktop->clipboard().text, "users");
}

TEST(StopPasteTarget, FailedKeyPostingIsReturnedAndTheClipboardRestored)
{
    Scene s;
    // Posting comes after the clipboard write, so this failure leaves the dictated text on the
    // clipboard unless the error path restores it as well.
    s.desktop->fail_key_posting("not allowed");
    auto const target = StopPasteTarget::capture(*s.a11y);
    auto report = paste_to_stop_target(*s.desktop, *s.a11y, "hello", target, false, true, 10s);
    ASSERT_FALSE(report);
    ASSERT_TRUE(s.desktop->wait_for_clipboard_writes(2, 20s));
    EXPECT_EQ(s.desktop->clipboard().text, "users");
}

TEST(DeferredInsert, ArmingEmptyTextKeepsThePreviousEntry)
{
    Scene s;
    EXPECT_TRUE(arm_deferred_insert(*s.desktop, "first"));
    auto const armed = deferred_insert_entry();
    // Time passes so that the two arming calls happen at different moments; the entry still has to
    // equal the one saved before.
    s.desktop->advance(5s);
    EXPECT_FALSE(arm_deferred_insert(*s.desktop, ""));
    EXPECT_EQ(deferred_insert_entry(), armed);
}

// The limit itself is already too late: at 119 s the text is pasted, at exactly 120 s it has
// expired.
TEST(DeferredInsert, PasteHereWithinTwoMinutesPastesAfterThemItExpires)
{
    for (auto [age, outcome] : { std::pair { 119s, DeferredInsertOutcome::Pasted }, std::pair { 120s, DeferredInsertOutcome::Expired } }) {
        SCOPED_TRACE(age.count());
        Scene s;
        ASSERT_TRUE(arm_deferred_insert(*s.desktop, "hello"));
        s.desktop->advance(age);
        auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, false, 0ms);
        ASSERT_TRUE(delivered) << delivered.error().message();
        EXPECT_EQ(*delivered, outcome);
        // The entry is used up either way. Expired text is dropped, so a later Paste Here cannot
        // bring it back.
        EXPECT_FALSE(deferred_insert_entry());
        EXPECT_EQ(s.desktop->posted_keys(), outcome == DeferredInsertOutcome::Pasted ? paste_keys : std::vector<PostedKey> {});
    }
}

TEST(DeferredInsert, NothingArmedIsEmptyAndLeavesTheClipboardAlone)
{
    Scene s;
    auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, true, 0ms);
    ASSERT_TRUE(delivered);
    // Having nothing to paste is a normal outcome and not an error, which is why delivered holds a
    // value.
    EXPECT_EQ(*delivered, DeferredInsertOutcome::Empty);
    EXPECT_EQ(s.desktop->clipboard_writes(), 0u);
}

TEST(DeferredInsert, APasswordOrNothingFocusedRefusesAndKeepsTheFirstArming)
{
    // Covers a focused password element and no element at all, both with the field reported as
    // secure.
    for (auto focused : { std::optional(element("password")), std::optional<AccessibleElement>() }) {
        Scene s;
        ASSERT_TRUE(arm_deferred_insert(*s.desktop, "hello"));
        auto const armed = deferred_insert_entry();
        s.a11y->set_focus(editor, focused, F::Secure);
        s.desktop->advance(3s);
        auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, true, 0ms);
        // A refusal is an error and, unlike expiry, keeps the text, so the user can move to
        // another field and try again.
        ASSERT_FALSE(delivered);
        EXPECT_EQ(delivered.error().message(), deferred_insert_secure_refusal);
        // Three seconds have passed since arming, and the entry is still equal to the first one. A
        // refusal must not arm the text afresh, which would extend its two minutes.
        EXPECT_EQ(deferred_insert_entry(), armed);
        EXPECT_EQ(s.desktop->clipboard_writes(), 0u);
    }
}

TEST(DeferredInsert, AFieldChangeDuringThePastePutsTheEntryBackUnlessSomethingNewerWasArmed)
{
    for (bool newer : { false, true }) {
        SCOPED_TRACE(newer);
        Scene s;
        ASSERT_TRUE(arm_deferred_insert(*s.desktop, "hello"));
        auto const armed = deferred_insert_entry();
        auto const reads = s.a11y->frontmost_reads();
        // Paste Here captures twice (three reads each) and the two agree,
        // then the paste checks again.
        s.a11y->on_frontmost_read([&](std::size_t n) {
            if (n != reads + 7)
                return;
            // The first six reads agreed on "body", so this moves the focus after settling but
            // before the keys, where the paste's own check has to catch it.
            s.a11y->set_focus(editor, element("other"), F::Text);
            // Arms from inside the hook, while the delivery is still running with the older text
            // in hand.
            if (newer)
                arm_deferred_insert(*s.desktop, "newer");
        });
        auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, false, 0ms);
        ASSERT_FALSE(delivered);
        EXPECT_EQ(delivered.error().message(), deferred_insert_target_changed);
        auto entry = deferred_insert_entry();
        ASSERT_TRUE(entry);
        // Putting the old text back without looking would overwrite what was armed in the
        // meantime, so the newer entry wins.
        if (newer)
            EXPECT_EQ(entry->text, "newer");
        else
            EXPECT_EQ(entry, armed);
    }
}

// The application publishes a focus change to the accessibility service a
// moment after making it. Paste Here pressed right after the user went back
// to the entry first reads the tree in between: the window alone (no element
// focused yet) or the password entry still. The entry gets the text.
TEST(DeferredInsert, PasteHereInsertsIntoTheFieldTheApplicationIsStillPublishing)
{
    struct Case {
        char const* name;
        std::optional<AccessibleElement> before;
        F field_before;
    };
    // Both starting states are ones that a single capture would handle wrongly: the first would
    // take the bare window as the target, the second would refuse with the password message.
    Case const cases[] = {
        { "the window alone", AccessibleElement { {}, {}, 0x400007 }, F::Unobserved },
        { "the password entry still", element("password"), F::Secure },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.a11y->set_focus(editor, c.before, c.field_before);
        ASSERT_TRUE(arm_deferred_insert(*s.desktop, "hello"));
        auto const reads = s.a11y->frontmost_reads();
        // Published once Paste Here's first capture (three reads) is over.
        s.a11y->on_frontmost_read([&](std::size_t n) {
            // The first capture sees the old focus and the second sees "body", so they disagree
            // and the delivery has to go by the later reading.
            if (n == reads + 4)
                s.a11y->set_focus(editor, element("body"), F::Text);
        });
        auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, false, 0ms);
        ASSERT_TRUE(delivered) << delivered.error().message();
        EXPECT_EQ(*delivered, DeferredInsertOutcome::Pasted);
        EXPECT_EQ(s.desktop->posted_keys(), paste_keys);
        // The clipboard holds the delivered text at this point, not the "users" it had before.
        EXPECT_EQ(s.desktop->clipboard().text, "hello");
        EXPECT_FALSE(deferred_insert_entry());
    }
}

// A focus that moves at every read is no target: Paste Here stops reading
// after a bounded number of captures and keeps the text.
TEST(DeferredInsert, AFocusThatNeverSettlesKeepsTheTextAfterBoundedReads)
{
    Scene s;
    ASSERT_TRUE(arm_deferred_insert(*s.desktop, "hello"));
    auto const armed = deferred_insert_entry();
    auto const reads = s.a11y->frontmost_reads();
    s.a11y->on_frontmost_read([&](std::size_t n) {
        // A new field at the first read of every capture.
        if ((n - reads) % 3 == 1)
            s.a11y->set_focus(editor, element(fmt::format("field-{}", n)), F::Text);
    });
    auto const start = s.desktop->now();
    auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, false, 0ms);
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().message(), deferred_insert_target_changed);
    EXPECT_EQ(deferred_insert_entry(), armed);
    EXPECT_TRUE(s.desktop->posted_keys().empty());
    // The settling captures and the paste's check.
    EXPECT_EQ(s.a11y->frontmost_reads() - reads, 3 * (focus_settle_captures + 1));
    // Pauses are measured on the fake desktop's clock. The bound keeps a restless focus from
    // holding up Paste Here for longer than one pause per settling capture.
    EXPECT_LE(s.desktop->now() - start, focus_settle_pause * focus_settle_captures);
}

TEST(DeferredInsert, AWindowWithoutAccessibilityIsARecipient)
{
    // No accessibility service: the focused window alone identifies the target.
    Scene s;
    // The first two parts of the element are empty and just the window value is set. An unobserved
    // field is accepted here, as in the allowed rows of ChangedTable.
    s.a11y->set_focus(editor, AccessibleElement { {}, {}, 0x400007 }, F::Unobserved);
    ASSERT_TRUE(arm_deferred_insert(*s.desktop, "hello"));
    auto delivered = deliver_deferred_insert(*s.desktop, *s.a11y, false, 0ms);
    ASSERT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(*delivered, DeferredInsertOutcome::Pasted);
}

} // namespace
} // namespace palavo::os
