#include "Pcm16.h"
#include "VelloraProcessor.h"
#include "VarConversions.h"

#include <algorithm>

namespace vellora
{

namespace
{

// 16-bit little-endian samples from Base64 text; whatever the decoder wrote before bad text stops it counts.
PartEdit makePart (const juce::var& edit)
{
    PartEdit part;
    part.data = decodePcm16 (toText (edit["pcm"]), toDouble (edit["scale"]));

    if (const auto* gains = edit["gains"].getArray())
        for (const auto& g : *gains)
            part.gains.push_back (finiteFloat (toDouble (g)));

    part.start = toInt32 (edit["start"]);
    return part;
}

bool hasPcm (const juce::var& edit)
{
    const auto* object = edit.getDynamicObject();
    return object != nullptr && object->hasProperty ("pcm");
}

// Adds the part into every channel of audio, cut at the take's ends; positions in 64 bits. Each
// sum is then held within maxMixedSample: the part's samples and gains are finite, so one part
// adds at most an infinity to a finite sum, and the next part always starts from finite audio.
void mixPart (juce::AudioBuffer<float>& audio, const PartEdit& part)
{
    const int64_t length = audio.getNumSamples();
    const int64_t first = std::max<int64_t> (0, -(int64_t) part.start);
    const int64_t end = std::min<int64_t> ((int64_t) part.data.size(), length - part.start);

    if (first >= end)
        return;

    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        const float gain = (size_t) c < part.gains.size() ? part.gains[(size_t) c] : 1.0f;
        auto* dest = audio.getWritePointer (c, (int) (part.start + first));
        juce::FloatVectorOperations::addWithMultiply (dest, part.data.data() + first, gain, (int) (end - first));
        juce::FloatVectorOperations::clip (dest, dest, -maxMixedSample, maxMixedSample, (int) (end - first));
    }
}

} // namespace

void VelloraProcessor::setEdits (const juce::var& list, bool hear)
{
    {
        const auto state = takes.lock();
        state->hearEdited = hear;
        state->partOrder.clear();

        if (const auto* edits = list.getArray())
        {
            for (const auto& edit : *edits)
            {
                const auto id = toText (edit["id"]);
                state->partOrder.push_back (id);

                if (hasPcm (edit))
                    state->parts[id] = makePart (edit);
            }
        }

        state->prunePartsNotInOrder();
    }

    rebuildEdited();
}

int TakeState::prunePartsNotInOrder()
{
    // The order's ids sorted once, each part then looked up by binary search: n log n in all.
    std::vector<const juce::String*> named;
    named.reserve (partOrder.size());

    for (const auto& id : partOrder)
        named.push_back (&id);

    const auto less = [] (const juce::String* a, const juce::String* b) { return *a < *b; };
    std::sort (named.begin(), named.end(), less);

    int erased = 0;

    for (auto it = parts.begin(); it != parts.end();)
    {
        if (! std::binary_search (named.begin(), named.end(), &it->first, less))
        {
            it = parts.erase (it);
            ++erased;
        }
        else
        {
            ++it;
        }
    }

    return erased;
}

void VelloraProcessor::rebuildEdited()
{
    std::shared_ptr<Playable> source;
    std::vector<PartEdit> partList;

    {
        const auto state = takes.lock();
        source = state->take;
        partList.reserve (state->parts.size());

        for (const auto& entry : state->parts)
            partList.push_back (entry.second);
    }

    if (source == nullptr)
        return;

    const int generation = ++renderGeneration;

    if (partList.empty())
    {
        takes.lock()->edited = nullptr;

        setPlayable (std::move (source));
        return;
    }

    renderPool.addJob ([this, source = std::move (source), partList = std::move (partList), generation]
                       { renderEditedTake (source, partList, generation); });
}

void VelloraProcessor::renderEditedTake (const std::shared_ptr<Playable>& source,
                                         const std::vector<PartEdit>& partList, int generation)
{
    auto mix = std::make_shared<Playable> (*source);

    for (const auto& part : partList)
        mixPart (mix->audio, part);

    std::shared_ptr<Playable> heard;

    {
        const auto state = takes.lock();

        if (renderGeneration.load() != generation || state->take != source)
            return;  // a newer rebuild or a new take overtook this job

        state->edited = mix;
        heard = state->hearEdited ? mix : state->take;
    }

    setPlayable (std::move (heard));
}

juce::Array<juce::var> VelloraProcessor::getPartIds()
{
    const auto state = takes.lock();
    juce::Array<juce::var> ids;

    for (const auto& entry : state->parts)
        ids.add (entry.first);

    return ids;
}

std::map<juce::String, PartEdit> VelloraProcessor::getParts()
{
    return takes.lock()->parts;
}

std::vector<juce::String> VelloraProcessor::getPartOrder()
{
    return takes.lock()->partOrder;
}

bool VelloraProcessor::getHearEdited()
{
    return takes.lock()->hearEdited;
}

std::shared_ptr<Playable> VelloraProcessor::getEdited()
{
    return takes.lock()->edited;
}

} // namespace vellora
