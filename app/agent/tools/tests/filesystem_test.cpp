/*
 * Checks which paths read_file accepts, how it limits and decodes content, and how it is
 * registered. Each test sets up a Workspace fixture, whose folder w is a workspace root and whose
 * folder data holds the configuration, and writes real files there. Refusals are compared by their
 * full message, so changing a message in the tool means changing it here too.
 */
#include <palavo/agent/tools/filesystem.h>

#include "workspace_fixture.h"

#include <palavo/agent/tool_registry.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

Result<std::string> read(fs::path const& path) { return read_file(Json { { "path", path.string() } }); }

} // namespace

TEST(ReadFile, ReadsInsideTheRootsAndTheConfigurationFolderOnly)
{
    Workspace ws;
    // A spill file: inside the configuration folder, outside every workspace root.
    auto spill = ws.data / "agent" / "spill" / "1-x-0.txt";
    fs::create_directories(spill.parent_path());
    pt::write_file(spill, "spilled");
    EXPECT_EQ(read(spill).value_or("error"), "spilled");
    pt::write_file(ws.w / "a.txt", "inside");
    EXPECT_EQ(read(ws.w / "a.txt").value_or("error"), "inside");

    pt::TempDir other;
    // The expected message names the resolved target. The temporary folder may itself lie behind a
    // link, so it is resolved first to make the two texts equal.
    auto target = fs::canonical(other.path()) / "elsewhere.txt";
    pt::write_file(target, "secret");
    // The link lies inside a root but its target does not, so the refusal must follow from the
    // target and name it instead of the link.
    fs::create_symlink(target, ws.w / "link.txt");
    ::mkfifo((ws.w / "pipe.txt").c_str(), 0600);
    pt::write_file(ws.data / ".env", "K=v");
    pt::write_file(ws.w / "mcp.json", "{}");
    struct Case {
        std::string path;
        std::string expected;
    } refused[] = {
        { (ws.w / "link.txt").string(), "Path is outside configured workspace roots and Palavo storage: " + target.string() },
        { (ws.w / "pipe.txt").string(), "Path is not a file: " + (ws.w / "pipe.txt").string() },
        { ws.w.string(), "Path is not a file: " + ws.w.string() },
        { (ws.w / "missing").string(), "Path does not exist: " + (ws.w / "missing").string() },
        { "a.txt", "Path must be absolute: a.txt" },
        { (ws.data / ".env").string(), "Path is a protected credential or policy file: " + (ws.data / ".env").string() },
        { (ws.w / "mcp.json").string(), "Path is a protected credential or policy file: " + (ws.w / "mcp.json").string() },
    };
    // The validator has to refuse with the same words as the read itself, so that a preview never
    // promises a file the read would then reject.
    for (auto const& [path, expected] : refused) {
        EXPECT_EQ(Workspace::error_of(read(path)), expected);
        EXPECT_EQ(Workspace::error_of(read_file_validator(Json { { "path", path } })), expected);
    }
    EXPECT_EQ(Workspace::error_of(read_file(Json {})), "Missing required string field 'path'");

    // The "." component disappears: summary and paths show the normalized w/a.txt.
    auto preview = read_file_validator(Json { { "path", (ws.w / "." / "a.txt").string() } });
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->summary, "Read " + (ws.w / "a.txt").string());
    EXPECT_EQ(preview->paths, std::vector<std::string> { (ws.w / "a.txt").string() });
}

TEST(ReadFile, SizeEncodingAndTruncation)
{
    Workspace ws;
    auto path = ws.w / "f.txt";
    // Exactly 524,288 bytes is still accepted, and one byte more is refused below.
    pt::write_file(path, std::string(524'288, 'a'));
    auto exact = read(path);
    ASSERT_TRUE(exact);
    // Only lengths are compared here: 25,000 kept bytes plus the notice, in which size() counts
    // the ellipsis and the dash by their UTF-8 bytes.
    EXPECT_EQ(exact->size(), 25'000 + std::string("\n…[truncated: showing first 25000 of 524288 chars from ").size()
            + path.string().size()
            + std::string(" — the file continues on disk; use process.run (e.g. sed/rg with line ranges) to read the rest]").size());
    pt::write_file(path, std::string(524'289, 'a'));
    EXPECT_EQ(Workspace::error_of(read(path)), "File exceeds size limit (524288 bytes): " + path.string());

    // The byte e9 opens a three-byte sequence in UTF-8, and nothing follows it, so the text is
    // invalid.
    pt::write_file(path, "caf\xe9");
    EXPECT_EQ(Workspace::error_of(read(path)), "Failed to read UTF-8 text from " + path.string());

    // 30,000 characters of two bytes each: cut by characters, not bytes.
    std::string text;
    for (int i = 0; i < 30'000; ++i)
        text += "ł";
    // The file has 60,000 bytes, well below the size limit. A cut at 25,000 bytes would keep just
    // 12,500 letters.
    pt::write_file(path, text);
    std::string head;
    for (int i = 0; i < 25'000; ++i)
        head += "ł";
    EXPECT_EQ(read(path).value_or("error"),
        head + "\n…[truncated: showing first 25000 of 30000 chars from " + path.string()
            + " — the file continues on disk; use process.run (e.g. sed/rg with line ranges) to read the rest]");
    // At exactly 25,000 characters nothing is cut, so no notice may be added.
    pt::write_file(path, head);
    EXPECT_EQ(read(path).value_or("error"), head);
}

TEST(ReadFile, RegistersAsReadOnlyWithItsPreview)
{
    Workspace ws;
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_file_reading_tools(registry));
    EXPECT_EQ(registry.policy("read_file")->risk, agent::ToolRisk::ReadOnly);
    // The missing file makes the validator fail, which shows that the registry runs it when
    // deciding and passes its message on as the reason for denial.
    auto decision = registry.decide_with_targets("read_file", Json { { "path", (ws.w / "none").string() } }, "c", "s", "t");
    auto const* denied = std::get_if<agent::tool_decision::Denied>(&decision.decision);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->reason, "Path does not exist: " + (ws.w / "none").string());
}
