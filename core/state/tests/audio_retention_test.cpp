/*
 * Exercises the rules by which recorded audio is kept or deleted: which paths may be listed, how a
 * receipt is written and read, and what a maintenance pass does with receipts, audio, aliases and
 * leftovers. Each test that needs files builds a throwaway root, puts audio and receipts in it,
 * calls maintain or the capture functions, then checks both the returned counts and the names left
 * on disk. Time is passed to maintain as a number, so ages are exact and no test waits. The
 * runtime and the retention source are process-wide settings, so a test that changes them also
 * decides what later tests in the process see.
 */
#include <palavo/audio/audio_read_lease.h>
#include <palavo/audio/wav.h>
#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/state/runtime_worker.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace palavo;
using namespace palavo::state;
using namespace palavo::state::retention;
using palavo::config::AudioRetention;
using palavo::testing::TempDir;

namespace {

// Doubles as session id and file stem: sessions/<id>.wav is admitted only for this id, and a
// receipt is looked up as <id>.audio-retention.json.
std::string const id = "take-0001-abcdef";
// Seconds, the unit of the ages and of the times given to maintain.
std::int64_t const day = 86400;

// Runs posted work on the calling thread before returning, so a test can look at the disk straight
// after the call that posted it, with no waiting or joining.
class InlineRuntime final : public RuntimeWorker {
public:
    void post_blocking(std::function<void()> job) override { job(); }
    // Runs the task once and ignores the interval. A real loop here would never return to the
    // test.
    void repeat(std::chrono::milliseconds, std::function<void()> task) override { task(); }
};

Result<AudioRetention> forever() { return AudioRetention::Forever; }

// A scratch data root plus builders for audio and matching receipts. The root is one level below
// the temporary folder, which leaves room beside it for files that must count as outside.
struct Store {
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path root = dir / "data";
    Store() { fs::create_directories(root / "sessions"); }

    // The default content is 4 bytes long, which is where the expected length of 4 in the capture
    // test comes from. Parent folders are made on demand.
    fs::path wav(std::string const& relative, std::string const& bytes = "RIFF")
    {
        auto path = root / relative;
        fs::create_directories(path.parent_path());
        palavo::testing::write_file(path, bytes);
        return path;
    }
    // Takes the identity a receipt stores from the file as it is now: device, inode, size,
    // modification time and the parent folder's device and inode. The file must already be in
    // place, and a test that wants a match must not rewrite it afterwards.
    OwnedFile owned(std::string const& relative)
    {
        struct stat st {};
        struct stat parent {};
        ::stat((root / relative).c_str(), &st);
        ::stat((root / relative).parent_path().c_str(), &parent);
        return { relative, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, parent.st_dev, parent.st_ino };
    }
    // Builds a receipt that fits this root, with retry protection off. Tests then alter a single
    // field to get a refusal for that reason alone. Listed files are not checked for admission
    // here, so a receipt can also be made deliberately bad.
    Receipt receipt(std::vector<std::string> const& files, std::uint64_t completed_at, AudioRetention policy = AudioRetention::Days30,
        std::string const& session = id)
    {
        struct stat st {};
        ::stat(root.c_str(), &st);
        Receipt r { session, completed_at, policy, st.st_dev, st.st_ino, {}, false };
        for (auto const& f : files)
            r.files.push_back(owned(f));
        return r;
    }
    // The session argument sets only the file name and is independent of the id inside the
    // receipt.
    fs::path put(Receipt const& r, std::string const& session = id)
    {
        auto path = root / "sessions" / (session + ".audio-retention.json");
        palavo::testing::write_file(path, r.to_json());
        return path;
    }
    std::vector<std::string> session_names()
    {
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(root / "sessions"))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, so sort before comparing. A leading dot sorts ahead of
        // letters, which puts names such as .refused-... first.
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

// Pins the id length limits at both edges, 8 and 80 characters, and the path shapes that may hold
// owned audio.
TEST(AudioRetention, IdsAndAdmittedPaths)
{
    EXPECT_FALSE(valid_id("1234567"));
    EXPECT_TRUE(valid_id("12345678"));
    EXPECT_TRUE(valid_id(std::string(80, 'a')));
    EXPECT_FALSE(valid_id(std::string(81, 'a')));
    EXPECT_FALSE(valid_id("take.0001"));
    // Near misses sit beside accepted forms. 2026-02-30 is no calendar date while 2024-02-29 is a
    // leap day, so dates are really checked. A transcript .txt is refused although its .truth.json
    // companion is admitted, and a sessions/ path must carry the id being asked about.
    struct Case {
        char const* relative;
        bool admitted;
    } cases[] = {
        { "takes/palavo_recording_123.wav", true },
        { "takes/palavo_recording_.wav", false },
        { "takes/other.wav", false },
        { "transcriptions/2026-12-16/123456_x_raw.m4a", true },
        { "transcriptions/2026-12-16/123456_x_raw.txt.truth.json", true },
        { "transcriptions/2026-12-16/123456_x_raw.txt", false },
        { "transcriptions/2026-02-30/123456_x_raw.wav", false },
        { "transcriptions/2024-02-29/123456_.wav", true },
        { "transcriptions/x/2026-12-16/123456_x_raw.wav", false },
        { "sessions/take-0001-abcdef.wav", true },
        { "sessions/take-0001-abcdef.wav.truth.json", true },
        { "sessions/other-0001-abcdef.wav", false },
        { "last_session.wav", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(admitted(c.relative, id), c.admitted) << c.relative;
}

// Compares the written form byte for byte, so key order and spacing are part of the contract, then
// breaks the golden text one piece at a time and checks the exact error.
TEST(AudioRetention, AReceiptsWrittenFormAndWhatItsReaderRefuses)
{
    Receipt receipt;
    receipt.session_id = "take-0001-abcdef";
    receipt.completed_at = 1'700'000'000;
    receipt.capture_policy = AudioRetention::Days7;
    receipt.root_device = 2049;
    receipt.root_inode = 77;
    // The second file carries the extremes: the largest unsigned 64-bit device number, a zero
    // length, and a negative modification time. A signed or floating-point step on the way would
    // change 18446744073709551615.
    receipt.files = { { "sessions/take-0001-abcdef.wav", 2049, 78, 4, 1'700'000'001, 5, 2049, 79 },
        { "takes/palavo_recording_42.wav", 18446744073709551615ull, 80, 0, -3, -999'999'999, 1, 0 } };
    receipt.retry_protected = true;
    std::string const golden = R"({"schema":"palavo.audio-retention.v1","session_id":"take-0001-abcdef","completed_at":1700000000,)"
                               R"("capture_policy":"7_days","root_device":2049,"root_inode":77,"files":[{"relative":"sessions/)"
                               R"(take-0001-abcdef.wav","device":2049,"inode":78,"length":4,"modified":1700000001,"modified_ns":5,)"
                               R"("parent_device":2049,"parent_inode":79},{"relative":"takes/palavo_recording_42.wav","device":)"
                               R"(18446744073709551615,"inode":80,"length":0,"modified":-3,"modified_ns":-999999999,"parent_device")"
                               R"(:1,"parent_inode":0}],"retry_protected":true})";
    EXPECT_EQ(receipt.to_json(), golden);
    // Parsing and writing again must give the same bytes, which shows that no field is lost or
    // rounded in reading.
    auto again = Receipt::parse(golden);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->to_json(), golden);

    struct Case {
        // Each replacement keeps the text valid JSON, so the refusal comes from the field rules
        // and not from the syntax. Turning "relative":"sessions/ into "relative":7,"x":"sessions/
        // parks the old string under an unknown key for this reason.
        std::string_view from;
        std::string_view to;
        std::string_view error;
    };
    // An empty error: read (a key no field holds is passed over).
    Case const cases[] = {
        { R"("relative":"sessions/)", R"("relative":7,"x":"sessions/)", "files: relative: invalid type: integer, expected a string" },
        { R"("device":2049,"inode":78)", R"("inode":78)", "files: missing field `device`" },
        { R"("inode":78)", R"("inode":"78")", "files: inode: invalid type: string, expected integer for `inode`" },
        { R"("length":4)", R"("length":-4)", "files: length: invalid value: integer `-4` out of range for `length`" },
        { R"("modified":-3)", R"("modified":1.5)", "files: modified: invalid type: floating point, expected integer for `modified`" },
        { R"("modified_ns":5)", R"("modified_ns":null)", "files: modified_ns: invalid type: null, expected integer for `modified_ns`" },
        { R"("parent_inode":79})", R"("parent_inode":79,"extra":1})", "" },
        { R"("parent_inode":0})", R"("parent_inode":0,"parent_inode":0})", "duplicate field `parent_inode`" },
        { R"("files":[{)", R"("files":[7,{)", "files: invalid type: integer, expected struct OwnedFile" },
        { R"("7_days")", R"("7 days")", "capture_policy" },
        { R"("7_days")", R"(7)", "capture_policy: invalid type: integer, expected a string" },
        { R"(.v1")", R"(.v2")", "schema" },
        { R"("schema":"palavo.audio-retention.v1",)", "", "missing field `schema`" },
        { R"("session_id":"take-0001-abcdef")", R"("session_id":null)", "session_id: invalid type: null, expected a string" },
        { R"("completed_at":1700000000)", R"("completed_at":-1)", "completed_at: invalid value: integer `-1` out of range for `completed_at`" },
        { R"("root_inode":77)", R"("root_inode":true)", "root_inode: invalid type: boolean, expected integer for `root_inode`" },
        { R"("retry_protected":true)", R"("retry_protected":"yes")", "retry_protected: invalid type: string, expected a boolean" },
        { R"(,"retry_protected":true)", "", "missing field `retry_protected`" },
        { R"("files":[{)", R"("files":[[],{)", "files: invalid type: sequence, expected struct OwnedFile" },
        { R"("retry_protected":true)", R"("retry_protected":true,"later":{})", "" },
    };
    for (auto const& c : cases) {
        auto parsed = Receipt::parse(palavo::testing::replaced(golden, c.from, c.to));
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.to;
            continue;
        }
        ASSERT_FALSE(parsed) << c.to;
        EXPECT_EQ(parsed.error().to_string(), c.error) << c.to;
        // Only the changed schema version counts as unsupported; the other refusals, even a
        // missing schema, count as corrupt.
        EXPECT_EQ(parsed.error().kind(), c.to == R"(.v2")" ? ErrorKind::unsupported : ErrorKind::corrupt) << c.to;
    }
}

// Follows a capture from begin through record to finish, then repeats it with the same id, with no
// audio, and with no runtime.
TEST(AudioRetention, CaptureLeaseRecordsAndWritesOneReceipt)
{
    Store s;
    // Must be set before finish_capture, which writes no receipt when there is no runtime, as the
    // end of this test shows. With the inline one the receipt can be read as soon as the call
    // returns.
    set_current_runtime(std::make_shared<InlineRuntime>());
    set_retention_source(forever);
    // "short" has 5 characters, under the minimum of 8.
    EXPECT_EQ(begin_capture(s.root, "short", AudioRetention::Days7).error().to_string(), "unsafe audio capture id");
    ASSERT_TRUE(begin_capture(s.root, id, AudioRetention::Days7));
    EXPECT_EQ(begin_capture(s.root, id, AudioRetention::Days7).error().to_string(), "duplicate audio capture lease");

    auto session = s.wav("sessions/" + id + ".wav");
    auto take = s.wav("takes/palavo_recording_42.wav");
    s.wav("takes/other.wav");
    s.wav("sessions/other-0001-abcdef.wav");
    // The link has an admitted name and points at an admitted take, so the name check lets it
    // through and the refusal has to come from opening it.
    fs::create_symlink(take, s.root / "takes" / "palavo_recording_7.wav");
    s.wav("outside.wav");
    auto lease = capture(s.root, id);
    ASSERT_TRUE(lease);
    // Three stages of refusal: outside the root, inside it under a name that is not admitted, and
    // admitted by name but not openable as a plain file.
    struct Refused {
        fs::path path;
        char const* error;
    } refused[] = {
        { s.dir / "outside.wav", "external audio is not owned" },
        { s.root / "takes" / "other.wav", "unadmitted audio path" },
        { s.root / "sessions" / "other-0001-abcdef.wav", "unadmitted audio path" },
        { s.root / "takes" / "palavo_recording_7.wav", "open palavo_recording_7.wav" },
    };
    for (auto const& r : refused) {
        auto recorded = lease->record({ r.path }, false);
        ASSERT_FALSE(recorded) << r.path;
        EXPECT_EQ(recorded.error().message(), r.error);
    }
    // Records both files while the session WAV is still 4 bytes long. The later record call for
    // the same path adds no second entry, so the receipt ends with two files and the old length.
    ASSERT_TRUE(lease->record({ session, take }, false));
    palavo::testing::write_file(session, "RIFF and more"); // a later recording keeps the first status
    // Passing true once is enough to protect the whole receipt, although the earlier call passed
    // false.
    ASSERT_TRUE(lease->record({ session }, true));

    // While the capture is open, the root is in use.
    auto busy = maintain(s.root, AudioRetention::Hours24, 1'000'000'000);
    ASSERT_TRUE(busy);
    // The pass gives way with a deferral instead of an error, so callers can simply try again
    // later.
    EXPECT_EQ(busy->deferred, 1u);

    // Let go of the test's own handle before finishing the capture.
    lease.reset();
    finish_capture(s.root, id);
    auto text = palavo::testing::read_file(s.root / "sessions" / (id + ".audio-retention.json"));
    auto receipt = Receipt::parse(text);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(text.starts_with(R"({"schema":"palavo.audio-retention.v1","session_id":"take-0001-abcdef","completed_at":)")) << text;
    EXPECT_NE(text.find(R"("capture_policy":"7_days","root_device":)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(,"retry_protected":true})"));
    ASSERT_EQ(receipt->files.size(), 2u);
    EXPECT_EQ(receipt->files[0].relative, "sessions/" + id + ".wav");
    // 4 is the size of "RIFF" from the first record, not of the longer text written over it.
    EXPECT_EQ(receipt->files[0].length, 4u);
    EXPECT_EQ(receipt->files[1].relative, "takes/palavo_recording_42.wav");

    // The same id again gets no second receipt; an empty capture writes none.
    ASSERT_TRUE(begin_capture(s.root, id, AudioRetention::Off));
    ASSERT_TRUE(capture(s.root, id)->record({ take }, false));
    finish_capture(s.root, id);
    // The second capture had another policy and another file list, so identical text proves the
    // first receipt was not replaced or merged.
    EXPECT_EQ(palavo::testing::read_file(s.root / "sessions" / (id + ".audio-retention.json")), text);
    ASSERT_TRUE(begin_capture(s.root, "empty-capture-1", AudioRetention::Off));
    finish_capture(s.root, "empty-capture-1");
    EXPECT_FALSE(fs::exists(s.root / "sessions" / "empty-capture-1.audio-retention.json"));

    // Without a runtime nothing is written and the audio stays.
    set_current_runtime(nullptr);
    ASSERT_TRUE(begin_capture(s.root, "no-runtime-1", AudioRetention::Off));
    auto other = s.wav("sessions/no-runtime-1.wav");
    ASSERT_TRUE(capture(s.root, "no-runtime-1")->record({ other }, false));
    finish_capture(s.root, "no-runtime-1");
    EXPECT_FALSE(fs::exists(s.root / "sessions" / "no-runtime-1.audio-retention.json"));
    // Clears the process-wide source again so that it does not reach into later tests.
    set_retention_source(nullptr);
}

// Shows how the current setting, the policy stored in the receipt and the age combine to decide
// expiry.
TEST(AudioRetention, ExpiryByAgeAndPolicy)
{
    // A timed setting overrides the receipt's own: with Days7 set and Days30 stored, 604799
    // seconds is kept and 604800 (7 * 86400) expires. Setting Off does not reach back to takes
    // stored under Days30, yet a stored Off expires even when the setting is Forever. Retry
    // protection and a completion time in the future both win over a stored Off.
    struct Case {
        char const* name;
        AudioRetention setting;
        AudioRetention own;
        std::int64_t age;
        bool retry;
        bool expired;
    } cases[] = {
        { "7 days less a second", AudioRetention::Days7, AudioRetention::Days30, 604799, false, false },
        { "7 days", AudioRetention::Days7, AudioRetention::Days30, 604800, false, true },
        { "forever keeps", AudioRetention::Forever, AudioRetention::Days30, 100 * day, false, false },
        { "off keeps old takes", AudioRetention::Off, AudioRetention::Days30, 100 * day, false, false },
        { "own off expires at once", AudioRetention::Forever, AudioRetention::Off, 1, false, true },
        { "retry protected", AudioRetention::Hours24, AudioRetention::Off, 100 * day, true, false },
        { "completed in the future", AudioRetention::Hours24, AudioRetention::Off, -5, false, false },
    };
    std::int64_t const now = 2'000'000'000;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        s.wav("sessions/" + id + ".wav");
        s.wav("transcriptions/2026-12-16/123456_x_raw.m4a");
        s.wav("transcriptions/2026-12-16/123456_x_raw.txt", "text stays");
        // An alias to the session's WAV. It has to go together with the audio, or it would be left
        // dangling.
        fs::create_symlink("sessions/" + id + ".wav", s.root / "last_session.wav");
        auto r = s.receipt({ "sessions/" + id + ".wav", "transcriptions/2026-12-16/123456_x_raw.m4a" },
            static_cast<std::uint64_t>(now - c.age), c.own);
        r.retry_protected = c.retry;
        s.put(r);
        auto report = maintain(s.root, c.setting, now);
        ASSERT_TRUE(report) << report.error().to_string();
        // The streamed failures[0] is evaluated only when the check fails, that is, when the list
        // has an entry, so an empty list is never indexed.
        EXPECT_TRUE(report->failures.empty()) << report->failures[0];
        EXPECT_EQ(report->examined, 1u);
        EXPECT_EQ(report->expired, c.expired ? 1u : 0u);
        // Audio that is not yet due is counted as deferred, the same counter that a busy root
        // uses.
        EXPECT_EQ(report->deferred, c.expired ? 0u : 1u);
        EXPECT_EQ(fs::exists(s.root / "sessions" / (id + ".wav")), !c.expired);
        EXPECT_EQ(fs::is_symlink(s.root / "last_session.wav"), !c.expired);
        EXPECT_EQ(fs::exists(s.root / "transcriptions/2026-12-16/123456_x_raw.m4a"), !c.expired);
        EXPECT_TRUE(fs::exists(s.root / "transcriptions/2026-12-16/123456_x_raw.txt"));
        // Kept means the WAV and its receipt. Expired means neither, so the receipt goes once its
        // audio is gone.
        EXPECT_EQ(s.session_names().size(), c.expired ? 0u : 2u);
    }
}

// Makes every receipt old enough to expire, so that only the doubt about it can be what keeps the
// audio.
TEST(AudioRetention, DoubtKeepsTheAudio)
{
    std::int64_t const now = 2'000'000'000;
    auto const old = static_cast<std::uint64_t>(now - 40 * day);
    // A replaced WAV: reported, kept, retried.
    {
        Store s;
        auto wav = s.wav("sessions/" + id + ".wav");
        // Written before the swap, so it holds the identity of the first file. The new one has 5
        // bytes instead of 4, and deleting by name alone would destroy audio the receipt never
        // described.
        s.put(s.receipt({ "sessions/" + id + ".wav" }, old));
        fs::remove(wav);
        s.wav("sessions/" + id + ".wav", "other");
        auto report = maintain(s.root, AudioRetention::Days30, now);
        ASSERT_TRUE(report);
        ASSERT_EQ(report->failures.size(), 1u);
        EXPECT_EQ(report->failures[0], id + ".audio-retention.json: audio object changed; preserving retry evidence");
        EXPECT_TRUE(fs::exists(wav));
    }
    // Refused receipts are quarantined, then dropped after seven days; audio stays throughout.
    struct Bad {
        char const* name;
        // Returns the receipt's text, or puts something in its place itself and returns an empty
        // string. The lambdas can read old without capturing it because it is a constant integer
        // passed by value; making it a runtime value would stop them compiling.
        std::function<std::string(Store&)> write;
        char const* reason;
    } bad[] = {
        { "17 files", [](Store& s) {
             // The same admitted path 17 times, so that the number of entries is what gets
             // refused. The reasons in this table tell the stages apart: "invalid" for the file as
             // an object (size or type), "malformed" for its JSON, "unadmitted" for what it says.
             std::vector<std::string> files(17, "sessions/" + id + ".wav");
             return s.receipt(files, old).to_json(); }, "unadmitted audio receipt" },
        { "another session", [](Store& s) { return s.receipt({}, old, AudioRetention::Days30, "take-0002-abcdef").to_json(); },
            "unadmitted audio receipt" },
        { "another root", [](Store& s) { auto r = s.receipt({}, old); r.root_inode += 1; return r.to_json(); }, "unadmitted audio receipt" },
        { "65,537 bytes", [](Store&) { return std::string(65537, ' '); }, "invalid audio receipt" },
        { "bad JSON", [](Store&) { return std::string("{\"schema\":"); }, "malformed audio receipt" },
        { "unowned audio", [](Store& s) { auto r = s.receipt({ "sessions/" + id + ".wav" }, old); r.files[0].relative = "takes/other.wav"; return r.to_json(); },
            "receipt includes unowned audio" },
    };
    // A FIFO or a link in a receipt's place is refused the same way (the link's target is left alone).
    auto const special = [](Store& s, char const* kind) {
        auto path = s.root / "sessions" / (id + ".audio-retention.json");
        if (std::string_view(kind) == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, so the pass must
            // refuse it without hanging. No writer ever comes here.
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            // The target is a well-formed receipt outside the root, so following the link would
            // find nothing wrong with it. The refusal has to be for the link.
            palavo::testing::write_file(s.dir / "target.json", s.receipt({}, old).to_json());
            fs::create_symlink(s.dir / "target.json", path);
        }
        return std::string();
    };
    std::vector<Bad> table(std::begin(bad), std::end(bad));
    table.push_back({ "FIFO", [&](Store& s) { return special(s, "fifo"); }, "invalid audio receipt" });
    table.push_back({ "link", [&](Store& s) { return special(s, "link"); }, "invalid audio receipt" });
    for (auto const& b : table) {
        SCOPED_TRACE(b.name);
        Store s;
        auto wav = s.wav("sessions/" + id + ".wav");
        auto placed = b.write(s);
        // symlink_status looks at the entry itself, not through it. Writing regardless would go
        // through the link into its target, or block on the FIFO.
        if (!fs::exists(fs::symlink_status(s.root / "sessions" / (id + ".audio-retention.json"))))
            palavo::testing::write_file(s.root / "sessions" / (id + ".audio-retention.json"), placed);
        auto report = maintain(s.root, AudioRetention::Hours24, now);
        ASSERT_TRUE(report);
        ASSERT_EQ(report->failures.size(), 1u);
        EXPECT_EQ(report->failures[0], fmt::format("{}.audio-retention.json: {}; receipt quarantined for seven days; audio preserved", id, b.reason));
        auto names = s.session_names();
        ASSERT_EQ(names.size(), 2u);
        // The quarantine time is part of the new name, and the later passes measure the seven days
        // from it: still there at now + 604799, gone at now + 604800.
        EXPECT_TRUE(names[0].starts_with(fmt::format(".refused-{}-", now))) << names[0];
        EXPECT_TRUE(names[0].ends_with("-" + id + ".audio-retention.json"));
        auto later = maintain(s.root, AudioRetention::Hours24, now + 604799);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->deferred, 1u);
        auto gone = maintain(s.root, AudioRetention::Hours24, now + 604800);
        ASSERT_TRUE(gone);
        // Only the refused receipt is dropped; the WAV stays behind without one.
        EXPECT_EQ(s.session_names(), std::vector<std::string> { id + ".wav" });
        EXPECT_TRUE(fs::exists(wav));
        if (std::string_view(b.name) == "link") {
            EXPECT_TRUE(fs::exists(s.dir / "target.json"));
        }
    }
}

// Resumes a deletion that stopped halfway, and checks that an alias to some other session's audio
// survives it.
TEST(AudioRetention, AliasesAndInterruptedDeletions)
{
    std::int64_t const now = 2'000'000'000;
    Store s;
    s.wav("sessions/" + id + ".wav");
    auto other = s.wav("sessions/take-0002-abcdef.wav");
    fs::create_symlink("sessions/take-0002-abcdef.wav", s.root / "last_session.wav");
    // Must come before the rename, since the identity is read through the original name. A rename
    // within the folder keeps inode, size and modification time, so the staged file still matches
    // the receipt.
    auto r = s.receipt({ "sessions/" + id + ".wav" }, static_cast<std::uint64_t>(now - 2 * day));
    s.put(r);
    // A deletion interrupted after the rename leaves the staged name.
    fs::rename(s.root / "sessions" / (id + ".wav"), s.root / "sessions" / (".expiry-" + id + ".wav.tmp"));
    auto report = maintain(s.root, AudioRetention::Hours24, now);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->failures.empty()) << report->failures[0];
    EXPECT_EQ(report->expired, 1u);
    // Both the staged file and the receipt are gone, so the interrupted deletion was completed and
    // not just reported.
    EXPECT_EQ(s.session_names(), std::vector<std::string> { "take-0002-abcdef.wav" });
    EXPECT_TRUE(fs::is_symlink(s.root / "last_session.wav")); // points at another session
    EXPECT_TRUE(fs::exists(other));
}

// A second process holds a read lease on the root, and the pass must step back even though the
// receipt is due: it was completed at second 1 under Off.
TEST(AudioRetention, ALeaseHeldElsewhereDefersThePass)
{
    Store s;
    s.wav("sessions/" + id + ".wav");
    s.put(s.receipt({ "sessions/" + id + ".wav" }, 1, AudioRetention::Off));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        // Has to stay in scope through pause, because the lease lasts only as long as this object
        // and its process.
        auto lease = audio::AudioReadLease::acquire_existing(s.root);
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    // Blocks until the child has got past acquiring its lease. Without it maintain could run first
    // and expire the audio.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto report = maintain(s.root, AudioRetention::Hours24, 2'000'000'000);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->deferred, 1u);
    // Nothing was examined, so the pass gave up before looking at a single receipt.
    EXPECT_EQ(report->examined, 0u);
    EXPECT_EQ(s.session_names().size(), 2u);
    // The holder has been reaped by now and its locks went with it, so the same call with the same
    // time succeeds.
    auto after = maintain(s.root, AudioRetention::Hours24, 2'000'000'000);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->expired, 1u);
}

// One pass looks at no more than 128 receipts and the next continues where it stopped. For 300
// receipts three passes suffice, as 3 * 128 = 384.
TEST(AudioRetention, PassesWalkTheFolderInBoundedSteps)
{
    Store s;
    // The receipts list no files, and at time 1000 under Forever none is due, so the folder stays
    // the same size between passes.
    for (int i = 0; i < 300; ++i)
        palavo::testing::write_file(s.root / "sessions" / fmt::format("take-{:04}-abcdef.audio-retention.json", i),
            s.receipt({}, 5, AudioRetention::Days30, fmt::format("take-{:04}-abcdef", i)).to_json());
    std::uint64_t examined = 0;
    for (int pass = 0; pass < 3; ++pass) {
        auto report = maintain(s.root, AudioRetention::Forever, 1000);
        ASSERT_TRUE(report);
        EXPECT_LE(report->examined, 128u);
        examined += report->examined;
    }
    // An exact sum means that no receipt was skipped or seen twice across the three passes.
    EXPECT_EQ(examined, 300u);
    auto fourth = maintain(s.root, AudioRetention::Forever, 1000);
    ASSERT_TRUE(fourth);
    EXPECT_GT(fourth->examined, 100u); // from the top again
}

// Uses the flock tool as a separate process to show that the hold on the root is a file lock
// others can see, not just a flag in memory.
TEST(AudioRetention, OpenCaptureHoldsTheRootAgainstOtherProcesses)
{
    Store s;
    ASSERT_TRUE(begin_capture(s.root, "open-capture-1", AudioRetention::Days7));
    // -n makes it fail at once instead of waiting, and -x asks for an exclusive lock, which even a
    // shared holder blocks.
    auto busy = palavo::testing::run_process({ "flock", "-n", "-x", s.root.string(), "true" });
    EXPECT_NE(busy.status, 0);
    // Without a runtime no receipt can be written, but finishing must still release the root.
    set_current_runtime(nullptr);
    finish_capture(s.root, "open-capture-1");
    auto free = palavo::testing::run_process({ "flock", "-n", "-x", s.root.string(), "true" });
    EXPECT_EQ(free.status, 0);
}

// A staged name alone is no proof that the file is the recorded audio; its identity has to match
// the receipt as well.
TEST(AudioRetention, AStagedLeftoverIsRemovedOnlyWhenItsIdentityMatches)
{
    std::int64_t const now = 2'000'000'000;
    Store s;
    s.wav("sessions/" + id + ".wav");
    s.put(s.receipt({ "sessions/" + id + ".wav" }, static_cast<std::uint64_t>(now - 2 * day)));
    // Another file under the staged name: not the recorded audio.
    fs::remove(s.root / "sessions" / (id + ".wav"));
    s.wav("sessions/.expiry-" + id + ".wav.tmp", "something else");
    auto report = maintain(s.root, AudioRetention::Hours24, now);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(report->failures[0], id + ".audio-retention.json: audio object changed; preserving retry evidence");
    EXPECT_TRUE(fs::exists(s.root / "sessions" / (".expiry-" + id + ".wav.tmp")));
    // The receipt stays next to the foreign file, so a later pass can try again.
    EXPECT_TRUE(fs::exists(s.root / "sessions" / (id + ".audio-retention.json")));
}

// Staged archive entries carry their writer's process id, and that id decides whether they are
// abandoned.
TEST(AudioRetention, FirstPassRemovesStagedEntriesOfWritersThatNoLongerRun)
{
    Store s;
    palavo::testing::ScopedEnv tmpdir("TMPDIR", (s.dir / "tmp").string());
    fs::create_directories(s.dir / "tmp");
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    // Reaping matters: until then the ended child still occupies its process id and would look
    // like a running writer.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // Hides the file-wide day constant within this test; here it is a folder.
    auto day = s.root / "transcriptions" / "2026-12-16";
    fs::create_directories(day);
    auto dead = day / fmt::format(".archive-{}-0.tmp", gone);
    auto ours = day / fmt::format(".archive-{}-0.tmp", ::getpid());
    // Has no number where the process id belongs, so its writer cannot be shown to be gone and the
    // entry stays.
    auto odd = day / ".archive-x-0.tmp";
    for (auto const& path : { dead, ours, odd })
        palavo::testing::write_file(path, "partial");
    ASSERT_TRUE(maintain(s.root, AudioRetention::Forever, 2'000'000'000));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(odd));
}

// Covers what a killed stop can leave behind: takes without a receipt, spare links to audio, and
// half-written receipts.
TEST(AudioRetention, FirstPassPutsStrandedTakesUnderTheSettingAndSweepsStopLeftovers)
{
    std::int64_t const now = 2'000'000'000;
    for (auto setting : { AudioRetention::Off, AudioRetention::Forever }) {
        SCOPED_TRACE(config::as_str(setting));
        Store s;
        // A settled take keeps its receipt; a stop killed in its grace left the other bare.
        s.wav("takes/palavo_recording_1.wav");
        // Ten seconds old under Days30, so neither setting in the loop expires it. This shows that
        // Off hits only the take that had no receipt.
        s.put(s.receipt({ "takes/palavo_recording_1.wav" }, static_cast<std::uint64_t>(now - 10)));
        auto const stranded = s.wav("takes/palavo_recording_2.wav");
        auto const link = s.root / "sessions" / ".retain-0b1c.tmp";
        // A second name for the stranded take's data. Removing it loses nothing, while the next
        // file has the same kind of name but no other link to its content.
        fs::create_hard_link(stranded, link);
        auto const only_copy = s.wav("sessions/.retain-9f9f.tmp");
        auto const receipt_temp = s.wav("sessions/.retention-77aa.tmp", "{");
        // Two passes, so that a receipt written for the stranded take in the first can be acted on
        // by the second at the latest.
        for (int pass = 0; pass < 2; ++pass)
            ASSERT_TRUE(maintain(s.root, setting, now));
        EXPECT_TRUE(fs::exists(s.root / "takes/palavo_recording_1.wav"));
        EXPECT_EQ(fs::exists(stranded), setting != AudioRetention::Off);
        EXPECT_EQ(fs::exists(s.root / "sessions" / "recovered-2.audio-retention.json"), setting != AudioRetention::Off);
        EXPECT_FALSE(fs::exists(link));
        EXPECT_TRUE(fs::exists(only_copy)) << "the only copy of some audio stays";
        EXPECT_FALSE(fs::exists(receipt_temp));
    }
}

// Recovers a take whose capture died but had left a link from session to take, so its text can be
// fetched by session id. A take without such a note gets only a receipt under a recovered- name.
TEST(AudioRetention, AStrandedTakeItsCaptureNotedIsArchivedWithItsSessionsText)
{
    for (auto setting : { AudioRetention::Off, AudioRetention::Forever }) {
        SCOPED_TRACE(config::as_str(setting));
        Store s;
        fs::create_directories(s.dir / "tmp");
        palavo::testing::ScopedEnv tmpdir("TMPDIR", (s.dir / "tmp").string());
        auto const take = s.root / "takes" / "palavo_recording_3.wav";
        fs::create_directories(take.parent_path());
        // Real samples this time, a tenth of a second (1600 at 16000 Hz), because this take is
        // archived and not just moved or deleted.
        ASSERT_TRUE(audio::write_wav_i16(take, std::vector<std::int16_t>(1600, 1200), 16000));
        auto const unnoted = s.wav("takes/palavo_recording_4.wav");
        // The capture notes its take, then its process dies without letting go.
        pid_t killed = ::fork();
        ASSERT_GE(killed, 0);
        if (killed == 0) {
            // Runs in the child, so the parent holds no capture for this id in memory. _exit skips
            // destructors, so nothing finishes the capture and the child does not delete the
            // parent's temporary folder.
            bool const noted = begin_capture(s.root, id, setting) && capture(s.root, id)->note_take(take);
            ::_exit(noted ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(killed, &status, 0), killed);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The note outlives the process as a link on disk, and it is all that recovery has to tie
        // the take to its session.
        ASSERT_TRUE(fs::is_symlink(s.root / "sessions" / (".take-" + id + ".link")));

        std::vector<std::string> asked;
        auto recovered = recover_interrupted_stops(s.root, setting, [&](std::string const& session) -> std::optional<std::string> {
            asked.push_back(session);
            return std::string("hello there");
        });
        ASSERT_TRUE(recovered);
        EXPECT_TRUE(*recovered);
        // Asked once, and only for the noted session; the take without a note has no session to
        // ask about.
        EXPECT_EQ(asked, std::vector<std::string> { id });
        auto text = palavo::testing::read_file(s.root / "sessions" / (id + ".audio-retention.json"));
        auto receipt = Receipt::parse(text);
        ASSERT_TRUE(receipt) << text;
        ASSERT_EQ(receipt->files.size(), 2u);
        EXPECT_EQ(receipt->files[0].relative, "takes/palavo_recording_3.wav");
        fs::path const archived = s.root / receipt->files[1].relative;
        // The text becomes part of the archive's name: "hello there" turns into hello-there. The
        // extension is read back from the path instead of being assumed, and the transcript shares
        // the stem.
        EXPECT_TRUE(archived.filename().string().ends_with("_hello-there_raw" + archived.extension().string())) << archived;
        auto transcript = archived;
        transcript.replace_extension("txt");
        EXPECT_EQ(palavo::testing::read_file(transcript), "hello there");
        EXPECT_TRUE(fs::exists(s.root / "sessions" / "recovered-4.audio-retention.json"));
        // Looks at the link itself, so a note left dangling would still be caught.
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.root / "sessions" / (".take-" + id + ".link"))));

        // The setting then treats it as every settled take: "off" keeps the text only.
        for (int pass = 0; pass < 2; ++pass)
            ASSERT_TRUE(maintain(s.root, setting, std::time(nullptr) + 10));
        EXPECT_EQ(fs::exists(take), setting != AudioRetention::Off);
        EXPECT_EQ(fs::exists(archived), setting != AudioRetention::Off);
        EXPECT_EQ(fs::exists(unnoted), setting != AudioRetention::Off);
        EXPECT_EQ(palavo::testing::read_file(transcript), "hello there");
    }
}
