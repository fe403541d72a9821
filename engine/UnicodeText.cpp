/*
 * Checks and repairs UTF-8: readSequence decodes one sequence at a time into a scalar, a surrogate
 * or an ill-formed part, with the byte count to step over, and both isValidUtf8 and toValidUtf8
 * walk their input through it. toValidUtf8 copies scalars, joins a high surrogate followed by a
 * low one into one four-byte form through appendUtf8, and writes U+FFFD for everything else.
 * toValidText checks first and returns valid strings untouched.
 */
#include "UnicodeText.h"

#include <cstdint>
#include <cstring>

namespace vellora
{

namespace
{

enum class Kind { scalar, surrogate, illFormed };

struct Sequence
{
    Kind kind;
    size_t length;      // bytes it takes; for an ill-formed one, its maximal part (at least 1)
    // The decoded code point; 0 for an ill-formed part.
    uint32_t value;
};

// The sequence that starts at p, with `left` bytes (at least 1) available.
Sequence readSequence (const unsigned char* p, size_t left) noexcept
{
    const unsigned lead = p[0];

    if (lead < 0x80)
        return { Kind::scalar, 1, lead };

    size_t trailing = 0;
    // The narrowed second-byte range rules out overlong forms and values above U+10FFFF: after
    // 0xe0 it must be at least 0xa0, after 0xf0 at least 0x90, and after 0xf4 at most 0x8f.
    unsigned low = 0x80, high = 0xbf;   // the range of the second byte
    uint32_t value = 0;

    if (lead >= 0xc2 && lead <= 0xdf)
    {
        trailing = 1;
        value = lead & 0x1f;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        trailing = 2;
        value = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;   // 0xed with 0xa0 to 0xbf reads as a surrogate, sorted out below
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        trailing = 3;
        value = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    else
    {
        // Bytes 0x80 to 0xc1 and 0xf5 to 0xff never lead a sequence; 0xc0 and 0xc1 could only
        // begin overlong two-byte forms.
        return { Kind::illFormed, 1, 0 };
    }

    for (size_t n = 1; n <= trailing; ++n)
    {
        // Input that ends mid-sequence gives an ill-formed part of the n bytes read so far.
        if (n >= left)
            return { Kind::illFormed, n, 0 };

        const unsigned byte = p[n];

        // Only the second byte has the narrowed range. A failing byte is not counted in the
        // length, so the next read starts at it.
        if (byte < (n == 1 ? low : 0x80u) || byte > (n == 1 ? high : 0xbfu))
            return { Kind::illFormed, n, 0 };

        // For e2 82 ac the value goes 0x2, then 0x82, then 0x20ac, which is U+20AC.
        value = (value << 6) | (byte & 0x3f);
    }

    // Only 0xed followed by 0xa0 to 0xbf lands here; these are kept apart so toValidUtf8 can pair
    // them.
    const bool surrogate = value >= 0xd800 && value <= 0xdfff;
    return { surrogate ? Kind::surrogate : Kind::scalar, trailing + 1, value };
}

void appendUtf8 (std::string& out, uint32_t c)
{
    if (c < 0x80)
    {
        out.push_back ((char) c);
    }
    else if (c < 0x800)
    {
        out.push_back ((char) (0xc0 | (c >> 6)));
        out.push_back ((char) (0x80 | (c & 0x3f)));
    }
    else if (c < 0x10000)
    {
        out.push_back ((char) (0xe0 | (c >> 12)));
        out.push_back ((char) (0x80 | ((c >> 6) & 0x3f)));
        out.push_back ((char) (0x80 | (c & 0x3f)));
    }
    else
    {
        out.push_back ((char) (0xf0 | (c >> 18)));
        out.push_back ((char) (0x80 | ((c >> 12) & 0x3f)));
        out.push_back ((char) (0x80 | ((c >> 6) & 0x3f)));
        out.push_back ((char) (0x80 | (c & 0x3f)));
    }
}

constexpr const char* replacementCharacter = "\xef\xbf\xbd";

} // namespace

bool isValidUtf8 (const char* text, size_t size) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*> (text);

    for (size_t i = 0; i < size;)
    {
        if (p[i] < 0x80)
        {
            ++i;
            continue;
        }

        const auto sequence = readSequence (p + i, size - i);

        // A surrogate fails here just as an ill-formed part does.
        if (sequence.kind != Kind::scalar)
            return false;

        i += sequence.length;
    }

    return true;
}

std::string toValidUtf8 (const char* text, size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*> (text);
    std::string out;
    out.reserve (size);

    for (size_t i = 0; i < size;)
    {
        if (p[i] < 0x80)
        {
            out.push_back ((char) p[i++]);
            continue;
        }

        const auto sequence = readSequence (p + i, size - i);
        // i moves past the sequence first; the copy below looks back by its length.
        i += sequence.length;

        if (sequence.kind == Kind::scalar)
        {
            out.append (text + i - sequence.length, sequence.length);
        }
        else if (sequence.kind == Kind::surrogate && sequence.value < 0xdc00 && i < size)
        {
            // A high surrogate with bytes left looks at the next sequence for its low half: ed a0
            // bd ed b8 80 (U+D83D, U+DE00) gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600, written
            // as four bytes.
            const auto next = readSequence (p + i, size - i);

            if (next.kind == Kind::surrogate && next.value >= 0xdc00)
            {
                appendUtf8 (out, 0x10000 + ((sequence.value - 0xd800) << 10) + (next.value - 0xdc00));
                i += next.length;
            }
            else
            {
                // The unpaired high surrogate becomes one U+FFFD; i did not move past the next
                // sequence, so it is read again on the next pass.
                out += replacementCharacter;
            }
        }
        else
        {
            // One U+FFFD for each ill-formed maximal part and for each lone low surrogate.
            out += replacementCharacter;
        }
    }

    return out;
}

juce::String toValidText (const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    const auto size = std::strlen (bytes);   // getNumBytesAsUTF8 would count decoded characters

    // Valid text needs no copy, so the same string comes back.
    if (isValidUtf8 (bytes, size))
        return text;

    const auto valid = toValidUtf8 (bytes, size);
    return juce::String::fromUTF8 (valid.data(), (int) valid.size());
}

} // namespace vellora
