#include "PageMessage.h"
#include "VarConversions.h"
#include "ViewProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vellora::web
{

namespace
{

constexpr size_t maxEventIdBytes = 256;
constexpr size_t maxResultIdBytes = 32;

// The result id line as a number, or void.
juce::var readResultId (const char* text, size_t size)
{
    if (size == 0 || size > maxResultIdBytes
        || ! std::all_of (text, text + size, [] (char c) { return std::isdigit ((unsigned char) c) || (c != 0 && std::strchr ("+-.eE", c) != nullptr); }))
        return {};

    const auto parsed = juce::JSON::fromString (juce::String (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + size)));
    return parsed.isInt() || parsed.isInt64() || parsed.isDouble() ? parsed : juce::var();
}

bool isValidUtf8 (const char* text, size_t size)
{
    return size <= (size_t) std::numeric_limits<int>::max() && juce::CharPointer_UTF8::isValidString (text, (int) size);
}

PageMessage refuse (PageMessage message, const juce::String& problem)
{
    message.kind = PageMessage::Kind::refused;
    message.problem = problem;
    message.payload = juce::var();
    return message;
}

} // namespace

int jsonNestingDepth (const char* text, size_t size, int limit)
{
    int depth = 0, deepest = 0;
    bool inString = false;

    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];

        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            deepest = std::max (deepest, ++depth);

            if (deepest > limit)
                return deepest;
        }
        else if (c == ']' || c == '}')
        {
            depth = std::max (0, depth - 1);
        }
    }

    return deepest;
}

PageMessage decodePageMessage (const char* data, size_t size, uint64_t fullSize)
{
    PageMessage message;
    const char* end = data + size;
    const auto* firstBreak = std::find (data, end, '\n');
    const auto* secondBreak = firstBreak == end ? end : std::find (firstBreak + 1, end, '\n');

    if (secondBreak == end)
        return refuse (message, "no header in " + juce::String ((juce::int64) fullSize) + " bytes");

    const auto eventIdBytes = (size_t) (firstBreak - data);

    if (eventIdBytes > maxEventIdBytes || ! isValidUtf8 (data, eventIdBytes))
        return refuse (message, "event name of " + juce::String ((juce::int64) eventIdBytes) + " bytes that is not valid");

    message.eventId = juce::String::fromUTF8 (data, (int) eventIdBytes);

    if (message.eventId == "__juce__invoke")
        message.resultId = readResultId (firstBreak + 1, (size_t) (secondBreak - firstBreak - 1));

    const char* json = secondBreak + 1;
    const auto jsonBytes = (size_t) (end - json);

    if (fullSize != (uint64_t) size || size > view::maxPageMessageBytes)
        return refuse (message, "message of " + juce::String ((juce::int64) fullSize) + " bytes is above the limit of "
                                    + juce::String ((juce::int64) view::maxPageMessageBytes));

    if (! isValidUtf8 (json, jsonBytes))
        return refuse (message, "message that is not valid UTF-8");

    if (jsonNestingDepth (json, jsonBytes, maxPageMessageDepth) > maxPageMessageDepth)
        return refuse (message, "message nested deeper than " + juce::String (maxPageMessageDepth) + " levels");

    juce::var value;

    if (const auto result = juce::JSON::parse (juce::String::fromUTF8 (json, (int) jsonBytes), value); result.failed())
        return refuse (message, "message that is not JSON: " + result.getErrorMessage());

    message.payload = value;

    if (message.eventId != "__juce__invoke")
    {
        message.kind = PageMessage::Kind::event;
        return message;
    }

    message.kind = PageMessage::Kind::call;
    message.functionName = toText (value["name"]);
    message.resultId = value["resultId"];

    if (const auto* list = value["params"].getArray())
        message.params = *list;

    return message;
}

} // namespace vellora::web
