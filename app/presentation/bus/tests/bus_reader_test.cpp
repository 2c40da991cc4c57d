/*
 * Writes small bus files into a temporary directory and checks what comes back from them: whole
 * rows through `BusRows`, raw bytes through `Reader`. The first test builds its files from encoded
 * rows, chunk groups and lines that are cut or altered, and reads them through one helper that
 * gathers the rows and the count of torn bytes. The other three open a `Reader` and then append
 * to, truncate or replace the file beneath it. A torn tail is counted and the rows before it
 * stand; a refusal gives an error and no rows.
 */
#include <palavo/presentation/bus_chunks_json.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

namespace palavo::presentation {
namespace {

using row_json::Json;

Json small_row(int n)
{
    Json row = Json::object();
    row["schema"] = "palavo.transcript.v1";
    row["session_id"] = "take-1";
    row["sequence"] = n;
    row["text"] = "hello \xc3\xa9";
    return row;
}

// A row long enough to be written as a chunk group.
Json long_row()
{
    // The pad alone is as long as the threshold, so the other keys push the encoded row past it.
    Json row = small_row(99);
    std::string pad(bus_chunk_threshold, 'a');
    // Varies the text so that parts differ: index 0 gives `a`, 7 gives `h`, 14 gives `o`. As 7 and
    // 26 share no factor the pattern repeats after 182 bytes, and 32768 is 8 more than a multiple
    // of 182, so neighbouring parts do not hold the same bytes.
    for (std::size_t i = 0; i < pad.size(); i += 7)
        pad[i] = char('a' + i % 26);
    row["pad"] = pad;
    return row;
}

// Splits on newlines and leaves them out. Bytes after the last newline are dropped, so `a\nb`
// gives only `a`.
std::vector<std::string> lines_of(std::string const& bytes)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (auto end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', begin)) {
        lines.push_back(bytes.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// Takes the half-open range [from, to) and puts back the newline that `lines_of` removed, so
// leaving out one part is two calls: 0 to 8, then 9 to the end.
std::string joined(std::vector<std::string> const& lines, std::size_t from, std::size_t to)
{
    std::string out;
    for (auto i = from; i < to; ++i)
        out += lines[i] + "\n";
    return out;
}

struct Read {
    std::vector<Json> rows;
    std::uint64_t torn { 0 };
};

// An empty optional from `next()` ends the loop, while an error leaves at once through `TRY` and
// discards the rows gathered so far. That is why a refused case has no rows to compare even when
// its first row was good.
Result<Read> read_all(fs::path const& path, BusLines::Options options = {})
{
    auto rows = TRY(BusRows::open(path, options));
    Read out;
    while (auto row = TRY(rows.next()))
        out.rows.push_back(std::move(*row));
    out.torn = rows.torn_bytes();
    return out;
}

TEST(BusReader, RowsComeBackWholeAndDamageIsRefused)
{
    auto const a = small_row(1);
    auto const b = small_row(2);
    auto const big = long_row();
    auto const chunks = lines_of(encode(big));
    // Must stop the test when it fails, because the cases below index parts 5, 8 and 9.
    ASSERT_EQ(chunks.size(), 17u); // 524288 + the other keys: 17 parts of 32768 bytes

    std::string flipped = chunks[8];
    // The searched text is 11 characters long, so adding 20 lands on the tenth character of the
    // payload. Swapping it for `A` or `B`, whichever it is not, keeps the line the same length and
    // valid JSON; only the content is wrong.
    auto const payload = flipped.find("\"payload\":\"") + 20;
    flipped[payload] = flipped[payload] == 'A' ? 'B' : 'A';
    auto damaged = chunks;
    damaged[8] = flipped;

    struct Case {
        std::string name;
        std::string bytes;
        BusLines::Options options;
        std::vector<Json> rows; // expected when accepted
        std::uint64_t torn;
        bool refused;
    };
    // Ends inside a string and has no newline, as a write that stopped half way would leave it.
    std::string const torn_line = R"({"schema":"palavo.transcript.v1","session_id":"ta)";
    // The limit is the longer of the two encoded rows, so both still fit and only the run of `x`,
    // 50 bytes longer, is passed over.
    BusLines::Options const skipping { .max_line = std::max(encode(a).size(), encode(b).size()), .skip_overlong = true };
    std::string const overlong(skipping.max_line + 50, 'x');
    // Being torn depends on position. An unfinished group at the end counts from its first part,
    // here five whole lines plus 100 bytes, but a gap followed by more parts is refused. With a
    // byte limit ten bytes into the second row, those ten are the torn ones. `encode` ends the row
    // with a newline, so a limit of its size minus 2 is one byte less than the line itself.
    Case const cases[] = {
        { "whole rows", encode(a) + encode(b), {}, { a, b }, 0, false },
        { "blank lines skipped", encode(a) + "\n  \n" + encode(b), {}, { a, b }, 0, false },
        { "chunked row between rows", encode(a) + encode(big) + encode(b), {}, { a, big, b }, 0, false },
        { "torn last line", encode(a) + encode(b) + torn_line, {}, { a, b }, torn_line.size(), false },
        { "chunk group cut by a crash", encode(a) + joined(chunks, 0, 5) + chunks[5].substr(0, 100), {}, { a },
            joined(chunks, 0, 5).size() + 100, false },
        { "byte limit inside the second row", encode(a) + encode(b), { .byte_limit = encode(a).size() + 10 }, { a },
            10, false },
        { "damaged payload", encode(a) + joined(damaged, 0, damaged.size()) + encode(b), {}, {}, 0, true },
        { "missing part", encode(a) + joined(chunks, 0, 8) + joined(chunks, 9, chunks.size()), {}, {}, 0, true },
        { "plain row inside a group", joined(chunks, 0, 3) + encode(a) + joined(chunks, 3, chunks.size()), {}, {}, 0,
            true },
        { "line that is not JSON", encode(a) + "not json\n" + encode(b), {}, {}, 0, true },
        { "line over the limit", encode(a) + encode(b), { .max_line = encode(a).size() - 2 }, {}, 0, true },
        { "over-long torn-looking run", encode(a) + std::string(300, 'x'), { .max_line = 200 }, {}, 0, true },
        { "line over the limit passed over", encode(a) + overlong + "\n" + encode(b), skipping, { a, b }, 0, false },
        { "torn run over the limit passed over", encode(a) + overlong, skipping, { a }, overlong.size(), false },
    };
    ::palavo::testing::TempDir dir;
    for (auto const& c : cases) {
        auto const path = dir.path() / "bus.jsonl";
        // The path is shared by all cases, so the previous file goes first. On the first round
        // there is nothing to remove, which is not an error.
        fs::remove(path);
        ASSERT_TRUE(write_new_file(path, c.bytes)) << c.name;
        auto read = read_all(path, c.options);
        if (c.refused) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message(), bus_storage_error) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
        // The sizes must agree before the loop indexes both vectors.
        ASSERT_EQ(read->rows.size(), c.rows.size()) << c.name;
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(read->rows[i].dump(), c.rows[i].dump()) << c.name << " row " << i;
        EXPECT_EQ(read->torn, c.torn) << c.name;
    }
}

TEST(BusReader, StreamIsFixedAtOpenAndSeekable)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    ASSERT_TRUE(write_new_file(path, "0123456789\n"));
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    {
        auto fd = open_regular_file(path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd->get(), "later\n"));
    }
    // Ten digits and a newline make 11 bytes. The file now holds 17, but the end was taken at
    // open.
    EXPECT_EQ(reader->end(), 11u);
    ASSERT_EQ(reader->seek(Reader::Whence::end, -4).value(), 7u);
    std::string buffer(64, '\0');
    auto n = reader->read(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(buffer.substr(0, *n), "789\n"); // the appended row is not part of this stream
    EXPECT_EQ(reader->read(buffer).value(), 0u);
    EXPECT_EQ(reader->seek(Reader::Whence::current, 100).value(), 111u); // past the end: reads nothing
    EXPECT_EQ(reader->read(buffer).value(), 0u);

    auto before = reader->seek(Reader::Whence::start, -1);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), bus_storage_error);
    // Starts the overflow steps from 1: adding 2^63 - 1 gives 2^63, and adding it again gives 2^64
    // - 1, the largest position. One more byte would wrap, so it is refused.
    ASSERT_TRUE(reader->seek(Reader::Whence::start, 1));
    auto past = reader->seek(Reader::Whence::current, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(past);
    ASSERT_EQ(reader->seek(Reader::Whence::current, std::numeric_limits<std::int64_t>::max()).value(),
        std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(reader->seek(Reader::Whence::current, 1).error().message(), bus_storage_error);
    // The smallest 64-bit value has no positive counterpart in its own type, so it is the edge for
    // code that negates an offset.
    EXPECT_EQ(reader->seek(Reader::Whence::start, std::numeric_limits<std::int64_t>::min()).error().message(),
        bus_storage_error);
}

TEST(BusReader, IdentityIsTheFileAndChangesWithARewrite)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    ASSERT_TRUE(write_new_file(path, encode(small_row(1))));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    auto const first = Reader::open(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->identity(), (StreamIdentity { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) }));
    {
        auto fd = open_regular_file(path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd->get(), encode(small_row(2))));
    }
    auto const second = Reader::open(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->identity(), first->identity()); // appends keep the stream

    // A rewrite puts a new file in place (the old one kept so that its inode is not reused).
    ASSERT_EQ(::link(path.c_str(), (dir.path() / "old.jsonl").c_str()), 0);
    ASSERT_TRUE(replace_file_atomic(path, encode(small_row(3))));
    auto const third = Reader::open(path);
    ASSERT_TRUE(third);
    EXPECT_NE(third->identity(), first->identity());
}

TEST(BusReader, ReplacedOrShortenedFileIsRefusedAndOddFilesDoNotBlock)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    auto const bytes = encode(small_row(1)) + encode(small_row(2));
    // Shorter than the file, so the first read leaves bytes unread and the second has to look at
    // the file again.
    std::string buffer(8, '\0');

    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // The rewrite puts identical bytes in place, so only the change of file can give it away.
    // Truncating to 5 falls below the 8 bytes already read. With the link the path still leads to
    // the same file, yet the read is refused. An `ASSERT` inside these lambdas leaves only the
    // lambda, not the test.
    Case const cases[] = {
        { "rewritten", [&] {
             ASSERT_EQ(::link(path.c_str(), (dir.path() / "keep.jsonl").c_str()), 0);
             ASSERT_TRUE(replace_file_atomic(path, bytes));
         } },
        { "truncated", [&] { ASSERT_EQ(::truncate(path.c_str(), 5), 0); } },
        { "swapped for a link", [&] {
             fs::rename(path, dir.path() / "target.jsonl");
             fs::create_symlink(dir.path() / "target.jsonl", path);
         } },
    };
    for (auto const& c : cases) {
        // Earlier rounds leave `keep.jsonl` or `target.jsonl` behind, so the directory is emptied
        // to start each round from the one file.
        for (auto const& entry : fs::directory_iterator(dir.path()))
            fs::remove(entry.path());
        ASSERT_TRUE(write_new_file(path, bytes));
        auto reader = Reader::open(path);
        ASSERT_TRUE(reader) << c.name;
        ASSERT_EQ(reader->read(buffer).value(), buffer.size()) << c.name;
        c.change();
        EXPECT_FALSE(reader->read(buffer)) << c.name;
    }

    // Opening a FIFO for reading normally waits for a writer, so a reader that did so would hang
    // here instead of failing.
    auto const fifo = dir.path() / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Reader::open(fifo)); // refused, never blocks
    auto const missing = Reader::open(dir.path() / "missing.jsonl");
    ASSERT_FALSE(missing);
    // A missing file keeps an error of its own, so a caller can tell it from a file that was
    // refused.
    EXPECT_TRUE(missing.error().is_not_found());
}

} // namespace
} // namespace palavo::presentation
