#pragma once

namespace vellora
{

// The editor page a processor owns from the first opening of its editor until the processor
// goes, so the loaded page survives closing and reopening the editor. The editor library
// provides it (through the processor's EditorFactory); the engine only keeps it and tells it
// when the track list changed. Message thread.
class ProcessorPage
{
public:
    virtual ~ProcessorPage() = default;

    // Sends the page the tracks event with the registry's tracks version, if its browser is visible.
    virtual void showTracksVersion (int version) = 0;
};

} // namespace vellora
