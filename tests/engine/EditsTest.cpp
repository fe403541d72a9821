/*
 * Exercises VelloraProcessor::setEdits, which turns a list of page edit objects (id, base64 pcm,
 * scale, start, gains) into stored parts and a part order. The parts are mixed onto the current
 * take in render jobs, and the result is published. The fixture reads that state back through
 * getKeepAlive, getEdited and getParts, so tests call waitForRenders after setEdits before looking
 * at the published mix.
 */
#include "TakeFixtures.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

using namespace vellora;
using namespace vellora::test;

namespace
{

struct Edits : ::testing::Test
{
    // getPublished gives a raw pointer; matching it against the keep-alive list recovers the
    // shared_ptr, so tests can compare it with the take or the edited mix. If nothing matches, the
    // result is nullptr.
    std::shared_ptr<Playable> published()
    {
        for (const auto& entry : p.getKeepAlive())
            if (entry.playable.get() == p.getPublished())
                return entry.playable;

        return nullptr;
    }

    // Lists every Playable in the keep-alive list in its stored order. It shows which mixes were
    // published at some point, not only the current one.
    std::vector<Playable*> everPublished()
    {
        std::vector<Playable*> list;

        for (const auto& entry : p.getKeepAlive())
            list.push_back (entry.playable.get());

        return list;
    }

    std::shared_ptr<Playable> edited() { return p.getEdited(); }

    // An id with no stored part reads as a default PartEdit, with empty data and start 0.
    PartEdit part (const juce::String& id)
    {
        const auto parts = p.getParts();
        const auto it = parts.find (id);
        return it != parts.end() ? it->second : PartEdit {};
    }

    VelloraProcessor p;
};

// Samples run 100, 200, ... 100 * n, each nonzero and distinct, so a mixed value shows which part
// sample landed there.
std::vector<int16_t> ramp (int n)
{
    std::vector<int16_t> v ((size_t) n);

    for (int i = 0; i < n; ++i)
        v[(size_t) i] = (int16_t) (100 * (i + 1));

    return v;
}

} // namespace

TEST_F (Edits, DecodesPcmScaleGainsAndStart)
{
    // Scale 2 divided by 32767, the factor the odd part's single sample is multiplied by.
    const float factor = 2.0f / 32767.0f;
    auto odd = std::make_unique<juce::DynamicObject>();
    odd->setProperty ("id", "odd");
    odd->setProperty ("pcm", "AQID");  // bytes 01 02 03: one sample, the third byte ignored
    odd->setProperty ("scale", 2.0);

    auto broken = std::make_unique<juce::DynamicObject>();
    broken->setProperty ("id", "broken");
    broken->setProperty ("pcm", "AQIDBAUG**AQID");  // stops at the bad text: 6 bytes decoded

    p.setEdits (listOf ({ editObject ("full", { 32767, -32768, 0 }, 1.0, -7, listOf ({ 0.5, 0.25 })),
                          juce::var (odd.release()), juce::var (broken.release()) }),
                true);

    // With scale 1, 32767 gives exactly 1.0 and -32768 gives -32768 / 32767.
    const auto full = part ("full");
    ASSERT_EQ (full.data.size(), 3u);
    EXPECT_EQ (full.data[0], 1.0f);
    EXPECT_NEAR (full.data[1], -1.0000305f, 1e-7f);
    EXPECT_EQ (full.data[2], 0.0f);
    EXPECT_EQ (full.start, -7);
    EXPECT_EQ (full.gains, (std::vector<float> { 0.5f, 0.25f }));

    const auto oddPart = part ("odd");
    ASSERT_EQ (oddPart.data.size(), 1u);
    // The two bytes are read little-endian: 01 02 is 0x0201, 513.
    EXPECT_EQ (oddPart.data[0], (float) 0x0201 * factor);
    EXPECT_TRUE (oddPart.gains.empty());
    EXPECT_EQ (oddPart.start, 0);

    EXPECT_EQ (part ("broken").data.size(), 3u);
    EXPECT_EQ (part ("broken").data[0], 0.0f);  // no "scale" reads as 0
}

// The factor is the scale rounded to a float and divided by 32767 in single precision, so the
// largest sample gives the scale itself also for scales that are no binary fraction.
TEST_F (Edits, ScaleFactorIsFormedInSinglePrecision)
{
    // Both int16 extremes are included, so the largest and smallest samples are both checked
    // against the factor.
    const std::vector<int16_t> pcm { 32767, -32768, 12345, -1, 1, 20000 };
    const double inf = std::numeric_limits<double>::infinity();

    for (const double scale : { 0.1, 0.7, 1.0 / 3.0, 0.9, 2.5, 1.0e-3 })
    {
        p.setEdits (listOf ({ editObject ("a", pcm, scale, 0) }), true);
        const auto data = part ("a").data;
        ASSERT_EQ (data.size(), pcm.size());
        // The expected factor is built as the data is: the scale is rounded to float first, then
        // divided in float.
        const float factor = (float) scale / 32767.0f;

        for (size_t i = 0; i < pcm.size(); ++i)
            EXPECT_EQ (data[i], (float) pcm[i] * factor) << scale << " sample " << i;

        // 32767 times (scale / 32767) rounds back to the float scale for each of these scales.
        EXPECT_EQ (data[0], (float) scale) << scale;
    }

    // A scale that is not a finite float gives silence, also as text.
    for (const juce::var& scale : { juce::var (std::nan ("")), juce::var (inf), juce::var (-inf), juce::var (1.0e300),
                                   juce::var (-1.0e39), juce::var ("1e080000001666666"), juce::var ("-1E999999999999") })
    {
        auto edit = editObject ("a", pcm, 1.0, 0);
        edit.getDynamicObject()->setProperty ("scale", scale);
        p.setEdits (listOf ({ edit }), true);
        ASSERT_EQ (part ("a").data.size(), pcm.size()) << scale.toString();
        for (const float v : part ("a").data)
            EXPECT_EQ (v, 0.0f) << scale.toString();
    }

    // Text that reads as a number scales as that number.
    auto edit = editObject ("a", pcm, 1.0, 0);
    // Leading space and an exponent still read as 2.5.
    edit.getDynamicObject()->setProperty ("scale", " 2.5e0");
    p.setEdits (listOf ({ edit }), true);
    EXPECT_EQ (part ("a").data[0], 2.5f);
}

// An "id" or "pcm" that is a number becomes text as JUCE converts it, a NaN as "NaN" (JUCE's own
// conversion of a NaN is undefined).
TEST_F (Edits, IdsAndPcmThatAreNumbersBecomeText)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto edit = [] (const juce::var& id, const juce::var& pcm)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("id", id);
        object->setProperty ("pcm", pcm);
        object->setProperty ("scale", 1.0);
        return juce::var (object.release());
    };

    // The first and third ids are both NaN, so the third edit, the one with decodable pcm, is the
    // last occurrence with "pcm" for that id.
    p.setEdits (listOf ({ edit (nan, nan), edit (12, 1.5), edit (-nan, "AQID") }), true);

    // The order keeps one entry per edit, repeats included, while the id list below holds each
    // stored part once.
    EXPECT_EQ (p.getPartOrder(), (std::vector<juce::String> { "NaN", "12", "NaN" }));
    EXPECT_EQ (p.getPartIds(), (juce::Array<juce::var> { "12", "NaN" }));
    EXPECT_EQ (part ("NaN").data.size(), 1u);  // the last one with "pcm" wins
    EXPECT_TRUE (part ("12").data.empty());    // "1.5" decodes to no whole sample
}

TEST_F (Edits, StartsThatCannotBePlacedSaturate)
{
    struct Case { juce::var start; int32_t expected; };
    // NaN places at 0, and starts beyond int32 saturate at its limits. -12.75 truncates toward
    // zero, and text is read as an integer: "7e99999999999" gives 7.
    const Case cases[] {
        { std::numeric_limits<double>::quiet_NaN(), 0 },
        { std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max() },
        { -std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::min() },
        { 1.0e300, std::numeric_limits<int32_t>::max() },
        { -12.75, -12 },
        { juce::var ((juce::int64) 1 << 40), std::numeric_limits<int32_t>::max() },
        { juce::var (-((juce::int64) 1 << 40)), std::numeric_limits<int32_t>::min() },
        { "25", 25 },
        { "-2147483648", std::numeric_limits<int32_t>::min() },
        { "99999999999", std::numeric_limits<int32_t>::max() },
        { "7e99999999999", 7 },
    };

    // A take is given so that setEdits starts a render and waitForRenders has a job to wait for.
    giveTake (p, makeTake (1, 100));

    for (const auto& c : cases)
    {
        auto edit = editObject ("a", ramp (50), 1.0, 0);
        edit.getDynamicObject()->setProperty ("start", c.start);
        p.setEdits (listOf ({ edit }), true);
        ASSERT_TRUE (waitForRenders (p));
        EXPECT_EQ (part ("a").start, c.expected) << c.start.toString();
    }
}

// The take has 200 samples and each ordinary part 100, so the part at -10 loses its first 10
// samples and the part at 150 its last 50.
TEST_F (Edits, PartsAreCutAtTheTakeEndsAndOverlapsAdd)
{
    const auto take = makeTake (2, 200);
    giveTake (p, take);
    const float unit = 1.0f / 32767.0f;

    // The parts at the int32 extremes lie wholly outside the take and add nothing. "a-before"
    // names only one gain, 0.5: it applies on channel 0, and channel 1 mixes at 1.
    p.setEdits (listOf ({ editObject ("a-before", ramp (100), 1.0, -10, listOf ({ 0.5 })),
                          editObject ("b-after", ramp (100), 1.0, 150),
                          editObject ("c-over", ramp (100), 1.0, 50),
                          editObject ("d-far", ramp (10), 1.0, std::numeric_limits<int32_t>::max()),
                          editObject ("e-far", ramp (10), 1.0, std::numeric_limits<int32_t>::min()) }),
                true);
    ASSERT_TRUE (waitForRenders (p));

    const auto mix = published();
    ASSERT_NE (mix, nullptr);
    ASSERT_NE (mix, take);
    ASSERT_EQ (mix->audio.getNumSamples(), 200);
    // The mix carries the take's beat map unchanged.
    EXPECT_EQ (mix->mapBeats, take->mapBeats);

    // Expected mix, built sample by sample.
    for (int c = 0; c < 2; ++c)
    {
        for (int i = 0; i < 200; ++i)
        {
            float expected = take->audio.getSample (c, i);
            const auto add = [&] (int start, float gain)
            {
                // k is the part's own sample index. For i = 0 and start -10, k is 10, whose sample
                // is 1100.
                const int k = i - start;
                if (k >= 0 && k < 100)
                    expected += gain * ((float) (100 * (k + 1)) * unit);
            };

            add (-10, c == 0 ? 0.5f : 1.0f);
            add (50, 1.0f);
            add (150, 1.0f);
            ASSERT_FLOAT_EQ (mix->audio.getSample (c, i), expected) << c << " " << i;
        }
    }
}

TEST_F (Edits, ListsKeepReplaceAndErase)
{
    const auto take = makeTake (1, 100);
    giveTake (p, take);

    p.setEdits (listOf ({ editObject ("a", { 1000 }, 1.0, 0) }), true);
    ASSERT_TRUE (waitForRenders (p));
    EXPECT_EQ (part ("a").data.size(), 1u);

    // An object without "pcm" leaves part "a" as it was but still enters the order. "z" carries
    // only an id, so it enters the order and gets no part.
    auto noPcm = std::make_unique<juce::DynamicObject>();
    noPcm->setProperty ("id", "a");
    noPcm->setProperty ("start", 55);
    auto onlyOrder = std::make_unique<juce::DynamicObject>();
    onlyOrder->setProperty ("id", "z");
    p.setEdits (listOf ({ juce::var (noPcm.release()), juce::var (onlyOrder.release()) }), true);
    ASSERT_TRUE (waitForRenders (p));
    EXPECT_EQ (part ("a").start, 0);  // kept unchanged
    EXPECT_EQ (p.getPartIds(), juce::Array<juce::var> ({ "a" }));
    EXPECT_EQ (p.getPartOrder(), (std::vector<juce::String> { "a", "z" }));

    // The last occurrence with "pcm" wins; both occurrences stay in the order.
    p.setEdits (listOf ({ editObject ("b", { 1 }, 1.0, 1), editObject ("a", { 1, 2 }, 1.0, 2),
                          editObject ("a", { 1, 2, 3 }, 1.0, 3) }),
                true);
    ASSERT_TRUE (waitForRenders (p));
    // Start 3 comes from the last "a" object, the one with three samples.
    EXPECT_EQ (part ("a").start, 3);
    EXPECT_EQ (p.getPartOrder(), (std::vector<juce::String> { "b", "a", "a" }));
    EXPECT_EQ (p.getPartIds(), juce::Array<juce::var> ({ "a", "b" }));
    EXPECT_NE (published(), take);

    // An empty list, text and a void var each erase all parts.
    for (const auto& erasing : { listOf ({}), juce::var ("not a list"), juce::var() })
    {
        p.setEdits (listOf ({ editObject ("a", { 1 }, 1.0, 0) }), true);
        ASSERT_TRUE (waitForRenders (p));
        p.setEdits (erasing, true);
        EXPECT_TRUE (p.getPartIds().isEmpty());
        // After erasing there is no edited mix, and the take alone is published again.
        EXPECT_EQ (edited(), nullptr);
        EXPECT_EQ (published(), take);
    }
}

TEST (EditsPrune, ErasesOnlyPartsOutsideTheOrder)
{
    TakeState s;
    s.parts["a"] = {};
    s.parts["b"] = {};
    s.parts["c"] = {};
    // "x" names no part and "b" is not named, so only "b" is erased and the count returned is 1.
    s.partOrder = { "c", "x", "a" };
    EXPECT_EQ (s.prunePartsNotInOrder(), 1);
    EXPECT_EQ (s.parts.size(), 2u);
    EXPECT_EQ (s.parts.count ("b"), 0u);

    // Many parts and an order in no particular sequence, with repeats, ids without a part and ids
    // that differ only in case or by a prefix: exactly the parts the order names by equal text stay.
    s.parts.clear();
    s.partOrder.clear();
    juce::Random random (5);
    std::set<juce::String> named;

    for (int i = 0; i < 600; ++i)
    {
        // Every third id begins "Part", the rest "part". Ids such as "part1" are prefixes of
        // others such as "part10".
        const juce::String id = (i % 3 == 0 ? "Part" : "part") + juce::String (i);
        s.parts[id] = {};

        if (random.nextInt (2) == 0)
        {
            // About half the ids are named, each inserted at a random place in the order.
            s.partOrder.insert (s.partOrder.begin() + random.nextInt ((int) s.partOrder.size() + 1), id);
            named.insert (id);
        }

        // An id with "0x" appended names no part, yet begins with the text of a part id.
        if (random.nextInt (4) == 0)
            s.partOrder.push_back (id + "0x");
    }

    // Repeating the first entry checks that a repeat neither erases nor double-counts a part.
    s.partOrder.push_back (s.partOrder.front());
    const auto before = (int) s.parts.size();
    EXPECT_EQ (s.prunePartsNotInOrder(), before - (int) named.size());
    std::set<juce::String> kept;
    for (const auto& entry : s.parts)
        kept.insert (entry.first);
    EXPECT_EQ (kept, named);
}

TEST_F (Edits, WithoutATakePartsAreStoredButNothingMixes)
{
    // No take has been given, so the part is stored but no render job is queued and the generation
    // stays 0. False leaves hearing the edited mix off.
    p.setEdits (listOf ({ editObject ("a", { 1 }, 1.0, 0) }), false);
    EXPECT_EQ (p.getPartIds().size(), 1);
    EXPECT_FALSE (p.getHearEdited());
    EXPECT_EQ (p.getRenderGeneration(), 0);
    EXPECT_EQ (p.getRenderPool().getNumJobs(), 0);
    EXPECT_EQ (p.getPublished(), nullptr);
}

TEST_F (Edits, OnlyTheLatestOfTwoQuickListsIsPublished)
{
    const auto take = makeTake (1, 100);
    giveTake (p, take);

    {
        // Both lists are set within the gate's scope. The later one replaces the first, whose job
        // then stores and publishes nothing.
        RenderGate gate (p);
        p.setEdits (listOf ({ editObject ("a", { 10000 }, 1.0, 0) }), true);
        p.setEdits (listOf ({ editObject ("a", { 20000 }, 1.0, 0) }), true);
    }

    ASSERT_TRUE (waitForRenders (p));
    const auto mix = published();
    ASSERT_NE (mix, nullptr);
    EXPECT_EQ (mix, edited());
    // Only the second list's 20000 is added to the take's first sample.
    EXPECT_FLOAT_EQ (mix->audio.getSample (0, 0), take->audio.getSample (0, 0) + 20000.0f / 32767.0f);

    // The first job neither stored nor published its mix: only the take and the second mix were heard.
    EXPECT_EQ (everPublished(), (std::vector<Playable*> { take.get(), mix.get() }));
}

TEST_F (Edits, AJobWhoseTakeWasReplacedPublishesNothing)
{
    giveTake (p, makeTake (1, 100));
    const auto next = makeTake (1, 80);

    {
        // The take is replaced while the job is held, so the job's mix belongs to a take that is
        // gone. Nothing is stored, and the new take is published.
        RenderGate gate (p);
        p.setEdits (listOf ({ editObject ("a", { 10000 }, 1.0, 0) }), true);
        giveTake (p, next);
    }

    ASSERT_TRUE (waitForRenders (p));
    EXPECT_EQ (edited(), nullptr);
    EXPECT_EQ (published(), next);
}

TEST_F (Edits, HearingOffStillBuildsTheMixButPlaysTheTake)
{
    const auto take = makeTake (1, 100);
    giveTake (p, take);

    // With hearing off the mix is still rendered and stored, while the take stays published.
    p.setEdits (listOf ({ editObject ("a", { 10000 }, 1.0, 0) }), false);
    ASSERT_TRUE (waitForRenders (p));
    ASSERT_NE (edited(), nullptr);
    EXPECT_EQ (published(), take);

    // Turning hearing on publishes the stored mix at once, with no new render.
    p.setHearEdited (true);
    EXPECT_EQ (published(), edited());
}
