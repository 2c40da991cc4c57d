/*
 * Checks that encode() and BusDecoder are each other's inverse for bus rows. Rows from
 * bus_chunk_threshold bytes on are split into a group of chunk lines, and the tests push such
 * lines through decode() to get the rows back, damage them to see them refused, and start in the
 * middle of a group. The helpers build rows of an exact size and cut encoded bytes into lines.
 */
#include <palavo/presentation/bus_chunks_json.h>

#include <functional>

#include <gtest/gtest.h>

#include <palavo/base/crypto.h>

namespace palavo::presentation {
namespace {

using row_json::Json;

// Expects a line feed after each row, the last one included, and returns the lines without it.
std::vector<std::string> lines_of(std::string_view bytes)
{
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        auto end = bytes.find('\n');
        EXPECT_NE(end, std::string_view::npos);
        lines.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

// A row whose compact text is exactly `size` bytes.
Json row_of_size(std::size_t size)
{
    Json row = Json::object();
    row["schema"] = "palavo.transcript.v1";
    row["session_id"] = "take-1";
    row["status"] = "session_ended";
    row["pad"] = "";
    // Measured with an empty pad, so the rest can be filled exactly: each 'a' adds one byte, as it
    // needs no escape. The size must be at least this overhead, since the subtraction is unsigned.
    auto const overhead = row.dump().size();
    row["pad"] = std::string(size - overhead, 'a');
    EXPECT_EQ(row.dump().size(), size);
    return row;
}

// One push can give no row, one row or several: a part inside a group gives none, a shared
// revision gives all of its rows. The first error ends the run and discards the rows collected so
// far.
Result<std::vector<Json>> decode(std::vector<std::string> const& lines, bool resuming = false)
{
    BusDecoder decoder(resuming);
    std::vector<Json> rows;
    for (auto const& line : lines) {
        auto more = TRY(decoder.push(TRY(::palavo::json::parse_strict(line))));
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

TEST(BusChunks, ChunksFromTheThresholdOn)
{
    auto const below = row_of_size(bus_chunk_threshold - 1);
    auto const single = lines_of(encode(below));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], below.dump());

    auto const at = row_of_size(bus_chunk_threshold);
    auto const text = at.dump();
    auto const chunks = lines_of(encode(at));
    // Sixteen parts of 32768 bytes put the threshold at 524288 bytes. The row is an exact
    // multiple, so the last part is full and no empty seventeenth part follows.
    ASSERT_EQ(chunks.size(), 16u);
    auto const last = Json::parse(chunks.back());
    EXPECT_EQ(base64_decode(last.at("payload").get<std::string>())->size(), 32768u);
    auto const first = Json::parse(chunks.front());
    EXPECT_EQ(first.at("id"), sha256_hex(text));
    EXPECT_EQ(first.at("length"), bus_chunk_threshold);
    EXPECT_EQ(first.at("parts"), 16);
    // The summary has five fixed fields. The row sets three of them, so emitted_at and source
    // appear as null, and the pad stays out.
    EXPECT_EQ(first.at("event").dump(),
        R"({"emitted_at":null,"schema":"palavo.transcript.v1","session_id":"take-1","source":null,"status":"session_ended"})");
    EXPECT_TRUE(chunks.front().starts_with(R"({"event":)"));
    EXPECT_TRUE(chunks.front().ends_with(R"(","schema":"palavo.bus-chunk.v1"})"));

    auto rows = decode(chunks);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].dump(), text);
}

TEST(BusChunks, DamagedGroupsAreTheStorageError)
{
    // Five bytes past sixteen full parts give a seventeenth part holding just those five.
    auto const chunks = lines_of(encode(row_of_size(bus_chunk_threshold + 5)));
    ASSERT_EQ(chunks.size(), 17u);
    auto const plain = row_of_size(100).dump();
    struct Case {
        std::string name;
        std::function<void(std::vector<std::string>&)> damage;
    };
    auto edit = [](std::string& line, std::function<void(Json&)> change) {
        auto value = Json::parse(line);
        change(value);
        line = value.dump();
    };
    Case const cases[] = {
        { "a flipped payload byte",
            [&](auto& lines) {
                // Flips one bit of a decoded byte and encodes again, so the Base64 and the part's
                // size stay valid and only the digest of the whole text can tell.
                edit(lines[3], [](Json& j) {
                    auto bytes = *base64_decode(j["payload"].get<std::string>());
                    bytes[10] ^= 1;
                    j["payload"] = base64_encode(bytes);
                });
            } },
        { "an event that disagrees with the row",
            [&](auto& lines) {
                // Changes all lines alike, so the group still agrees with itself and only a
                // comparison with the finished row finds the difference.
                for (auto& line : lines)
                    edit(line, [](Json& j) { j["event"]["status"] = "session_started"; });
            } },
        { "an event that changes inside the group", [&](auto& lines) { edit(lines[5], [](Json& j) { j["event"]["source"] = "x"; }); } },
        { "a plain row inside the group", [&](auto& lines) { lines.insert(lines.begin() + 4, plain); } },
        { "a wrong part count", [&](auto& lines) { edit(lines[0], [](Json& j) { j["parts"] = 18; }); } },
        { "a length past the bound",
            [&](auto& lines) {
                // The part count is recomputed to match the length, rounded up, so that the
                // refusal comes from the length bound and not from a count that disagrees.
                edit(lines[0], [](Json& j) {
                    j["length"] = bus_chunk_max_length + 1;
                    j["parts"] = (bus_chunk_max_length + 1 + 32767) / 32768;
                });
            } },
        { "bad Base64", [&](auto& lines) { edit(lines[2], [](Json& j) { j["payload"] = "@@@@"; }); } },
        { "unpadded Base64", [&](auto& lines) { edit(lines[16], [](Json& j) { j["payload"] = "QUI"; }); } },
        { "a part missing", [&](auto& lines) { lines.erase(lines.begin() + 7); } },
        { "a part without its group", [&](auto& lines) { lines.erase(lines.begin()); } },
        { "a string part", [&](auto& lines) { edit(lines[1], [](Json& j) { j["part"] = "1"; }); } },
        { "a second group start", [&](auto& lines) { lines.insert(lines.begin() + 2, lines[0]); } },
    };
    for (auto const& c : cases) {
        auto lines = chunks;
        c.damage(lines);
        auto rows = decode(lines);
        ASSERT_FALSE(rows.has_value()) << c.name;
        EXPECT_EQ(rows.error().message(), bus_storage_error) << c.name;
    }
}

TEST(BusChunks, ResumingSkipsTheGroupItEntersAndSharedRowsExpand)
{
    auto const big = row_of_size(bus_chunk_threshold + 40000);
    auto const chunks = lines_of(encode(big));
    // The 40000 extra bytes are one full part of 32768 and a last one of 7232, which makes 16 + 2.
    ASSERT_EQ(chunks.size(), 18u);

    TranscriptBusEvidenceEvent row;
    row.session_id = "take-1";
    row.reducer_action = "apply_ledger_decision";
    std::vector<TranscriptBusEvidenceEvent> revision_rows;
    for (std::uint64_t i = 0; i < 4; ++i) {
        row.sequence = i + 1;
        row.document_index = i;
        row.label = fmt::format("w{}", i);
        revision_rows.push_back(row);
    }
    // Four rows of one revision are encoded together as a single line, which the decoder expands
    // into four rows again.
    auto const shared = encode(*DurableRevision::of(revision_rows));

    // Parts 5 to 17, thirteen lines without their group's start. A resuming decoder skips them;
    // the whole group and the shared line that follow give 1 + 4 rows.
    std::vector<std::string> lines(chunks.begin() + 5, chunks.end()); // entered mid-group
    for (auto const& line : chunks)
        lines.push_back(line);
    lines.push_back(lines_of(shared)[0]);
    auto rows = decode(lines, true);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ((*rows)[0].dump(), big.dump());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(TranscriptBusEvidenceEvent::from_json((*rows)[i + 1].dump()).value(), revision_rows[i]);

    // Without resuming the same start is refused; a headless part of the wrong size is too.
    EXPECT_FALSE(decode(lines, false).has_value());
    auto short_part = lines;
    auto value = Json::parse(short_part[0]);
    // Three bytes in a part that is not the last of its group, where 32768 are due. The size is
    // checked even in a group that is being skipped.
    value["payload"] = base64_encode("abc");
    short_part[0] = value.dump();
    EXPECT_EQ(decode(short_part, true).error().message(), bus_storage_error);
}

// A typed row names its chunk summary from its own fields; the decoder checks it against the row.
TEST(BusChunks, LongTypedRowsComeBack)
{
    // The text alone is as long as the threshold, so any row that holds it is chunked.
    std::string const text(bus_chunk_threshold, 'x');
    CleanTranscriptEvent lifecycle;
    lifecycle.session_id = "take-1";
    lifecycle.emitted_at = "2026-12-17T10:00:00.000000Z";
    lifecycle.status = "transcript_sealed";
    lifecycle.source = "cli_file_verdict";
    lifecycle.text = text;
    TranscriptBusEvidenceEvent evidence;
    evidence.session_id = "take-1";
    evidence.emitted_at = "2026-12-17T10:00:01.000000Z";
    evidence.rendered_text = text;
    auto second = evidence;
    second.sequence = 2;
    DerivedTranscriptProjection projection;
    projection.session_id = "take-1";
    projection.status = "applied";
    projection.rendered_text = text;

    std::vector<std::string> lines;
    for (auto const& bytes : { encode(lifecycle), encode(evidence), encode(*DurableRevision::of(std::vector { evidence, second })),
             encode(projection) }) {
        auto more = lines_of(bytes);
        EXPECT_GT(more.size(), 1u);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    auto rows = decode(lines);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    // The revision gives two rows, hence five from four encodings. Index 2 is its first row, a
    // second copy of evidence, and is not compared.
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ(CleanTranscriptEvent::from_json((*rows)[0].dump()).value(), lifecycle);
    EXPECT_EQ(TranscriptBusEvidenceEvent::from_json((*rows)[1].dump()).value(), evidence);
    EXPECT_EQ(TranscriptBusEvidenceEvent::from_json((*rows)[3].dump()).value(), second);
    EXPECT_EQ((*rows)[4].dump(), projection.to_json());
}

} // namespace
} // namespace palavo::presentation
