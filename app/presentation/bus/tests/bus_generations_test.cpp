/*
 * Tests a bus stored as a chain of closed day segments plus one active file, tied together by a
 * manifest. Appends take a fake clock through hooks, rotate when the day advances, and hand the
 * closed segment to an archive thread that digests or compresses it; readers then join the pieces
 * into one logical stream. The tests kill child processes at named steps, tamper with files, swap
 * the storage probe and fork during archiving, then compare the stream with the expected rows.
 * Since archiving runs in the background, wait_for_archives comes before checks on its results.
 */
#include <palavo/presentation/bus_generations.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::presentation::generation {
namespace {

using ::palavo::testing::read_file;
using ::palavo::testing::TempDir;
using ::palavo::testing::write_file;

// Days are 24-hour steps from a fixed instant, so rotation in these tests does not depend on when
// they run.
SystemTime day_time(int day) { return from_unix_ms(1797500000000) + std::chrono::hours(24) * day; }

// The clock captures its values by copy, because the archive thread may still call it after the
// append that received these hooks has returned.
Hooks on_day(int day, std::chrono::seconds later = {})
{
    return { .clock = [=] { return day_time(day) + later; } };
}

// The shared file is held just for this call. A test that must keep one descriptor across several
// writes calls shared_bus_file itself and holds the result.
Result<void> append_to(fs::path const& bus, std::string_view bytes, Hooks const& hooks)
{
    auto file = TRY(shared_bus_file(bus));
    return append(*file, bytes, hooks);
}

// view can fail, succeed with no manifest, or succeed with one. The first two record a test
// failure and give an empty manifest, so callers assert the number of segments before they index
// into them.
Manifest manifest_of(fs::path const& bus)
{
    auto manifest = view(bus);
    EXPECT_TRUE(manifest && *manifest) << (manifest ? "no manifest" : manifest.error().to_string());
    return manifest && *manifest ? **manifest : Manifest {};
}

// The whole logical stream through a reader, in small reads.
Result<std::string> stream_of(fs::path const& bus)
{
    auto reader = TRY(Reader::open(bus));
    std::string out;
    // Seven bytes is less than the shortest row here, which is 8 bytes, so reads stop inside rows
    // and have to resume correctly, also around segment boundaries. A read of zero bytes ends the
    // stream.
    char buffer[7];
    while (auto n = TRY(reader.read(buffer)))
        out.append(buffer, n);
    return out;
}

// The segment files concatenated in manifest order.
std::string segment_files_of(Manifest const& m)
{
    std::string out;
    for (auto const& s : m.segments)
        out += read_file(s.path).substr(0, s.length);
    return out + read_file(m.active.path);
}

// A row on day 0, one on day 1 (the first day's segment closed), and the
// closed segment archived.
void rotate_once(fs::path const& bus)
{
    // These assertions return from this helper alone, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop when the setup fails.
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", on_day(1)));
    wait_for_archives(bus);
}

bool is_storage_error(Result<void> const& result)
{
    return !result && result.error().to_string().find(bus_storage_error) != std::string::npos;
}

std::vector<fs::path> files_ending(fs::path const& dir, std::string_view suffix)
{
    std::vector<fs::path> found;
    std::error_code ec;
    // The loop is written out so that each step can report through ec instead of throwing. A
    // directory that does not exist gives an empty result, which suits the checks that no
    // leftovers remain.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().ends_with(suffix))
            found.push_back(it->path());
    }
    return found;
}

TEST(BusGenerations, FirstAppendMakesTheManifestAndANewDayRotates)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    auto first = manifest_of(bus);
    EXPECT_EQ(first.root, bus);
    EXPECT_TRUE(first.segments.empty());
    EXPECT_EQ(first.active.start, 0u);
    EXPECT_EQ(first.active.day, local_day(day_time(0)));
    EXPECT_FALSE(first.pending);
    struct stat st {};
    ASSERT_EQ(::stat(manifest_path(bus).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(GenerationLease::lock_path(bus)));
    // The file holds the manifest as written: compact, keys in their order.
    auto const text = read_file(manifest_path(bus));
    EXPECT_TRUE(text.starts_with("{\"schema\":\"palavo.bus-generations.v1\",\"root\":")) << text;
    EXPECT_EQ(manifest_from_json(text).value(), *read_manifest(bus).value());

    ASSERT_TRUE(append_to(bus, "{\"a\":2}\n", on_day(0)));
    ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", on_day(1)));
    wait_for_archives(bus);
    auto m = manifest_of(bus);
    ASSERT_EQ(m.segments.size(), 1u);
    auto const& closed = m.segments[0];
    // Both day-0 rows are 8 bytes long, so the closed segment holds 16. The active file then
    // starts at logical offset 16, although its own bytes begin at 0.
    EXPECT_EQ(closed.length, 16u);
    // The closed segment goes into the folder of the day it was written, under the id the file
    // already had while it was active.
    EXPECT_EQ(closed.path, events_directory(bus) / local_day(day_time(0)) / (first.active.id + ".jsonl"));
    EXPECT_EQ(read_file(closed.path), "{\"a\":1}\n{\"a\":2}\n");
    EXPECT_EQ(closed.sha256, sha256_hex("{\"a\":1}\n{\"a\":2}\n"));
    EXPECT_FALSE(closed.compressed);
    EXPECT_EQ(read_file(bus), "{\"b\":1}\n");
    EXPECT_EQ(m.active.start, 16u);
    EXPECT_EQ(m.active.day, local_day(day_time(1)));
    EXPECT_EQ(m.stream_inode, first.stream_inode); // the stream keeps its identity
    EXPECT_EQ(digest_file(closed.path).value(), std::pair(std::uint64_t(16), *closed.sha256));

    // An active file still empty on a new day rotates too.
    auto const quiet = dir.path() / "quiet.jsonl";
    auto fd = open_bus_append_file(quiet).value();
    // Calling prepare_append alone does the bookkeeping without writing a row. The first call sets
    // up the manifest for day 0, and the second closes a segment of length 0.
    ASSERT_TRUE(prepare_append(quiet, fd, on_day(0)));
    ASSERT_TRUE(prepare_append(quiet, fd, on_day(1)));
    auto q = manifest_of(quiet);
    ASSERT_EQ(q.segments.size(), 1u);
    EXPECT_EQ(q.segments[0].length, 0u);

    ASSERT_TRUE(append_to(bus, "{\"c\":1}\n", on_day(5)));
    wait_for_archives(bus);
    auto const all = manifest_of(bus);
    // Two independent routes must agree: the reader's own walk through the stream, and the files
    // joined by hand in manifest order.
    EXPECT_EQ(stream_of(bus).value(), segment_files_of(all));
    EXPECT_EQ(stream_of(bus).value(), "{\"a\":1}\n{\"a\":2}\n{\"b\":1}\n{\"c\":1}\n");
    EXPECT_TRUE(files_ending(dir.path(), ".hot").empty());
}

TEST(BusGenerations, ContentFromBeforeTheManifestIsAdoptedUndated)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    write_file(bus, "{\"old\":1}\n");
    // The existing row has no known day, so it is closed into a segment of its own before the new
    // row is written, although no day has passed in between.
    ASSERT_TRUE(append_to(bus, "{\"new\":1}\n", on_day(0)));
    wait_for_archives(bus);
    auto m = manifest_of(bus);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_FALSE(m.segments[0].day);
    EXPECT_EQ(m.segments[0].path.parent_path(), events_directory(bus) / "undated");
    EXPECT_FALSE(m.segments[0].sha256); // never archived
    EXPECT_EQ(read_file(m.segments[0].path), "{\"old\":1}\n");
    EXPECT_EQ(stream_of(bus).value(), "{\"old\":1}\n{\"new\":1}\n");

    // Without a final "\n" nothing rotates and nothing is appended.
    auto const torn = dir.path() / "torn.jsonl";
    write_file(torn, "{\"old\":1}\n{\"cut");
    // With no manifest there is no record of where the whole rows end, so the append fails and
    // leaves the bytes as they were. Once a manifest exists, a torn tail is moved aside instead,
    // as later tests show.
    EXPECT_TRUE(is_storage_error(append_to(torn, "{\"new\":1}\n", on_day(0))));
    EXPECT_EQ(read_file(torn), "{\"old\":1}\n{\"cut");
    EXPECT_FALSE(fs::exists(events_directory(torn) / "undated" / "x"));
}

TEST(BusGenerations, KilledRotationIsFinishedByTheNextAppend)
{
    for (std::string_view step : { "linked", "pending", "renamed" }) {
        SCOPED_TRACE(step);
        TempDir dir;
        auto const bus = dir.path() / "bus.jsonl";
        ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
        // The fault raises SIGKILL, which would end the test program itself, so the rotation runs
        // in a child. The child returns 3 if the step is never reached; a status of 128 + SIGKILL
        // proves that it died at the step.
        int const status = ::palavo::testing::run_in_child([&] {
            Hooks hooks = on_day(1);
            hooks.fault = [&](std::string_view at) {
                if (at == step)
                    ::raise(SIGKILL);
            };
            (void)append_to(bus, "{\"lost\":1}\n", hooks);
            return 3;
        });
        EXPECT_EQ(status, 128 + SIGKILL);
        ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", on_day(1)));
        wait_for_archives(bus);
        auto m = manifest_of(bus);
        EXPECT_FALSE(m.pending);
        ASSERT_EQ(m.segments.size(), 1u);
        // The segment holds the 8 bytes of day 0 and nothing else. The child died during the
        // rotation, before its own row was written, so the lost row must not appear in the stream
        // either.
        EXPECT_EQ(m.segments[0].length, 8u);
        EXPECT_TRUE(files_ending(dir.path(), ".hot").empty());
        EXPECT_EQ(stream_of(bus).value(), "{\"a\":1}\n{\"b\":1}\n");
        EXPECT_EQ(stream_of(bus).value(), segment_files_of(m));
    }
}

TEST(BusGenerations, StorageThatDoesNotMatchItsRecordIsRefused)
{
    struct Case {
        std::string_view name;
        std::function<void(fs::path const& bus, Manifest const& m)> tamper;
    };
    // Replaces the first match of one manifest field. Callers include the key in the searched
    // text, so the same path under another key is not hit, and leave out the closing quote, which
    // stays in place.
    auto rewrite_manifest = [](fs::path const& bus, std::string const& from, std::string const& to) {
        auto text = read_file(manifest_path(bus));
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write_file(manifest_path(bus), text);
    };
    Case const cases[] = {
        { "closed segment deleted", [](auto const&, auto const& m) { fs::remove(m.segments[0].path); } },
        { "closed segment truncated", [](auto const&, auto const& m) { fs::resize_file(m.segments[0].path, 3); } },
        { "closed segment replaced",
            [](auto const&, auto const& m) {
                // The new file has the same name, bytes and length, so comparing content would
                // accept it. The inode is what differs from the record.
                auto const bytes = read_file(m.segments[0].path);
                auto const keep = m.segments[0].path.string() + ".keep"; // the old inode stays taken
                fs::rename(m.segments[0].path, keep);
                write_file(m.segments[0].path, bytes);
            } },
        { "closed segment swapped for a symlink",
            [](auto const&, auto const& m) {
                // The link leads to the recorded inode with the recorded bytes. A check that
                // follows links would accept it, so the path itself has to be examined.
                auto const keep = m.segments[0].path.string() + ".keep";
                fs::rename(m.segments[0].path, keep);
                fs::create_symlink(keep, m.segments[0].path);
            } },
        { "closed segment swapped for a FIFO",
            [](auto const&, auto const& m) {
                fs::rename(m.segments[0].path, m.segments[0].path.string() + ".keep");
                ASSERT_EQ(::mkfifo(m.segments[0].path.c_str(), 0600), 0);
            } },
        { "manifest over 4 MiB",
            [](auto const& bus, auto const&) {
                auto text = read_file(manifest_path(bus));
                // Drops the last character, so that the closing brace can be put back after the
                // padding. The text stays well formed and is not just another torn manifest.
                text.pop_back();
                write_file(manifest_path(bus), text + ",\"pad\":\"" + std::string(manifest_read_limit, 'x') + "\"}");
            } },
        { "torn manifest",
            [](auto const& bus, auto const&) {
                auto text = read_file(manifest_path(bus));
                write_file(manifest_path(bus), text.substr(0, text.size() / 2));
            } },
        { "foreign root",
            [&](auto const& bus, auto const&) { rewrite_manifest(bus, "\"root\":\"" + bus.string(), "\"root\":\"/elsewhere/bus.jsonl"); } },
        { "dot-dot path",
            [&](auto const& bus, auto const& m) {
                auto const day = m.segments[0].path.parent_path();
                // Going up from the day folder and back into it names the very same file. The
                // refusal must come from how the path is spelled, not from what it leads to.
                auto const sneaky = (day / ".." / day.filename() / m.segments[0].path.filename()).string();
                rewrite_manifest(bus, "\"path\":\"" + m.segments[0].path.string(), "\"path\":\"" + sneaky);
            } },
        { "segment outside the events directory",
            [&](auto const& bus, auto const& m) {
                auto const outside = bus.parent_path() / "outside.jsonl";
                // A hard link shares the inode and the bytes with the recorded segment, which
                // leaves its place outside the events directory as the difference.
                fs::create_hard_link(m.segments[0].path, outside);
                rewrite_manifest(bus, "\"path\":\"" + m.segments[0].path.string(), "\"path\":\"" + outside.string());
            } },
        { "bus file deleted", [](auto const& bus, auto const&) { fs::remove(bus); } },
        { "manifest a FIFO",
            [](auto const& bus, auto const&) {
                fs::remove(manifest_path(bus));
                ASSERT_EQ(::mkfifo(manifest_path(bus).c_str(), 0600), 0);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const bus = dir.path() / "bus.jsonl";
        ASSERT_NO_FATAL_FAILURE(rotate_once(bus));
        auto const m = manifest_of(bus);
        ASSERT_EQ(m.segments.size(), 1u);
        c.tamper(bus, m);
        // Taken after the tampering, since one case deletes the bus file. In that case the append
        // must fail without creating a new one.
        auto const existed = fs::exists(bus);
        auto const before = existed ? read_file(bus) : std::string();
        // The active file already belongs to day 1, so no rotation is due. An ordinary append must
        // notice the damage too, even when it lies in a closed segment.
        EXPECT_TRUE(is_storage_error(append_to(bus, "{\"c\":1}\n", on_day(1))));
        // Nothing appended, and a missing bus file is not made anew.
        EXPECT_EQ(fs::exists(bus), existed);
        EXPECT_EQ(fs::exists(bus) ? read_file(bus) : std::string(), before);
        auto const viewed = view(bus);
        EXPECT_TRUE(!viewed && viewed.error().to_string().find(bus_storage_error) != std::string::npos);
        auto const reader = Reader::open(bus);
        EXPECT_TRUE(!reader && reader.error().to_string().find(bus_storage_error) != std::string::npos);
    }
}

// The Linux probe with the device numbers shifted, a chosen volume UUID and,
// when asked, a compressor that copies the file and marks the copy.
class FakeProbe final : public StorageProbe {
public:
    // Added to the device number in each metadata result, which imitates a remount: inodes, sizes
    // and contents stay real and just the device differs.
    std::uint64_t dev_shift { 0 };
    std::optional<std::string> uuid { "7d1c0a4e-0000-4000-8000-000000000001" };
    bool compresses { false };

    Result<FileMeta> metadata(fs::path const& path) override { return shifted(m_linux->metadata(path)); }
    Result<FileMeta> metadata(int fd) override { return shifted(m_linux->metadata(fd)); }
    std::optional<std::string> volume_uuid(int) override { return uuid; }
    std::optional<double> boot; // none: the kernel's
    std::optional<double> boot_time() override { return boot ? boot : m_linux->boot_time(); }
    // A result of false means that no copy was made, which is not an error. When a copy is made,
    // its path is remembered only after the write succeeded, so compressed() does not report a
    // file that failed halfway.
    Result<bool> make_compressed_copy(fs::path const& source, fs::path const& target) override
    {
        if (!compresses)
            return false;
        TRY(write_new_file(target, TRY(read_file_bounded(source, 1 << 20)), 0600));
        m_compressed.push_back(target);
        return true;
    }
    bool compressed(fs::path const& path) override { return std::ranges::find(m_compressed, path) != m_compressed.end(); }

private:
    Result<FileMeta> shifted(Result<FileMeta> meta) const
    {
        if (meta)
            meta->dev += dev_shift;
        return meta;
    }
    std::shared_ptr<StorageProbe> m_linux = linux_storage_probe();
    std::vector<fs::path> m_compressed;
};

// Swaps the storage probe for the length of a scope. The installer returns the probe it replaced,
// and the destructor puts that one back, so a fake does not leak into later tests even when an
// assertion leaves the test early.
struct ProbeInstalled {
    explicit ProbeInstalled(std::shared_ptr<StorageProbe> probe)
        : previous(install_storage_probe(std::move(probe)))
    {
    }
    ~ProbeInstalled() { install_storage_probe(previous); }
    std::shared_ptr<StorageProbe> previous;
};

TEST(BusGenerations, ANewDeviceNumberIsRecoveredOnlyOnTheSameVolume)
{
    auto log = ::palavo::testing::log_capture("info");
    auto probe = std::make_shared<FakeProbe>();
    ProbeInstalled installed(probe);
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_NO_FATAL_FAILURE(rotate_once(bus));
    auto const before = manifest_of(bus);
    EXPECT_EQ(before.volume_uuid, probe->uuid);

    probe->dev_shift = 5; // remounted: same files, another device number
    log->clear();
    // No append has happened since the shift, so opening a reader must do the recovery by itself,
    // and it logs this once.
    auto const reader = Reader::open(bus); // a reader rebinds too
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(log->count("bus storage device number recovered; logical stream identity retained"), 1u);
    // The identity keeps the device number with which the stream began, while the segment records
    // move to the new one. A reader can thus tell that it is still the same stream.
    EXPECT_EQ(reader->identity(), (StreamIdentity { before.stream_dev, before.stream_inode }));
    ASSERT_TRUE(append_to(bus, "{\"c\":1}\n", on_day(1)));
    auto const after = manifest_of(bus);
    EXPECT_EQ(after.stream_id, before.stream_id);
    EXPECT_EQ(after.segments[0].dev, before.segments[0].dev + 5);
    EXPECT_EQ(stream_of(bus).value(), "{\"a\":1}\n{\"b\":1}\n{\"c\":1}\n");

    // The device number changes again, but now the volume UUID differs from the recorded one. The
    // files may look the same, yet the append is refused and the bus keeps its two rows.
    probe->dev_shift = 9;
    probe->uuid = "7d1c0a4e-0000-4000-8000-000000000002"; // another volume
    EXPECT_TRUE(is_storage_error(append_to(bus, "{\"d\":1}\n", on_day(1))));
    EXPECT_EQ(read_file(bus), "{\"b\":1}\n{\"c\":1}\n");
    EXPECT_EQ(recover_device_number(bus).error().to_string().find(bus_storage_error), 0u);
}

TEST(BusGenerations, WithoutAVolumeUuidOnlyFilesFromBeforeTheBootAreRebound)
{
    auto probe = std::make_shared<FakeProbe>();
    ProbeInstalled installed(probe);
    // Cleared before the first append, so that the manifest is written without a volume UUID and
    // recovery has to rely on creation and boot times.
    probe->uuid.reset(); // the volume had no known UUID when the stream began
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_NO_FATAL_FAILURE(rotate_once(bus));
    auto const before = manifest_of(bus);
    ASSERT_FALSE(before.volume_uuid);
    // The comparison with the boot time needs a creation time. Without one the rest of the test
    // has nothing to work with, so it is skipped rather than failed.
    if (!before.stream_birthtime)
        GTEST_SKIP() << "this file system keeps no creation time";
    auto const now = double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    probe->dev_shift = 3;
    probe->uuid = "7d1c0a4e-0000-4000-8000-000000000003";
    // A new device number is expected after a reboot, so the files must be older than the boot.
    // With a boot one hour before now they are younger, and the append is refused; with a boot one
    // hour ahead they are older, and the same append succeeds.
    probe->boot = now - 3600; // booted before the files were made: not proof
    EXPECT_TRUE(is_storage_error(append_to(bus, "{\"c\":1}\n", on_day(1))));
    probe->boot = now + 3600; // the files predate this boot
    ASSERT_TRUE(append_to(bus, "{\"c\":1}\n", on_day(1)));
    auto const after = manifest_of(bus);
    // The successful recovery also records the UUID that is known by now, so the manifest no
    // longer lacks one.
    EXPECT_EQ(after.volume_uuid, probe->uuid);
    EXPECT_EQ(after.active.dev, before.active.dev + 3);
    EXPECT_EQ(stream_of(bus).value(), "{\"a\":1}\n{\"b\":1}\n{\"c\":1}\n");
}

TEST(BusGenerations, AFullDiskInsideARotationLeavesItForTheNextAppend)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    auto const manifest_size = fs::file_size(manifest_path(bus));
    auto const active_id = manifest_of(bus).active.id;
    // The limit is set in a child, because it applies to the whole process and a lowered hard
    // limit cannot be raised again without privileges. SIGXFSZ is ignored so that a write over the
    // limit returns an error instead of ending the child.
    int const status = ::palavo::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Room for the rows, not for a manifest that records a closed segment.
        struct rlimit limit { manifest_size + 100, manifest_size + 100 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto failed = append_to(bus, "{\"lost\":1}\n", on_day(1));
        // The values are turned round on purpose: an append that succeeds gives 3, and the
        // expected failure gives 0.
        return failed ? 3 : 0; // the append must report the failure
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(bus), "{\"a\":1}\n");
    EXPECT_TRUE(files_ending(dir.path(), ".tmp").empty()); // no half manifest
    // The rotation stopped after its link, at the manifest that would record it.
    EXPECT_TRUE(fs::exists(events_directory(bus) / local_day(day_time(0)) / (active_id + ".jsonl")));
    // The segment link exists, but the manifest still describes the state before the rotation. The
    // next append must accept the link it finds and finish with one segment, not two.
    EXPECT_FALSE(manifest_of(bus).pending);
    ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", on_day(1)));
    wait_for_archives(bus);
    auto const m = manifest_of(bus);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_TRUE(files_ending(dir.path(), ".hot").empty());
    EXPECT_EQ(stream_of(bus).value(), "{\"a\":1}\n{\"b\":1}\n");
}

TEST(BusGenerations, ACompressedCopyReplacesTheSegmentAndReadersFollow)
{
    auto probe = std::make_shared<FakeProbe>();
    ProbeInstalled installed(probe);
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n{\"a\":2}\n", on_day(0)));
    ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", on_day(1)));
    wait_for_archives(bus); // not compressible yet: digested
    auto m = manifest_of(bus);
    ASSERT_TRUE(m.segments[0].sha256);

    // The next rotation by hand, so its segment is archived while a reader is open.
    std::optional<std::string> id;
    {
        auto file = shared_bus_file(bus).value();
        // The lease covers both the preparation and the write, and ends with this block, before
        // compress_segment works on the same bus.
        auto lease = Lease::acquire(bus).value();
        id = prepare_append(bus, file->fd, on_day(2)).value();
        ASSERT_TRUE(write_all(file->fd.get(), "{\"c\":1}\n"));
    }
    ASSERT_TRUE(id);
    auto reader = Reader::open(bus).value();
    // Ten bytes leave the reader inside the first 16-byte segment. It has not reached the second
    // one yet, whose source file is replaced and deleted before the reader gets there.
    char first[10];
    ASSERT_EQ(reader.read(first).value(), 10u);
    probe->compresses = true;
    auto const compressed = compress_segment(bus, *id);
    ASSERT_TRUE(compressed) << compressed.error().to_string();
    m = manifest_of(bus);
    ASSERT_EQ(m.segments.size(), 2u);
    auto const& archived = m.segments[1];
    EXPECT_TRUE(archived.compressed);
    EXPECT_TRUE(archived.path.filename().string().ends_with(".compressed.jsonl"));
    EXPECT_FALSE(archived.superseded);                                              // retired
    EXPECT_FALSE(fs::exists(archived.path.parent_path() / (archived.id + ".jsonl"))); // source deleted
    EXPECT_EQ(archived.sha256, sha256_hex("{\"b\":1}\n"));
    EXPECT_EQ(archived.length, 8u);
    // The reader opened before continues into the compressed copy.
    std::string rest(first, 10);
    char buffer[5];
    while (auto n = reader.read(buffer).value())
        rest.append(buffer, n);
    // The 10 bytes read earlier and the 22 that follow must join without a gap or a repeat,
    // although the middle 8 now come from another file than when the reader was opened.
    EXPECT_EQ(rest, "{\"a\":1}\n{\"a\":2}\n{\"b\":1}\n{\"c\":1}\n");
}

TEST(BusGenerations, ASegmentChangedWhileDigestedIsRetriedAMinuteLater)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    std::atomic<int> touched = 0;
    Hooks hooks = on_day(1);
    auto const closed_dir = events_directory(bus) / local_day(day_time(0));
    hooks.fault = [&](std::string_view step) {
        // The counter moves at the digest step alone, because the test on its left ends the
        // condition for other steps. The first digest is disturbed and later ones are left in
        // peace.
        if (step != "digested" || touched++ > 0)
            return;
        // Same bytes, new change time: the file was written to meanwhile.
        for (auto const& entry : fs::directory_iterator(closed_dir)) {
            // The access time is left out and the modification time is set to 1000 seconds, which
            // also makes the kernel update the change time. The digest is correct, but the
            // metadata no longer matches, so it must not be recorded.
            struct timespec times[2] = { { 0, UTIME_OMIT }, { 1000, 0 } };
            ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
        }
    };
    ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", hooks));
    wait_for_archives(bus);
    EXPECT_EQ(touched.load(), 1);
    EXPECT_FALSE(manifest_of(bus).segments[0].sha256);

    // The retry is timed by the hook clock, so no real waiting is needed: 59 seconds after the
    // failure nothing happens, and at 61 the digest is stored.
    schedule_archives(bus, std::nullopt, on_day(1, std::chrono::seconds(59)));
    wait_for_archives(bus);
    EXPECT_FALSE(manifest_of(bus).segments[0].sha256); // too early
    schedule_archives(bus, std::nullopt, on_day(1, std::chrono::seconds(61)));
    wait_for_archives(bus);
    EXPECT_EQ(manifest_of(bus).segments[0].sha256, sha256_hex("{\"a\":1}\n"));
}

TEST(BusGenerations, RowsTornByAKilledWriterAreMovedAsideBeforeTheNextRow)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    // Held for the whole test, so that the torn bytes and the rows after them go through one open
    // descriptor, and the repair has to happen in append.
    auto file = shared_bus_file(bus).value();
    ASSERT_TRUE(append(*file, "{\"a\":1}\n", on_day(0)));
    auto const group = encode_row("{\"text\":\"" + std::string(bus_chunk_threshold, 'g') + "\"}");
    struct Case {
        std::string_view name;
        std::string torn; // what a killed writer left in the active file
    };
    // The second case looks for a line start from 3/17 of the group onwards. With the last chunk
    // line shorter than the others, that point lies just before the end of the third line, so the
    // cut falls 200 bytes into the fourth.
    Case const cases[] = {
        { "half a row", "{\"b\":" },
        { "three chunk lines and a half", group.substr(0, group.find("\n{", 3 * (group.size() / 17)) + 200) },
    };
    std::string expected = "{\"a\":1}\n";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_all(file->fd.get(), c.torn));
        ASSERT_TRUE(append(*file, "{\"c\":1}\n", on_day(0)));
        expected += "{\"c\":1}\n";
        EXPECT_EQ(stream_of(bus).value(), expected);
    }
    int torn = 0;
    for (auto const& entry : fs::directory_iterator(dir.path()))
        torn += entry.path().filename().string().starts_with("bus.jsonl.torn-") ? 1 : 0;
    // One file for each case: the second quarantine must not overwrite the first.
    EXPECT_EQ(torn, 2);
}

TEST(BusGenerations, AWriterThatOpenedTheBusBeforeItWasReplacedUsesTheFileNowThere)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    write_file(bus, "{\"old\":1}\n");
    auto fd = open_bus_append_file(bus).value();
    // The bus replaced by a rename, as a compaction swaps it in.
    write_file(dir.path() / "staged", "{\"kept\":1}\n");
    ASSERT_EQ(::rename((dir.path() / "staged").c_str(), bus.c_str()), 0);
    {
        auto lease = Lease::acquire(bus).value();
        // After the rename, fd still refers to the old file, which no longer has a name, and a row
        // written there would be lost. prepare_append notices this and points fd at the file now
        // under the path, which is why the write below must use fd again and not a number saved
        // earlier.
        auto prepared = prepare_append(bus, fd, on_day(0));
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        ASSERT_TRUE(write_all(fd.get(), "{\"new\":1}\n"));
    }
    ASSERT_TRUE(append_to(bus, "{\"next\":1}\n", on_day(0)));
    EXPECT_EQ(stream_of(bus).value(), "{\"kept\":1}\n{\"new\":1}\n{\"next\":1}\n");
}

// Hooks that hold the archive thread at "digested" until released.
struct HeldArchive {
    std::atomic<bool> reached { false };
    std::atomic<bool> released { false };

    // The fault keeps a pointer to this object, so the object must live until the archive thread
    // has passed the step.
    Hooks hooks(Hooks base)
    {
        base.fault = [this](std::string_view step) {
            if (step != "digested")
                return;
            reached = true;
            reached.notify_all();
            // Returns at once if release() has already run, so it does not matter whether the
            // thread or the test gets here first.
            released.wait(false);
        };
        return base;
    }
    void release()
    {
        released = true;
        released.notify_all();
    }
};

TEST(BusGenerations, AnExitWaitsForItsOwnProcesssArchiveThreadOnly)
{
    // The outer run gets a status here and stops. The rerun gets none and goes on with the body,
    // in a process where earlier tests have left no threads.
    if (auto status = ::palavo::testing::rerun_in_fresh_process()) {
        EXPECT_EQ(*status, 0);
        return;
    }
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    // A writer leaves while its archive thread is still at work: the thread finishes first.
    int status = ::palavo::testing::run_in_child([&] {
        HeldArchive held;
        if (!append_to(bus, "{\"b\":1}\n", held.hooks(on_day(1))))
            return 3;
        held.reached.wait(false);
        held.release();
        // std::exit does not unwind the stack, so held stays valid while the exit waits for the
        // thread. The digest checked below proves that the thread finished its work.
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(manifest_of(bus).segments.at(0).sha256, sha256_hex("{\"a\":1}\n"));

#if !defined(__SANITIZE_ADDRESS__)
    // A child forked while this process's archive thread runs has none to wait for.
    // (Not under LeakSanitizer: such a child's exit counts the absent thread's
    // memory as leaked, whatever the bus does.)
    HeldArchive held;
    ASSERT_TRUE(append_to(bus, "{\"c\":1}\n", held.hooks(on_day(2))));
    held.reached.wait(false);
    // fork copies just the calling thread, yet the child inherits the memory that says an archive
    // thread is running. Waiting for that thread at exit would never end. The parent releases its
    // own thread only after the child is gone, so the child cannot be helped along.
    status = ::palavo::testing::run_in_child([] {
        ::alarm(60); // a hang would otherwise last until the harness gives up
        std::exit(0);
        // Not reached, but it gives the lambda its int return type.
        return 1;
    });
    held.release();
    EXPECT_EQ(status, 0);
    wait_for_archives(bus);
    EXPECT_EQ(manifest_of(bus).segments.at(1).sha256, sha256_hex("{\"b\":1}\n"));
#endif
}

TEST(BusGenerations, TheStreamNeverRotatesBackToAnEarlierDay)
{
    // A rotation killed after its record, then a writer whose local date is
    // still the old day (another time zone), then writers alternating.
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    int const status = ::palavo::testing::run_in_child([&] {
        Hooks hooks = on_day(1);
        hooks.fault = [](std::string_view at) {
            if (at == "pending")
                ::raise(SIGKILL);
        };
        (void)append_to(bus, "{\"lost\":1}\n", hooks);
        return 3;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    std::string expected = "{\"a\":1}\n";
    for (int i = 0; i < 20; ++i) {
        auto const row = fmt::format("{{\"i\":{}}}\n", i);
        // Row 0 comes from a writer still on day 0, who must finish the pending rotation to day 1
        // and then write into the day-1 file. From there the date alternates twenty times, and the
        // single closed segment shows that an earlier day does not rotate.
        auto appended = append_to(bus, row, on_day(i % 2));
        ASSERT_TRUE(appended) << i << ": " << appended.error().to_string();
        expected += row;
    }
    wait_for_archives(bus);
    auto const m = manifest_of(bus);
    EXPECT_FALSE(m.pending);
    EXPECT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.active.day, local_day(day_time(1)));
    EXPECT_EQ(stream_of(bus).value(), expected);
    EXPECT_TRUE(files_ending(dir.path(), ".hot").empty());
}

TEST(BusGenerations, ARowTornByAKilledWriterIsMovedAsideBeforeANewDayRotates)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    auto file = shared_bus_file(bus).value();
    ASSERT_TRUE(append(*file, "{\"a\":1}\n", on_day(0)));
    ASSERT_TRUE(write_all(file->fd.get(), "{\"b\":"));
    // The order matters: rotating first would close the half row into the day-0 segment, where it
    // would stand in the middle of the stream.
    auto appended = append(*file, "{\"c\":1}\n", on_day(1));
    ASSERT_TRUE(appended) << appended.error().to_string();
    EXPECT_EQ(stream_of(bus).value(), "{\"a\":1}\n{\"c\":1}\n");
    EXPECT_EQ(manifest_of(bus).segments.size(), 1u);
}

TEST(BusGenerations, CrashLitterIsSweptWhenTheBusIsFirstWritten)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    // The names matter here. The manifest temporary and the .hot file carry an id as the bus
    // writes it, while the third has a plain word in that place and must survive the sweep.
    auto const temp = dir.path() / "bus.jsonl.generations.0b7f4a52-8a8e-4d4e-9c1a-3e0c2b6f9d11.tmp";
    auto const hot = events_directory(bus) / "2020_0101" / "5c9e7a1b-2f3d-4e8a-9b6c-1d2e3f4a5b6c.hot";
    auto const other = dir.path() / "bus.jsonl.generations.notes.tmp";
    fs::create_directories(hot.parent_path());
    write_file(temp, "{\"schema\":");
    write_file(hot, "");
    write_file(other, "mine");
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(hot));
    EXPECT_TRUE(fs::exists(other)); // not a name the bus writes
}

TEST(BusGenerations, ALinkedEventsFolderIsRefused)
{
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    auto const elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(append_to(bus, "{\"a\":1}\n", on_day(0)));
    fs::create_directory_symlink(elsewhere, events_directory(bus));
    EXPECT_TRUE(is_storage_error(append_to(bus, "{\"b\":1}\n", on_day(1))));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A folder swapped for a link after the rotation: readers refuse it too.
    fs::remove(events_directory(bus));
    // fs::remove took away the link and not its target, so the same append now finds no obstacle
    // and the rotation goes through.
    ASSERT_TRUE(append_to(bus, "{\"b\":1}\n", on_day(1)));
    wait_for_archives(bus);
    // The moved folder still holds the recorded files, and the new link leads straight to them.
    // The refusal must therefore come from the link in the path.
    fs::rename(events_directory(bus), dir.path() / "moved");
    fs::create_directory_symlink(dir.path() / "moved", events_directory(bus));
    auto const viewed = view(bus);
    EXPECT_FALSE(viewed);
    EXPECT_FALSE(Reader::open(bus));
}

TEST(BusGenerations, AHundredKilledWritersLoseNoAcknowledgedRow)
{
    // Each round is a process with a new local day that writes from two time
    // zones (today and yesterday) and is killed at a rotation step, inside its
    // archive thread, or in the middle of a row; a row counts once its append
    // has returned.
    TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    // The pipe outlives the killed children and keeps what they reported. It is read after the
    // last round, which is possible because 400 rows of at most 21 bytes make 8400, well within
    // the default pipe size on Linux.
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    constexpr std::string_view kill_at[] = { "linked", "pending", "renamed", "digested", "" };
    for (int round = 0; round < 100; ++round) {
        auto const kind = std::size_t(round % 5);
        int const status = ::palavo::testing::run_in_child([&] {
            ::close(acks[0]);
            Hooks east = on_day(round);
            // Just the writer on the newer day carries the fault. The writer one day behind uses
            // plain hooks, and its rows must go into the current file without rotating.
            east.fault = [&](std::string_view step) {
                if (step == kill_at[kind])
                    ::raise(SIGKILL);
            };
            Hooks const west = on_day(round - 1);
            for (int i = 0; i < 4; ++i) {
                auto const row = fmt::format("{{\"round\":{},\"row\":{}}}\n", round, i);
                if (kind == 4 && i == 3) {
                    // The last kind dies in the middle of a row: it writes the first 9 bytes past
                    // append and kills itself, which leaves a torn tail for the next round to move
                    // aside.
                    auto file = shared_bus_file(bus).value();
                    (void)write_all(file->fd.get(), row.substr(0, 9));
                    ::raise(SIGKILL);
                }
                auto appended = append_to(bus, row, i % 2 ? west : east);
                if (!appended) {
                    ADD_FAILURE() << round << "/" << i << ": " << appended.error().to_string();
                    return 4;
                }
                // Reported only after append has returned. A child can die between the two, so a
                // row may be in the stream without being acknowledged, but not the other way
                // round.
                if (!write_all(acks[1], row))
                    return 5;
            }
            wait_for_archives(bus);
            return 0;
        });
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "round " << round << " ended " << status;
    }
    ::close(acks[1]);
    std::string acknowledged;
    char buffer[4096];
    // The loop ends when read returns 0, which requires that no write end is open any more. That
    // is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(acks[0], buffer, sizeof buffer)) > 0;)
        acknowledged.append(buffer, std::size_t(n));
    ::close(acks[0]);
    // A last append in this process finishes whatever the final round left behind, so that the
    // checks for leftovers below see a settled bus.
    ASSERT_TRUE(append_to(bus, "{\"last\":1}\n", on_day(100)));
    wait_for_archives(bus);

    auto const stream = stream_of(bus);
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::map<std::string, int> present;
    for (std::size_t at = 0; at < stream->size();) {
        auto const end = stream->find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a torn last row";
        ++present[stream->substr(at, end - at + 1)];
        at = end + 1;
    }
    int rows = 0;
    for (std::size_t at = 0; at < acknowledged.size(); ++rows) {
        auto const end = acknowledged.find('\n', at);
        auto const row = acknowledged.substr(at, end - at + 1);
        // Looking up a missing row creates it with a count of 0, so a lost row fails here, and a
        // row written twice fails with 2.
        EXPECT_EQ(present[row], 1) << row;
        at = end + 1;
    }
    // Guards against a run that passes because hardly any row was acknowledged.
    EXPECT_GE(rows, 100);
    for (auto const& [row, count] : present)
        EXPECT_EQ(count, 1) << row;
    EXPECT_TRUE(files_ending(dir.path(), ".hot").empty());
    EXPECT_TRUE(files_ending(dir.path(), ".tmp").empty());
    EXPECT_FALSE(manifest_of(bus).pending);
}

TEST(BusGenerations, AbsoluteFoldsDotsWithoutResolvingLinks)
{
    // The pair b/.. is removed from the text alone. If b were a link, resolving it could lead
    // elsewhere, and checks on the spelling of a path would then compare the wrong thing. Going up
    // from the root stays at the root.
    EXPECT_EQ(absolute("/a/./b/../c"), fs::path("/a/c"));
    EXPECT_EQ(absolute("/../a"), fs::path("/a"));
    EXPECT_EQ(absolute("x/y"), fs::current_path() / "x" / "y");
}

} // namespace
} // namespace palavo::presentation::generation
