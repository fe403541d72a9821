#include "TakeFixtures.h"
#include "TestHost.h"
#include "LittleEndian.h"
#include "PrivateLog.h"
#include "StateBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <limits>

using namespace vellora;
using namespace vellora::test;

namespace
{

juce::MemoryBlock saved (VelloraProcessor& p)
{
    juce::MemoryBlock block ("stale bytes", 11);
    p.getStateInformation (block);
    return block;
}

juce::ValueTree treeOf (const juce::MemoryBlock& block)
{
    return juce::ValueTree::readFromData (block.getData(), block.getSize());
}

juce::MemoryBlock bytesOf (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    tree.writeToStream (out);
    return block;
}

void load (VelloraProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// Everything a load may change, to tell whether one changed anything.
struct LoadedState
{
    std::shared_ptr<Playable> take;
    juce::MemoryBlock flac;
    int version;
    juce::String session;
    bool hearEdited;
    std::vector<juce::String> partOrder;
    std::vector<juce::String> partIds;

    explicit LoadedState (VelloraProcessor& p)
        : take (p.getTake()),
          flac (p.getTakeFlac()),
          version (p.getTakeVersion()),
          session (p.getSession()),
          hearEdited (p.getHearEdited()),
          partOrder (p.getPartOrder())
    {
        for (const auto& entry : p.getParts())
            partIds.push_back (entry.first);
    }

    bool operator== (const LoadedState& o) const
    {
        return take == o.take && flac == o.flac && version == o.version && session == o.session
            && hearEdited == o.hearEdited && partOrder == o.partOrder && partIds == o.partIds;
    }
};

// A processor with a take, a session text, hearing off and three parts.
struct SavingInstance
{
    SavingInstance()
    {
        giveTake (p, makeTake (2, 4000, 44100.5, 2.0, 96.0));
        p.setSession ("{\"a\":1}");
        p.setEdits (listOf ({ editObject ("gained", { 100, -200, 300 }, 0.5, -1, listOf ({ 0.25, 2.0 })),
                              editObject ("plain", { 7000 }, 1.0, 3999),
                              editObject ("empty", {}, 1.0, 17),
                              editObject ("plain", { 7000 }, 1.0, 3999) }),
                    false);
        waitForRenders (p);
    }

    VelloraProcessor p;
};

juce::ValueTree takeTreeOf (VelloraProcessor& p)
{
    return treeOf (saved (p)).getChildWithName ("Take");
}

juce::MemoryBlock doubles (std::initializer_list<double> values)
{
    return toLittleEndianBlock (std::vector<double> (values));
}

} // namespace

TEST (SavedState, WithoutATakeOnlyTheVersionIsSaved)
{
    VelloraProcessor empty;
    const auto block = saved (empty);
    const auto root = treeOf (block);
    EXPECT_EQ (root.getType().toString(), "Vellora");
    EXPECT_EQ (root.getNumProperties(), 1);
    EXPECT_TRUE (root["version"].isInt());
    EXPECT_EQ ((int) root["version"], 1);
    EXPECT_EQ (root.getNumChildren(), 0);
    EXPECT_EQ (bytesOf (root), block);  // cut to the bytes written

    SavingInstance s;
    const LoadedState before (s.p);
    load (s.p, block);
    EXPECT_TRUE (LoadedState (s.p) == before);
}

TEST (SavedState, TreeLayout)
{
    SavingInstance s;
    const auto takeTree = takeTreeOf (s.p);
    const juce::Identifier order[] { "sampleRate", "audio", "map", "session", "hearEdited" };

    ASSERT_EQ (takeTree.getNumProperties(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (takeTree.getPropertyName (i), order[i]);

    EXPECT_TRUE (takeTree["sampleRate"].isDouble());
    EXPECT_EQ ((double) takeTree["sampleRate"], 44100.5);
    EXPECT_EQ (*takeTree["audio"].getBinaryData(), s.p.getTakeFlac());
    EXPECT_EQ (*takeTree["map"].getBinaryData(), doubles ({ 0.0, 2.0, 4000.0, 2.0 + 4000.0 / 44100.5 * 96.0 / 60.0 }));
    EXPECT_EQ (takeTree["session"].toString(), "{\"a\":1}");
    EXPECT_TRUE (takeTree["hearEdited"].isBool());
    EXPECT_FALSE ((bool) takeTree["hearEdited"]);

    // Parts in the page's order, each id as often as the order names it.
    ASSERT_EQ (takeTree.getNumChildren(), 4);
    const char* ids[] { "gained", "plain", "empty", "plain" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (takeTree.getChild (i)["id"].toString(), ids[i]);

    const auto gained = takeTree.getChild (0);
    EXPECT_EQ (gained.getType().toString(), "Part");
    ASSERT_EQ (gained.getNumProperties(), 4);
    EXPECT_EQ (gained.getPropertyName (1).toString(), "start");
    EXPECT_TRUE (gained["start"].isInt());
    EXPECT_EQ ((int) gained["start"], -1);
    EXPECT_EQ (*gained["data"].getBinaryData(),
               toLittleEndianBlock (std::vector<float> { 100 * (0.5f / 32767.0f), -200 * (0.5f / 32767.0f), 300 * (0.5f / 32767.0f) }));
    EXPECT_EQ (*gained["gains"].getBinaryData(), toLittleEndianBlock (std::vector<float> { 0.25f, 2.0f }));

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
    ASSERT_TRUE (waitForRenders (s.p));
    const auto block = saved (s.p);

    VelloraProcessor fresh;
    load (fresh, block);
    ASSERT_TRUE (waitForRenders (fresh));

    const auto original = s.p.getTake();
    const auto restored = fresh.getTake();
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (fresh.getTakeVersion(), 1);
    EXPECT_EQ (restored->sampleRate, original->sampleRate);
    EXPECT_EQ (restored->mapSamples, original->mapSamples);
    EXPECT_EQ (restored->mapBeats, original->mapBeats);
    EXPECT_EQ (fresh.getSession(), s.p.getSession());
    EXPECT_FALSE (fresh.getHearEdited());
    EXPECT_EQ (fresh.getPartOrder(), (std::vector<juce::String> { "gained", "plain", "empty", "plain" }));
    EXPECT_EQ (fresh.getPartIds(), s.p.getPartIds());

    ASSERT_EQ (restored->audio.getNumChannels(), 2);
    ASSERT_EQ (restored->audio.getNumSamples(), 4000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4000; ++i)
            ASSERT_NEAR (restored->audio.getSample (c, i), original->audio.getSample (c, i), 1.0 / (1 << 23));

    const auto freshParts = fresh.getParts();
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
    load (fresh, saved (source));
    ASSERT_TRUE (waitForRenders (fresh));
    const auto heard = fresh.getHeardPlayable();
    ASSERT_NE (heard, fresh.getTake());
    EXPECT_EQ (heard.get(), fresh.getPublished());
    EXPECT_NEAR (heard->audio.getSample (0, 0), fresh.getTake()->audio.getSample (0, 0) + 20000.0f / 32767.0f, 1e-6);
}

TEST (SavedState, MapAndGainsByteLengths)
{
    SavingInstance s;
    const auto base = takeTreeOf (s.p);

    struct Case { size_t mapBytes; size_t points; };
    for (const auto c : { Case { 40, 2 }, Case { 36, 2 }, Case { 32, 2 }, Case { 16, 1 }, Case { 8, 0 }, Case { 0, 0 } })
    {
        std::vector<double> values { 1.0, 2.0, 3.0, 4.0, 5.0 };
        juce::MemoryBlock map (toLittleEndianBlock (values));
        map.setSize (c.mapBytes);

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
    for (const auto& c : { GainCase { 6, { 0.5f } }, GainCase { 3, {} }, GainCase { 8, { 0.5f, -1.0f } } })
    {
        juce::MemoryBlock gains (toLittleEndianBlock (std::vector<float> { 0.5f, -1.0f }));
        gains.setSize (c.bytes);
        auto takeTree = base.createCopy();
        takeTree.getChild (0).setProperty ("gains", gains, nullptr);
        juce::ValueTree root ("Other");  // the root's type is not looked at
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
    takeTree.setProperty ("session", std::numeric_limits<double>::quiet_NaN(), nullptr);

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
    takeTree.appendChild (partChild ("Part", "textdata", 3, "not binary"), nullptr);
    takeTree.appendChild (partChild ("Other", "other", 4, floats ({ 2.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "twice", 5, floats ({ 3.0f, 4.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "nan", std::numeric_limits<double>::quiet_NaN(), floats ({ 1.0f })), nullptr);
    takeTree.appendChild (partChild ("Part", "inf", std::numeric_limits<double>::infinity(), floats ({ 1.0f })), nullptr);
    auto nanId = partChild ("Part", "", 6, floats ({ 5.0f }));
    nanId.setProperty ("id", std::numeric_limits<double>::quiet_NaN(), nullptr);  // JUCE's text of a NaN is undefined
    takeTree.appendChild (nanId, nullptr);
    juce::ValueTree root ("Vellora");
    root.appendChild (takeTree, nullptr);

    VelloraProcessor p;
    load (p, bytesOf (root));
    ASSERT_TRUE (waitForRenders (p));

    EXPECT_EQ (p.getPartOrder(), (std::vector<juce::String> { "twice", "empty", "other", "twice", "nan", "inf", "NaN" }));
    EXPECT_EQ (p.getParts().at ("NaN").data, (std::vector<float> { 5.0f }));
    EXPECT_EQ (p.getParts().at ("twice").start, 5);
    EXPECT_EQ (p.getParts().at ("twice").data, (std::vector<float> { 3.0f, 4.0f }));
    EXPECT_TRUE (p.getParts().at ("twice").gains.empty());
    EXPECT_TRUE (p.getParts().at ("empty").data.empty());
    EXPECT_EQ (p.getParts().at ("other").start, 4);
    EXPECT_EQ (p.getParts().at ("nan").start, 0);
    EXPECT_EQ (p.getParts().at ("inf").start, std::numeric_limits<int32_t>::max());
    EXPECT_FALSE (p.getHearEdited());   // missing: false
    EXPECT_EQ (p.getSession(), "NaN");

    // The id stored twice is saved twice, identically.
    const auto again = takeTreeOf (p);
    ASSERT_EQ (again.getNumChildren(), 7);
    EXPECT_TRUE (again.getChild (0).isEquivalentTo (again.getChild (3)));
    EXPECT_EQ ((int) again.getChild (0)["start"], 5);
}

TEST (SavedState, MissingTakePropertiesReadAsEmpty)
{
    juce::ValueTree takeTree ("Take");
    takeTree.setProperty ("audio", encodeFlac (makeTake (1, 64)->audio, 48000.0), nullptr);
    takeTree.setProperty ("map", juce::MemoryBlock(), nullptr);
    juce::ValueTree root ("Vellora");
    root.appendChild (juce::ValueTree ("Ignored"), nullptr);
    root.appendChild (takeTree, nullptr);
    root.appendChild (juce::ValueTree ("Take"), nullptr);  // only the first Take counts

    VelloraProcessor p;
    load (p, bytesOf (root));
    ASSERT_NE (p.getTake(), nullptr);
    EXPECT_EQ (p.getTake()->sampleRate, 0.0);
    EXPECT_TRUE (p.getTake()->mapSamples.empty());
    EXPECT_FALSE (p.getHearEdited());
    EXPECT_EQ (p.getSession(), "");
    EXPECT_EQ (p.getTakeVersion(), 1);
}

namespace
{

// Raw bytes in JUCE's value-tree stream format, for states no ValueTree would write.
struct RawTree
{
    RawTree& text (const char* t) { out.writeString (t); return *this; }
    RawTree& count (int n) { out.writeCompressedInt (n); return *this; }
    RawTree& byte (int b) { out.writeByte ((char) b); return *this; }
    RawTree& bytes (const juce::MemoryBlock& b) { out.write (b.getData(), b.getSize()); return *this; }
    juce::MemoryBlock block() { out.flush(); return out.getMemoryBlock(); }

    juce::MemoryOutputStream out;
};

// A small real state, and its Take tree, for the hostile cases to start from.
struct SmallState
{
    SmallState()
    {
        giveTake (p, makeTake (2, 300, 48000.0, 1.0));
        p.setSession ("s");
        p.setEdits (listOf ({ editObject ("a", { 1, 2, 3 }, 1.0, 5, listOf ({ 0.5 })) }), true);
        waitForRenders (p);
        block = saved (p);
    }

    VelloraProcessor p;
    juce::MemoryBlock block;
};

juce::MemoryBlock withTakeProperty (const juce::MemoryBlock& state, const char* name, const juce::var& value)
{
    auto root = treeOf (state);
    root.getChildWithName ("Take").setProperty (name, value, nullptr);
    return bytesOf (root);
}

// A FLAC stream whose header claims the given number of samples.
juce::MemoryBlock flacClaiming (uint64_t samples)
{
    auto flac = encodeFlac (makeTake (1, 64)->audio, 48000.0);
    auto* b = static_cast<uint8_t*> (flac.getData());
    // STREAMINFO follows "fLaC" and a 4-byte block header; the total is its 36 bits from byte 13.
    b[8 + 13] = (uint8_t) ((b[8 + 13] & 0xf0) | ((samples >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i)
        b[8 + 14 + i] = (uint8_t) (samples >> (24 - 8 * i));
    return flac;
}

} // namespace

TEST (SavedState, HostileStatesChangeNothing)
{
    SmallState source;
    std::vector<std::pair<juce::String, juce::MemoryBlock>> cases;

    cases.push_back ({ "empty", {} });
    cases.push_back ({ "no tree", juce::MemoryBlock ("\0\0\0", 3) });
    cases.push_back ({ "no Take", bytesOf (juce::ValueTree ("Vellora")) });
    cases.push_back ({ "audio missing", withTakeProperty (source.block, "audio", {}) });
    cases.push_back ({ "audio as text", withTakeProperty (source.block, "audio", "fLaC") });
    cases.push_back ({ "map as int", withTakeProperty (source.block, "map", 16) });
    cases.push_back ({ "audio not FLAC", withTakeProperty (source.block, "audio", juce::MemoryBlock ("RIFF0000WAVE", 12)) });
    cases.push_back ({ "audio empty", withTakeProperty (source.block, "audio", juce::MemoryBlock()) });
    const auto flac = encodeFlac (makeTake (2, 3000)->audio, 48000.0);
    cases.push_back ({ "audio cut in half", withTakeProperty (source.block, "audio", juce::MemoryBlock (flac.getData(), flac.getSize() / 2)) });
    cases.push_back ({ "FLAC claiming 2^31-1 samples", withTakeProperty (source.block, "audio", flacClaiming (0x7fffffff)) });
    cases.push_back ({ "FLAC claiming 2^36-1 samples", withTakeProperty (source.block, "audio", flacClaiming (0xfffffffffull)) });
    cases.push_back ({ "huge property count", RawTree().text ("Vellora").count (0x7fffffff).block() });
    cases.push_back ({ "huge child count", RawTree().text ("Vellora").count (0).count (0x7fffffff).text ("Take").count (0).count (0).block() });
    cases.push_back ({ "lowest compressed int", RawTree().text ("Vellora").byte (0x84).bytes (juce::MemoryBlock ("\0\0\0\x80", 4)).block() });
    cases.push_back ({ "binary longer than the bytes",
                       RawTree().text ("Vellora").count (0).count (1).text ("Take").count (1).text ("audio").count (0x7fffffff).byte (8).block() });
    cases.push_back ({ "void audio value",
                       RawTree().text ("Vellora").count (0).count (1).text ("Take").count (1).text ("audio").count (0).byte (8).block() });
    // JUCE's reader would compare the two empty blocks through memcmp with null pointers.
    cases.push_back ({ "one name set twice to an empty binary value",
                       RawTree().text ("Vellora").count (2).text ("x").count (1).byte (8).text ("x").count (1).byte (8).count (0).block() });
    cases.push_back ({ "huge list",
                       RawTree().text ("Vellora").count (1).text ("version").count (5).byte (7).count (0x7fffffff).block() });

    RawTree deepTrees;
    for (int i = 0; i < 100000; ++i)
        deepTrees.text ("Take").count (0).count (1);
    cases.push_back ({ "100000 nested trees", deepTrees.block() });

    RawTree deepLists;
    deepLists.text ("Vellora").count (1).text ("version");
    for (int i = 0; i < 100000; ++i)
        deepLists.count (2).byte (7).count (1);
    cases.push_back ({ "100000 nested lists", deepLists.block() });

    juce::Random random (42);
    for (int i = 0; i < 50; ++i)
    {
        juce::MemoryBlock noise ((size_t) random.nextInt (2000));
        random.fillBitsRandomly (noise.getData(), noise.getSize());
        cases.push_back ({ "noise " + juce::String (i), noise });
    }

    SavingInstance target;
    const LoadedState before (target.p);

    for (const auto& [name, bytes] : cases)
    {
        load (target.p, bytes);
        ASSERT_TRUE (LoadedState (target.p) == before) << name;
    }

    target.p.setStateInformation (nullptr, 100);
    target.p.setStateInformation (source.block.getData(), -1);
    EXPECT_TRUE (LoadedState (target.p) == before);
}

namespace
{

// Whether the state format, read plainly, gives a take from the bytes: JUCE's reader, a first "Take" child whose
// "audio" and "map" are binary, and FLAC bytes that decode whole. Only for bytes that JUCE's reader
// can be given safely.
bool plainReaderLoads (const juce::MemoryBlock& bytes, juce::ValueTree& takeTree)
{
    if (bytes.getSize() == 0)
        return false;

    takeTree = treeOf (bytes).getChildWithName ("Take");
    const auto* audio = takeTree["audio"].getBinaryData();
    juce::AudioBuffer<float> decoded;
    return takeTree.isValid() && audio != nullptr && takeTree["map"].isBinaryData() && decodeFlac (*audio, decoded);
}

// The stored parts as the state format restores them from a Take tree: ids in child order.
std::vector<juce::String> partOrderOf (const juce::ValueTree& takeTree)
{
    std::vector<juce::String> order;
    for (const auto& child : takeTree)
        if (child["data"].isBinaryData())
            order.push_back (child["id"].toString());
    return order;
}

} // namespace

// States that nothing in them makes dangerous for JUCE's reader load as the state format reads them.
TEST (SavedState, HarmlessStatesLoadAsJucesReaderReadsThem)
{
    SmallState source;
    const auto size = source.block.getSize();

    auto wideRoot = treeOf (source.block);
    for (int i = 0; i < 64; ++i)
        wideRoot.setProperty ("extra" + juce::String (i), i, nullptr);

    auto widePart = treeOf (source.block);
    for (int i = 0; i < 61; ++i)
        widePart.getChildWithName ("Take").getChild (0).setProperty ("extra" + juce::String (i), i, nullptr);

    struct Case { const char* name; juce::MemoryBlock bytes; std::vector<juce::String> order; std::vector<float> gains; };
    const Case cases[] = {
        { "a root with 65 properties", bytesOf (wideRoot), { "a" }, { 0.5f } },
        { "a Part with 65 properties", bytesOf (widePart), { "a" }, { 0.5f } },
        { "cut by its last byte", juce::MemoryBlock (source.block.getData(), size - 1), { "a" }, { 0.5f } },
        { "cut by 5 bytes, in the last part's gains", juce::MemoryBlock (source.block.getData(), size - 5), { "a" }, {} },
    };
    ASSERT_EQ (treeOf (cases[0].bytes).getNumProperties(), 65);
    ASSERT_EQ (treeOf (cases[1].bytes).getChildWithName ("Take").getChild (0).getNumProperties(), 65);

    for (const auto& c : cases)
    {
        VelloraProcessor p;
        load (p, c.bytes);
        ASSERT_NE (p.getTake(), nullptr) << c.name;
        EXPECT_EQ (p.getTakeVersion(), 1) << c.name;
        EXPECT_EQ (p.getSession(), "s") << c.name;
        EXPECT_TRUE (p.getHearEdited()) << c.name;
        EXPECT_EQ (p.getPartOrder(), c.order) << c.name;
        ASSERT_EQ (p.getParts().count ("a"), 1u) << c.name;
        EXPECT_EQ (p.getParts().at ("a").data, source.p.getParts().at ("a").data) << c.name;
        EXPECT_EQ (p.getParts().at ("a").gains, c.gains) << c.name;
        ASSERT_TRUE (waitForRenders (p));
    }

    // Cut by its last byte, the state reads back as the identical tree.
    EXPECT_TRUE (treeOf (cases[2].bytes).isEquivalentTo (treeOf (source.block)));
}

// A state cut anywhere loads exactly when a plain reading of the format finds a whole take in what is left.
TEST (SavedState, CutStatesLoadWhatAPlainReaderFinds)
{
    SmallState source;
    int loads = 0, cuts = 0;

    for (size_t n = 0; n < source.block.getSize(); n += 7)
    {
        const juce::MemoryBlock bytes (source.block.getData(), n);
        juce::ValueTree takeTree;
        const bool expected = plainReaderLoads (bytes, takeTree);

        SavingInstance target;
        const LoadedState before (target.p);
        load (target.p, bytes);
        ++cuts;

        if (! expected)
        {
            ASSERT_TRUE (LoadedState (target.p) == before) << "cut to " << n;
            continue;
        }

        ++loads;
        ASSERT_EQ (target.p.getTakeVersion(), before.version + 1) << "cut to " << n;
        EXPECT_EQ (target.p.getSession(), takeTree["session"].toString()) << "cut to " << n;
        EXPECT_EQ (target.p.getPartOrder(), partOrderOf (takeTree)) << "cut to " << n;
        EXPECT_EQ (target.p.getTake()->mapSamples.size(), takeTree["map"].getBinaryData()->getSize() / 16) << "cut to " << n;
        ASSERT_TRUE (waitForRenders (target.p));
    }

    // Every cut after the FLAC bytes leaves a take: the map, the session, the flag or the part are cut.
    std::cout << loads << " of " << cuts << " cuts load a take\n";
    EXPECT_GT (loads, 0);
    EXPECT_LT (loads, cuts);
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

    const juce::MemoryBlock refused[] = {
        {},
        bytesOf (juce::ValueTree ("Vellora")),
        withTakeProperty (source.block, "audio", juce::MemoryBlock (flac.getData(), flac.getSize() - 1)),
    };

    for (const auto& bytes : refused)
    {
        const int version = VelloraProcessor::getTracksVersion();
        load (p, bytes);
        EXPECT_EQ (p.getTake(), nullptr);
        EXPECT_EQ (VelloraProcessor::getTracksVersion(), version) << bytes.getSize() << " bytes";
        leftAlone ("a refused load");
    }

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
        host.playHead.beat += 512 / 48000.0 * 2.0;
    }
    host.playHead.playing = false;
    host.process();
    ASSERT_TRUE (pumpUntil ([&] { return p.getTakeVersion() == 3; }));
    EXPECT_EQ (p.getTake()->audio.getNumSamples(), 3 * 512);
    ASSERT_TRUE (waitForRenders (p));
}

TEST (SavedState, CorruptedBytesLoadWholeOrNotAtAll)
{
    SmallState source;
    SavingInstance target;

    for (size_t i = 0; i < source.block.getSize(); i += 3)
    {
        for (const uint8_t value : { 0x00, 0xff, 0x80 })
        {
            auto bytes = source.block;
            static_cast<uint8_t*> (bytes.getData())[i] = value;

            const LoadedState before (target.p);
            load (target.p, bytes);
            const LoadedState after (target.p);

            // Either nothing changed, or a whole new take state came in with a version one higher.
            if (after.version == before.version)
                ASSERT_TRUE (after == before) << i;
            else
                ASSERT_EQ (after.version, before.version + 1) << i;
        }
    }

    ASSERT_TRUE (waitForRenders (target.p));
}

namespace
{

// Values in JUCE's var stream format, for the properties of hand-made trees.
juce::MemoryBlock join (std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryBlock all;
    for (const auto& part : parts)
        all.append (part.getData(), part.getSize());
    return all;
}

juce::MemoryBlock emptyBinary() { return RawTree().count (1).byte (8).block(); }
juce::MemoryBlock binary (const char* bytes) { return RawTree().count (1 + (int) strlen (bytes)).byte (8).bytes (juce::MemoryBlock (bytes, strlen (bytes))).block(); }
juce::MemoryBlock integer (int v) { return RawTree().count (5).byte (1).bytes (juce::MemoryBlock (&v, 4)).block(); }
juce::MemoryBlock text (const char* t) { return RawTree().count (2 + (int) strlen (t)).byte (5).text (t).block(); }

juce::MemoryBlock list (std::initializer_list<juce::MemoryBlock> elements)
{
    auto head = RawTree().count (1).byte (7).count ((int) elements.size()).block();
    for (const auto& e : elements)
        head.append (e.getData(), e.getSize());
    return head;
}

juce::MemoryBlock property (const char* name, const juce::MemoryBlock& value)
{
    return join ({ RawTree().text (name).block(), value });
}

} // namespace

// JUCE's reader compares the value a name holds with a new one set under the same name, and two
// empty binary values (a length that counts the marker alone, or a binary value the end of the
// bytes cuts off) reach memcmp with null pointers. Such states are refused and logged; the states
// beside them, where JUCE's comparison stops before two empty blocks meet or never starts, load.
TEST (SavedState, NamesSetTwiceAreRefusedOnlyWhereJuceComparesTwoEmptyBlocks)
{
    SmallState source;
    juce::MemoryBlock takeChild;
    {
        juce::MemoryOutputStream out (takeChild, false);
        treeOf (source.block).getChildWithName ("Take").writeToStream (out);
    }

    const auto e = emptyBinary();
    const auto cutShort = RawTree().count (9).byte (8).block();  // a binary of 8 bytes; none follow

    struct Case { const char* name; std::vector<juce::MemoryBlock> properties; bool refused; bool atEnd = false; };
    const Case cases[] = {
        { "empty binary twice", { property ("x", e), property ("x", e) }, true },
        { "empty binary in a list twice", { property ("x", list ({ e })), property ("x", list ({ e })) }, true },
        { "empty binary three lists deep twice", { property ("x", list ({ list ({ list ({ e }) }) })), property ("x", list ({ list ({ list ({ e }) }) })) }, true },
        { "equal elements before the empty binary", { property ("x", list ({ binary ("ab"), integer (7), e })), property ("x", list ({ binary ("ab"), integer (7), e })) }, true },
        { "elements equal as JUCE compares them", { property ("x", list ({ integer (1), e })), property ("x", list ({ text ("1"), e })) }, true },
        // A text compared with a binary value meets the block's text, "0." for an empty one.
        { "an equal value leaves the empty one held", { property ("x", list ({ e })), property ("x", list ({ text ("0.") })), property ("x", list ({ e })) }, true },
        { "binary cut short by the end", { property ("x", e), property ("x", cutShort) }, true, true },
        { "binary cut short in a list", { property ("x", list ({ e })), property ("x", list ({ cutShort })) }, true, true },

        { "elements differ before the empty binary", { property ("x", list ({ integer (1), e })), property ("x", list ({ integer (2), e })) }, false },
        { "lists of other lengths", { property ("x", list ({ e })), property ("x", list ({ e, integer (1) })) }, false },
        { "a filled value in between", { property ("x", e), property ("x", binary ("a")), property ("x", e) }, false },
        { "an unequal value in between", { property ("x", list ({ e })), property ("x", list ({ text ("a") })), property ("x", list ({ e })) }, false },
        { "two names", { property ("x", e), property ("y", e) }, false },
        { "a list and a binary", { property ("x", list ({ e })), property ("x", e) }, false },
        { "an int and a binary", { property ("x", integer (0)), property ("x", e) }, false },
        { "filled binaries twice", { property ("x", binary ("a")), property ("x", binary ("a")) }, false },
        { "empty binary once, cut short", { property ("y", e), property ("x", cutShort) }, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto state = RawTree().text ("Vellora").count ((int) c.properties.size()).block();
        for (const auto& p : c.properties)
            state.append (p.getData(), p.getSize());
        if (! c.atEnd)
            state = join ({ state, RawTree().count (1).block(), takeChild });

        EXPECT_EQ (isReadableTree (state.getData(), state.getSize()), ! c.refused);

        if (! c.refused)
        {
            // JUCE's reader itself, under the sanitizers in CI.
            const auto root = juce::ValueTree::readFromData (state.getData(), state.getSize());
            EXPECT_TRUE (root.hasProperty ("x"));
        }

        const PrivateLog log;
        SavingInstance target;
        const LoadedState before (target.p);
        load (target.p, state);
        const bool loaded = LoadedState (target.p).version == before.version + 1;
        EXPECT_EQ (loaded, ! c.refused && ! c.atEnd);
        EXPECT_EQ (log.count ("State not loaded (" + juce::String ((int) state.getSize())
                              + " bytes): no value tree that can be read safely"), c.refused ? 1 : 0);
        ASSERT_TRUE (waitForRenders (target.p));
    }
}

// Session texts come back from a saved state as they went in, and bytes that are not valid UTF-8
// in a state's session (a stray byte, a surrogate, an overlong form) load as U+FFFD.
TEST (SavedState, SessionTextsLoadAsValidUnicode)
{
    const auto fromUtf8 = [] (const std::string& bytes) { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); };
    std::string everyControl;

    for (char c = 1; c < 0x20; ++c)
        everyControl.push_back (c);

    struct Case { std::string stored; std::string loaded; };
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
        const std::string placeholder (c.stored.size(), '#');
        p.setSession (placeholder);
        auto block = saved (p);
        auto* bytes = static_cast<char*> (block.getData());
        const auto at = std::string (bytes, block.getSize()).find (placeholder);
        ASSERT_NE (at, std::string::npos);
        std::copy (c.stored.begin(), c.stored.end(), bytes + at);

        VelloraProcessor fresh;
        load (fresh, block);
        EXPECT_EQ (fresh.getSession().toStdString(), c.loaded);
        EXPECT_EQ (fresh.getSession(), fromUtf8 (c.loaded));
        EXPECT_TRUE (waitForRenders (fresh));
    }
}
