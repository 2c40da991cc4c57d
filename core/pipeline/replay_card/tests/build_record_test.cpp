/*
 * Tests the lookup of a bundle's build commit at three levels: on the bytes of a property list, on
 * a bundle laid out in a temporary directory, and through a probe program run as a process of its
 * own. The probe is needed because `ReplayBuild::current` keeps its first answer for the life of a
 * process, so one test process could not see several bundles. Helpers build the lists, including
 * nested ones past the node limit.
 */
#include <palavo/replay_card/build_record.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <palavo/testing/testing.h>

using namespace palavo::replay_card;
using palavo::testing::TempDir;
using palavo::testing::write_file;

namespace {

// `body` lands inside the root dictionary, so a case passes key and value pairs without any
// wrapping.
std::string xml_plist(std::string const& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
        + body + "</dict>\n</plist>\n";
}

// `fill` adds items to the root, which then owns them; freeing the root frees them too.
std::string binary_plist(std::function<void(plist_t)> const& fill)
{
    plist_t root = plist_new_dict();
    fill(root);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    // Copied with its length, since a binary list contains zero bytes that would end a C string
    // early, and copied before the buffer is freed.
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

// Highest byte first, the order binary lists use: 258 is written as 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((value >> shift) & 0xff));
}

// A valid binary list of `depth` arrays, each holding the next: small on disk,
// deep enough to exhaust the stack of a recursive parser.
std::string nested_binary_plist(std::uint32_t depth)
{
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < depth; ++i) {
        // Taken before the object is written, so it is the object's start. With a depth of 3 the
        // objects start at 8, 13 and 18, and the offset table at 19.
        offsets.push_back(std::uint32_t(out.size()));
        if (i + 1 < depth) {
            // An outer object is a marker byte and a four-byte reference to the next object's
            // number. The innermost one is a single byte without a reference, which ends the
            // chain.
            out.push_back(char(0xA1));
            put_u32(out, i + 1);
        } else {
            out.push_back(char(0x50));
        }
    }
    std::uint32_t const table = std::uint32_t(out.size());
    for (auto offset : offsets)
        put_u32(out, offset);
    // The trailer has to come to 32 bytes: six zeros, the two sizes, and three numbers of eight
    // bytes. The reader finds it by counting back from the end of the file.
    out.append(6, '\0');
    out.push_back(4); // offset size
    out.push_back(4); // reference size
    auto put_u64 = [&](std::uint64_t value) {
        put_u32(out, std::uint32_t(value >> 32));
        put_u32(out, std::uint32_t(value));
    };
    // The object count, which `within_parse_depth` reads. At 110000 it is past the limit of 16384,
    // so the list is refused before libplist sees it. The two numbers after it are the root object
    // and the start of the offset table.
    put_u64(depth);
    put_u64(0);
    put_u64(table);
    return out;
}

// `make` gets the path where Info.plist belongs and may put a file, a directory, a FIFO or nothing
// there.
struct BundleCase {
    char const* name;
    std::function<void(std::filesystem::path const& plist)> make;
    std::optional<std::string> expected;
};

} // namespace

// Apart from the first two, the cases expect nullopt: whatever is wrong with the list, the caller
// sees an absent commit and not an error.
TEST(BundleCommit, ReadsTheContentsInfoPlistTwoLevelsUp)
{
    auto const key = std::string("<key>PLBuildCommit</key>\n");
    std::vector<BundleCase> const cases {
        { "xml value trimmed", [&](auto const& p) { write_file(p, xml_plist(key + "<string> abc \n</string>\n")); }, "abc" },
        { "binary value trimmed",
            [](auto const& p) { write_file(p, binary_plist([](plist_t root) { plist_dict_set_item(root, "PLBuildCommit", plist_new_string("\tdef0123\r\n")); })); },
            "def0123" },
        { "no file", [](auto const&) {}, std::nullopt },
        { "no key", [](auto const& p) { write_file(p, xml_plist("<key>CFBundleName</key>\n<string>X</string>\n")); }, std::nullopt },
        { "key only in a nested dictionary",
            [&](auto const& p) { write_file(p, xml_plist("<key>Inner</key>\n<dict>\n" + key + "<string>abc</string>\n</dict>\n")); }, std::nullopt },
        { "empty value", [&](auto const& p) { write_file(p, xml_plist(key + "<string></string>\n")); }, std::nullopt },
        { "blank value", [&](auto const& p) { write_file(p, xml_plist(key + "<string> \n\t</string>\n")); }, std::nullopt },
        { "value not a string", [&](auto const& p) { write_file(p, xml_plist(key + "<integer>7</integer>\n")); }, std::nullopt },
        { "binary value not a string",
            [](auto const& p) { write_file(p, binary_plist([](plist_t root) { plist_dict_set_item(root, "PLBuildCommit", plist_new_bool(1)); })); },
            std::nullopt },
        { "not a property list", [](auto const& p) { write_file(p, "PLBuildCommit = abc\n"); }, std::nullopt },
        { "truncated binary", [](auto const& p) {
             auto bytes = binary_plist([](plist_t root) { plist_dict_set_item(root, "PLBuildCommit", plist_new_string("abc")); });
             // Ten bytes short, the last 32 bytes no longer line up with the trailer, so its
             // numbers are taken from the wrong places.
             write_file(p, bytes.substr(0, bytes.size() - 10)); },
            std::nullopt },
        { "root is an array", [](auto const& p) {
             // The list parses and even contains the key's text, but the commit is looked up in a
             // root dictionary only.
             write_file(p, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>PLBuildCommit</string></array></plist>"); },
            std::nullopt },
        { "a directory", [](auto const& p) { std::filesystem::create_directory(p); }, std::nullopt },
        { "a FIFO", [](auto const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt },
        { "larger than the read limit", [&](auto const& p) {
             // The padding alone is as long as the read limit, so the file is past it although the
             // list is well formed and holds a commit.
             write_file(p, xml_plist(key + "<string>abc</string>\n" + std::string(info_plist_read_limit, ' '))); },
            std::nullopt },
        { "deeply nested binary", [](auto const& p) { write_file(p, nested_binary_plist(110000)); }, std::nullopt },
        { "deeply nested xml", [&](auto const& p) {
             // The root dictionary and 60000 arrays make 60001 opening tags, past the limit of
             // 16384, so the valid commit beside them is not returned.
             std::string deep;
             for (int i = 0; i < 60000; ++i)
                 deep += "<array>";
             for (int i = 0; i < 60000; ++i)
                 deep += "</array>";
             write_file(p, xml_plist(key + "<string>abc</string>\n<key>Deep</key>\n" + deep + "\n")); },
            std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per case, since the cases leave different things at the same path.
        TempDir temp;
        auto const contents = temp.path() / "X.app" / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        c.make(contents / "Info.plist");
        // The executable "X" is never created; the lookup works from its path alone.
        EXPECT_EQ(bundle_commit_near(contents / "MacOS" / "X"), c.expected);
    }
}

// The counterpart of the refusals above: 200 arrays and the root dictionary count as 201, well
// under the limit. The commit stands after the nested value, so the parser has to get through the
// nesting to reach it.
TEST(BundleCommit, ModestNestingStillParses)
{
    std::string nested;
    for (int i = 0; i < 200; ++i)
        nested += "<array>";
    for (int i = 0; i < 200; ++i)
        nested += "</array>";
    EXPECT_EQ(bundle_commit_from_plist(xml_plist("<key>Deep</key>\n" + nested + "\n<key>PLBuildCommit</key>\n<string>abc</string>\n")), "abc");
}

// For "/X" the parent is "/", whose parent is "/" again, so the second check stops the climb. For
// "X" the parent is already empty and the first check does.
TEST(BundleCommit, ExecutableWithoutTwoParentsHasNone)
{
    EXPECT_EQ(bundle_commit_near("/X"), std::nullopt);
    EXPECT_EQ(bundle_commit_near("X"), std::nullopt);
}

namespace {

// The probe program copied (not linked: the running executable's path resolves
// links) into "X.app/Contents/MacOS".
std::filesystem::path bundle_probe(std::filesystem::path const& root, std::optional<std::string> const& plist)
{
    auto const contents = root / "X.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    auto const probe = contents / "MacOS" / "X";
    std::filesystem::copy_file(PALAVO_REPLAY_BUILD_PROBE, probe);
    // Without a list the bundle has its directories and the probe but no Info.plist.
    if (plist)
        write_file(contents / "Info.plist", *plist);
    return probe;
}

} // namespace

TEST(ReplayBuildCurrent, ReadsTheBundleOfTheRunningProgram)
{
    std::string const key = "<key>PLBuildCommit</key>\n";
    struct Case {
        char const* name;
        std::optional<std::string> plist;
        // What the probe prints, newline included; "null" is its word for an absent commit.
        std::string printed;
    };
    std::vector<Case> const cases {
        { "xml", xml_plist(key + "<string> abc \n</string>\n"), "abc\n" },
        { "binary", binary_plist([](plist_t root) { plist_dict_set_item(root, "PLBuildCommit", plist_new_string(" abc \n")); }), "abc\n" },
        { "no file", std::nullopt, "null\n" },
        { "no key", xml_plist("<key>CFBundleName</key>\n<string>X</string>\n"), "null\n" },
        { "no value", xml_plist(key + "<string></string>\n"), "null\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        // Each case starts a new process, so no answer cached for an earlier bundle can show up.
        auto result = palavo::testing::run_process({ bundle_probe(temp.path(), c.plist).string() });
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.printed);
    }
}

TEST(ReplayBuildCurrent, LooksTheCommitUpOncePerProcess)
{
    TempDir temp;
    auto const probe = bundle_probe(temp.path(), xml_plist("<key>PLBuildCommit</key>\n<string>abc</string>\n"));
    auto const plist = temp.path() / "X.app" / "Contents" / "Info.plist";
    // With one extra argument the probe deletes that file between its two lookups.
    auto result = palavo::testing::run_process({ probe.string(), plist.string() });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "abc\nabc\n");
    // Shows that the list really was gone at the second lookup, so the second "abc" came from the
    // cache.
    EXPECT_FALSE(std::filesystem::exists(plist));

    // An absent commit is cached too: a list that appears later is not read.
    auto const other = bundle_probe(temp.path() / "other", std::nullopt);
    auto const later = temp.path() / "other" / "X.app" / "Contents" / "Info.plist";
    // With a text as well, the probe writes it to the path between the lookups, creating a list
    // that holds a commit.
    auto again = palavo::testing::run_process({ other.string(), later.string(), xml_plist("<key>PLBuildCommit</key>\n<string>abc</string>\n") });
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "null\nnull\n");
    // Shows that the list had been written, so the second "null" is not due to a missing file.
    EXPECT_TRUE(std::filesystem::exists(later));
}

// Runs in the test program itself, which is not in a bundle, so no probe is needed.
TEST(ReplayBuildCurrent, OutsideABundleTheCommitIsNull)
{
    auto build = ReplayBuild::current();
    // The version is spelled out, so this line has to change together with `core_version`.
    EXPECT_EQ(build.core_version, "0.18.0");
    EXPECT_EQ(build.app_commit, std::nullopt);
}
