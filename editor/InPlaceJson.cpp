#include "InPlaceJson.h"

#include <cstring>

namespace vellora::web
{

namespace
{

using Cursor = juce::CharPointer_UTF8;

struct SyntaxError
{
    const char* what;
    const char* at;
};

bool isSurrogate (juce::juce_wchar c)     { return c >= 0xd800 && c <= 0xdfff; }
bool isHighSurrogate (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdbff; }
bool isLowSurrogate (juce::juce_wchar c)  { return c >= 0xdc00 && c <= 0xdfff; }

// The four hex digits at `digits` as a number, or -1; reads no further than the first byte that
// is no hex digit (a zero byte, the text's end, included).
int readHex4 (const char* digits)
{
    int value = 0;

    for (int i = 0; i < 4; ++i)
    {
        const auto digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) digits[i]);

        if (digit < 0)
            return -1;

        value = (value << 4) | digit;
    }

    return value;
}

// Reads values as JUCE's JSONParser does, with its cursor over characters and its rules, except
// for strings, which it unescapes where they stand.
class Reader
{
public:
    explicit Reader (char* text) : location (text) {}

    juce::var parseObjectOrArray()
    {
        skipWhitespace();

        if (matchIf ('{'))
            return parseObject();

        if (matchIf ('['))
            return parseArray();

        if (! isEOF())
            fail ("Expected '{' or '['", location);

        return {};
    }

private:
    [[noreturn]] static void fail (const char* what, Cursor at) { throw SyntaxError { what, at.getAddress() }; }

    void skipWhitespace()                   { location = location.findEndOfWhitespace(); }
    juce::juce_wchar readChar()             { return location.getAndAdvance(); }
    juce::juce_wchar peekChar() const       { return *location; }
    bool isEOF() const                      { return peekChar() == 0; }

    bool matchIf (char c)
    {
        if (peekChar() != (juce::juce_wchar) c)
            return false;

        ++location;
        return true;
    }

    bool matchString (const char* text)
    {
        while (*text != 0)
            if (! matchIf (*text++))
                return false;

        return true;
    }

    juce::var parseAny()
    {
        skipWhitespace();
        const auto start = location;

        switch (readChar())
        {
            case '{':   return parseObject();
            case '[':   return parseArray();
            case '"':   return parseString ('"');
            case '\'':  return parseString ('\'');

            case '-':
                skipWhitespace();
                return parseNumber (true);

            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                location = start;
                return parseNumber (false);

            case 't':   if (matchString ("rue"))  return true;  break;
            case 'f':   if (matchString ("alse")) return false; break;
            case 'n':   if (matchString ("ull"))  return {};    break;

            default:    break;
        }

        fail ("Syntax error", start);
    }

    // The first character counts as a digit whatever it is, as in JUCE; scanJsonShape has made
    // sure that no sum overflows.
    juce::var parseNumber (bool isNegative)
    {
        const auto start = location;
        juce::int64 value = readChar() - '0';

        for (;;)
        {
            const auto before = location;
            const auto c = readChar();
            const auto digit = (int) c - '0';

            if (juce::isPositiveAndBelow (digit, 10))
            {
                value = value * 10 + digit;
                continue;
            }

            if (c == 'e' || c == 'E' || c == '.')
            {
                location = start;
                const auto asDouble = juce::CharacterFunctions::readDoubleValue (location);
                return isNegative ? -asDouble : asDouble;
            }

            if (juce::CharacterFunctions::isWhitespace (c) || c == ',' || c == '}' || c == ']' || c == 0)
            {
                location = before;
                break;
            }

            fail ("Syntax error in number", before);
        }

        const auto signedValue = isNegative ? -value : value;
        return (value >> 31) != 0 ? juce::var (signedValue) : juce::var ((int) signedValue);
    }

    // Reads a string to its closing quote, writing its characters over its own text from its
    // start; only escapes make the text shorter, so writing never overtakes reading. Quotes,
    // backslashes and the zero byte are ASCII and never part of a longer UTF-8 sequence, so the
    // text between escapes is moved as bytes.
    juce::String parseString (char quote)
    {
        char* const begin = location.getAddress();
        char* out = begin;
        const char* in = begin;

        for (;;)
        {
            const char* plain = in;

            while (*plain != quote && *plain != '\\' && *plain != 0)
                ++plain;

            if (out != in)
                std::memmove (out, in, (size_t) (plain - in));

            out += plain - in;
            in = plain;

            if (*in == quote)
                break;

            if (*in == 0)
                fail ("Unexpected EOF in string constant", Cursor (in));

            in = unescape (in + 1, out);
        }

        location = Cursor (in + 1);
        return juce::String (Cursor (begin), Cursor (out));
    }

    static void write (juce::juce_wchar c, char*& out)
    {
        Cursor written (out);
        written.write (c);
        out = written.getAddress();
    }

    // Writes the character of the escape whose backslash came right before `in` at `out`; returns
    // where the text goes on.
    static const char* unescape (const char* in, char*& out)
    {
        Cursor escaped (in);
        auto c = escaped.getAndAdvance();

        switch (c)
        {
            case 'a':  c = '\a'; break;
            case 'b':  c = '\b'; break;
            case 'f':  c = '\f'; break;
            case 'n':  c = '\n'; break;
            case 'r':  c = '\r'; break;
            case 't':  c = '\t'; break;
            case 'u':  return unescapeCodeUnit (in, out);
            case 0:    fail ("Unexpected EOF in string constant", escaped);
            default:   break;   // any other character stands for itself
        }

        write (c, out);
        return escaped.getAddress();
    }

    // A \uXXXX escape, `in` at its 'u'. A high surrogate followed by the escape of a low one
    // makes one character; any other surrogate, and U+0000, make U+FFFD.
    static const char* unescapeCodeUnit (const char* in, char*& out)
    {
        const auto unit = readHex4 (in + 1);

        if (unit < 0)
            fail ("Syntax error in unicode escape sequence", Cursor (in));

        in += 5;
        auto c = (juce::juce_wchar) unit;

        if (isHighSurrogate (c) && in[0] == '\\' && in[1] == 'u')
        {
            if (const auto low = readHex4 (in + 2); low >= 0 && isLowSurrogate ((juce::juce_wchar) low))
            {
                c = 0x10000 + ((c - 0xd800) << 10) + ((juce::juce_wchar) low - 0xdc00);
                in += 6;
            }
        }

        write (c == 0 || isSurrogate (c) ? (juce::juce_wchar) 0xfffd : c, out);
        return in;
    }

    juce::var parseObject()
    {
        auto* object = new juce::DynamicObject();
        juce::var result (object);
        auto& properties = object->getProperties();
        const auto declaration = location;

        for (;;)
        {
            skipWhitespace();
            auto at = location;
            const auto c = readChar();

            if (c == '}')
                break;

            if (c == 0)
                fail ("Unexpected EOF in object declaration", declaration);

            if (c != '"')
                fail ("Expected a property name in double-quotes", at);

            at = location;
            const auto name = parseString ('"');

            if (name.isEmpty())
                fail ("Invalid property name", at);

            skipWhitespace();
            at = location;

            if (readChar() != ':')
                fail ("Expected ':'", at);

            properties.set (juce::Identifier (name), parseAny());

            skipWhitespace();

            if (matchIf (','))
                continue;

            if (matchIf ('}'))
                break;

            fail ("Expected ',' or '}'", location);
        }

        return result;
    }

    juce::var parseArray()
    {
        juce::var result (juce::Array<juce::var>{});
        auto* list = result.getArray();
        const auto declaration = location;

        for (;;)
        {
            skipWhitespace();

            if (matchIf (']'))
                break;

            if (isEOF())
                fail ("Unexpected EOF in array declaration", declaration);

            list->add (parseAny());
            skipWhitespace();

            if (matchIf (','))
                continue;

            if (matchIf (']'))
                break;

            fail ("Expected ',' or ']'", location);
        }

        return result;
    }

    Cursor location;
};

} // namespace

juce::Result parseJsonInPlace (char* text, juce::var& result)
{
    try
    {
        result = Reader (text).parseObjectOrArray();
        return juce::Result::ok();
    }
    catch (const SyntaxError& error)
    {
        return juce::Result::fail ("at byte " + juce::String ((juce::int64) (error.at - text)) + ": " + error.what);
    }
}

} // namespace vellora::web
