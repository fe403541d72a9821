/*
 * Checks what a processor reports about its current take: the byte block from getTakeAudio, the
 * take version and the session text. The block is a 16-byte header followed by each channel's
 * float samples in turn. Installing or recording a take raises the version by one and empties the
 * session, while edits leave the block as it was.
 */
#include "TakeFixtures.h"
#include "TestHost.h"

#include <gtest/gtest.h>

using namespace vellora;
using namespace vellora::test;

namespace
{

std::vector<uint8_t> bytesOf (const juce::MemoryBlock& block, size_t from, size_t count)
{
    const auto* b = static_cast<const uint8_t*> (block.getData()) + from;
    return { b, b + count };
}

float floatAt (const juce::MemoryBlock& block, size_t offset)
{
    float f;
    // Copies instead of casting, so a float at any offset is read without an alignment or aliasing
    // problem; the bytes are taken in the machine's own order.
    std::memcpy (&f, static_cast<const char*> (block.getData()) + offset, 4);
    return f;
}

} // namespace

TEST (TakeQueries, NoTakeGivesAnEmptyBlockAndVersionZero)
{
    VelloraProcessor p;
    EXPECT_EQ (p.getTakeAudio().getSize(), 0u);
    EXPECT_EQ (p.getTakeVersion(), 0);
    EXPECT_EQ (p.getTake(), nullptr);
}

TEST (TakeQueries, TakeBlockHeaderAndPlanarSamples)
{
    VelloraProcessor p;
    const auto take = makeTake (2, 3, 44100.0);
    giveTake (p, take);

    const auto block = p.getTakeAudio();
    // 40 bytes is the 16-byte header plus 2 channels × 3 samples × 4 bytes.
    ASSERT_EQ (block.getSize(), 40u);
    EXPECT_EQ (bytesOf (block, 0, 16), (std::vector<uint8_t> { 0x02, 0, 0, 0, 0x00, 0x44, 0x2C, 0x47,
                                                               0x03, 0, 0, 0, 0x01, 0, 0, 0 }));

    // Channels follow one another: with 3 samples a channel spans 12 bytes, so sample (1, 2) sits
    // at 16 + 12 + 8 = 36.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (floatAt (block, 16 + 12 * (size_t) c + 4 * (size_t) i), take->audio.getSample (c, i));

    giveTake (p, makeTake (1, 5, 48000.0));
    const auto second = p.getTakeAudio();
    ASSERT_EQ (second.getSize(), 16u + 20u);
    EXPECT_EQ (bytesOf (second, 4, 4), (std::vector<uint8_t> { 0x00, 0x80, 0x3B, 0x47 }));
    // Offset 12 holds the take version, now 2, matching getTakeVersion below.
    EXPECT_EQ (bytesOf (second, 12, 4), (std::vector<uint8_t> { 0x02, 0, 0, 0 }));
    EXPECT_EQ (p.getTakeVersion(), 2);
}

TEST (TakeQueries, EditsNeverReachTheTakeBlock)
{
    VelloraProcessor p;
    giveTake (p, makeTake (2, 64));
    const auto before = p.getTakeAudio();

    p.setEdits (listOf ({ editObject ("a", { 30000, 30000 }, 1.0, 0) }), true);
    ASSERT_TRUE (waitForRenders (p));
    ASSERT_NE (p.getHeardPlayable(), p.getTake());
    // The edit is rendered and heard, yet the block still comes from the recorded take.
    EXPECT_EQ (p.getTakeAudio(), before);
}

TEST (TakeQueries, SessionTextIsReplacedAndClearedByANewTake)
{
    VelloraProcessor p;
    EXPECT_EQ (p.getSession(), "");
    p.setSession ("{\"notes\":[1,2]}");
    EXPECT_EQ (p.getSession(), "{\"notes\":[1,2]}");

    giveTake (p, makeTake (1, 8));
    EXPECT_EQ (p.getSession(), "");
}

TEST (TakeQueries, RecordedTakesRaiseTheVersionAndClearTheSession)
{
    TestHost host (48000.0, 512, 2);
    auto& p = host.processor;

    for (int take = 1; take <= 2; ++take)
    {
        p.setSession ("notes of the take before");
        p.toggleTransfer();
        host.playHead.playing = true;

        for (int i = 0; i < 3; ++i)
        {
            host.process();
            // At 48000 Hz and 120 bpm a 512-sample block covers 512 / 24000 beat.
            host.playHead.beat += 512.0 / 24000.0;
        }

        EXPECT_EQ (p.getStatus().recordedSamples, 3 * 512);

        host.playHead.playing = false;
        host.process();
        ASSERT_TRUE (pumpUntil ([&] { return p.getTakeVersion() == take; }));

        const auto block = p.getTakeAudio();
        // The stopping block is not recorded, so the take holds three blocks: 16 + 2 channels × 4
        // bytes × 1536 samples.
        ASSERT_EQ (block.getSize(), 16u + 2 * 4 * 3 * 512);
        EXPECT_EQ (bytesOf (block, 12, 4), (std::vector<uint8_t> { (uint8_t) take, 0, 0, 0 }));
        EXPECT_EQ (p.getSession(), "");
    }
}
