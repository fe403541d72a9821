/*
 * Saves and restores a processor's take as a value tree: a Take child with rate, FLAC audio, the
 * beat map as interleaved doubles, session text, the hearEdited flag and one Part child per edit
 * in part order. Restoring checks the bytes with isReadableTree and decodes everything into a
 * RestoredTake before the take store's lock is taken, so only the assignments run under the lock;
 * the take is then published, the edited audio rebuilt and the track list announced.
 */
#include "VelloraProcessor.h"
#include "LittleEndian.h"
#include "StateBytes.h"
#include "TakeFlac.h"
#include "UnicodeText.h"
#include "VarConversions.h"

#include <optional>

namespace vellora
{

namespace
{

// Everything a state restores, decoded before the processor's lock is taken.
struct RestoredTake
{
    std::shared_ptr<Playable> take;
    juce::MemoryBlock flac;
    juce::String session;
    bool hearEdited = false;
    std::map<juce::String, PartEdit> parts;
    std::vector<juce::String> partOrder;
};

juce::MemoryBlock mapBytes (const Playable& p)
{
    std::vector<double> pairs;
    // The smaller size keeps vectors of unequal length from being read past the shorter one; each
    // point is written as its sample, then its beat.
    const auto points = std::min (p.mapSamples.size(), p.mapBeats.size());
    pairs.reserve (2 * points);

    for (size_t i = 0; i < points; ++i)
    {
        pairs.push_back (p.mapSamples[i]);
        pairs.push_back (p.mapBeats[i]);
    }

    return toLittleEndianBlock (pairs);
}

// Every whole 16-byte pair is one point; a trailing single float and loose bytes are dropped.
void readMap (const juce::MemoryBlock& bytes, Playable& p)
{
    const auto d = loadLittleEndian<double> (bytes);

    for (size_t i = 1; i < d.size(); i += 2)
    {
        p.mapSamples.push_back (d[i - 1]);
        p.mapBeats.push_back (d[i]);
    }
}

juce::ValueTree partTree (const juce::String& id, const PartEdit& part)
{
    juce::ValueTree tree ("Part");
    tree.setProperty ("id", id, nullptr);
    tree.setProperty ("start", (int) part.start, nullptr);
    tree.setProperty ("data", toLittleEndianBlock (part.data), nullptr);

    // Gains are written only when present, and restoreParts leaves them empty when the property is
    // absent, so the round trip keeps them empty.
    if (! part.gains.empty())
        tree.setProperty ("gains", toLittleEndianBlock (part.gains), nullptr);

    return tree;
}

void restoreParts (const juce::ValueTree& takeTree, RestoredTake& restored)
{
    for (const auto& child : takeTree)
    {
        const auto* data = child["data"].getBinaryData();

        // Every child is visited whatever its type; one without binary data is skipped, so only
        // children holding data become parts.
        if (data == nullptr)
            continue;

        PartEdit part;

        if (const auto* gains = child["gains"].getBinaryData())
            part.gains = loadLittleEndian<float> (*gains);

        part.start = toInt32 (child["start"]);
        part.data = loadLittleEndian<float> (*data);

        // A NaN or an infinity among the samples or gains is stored as 0, as from the page.
        keepFinite (part.gains);
        keepFinite (part.data);

        const auto id = toText (child["id"]);
        // A repeated id replaces the earlier edit but is listed again in partOrder, so a later
        // save writes that part once per listing.
        restored.parts[id] = std::move (part);
        restored.partOrder.push_back (id);
    }
}

// The take state the bytes hold, or nothing when they hold no loadable take; then `why` says
// what was missing.
std::optional<RestoredTake> readState (const void* data, int sizeInBytes, const char*& why)
{
    // why is set before each check, so any early return leaves it naming the stage that failed.
    why = "no value tree that can be read safely";

    if (data == nullptr || sizeInBytes <= 0 || ! isReadableTree (data, (size_t) sizeInBytes))
        return {};

    why = "no take";

    juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);
    const auto takeTree = juce::ValueTree::readFromStream (in).getChildWithName ("Take");

    if (! takeTree.isValid())
        return {};

    RestoredTake restored;
    restored.take = std::make_shared<Playable>();
    restored.take->sampleRate = toDouble (takeTree["sampleRate"]);

    const auto* flac = takeTree["audio"].getBinaryData();
    const auto* map = takeTree["map"].getBinaryData();

    why = "the take's audio or map is missing or does not decode";

    // decodeFlac resizes and fills the take's audio; the map must be present but may hold fewer
    // than two points, which hasMap then reports.
    if (flac == nullptr || map == nullptr || ! decodeFlac (*flac, restored.take->audio))
        return {};

    readMap (*map, *restored.take);
    restored.flac = *flac;
    restored.session = toValidText (toText (takeTree["session"]));
    restored.hearEdited = toBool (takeTree["hearEdited"]);
    restoreParts (takeTree, restored);
    return restored;
}

} // namespace

void VelloraProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The whole save holds the take store's lock, so take, FLAC bytes and parts come from one
    // state.
    const auto state = takes.lock();

    juce::ValueTree root ("Vellora");
    root.setProperty ("version", 1, nullptr);

    // Without a take only the root and its version are written; restoring such a state finds no
    // Take and keeps the current one.
    if (const auto& take = state->take; take != nullptr)
    {
        juce::ValueTree takeTree ("Take");
        takeTree.setProperty ("sampleRate", take->sampleRate, nullptr);
        // The stored FLAC bytes are written as kept, not encoded again from the take's audio.
        takeTree.setProperty ("audio", state->takeFlac, nullptr);
        takeTree.setProperty ("map", mapBytes (*take), nullptr);
        takeTree.setProperty ("session", state->session, nullptr);
        takeTree.setProperty ("hearEdited", state->hearEdited, nullptr);

        for (const auto& id : state->partOrder)
            if (const auto part = state->parts.find (id); part != state->parts.end())
                takeTree.appendChild (partTree (id, part->second), nullptr);

        root.appendChild (takeTree, nullptr);
    }

    juce::MemoryOutputStream out (destData, false);
    root.writeToStream (out);
}

void VelloraProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const char* why = "";
    auto restored = readState (data, sizeInBytes, why);

    if (! restored)
    {
        // A refused state is only logged and leaves the current take and parts in place.
        log ("State not loaded (" + juce::String (sizeInBytes) + " bytes): " + why);
        return;
    }

    {
        const auto state = takes.lock();
        state->take = restored->take;
        // edited is cleared here and rebuilt by rebuildEdited after the lock's scope ends;
        // takeVersion counts the change.
        state->edited = nullptr;
        state->takeFlac = std::move (restored->flac);
        state->session = restored->session;
        state->hearEdited = restored->hearEdited;
        state->parts = std::move (restored->parts);
        state->partOrder = std::move (restored->partOrder);
        ++state->takeVersion;
    }

    setPlayable (restored->take);
    rebuildEdited();
    tracksChanged();
}

} // namespace vellora
