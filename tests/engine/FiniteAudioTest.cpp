#include "TakeFixtures.h"
#include "TestHost.h"
#include "LittleEndian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace vellora;
using namespace vellora::test;

namespace
{

constexpr int takeSamples = 96000;      // 2 s at 48 kHz, mapped at 120 bpm from beat 0
constexpr int ordinaryStart = 70000;    // the ordinary part lies here, far after the hostile ones
constexpr int hostileEnd = 40000;       // every hostile part ends before this sample
constexpr double inf = std::numeric_limits<double>::infinity();

// Everything that leaves processBlock while the host plays the take once from beat 0.
struct Output
{
    std::vector<float> channels[2];
    int nonFinite = 0;
    float peak = 0.0f;
};

Output playThrough (TestHost& host, double bpm)
{
    Output out;
    const int n = host.buffer.getNumSamples();
    double beat = 0.0;
    host.playHead.playing = true;
    host.playHead.bpm = bpm;

    for (int done = 0; done < takeSamples * 120.0 / bpm + 4 * n; done += n)
    {
        host.buffer.clear();
        host.playHead.beat = beat;
        host.process();

        for (int c = 0; c < 2; ++c)
        {
            const auto* s = host.buffer.getReadPointer (c);
            out.channels[c].insert (out.channels[c].end(), s, s + n);

            for (int i = 0; i < n; ++i)
            {
                out.nonFinite += std::isfinite (s[i]) ? 0 : 1;
                out.peak = std::isfinite (s[i]) ? std::max (out.peak, std::abs (s[i])) : out.peak;
            }
        }

        beat += n / 48000.0 * bpm / 60.0;
    }

    return out;
}

// The first sample from `from` on at which the two outputs differ in any bit, or -1.
int firstDifference (const Output& a, const Output& b, size_t from)
{
    for (int c = 0; c < 2; ++c)
    {
        if (a.channels[c].size() != b.channels[c].size())
            return 0;

        for (size_t i = from; i < a.channels[c].size(); ++i)
            if (std::memcmp (&a.channels[c][i], &b.channels[c][i], sizeof (float)) != 0)
                return (int) i;
    }

    return -1;
}

juce::var ordinaryEdit()
{
    std::vector<int16_t> pcm (3000);

    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t) (9000.0 * std::sin (0.013 * (double) i));

    return editObject ("ordinary", pcm, 0.8, ordinaryStart, listOf ({ 0.5, 1.25 }));
}

// Page edits that play non-finite audio when taken as they are: gains beyond the float range,
// NaN gains, and overlapping parts whose finite gains and samples overflow when added up.
juce::var hostileEdits()
{
    const std::vector<int16_t> full (4000, 32767);
    const std::vector<int16_t> mixed { 32767, -32768, 1, 0, 20000, -20000, 32767, 32767 };

    return listOf ({ editObject ("gain 1e39", mixed, 1.0, 1000, listOf ({ 1.0e39, -1.0e39 })),
                     editObject ("gain NaN", mixed, 1.0, 2000, listOf ({ std::nan (""), inf })),
                     editObject ("overflow a", full, 1.0, 10000, listOf ({ 3.0e38, 3.0e38 })),
                     editObject ("overflow b", full, 1.0, 12000, listOf ({ 3.0e38, -3.0e38 })),
                     editObject ("overflow c", full, 3.0e38, 13000, listOf ({ -3.0e38, 3.0e38 })),
                     editObject ("overflow d", full, 3.0e38, 13500, listOf ({ 3.0e38, 3.0e38 })),
                     ordinaryEdit() });
}

std::shared_ptr<Playable> editedOf (VelloraProcessor& p)
{
    return p.getEdited();
}

// A state whose Take holds the ordinary part and, unless `ordinaryOnly`, parts whose samples or
// gains are NaN or infinite or overflow when mixed.
juce::MemoryBlock savedState (bool ordinaryOnly)
{
    VelloraProcessor source;
    giveTake (source, makeTake (2, takeSamples));
    source.setEdits (listOf ({ ordinaryEdit() }), true);
    waitForRenders (source);

    juce::MemoryBlock block;
    source.getStateInformation (block);
    auto root = juce::ValueTree::readFromData (block.getData(), block.getSize());
    auto takeTree = root.getChildWithName ("Take");

    if (! ordinaryOnly)
    {
        const float fInf = std::numeric_limits<float>::infinity();
        const float fNaN = std::numeric_limits<float>::quiet_NaN();
        const auto part = [&] (const char* id, int start, std::vector<float> data, std::vector<float> gains)
        {
            juce::ValueTree tree ("Part");
            tree.setProperty ("id", id, nullptr);
            tree.setProperty ("start", start, nullptr);
            tree.setProperty ("data", toLittleEndianBlock (data), nullptr);
            if (! gains.empty())
                tree.setProperty ("gains", toLittleEndianBlock (gains), nullptr);
            takeTree.addChild (tree, 0, nullptr);
        };

        std::vector<float> loud (3000, 3.0e38f);
        part ("samples NaN and inf", 500, { fNaN, fInf, -fInf, 0.5f, fNaN, -0.25f }, {});
        part ("gains inf and NaN", 1500, { 0.5f, -0.5f, 1.0f }, { fInf, fNaN });
        part ("gains -inf", 2500, { 0.5f, -0.5f, 1.0f }, { -fInf });
        part ("loud a", 20000, loud, { 3.0e38f, -3.0e38f });
        part ("loud b", 21000, loud, { 3.0e38f, 3.0e38f });
        part ("loud c", 21500, loud, {});
    }

    juce::MemoryBlock state;
    juce::MemoryOutputStream out (state, false);
    root.writeToStream (out);
    out.flush();
    return state;
}

void load (VelloraProcessor& p, const juce::MemoryBlock& state)
{
    p.setStateInformation (state.getData(), (int) state.getSize());
    waitForRenders (p);
}

} // namespace

// Whatever gains and samples the page or a saved state hands over, the edited take is finite and
// held within maxMixedSample, and the audio out of processBlock stays finite in the copying mode
// (the host at the take's tempo) and through the phase vocoder (another tempo). A part beside the
// hostile ones sounds bit for bit as it does alone.
TEST (FiniteAudio, HostilePartsPlayFiniteAndLeaveAnOrdinaryPartAlone)
{
    struct Source
    {
        const char* name;
        std::function<void (VelloraProcessor&)> hostile, ordinaryAlone;
    };

    const Source sources[] = {
        { "page edits",
          [] (VelloraProcessor& p) { giveTake (p, makeTake (2, takeSamples)); p.setEdits (hostileEdits(), true); waitForRenders (p); },
          [] (VelloraProcessor& p) { giveTake (p, makeTake (2, takeSamples)); p.setEdits (listOf ({ ordinaryEdit() }), true); waitForRenders (p); } },
        { "saved state",
          [] (VelloraProcessor& p) { load (p, savedState (false)); },
          [] (VelloraProcessor& p) { load (p, savedState (true)); } },
    };

    for (const auto& source : sources)
    {
        for (const double bpm : { 120.0, 100.0 })
        {
            SCOPED_TRACE (juce::String (source.name) + " at " + juce::String (bpm) + " bpm");
            TestHost hostile, alone;
            source.hostile (hostile.processor);
            source.ordinaryAlone (alone.processor);

            const auto mix = editedOf (hostile.processor);
            ASSERT_NE (mix, nullptr);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < takeSamples; ++i)
                    ASSERT_TRUE (std::abs (mix->audio.getSample (c, i)) <= maxMixedSample) << c << " " << i;

            const auto heard = playThrough (hostile, bpm);
            const auto reference = playThrough (alone, bpm);
            EXPECT_EQ (heard.nonFinite, 0);
            EXPECT_EQ (reference.nonFinite, 0);
            EXPECT_GT (heard.peak, 1.0e5f);  // the overflowing parts play, held at the bound

            if (bpm == 120.0)
            {
                // Copying mode: from the end of the hostile parts on, every sample is the same.
                EXPECT_EQ (firstDifference (heard, reference, hostileEnd), -1);
            }
        }
    }
}

// The overflowing page parts are held at the bound where they add up, and a load keeps no
// infinite or NaN gain or sample: the next save writes finite values only.
TEST (FiniteAudio, SumsSaturateAndStatesKeepNoNonFiniteValues)
{
    VelloraProcessor page;
    giveTake (page, makeTake (2, takeSamples));
    page.setEdits (hostileEdits(), true);
    ASSERT_TRUE (waitForRenders (page));
    const auto mix = editedOf (page);
    ASSERT_NE (mix, nullptr);

    // "overflow a" and "b" add 3e38 twice on channel 0 before "c" joins; on channel 1 they cancel.
    EXPECT_EQ (mix->audio.getSample (0, 12500), maxMixedSample);
    EXPECT_EQ (mix->audio.getSample (0, 13200), -maxMixedSample);  // a, b, then c's -9e76
    EXPECT_EQ (mix->audio.getSample (1, 13700), maxMixedSample);

    {
        auto parts = page.getParts();
        EXPECT_EQ (parts["gain 1e39"].gains, (std::vector<float> { 0.0f, 0.0f }));
        EXPECT_EQ (parts["gain NaN"].gains, (std::vector<float> { 0.0f, 0.0f }));
        EXPECT_EQ (parts["overflow a"].gains, (std::vector<float> { 3.0e38f, 3.0e38f }));
        EXPECT_EQ (parts["ordinary"].gains, (std::vector<float> { 0.5f, 1.25f }));
    }

    VelloraProcessor loaded;
    load (loaded, savedState (false));
    juce::MemoryBlock again;
    loaded.getStateInformation (again);
    const auto takeTree = juce::ValueTree::readFromData (again.getData(), again.getSize()).getChildWithName ("Take");
    ASSERT_EQ (takeTree.getNumChildren(), 7);
    int loudValues = 0;

    for (const auto& child : takeTree)
    {
        for (const char* key : { "data", "gains" })
        {
            if (const auto* bytes = child[key].getBinaryData())
            {
                for (const float v : loadLittleEndian<float> (*bytes))
                {
                    EXPECT_TRUE (std::isfinite (v)) << child["id"].toString() << " " << key;
                    loudValues += std::abs (v) == 3.0e38f ? 1 : 0;
                }
            }
        }
    }

    EXPECT_EQ (loudValues, 3 * 3000 + 4);  // finite values, however loud, are kept as they were
    const auto gainsOf = [&] (const char* id)
    {
        const auto* bytes = takeTree.getChildWithProperty ("id", id)["gains"].getBinaryData();
        return bytes != nullptr ? loadLittleEndian<float> (*bytes) : std::vector<float> {};
    };

    EXPECT_EQ (gainsOf ("gains inf and NaN"), (std::vector<float> { 0.0f, 0.0f }));
    EXPECT_EQ (gainsOf ("gains -inf"), (std::vector<float> { 0.0f }));
    EXPECT_EQ (gainsOf ("ordinary"), (std::vector<float> { 0.5f, 1.25f }));
}
