#include "StateBytes.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace vellora
{

namespace
{

// Walks the stream as JUCE's reader (ValueTree::readFromStream, var::readFromStream,
// InputStream::readCompressedInt and readString) reads it, including how that reader meets the end
// of the bytes: a text, number or value cut short ends where the bytes end, and whatever it reads
// past the end reads as zero bytes. It refuses only what would make that reader allocate or loop
// by a count it trusts blindly, negate the one int that cannot be negated, or recurse deep enough
// to threaten the stack.
class TreeScanner
{
public:
    TreeScanner (const void* data, size_t byteCount) noexcept
        : next (static_cast<const uint8_t*> (data)), end (next + byteCount), size (byteCount), countBudget (byteCount) {}

    // Reads one tree. `valid` is false for a tree with an empty type, where JUCE's reader stops.
    bool tree (int depth, bool& valid) noexcept
    {
        if (depth > maxDepth)
            return false;

        valid = ! text();

        if (! valid)
            return true;

        int numProperties = 0;

        if (! count (numProperties))
            return false;

        if (numProperties < 0)
            return true;  // JUCE's reader ends the tree where it stands

        // JUCE's reader compares a property's new value with the one it replaces; two empty binary
        // values under one name make it pass a null pointer to memcmp.
        std::vector<juce::String> emptyBinaryNames;

        for (int i = 0; i < numProperties; ++i)
        {
            const auto* name = next;

            if (text())
                continue;  // a property with an empty name has no value

            const auto nameText = juce::String::fromUTF8 (reinterpret_cast<const char*> (name),
                                                          (int) std::min<size_t> ((size_t) (next - name), (size_t) std::numeric_limits<int>::max()));
            bool emptyBinary = false;

            if (! value (depth, emptyBinary))
                return false;

            const auto known = std::find (emptyBinaryNames.begin(), emptyBinaryNames.end(), nameText);

            if (emptyBinary && known != emptyBinaryNames.end())
                return false;

            if (emptyBinary)
                emptyBinaryNames.push_back (nameText);
            else if (known != emptyBinaryNames.end())
                emptyBinaryNames.erase (known);
        }

        int numChildren = 0;

        if (! count (numChildren))
            return false;

        for (int i = 0; i < numChildren; ++i)
        {
            bool childValid = false;

            if (! tree (depth + 1, childValid))
                return false;

            if (! childValid)
                return true;
        }

        return true;
    }

private:
    // The state's own trees go three levels deep; JUCE's reader recurses once per level of trees
    // and of nested lists.
    static constexpr int maxDepth = 32;

    enum Marker : uint8_t { intMarker = 1, trueMarker, falseMarker, doubleMarker, stringMarker,
                            int64Marker, arrayMarker, binaryMarker };

    size_t remaining() const noexcept { return (size_t) (end - next); }

    // Moves on by n bytes, or to the end when fewer remain, as JUCE's reads do.
    void skip (int64_t n) noexcept
    {
        next += (size_t) std::clamp<int64_t> (n, 0, (int64_t) remaining());
    }

    // A NUL-terminated text, or the rest of the bytes when they end first. True when it is empty.
    bool text() noexcept
    {
        const auto* nul = static_cast<const uint8_t*> (std::memchr (next, 0, remaining()));
        const bool empty = next == end || nul == next;
        next = nul != nullptr ? nul + 1 : end;
        return empty;
    }

    bool compressedInt (int& result) noexcept
    {
        result = 0;

        if (next == end)
            return true;  // the size byte reads as 0

        const uint8_t sizeByte = *next++;
        const int numBytes = sizeByte & 0x7f;

        if (numBytes > 4)
            return true;  // refused by JUCE as 0, after the size byte

        if ((size_t) numBytes > remaining())
        {
            next = end;   // a short read gives 0
            return true;
        }

        uint32_t magnitude = 0;

        for (int i = 0; i < numBytes; ++i)
            magnitude |= (uint32_t) next[i] << (8 * i);

        next += numBytes;

        // JUCE negates the value as an int; the one value whose negation overflows is refused.
        if ((sizeByte & 0x80) != 0 && magnitude == 0x80000000u)
            return false;

        const auto asInt = (int) magnitude;
        result = (sizeByte & 0x80) != 0 ? -asInt : asInt;
        return true;
    }

    // A count of properties, children or list elements. JUCE's reader goes round a count's loop
    // whatever bytes are left (each round past the end reading nothing or adding a void element)
    // and reserves room for as many children as announced. Every item a count announces takes at
    // least one byte of a genuine stream, so all the counts of one stream add up to at most its
    // size; a count beyond what is left of that budget is refused.
    bool count (int& result) noexcept
    {
        if (! compressedInt (result))
            return false;

        if (result <= 0)
            return true;

        if ((size_t) result > countBudget)
            return false;

        countBudget -= (size_t) result;
        return true;
    }

    // One value; emptyBinary tells whether it was a binary value of no bytes.
    bool value (int depth, bool& emptyBinary) noexcept
    {
        emptyBinary = false;
        int numBytes = 0;

        if (! compressedInt (numBytes))
            return false;

        if (numBytes <= 0)
            return true;  // a void value

        const uint8_t marker = next != end ? *next++ : 0;

        switch (marker)
        {
            case intMarker:     skip (4); return true;
            case int64Marker:   skip (8); return true;
            case doubleMarker:  skip (8); return true;
            case trueMarker:
            case falseMarker:   return true;
            case arrayMarker:   return list (depth + 1);

            case binaryMarker:
                // JUCE allocates the whole length before it reads what is there; a value cut short
                // by the end of the bytes keeps what it has, but no length may exceed the state.
                if ((size_t) numBytes - 1 > size)
                    return false;

                emptyBinary = numBytes == 1;
                skip ((int64_t) numBytes - 1);
                return true;

            default:            skip ((int64_t) numBytes - 1); return true;  // text and unknown markers read no further than the bytes
        }
    }

    bool list (int depth) noexcept
    {
        int numElements = 0;

        if (depth > maxDepth || ! count (numElements))
            return false;

        bool emptyBinary = false;

        for (int i = 0; i < numElements; ++i)
            if (! value (depth, emptyBinary))
                return false;

        return true;
    }

    const uint8_t* next;
    const uint8_t* const end;
    const size_t size;
    size_t countBudget;
};

} // namespace

bool isReadableTree (const void* data, size_t size) noexcept
{
    if (data == nullptr || size == 0)
        return false;

    bool valid = false;
    return TreeScanner (data, size).tree (0, valid) && valid;
}

} // namespace vellora
