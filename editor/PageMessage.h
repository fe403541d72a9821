#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace vellora::web
{

// How deeply lists and objects may nest in a page message; deeper ones are refused before parsing.
constexpr int maxPageMessageDepth = 64;

// One message of the page, as the page script posts it: the event name, a line with the call's
// result id (empty unless the event is "__juce__invoke"), then the event's value as JSON.
struct PageMessage
{
    enum class Kind { call, event, refused };

    Kind kind = Kind::refused;
    juce::String eventId;
    juce::var payload;                  // the event's value (call and event)
    juce::String functionName;          // call
    juce::Array<juce::var> params;      // call
    juce::var resultId;                 // call, and a refused message that names one; else void
    juce::String problem;               // refused: why, for the log line
};

// Decodes the first `size` bytes of a message whose full length was `fullSize` (larger when the
// view sent only a prefix). Checks length, UTF-8 and nesting depth before it parses any JSON.
// Any thread.
PageMessage decodePageMessage (const char* data, size_t size, uint64_t fullSize);

// Deepest nesting of lists and objects in JSON text, counting only brackets outside strings.
// Stops counting once the limit is passed and returns a value above it.
int jsonNestingDepth (const char* text, size_t size, int limit);

} // namespace vellora::web
