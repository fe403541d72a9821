/*
 * Checks how processor instances see one another through static calls. getTracks lists every live
 * instance with its id, name, take flag, self flag, session and offset. The instance whose mapped
 * take starts earliest is the reference. preview turns seconds on that reference take into a seek
 * beat sent to all instances. Offsets and status seconds are measured on the reference take's
 * beat-to-time map. Unmapped takes and nonsense rates or maps give no alignment but must not
 * crash.
 */
#include "TakeFixtures.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vellora;
using namespace vellora::test;

namespace
{

const juce::var& track (const juce::Array<juce::var>& tracks, int index, const char* key)
{
    // Reads one named property of the track object at index.
    return tracks.getReference (index)[juce::Identifier (key)];
}

// The preview state of an instance: the pending seek beat and whether it previews.
std::pair<double, bool> previewOf (const VelloraProcessor& p)
{
    return { p.getPreviewSeek(), p.isPreviewing() };
}

} // namespace

TEST (Tracks, WithoutAMappedTakeNothingIsAligned)
{
    VelloraProcessor a, b;
    auto unmapped = makeTake (1, 100);
    // A map of a single point cannot turn beats into time, so this take aligns nothing.
    unmapped->mapSamples = { 0.0 };
    unmapped->mapBeats = { 4.0 };
    giveTake (b, unmapped);

    // getTracks is static and lists both instances; the instance passed in only decides which
    // entry has self set.
    const auto tracks = VelloraProcessor::getTracks (a);
    ASSERT_EQ (tracks.size(), 2);
    EXPECT_EQ ((int) track (tracks, 0, "id"), a.getInstanceId());
    // An instance with no track name from the host is named after its id.
    EXPECT_EQ (track (tracks, 0, "name").toString(), "Track " + juce::String (a.getInstanceId()));
    EXPECT_EQ ((int) track (tracks, 0, "take"), 0);
    EXPECT_EQ ((int) track (tracks, 1, "take"), 1);
    EXPECT_EQ ((double) track (tracks, 1, "off"), 0.0);

    // Previewing is started on a directly, yet each preview call leaves both instances not
    // previewing because there is no reference take.
    a.startPreview (a.getPreviewSeek());
    for (const double t : { 0.0, 5.0, -1.0 })
    {
        VelloraProcessor::preview (t);
        EXPECT_FALSE (a.isPreviewing());
        EXPECT_FALSE (b.isPreviewing());
    }

    const auto status = b.getStatus();
    // Without a reference map the status has no time: seconds is -1 and takeBpm 0.
    EXPECT_EQ (status.seconds, -1.0);
    EXPECT_FALSE (status.hasTime);
    EXPECT_EQ (status.takeBpm, 0.0);
}

TEST (Tracks, InstancesAlignByTheEarliestTake)
{
    VelloraProcessor a, b, none;
    giveTake (a, makeTake (2, 48000 * 4, 48000.0, 8.0, 120.0));
    giveTake (b, makeTake (1, 44100 * 4, 44100.0, 10.0, 93.0));
    b.setSession ("b's text");
    juce::AudioProcessor::TrackProperties bass;
    bass.name = "Bass";
    b.updateTrackProperties (bass);

    const auto tracks = VelloraProcessor::getTracks (b);
    ASSERT_EQ (tracks.size(), 3);

    const juce::StringArray keys { "id", "name", "take", "self", "session", "off" };
    juce::StringArray seen;
    for (const auto& entry : tracks.getReference (1).getDynamicObject()->getProperties())
        seen.add (entry.name.toString());
    // The entry's keys come in exactly this order.
    EXPECT_EQ (seen, keys);

    EXPECT_EQ ((double) track (tracks, 0, "off"), 0.0);
    // b's take starts at beat 10, two beats after a's; on a's 120 bpm map that is 1 second.
    EXPECT_DOUBLE_EQ ((double) track (tracks, 1, "off"), 1.0);
    EXPECT_EQ ((double) track (tracks, 2, "off"), 0.0);
    EXPECT_EQ (track (tracks, 1, "name").toString(), "Bass");
    EXPECT_EQ (track (tracks, 1, "session").toString(), "b's text");
    // An instance without a take reports take 0 and offset 0.
    EXPECT_EQ ((int) track (tracks, 2, "take"), 0);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ ((bool) track (tracks, i, "self"), i == 1);

    EXPECT_EQ (VelloraProcessor::earliestTake (VelloraProcessor::snapshotTakes()), a.getTake());
    // beatToSeconds uses a's map: beat 9 is one beat past its start at 8, which is 0.5 s at 120
    // bpm.
    EXPECT_DOUBLE_EQ (VelloraProcessor::beatToSeconds (9.0), 0.5);
}

TEST (Tracks, EqualStartsPickTheFirstInstance)
{
    VelloraProcessor a, b;
    giveTake (b, makeTake (1, 4800, 48000.0, 3.0));
    giveTake (a, makeTake (1, 4800, 48000.0, 3.0));
    // Both takes start at beat 3. a was created before b, so it wins although b got its take
    // first.
    EXPECT_EQ (VelloraProcessor::earliestTake (VelloraProcessor::snapshotTakes()), a.getTake());
}

TEST (Tracks, PreviewStartsMovesAndStopsEveryInstance)
{
    TestHost a, b, none;
    giveTake (a.processor, makeTake (2, 48000 * 4, 48000.0, 8.0, 120.0));
    giveTake (b.processor, makeTake (2, 48000 * 4, 48000.0, 10.0, 60.0));
    VelloraProcessor* all[] { &a.processor, &b.processor, &none.processor };

    // Seconds count from the reference take's start, beat 8 at 120 bpm, so 1.5 s becomes beat 8 +
    // 3 = 11. Every instance, with or without a take, gets the same seek.
    VelloraProcessor::preview (0.0);
    for (auto* p : all)
        EXPECT_EQ (previewOf (*p), std::make_pair (8.0, true));

    VelloraProcessor::preview (1.5);
    for (auto* p : all)
        EXPECT_EQ (previewOf (*p), std::make_pair (11.0, true));

    // Past the end of the take the last segment goes on.
    VelloraProcessor::preview (10.0);
    // The take lasts 4 s, but 10 s still maps at 2 beats a second to 8 + 20 = beat 28.
    for (auto* p : all)
        EXPECT_EQ (previewOf (*p), std::make_pair (28.0, true));

    // The audio thread takes the seek; the status follows the preview beat.
    b.process();
    const auto status = b.processor.getStatus();
    EXPECT_TRUE (status.playing);
    EXPECT_TRUE (status.previewing);
    EXPECT_DOUBLE_EQ (status.seconds, 10.0);
    EXPECT_TRUE (status.hasTime);
    // takeBpm is b's own take tempo, 60, while the seconds come from the reference take.
    EXPECT_DOUBLE_EQ (status.takeBpm, 60.0);
    b.process();
    // Each processed block moves the preview on.
    EXPECT_GT (b.processor.getStatus().seconds, 10.0);

    // Both a negative time and NaN stop the preview on every instance.
    for (const double stop : { -1.0, std::numeric_limits<double>::quiet_NaN() })
    {
        VelloraProcessor::preview (2.0);
        VelloraProcessor::preview (stop);
        for (auto* p : all)
            EXPECT_FALSE (p->isPreviewing());
    }
}

TEST (Tracks, StatusBeforeTheReferenceTakeHasNoTime)
{
    TestHost a, none;
    giveTake (a.processor, makeTake (1, 48000, 48000.0, 8.0, 120.0));

    none.playHead.playing = true;
    none.playHead.beat = 4.0;
    none.playHead.bpm = 90.0;
    none.process();

    auto status = none.processor.getStatus();
    EXPECT_TRUE (status.playing);
    EXPECT_FALSE (status.previewing);
    // Beat 4 is four beats before the reference start at 8, which is -2 s on its 120 bpm map;
    // hasTime stays false for a negative time.
    EXPECT_DOUBLE_EQ (status.seconds, -2.0);
    EXPECT_FALSE (status.hasTime);
    EXPECT_EQ (status.bpm, 90.0);
    // bpm is the host's 90; takeBpm is 0 because this instance holds no take.
    EXPECT_EQ (status.takeBpm, 0.0);

    none.playHead.beat = 9.0;
    none.process();
    status = none.processor.getStatus();
    EXPECT_DOUBLE_EQ (status.seconds, 0.5);
    EXPECT_TRUE (status.hasTime);
}

TEST (Tracks, NonsenseMapsAndRatesNeverCrash)
{
    constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
    constexpr auto inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> maps {
        { { 0.0, 0.0 }, { 1.0, 1.0 } },
        { { nan, 1.0 }, { 0.0, nan } },
        { { inf, -inf }, { 1.0, 2.0 } },
        { { 10.0, 0.0, 5.0 }, { 3.0, 1.0, -4.0 } },
    };

    for (const double rate : { 0.0, nan, -48000.0, 48000.0 })
    {
        for (const auto& map : maps)
        {
            // Each rate and map pair gets its own host, so getTracks sees a single instance.
            TestHost a;
            auto take = makeTake (1, 16, 48000.0);
            take->sampleRate = rate;
            take->mapSamples = map.first;
            take->mapBeats = map.second;
            giveTake (a.processor, take);

            EXPECT_EQ (VelloraProcessor::getTracks (a.processor).size(), 1);

            // A seek is only ever stored as a real, non-negative beat.
            VelloraProcessor::preview (1.0);
            const auto [seek, previewing] = previewOf (a.processor);
            // Either nothing previews or the seek is a finite beat at or above zero.
            EXPECT_TRUE (! previewing || (std::isfinite (seek) && seek >= 0.0));

            a.process();
            const auto status = a.processor.getStatus();
            EXPECT_EQ (status.hasTime, status.seconds >= 0.0);
            // Stops the preview before the next case.
            VelloraProcessor::preview (-1.0);
        }
    }
}
