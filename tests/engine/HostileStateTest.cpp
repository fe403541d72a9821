// Saved states no host would write: hostile, cut, corrupted and hand-made trees load whole or
// change nothing, and the states beside them load as JUCE's reader reads them.

#include "SavedStates.h"
#include "PrivateLog.h"
#include "StateBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

using namespace vellora;
using namespace vellora::test;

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
