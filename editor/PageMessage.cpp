#include "PageMessage.h"
#include "InPlaceJson.h"
#include "UnicodeText.h"
#include "VarConversions.h"
#include "ViewProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>

namespace vellora::web
{

namespace
{

constexpr size_t maxEventIdBytes = 256;
constexpr size_t maxResultIdBytes = 32;

// The result id line as a number, or void.
juce::var readResultId (const char* text, size_t size)
{
    if (size == 0 || size > maxResultIdBytes || ! std::all_of (text, text + size, [] (char c) { return std::isdigit ((unsigned char) c) || (c != 0 && std::strchr ("+-.eE", c) != nullptr); }))
        return {};

    if (scanJsonShape (text, size, 0).unsafe != nullptr)
        return {};

    const auto parsed = juce::JSON::fromString (juce::String (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + size)));
    return parsed.isInt() || parsed.isInt64() || parsed.isDouble() ? parsed : juce::var();
}

PageMessage refuse (PageMessage message, const juce::String& problem)
{
    message.kind = PageMessage::Kind::refused;
    message.problem = problem;
    message.payload = juce::var();
    message.functionName = {};
    message.params.clear();
    return message;
}

// Bytes in the UTF-8 sequence that this lead byte starts (the text is valid UTF-8).
size_t sequenceLength (unsigned char lead)
{
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

uint32_t codePointAt (const unsigned char* p, size_t length)
{
    if (length == 1)
        return p[0];

    uint32_t c = p[0] & (0x7f >> length);

    for (size_t i = 1; i < length; ++i)
        c = (c << 6) | (p[i] & 0x3f);

    return c;
}

// JUCE's parser skips white space as iswspace sees it. For ASCII that is the same in every
// locale; beyond ASCII it depends on the locale. True for each character some locale may count.
bool isAsciiWhiteSpace (uint32_t c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

bool mayBeWhiteSpaceBeyondAscii (uint32_t c)
{
    if (c < 0x80)
        return false;

    if (c == 0x85 || c == 0xa0 || c == 0x1680 || c == 0x180e || (c >= 0x2000 && c <= 0x200b)
        || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff)
        return true;

    return std::iswspace ((wint_t) c) != 0;
}

} // namespace

namespace
{

bool isDigit (unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Reads a number as JUCE's parser does, from its first character (a digit, or whatever followed a
// minus sign), and returns where it ends. The parser first multiplies up the digits in a 64-bit
// integer, starting from the first character's code less '0'; at a point or an exponent it reads
// the text again from the first character as a double, whose exponent digits it multiplies up in
// a 32-bit integer (leading zeros skipped) and then adds the count of digits beyond the 18th.
// Sets overflows when either integer would overflow, or the exponent reaches 10^9, which with that
// count (below 10^9 in a message within the size limit) could.
size_t scanNumber (const unsigned char* bytes, size_t size, size_t first, uint32_t firstCode, bool& overflows)
{
    const auto end = [&] (size_t i) { return i >= size || bytes[i] == 0; };
    size_t i = first + sequenceLength (bytes[first]);
    int64_t whole = (int64_t) firstCode - '0';

    for (; ! end (i) && isDigit (bytes[i]); ++i)
    {
        if (__builtin_mul_overflow (whole, 10, &whole) || __builtin_add_overflow (whole, bytes[i] - '0', &whole))
        {
            overflows = true;
            return i;
        }
    }

    if (end (i) || (bytes[i] != '.' && bytes[i] != 'e' && bytes[i] != 'E'))
        return i;

    // Read again as a double from the first character: a sign, digits with at most one point,
    // then an exponent. A first character that is none of these ends the number there.
    size_t at = first;

    if (bytes[at] == '-' || bytes[at] == '+')
        ++at;

    bool digits = false, point = false;

    for (; ! end (at); ++at)
    {
        if (isDigit (bytes[at]))
            digits = true;
        else if (bytes[at] == '.' && ! point)
            point = true;
        else
            break;
    }

    // Without a digit the parser reads zero and takes up again at the first character.
    if (! digits)
        return first;

    if (! end (at) && (bytes[at] == 'e' || bytes[at] == 'E'))
    {
        ++at;

        if (! end (at) && (bytes[at] == '-' || bytes[at] == '+'))
            ++at;

        for (int32_t exponent = 0; ! end (at) && isDigit (bytes[at]); ++at)
        {
            if (exponent >= 100000000)
            {
                overflows = true;
                return at;
            }

            exponent = exponent * 10 + (bytes[at] - '0');
        }
    }

    return std::max (i, at);
}

} // namespace

JsonShape scanJsonShape (const char* text, size_t size, int limit)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    JsonShape shape;
    int depth = 0;
    char quote = 0;   // the quote of the string being read, or 0 outside strings

    for (size_t i = 0; i < size && bytes[i] != 0;)
    {
        const char c = text[i];

        if (quote != 0)
        {
            if (c == '\\' && i + 1 < size && bytes[i + 1] != 0)
                ++i;    // the escaped character never ends the string
            else if (c == quote)
                quote = 0;

            ++i;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
            ++i;
        }
        else if (c == '[' || c == '{')
        {
            shape.depth = std::max (shape.depth, ++depth);

            if (shape.depth > limit)
                return shape;

            ++i;
        }
        else if (c == ']' || c == '}')
        {
            depth = std::max (0, depth - 1);
            ++i;
        }
        else if (isDigit ((unsigned char) c) || c == '-')
        {
            size_t first = i;

            if (c == '-')
            {
                // The parser skips white space after a minus sign and takes the next character
                // as the number's first digit, whatever it is.
                for (first = i + 1; first < size && isAsciiWhiteSpace (bytes[first]);)
                    ++first;

                if (first >= size || bytes[first] == 0)
                {
                    shape.unsafe = "a minus sign at its end";
                    return shape;
                }
            }

            const auto firstLength = std::min (sequenceLength (bytes[first]), size - first);
            const auto firstCode = codePointAt (bytes + first, firstLength);

            if (c == '-' && mayBeWhiteSpaceBeyondAscii (firstCode))
            {
                // Which character the parser takes as the first digit would depend on the locale.
                shape.unsafe = "a minus sign before a character only some locales count as white space";
                return shape;
            }

            bool overflows = false;
            i = scanNumber (bytes, size, first, firstCode, overflows);

            if (overflows)
            {
                shape.unsafe = "a number whose digits or exponent overflow the parser's integers";
                return shape;
            }
        }
        else
        {
            ++i;
        }
    }

    return shape;
}

int jsonNestingDepth (const char* text, size_t size, int limit)
{
    return scanJsonShape (text, size, limit).depth;
}

namespace
{

juce::String bytesText (uint64_t bytes)
{
    return juce::String ((juce::int64) bytes) + " bytes";
}

// The JSON of a message from `from` on, read in place. Throws std::bad_alloc when memory runs out.
PageMessage decodeJson (PageMessage message, std::string& text, size_t from)
{
    // Text that is not valid UTF-8 is made valid here, where it enters, before anything reads it;
    // the bytes as they came go as soon as their valid form is there.
    if (! isValidUtf8 (text.data() + from, text.size() - from))
    {
        text = toValidUtf8 (text.data() + from, text.size() - from);
        from = 0;

        if (text.size() > view::maxPageMessageBytes)
            return refuse (message, "message above the limit once its invalid UTF-8 is replaced");
    }

    char* json = text.data() + from;
    const auto shape = scanJsonShape (json, text.size() - from, maxPageMessageDepth);

    if (shape.depth > maxPageMessageDepth)
        return refuse (message, "message nested deeper than " + juce::String (maxPageMessageDepth) + " levels");

    if (shape.unsafe != nullptr)
        return refuse (message, "message with " + juce::String (shape.unsafe));

    juce::var value;

    if (const auto result = parseJsonInPlace (json, value); result.failed())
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

// The message in `text` from `from` on: all of it (fullSize bytes), or only its first bytes when
// it was longer than the limit or, unless `whole`, than the program had memory for.
PageMessage decodeInPlace (std::string text, size_t from, uint64_t fullSize, bool whole)
{
    PageMessage message;
    const char* data = text.data() + from;
    const char* end = text.data() + text.size();
    const auto* firstBreak = std::find (data, end, '\n');
    const auto* secondBreak = firstBreak == end ? end : std::find (firstBreak + 1, end, '\n');

    if (secondBreak == end)
        return refuse (message, "no header in " + bytesText (fullSize));

    const auto eventIdBytes = (size_t) (firstBreak - data);

    if (eventIdBytes > maxEventIdBytes || ! isValidUtf8 (data, eventIdBytes) || std::memchr (data, 0, eventIdBytes) != nullptr)
        return refuse (message, "event name of " + bytesText (eventIdBytes) + " that is not valid");

    message.eventId = juce::String::fromUTF8 (data, (int) eventIdBytes);

    if (message.eventId == "__juce__invoke")
        message.resultId = readResultId (firstBreak + 1, (size_t) (secondBreak - firstBreak - 1));

    if (! whole)
        return refuse (message, "message of " + bytesText (fullSize) + " that the program had no memory to hold");

    if (fullSize != (uint64_t) (end - data) || fullSize > view::maxPageMessageBytes)
        return refuse (message, "message of " + bytesText (fullSize) + " is above the limit of " + bytesText (view::maxPageMessageBytes));

    try
    {
        return decodeJson (message, text, (size_t) (secondBreak + 1 - text.data()));
    }
    catch (const std::bad_alloc&)
    {
        return refuse (message, "message of " + bytesText (fullSize) + " that the program had no memory to decode");
    }
}

} // namespace

PageMessage decodePageMessage (const char* data, size_t size, uint64_t fullSize)
{
    return decodeInPlace (std::string (data, size), 0, fullSize, true);
}

PageMessage decodePageMessageFrame (std::string payload, size_t sentBytes)
{
    const auto fullSize = view::decodePageMessageHead (payload);

    if (! fullSize.has_value())
        return refuse ({}, "no header in " + bytesText (payload.size()));

    const bool whole = payload.size() == sentBytes;
    return decodeInPlace (std::move (payload), view::pageMessageHeadBytes, *fullSize, whole);
}

} // namespace vellora::web
