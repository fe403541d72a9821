/*
 * Tests the piecewise linear map between sample positions and beats that a Playable holds in
 * mapSamples and mapBeats. It checks conversion both ways, extrapolation past either end along the
 * first or last segment, the samples-per-beat slope of each segment, and segment choice by upper
 * bound.
 */
#include "Playable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vellora;

namespace
{
// Only the two map vectors are set; every other Playable member keeps its default.
Playable makeMap (std::vector<double> samples, std::vector<double> beats)
{
    Playable p;
    p.mapSamples = std::move (samples);
    p.mapBeats = std::move (beats);
    return p;
}
} // namespace

TEST (BeatMap, InterpolatesAndExtrapolatesThroughItsSegments)
{
    // The first segment runs at 1000 samples per beat, the second at 2000. So -500 lies half a
    // beat before beat 8, at 7.5, and 5000 lies 2000 samples (one beat) past beat 10, at 11.
    const auto p = makeMap ({ 0, 1000, 3000 }, { 8, 9, 10 });

    struct Case { double sample, beat; };
    for (const auto& c : { Case { -500, 7.5 }, Case { 0, 8 }, Case { 500, 8.5 }, Case { 1000, 9 },
                           Case { 2000, 9.5 }, Case { 3000, 10 }, Case { 5000, 11 } })
    {
        EXPECT_DOUBLE_EQ (beatAtSample (p, c.sample), c.beat) << c.sample;
        EXPECT_DOUBLE_EQ (sampleAtBeat (p, c.beat), c.sample) << c.beat;
    }

    EXPECT_DOUBLE_EQ (samplesPerBeatAt (p, 8.2), 1000.0);
    EXPECT_DOUBLE_EQ (samplesPerBeatAt (p, 9.0), 2000.0);  // an inner point starts the next segment
    EXPECT_DOUBLE_EQ (samplesPerBeatAt (p, 12.0), 2000.0);
    // A beat before the first point uses the first segment's slope.
    EXPECT_DOUBLE_EQ (samplesPerBeatAt (p, -3.0), 1000.0);
}

TEST (BeatMap, ChoosesSegmentsByUpperBound)
{
    const std::vector<double> v { 0, 1000, 3000 };
    struct Case { double x; std::size_t segment; };
    // The result is the index of the segment's upper point, held within 1 and size - 1. An x equal
    // to 1000 goes to segment 2, and x = 1e300 stays at 2.
    for (const auto& c : { Case { -1, 1 }, Case { 0, 1 }, Case { 999, 1 }, Case { 1000, 2 }, Case { 3000, 2 }, Case { 1e300, 2 } })
        EXPECT_EQ (segmentIndex (v, c.x), c.segment) << c.x;
}

TEST (BeatMap, TwoPointsAreOneLineAndNaNStaysNaN)
{
    const auto p = makeMap ({ 100, 48100 }, { 4, 6 });
    // 48000 samples over 2 beats gives 24000 per beat, and -23900 lies 24000 samples before 100,
    // so one beat before 4.
    EXPECT_DOUBLE_EQ (beatAtSample (p, -23900), 3.0);
    EXPECT_DOUBLE_EQ (beatAtSample (p, 72100), 7.0);
    EXPECT_DOUBLE_EQ (sampleAtBeat (p, 5.0), 24100.0);
    EXPECT_TRUE (std::isnan (beatAtSample (p, std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE (std::isnan (sampleAtBeat (p, std::numeric_limits<double>::quiet_NaN())));
}
