#pragma once

#include "PartEdit.h"
#include "Playable.h"
#include "PlayableHandOver.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <vector>

namespace vellora
{

// What a processor knows about its take, its edits and its name: the fields its TakeStore
// guards. Reached only through TakeStore::lock.
struct TakeState
{
    juce::String trackName;                   // the host's name for the track; empty when none
    std::shared_ptr<Playable> take;
    std::shared_ptr<Playable> edited;         // the take with the parts mixed in, or null
    PlayableHandOver handOver;                // what the audio thread plays
    juce::MemoryBlock takeFlac;               // the take's FLAC bytes, encoded once per take
    int takeVersion = 0;                      // raised by every new take
    juce::String session;                     // the page's text for the take
    std::map<juce::String, PartEdit> parts;   // by id; String's order is that of the UTF-8 bytes
    std::vector<juce::String> partOrder;      // the page's order of part ids, repeats kept
    bool hearEdited = true;

    // Erases every stored part whose id the part order does not name; returns how many.
    int prunePartsNotInOrder();

    // The edited take while hearing edits and one exists, else the take (may be empty).
    const std::shared_ptr<Playable>& heard() const noexcept { return (hearEdited && edited != nullptr) ? edited : take; }
};

} // namespace vellora
