#pragma once

// Saving and loading a processor's state the way a host does, and the instances the state tests
// save from and load into.

#include "TakeFixtures.h"

#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <vector>

namespace vellora::test
{

inline juce::MemoryBlock saved (VelloraProcessor& p)
{
    juce::MemoryBlock block ("stale bytes", 11);
    p.getStateInformation (block);
    return block;
}

inline juce::ValueTree treeOf (const juce::MemoryBlock& block)
{
    return juce::ValueTree::readFromData (block.getData(), block.getSize());
}

inline juce::MemoryBlock bytesOf (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    tree.writeToStream (out);
    return block;
}

inline void load (VelloraProcessor& p, const juce::MemoryBlock& block)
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

inline juce::MemoryBlock withTakeProperty (const juce::MemoryBlock& state, const char* name, const juce::var& value)
{
    auto root = treeOf (state);
    root.getChildWithName ("Take").setProperty (name, value, nullptr);
    return bytesOf (root);
}

} // namespace vellora::test
