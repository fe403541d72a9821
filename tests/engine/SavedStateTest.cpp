// A processor's state as a host saves and restores it: the tree's layout, the round trip into a
// fresh instance, and what a load changes. Hostile states are in HostileStateTest.

#include "SavedStates.h"
#include "TestHost.h"
#include "LittleEndian.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vellora;
using namespace vellora::test;

namespace
{

// The "Take" child of the tree the processor saves; when the saved root has no such child, JUCE
// returns an invalid tree, whose properties all read as void.
juce::ValueTree takeTreeOf (VelloraProcessor& p)
{
    return treeOf (saved (p)).getChildWithName ("Take");
}

// Packs the values as consecutive little-endian doubles, the form a saved "map" property is
// compared against; four values make a 32-byte block.
juce::MemoryBlock doubles (std::initializer_list<double> values)
{
    return toLittleEndianBlock (std::vector<double> (values));
}

} // namespace

TEST (SavedState, WithoutATakeOnlyTheVersionIsSaved)
{
    // A processor that never got a take.
    VelloraProcessor empty;
    const auto block = saved (empty);
    const auto root = treeOf (block);
    EXPECT_EQ (root.getType().toString(), "Vellora");
    EXPECT_EQ (root.getNumProperties(), 1);
    EXPECT_TRUE (root["version"].isInt());
    EXPECT_EQ ((int) root["version"], 1);
    EXPECT_EQ (root.getNumChildren(), 0);
    EXPECT_EQ (bytesOf (root), block);  // cut to the bytes written

    // SavingInstance holds a take, so comparing its state before and after the load shows that a
    // state without a take leaves an existing take and its settings alone.
    SavingInstance s;
    const LoadedState before (s.p);
    load (s.p, block);
    EXPECT_TRUE (LoadedState (s.p) == before);
}

TEST (SavedState, TreeLayout)
{
    SavingInstance s;
    const auto takeTree = takeTreeOf (s.p);
    // Names are checked by index, which pins the order the properties are written in and not just
    // their presence.
    const juce::Identifier order[] { "sampleRate", "audio", "map", "session", "hearEdited" };

    ASSERT_EQ (takeTree.getNumProperties(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (takeTree.getPropertyName (i), order[i]);

    EXPECT_TRUE (takeTree["sampleRate"].isDouble());
    // The rate keeps its fractional part here as a double, although the FLAC stream in "audio"
    // stores only whole hertz.
    EXPECT_EQ ((double) takeTree["sampleRate"], 44100.5);
    EXPECT_EQ (*takeTree["audio"].getBinaryData(), s.p.getTakeFlac());
    // The map is a flat list of sample and beat pairs: sample 0 at beat 0, and sample 4000 at beat
    // 2 plus 4000 / 44100.5 seconds at 96 beats per minute, about 2 + 0.0907 × 1.6 = 2.1451.
    EXPECT_EQ (*takeTree["map"].getBinaryData(), doubles ({ 0.0, 2.0, 4000.0, 2.0 + 4000.0 / 44100.5 * 96.0 / 60.0 }));
    EXPECT_EQ (takeTree["session"].toString(), "{\"a\":1}");
    EXPECT_TRUE (takeTree["hearEdited"].isBool());
    EXPECT_FALSE ((bool) takeTree["hearEdited"]);

    // Parts in the page's order, each id as often as the order names it.
    ASSERT_EQ (takeTree.getNumChildren(), 4);
    // "plain" appears twice because the order names it twice; each occurrence is written out as a
    // full child.
    const char* ids[] { "gained", "plain", "empty", "plain" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (takeTree.getChild (i)["id"].toString(), ids[i]);

    const auto gained = takeTree.getChild (0);
    EXPECT_EQ (gained.getType().toString(), "Part");
    ASSERT_EQ (gained.getNumProperties(), 4);
    // Only the position of "start" among the four properties is pinned, and it is stored as an
    // int, with a negative value kept as it is.
    EXPECT_EQ (gained.getPropertyName (1).toString(), "start");
    EXPECT_TRUE (gained["start"].isInt());
    EXPECT_EQ ((int) gained["start"], -1);
    // The data is little-endian floats equal to 100, -200 and 300 each times 0.5 / 32767, about
    // 0.001526, -0.003052 and 0.004578.
    EXPECT_EQ (*gained["data"].getBinaryData(),
               toLittleEndianBlock (std::vector<float> { 100 * (0.5f / 32767.0f), -200 * (0.5f / 32767.0f), 300 * (0.5f / 32767.0f) }));
    EXPECT_EQ (*gained["gains"].getBinaryData(), toLittleEndianBlock (std::vector<float> { 0.25f, 2.0f }));

    // The part with no samples still writes a "data" property, as a zero-length binary block,
    // rather than leaving it out.
    const auto empty = takeTree.getChild (2);
    EXPECT_EQ (empty.getNumProperties(), 3);  // no gains
    ASSERT_TRUE (empty["data"].isBinaryData());
    EXPECT_EQ (empty["data"].getBinaryData()->getSize(), 0u);
}

TEST (SavedState, RoundTripIntoAFreshInstance)
{
    SavingInstance s;
    // An id in the order without a stored part is not saved. Edits without "pcm" keep their parts.
    const auto idOnly = [] (const char* id)
    {
        auto edit = std::make_unique<juce::DynamicObject>();
        edit->setProperty ("id", id);
        return juce::var (edit.release());
    };
    s.p.setEdits (listOf ({ idOnly ("gained"), idOnly ("plain"), idOnly ("empty"), idOnly ("plain"), idOnly ("ghost") }), false);
    // The save is taken only after the renders started by the new edits have finished.
    ASSERT_TRUE (waitForRenders (s.p));
    const auto block = saved (s.p);

    VelloraProcessor fresh;
    load (fresh, block);
    ASSERT_TRUE (waitForRenders (fresh));

    const auto original = s.p.getTake();
    const auto restored = fresh.getTake();
    ASSERT_NE (restored, nullptr);
    // A first load into a fresh processor gives take version 1; the last check shows each further
    // load adds one.
    EXPECT_EQ (fresh.getTakeVersion(), 1);
    EXPECT_EQ (restored->sampleRate, original->sampleRate);
    EXPECT_EQ (restored->mapSamples, original->mapSamples);
    EXPECT_EQ (restored->mapBeats, original->mapBeats);
    EXPECT_EQ (fresh.getSession(), s.p.getSession());
    EXPECT_FALSE (fresh.getHearEdited());
    // The order keeps duplicates but not "ghost", which had no stored part and so was never saved.
    EXPECT_EQ (fresh.getPartOrder(), (std::vector<juce::String> { "gained", "plain", "empty", "plain" }));
    EXPECT_EQ (fresh.getPartIds(), s.p.getPartIds());

    // The audio went through FLAC, so samples are compared within one 24-bit step rather than
    // exactly.
    ASSERT_EQ (restored->audio.getNumChannels(), 2);
    ASSERT_EQ (restored->audio.getNumSamples(), 4000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4000; ++i)
            ASSERT_NEAR (restored->audio.getSample (c, i), original->audio.getSample (c, i), 1.0 / (1 << 23));

    const auto freshParts = fresh.getParts();
    // Every id the original stores must be in the fresh processor; at() throws for a missing id,
    // which fails the test.
    for (const auto& [id, part] : s.p.getParts())
    {
        const auto& back = freshParts.at (id);
        EXPECT_EQ (back.start, part.start);
        EXPECT_EQ (back.data, part.data);
        EXPECT_EQ (back.gains, part.gains);
    }

    // The restored parts were mixed; hearing is off, so the take plays.
    EXPECT_EQ (fresh.getHeardPlayable(), restored);
    EXPECT_NE (fresh.getEdited(), nullptr);

    // Saving the restored processor gives the same bytes again, FLAC audio included, so a load
    // followed by a save changes nothing here.
    EXPECT_EQ (saved (fresh), block);

    // Loading the same bytes again is a new take.
    load (fresh, block);
    EXPECT_EQ (fresh.getTakeVersion(), 2);
}

TEST (SavedState, LoadingPublishesTheEditedTakeWhenHeard)
{
    VelloraProcessor source;
    giveTake (source, makeTake (1, 100));
    source.setEdits (listOf ({ editObject ("a", { 20000 }, 1.0, 0) }), true);
    ASSERT_TRUE (waitForRenders (source));

    VelloraProcessor fresh;
    // The edited take is heard in the source (true passed to setEdits), and this state is carried
    // into the fresh processor.
    load (fresh, saved (source));
    ASSERT_TRUE (waitForRenders (fresh));
    const auto heard = fresh.getHeardPlayable();
    ASSERT_NE (heard, fresh.getTake());
    // The heard take is the one published, so the load publishes the edited take rather than the
    // plain one.
    EXPECT_EQ (heard.get(), fresh.getPublished());
    // The first sample is higher than the plain take's by 20000 / 32767, about 0.6104, so the edit
    // was mixed in after the load.
    EXPECT_NEAR (heard->audio.getSample (0, 0), fresh.getTake()->audio.getSample (0, 0) + 20000.0f / 32767.0f, 1e-6);
}

TEST (SavedState, MapAndGainsByteLengths)
{
    SavingInstance s;
    const auto base = takeTreeOf (s.p);

    struct Case { size_t mapBytes; size_t points; };
    // The map is read in whole 16-byte pairs and any tail is dropped: 40, 36 and 32 bytes each
    // give the pairs (1, 2) and (3, 4), 16 bytes give one pair, 8 and 0 bytes none, and a take
    // still loads in every case.
    for (const auto c : { Case { 40, 2 }, Case { 36, 2 }, Case { 32, 2 }, Case { 16, 1 }, Case { 8, 0 }, Case { 0, 0 } })
    {
        std::vector<double> values { 1.0, 2.0, 3.0, 4.0, 5.0 };
        juce::MemoryBlock map (toLittleEndianBlock (values));
        map.setSize (c.mapBytes);

        // A fresh copy per case, so each change starts from the tree as saved.
        auto takeTree = base.createCopy();
        takeTree.setProperty ("map", map, nullptr);
        juce::ValueTree root ("Vellora");
        root.appendChild (takeTree, nullptr);

        VelloraProcessor p;
        load (p, bytesOf (root));
        ASSERT_NE (p.getTake(), nullptr) << c.mapBytes;
        EXPECT_EQ (p.getTake()->mapSamples.size(), c.points) << c.mapBytes;
        if (c.points == 2)
        {
            EXPECT_EQ (p.getTake()->mapSamples, (std::vector<double> { 1.0, 3.0 }));
            EXPECT_EQ (p.getTake()->mapBeats, (std::vector<double> { 2.0, 4.0 }));
        }
        ASSERT_TRUE (waitForRenders (p));
    }

    struct GainCase { size_t bytes; std::vector<float> gains; };
    // Gains are read in whole 4-byte floats: 6 bytes give 0.5 and drop the tail, 3 bytes give
    // none, 8 bytes give both.
    for (const auto& c : { GainCase { 6, { 0.5f } }, GainCase { 3, {} }, GainCase { 8, { 0.5f, -1.0f } } })
    {
        juce::MemoryBlock gains (toLittleEndianBlock (std::vector<float> { 0.5f, -1.0f }));
        gains.setSize (c.bytes);
        auto takeTree = base.createCopy();
        takeTree.getChild (0).setProperty ("gains", gains, nullptr);
        juce::ValueTree root ("Other");  // the root's type is not looked at
        // A version other than 1 still loads, as the part check below shows.
        root.setProperty ("version", 7, nullptr);
        root.appendChild (takeTree, nullptr);

        VelloraProcessor p;
        load (p, bytesOf (root));
        ASSERT_EQ (p.getParts().count ("gained"), 1u);
        EXPECT_EQ (p.getParts().at ("gained").gains, c.gains);
        ASSERT_TRUE (waitForRenders (p));
    }
}

TEST (SavedState, PartChildren)
{
    juce::ValueTree takeTree ("Take");
    takeTree.setProperty ("sampleRate", 48000.0, nullptr);
    takeTree.setProperty ("audio", encodeFlac (makeTake (1, 64)->audio, 48000.0), nullptr);
    takeTree.setProperty ("map", doubles ({ 0.0, 0.0, 64.0, 1.0 }), nullptr);
    // A session stored as a NaN double reads back as the text "NaN".
    takeTree.setProperty ("session", std::numeric_limits<double>::quiet_NaN(), nullptr);

    // A void data or gains argument leaves that property out, so "nodata" ends up with no "data"
    // property at all.
    const auto partChild = [] (const char* type, const char* id, juce::var start, juce::var data, juce::var gains = {})
    {
        juce::ValueTree child (type);
        child.setProperty ("id", id, nullptr);
        child.setProperty ("start", start, nullptr);
        if (! data.isVoid())
            child.setProperty ("data", data, nullptr);
        if (! gains.isVoid())
            child.setProperty ("gains", gains, nullptr);
        return child;
    };

    const auto floats = [] (std::vector<float> v) { return juce::var (toLittleEndianBlock (v)); };
    takeTree.appendChild (partChild ("Part", "twice", 1, floats ({ 1.0f }), floats ({ 9.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "empty", 2, floats ({})), nullptr);
    takeTree.appendChild (partChild ("Part", "nodata", 3, {}), nullptr);
    // Text in "data" instead of a binary block.
    takeTree.appendChild (partChild ("Part", "textdata", 3, "not binary"), nullptr);
    takeTree.appendChild (partChild ("Other", "other", 4, floats ({ 2.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "twice", 5, floats ({ 3.0f, 4.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "nan", std::numeric_limits<double>::quiet_NaN(), floats ({ 1.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "inf", std::numeric_limits<double>::infinity(), floats ({ 1.0f })), nullptr);
    // The empty id is replaced on the next line by a NaN number.
    auto nanId = partChild ("Part", "", 6, floats ({ 5.0f }));
    nanId.setProperty ("id", std::numeric_limits<double>::quiet_NaN(), nullptr);  // JUCE's text of a NaN is undefined
    takeTree.appendChild (nanId, nullptr);
    juce::ValueTree root ("Vellora");
    root.appendChild (takeTree, nullptr);

    VelloraProcessor p;
    load (p, bytesOf (root));
    ASSERT_TRUE (waitForRenders (p));

    // Children without binary data ("nodata", "textdata") are left out of the order, the child of
    // type "Other" is kept, and each "twice" child keeps its place.
    EXPECT_EQ (p.getPartOrder(), (std::vector<juce::String> { "twice", "empty", "other", "twice", "nan", "inf", "NaN" }));
    EXPECT_EQ (p.getParts().at ("NaN").data, (std::vector<float> { 5.0f }));
    // For the id stored twice, the later child's start and data win, and as it has no gains the
    // earlier child's gains are not kept.
    EXPECT_EQ (p.getParts().at ("twice").start, 5);
    EXPECT_EQ (p.getParts().at ("twice").data, (std::vector<float> { 3.0f, 4.0f }));
    EXPECT_TRUE (p.getParts().at ("twice").gains.empty());
    EXPECT_TRUE (p.getParts().at ("empty").data.empty());
    EXPECT_EQ (p.getParts().at ("other").start, 4);
    // A NaN start reads as 0 and an infinite one as the largest int32.
    EXPECT_EQ (p.getParts().at ("nan").start, 0);
    EXPECT_EQ (p.getParts().at ("inf").start, std::numeric_limits<int32_t>::max());
    EXPECT_FALSE (p.getHearEdited());   // missing: false
    EXPECT_EQ (p.getSession(), "NaN");

    // The id stored twice is saved twice, identically.
    const auto again = takeTreeOf (p);
    // Seven children for seven order entries; each is written from the single stored part of its
    // id, so both "twice" children are the later one's, start 5.
    ASSERT_EQ (again.getNumChildren(), 7);
    EXPECT_TRUE (again.getChild (0).isEquivalentTo (again.getChild (3)));
    EXPECT_EQ ((int) again.getChild (0)["start"], 5);
}

TEST (SavedState, MissingTakePropertiesReadAsEmpty)
{
    juce::ValueTree takeTree ("Take");
    takeTree.setProperty ("audio", encodeFlac (makeTake (1, 64)->audio, 48000.0), nullptr);
    // A zero-length map gives a take with no map points.
    takeTree.setProperty ("map", juce::MemoryBlock(), nullptr);
    juce::ValueTree root ("Vellora");
    // A child of another type before the Take is passed over.
    root.appendChild (juce::ValueTree ("Ignored"), nullptr);
    root.appendChild (takeTree, nullptr);
    root.appendChild (juce::ValueTree ("Take"), nullptr);  // only the first Take counts

    VelloraProcessor p;
    load (p, bytesOf (root));
    ASSERT_NE (p.getTake(), nullptr);
    // Missing properties read as empty: rate 0.0, no map points, hearing off, empty session.
    EXPECT_EQ (p.getTake()->sampleRate, 0.0);
    EXPECT_TRUE (p.getTake()->mapSamples.empty());
    EXPECT_FALSE (p.getHearEdited());
    EXPECT_EQ (p.getSession(), "");
    // Even with properties missing this counts as a new take.
    EXPECT_EQ (p.getTakeVersion(), 1);
}

// Text where a number or a flag is stored reads as a number, in the C locale and without JUCE's
// integer overflows; a rate that no block can be placed with keeps the take silent.
TEST (SavedState, TextRatesAndFlagsReadSafely)
{
    SmallState source;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* rate; double expectedRate; const char* hear; bool expectedHear; };
    // A leading space and trailing text are ignored (96000.5), an overflowing exponent gives an
    // infinity and an underflowing one 0, and "0x10" reads as 0; for the flag any nonzero number
    // and "TRUE" mean on, while "yes" and empty text mean off.
    const Case cases[] {
        { "44100", 44100.0, "1", true },
        { " 96000.5x", 96000.5, "0", false },
        { "1e080000001666666", inf, "-2147483648", true },
        { "-1E999999999999", -inf, "TRUE", true },
        { "1e-99999999999", 0.0, "4294967296", true },
        { "nan", std::numeric_limits<double>::quiet_NaN(), "yes", false },
        { "0x10", 0.0, "", false },
    };

    for (const auto& c : cases)
    {
        // The saved state with its "sampleRate" replaced by the case's text.
        auto tree = treeOf (withTakeProperty (source.block, "sampleRate", c.rate));
        tree.getChildWithName ("Take").setProperty ("hearEdited", c.hear, nullptr);
        VelloraProcessor p;
        load (p, bytesOf (tree));
        // Every case still loads a take, even with an infinite or NaN rate.
        ASSERT_NE (p.getTake(), nullptr) << c.rate;

        if (std::isnan (c.expectedRate))
            EXPECT_TRUE (std::isnan (p.getTake()->sampleRate)) << c.rate;
        else
            EXPECT_EQ (p.getTake()->sampleRate, c.expectedRate) << c.rate;

        EXPECT_EQ (p.getHearEdited(), c.expectedHear) << c.hear;
    }
}

// A load replaces the take state only. A successful one raises the tracks version by one, a
// refused one leaves it; neither touches the transfer, the track name or the preview.
TEST (SavedState, LoadingRaisesTheTracksVersionAndLeavesTransferNameAndPreview)
{
    SmallState source;
    const auto flac = *treeOf (source.block).getChildWithName ("Take")["audio"].getBinaryData();
    TestHost host (48000.0, 512);
    auto& p = host.processor;

    juce::AudioProcessor::TrackProperties props;
    props.name = "Lead";
    p.updateTrackProperties (props);
    // Arming the transfer is one of the things each load must leave alone, checked by leftAlone.
    p.toggleTransfer();
    ASSERT_EQ (p.getTransferState(), TransferState::armed);
    VelloraProcessor::preview (0.001);  // on the source's take, the earliest
    ASSERT_TRUE (p.isPreviewing());
    const double seek = p.getPreviewSeek();
    ASSERT_GT (seek, 0.0);

    const auto leftAlone = [&] (const char* after)
    {
        EXPECT_EQ (p.getTransferState(), TransferState::armed) << after;
        EXPECT_EQ (p.getTransfer().getRecorder().rowsAllocated.load(), 4) << after;
        EXPECT_EQ (p.getTrackName(), "Lead") << after;
        EXPECT_TRUE (p.isPreviewing()) << after;
        EXPECT_EQ (p.getPreviewSeek(), seek) << after;
    };

    // Empty bytes, a root with no Take, and a take whose FLAC audio lacks its last byte, which
    // decodeFlac refuses as a cut stream.
    const juce::MemoryBlock refused[] = {
        {},
        bytesOf (juce::ValueTree ("Vellora")),
        withTakeProperty (source.block, "audio", juce::MemoryBlock (flac.getData(), flac.getSize() - 1)),
    };

    for (const auto& bytes : refused)
    {
        const int version = VelloraProcessor::getTracksVersion();
        load (p, bytes);
        // The processor had no take before these loads, and a refused load does not give it one.
        EXPECT_EQ (p.getTake(), nullptr);
        EXPECT_EQ (VelloraProcessor::getTracksVersion(), version) << bytes.getSize() << " bytes";
        leftAlone ("a refused load");
    }

    // Two good loads of the same bytes give take versions 1 and 2, and each raises the tracks
    // version by exactly one.
    for (int i = 1; i <= 2; ++i)
    {
        const int version = VelloraProcessor::getTracksVersion();
        load (p, source.block);
        ASSERT_NE (p.getTake(), nullptr);
        EXPECT_EQ (p.getTakeVersion(), i);
        EXPECT_EQ (VelloraProcessor::getTracksVersion(), version + 1);
        leftAlone ("a load");
    }

    // The armed transfer still starts with the host's transport, and the take it records replaces the loaded one.
    host.playHead.playing = true;
    for (int b = 0; b < 3; ++b)
    {
        host.process();
        // 512 samples at 48 kHz last about 0.01067 s; at 2 beats per second (120 beats per minute)
        // the beat moves on by about 0.02133 per block.
        host.playHead.beat += 512 / 48000.0 * 2.0;
    }
    host.playHead.playing = false;
    host.process();
    // The recording becomes take version 3 once the transport stops, and its three blocks of 512
    // give 1536 samples.
    ASSERT_TRUE (pumpUntil ([&] { return p.getTakeVersion() == 3; }));
    EXPECT_EQ (p.getTake()->audio.getNumSamples(), 3 * 512);
    ASSERT_TRUE (waitForRenders (p));
}

// Session texts come back from a saved state as they went in, and bytes that are not valid UTF-8
// in a state's session (a stray byte, a surrogate, an overlong form) load as U+FFFD.
TEST (SavedState, SessionTextsLoadAsValidUnicode)
{
    const auto fromUtf8 = [] (const std::string& bytes) { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); };
    std::string everyControl;

    // Every byte from 1 to 31; NUL is left out.
    for (char c = 1; c < 0x20; ++c)
        everyControl.push_back (c);

    struct Case { std::string stored; std::string loaded; };
    // The first two stored forms come back unchanged; the others come back with replacement
    // characters, two for the fifth form, while the last six-byte form loads as a single four-byte
    // sequence.
    const Case cases[] = {
        { "x" + everyControl + "\x7fy", "x" + everyControl + "\x7fy" },
        { "\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80", "\xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80" },
        { "a\xff" "b", "a\xef\xbf\xbd" "b" },
        { "a\xed\xa0\x80" "b", "a\xef\xbf\xbd" "b" },
        { "a\xc0\xa2" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b" },
        { "\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80" },
    };

    for (const auto& c : cases)
    {
        // Saved with a placeholder of the same length, whose bytes are then replaced.
        VelloraProcessor p;
        giveTake (p, makeTake (1, 100));
        // Keeping the length means the block's size and any stored lengths stay right after the
        // bytes are swapped in place.
        const std::string placeholder (c.stored.size(), '#');
        p.setSession (placeholder);
        auto block = saved (p);
        auto* bytes = static_cast<char*> (block.getData());
        // The placeholder must appear as plain bytes in the saved block, or there is nowhere to
        // put the case's bytes.
        const auto at = std::string (bytes, block.getSize()).find (placeholder);
        ASSERT_NE (at, std::string::npos);
        std::copy (c.stored.begin(), c.stored.end(), bytes + at);

        VelloraProcessor fresh;
        load (fresh, block);
        EXPECT_EQ (fresh.getSession().toStdString(), c.loaded);
        // Compared both as UTF-8 bytes and as a juce::String, so the loaded text matches in both
        // forms.
        EXPECT_EQ (fresh.getSession(), fromUtf8 (c.loaded));
        EXPECT_TRUE (waitForRenders (fresh));
    }
}
