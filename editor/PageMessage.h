#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellora::web
{

// How deeply lists and objects may nest in a page message; deeper ones are refused before parsing.
constexpr int maxPageMessageDepth = 64;

// The stack of a thread that decodes page messages. The JSON reader recurses twice per level of
// nesting, as JUCE's parser does; at the depth limit decoding needs well under a tenth of this,
// also in sanitized builds (benchmarks/bridge/parse_stack_bench.cpp measures it).
constexpr size_t pageMessageThreadStackBytes = size_t (1) << 20;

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
// view sent only a prefix). Checks length and nesting depth before it parses any JSON. Every text
// of a decoded message is valid UTF-8: ill-formed bytes and lone surrogates (also those the JSON writes as
// escapes) become U+FFFD. A message the program has no memory to decode is refused. Reads a copy
// of the bytes. Any thread whose stack holds pageMessageThreadStackBytes.
PageMessage decodePageMessage (const char* data, size_t size, uint64_t fullSize);

// The same for the payload of a page-message frame (the message's full size as u64, then its
// bytes), of which the program may have held only the first bytes when it had no memory for all
// `sentBytes`; such a message is refused. Reads the payload in place and lets it go before it
// returns, so that decoding costs the payload and the decoded value and no other copy.
PageMessage decodePageMessageFrame (std::string payload, size_t sentBytes);

// What JUCE's JSON parser would meet in valid UTF-8 text, read by its own lexical rules: strings
// in double and in single quotes, each with backslash escapes; a minus sign that takes the next
// character after white space as a digit, whatever it is (a quote or bracket included); numbers
// whose digits it multiplies up in a 64-bit integer and whose exponent in a 32-bit one, without
// any test for overflow; the first zero byte as the end.
struct JsonShape
{
    int depth = 0;                  // deepest nesting of lists and objects; once above the limit, counting stops
    const char* unsafe = nullptr;   // why the parser must not read the text, or null
};

JsonShape scanJsonShape (const char* text, size_t size, int limit);

// The depth of scanJsonShape.
int jsonNestingDepth (const char* text, size_t size, int limit);

} // namespace vellora::web
