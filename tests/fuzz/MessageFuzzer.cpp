// libFuzzer target: the page-message decoder, run on a thread with a small stack. The stack holds
// the decoding of any message within the nesting limit with room to spare, but not JUCE's parser
// a few hundred levels deep: a message that slips past the nesting check shows up as a stack
// overflow on an input of a few kilobytes. Checks that what is decoded nests no deeper than the
// limit and that every text in it is valid UTF-8, and that the page's JSON of the decoded value
// is valid UTF-8 without raw control characters.
//
// The first byte of an input chooses its form: even, a call header is put before the rest;
// odd, the rest is the whole message with its own header.

#include "PageJson.h"
#include "PageMessage.h"
#include "SizedThread.h"
#include "UnicodeText.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

// Small on purpose. At the depth limit the decoder needs about a quarter of it under
// AddressSanitizer (benchmarks/bridge/parse_stack_bench.cpp).
constexpr size_t smallStackBytes = size_t (256) << 10;

bool isValid (const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    return vellora::isValidUtf8 (bytes, std::strlen (bytes));
}

// Depth of lists and objects in the value, with every text and name checked on the way.
int checkedDepth (const juce::var& value)
{
    if (value.isString() && ! isValid (value.toString()))
        std::abort();

    int deepest = 0;

    if (const auto* list = value.getArray())
    {
        for (const auto& element : *list)
            deepest = std::max (deepest, checkedDepth (element));

        return deepest + 1;
    }

    if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
        {
            if (! isValid (property.name.toString()))
                std::abort();

            deepest = std::max (deepest, checkedDepth (property.value));
        }

        return deepest + 1;
    }

    return 0;
}

void decodeAndCheck (const std::string& message)
{
    using vellora::web::PageMessage;
    const auto decoded = vellora::web::decodePageMessage (message.data(), message.size(), message.size());

    if (decoded.kind == PageMessage::Kind::refused)
        return;

    if (checkedDepth (decoded.payload) > vellora::web::maxPageMessageDepth || ! isValid (decoded.functionName))
        std::abort();

    const auto json = vellora::web::toPageJson (decoded.payload);

    if (! vellora::isValidUtf8 (json.data(), json.size()))
        std::abort();

    for (const auto c : json)
        if ((unsigned char) c < 0x20 || c == 0x7f)
            std::abort();
}

// One thread with the small stack, kept for the whole run, decodes each message it is handed.
class SmallStackDecoder
{
public:
    SmallStackDecoder() : thread (smallStackBytes, [this] { run(); }) {}

    void decode (std::string message)
    {
        std::unique_lock<std::mutex> hold (lock);
        next = std::move (message);
        waiting = true;
        wake.notify_all();
        wake.wait (hold, [this] { return ! waiting; });
    }

private:
    [[noreturn]] void run()
    {
        for (;;)
        {
            std::unique_lock<std::mutex> hold (lock);
            wake.wait (hold, [this] { return waiting; });
            decodeAndCheck (next);
            waiting = false;
            wake.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::string next;
    bool waiting = false;
    vellora::web::SizedThread thread;   // last: starts once the rest is made
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static auto& decoder = *new SmallStackDecoder();   // lives until the process ends

    if (size == 0)
        return 0;

    std::string message ((data[0] & 1) == 0 ? "__juce__invoke\n1\n" : "");
    message.append (reinterpret_cast<const char*> (data) + 1, size - 1);
    decoder.decode (std::move (message));
    return 0;
}
