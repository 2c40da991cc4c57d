#include <palavo/audio/pcm.h>
#include <palavo/audio/pcm_channel.h>
#include <palavo/audio/pcm_queue.h>
#include <palavo/audio/sample_ring.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>

using namespace palavo::audio;

TEST(Pcm, DownmixAveragesFramesAndKeepsAPartialFrame)
{
    std::vector<float> const stereo { 0.5f, -0.5f, 0.25f, 0.75f, 0.3f };
    auto mono = downmix_to_mono(stereo, 2);
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_FLOAT_EQ(mono[0], 0.0f);
    EXPECT_FLOAT_EQ(mono[1], 0.5f);
    EXPECT_FLOAT_EQ(mono[2], 0.3f); // the trailing sample alone
    EXPECT_EQ(downmix_to_mono(stereo, 1), stereo);
    EXPECT_EQ(downmix_to_mono(stereo, 0), stereo);
}

TEST(Pcm, ConvertsWithClampTruncationAndNaN)
{
    struct Case {
        float in;
        std::int16_t out;
    };
    for (auto [in, out] : std::vector<Case> {
             { 1.0f, 32767 }, { -1.0f, -32767 }, { 2.0f, 32767 }, { -7.0f, -32767 }, { std::nanf(""), 0 },
             { std::numeric_limits<float>::infinity(), 32767 }, { 0.5f, 16383 }, { -0.5f, -16383 }, { 0.0f, 0 } }) {
        EXPECT_EQ(f32_to_i16(in), out) << in;
    }
}

TEST(PcmQueue, RefusesWhenChunksOrSamplesRunOutAndKeepsOrderAcrossTheWrap)
{
    PcmQueue<std::int16_t> queue(3, 10);
    std::vector<std::int16_t> const a { 1, 2, 3, 4 }, b { 5, 6, 7, 8 }, c { 9, 10, 11 };
    EXPECT_TRUE(queue.try_push(a));
    EXPECT_TRUE(queue.try_push(b));
    EXPECT_FALSE(queue.try_push(c)); // 11 samples do not fit in 10
    std::vector<std::int16_t> out;
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(out, a);
    EXPECT_TRUE(queue.try_push(c)); // wraps around the sample buffer
    EXPECT_TRUE(queue.try_push(std::vector<std::int16_t> {}));
    EXPECT_FALSE(queue.try_push(std::vector<std::int16_t> { 0 })); // chunk slots are full
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(out, b);
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(out, c);
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(queue.try_pop(out));
}

// An empty chunk has no storage (a null data pointer), which must never reach
// memcpy, even for zero bytes (the undefined-behaviour sanitizer build checks).
TEST(PcmQueue, EmptyChunksPassWithoutTouchingAnyStorage)
{
    PcmQueue<float> queue(4, 8);
    EXPECT_TRUE(queue.try_push(std::span<float const> {}));
    std::vector<float> const one { 0.25f };
    EXPECT_TRUE(queue.try_push(one));
    std::vector<float> out;
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(out, one);
    EXPECT_EQ(queue.queued_chunks(), 0u);
}

// The sender that outlives its receiver owns the channel's last reference:
// dropping it must not free the state before its own lock is released (the
// thread sanitizer build sees the mutex unlocked after its memory is freed).
TEST(PcmChannel, LastSenderLeavesAfterTheReceiverWithoutTouchingFreedState)
{
    for (bool assigned : { false, true }) {
        auto [sender, receiver] = make_pcm_channel(4);
        std::vector<float> const chunk { 0.5f };
        EXPECT_EQ(sender.try_send(chunk), PcmSender::SendResult::sent);
        receiver.reset();
        EXPECT_EQ(sender.try_send(chunk), PcmSender::SendResult::closed);
        if (assigned) {
            // Assignment drops the old channel the same way.
            auto [other, other_receiver] = make_pcm_channel(1);
            sender = other;
        } else {
            auto gone = std::move(sender);
        }
    }
}

// A timed receive hands over what is queued, answers none on a quiet
// channel (not the end), and tells the end once every sender is gone.
TEST(PcmChannel, TimedReceiveSeparatesQuietFromClosed)
{
    auto [sender, receiver] = make_pcm_channel(2);
    std::vector<float> const chunk { 0.25f };
    EXPECT_EQ(sender.try_send(chunk), PcmSender::SendResult::sent);
    EXPECT_EQ(sender.try_send(chunk), PcmSender::SendResult::sent);
    EXPECT_EQ(sender.try_send(chunk), PcmSender::SendResult::full);
    EXPECT_EQ(receiver->recv_for(std::chrono::milliseconds(0)), chunk);
    EXPECT_EQ(receiver->recv_for(std::chrono::milliseconds(0)), chunk);
    EXPECT_FALSE(receiver->recv_for(std::chrono::milliseconds(1)));
    EXPECT_FALSE(receiver->closed());
    { auto gone = std::move(sender); }
    EXPECT_FALSE(receiver->recv_for(std::chrono::hours(1))) << "the end does not wait out the limit";
    EXPECT_TRUE(receiver->closed());
}

TEST(SampleRing, MatchesADequeUnderRandomAppendsWithAndWithoutCap)
{
    std::mt19937 rng(7);
    for (std::optional<std::uint64_t> cap : { std::optional<std::uint64_t> {}, std::optional<std::uint64_t> { 100000 }, std::optional<std::uint64_t> { 65536 } }) {
        SampleRing ring;
        std::deque<std::int16_t> reference;
        std::uint64_t evicted = 0;
        std::int16_t next = 0;
        std::uint64_t total = 0;
        for (int i = 0; i < 300; ++i) {
            std::vector<std::int16_t> chunk(rng() % 5000);
            for (auto& s : chunk)
                s = next++;
            total += chunk.size();
            evicted += ring.append(chunk, cap);
            reference.insert(reference.end(), chunk.begin(), chunk.end());
            while (cap && reference.size() > *cap)
                reference.pop_front();
        }
        EXPECT_EQ(ring.size(), reference.size());
        EXPECT_EQ(ring.copy(), std::vector<std::int16_t>(reference.begin(), reference.end()));
        EXPECT_EQ(evicted + reference.size(), total);
    }
}

TEST(SampleRing, ReservedSegmentsMakeAppendsAllocationFreeAndEvictionRecyclesThem)
{
    SampleRing ring;
    // A capped ring spans up to cap / segment + 1 segments, and an append
    // takes its new tail segment before the head one is released.
    ring.reserve(4 * SampleRing::segment_samples);
    std::vector<std::int16_t> chunk(480, 1);
    std::uint64_t const cap = 2 * SampleRing::segment_samples;
    for (int i = 0; i < 2000; ++i) // about 15 segments pass through a 2-segment cap
        ring.append(chunk, cap);
    EXPECT_EQ(ring.size(), cap);
    EXPECT_EQ(ring.allocating_appends(), 0u);
    ring.clear();
    EXPECT_EQ(ring.segments_short_of(4 * SampleRing::segment_samples), 0u);
}
