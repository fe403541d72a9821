#include "TestHost.h"
#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vellora;
using vellora::test::TestHost;

namespace
{
// Plays blocks of silence and returns channel 0 of everything the voice added.
std::vector<float> listen (TestHost& host, int blocks)
{
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b)
    {
        host.buffer.clear();
        host.process();
        for (int i = 0; i < host.buffer.getNumSamples(); ++i)
        {
            out.push_back (host.buffer.getSample (0, i));
            EXPECT_EQ (host.buffer.getSample (1, i), host.buffer.getSample (0, i));  // mono voice on every channel
        }
    }
    return out;
}

std::vector<float> ramp (int n)
{
    std::vector<float> s ((size_t) n);
    for (int i = 0; i < n; ++i)
        s[(size_t) i] = (float) i / (float) n;
    return s;
}

int countNonZero (const std::vector<float>& v)
{
    return (int) std::count_if (v.begin(), v.end(), [] (float x) { return x != 0.0f; });
}
} // namespace

TEST (Audition, ShortSnippetsSoundForTheRightNumberOfSamples)
{
    struct Case { std::vector<float> snippet; int sounding; };
    const Case cases[] = {
        { { 1.0f }, 0 },                 // one sample never sounds
        { { 1.0f, 1.0f }, 1 },           // two samples sound for exactly one output sample
        { { 1.0f, 1.0f, 1.0f, 1.0f }, 3 },
    };

    for (const auto& c : cases)
    {
        TestHost host (48000.0, 64);
        host.processor.setAuditionSample (c.snippet, 48000.0);
        EXPECT_EQ (countNonZero (listen (host, 2)), c.sounding) << c.snippet.size();
    }
}

TEST (Audition, StepFollowsDetuneAndRates)
{
    struct Case { double snippetRate, cents; double step; };
    const Case cases[] = {
        { 48000.0, 0.0, 1.0 },
        { 48000.0, 1200.0, 2.0 },
        { 24000.0, 0.0, 0.5 },
        { 48000.0, -1200.0, 0.5 },
    };

    for (const auto& c : cases)
    {
        TestHost host (48000.0, 256);
        const auto snippet = ramp (1000);
        host.processor.setAuditionSample (snippet, c.snippetRate);
        host.processor.setAuditionDetune (c.cents);
        const auto out = listen (host, 1);
        // Linear interpolation of a ramp gives the position itself: sample i sits at i * step.
        for (int i : { 1, 10, 100, 200 })
            EXPECT_NEAR (out[(size_t) i], (float) (i * c.step) / 1000.0f, 1e-6f) << c.cents << " " << i;
    }
}

TEST (Audition, StopFadesWithA15MillisecondTimeConstant)
{
    TestHost host (48000.0, 480);
    host.processor.setAuditionSample (std::vector<float> (48000, 1.0f), 48000.0);
    listen (host, 1);
    host.processor.stopAudition();
    const auto out = listen (host, 20);

    // e^(-t / 15 ms) at t = 15 ms is 1/e.
    EXPECT_NEAR (out[720], std::exp (-1.0f), 1e-3f);
    // Falls to 1e-4 after about 138 ms and is silent from there on.
    const auto lastSounding = (int) (std::find (out.begin(), out.end(), 0.0f) - out.begin());
    EXPECT_NEAR (lastSounding / 48.0, 138.2, 0.5);
    EXPECT_EQ (countNonZero ({ out.begin() + lastSounding, out.end() }), 0);
}

TEST (Audition, SnippetsThatCannotStepForwardStaySilent)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[] = { 0.0, -48000.0, std::nan (""), inf, 1e308 };
    for (double rate : bad)
    {
        TestHost host (48000.0, 64);
        host.processor.setAuditionSample (std::vector<float> (100, 1.0f), rate);
        EXPECT_EQ (countNonZero (listen (host, 2)), rate == 1e308 ? 1 : 0) << rate;
    }

    for (double cents : { std::nan (""), inf, -inf, 1e9 })
    {
        TestHost host (48000.0, 64);
        host.processor.setAuditionSample (std::vector<float> (100, 1.0f), 48000.0);
        host.processor.setAuditionDetune (cents);
        const auto sounding = countNonZero (listen (host, 2));
        EXPECT_LE (sounding, 1) << cents;
    }
}

// Audio stops for over a second while the page sends two snippets: the timer frees the first and
// the second may be allocated at its address. The voice must still start the new snippet from its
// first sample rather than go on from where the freed one was.
TEST (Audition, ASnippetAtAFreedSnippetsAddressStartsFromTheBeginning)
{
    TestHost host (48000.0, 512);
    auto& p = host.processor;

    p.setAuditionSample (std::vector<float> (48000, 1.0f), 48000.0);
    auto* const first = p.getAudition().getPublished();
    EXPECT_EQ (countNonZero (listen (host, 4)), 4 * 512);  // the voice is 2048 samples in

    // No blocks from here on until the third snippet is out.
    p.setAuditionSample (std::vector<float> (100, 1.0f), 48000.0);
    auto third = std::vector<float> (1000, 1.0f);
    ASSERT_TRUE (vellora::test::pumpUntil ([&] { return p.getAudition().getRetired().empty(); }, 3000));
    p.setAuditionSample (std::move (third), 48000.0);

    // glibc hands the freed object's memory to the next allocation of its size on the same thread;
    // a sanitizer's allocator holds freed memory back, so there the address is new.
    if (AllocationCounter::isCounting())
    {
        EXPECT_EQ (p.getAudition().getPublished(), first) << "the case of a reused address did not arise";
    }

    const auto out = listen (host, 4);
    EXPECT_EQ (countNonZero (out), 999);
    EXPECT_EQ (out[0], 1.0f);
}
