// libFuzzer target: the page-message decoder, run on a thread with a small stack. The stack holds
// the decoding of any message within the nesting limit with room to spare, but not JUCE's parser
// a few hundred levels deep: a message that slips past the nesting check shows up as a stack
// overflow on an input of a few kilobytes. Checks that what is decoded nests no deeper than the
// limit and that every text in it is valid UTF-8, and that the page's JSON of the decoded value
// is valid UTF-8 without raw control characters.
//
// Where JUCE's own parser may read the JSON (valid UTF-8, within the depth limit, nothing unsafe,
// no escaped surrogate or U+0000, which the decoder reads differently on purpose), the in-place
// reader the decoder uses must read it to the same value, or fail as JUCE does.
//
// The first byte of an input chooses its form: even, a call header is put before the rest;
// odd, the rest is the whole message with its own header.

#include "InPlaceJson.h"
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

bool hasEscapeReadDifferently (const std::string& json)
{
    for (auto at = json.find ("\\u"); at != std::string::npos; at = json.find ("\\u", at + 1))
        if (json.compare (at + 2, 4, "0000") == 0 || (at + 2 < json.size() && (json[at + 2] == 'd' || json[at + 2] == 'D')))
            return true;

    return false;
}

void compareWithJucesParser (const std::string& message)
{
    const auto start = message.find ('\n', message.find ('\n') + 1);

    if (start == std::string::npos)
        return;

    auto json = message.substr (start + 1);
    const auto shape = vellora::web::scanJsonShape (json.data(), json.size(), vellora::web::maxPageMessageDepth);

    if (! vellora::isValidUtf8 (json.data(), json.size()) || shape.unsafe != nullptr
        || shape.depth > vellora::web::maxPageMessageDepth || hasEscapeReadDifferently (json))
        return;

    juce::var theirs, ours;
    const bool theyRead = juce::JSON::parse (juce::String::fromUTF8 (json.data(), (int) json.size()), theirs).wasOk();
    const bool weRead = vellora::web::parseJsonInPlace (json.data(), ours).wasOk();

    if (theyRead != weRead || (weRead && juce::JSON::toString (ours, true) != juce::JSON::toString (theirs, true)))
        std::abort();
}

void decodeAndCheck (const std::string& message)
{
    compareWithJucesParser (message);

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
