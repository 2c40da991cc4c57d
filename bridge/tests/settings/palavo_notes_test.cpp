/*
 * Saves notes through the notes object with a fake desktop, a fixed clock and a temporary notes
 * folder. Text comes from the caller, the selection or the clipboard, and ends up in a file named
 * after the day. Each save also raises one notification, so the tests check the return value, the
 * file and the notification together. Desktop and clock are installed process-wide and have to be
 * withdrawn after each test.
 */
#include "settings/palavo_notes.h"

#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

// The environment entries come before the notes object, so it is built with the temporary folders
// already in place. The fixture keeps its own handle on the desktop to steer it and to read its
// notifications.
struct NotesWorld : ::testing::Test {
    TempDir root;
    ScopedEnv home { "HOME", root.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (root / "data").string() };
    ScopedEnv notes_env { "PALAVO_NOTES_DIR", (root / "my-notes").string() };
    std::shared_ptr<os::testing::FakeDesktop> desktop = std::make_shared<os::testing::FakeDesktop>();
    PalavoNotes notes;

    NotesWorld()
    {
        os::install_shared_desktop(desktop);
        // Pins the day, so the note is named 2026-03-04.md whenever the tests run.
        set_notes_clock([] { return state::LocalDateTime { 2026, 3, 4, 10, 11, 12 }; });
    }
    ~NotesWorld() override
    {
        // Runs before the members are destroyed, so neither the clock nor the desktop of this test
        // stays installed for the next one.
        set_notes_clock({});
        os::install_shared_desktop(nullptr);
    }
    fs::path note_file() const { return root / "my-notes" / "2026-03-04.md"; }
    std::vector<std::string> toasts() const
    {
        std::vector<std::string> out;
        // Returns every notification since the fixture was made, not just new ones, and checks
        // each title on the way.
        for (auto const& [title, body] : desktop->notifications()) {
            EXPECT_EQ(title, "Palavo");
            out.push_back(body);
        }
        return out;
    }
};

TEST_F(NotesWorld, SaveTextWritesTodaysNoteOrNothing)
{
    EXPECT_EQ(notes.today_note_path(), note_file().string());
    // Asking for today's path must not create the file.
    EXPECT_FALSE(fs::exists(note_file()));
    EXPECT_EQ(notes.notes_dir(), (root / "my-notes").string());

    auto blank = notes.save_text("  \n ");
    ASSERT_TRUE(blank);
    // Blank text is a success without a path, not an error; the user still gets a notification.
    EXPECT_EQ(*blank, std::nullopt);
    EXPECT_FALSE(fs::exists(note_file()));

    auto saved = notes.save_text("first thought");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, note_file().string());
    EXPECT_NE(palavo::testing::read_file(note_file()).find("first thought"), std::string::npos);
    EXPECT_EQ(toasts(), (std::vector<std::string> { "Nothing to save — no transcript", "Saved note: 2026-03-04.md" }));
}

TEST_F(NotesWorld, SaveSelectionFallsBackToTheClipboard)
{
    // Longer than the cap of 500000 characters. The ellipsis is added after the cut, so the saved
    // text is 500000 letters plus that mark.
    std::string const long_selection(600000, 'a');
    struct Case {
        std::string name;
        std::optional<std::string> selection;
        std::optional<std::string> clipboard;
        bool clipboard_fails;
        std::optional<std::string> saved;
        std::string toast;
    } const cases[] = {
        { "selection", "chosen words", "clip", false, "chosen words", "Saved note: 2026-03-04.md" },
        { "blank selection", "   ", "clip text", false, "clip text", "Saved note: 2026-03-04.md" },
        { "neither", std::nullopt, " ", false, std::nullopt, "Nothing to save — no selection" },
        { "unreadable clipboard", std::nullopt, "clip", true, std::nullopt, "Nothing to save — no selection" },
        { "long selection", long_selection, std::nullopt, false, std::string(500000, 'a') + "…", "Saved note: 2026-03-04.md" },
    };
    // The cases share one desktop and one note file, which keeps growing. Hence the notification
    // count is compared with the one before, and each saved text is distinct so an earlier case
    // cannot satisfy the search.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->set_selected_text(c.selection);
        desktop->set_clipboard(os::ClipboardContent { c.clipboard, std::nullopt });
        // The clipboard holds a word even in the failing case, so the test shows that a failed
        // read is treated like an empty clipboard and the error is not passed on.
        desktop->fail_clipboard_reads(c.clipboard_fails ? std::optional<std::string>("owner timed out") : std::nullopt);
        auto before = toasts().size();
        auto saved = notes.save_selection();
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, c.saved);
        ASSERT_EQ(toasts().size(), before + 1);
        EXPECT_EQ(toasts().back(), c.toast);
        if (c.saved) {
            EXPECT_NE(palavo::testing::read_file(note_file()).find(*c.saved), std::string::npos);
        }
    }
}

TEST_F(NotesWorld, FailedAppendIsShownAndReturned)
{
    // The notes folder is a regular file: nothing can be appended under it.
    palavo::testing::write_file(root / "my-notes", "not a folder");
    auto saved = notes.save_text("lost?");
    ASSERT_FALSE(saved);
    ASSERT_TRUE(std::holds_alternative<PlError::Agent>(saved.error().value));
    EXPECT_FALSE(std::get<PlError::Agent>(saved.error().value).msg.empty());

    // The selection path meets the same blocked folder and must report it the same way.
    desktop->set_selected_text("selected");
    EXPECT_FALSE(notes.save_selection());
    EXPECT_EQ(toasts(), (std::vector<std::string> { "Could not save note", "Could not save note" }));
    // The file in the folder's place is left as it was, neither replaced nor appended to.
    EXPECT_EQ(palavo::testing::read_file(root / "my-notes"), "not a folder");
}

} // namespace
} // namespace palavo::bridge
