#include "PageMessage.h"
#include "UnicodeText.h"
#include "VarConversions.h"
#include "ViewProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <string_view>
#include <vector>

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

// JUCE's parser writes an escaped surrogate (\uD800 to \uDFFF) as the invalid UTF-8 of that
// surrogate; only JSON with such an escape needs its texts made valid after parsing.
bool mayHoldSurrogateEscape (const char* json, size_t size)
{
    const char* end = json + size;

    for (const char* at = json; end - at >= 6; ++at)
    {
        at = static_cast<const char*> (std::memchr (at, '\\', (size_t) (end - at) - 5));

        if (at == nullptr)
            return false;

        if (at[1] == 'u' && (at[2] == 'd' || at[2] == 'D') && at[3] != 0 && std::strchr ("89abcdefABCDEF", at[3]) != nullptr)
            return true;
    }

    return false;
}

// Where the text holds the escape of U+0000 inside a string (not an escaped backslash followed
// by "u0000"): JUCE's parser refuses such a string, and a JUCE string cannot hold the character.
std::vector<size_t> nulEscapesIn (const char* json, size_t size)
{
    std::vector<size_t> found;
    const std::string_view text (json, size), escape ("\\u0000");

    for (auto at = text.find (escape); at != std::string_view::npos; at = text.find (escape, at + 1))
    {
        size_t backslashesBefore = 0;

        while (backslashesBefore < at && text[at - backslashesBefore - 1] == '\\')
            ++backslashesBefore;

        if (backslashesBefore % 2 == 0)
            found.push_back (at);
    }

    return found;
}

// Replaces every text and property name that is not valid UTF-8 with its valid form.
void makeTextsValid (juce::var& value)
{
    if (value.isString())
    {
        value = toValidText (value.toString());
    }
    else if (auto* list = value.getArray())
    {
        for (auto& element : *list)
            makeTextsValid (element);
    }
    else if (auto* object = value.getDynamicObject())
    {
        auto& properties = object->getProperties();
        juce::NamedValueSet valid;

        for (auto& property : properties)
        {
            auto element = property.value;
            makeTextsValid (element);
            valid.set (juce::Identifier (toValidText (property.name.toString())), element);
        }

        properties = std::move (valid);
    }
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

    if (! digits)
        return std::max (i, at);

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

PageMessage decodePageMessage (const char* data, size_t size, uint64_t fullSize)
{
    PageMessage message;
    const char* end = data + size;
    const auto* firstBreak = std::find (data, end, '\n');
    const auto* secondBreak = firstBreak == end ? end : std::find (firstBreak + 1, end, '\n');

    if (secondBreak == end)
        return refuse (message, "no header in " + juce::String ((juce::int64) fullSize) + " bytes");

    const auto eventIdBytes = (size_t) (firstBreak - data);

    if (eventIdBytes > maxEventIdBytes || ! isValidUtf8 (data, eventIdBytes) || std::memchr (data, 0, eventIdBytes) != nullptr)
        return refuse (message, "event name of " + juce::String ((juce::int64) eventIdBytes) + " bytes that is not valid");

    message.eventId = juce::String::fromUTF8 (data, (int) eventIdBytes);

    if (message.eventId == "__juce__invoke")
        message.resultId = readResultId (firstBreak + 1, (size_t) (secondBreak - firstBreak - 1));

    const char* json = secondBreak + 1;
    auto jsonBytes = (size_t) (end - json);

    if (fullSize != (uint64_t) size || size > view::maxPageMessageBytes)
        return refuse (message, "message of " + juce::String ((juce::int64) fullSize) + " bytes is above the limit of "
                                    + juce::String ((juce::int64) view::maxPageMessageBytes));

    // Text that is not valid UTF-8 is made valid here, where it enters, before anything reads it;
    // so is U+0000 in a string, which becomes U+FFFD.
    std::string validJson;

    if (! isValidUtf8 (json, jsonBytes))
    {
        validJson = toValidUtf8 (json, jsonBytes);

        if (validJson.size() > view::maxPageMessageBytes)
            return refuse (message, "message above the limit once its invalid UTF-8 is replaced");

        json = validJson.data();
        jsonBytes = validJson.size();
    }

    if (const auto nulEscapes = nulEscapesIn (json, jsonBytes); ! nulEscapes.empty())
    {
        if (validJson.empty())
            validJson.assign (json, jsonBytes);

        for (const auto at : nulEscapes)
            validJson.replace (at + 2, 4, "fffd");

        json = validJson.data();
        jsonBytes = validJson.size();
    }

    const auto shape = scanJsonShape (json, jsonBytes, maxPageMessageDepth);

    if (shape.depth > maxPageMessageDepth)
        return refuse (message, "message nested deeper than " + juce::String (maxPageMessageDepth) + " levels");

    if (shape.unsafe != nullptr)
        return refuse (message, "message with " + juce::String (shape.unsafe));

    juce::var value;

    if (const auto result = juce::JSON::parse (juce::String::fromUTF8 (json, (int) jsonBytes), value); result.failed())
        return refuse (message, "message that is not JSON: " + result.getErrorMessage());

    if (mayHoldSurrogateEscape (json, jsonBytes))
        makeTextsValid (value);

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
