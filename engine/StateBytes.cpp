#include "StateBytes.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace vellora
{

namespace
{

// Walks the stream as JUCE's reader (ValueTree::readFromStream, var::readFromStream,
// InputStream::readCompressedInt and readString) reads it, including how that reader meets the end
// of the bytes: a text, number or value cut short ends where the bytes end, and whatever it reads
// past the end reads as zero bytes. It refuses only what would make that reader allocate or loop
// by a count it trusts blindly, negate the one int that cannot be negated, recurse deep enough to
// threaten the stack, or compare two empty binary values when a name is set again.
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

        // JUCE's reader sets each property by name; a name set again compares the value it holds
        // with the new one, and that comparison must never reach two empty binary values.
        std::map<juce::String, Held> held;

        for (int i = 0; i < numProperties; ++i)
        {
            const auto* name = next;

            if (text())
                continue;  // a property with an empty name has no value

            const auto nameText = juce::String::fromUTF8 (reinterpret_cast<const char*> (name),
                                                          (int) std::min<size_t> ((size_t) (next - name), (size_t) std::numeric_limits<int>::max()));
            const auto* start = next;
            bool emptyBinary = false;

            if (! value (depth, emptyBinary))
                return false;

            const auto [entry, isNew] = held.try_emplace (nameText, Held { start, emptyBinary, {}, false });

            if (isNew)
                continue;

            auto& before = entry->second;

            if (! before.holdsEmptyBinary && ! emptyBinary)
            {
                before = { start, false, {}, false };  // no comparison of these two can reach an empty binary
                continue;
            }

            // Both values have been scanned, so JUCE's value reader can read them without harm
            // (reading a value compares nothing). The held one is read once however often it stays.
            if (! before.isRead)
            {
                before.value = readValue (before.start);
                before.isRead = true;
            }

            auto newValue = readValue (start);
            bool equal = false;

            // JUCE keeps the held value when the new one equals it with the same type.
            if (before.value.hasSameTypeAs (newValue) && ! compareAsJuce (before.value, newValue, equal))
                return false;

            if (! equal)
                before = { start, emptyBinary, std::move (newValue), true };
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

    // One value. holdsEmptyBinary tells whether it is, or its lists hold at any depth, a binary
    // value that JUCE's reader makes empty: one whose length counts the marker alone, or one that
    // the end of the bytes cuts off right after the marker (JUCE then reads no bytes into it).
    bool value (int depth, bool& holdsEmptyBinary) noexcept
    {
        holdsEmptyBinary = false;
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
            case arrayMarker:   return list (depth + 1, holdsEmptyBinary);

            case binaryMarker:
                // JUCE allocates the whole length before it reads what is there; a value cut short
                // by the end of the bytes keeps what it has, but no length may exceed the state.
                if ((size_t) numBytes - 1 > size)
                    return false;

                holdsEmptyBinary = numBytes == 1 || next == end;
                skip ((int64_t) numBytes - 1);
                return true;

            default:            skip ((int64_t) numBytes - 1); return true;  // text and unknown markers read no further than the bytes
        }
    }

    bool list (int depth, bool& holdsEmptyBinary) noexcept
    {
        int numElements = 0;

        if (depth > maxDepth || ! count (numElements))
            return false;

        for (int i = 0; i < numElements; ++i)
        {
            bool element = false;

            if (! value (depth, element))
                return false;

            holdsEmptyBinary = holdsEmptyBinary || element;
        }

        return true;
    }

    // The value held under a name while a tree's properties are read: where it starts in the
    // bytes, whether it holds an empty binary value, and, once it has been compared, its value.
    struct Held
    {
        const uint8_t* start;
        bool holdsEmptyBinary;
        juce::var value;
        bool isRead;
    };

    juce::var readValue (const uint8_t* start) const
    {
        juce::MemoryInputStream in (start, (size_t) (end - start), false);
        return juce::var::readFromStream (in);
    }

    // a == b as JUCE's var compares them, with a's type deciding. Binary values are compared here
    // (equal lengths, then the bytes), lists element by element as JUCE's list comparison does,
    // which asks each element of b whether it equals the one of a; every other comparison is
    // JUCE's own and cannot reach a binary value's bytes. False when JUCE would pass two empty
    // blocks' null pointers to memcmp.
    static bool compareAsJuce (const juce::var& a, const juce::var& b, bool& equal)
    {
        equal = false;

        if (const auto* blockA = a.getBinaryData())
        {
            const auto* blockB = b.getBinaryData();

            if (blockB == nullptr || blockB->getSize() != blockA->getSize())
                return true;

            if (blockA->isEmpty())
                return false;

            equal = std::memcmp (blockA->getData(), blockB->getData(), blockA->getSize()) == 0;
            return true;
        }

        if (const auto* listA = a.getArray(); listA != nullptr && a.isArray())
        {
            const auto* listB = b.getArray();

            if (listB == nullptr || listB->size() != listA->size())
                return true;

            for (int i = 0; i < listA->size(); ++i)
            {
                bool same = false;

                if (! compareAsJuce (listB->getReference (i), listA->getReference (i), same))
                    return false;

                if (! same)
                    return true;
            }

            equal = true;
            return true;
        }

        equal = a.equals (b);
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
