#include "StateBytes.h"

#include <cstdint>
#include <cstring>

namespace vellora
{

namespace
{

// Walks the stream exactly as JUCE's reader does (ValueTree::readFromStream, var::readFromStream,
// InputStream::readCompressedInt and readString) and refuses whatever that reader would trust blindly.
class TreeScanner
{
public:
    TreeScanner (const void* data, size_t size) noexcept
        : next (static_cast<const uint8_t*> (data)), end (next + size) {}

    // Reads one tree. `valid` is false for a tree with an empty type, where JUCE's reader stops.
    bool tree (int depth, bool& valid) noexcept
    {
        bool emptyType = true;

        if (depth > maxDepth || ! text (emptyType))
            return false;

        valid = ! emptyType;
        int numProperties = 0;

        if (! valid || ! compressedInt (numProperties) || numProperties < 0)
            return valid;  // a negative count ends the tree where it stands

        if (numProperties > maxProperties)
            return false;

        for (int i = 0; i < numProperties; ++i)
        {
            bool emptyName = true;

            if (! text (emptyName) || (! emptyName && ! value (depth)))
                return false;
        }

        int numChildren = 0;

        if (! compressedInt (numChildren) || numChildren > (int64_t) remaining())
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
    static constexpr int maxDepth = 32;
    static constexpr int maxProperties = 64;

    enum Marker : uint8_t { intMarker = 1, trueMarker, falseMarker, doubleMarker, stringMarker,
                            int64Marker, arrayMarker, binaryMarker };

    size_t remaining() const noexcept { return (size_t) (end - next); }

    bool skip (int64_t n) noexcept
    {
        if (n < 0 || (uint64_t) n > remaining())
            return false;

        next += n;
        return true;
    }

    // A NUL-terminated text; one without its NUL inside the bytes is refused.
    bool text (bool& empty) noexcept
    {
        const auto* nul = static_cast<const uint8_t*> (std::memchr (next, 0, remaining()));

        if (nul == nullptr)
            return false;

        empty = nul == next;
        next = nul + 1;
        return true;
    }

    bool compressedInt (int& result) noexcept
    {
        if (remaining() == 0)
            return false;

        const uint8_t sizeByte = *next++;
        const int numBytes = sizeByte & 0x7f;

        if (numBytes > 4 || (size_t) numBytes > remaining())
            return false;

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

    bool value (int depth) noexcept
    {
        int numBytes = 0;

        if (! compressedInt (numBytes))
            return false;

        if (numBytes <= 0)
            return true;  // a void value

        if (remaining() == 0)
            return false;

        switch (*next++)
        {
            case intMarker:     return skip (4);
            case int64Marker:   return skip (8);
            case doubleMarker:  return skip (8);
            case trueMarker:
            case falseMarker:   return true;
            case arrayMarker:   return list (depth + 1);
            default:            return skip ((int64_t) numBytes - 1);  // text, binary and unknown markers
        }
    }

    bool list (int depth) noexcept
    {
        int numElements = 0;

        if (depth > maxDepth || ! compressedInt (numElements) || numElements > (int64_t) remaining())
            return false;

        for (int i = 0; i < numElements; ++i)
            if (! value (depth))
                return false;

        return true;
    }

    const uint8_t* next;
    const uint8_t* const end;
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
