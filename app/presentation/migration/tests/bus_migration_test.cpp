/*
 * Checks how a JSONL transcript bus is staged into one partition per local day, and how the
 * receipt of that staging is written, read back and verified. The shared `Fixture` builds a
 * temporary bus with a known mix of rows; tests run `prepare` on it and compare the returned
 * receipt with the files on disk. Resume cases call `prepare` again over the same stage, so they
 * depend on a first run that succeeded. Tests that assert day buckets hold a `PinnedZone` from
 * before the first `prepare`, because a row's day depends on the process's time zone. The storage
 * probe is process-wide too, and the test that swaps it puts the previous one back.
 */
#include <palavo/presentation/bus_migration.h>

#include <palavo/base/crypto.h>
#include <palavo/testing/testing.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../tests/refusal_table.h"

namespace palavo::presentation::migration {
namespace {

using palavo::testing::read_file;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::write_file;
using ::testing::HasSubstr;

// Local days in a fixed zone (five hours behind UTC, no tzdata needed).
class PinnedZone {
public:
    // The member sets TZ before the body runs, so `tzset` already sees the new value. In a POSIX
    // TZ string the offset counts westward and no daylight rule follows it, so 03:00Z is 22:00 on
    // the day before, all year round.
    PinnedZone()
        : m_env("TZ", "EST5")
    {
        ::tzset();
    }
    ~PinnedZone() { ::tzset(); }

private:
    ScopedEnv m_env;
};

// One bus line with its line feed, so joined rows form a bus and `size()` counts the bytes a
// partition must hold.
std::string row(std::string const& schema, std::string const& at, int n)
{
    // The doubled braces are literal braces to fmt. The arguments go in as schema, n, at, which is
    // the order of the keys and not of the parameters. The line feed is added outside because a
    // raw string would keep `\n` as two characters.
    return fmt::format(R"({{"schema":"{}","sequence":{},"session_id":"s","emitted_at":"{}"}})", schema, n, at) + "\n";
}

// Permission bits of the path itself: `lstat` does not follow a symbolic link, and the mask drops
// the file type bits. If the call fails, the zeroed struct yields 0, which matches none of the
// modes expected here.
unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Members are initialised in declaration order, so `dir` has to stay ahead of the two paths built
// from it. `out` is only a name at this point; nothing creates it before `prepare` does.
struct Fixture {
    TempDir dir;
    fs::path source = dir / "transcript-events.jsonl";
    fs::path out = dir / "stage";
    // In the pinned zone the first row falls at 22:00 on 14 March although its UTC date is the
    // 15th, and the second at 07:00 on the 14th. Splitting by UTC date would separate them.
    std::vector<std::string> day14 { row("palavo.transcript.v1", "2026-03-15T03:00:00Z", 1),
        row("palavo.transcript-evidence.v1", "2026-03-14T12:00:00.500000Z", 2) };
    // Written with a numeric offset instead of Z; both forms of UTC have to be accepted. Local
    // time is 07:00 on the 15th.
    std::vector<std::string> day15 { row("palavo.agent-reply.v1", "2026-03-15T12:00:00+00:00", 3) };
    // 23:59Z is 18:59 local time, still the 16th.
    std::vector<std::string> day16 { row("palavo.transcript-history.v1", "2026-03-16T23:59:00Z", 4) };
    // Five different reasons to have no day: not JSON, a schema that is not routed, no
    // `emitted_at`, a time that does not parse, and an object without its closing brace. The last
    // one has no line feed either, so it must stay at the end of the bus or it would merge with
    // the row after it.
    std::vector<std::string> unknown { "not json\n", row("palavo.other.v1", "2026-03-15T12:00:00Z", 5),
        R"({"schema":"palavo.transcript.v1","sequence":6})" "\n", row("palavo.transcript.v1", "yesterday", 7),
        R"({"schema":"palavo.transcript.v1","emitted_at":"2026-03-15T12:00:00Z")" };

    Fixture()
    {
        // Buckets are interleaved on purpose: the two rows of the 14th have other rows between
        // them, so a partition has to gather scattered lines while keeping their source order.
        std::string text = day14[0] + unknown[0] + day15[0] + unknown[1] + day14[1] + unknown[2] + day16[0] + unknown[3]
            + unknown[4];
        write_file(source, text);
    }
    // Only `stage` varies; the fields not named keep the defaults of `Request`. Tests that need
    // `apply`, `compress` or `resume` write the request out themselves.
    Request request(bool stage = true) const { return { .source = source, .out = out, .stage = stage }; }
};

// A receipt with every field filled, written in both layouts byte for byte.
Preparation full_preparation()
{
    // The values are picked to strain the writer: quotes in a path that need escaping, a negative
    // time, and a byte count at the top of the unsigned 64-bit range.
    Preparation p;
    p.source = "/home/u/bus \"x\".jsonl";
    // In order: device, inode, length, modified seconds and nanoseconds, changed seconds and
    // nanoseconds. All seven differ, so two swapped fields would show in the expected text.
    p.identity = { 2049, 77, 4096, -1, 999999999, 1797500000, 5 };
    p.sha256 = std::string(64, 'a');
    p.output = "/home/u/out";
    p.staged = true;
    p.compression_requested = true;
    // One plain and one compressed partition with different digests, so a value written to the
    // wrong entry is noticed.
    p.partitions = { { "2026_1217", "/home/u/out/2026_1217.jsonl", 3, 120, std::string(64, 'b'), false },
        { "unknown", "/home/u/out/unknown.jsonl.zst", 1, 18446744073709551615u, std::string(64, 'c'), true } };
    return p;
}

TEST(BusMigration, TheReceiptsWrittenFormsAreFixed)
{
    auto const p = full_preparation();
    // The compact form is also what `preparation.json` holds, so a change to key order or spacing
    // here changes the file on disk.
    EXPECT_EQ(to_json(p), "{\"schema\":\"palavo.bus-preparation.v1\",\"source\":\"/home/u/bus \\\"x\\\".jsonl\",\"identity\":{\"dev\":2049,\"ino\":77,\"length\":4096,\"modified\":-1,\"modified_ns\":999999999,\"changed\":1797500000,\"changed_ns\":5},\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"output\":\"/home/u/out\",\"staged\":true,\"compression_requested\":true,\"admission\":\"unadmitted; original source retains global ordering\",\"partitions\":[{\"bucket\":\"2026_1217\",\"path\":\"/home/u/out/2026_1217.jsonl\",\"records\":3,\"bytes\":120,\"sha256\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"compressed\":false},{\"bucket\":\"unknown\",\"path\":\"/home/u/out/unknown.jsonl.zst\",\"records\":1,\"bytes\":18446744073709551615,\"sha256\":\"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\",\"compressed\":true}]}");
    // The indented form differs in white space alone: two spaces a level, one after each colon,
    // and no line feed at the end.
    EXPECT_EQ(to_json(p, true), "{\n  \"schema\": \"palavo.bus-preparation.v1\",\n  \"source\": \"/home/u/bus \\\"x\\\".jsonl\",\n  \"identity\": {\n    \"dev\": 2049,\n    \"ino\": 77,\n    \"length\": 4096,\n    \"modified\": -1,\n    \"modified_ns\": 999999999,\n    \"changed\": 1797500000,\n    \"changed_ns\": 5\n  },\n  \"sha256\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n  \"output\": \"/home/u/out\",\n  \"staged\": true,\n  \"compression_requested\": true,\n  \"admission\": \"unadmitted; original source retains global ordering\",\n  \"partitions\": [\n    {\n      \"bucket\": \"2026_1217\",\n      \"path\": \"/home/u/out/2026_1217.jsonl\",\n      \"records\": 3,\n      \"bytes\": 120,\n      \"sha256\": \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n      \"compressed\": false\n    },\n    {\n      \"bucket\": \"unknown\",\n      \"path\": \"/home/u/out/unknown.jsonl.zst\",\n      \"records\": 1,\n      \"bytes\": 18446744073709551615,\n      \"sha256\": \"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\",\n      \"compressed\": true\n    }\n  ]\n}");
    auto unhashed = p;
    // Without a digest the key is still written, as null, and an empty partition list stays `[]`;
    // neither is left out.
    unhashed.sha256.reset();
    unhashed.partitions.clear();
    EXPECT_EQ(to_json(unhashed), "{\"schema\":\"palavo.bus-preparation.v1\",\"source\":\"/home/u/bus \\\"x\\\".jsonl\",\"identity\":{\"dev\":2049,\"ino\":77,\"length\":4096,\"modified\":-1,\"modified_ns\":999999999,\"changed\":1797500000,\"changed_ns\":5},\"sha256\":null,\"output\":\"/home/u/out\",\"staged\":true,\"compression_requested\":true,\"admission\":\"unadmitted; original source retains global ordering\",\"partitions\":[]}");
    // Reading must give back an equal value from either layout, including the missing digest, the
    // escaped quotes and the largest byte count.
    EXPECT_EQ(preparation_from_json(to_json(unhashed)).value(), unhashed);
    EXPECT_EQ(preparation_from_json(to_json(p, true)).value(), p);
}

// Every refusal of the receipt's reader, word for word.
TEST(BusMigration, ReceiptRefusalTexts)
{
    // Each case below edits this one valid receipt, so the named defect is the only thing wrong
    // with it unless the case says otherwise.
    std::string const good = to_json(full_preparation());
    auto const edited = presentation::testing::edits_of(good);
    std::string const sha = std::string(64, 'a');
    // Messages carry the path of the enclosing fields, but partitions have no index in theirs. Two
    // cases need a second edit to stay valid JSON. For `identity`, the added `[` moves the
    // following comma one place right, so `]` goes in at the old position plus one. For
    // `partitions`, the added `{"a":` is five characters long, so `good.size() + 5` is the end of
    // the edited text, where the extra brace closes the object.
    presentation::testing::Refusal const cases[] = {
        { "[]", "invalid type: sequence, expected struct Preparation" },
        { "1", "invalid type: integer, expected struct Preparation" },
        { edited(R"("schema":"palavo.bus-preparation.v1",)", ""), "missing field `schema`" },
        { edited(R"("schema":"palavo.bus-preparation.v1")", R"("schema":1)"), "schema: invalid type: integer, expected a string" },
        { edited(R"("source":"/home/u/bus \"x\".jsonl")", R"("source":null)"), "source: invalid type: null, expected a string" },
        { edited(R"("identity":{)", R"("identity":[{)").replace(good.find(R"(,"sha256")") + 1, 0, "]"), "identity: invalid type: sequence, expected struct SourceIdentity" },
        { edited(R"("dev":2049,)", ""), "identity: missing field `dev`" },
        { edited(R"("dev":2049)", R"("dev":"2049")"), "identity: dev: invalid type: string, expected integer for `dev`" },
        { edited(R"("length":4096)", R"("length":-1)"), "identity: length: invalid value: integer `-1` out of range for `length`" },
        { edited(R"("modified":-1)", R"("modified":1.5)"), "identity: modified: invalid type: floating point, expected integer for `modified`" },
        { edited(R"("changed_ns":5)", R"("changed_ns":5,"birth":1)"), "identity: unknown field `birth`, expected one of `dev`, `ino`, `length`, `modified`, `modified_ns`, `changed`, `changed_ns`" },
        { edited(R"("sha256":")" + sha + R"(",)", ""), "missing field `sha256`" },
        { edited(R"("sha256":")" + sha + R"(")", R"("sha256":5)"), "sha256: invalid type: integer, expected a string" },
        { edited(R"("output":"/home/u/out")", R"("output":1)"), "output: invalid type: integer, expected a string" },
        { edited(R"("staged":true)", R"("staged":"yes")"), "staged: invalid type: string, expected a boolean" },
        { edited(R"("compression_requested":true,)", ""), "missing field `compression_requested`" },
        { edited(R"("admission":"unadmitted; original source retains global ordering")", R"("admission":null)"), "admission: invalid type: null, expected a string" },
        { edited(R"("admission":")", R"("x":0,"admission":")"), "unknown field `x`, expected one of `schema`, `source`, `identity`, `sha256`, `output`, `staged`, `compression_requested`, `admission`, `partitions`" },
        { edited(R"("partitions":[)", R"("partitions":{"a":[)").replace(good.size() + 5, 0, "}"), "partitions: invalid type: map, expected a sequence" },
        { edited(R"("partitions":[)", R"("partitions":[1,)"), "partitions: invalid type: integer, expected struct PreparedPartition" },
        { edited(R"("bucket":"2026_1217",)", ""), "partitions: missing field `bucket`" },
        { edited(R"("records":3)", R"("records":"3")"), "partitions: records: invalid type: string, expected integer for `records`" },
        { edited(R"("compressed":true)", R"("compressed":1)"), "partitions: compressed: invalid type: integer, expected a boolean" },
        { edited(R"("compressed":false)", R"("compressed":false,"extra":0)"), "partitions: unknown field `extra`, expected one of `bucket`, `path`, `records`, `bytes`, `sha256`, `compressed`" },
        { edited(R"("schema":)", R"("version":2,"schema":)"), "unknown field `version`, expected one of `schema`, `source`, `identity`, `sha256`, `output`, `staged`, `compression_requested`, `admission`, `partitions`" },
        // The first field in the record's order that is wrong is the one named.
        { ::palavo::testing::replaced(edited(R"("output":"/home/u/out")", R"("output":1)"), R"("records":3)", R"("records":"3")"),
            "output: invalid type: integer, expected a string" },
    };
    presentation::testing::expect_refusals(cases, &preparation_from_json);
    // A null digest is none.
    auto const unhashed = preparation_from_json(edited(R"("sha256":")" + sha + R"(")", R"("sha256":null)"));
    // Absent and null are different: the table above refuses a receipt without the `sha256` key,
    // while an explicit null is read.
    ASSERT_TRUE(unhashed) << unhashed.error().to_string();
    EXPECT_EQ(unhashed->sha256, std::nullopt);
}

TEST(BusMigration, PlanNamesTheSourceAndCreatesNothing)
{
    Fixture f;
    // No `PinnedZone` is needed, since a plan has no day buckets to compare.
    auto plan = prepare(f.request(false));
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_FALSE(plan->sha256);
    EXPECT_FALSE(plan->staged);
    EXPECT_TRUE(plan->partitions.empty());
    // The identity is filled in even for a plan; its `size` is what the receipt writes as
    // `length`.
    EXPECT_EQ(plan->identity.size, fs::file_size(f.source));
    // Not even an empty output folder may be left behind, or a later staging into the same path
    // could find it taken.
    EXPECT_FALSE(fs::exists(f.out));
    auto const json = to_json(*plan, true);
    EXPECT_THAT(json, HasSubstr("\"sha256\": null"));
    EXPECT_THAT(json, HasSubstr("\"staged\": false"));
    EXPECT_THAT(json, HasSubstr("\"partitions\": []"));
    // A plan is a valid receipt too, so null and the empty list must survive the way out and back.
    EXPECT_EQ(preparation_from_json(json).value(), *plan);
}

TEST(BusMigration, StagingSplitsByLocalDayAndResumeReturnsTheReceipt)
{
    // Has to exist before `prepare` is called, as the expected bucket names below hold only five
    // hours behind UTC.
    PinnedZone zone;
    Fixture f;
    auto staged = prepare(f.request());
    ASSERT_TRUE(staged) << staged.error().to_string();
    EXPECT_TRUE(staged->staged);
    // The digest covers the whole source file, including the lines that go to `unknown`.
    EXPECT_EQ(staged->sha256, sha256_hex(read_file(f.source)));
    EXPECT_EQ(mode_of(f.out), 0700u);

    struct Expected {
        std::string bucket;
        std::string text;
        std::uint64_t records;
    };
    // Bucket names are the local year, an underscore, then month and day, so 14 March 2026 is
    // `2026_0314`. The order matters because partitions are compared by position: days ascending,
    // then `unknown`.
    std::vector<Expected> const expected {
        { "2026_0314", f.day14[0] + f.day14[1], 2 },
        { "2026_0315", f.day15[0], 1 },
        { "2026_0316", f.day16[0], 1 },
        // The unterminated tail is one record.
        { "unknown", f.unknown[0] + f.unknown[1] + f.unknown[2] + f.unknown[3] + f.unknown[4], 5 },
    };
    // An assertion that stops the test, since the loop indexes both lists by the same number.
    ASSERT_EQ(staged->partitions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const& p = staged->partitions[i];
        EXPECT_EQ(p.bucket, expected[i].bucket);
        // Each bucket has its own folder below `events`. Only the folder and the extension are
        // checked, so the file's name is left open.
        EXPECT_EQ(p.path.parent_path(), f.out / "events" / expected[i].bucket);
        EXPECT_EQ(p.path.extension(), ".jsonl");
        // Compared byte for byte: rows are copied as they stood, and the unterminated tail must
        // not gain a line feed.
        EXPECT_EQ(read_file(p.path), expected[i].text) << p.bucket;
        EXPECT_EQ(p.records, expected[i].records) << p.bucket;
        EXPECT_EQ(p.bytes, expected[i].text.size());
        EXPECT_EQ(p.sha256, sha256_hex(expected[i].text));
        EXPECT_FALSE(p.compressed);
        EXPECT_EQ(mode_of(p.path), 0600u);
    }
    // The file is exactly the compact text of the returned receipt, with nothing after the closing
    // brace.
    EXPECT_EQ(read_file(f.out / "preparation.json"), to_json(*staged));
    EXPECT_EQ(mode_of(f.out / "preparation.json"), 0600u);

    auto resumed = prepare({ .source = f.source, .out = f.out, .stage = true, .resume = true });
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    // Equality covers every compared field, so resume must report the stage as it was first
    // written rather than a new one.
    EXPECT_EQ(*resumed, *staged);

    // Staging again into the same directory fails; only resume reuses it.
    auto again = prepare(f.request());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::already_exists);

    // A resume with another compression choice, or after a partition was edited, is refused.
    auto other = prepare({ .source = f.source, .out = f.out, .stage = true, .compress = true, .resume = true });
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().to_string(), HasSubstr("unverified bus storage linkage"));
    // Comes last because it spoils the stage for good: the added line changes both the size and
    // the digest that the receipt records for the second partition.
    std::ofstream(staged->partitions[1].path, std::ios::app) << "edited\n";
    auto edited = prepare({ .source = f.source, .out = f.out, .stage = true, .resume = true });
    ASSERT_FALSE(edited);
    EXPECT_THAT(edited.error().to_string(), HasSubstr("unverified bus storage linkage"));
}

TEST(BusMigration, ReceiptsThatDoNotVerifyAreRefused)
{
    PinnedZone zone;
    Fixture f;
    auto staged = prepare(f.request());
    ASSERT_TRUE(staged) << staged.error().to_string();
    auto const receipt = f.out / "preparation.json";
    // The untouched text is kept in memory. Every case starts from it, so no edit carries over
    // from the case before.
    auto const good = read_file(receipt);
    struct Case {
        std::string name;
        std::function<std::string()> text;
    };
    // Changes the first occurrence only, so with several partitions just the first one is altered.
    // `from` must be present in the receipt, as `replace` at `npos` throws.
    auto replaced = [&](std::string from, std::string to) {
        auto text = good;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The `..` case spells a path that still leads to the real partition, so the spelling alone
    // must be enough to refuse it. The oversized case appends 4,194,304 spaces to a good receipt;
    // JSON allows trailing white space, so it is the length that is at issue and not the content.
    std::vector<Case> const cases {
        { "a partition outside the stage",
            [&] { return replaced(staged->partitions[0].path.string(), f.source.string()); } },
        { "a partition path with ..",
            [&] {
                auto const p = staged->partitions[0].path;
                return replaced(p.string(), (p.parent_path() / ".." / p.parent_path().filename() / p.filename()).string());
            } },
        { "a wrong digest", [&] { return replaced(staged->partitions[0].sha256, std::string(64, '0')); } },
        { "another source digest", [&] { return replaced(*staged->sha256, std::string(64, 'a')); } },
        { "marked compressed", [&] { return replaced(R"("compressed":false)", R"("compressed":true)"); } },
        { "over 4 MiB", [&] { return good + std::string(4 << 20, ' '); } },
    };
    for (auto const& c : cases) {
        write_file(receipt, c.text());
        auto resumed = prepare({ .source = f.source, .out = f.out, .stage = true, .resume = true });
        ASSERT_FALSE(resumed) << c.name;
        EXPECT_THAT(resumed.error().to_string(), HasSubstr("unverified bus storage linkage")) << c.name;
    }
    // Unknown keys are an error of the receipt itself.
    write_file(receipt, replaced(R"("schema":)", R"("extra":1,"schema":)"));
    // Only failure is asserted here, not the linkage text shared by the cases above.
    EXPECT_FALSE(prepare({ .source = f.source, .out = f.out, .stage = true, .resume = true }));

    // With the receipt gone but the stage still in place, resume must say not found rather than
    // stage afresh.
    fs::remove(receipt);
    auto missing = prepare({ .source = f.source, .out = f.out, .stage = true, .resume = true });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST(BusMigration, RefusalsAndBounds)
{
    PinnedZone zone;
    Fixture f;
    struct Case {
        Request request;
        std::string message;
    };
    // `apply` is refused even together with `stage`, while `compress` and `resume` are refused
    // when `stage` is not set.
    std::vector<Case> const cases {
        { { .source = f.source, .out = f.out, .stage = true, .apply = true }, std::string(apply_refusal) },
        { { .source = f.source, .out = f.out, .compress = true }, std::string(staging_required) },
        { { .source = f.source, .out = f.out, .resume = true }, std::string(staging_required) },
    };
    for (auto const& c : cases) {
        auto refused = prepare(c.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.message);
    }
    // Checked after all three cases: the refusals have to come before anything is created.
    EXPECT_FALSE(fs::exists(f.out));

    // A FIFO source is refused without blocking.
    auto const fifo = f.dir / "fifo.jsonl";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
    // regression would show as a test that hangs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = prepare({ .source = fifo, .out = f.out, .stage = true });
    ASSERT_FALSE(from_fifo);
    EXPECT_THAT(from_fifo.error().to_string(), HasSubstr("unverified bus storage linkage"));

    // 4,097 distinct days: four thousand folders, on a memory file system
    // where there is one (the disk's journal makes them slow under load).
    std::optional<ScopedEnv> in_memory;
    if (fs::is_directory("/dev/shm"))
        in_memory.emplace("TMPDIR", "/dev/shm");
    TempDir budget_dir;
    std::string many;
    auto const first = std::chrono::sys_days(std::chrono::year(2010) / 1 / 1);
    for (int day = 0; day < 4097; ++day) {
        // Noon UTC is 07:00 in the pinned zone, so each row stays on its own date and no two share
        // a bucket. Day 0 is 1 January 2010 and day 4096 is 20 March 2021.
        auto const at = SystemTime(first + std::chrono::days(day) + std::chrono::hours(12));
        many += row("palavo.transcript.v1", format_rfc3339_ms(at), day);
    }
    write_file(budget_dir / "many.jsonl", many);
    auto budget = prepare({ .source = budget_dir / "many.jsonl", .out = budget_dir / "many", .stage = true });
    ASSERT_FALSE(budget);
    EXPECT_EQ(budget.error().to_string(), budget_exceeded);
    // Some partitions may already have been written when the budget runs out; what counts is that
    // no receipt vouches for them.
    EXPECT_FALSE(fs::exists(budget_dir / "many" / "preparation.json"));
}

TEST(BusMigration, SourceChangedWhileStagingWritesNoReceipt)
{
    Fixture f;
    // The hook runs inside `prepare`, at the step named "split". The temporary stream is closed at
    // the end of its statement, so the added bytes are in the file before staging goes on.
    auto changed = prepare(f.request(), { .fault = [&](std::string_view step) {
        if (step == "split")
            std::ofstream(f.source, std::ios::app) << "appended\n";
    } });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_string(), source_changed);
    // The receipt is what resume relies on, so leaving it out keeps a stage of a changed source
    // from being taken up later.
    EXPECT_FALSE(fs::exists(f.out / "preparation.json"));
}

TEST(BusMigration, AnOverlongLineGoesToUnknownCountedOnce)
{
    PinnedZone zone;
    TempDir dir;
    auto const source = dir / "bus.jsonl";
    auto const dated = row("palavo.transcript.v1", "2026-03-15T12:00:00Z", 1);
    // A valid row, but one byte longer than any routed line.
    std::string const long_row
        = R"({"schema":"palavo.transcript.v1","emitted_at":"2026-03-15T12:00:00Z","pad":")"
        + std::string(migration_line_limit, 'x') + "\"}\n";
    // The long line sits between two short ones, which shows that reading picks up again at the
    // next line feed: both dated rows must still reach their day.
    write_file(source, dated + long_row + dated);
    auto staged = prepare({ .source = source, .out = dir / "stage", .stage = true });
    ASSERT_TRUE(staged) << staged.error().to_string();
    ASSERT_EQ(staged->partitions.size(), 2u);
    EXPECT_EQ(staged->partitions[0].bucket, "2026_0315");
    EXPECT_EQ(staged->partitions[0].records, 2u);
    EXPECT_EQ(staged->partitions[1].bucket, "unknown");
    // Counted as one record however many pieces it is read in.
    EXPECT_EQ(staged->partitions[1].records, 1u);
    // The line is kept whole, not cut at the limit.
    EXPECT_EQ(read_file(staged->partitions[1].path), long_row);
}

// Stands in for a file system that compresses: a plain copy, flagged by its name.
class CompressingProbe : public generation::StorageProbe {
public:
    // Shares ownership of the wrapped probe and passes metadata, volume and boot time queries on
    // to it, so only the compression answers are made up.
    explicit CompressingProbe(std::shared_ptr<generation::StorageProbe> real)
        : m_real(std::move(real))
    {
    }
    Result<generation::FileMeta> metadata(fs::path const& path) override { return m_real->metadata(path); }
    Result<generation::FileMeta> metadata(int fd) override { return m_real->metadata(fd); }
    std::optional<std::string> volume_uuid(int fd) override { return m_real->volume_uuid(fd); }
    std::optional<double> boot_time() override { return m_real->boot_time(); }
    // Returning true reports that a copy was made. Its bytes equal the source's, so the digests
    // still match.
    Result<bool> make_compressed_copy(fs::path const& source, fs::path const& target) override
    {
        write_file(target, read_file(source));
        return true;
    }
    // Judged by name alone, with no record of copies made, so a later resume gets the same answer
    // for the same path.
    bool compressed(fs::path const& path) override { return path.string().ends_with(".compressed.jsonl"); }

private:
    std::shared_ptr<generation::StorageProbe> m_real;
};

TEST(BusMigration, CompressionKeepsPlainPartitionsWhereTheFileSystemDeclines)
{
    PinnedZone zone;
    // Uses the probe already installed, so this half needs a temporary folder whose file system
    // does not compress. The wish is still recorded in the receipt, while each partition stays
    // marked as plain.
    Fixture plain;
    auto declined = prepare({ .source = plain.source, .out = plain.out, .stage = true, .compress = true });
    ASSERT_TRUE(declined) << declined.error().to_string();
    EXPECT_TRUE(declined->compression_requested);
    for (auto const& p : declined->partitions)
        EXPECT_FALSE(p.compressed);

    Fixture fake;
    // The argument is evaluated first, so the fake wraps the probe in use, and the call hands that
    // same probe back for restoring.
    auto const previous = generation::install_storage_probe(std::make_shared<CompressingProbe>(generation::storage_probe()));
    auto compressed = prepare({ .source = fake.source, .out = fake.out, .stage = true, .compress = true });
    auto resumed = prepare({ .source = fake.source, .out = fake.out, .stage = true, .compress = true, .resume = true });
    // Both runs finish before any assertion: a failed ASSERT returns from the test at once and
    // would leave the fake installed for the tests after it.
    generation::install_storage_probe(previous);
    ASSERT_TRUE(compressed) << compressed.error().to_string();
    for (auto const& p : compressed->partitions) {
        EXPECT_TRUE(p.compressed);
        EXPECT_TRUE(p.path.string().ends_with(".compressed.jsonl"));
        // The recorded digest must match the bytes read back from the compressed copy.
        EXPECT_EQ(sha256_hex(read_file(p.path)), p.sha256);
    }
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    // Without the compressing file system the copies no longer verify.
    auto unflagged = prepare({ .source = fake.source, .out = fake.out, .stage = true, .compress = true, .resume = true });
    // The files and their names have not changed; only the probe's answer has, and it now
    // contradicts the `compressed` flag in the receipt.
    ASSERT_FALSE(unflagged);
}

} // namespace
} // namespace palavo::presentation::migration
