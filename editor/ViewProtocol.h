#pragma once

// The private channel between the program and its view process (vellora_view): one stream
// socket of a socketpair made before the view starts. Every message is a frame: a 4-byte
// little-endian payload length, one type byte, then the payload. Both sides check a frame's
// length against their limit before they allocate anything for it.
//
// No JUCE here: the view process is plain GTK and WebKitGTK.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::view
{

constexpr size_t frameHeaderBytes = 5;

// The page's messages: whole parts travel as Base64, so they may be large.
constexpr size_t maxPageMessageBytes = size_t (512) << 20;
// Of a page message above the limit the view sends only this many leading bytes, with the full size.
constexpr size_t refusedMessagePrefixBytes = 4096;
// What the program accepts from the view: a page message with its size field, or anything else.
constexpr size_t maxFrameFromView = maxPageMessageBytes + 8;
constexpr size_t maxSmallFrameFromView = size_t (1) << 20;
// What the view accepts from the program (resource bodies are the largest).
constexpr size_t maxFrameToView = (size_t (1) << 31) - 1;

// Every address the program answers lies under this root; the take's addresses are its paths
// that begin with takePathPrefix ("/take", "/take/2", "/take?v=3").
constexpr const char* pageRoot = "juce://juce.backend/";
constexpr const char* takePathPrefix = "/take";

inline bool isUnderPageRoot (std::string_view address)
{
    return address.substr (0, std::string_view (pageRoot).size()) == pageRoot;
}

// The page speaks through a DOM event of this name, dispatched on the top frame's document with
// the message text as its detail. Only the page's own document and frames of its own origin can
// reach that document; the view's bridge script picks the event up there.
constexpr const char* pageMessageEventName = "vellora-page-message";

// The bridge script and the script message handler it posts to live in a script world of their
// own, which no script of the page can enter.
constexpr const char* bridgeWorldName = "vellora-bridge";
constexpr const char* bridgeHandlerName = "velloraBridge";

// The program's events reach the page through the bridge: the program's script calls this
// function of the bridge's world with the event's text, which the bridge dispatches on its
// document as a DOM event of the name below for the page script to pick up. Only the bridge of a
// document under pageRoot defines the function, so no other document receives anything.
constexpr const char* bridgeDeliveryName = "velloraDeliver";
constexpr const char* programEventName = "vellora-program-event";

// A handler by this name is visible to every frame's page scripts; whatever is posted to it did
// not come through the bridge and is refused.
constexpr const char* messageHandlerName = "vellora";

enum class ToView : char
{
    userScript = 'S',      // script text, added at document start of the top frame's documents under pageRoot
    goToUrl = 'G',         // address
    resource = 'A',        // u32 request id, u8 found, u32 type length, content type, body
    evaluate = 'J',        // script text, run in the bridge's world of the top frame's document
    decision = 'D',        // u32 decision id, u8 allow
    sharedBody = 'B',      // u32 request id, u32 type length, content type, u64 body size; the body is a
                           // sealed memfd passed with the frame's first byte (SCM_RIGHTS)
};

enum class FromView : char
{
    plugId = 'P',          // u64 X window id of the view's GtkPlug
    request = 'R',         // u32 request id, path under the "juce" scheme's host
    pageMessage = 'M',     // u64 full size, then the message's bytes (only a prefix when above the limit)
    aboutToLoad = 'L',     // u32 decision id, address
    finished = 'F',        // address
    failed = 'E',          // error text
    newWindow = 'W',       // address
    closeRequest = 'C',    // nothing
    note = 'N',            // text for the program's log
    released = 'X',        // u32 request id: the view and the page hold that request's shared body no longer
    cancel = 'Q',          // u32 request id: nobody wants that request's answer any more; an answer
                           // not yet sent is dropped (a shared body already sent is still released)
};

// The web process extension that brings the take to the page in one piece: a folder of this name
// beside vellora_view holds it, and nothing else is loaded from there.
constexpr const char* extensionFolderName = "vellora_view_extensions";
constexpr const char* extensionFileName = "libvellora_take_extension.so";

// The extension's messages to the view (WebKitUserMessage):
//   takeMessage, parameters (ts) the extension's ticket for the take and its path: answered with
//     (ubst) request id, found, content type, body size and, when found, the body as one sealed
//     memfd in the reply's descriptor list;
//   takeCancelMessage, parameters (t) a ticket: the take is not wanted any more; a take not yet
//     answered is answered at once as not found;
//   takeDoneMessage, parameters (u) the request id: the extension has closed that body;
//   helloMessage, no parameters: the extension was loaded into a web process.
// The view answers any other message, and any of these with other parameters, as not handled.
constexpr const char* takeMessage = "vellora-take";
constexpr const char* takeCancelMessage = "vellora-take-cancel";
constexpr const char* takeDoneMessage = "vellora-take-done";
constexpr const char* helloMessage = "vellora-hello";
// The take requests one web process may have outstanding (asked and not answered, or answered
// with a body it has not closed); the view refuses those beyond.
constexpr size_t maxOutstandingTakes = 64;

inline void appendU32 (std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
}

inline void appendU64 (std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
}

inline uint32_t readU32 (const char* at)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= (uint32_t) (unsigned char) at[i] << (8 * i);
    return value;
}

inline uint64_t readU64 (const char* at)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= (uint64_t) (unsigned char) at[i] << (8 * i);
    return value;
}

// Hands each descriptor that came with a received message (SCM_RIGHTS) to `take`, in order.
template <typename Take>
void takePassedDescriptors (msghdr& message, Take&& take)
{
    for (auto* attached = CMSG_FIRSTHDR (&message); attached != nullptr; attached = CMSG_NXTHDR (&message, attached))
    {
        if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS)
            continue;

        const auto count = (attached->cmsg_len - CMSG_LEN (0)) / sizeof (int);

        for (size_t i = 0; i < count; ++i)
        {
            int descriptor = -1;
            std::memcpy (&descriptor, CMSG_DATA (attached) + i * sizeof (int), sizeof (int));
            take (descriptor);
        }
    }
}

// The frame header for a payload of `length` bytes.
inline std::string frameHeader (char type, size_t length)
{
    std::string header;
    appendU32 (header, (uint32_t) length);
    header.push_back (type);
    return header;
}

//==============================================================================
// The layouts of the frames that carry more than text, each written and read in one place. A
// reader returns nothing when the payload is too short for its layout.

// FromView::request and FromView::aboutToLoad: u32 id, then text.
struct IdAndText
{
    uint32_t id = 0;
    std::string_view text;
};

inline std::string encodeIdAndText (uint32_t id, std::string_view text)
{
    std::string payload;
    appendU32 (payload, id);
    payload += text;
    return payload;
}

inline std::optional<IdAndText> decodeIdAndText (std::string_view payload)
{
    if (payload.size() < 4)
        return std::nullopt;

    return IdAndText { readU32 (payload.data()), payload.substr (4) };
}

// FromView::released and FromView::cancel: u32 id.
inline std::string encodeId (uint32_t id)
{
    std::string payload;
    appendU32 (payload, id);
    return payload;
}

inline std::optional<uint32_t> decodeId (std::string_view payload)
{
    if (payload.size() < 4)
        return std::nullopt;

    return readU32 (payload.data());
}

// FromView::plugId: u64 X window id.
inline std::string encodePlugId (uint64_t window)
{
    std::string payload;
    appendU64 (payload, window);
    return payload;
}

inline std::optional<uint64_t> decodePlugId (std::string_view payload)
{
    if (payload.size() < 8)
        return std::nullopt;

    return readU64 (payload.data());
}

// FromView::pageMessage: u64 full size; the message's bytes follow.
inline std::string encodePageMessageHead (uint64_t fullSize)
{
    std::string payload;
    appendU64 (payload, fullSize);
    return payload;
}

constexpr size_t pageMessageHeadBytes = 8;

inline std::optional<uint64_t> decodePageMessageHead (std::string_view payload)
{
    if (payload.size() < pageMessageHeadBytes)
        return std::nullopt;

    return readU64 (payload.data());
}

// ToView::resource: u32 request id, u8 found, u32 type length, content type; the body follows.
struct ResourceHead
{
    uint32_t id = 0;
    bool found = false;
    std::string_view contentType;
    size_t bodyStart = 0;   // where the body begins in the payload
};

inline std::string encodeResourceHead (uint32_t id, bool found, std::string_view contentType)
{
    std::string payload;
    appendU32 (payload, id);
    payload.push_back (found ? 1 : 0);
    appendU32 (payload, (uint32_t) contentType.size());
    payload += contentType;
    return payload;
}

inline std::optional<ResourceHead> decodeResourceHead (std::string_view payload)
{
    if (payload.size() < 9)
        return std::nullopt;

    const auto typeLength = (size_t) readU32 (payload.data() + 5);

    if (typeLength > payload.size() - 9)
        return std::nullopt;

    return ResourceHead { readU32 (payload.data()), payload[4] != 0, payload.substr (9, typeLength), 9 + typeLength };
}

// ToView::sharedBody: u32 request id, u32 type length, content type, u64 body size.
struct SharedBodyHead
{
    uint32_t id = 0;
    std::string_view contentType;
    uint64_t size = 0;
};

inline std::string encodeSharedBodyHead (uint32_t id, std::string_view contentType, uint64_t size)
{
    std::string payload;
    appendU32 (payload, id);
    appendU32 (payload, (uint32_t) contentType.size());
    payload += contentType;
    appendU64 (payload, size);
    return payload;
}

inline std::optional<SharedBodyHead> decodeSharedBodyHead (std::string_view payload)
{
    if (payload.size() < 16)
        return std::nullopt;

    const auto typeLength = (size_t) readU32 (payload.data() + 4);

    if (typeLength > payload.size() - 16)
        return std::nullopt;

    return SharedBodyHead { readU32 (payload.data()), payload.substr (8, typeLength), readU64 (payload.data() + 8 + typeLength) };
}

// ToView::decision: u32 decision id, u8 allow.
struct Decision
{
    uint32_t id = 0;
    bool allow = false;
};

inline std::string encodeDecision (uint32_t id, bool allow)
{
    std::string payload;
    appendU32 (payload, id);
    payload.push_back (allow ? 1 : 0);
    return payload;
}

inline std::optional<Decision> decodeDecision (std::string_view payload)
{
    if (payload.size() < 5)
        return std::nullopt;

    return Decision { readU32 (payload.data()), payload[4] != 0 };
}

} // namespace vellora::view
