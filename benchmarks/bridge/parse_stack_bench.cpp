// The stack a thread needs to decode page messages: JUCE's JSON parser recurses once per level of
// nesting. Runs JSON::parse on a thread whose stack is painted beforehand and reports the bytes
// touched for lists, objects and mixed nesting at several depths, the bytes per level, and the
// whole decode of a message at the depth limit against the stack the view channel's reader gets.
// Needs no display. Built in a sanitized configuration it reports that build's figures.
#include "PageMessage.h"

#include <juce_core/juce_core.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace
{

constexpr size_t stackBytes = size_t (64) << 20;
constexpr unsigned char paint = 0xa5;

#if defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define VELLORA_ASAN 1
 #endif
#endif
#if defined(__SANITIZE_ADDRESS__)
 #define VELLORA_ASAN 1
#endif

// Bytes from the low end of the stack that still hold the paint. Reads the stack past the end of
// a finished thread's frames, which AddressSanitizer may still mark; it is not instrumented.
__attribute__((no_sanitize ("address"))) size_t untouched (const unsigned char* stack)
{
    size_t n = 0;

    while (n < stackBytes && stack[n] == paint)
        ++n;

    return n;
}

void* runFunction (void* f)
{
    (*static_cast<std::function<void()>*> (f))();
    return nullptr;
}

// Bytes of stack that `work` touched on a fresh thread.
size_t stackUsedBy (std::function<void()> work)
{
    auto* stack = static_cast<unsigned char*> (mmap (nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset (stack, paint, stackBytes);

    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    pthread_attr_setstack (&attributes, stack, stackBytes);
    pthread_t thread;
    pthread_create (&thread, &attributes, runFunction, &work);
    pthread_join (thread, nullptr);
    pthread_attr_destroy (&attributes);

    const auto used = stackBytes - untouched (stack);
    munmap (stack, stackBytes);
    return used;
}

std::string nestedLists (int depth)   { return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']'); }

std::string nestedObjects (int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string ((size_t) depth, '}');
}

std::string nestedMixed (int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i)
    {
        open += i % 2 == 0 ? "[\"text\",-1.5e3," : "{\"key\":";
        close.insert (0, i % 2 == 0 ? "]" : "}");
    }
    return open + "null" + close;
}

size_t parseStack (const std::string& json)
{
    return stackUsedBy ([&json]
    {
        juce::var value;
        const auto result = juce::JSON::parse (juce::String (json), value);

        if (result.failed())
            std::printf ("  (did not parse: %s)\n", result.getErrorMessage().toRawUTF8());
    });
}

} // namespace

int main()
{
   #if VELLORA_ASAN
    std::printf ("Stack of JUCE's JSON parser (AddressSanitizer build)\n");
   #else
    std::printf ("Stack of JUCE's JSON parser (plain build)\n");
   #endif

    const std::pair<const char*, std::string (*)(int)> shapes[] = {
        { "lists", nestedLists }, { "objects", nestedObjects }, { "mixed", nestedMixed }
    };

    double worstPerLevel = 0;

    for (const auto& [name, make] : shapes)
    {
        const auto shallow = parseStack (make (1));
        const auto atLimit = parseStack (make (vellora::web::maxPageMessageDepth));
        const auto deep = parseStack (make (2000));
        const auto perLevel = (double) (deep - shallow) / 1999.0;
        worstPerLevel = std::max (worstPerLevel, perLevel);
        std::printf ("%-8s depth 1: %7zu bytes, depth %d: %7zu bytes, depth 2000: %8zu bytes, %6.0f bytes per level\n",
                     name, shallow, vellora::web::maxPageMessageDepth, atLimit, deep, perLevel);
    }

    std::string message = "__juce__invoke\n1\n{\"name\":\"kq_log\",\"params\":" + nestedMixed (vellora::web::maxPageMessageDepth - 1) + "}";
    const auto decode = stackUsedBy ([&message]
    {
        const auto decoded = vellora::web::decodePageMessage (message.data(), message.size(), message.size());

        if (decoded.kind != vellora::web::PageMessage::Kind::call)
            std::printf ("  (not decoded as a call: %s)\n", decoded.problem.toRawUTF8());
    });

    std::printf ("decoding a message at the depth limit: %zu bytes; the reader thread's stack: %zu bytes (%.1f times as much)\n",
                 decode, vellora::web::pageMessageThreadStackBytes, (double) vellora::web::pageMessageThreadStackBytes / (double) decode);
    std::printf ("depth the reader thread's stack would hold at %.0f bytes per level: about %.0f\n",
                 worstPerLevel, (double) vellora::web::pageMessageThreadStackBytes / worstPerLevel);
    return 0;
}
