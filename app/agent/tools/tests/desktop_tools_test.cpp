/*
 * Exercises the clipboard, selection and typing tools by dispatching calls through a registry, as
 * an agent would, and comparing the returned items. Most tests run against a fake desktop whose
 * state they set and inspect directly. One test uses a real X11 clipboard under Xvfb, with xclip
 * processes as the other application, and skips itself when either program is unavailable. The
 * helpers call() and text_of() reduce an outcome to one string, so a tool's error can be compared
 * like its text.
 */
#include <palavo/agent/tools/desktop_tools.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/os/png_codec.h>
#include <palavo/os/selection.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

#include "peer.h"

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace palavo::agent::tools {
namespace {

using nlohmann::json;
using os::testing::FakeDesktop;
using os::testing::PostedKey;
using namespace std::chrono_literals;

// One opaque red pixel and one blue pixel with alpha 128. The partial alpha makes a round trip
// through PNG fail if transparency is dropped or changed.
os::RgbaImage two_pixels() { return { 2, 1, { 255, 0, 0, 255, 0, 0, 255, 128 } }; }

// A failed dispatch is recorded as a test failure and gives an empty list, so the test goes on and
// text_of() then reports "not one item".
std::vector<ToolResultContent> call(ToolRegistry& registry, std::string const& name, json input)
{
    auto items = palavo::testing::run_awaitable(registry.dispatch(name, std::move(input)));
    EXPECT_TRUE(items);
    return items ? *items : std::vector<ToolResultContent> {};
}

std::string text_of(std::vector<ToolResultContent> const& items)
{
    if (items.size() != 1)
        return "not one item";
    if (auto const* text = std::get_if<tool_result::Text>(&items[0]))
        return text->text;
    if (auto const* error = std::get_if<tool_result::ErrorText>(&items[0]))
        return "error: " + error->text;
    return "not text";
}

// Each test builds its own set, so no clipboard or selection state passes between tests through
// the fake. The tools and the test share the same desktop object, which is why changes made after
// registration are seen by the next call.
struct Tools {
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    ToolRegistry registry;
    Tools()
    {
        DesktopToolOptions options { desktop };
        EXPECT_TRUE(register_clipboard_tools(registry, options));
        EXPECT_TRUE(register_selection_tools(registry, options));
        EXPECT_TRUE(register_typing_tools(registry, options));
    }
};

TEST(ClipboardTools, ReadGivesTextVerbatimElseTheImageElseAnError)
{
    Tools t;
    t.desktop->set_clipboard_text("  text \n");
    EXPECT_EQ(text_of(call(t.registry, "read_clipboard", json::object())), "  text \n");

    // An image without text: the tool turns to the image only when there is no text to give.
    t.desktop->set_clipboard(os::ClipboardContent { std::nullopt, two_pixels() });
    auto items = call(t.registry, "read_clipboard", json::object());
    ASSERT_EQ(items.size(), 1u);
    auto const& image = std::get<tool_result::Image>(items[0]);
    EXPECT_EQ(image.media_type, "image/png");
    EXPECT_EQ(MUST(os::decode_png(image.data)), two_pixels());

    t.desktop->set_clipboard(os::ClipboardContent {});
    EXPECT_EQ(text_of(call(t.registry, "read_clipboard", json::object())), "error: Clipboard is empty or contains unsupported data");

    // A broken image buffer is reported, not encoded.
    auto broken = read_clipboard_with([] { return Result<std::string>(err("no text")); },
        [] { return Result<std::optional<std::vector<std::uint8_t>>>(err("Invalid clipboard image buffer")); });
    EXPECT_EQ(broken ? "no error" : broken.error().message(), "Invalid clipboard image buffer");
}

TEST(ClipboardTools, WriteTakesOnlyTextAndReportsTheOuterFailure)
{
    Tools t;
    t.desktop->set_clipboard_text("before");
    // A number is refused rather than converted to "5".
    EXPECT_EQ(text_of(call(t.registry, "write_clipboard", json { { "text", 5 } })), "error: Missing required string field 'text'");
    // Writing an empty text succeeds but leaves the clipboard alone, so the earlier "before" must
    // still be there.
    EXPECT_EQ(text_of(call(t.registry, "write_clipboard", json { { "text", "" } })), "ok");
    EXPECT_EQ(t.desktop->clipboard().text, "before");
    EXPECT_EQ(text_of(call(t.registry, "write_clipboard", json { { "text", "after" } })), "ok");
    EXPECT_EQ(t.desktop->clipboard().text, "after");
    t.desktop->fail_clipboard_writes("owner vanished");
    // The cause, "owner vanished", stays out of the reply; only the outer message reaches the
    // caller.
    EXPECT_EQ(text_of(call(t.registry, "write_clipboard", json { { "text", "x" } })), "error: Failed to write clipboard text");
}

TEST(SelectionTools, BlankOrMissingDataReadsAsTheNotice)
{
    // The last foreign frontmost application is kept outside the fake desktop, so it outlives a
    // single test. Clearing it first makes "Unknown" hold here, and clearing it at the end keeps
    // "Editor" from reaching later tests.
    os::reset_last_foreign_frontmost();
    Tools t;
    EXPECT_EQ(text_of(call(t.registry, "get_frontmost_app", json::object())), "Unknown");
    t.desktop->set_frontmost("Editor");
    t.desktop->set_selected_text("picked words");
    EXPECT_EQ(text_of(call(t.registry, "get_selected_text", json::object())), "picked words");
    t.desktop->set_selected_text(" \t\n");
    EXPECT_EQ(text_of(call(t.registry, "get_selected_text", json::object())), "No text selected");
    t.desktop->set_selected_text(std::nullopt);
    EXPECT_EQ(text_of(call(t.registry, "get_selected_text", json::object())), "No text selected");
    EXPECT_EQ(text_of(call(t.registry, "get_frontmost_app", json::object())), "Editor");
    os::reset_last_foreign_frontmost();
}

TEST(TypingTools, TypeTextPastesOnceAndRestoresTheClipboard)
{
    Tools t;
    palavo::testing::ScopedEnv delay("RESTORE_CLIPBOARD_DELAY_MS", "0");
    t.desktop->set_frontmost("Editor");
    t.desktop->set_clipboard_text("mine");
    EXPECT_EQ(text_of(call(t.registry, "type_text", json { { "text", "hello" } })), "ok");
    auto keys = t.desktop->posted_keys();
    // Counts the events equal to this one V key event; a second paste would make it 2.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), PostedKey { os::key_code_v, true, false }), 1);
    // The "ok" reply does not show that the old text is back, so the test waits, for 20 seconds at
    // most, until two writes have been counted before it compares the clipboard.
    ASSERT_TRUE(t.desktop->wait_for_clipboard_writes(2, 20s));
    EXPECT_EQ(t.desktop->clipboard().text, "mine");

    EXPECT_EQ(text_of(call(t.registry, "type_text", json::object())), "error: Missing required string field 'text'");
    t.desktop->fail_key_posting("not allowed");
    EXPECT_EQ(text_of(call(t.registry, "type_text", json { { "text", "x" } })), "error: Failed to type text via clipboard");
}

TEST(DesktopTools, RegisterTheirRowsWithTheirRisks)
{
    Tools t;
    // Sorted by name, not in the order of registration, because the loop below compares by index
    // with what definitions() returns. A new tool has to be inserted at its sorted place.
    std::vector<std::pair<std::string, ToolRisk>> expected { { "get_frontmost_app", ToolRisk::ReadOnly },
        { "get_selected_text", ToolRisk::ReadOnly }, { "read_clipboard", ToolRisk::ReadOnly },
        { "type_text", ToolRisk::Mutating }, { "write_clipboard", ToolRisk::Mutating } };
    auto definitions = t.registry.definitions();
    // This must stop the test on a mismatch, since the indexing below relies on equal sizes.
    ASSERT_EQ(definitions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(definitions[i].name, expected[i].first);
        EXPECT_EQ(t.registry.policy(expected[i].first)->risk, expected[i].second);
    }
    // Index 2 is read_clipboard and index 3 is type_text in the list above; an added tool can
    // shift both. A tool with no mandatory field has no "required" key at all.
    EXPECT_EQ(json::parse(definitions[2].input_schema), json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_EQ(json::parse(definitions[3].input_schema)["required"], json::array({ "text" }));
}

bool has_xclip() { return ::access("/usr/bin/xclip", X_OK) == 0; }

// The result is None while no client owns the selection. Passing False lets the atom be created if
// no client has used the name yet.
Window clipboard_owner(Display* display) { return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)); }

// Waits until another client than `before` owns CLIPBOARD.
bool wait_for_owner(Display* display, Window before)
{
    // 4,000 rounds with a pause of 5 ms give the other process about 20 seconds before the wait
    // fails.
    for (int i = 0; i < 4000; ++i) {
        auto now = clipboard_owner(display);
        if (now != None && now != before)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(ClipboardToolsX11, ReadsWhatAnotherApplicationPutOnTheClipboard)
{
    // The virtual display has to exist before the desktop and the probe connect, and it is
    // declared first so that it is destroyed after the other locals.
    palavo::testing::XvfbDisplay xvfb;
    if (!xvfb.available())
        GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
    if (!has_xclip())
        GTEST_SKIP() << "xclip unavailable";
    auto desktop = os::make_x11_desktop();
    ToolRegistry registry;
    ASSERT_TRUE(register_clipboard_tools(registry, { desktop }));
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);

    EXPECT_EQ(text_of(call(registry, "read_clipboard", json::object())), "error: Clipboard is empty or contains unsupported data");
    // With -quiet, xclip stays in the foreground, so the started process itself remains the
    // clipboard's owner and answers requests.
    os::Peer text_owner({ "xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i" }, "  text \n");
    ASSERT_TRUE(wait_for_owner(probe, None));
    EXPECT_EQ(text_of(call(registry, "read_clipboard", json::object())), "  text \n");

    auto png = MUST(os::encode_png(two_pixels()));
    // The text owner still holds the clipboard at this point. Waiting for any owner would succeed
    // at once and the tool could read the old text, so the wait below needs an owner other than
    // this one.
    auto before = clipboard_owner(probe);
    os::Peer image_owner({ "xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i" },
        std::string(png.begin(), png.end()));
    ASSERT_TRUE(wait_for_owner(probe, before));
    auto items = call(registry, "read_clipboard", json::object());
    ASSERT_EQ(items.size(), 1u);
    auto const* image = std::get_if<tool_result::Image>(&items[0]);
    ASSERT_NE(image, nullptr) << text_of(items);
    EXPECT_EQ(MUST(os::decode_png(image->data)), two_pixels());
    XCloseDisplay(probe);
}

} // namespace
} // namespace palavo::agent::tools
