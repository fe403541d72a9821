/*
 * Writes a juce::var as JSON text by recursing through its kinds. Strings and property names go
 * through appendString, which escapes valid UTF-8 in place and otherwise escapes a valid copy made
 * by toValidUtf8. Numbers, booleans, lists and DynamicObjects are written inline, and every other
 * kind becomes null. toPageJson and toJsonStringLiteral each build a fresh std::string from these
 * helpers.
 */
#include "PageJson.h"
#include "UnicodeText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vellora::web
{

namespace
{

void appendEscaped (std::string& out, const char* text, size_t size)
{
    constexpr const char* hex = "0123456789abcdef";
    out.push_back ('"');

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = (unsigned char) text[i];

        if (c < 0x20 || c == 0x7f)
        {
            out += "\\u00";
            out.push_back (hex[c >> 4]);
            out.push_back (hex[c & 15]);
        }
        else if (c == '"' || c == '\\')
        {
            out.push_back ('\\');
            out.push_back ((char) c);
        }
        else if (c == 0xe2 && i + 2 < size && (unsigned char) text[i + 1] == 0x80
                 && ((unsigned char) text[i + 2] == 0xa8 || (unsigned char) text[i + 2] == 0xa9))
        {
            // U+2028 and U+2029 end a line in older JavaScript string literals.
            out += (unsigned char) text[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
            // Steps over the two continuation bytes that the escape already stands for. The test i
            // + 2 < size above keeps both bytes inside the text; the loop's own increment passes
            // the lead byte.
            i += 2;
        }
        else
        {
            out.push_back ((char) c);
        }
    }

    out.push_back ('"');
}

void appendString (std::string& out, const char* text, size_t size)
{
    // Valid input is escaped straight from the caller's bytes, with no intermediate copy.
    if (isValidUtf8 (text, size))
        return appendEscaped (out, text, size);

    const auto valid = toValidUtf8 (text, size);
    appendEscaped (out, valid.data(), valid.size());
}

void appendString (std::string& out, const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    // The length comes from strlen, so the text ends at its first zero byte.
    appendString (out, bytes, std::strlen (bytes));
}

void appendNumber (std::string& out, double d)
{
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }

    char digits[32];
    // Without a format, to_chars gives the shortest text that reads back as the same double, so
    // 0.1 is written as "0.1".
    const auto written = std::to_chars (digits, digits + sizeof (digits), d);
    out.append (digits, written.ptr);
}

void append (std::string& out, const juce::var& value)
{
    if (value.isString())
    {
        appendString (out, value.toString());
    }
    else if (value.isBool())
    {
        out += (bool) value ? "true" : "false";
    }
    else if (value.isInt() || value.isInt64())
    {
        // Both integer kinds are written as exact decimal integers, never through a double.
        out += std::to_string ((juce::int64) value);
    }
    else if (value.isDouble())
    {
        appendNumber (out, (double) value);
    }
    else if (const auto* list = value.getArray())
    {
        out.push_back ('[');

        for (int i = 0; i < list->size(); ++i)
        {
            if (i > 0)
                out.push_back (',');

            append (out, list->getReference (i));
        }

        out.push_back (']');
    }
    else if (auto* object = value.getDynamicObject())
    {
        out.push_back ('{');
        bool first = true;

        // Properties are written in the object's own order, with no sorting.
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out.push_back (',');

            first = false;
            appendString (out, property.name.toString());
            out.push_back (':');
            append (out, property.value);
        }

        out.push_back ('}');
    }
    else
    {
        // Void, undefined, methods, binary data and objects that are no DynamicObject all end
        // here.
        out += "null";
    }
}

} // namespace

std::string toPageJson (const juce::var& value)
{
    std::string out;
    append (out, value);
    return out;
}

std::string toJsonStringLiteral (const char* text, size_t size)
{
    std::string out;
    // The reservation covers the two quotes and the unescaped text; escapes grow the string beyond
    // it.
    out.reserve (size + 2);
    appendString (out, text, size);
    return out;
}

} // namespace vellora::web
