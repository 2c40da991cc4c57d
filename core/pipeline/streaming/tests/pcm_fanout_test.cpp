/*
 * Drives a PcmFanout by hand, as an audio callback would, and checks what its feeds receive. A
 * Fixture owns the feed list, the drop counter and the duck flag and shares them with each fanout
 * it builds, so a test can change them between chunks. Tests add feeds first, push chunks on their
 * own thread, then read the receivers; no second thread is needed as long as a channel is read no
 * further than its contents.
 */
#include <palavo/streaming/pcm_fanout.h>

#include <gtest/gtest.h>

#include <cmath>

#include <palavo/testing/testing.h>

#include "log_capture.h"

using namespace palavo;
using namespace palavo::streaming;

namespace {

struct Fixture {
    std::shared_ptr<FeedList> feeds = std::make_shared<FeedList>();
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> duck = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t next_id { 0 };

    // Registers a feed under the list's mutex and gives back its reading end. Ids count up from 1.
    // The caller must keep the receiver, since dropping it closes the feed.
    std::shared_ptr<audio::PcmReceiver> add(CaptureSubscriberKind kind, std::size_t capacity = capture_feed_chunks,
        std::optional<audio::ArchiveFeed> archive = std::nullopt)
    {
        auto [sender, receiver] = audio::make_pcm_channel(capacity);
        std::lock_guard lock(feeds->mutex);
        feeds->feeds.push_back(PcmFeed { std::move(archive), std::move(sender), CaptureSubscriberId { ++next_id }, kind });
        return receiver;
    }
    PcmFanout fanout(std::shared_ptr<LevelCallback const> level = nullptr) const
    {
        auto d = duck;
        // The duck callback holds its own share of the flag, so the test can flip it after the
        // fanout is built and outlive nothing by doing so.
        return PcmFanout { feeds, dropped, std::move(level), [d] { return d->load(); } };
    }
};

std::size_t drain(audio::PcmReceiver& receiver, std::size_t limit)
{
    // recv blocks while the channel is open and empty, so read only what is known to be there.
    std::size_t n = 0;
    while (n < limit && receiver.recv())
        ++n;
    return n;
}

} // namespace

TEST(PcmFanout, DuckSilencesAgentChannelsWithoutCountingDrops)
{
    Fixture f;
    auto take = f.add(CaptureSubscriberKind::Take);
    auto channel = f.add(CaptureSubscriberKind::AgentChannel);
    auto fanout = f.fanout();
    std::vector<float> chunk(480, 0.25f);

    f.duck->store(true);
    for (int i = 0; i < 10; ++i)
        fanout(chunk);
    f.duck->store(false);
    fanout(chunk);

    EXPECT_EQ(f.dropped->load(), 0u);
    // Ten ducked chunks and the one after them: the take gets all 11.
    EXPECT_EQ(drain(*take, 11), 11u);
    auto first = channel->recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 480u);
    // Only the chunk after the duck reached the channel.
    f.feeds->feeds.clear();
    // Clearing the list destroyed the sender, so recv returns empty here instead of blocking.
    EXPECT_FALSE(channel->recv());
}

TEST(PcmFanout, StalledFeedDropsAndWarnsAtOneFiftyAndHundred)
{
    auto& log = test::captured_log();
    Fixture f;
    auto stalled = f.add(CaptureSubscriberKind::AgentChannel, 8);
    auto take = f.add(CaptureSubscriberKind::Take, 200);
    auto fanout = f.fanout();
    std::vector<float> chunk(160, 0.0f);
    // The captured log is shared by the process, so earlier lines must go before the warnings are
    // counted.
    log.clear();
    // Nobody reads the stalled feed: its 8 slots fill, then the other 120 chunks are dropped. The
    // take's 200 slots hold all 128.
    for (int i = 0; i < 8 + 120; ++i)
        fanout(chunk);
    EXPECT_EQ(f.dropped->load(), 120u);
    auto warnings = log.lines_containing("Audio callback: channel full, dropped ");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].ends_with("dropped 1 chunk(s)")) << warnings[0];
    EXPECT_TRUE(warnings[1].ends_with("dropped 50 chunk(s)")) << warnings[1];
    EXPECT_TRUE(warnings[2].ends_with("dropped 100 chunk(s)")) << warnings[2];
    // The healthy feed lost nothing.
    EXPECT_EQ(drain(*take, 128), 128u);
}

TEST(PcmFanout, ClosedFeedIsRemovedAndArchivesGetSixteenBitSamples)
{
    palavo::testing::TempDir dir;
    Fixture f;
    auto captured = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto archive = audio::TakeArchive::spawn_in(16000, captured, dir.path());
    ASSERT_TRUE(archive);
    auto gone = f.add(CaptureSubscriberKind::AgentChannel);
    // Dropping the receiver closes the channel; the fanout finds that out on its next chunk and
    // removes the feed.
    gone.reset();
    auto kept = f.add(CaptureSubscriberKind::Take, capture_feed_chunks, archive->feed().value());
    auto fanout = f.fanout();
    std::vector<float> chunk { 1.0f, -1.0f, 2.0f, NAN };
    fanout(chunk);
    {
        std::lock_guard lock(f.feeds->mutex);
        ASSERT_EQ(f.feeds->feeds.size(), 1u);
        EXPECT_EQ(f.feeds->feeds[0].kind, CaptureSubscriberKind::Take);
        f.feeds->feeds.clear(); // the archive's last sender goes with the feed
    }
    auto received = kept->recv();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), 4u);
    EXPECT_EQ((*received)[2], 2.0f); // the feed gets the float chunk as captured
    EXPECT_EQ(captured->load(), 4u);
    auto wav = audio::finalize_take_archive(std::move(*archive), 4);
    ASSERT_TRUE(wav);
    auto reader = audio::open_native_pcm_archive(wav->path, 16000);
    ASSERT_TRUE(reader);
    // Full scale is 32767 in both directions, 2.0 clamps to it, and NaN becomes 0 yet still counts
    // as a sample.
    EXPECT_EQ(reader->read_i16(4).value(), (std::vector<std::int16_t> { 32767, -32767, 32767, 0 }));
}

TEST(PcmFanout, LevelIsTheRmsOfFiniteSamples)
{
    EXPECT_EQ(chunk_rms({}), 0.0f);
    std::vector<float> square { 0.5f, -0.5f, 0.5f, -0.5f };
    EXPECT_FLOAT_EQ(chunk_rms(square), 0.5f);
    std::vector<float> with_nan { 1.0f, NAN, INFINITY, 1.0f };
    // Non-finite samples add nothing to the sum but stay in the divisor: sqrt((1 + 1) / 4).
    // Skipping them altogether would give 1.
    EXPECT_FLOAT_EQ(chunk_rms(with_nan), std::sqrt(0.5f));

    Fixture f;
    float seen = -1.0f;
    auto fanout = f.fanout(std::make_shared<LevelCallback const>([&](float rms) { seen = rms; }));
    fanout(square);
    EXPECT_FLOAT_EQ(seen, 0.5f);
}
