/*
 * Tests the processor's host-facing surface: its default and prepared rate and block size, its
 * name and capabilities, its single input and output buses, and the layouts it accepts. It also
 * checks that an idle block passes the input, which transport each block publishes, and how a
 * preview advances and pauses. The registry tests check that instance ids rise by one and are
 * never reused, that lookup and iteration see only live instances, and that each construction,
 * destruction and track report raises the shared tracks version by one.
 */
#include "TestHost.h"
#include "InstanceRegistry.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vellora;
using vellora::test::TestHost;

TEST (Processor, AnswersTheHostsQueries)
{
    VelloraProcessor p;
    // Before prepareToPlay the processor reports 44100 Hz and 512 samples. prepareToPlay replaces
    // both.
    EXPECT_EQ (p.getHostSampleRate(), 44100.0);
    EXPECT_EQ (p.getMaxBlockSize(), 512);
    EXPECT_EQ (p.getName(), "Vellora");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_TRUE (p.getProgramName (0).isEmpty());

    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);

    p.prepareToPlay (48000.0, 256);
    EXPECT_EQ (p.getHostSampleRate(), 48000.0);
    EXPECT_EQ (p.getMaxBlockSize(), 256);
}

TEST (Processor, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Case { Set in, out; bool accepted; };
    // Only matching mono or stereo pairs are accepted. Mismatched, disabled, LCR and quadraphonic
    // layouts are refused.
    const Case cases[] = {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::disabled(), Set::mono(), false },
        { Set::createLCR(), Set::createLCR(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
    };

    VelloraProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (Processor, PassesTheLiveInputWhileIdle)
{
    TestHost host (48000.0, 64);
    // Channel 0 is filled with 0.25 and channel 1 with 0.5, so a swapped or mixed channel would
    // show.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            host.buffer.setSample (ch, i, 0.25f * (float) (ch + 1));

    // No take is published, so the block must return each channel unchanged.
    host.process();
    EXPECT_FLOAT_EQ (host.buffer.getSample (0, 10), 0.25f);
    EXPECT_FLOAT_EQ (host.buffer.getSample (1, 10), 0.5f);

}

TEST (Processor, PublishesTheHostTransportOfEachBlock)
{
    TestHost host;
    host.playHead.playing = true;
    host.playHead.beat = 17.5;
    host.playHead.bpm = 93.0;
    host.process();
    EXPECT_TRUE (host.processor.isHostPlaying());
    EXPECT_EQ (host.processor.getCurrentBeat(), 17.5);
    EXPECT_EQ (host.processor.getHostBpm(), 93.0);

    // No position: stopped at beat 0 and 120 bpm.
    host.playHead.reportsPosition = false;
    host.process();
    EXPECT_FALSE (host.processor.isHostPlaying());
    EXPECT_EQ (host.processor.getCurrentBeat(), 0.0);
    EXPECT_EQ (host.processor.getHostBpm(), 120.0);
}

TEST (Processor, PreviewAdvancesBlockByBlockAndSilencesTheInput)
{
    TestHost host (48000.0, 512);
    auto& p = host.processor;
    p.startPreview (4.0);

    // One 512-sample block at 120 bpm is 512 / 48000 × 2 ≈ 0.0213 beats.
    const double step = 512.0 / 48000.0 * 120.0 / 60.0;
    for (int block = 0; block < 3; ++block)
    {
        host.buffer.applyGain (0.0f);
        for (int i = 0; i < 512; ++i)
            host.buffer.setSample (0, i, 0.5f);
        host.process();
        // The beat reported for block b is the preview beat at that block's start, 4.0 + b × step.
        EXPECT_NEAR (p.getCurrentBeat(), 4.0 + block * step, 1e-12);
        // Even with no take published, a previewing block silences the input.
        EXPECT_EQ (host.buffer.getMagnitude (0, 512), 0.0f);
    }
    // The seek is consumed by the first block, leaving −1.
    EXPECT_EQ (p.getPreviewSeek(), -1.0);

    // A block larger than announced pauses the preview and passes the input.
    host.buffer.setSize (2, 1024);
    for (int i = 0; i < 1024; ++i)
        host.buffer.setSample (0, i, 0.5f);
    host.process();
    // The reported beat stays at the last preview block's start, so the oversized block neither
    // advanced nor republished it.
    EXPECT_NEAR (p.getCurrentBeat(), 4.0 + 2 * step, 1e-12);
    EXPECT_EQ (host.buffer.getSample (0, 100), 0.5f);

    // Host playback ends it.
    host.buffer.setSize (2, 512);
    host.playHead.playing = true;
    // A playing host ends the preview.
    host.process();
    EXPECT_FALSE (p.isPreviewing());
}

TEST (Registry, NumbersInstancesInOrderAndNeverReusesANumber)
{
    auto a = std::make_unique<VelloraProcessor>();
    const int base = a->getInstanceId();
    const int version = VelloraProcessor::getTracksVersion();

    // Each construction takes the next id and raises the tracks version by one.
    auto b = std::make_unique<VelloraProcessor>();
    EXPECT_EQ (b->getInstanceId(), base + 1);
    EXPECT_EQ (VelloraProcessor::getTracksVersion(), version + 1);

    a.reset();
    // Destruction also raises the version.
    EXPECT_EQ (VelloraProcessor::getTracksVersion(), version + 2);

    VelloraProcessor c;
    // c gets base + 2, not the freed base, so ids are not reused.
    EXPECT_EQ (c.getInstanceId(), base + 2);
    EXPECT_EQ (VelloraProcessor::getTracksVersion(), version + 3);

    EXPECT_EQ (VelloraProcessor::findInstance (c.getInstanceId()), &c);
    EXPECT_EQ (VelloraProcessor::findInstance (b->getInstanceId()), b.get());
    // Zero, a negative id, a destroyed instance's id and the smallest int all find nothing.
    for (int id : { 0, -1, base, std::numeric_limits<int>::min() })
        EXPECT_EQ (VelloraProcessor::findInstance (id), nullptr) << id;

    std::vector<int> seen;
    VelloraProcessor::forEachInstance ([&] (VelloraProcessor& p) { seen.push_back (p.getInstanceId()); });
    // Only the live instances b and c are visited, in id order.
    EXPECT_EQ (seen, (std::vector<int> { base + 1, base + 2 }));
}

TEST (Registry, TrackNameComesFromTheHostAndEveryReportRaisesTheVersion)
{
    VelloraProcessor p;
    // Before any report from the host, the name is "Track " followed by the instance id.
    EXPECT_EQ (p.getTrackName(), "Track " + juce::String (p.getInstanceId()));

    const int version = VelloraProcessor::getTracksVersion();
    juce::AudioProcessor::TrackProperties props;
    props.name = "Vocals";
    p.updateTrackProperties (props);
    EXPECT_EQ (p.getTrackName(), "Vocals");
    p.updateTrackProperties (props);
    // A report repeating the same name still raises the version, once per call.
    EXPECT_EQ (VelloraProcessor::getTracksVersion(), version + 2);

    // Empty properties bring back the default name, and this report also raises the version.
    p.updateTrackProperties ({});
    EXPECT_EQ (p.getTrackName(), "Track " + juce::String (p.getInstanceId()));
    EXPECT_EQ (VelloraProcessor::getTracksVersion(), version + 3);
}
