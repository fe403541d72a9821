// The take through the web process extension: the page's fetch of a take address asks the view
// by a user message; the answer is the sealed memfd the program wrote, passed on unread. Also
// hands the program's shared bodies to a scheme request when no extension asked for them, and
// tells the program when each body is let go. Runs on GTK's main thread.
//
// The web process is untrusted: each of its messages is checked (name, parameter types, tickets,
// ids, paths) before use, and what does not fit is answered as not handled. Its requests and
// bodies belong to the document that asked and are let go when that document goes.
#include "View.h"

#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace vellora::view
{

namespace
{

void sendReleased (uint32_t id)
{
    sendFrame (FromView::released, encodeId (id));
}

// Replies to the extension's take message; takes the descriptor (or -1).
void reply (WebKitUserMessage* message, uint32_t id, bool found, const std::string& contentType, uint64_t size, int descriptor)
{
    GUnixFDList* list = descriptor >= 0 ? g_unix_fd_list_new_from_array (&descriptor, 1) : nullptr;
    GVariant* parameters = g_variant_new ("(ubst)", id, (gboolean) found, contentType.c_str(), (guint64) size);
    webkit_user_message_send_reply (message, webkit_user_message_new_with_fd_list (takeMessage, parameters, list));

    if (list != nullptr)
        g_object_unref (list);  // the reply keeps it until sent; then the view's descriptor closes
}

// A take path the program may be asked for: under the take's prefix, short enough for a frame,
// and printable text.
bool isTakePath (const char* path)
{
    const auto length = std::strlen (path);
    return length <= maxSmallPayload - 64 && std::strncmp (path, takePathPrefix, std::strlen (takePathPrefix)) == 0
           && g_utf8_validate (path, (gssize) length, nullptr)
           && std::none_of (path, path + length, [] (char c) { return (unsigned char) c < 0x20 || c == 0x7f; });
}

bool hasParameters (GVariant* parameters, const char* type)
{
    return parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE (type));
}

// What the view knows of one web process of the page: the take requests of its current
// document, by the id the program knows them by, and the notes it has been the cause of. A web
// process can repeat any message, so each kind of note is logged once per web process.
class WebProcess
{
public:
    WebProcess() = default;
    WebProcess (const WebProcess&) = delete;
    WebProcess& operator= (const WebProcess&) = delete;

    // A new document committed in the page's top frame, at `address`: the requests of the
    // documents before it are dropped, and only a document under the page's root may ask.
    void newDocument (const char* address)
    {
        lettingGo.clear();

        for (const auto& [id, request] : requests)
            if (request.state == State::bodyOut)
                lettingGo.insert (id);

        dropRequests();
        documentMayAsk = address != nullptr && isUnderPageRoot (address);
    }

    gboolean receive (WebKitUserMessage* message)
    {
        const char* name = webkit_user_message_get_name (message);
        GVariant* parameters = webkit_user_message_get_parameters (message);

        if (name == nullptr || *name == 0)
            return refuse (Note::nameless, "a message with no name");

        // None of the extension's messages carries descriptors; refused, the message closes them.
        if (GUnixFDList* list = webkit_user_message_get_fd_list (message); list != nullptr && g_unix_fd_list_get_length (list) > 0)
            return refuse (Note::descriptors, "a message that carries descriptors");

        if (std::strcmp (name, takeMessage) == 0)
            return ask (message, parameters);

        if (std::strcmp (name, takeCancelMessage) == 0)
            return cancel (parameters);

        if (std::strcmp (name, takeDoneMessage) == 0)
            return done (parameters);

        if (std::strcmp (name, helloMessage) == 0)
        {
            if (parameters != nullptr)
                return refuse (Note::parameters, "a hello message with parameters");

            noteOnce (Note::hello, "the take extension is loaded");
            return TRUE;
        }

        return refuse (Note::unknown, "a message the view does not know");
    }

    // The program's answer to `id`: the body's descriptor, or -1 when not found; false when `id`
    // is no take request this process waits for, and then the descriptor is left to the caller.
    bool answer (uint32_t id, const std::string& contentType, uint64_t size, int descriptor)
    {
        const auto entry = requests.find (id);

        if (entry == requests.end() || entry->second.state != State::asked)
            return false;

        auto& request = entry->second;
        reply (request.message, id, descriptor >= 0, contentType, descriptor >= 0 ? size : 0, descriptor);
        g_clear_object (&request.message);

        if (descriptor >= 0)
            request.state = State::bodyOut;
        else
            requests.erase (entry);

        return true;
    }

    bool isAsking (uint32_t id) const
    {
        const auto entry = requests.find (id);
        return entry != requests.end() && entry->second.state == State::asked;
    }

    // Lets go of every request: the document that asked, or the whole process, is gone.
    void dropRequests()
    {
        while (! requests.empty())
            drop (requests.begin());
    }

private:
    // A request is asked until the program answers; with a body it is out until the extension
    // says it closed it (or its document goes), and then it leaves the table.
    enum class State { asked, bodyOut };

    struct Request
    {
        State state = State::asked;
        guint64 ticket = 0;                       // the extension's name for it
        WebKitUserMessage* message = nullptr;     // strong while asked: waits for the reply
    };

    enum class Note { nameless, descriptors, unknown, parameters, ticket, id, path, document, cap, hello, takes };

    gboolean ask (WebKitUserMessage* message, GVariant* parameters)
    {
        if (! hasParameters (parameters, "(ts)"))
            return refuse (Note::parameters, "a take message without a ticket and a path");

        guint64 ticket = 0;
        const char* path = nullptr;
        g_variant_get (parameters, "(t&s)", &ticket, &path);

        if (ticket == 0 || findTicket (ticket) != requests.end())
            return refuse (Note::ticket, "a take message with a ticket in use");

        if (! documentMayAsk)
            return answerNotFound (message, Note::document, "a take message from a document outside the page's root");

        if (! isTakePath (path))
            return answerNotFound (message, Note::path, "a take message for a path that is no take's");

        if (requests.size() >= maxOutstandingTakes)
            return answerNotFound (message, Note::cap, "take requests beyond " + std::to_string (maxOutstandingTakes) + " outstanding");

        noteOnce (Note::takes, "the page's takes come through the take extension");
        const auto id = view.nextId++;
        requests[id] = { State::asked, ticket, WEBKIT_USER_MESSAGE (g_object_ref (message)) };
        sendFrame (FromView::request, encodeIdAndText (id, path));
        return TRUE;
    }

    // A take not answered yet is answered now as not found and the program need not answer it;
    // a body already out stays until the extension closes it.
    gboolean cancel (GVariant* parameters)
    {
        if (! hasParameters (parameters, "(t)"))
            return refuse (Note::parameters, "a cancel message without a ticket");

        guint64 ticket = 0;
        g_variant_get (parameters, "(t)", &ticket);
        const auto entry = findTicket (ticket);

        if (entry == requests.end())
            return refuse (Note::ticket, "a cancel message for a ticket it does not hold");

        if (entry->second.state == State::asked)
            drop (entry);

        return TRUE;
    }

    gboolean done (GVariant* parameters)
    {
        if (! hasParameters (parameters, "(u)"))
            return refuse (Note::parameters, "a take done message without a request id");

        guint32 id = 0;
        g_variant_get (parameters, "(u)", &id);
        const auto entry = requests.find (id);

        if (entry == requests.end() || entry->second.state != State::bodyOut)
            return lettingGo.erase (id) > 0 ? TRUE : refuse (Note::id, "a take done message for a body it does not hold");

        drop (entry);
        return TRUE;
    }

    std::map<uint32_t, Request>::iterator findTicket (guint64 ticket)
    {
        return std::find_if (requests.begin(), requests.end(), [ticket] (const auto& entry) { return entry.second.ticket == ticket; });
    }

    // Lets go of a request: one not answered is answered as not found, so nothing waits, and the
    // program is told nobody wants it; a body out is released.
    void drop (std::map<uint32_t, Request>::iterator entry)
    {
        const auto id = entry->first;
        auto& request = entry->second;

        if (request.state == State::asked)
        {
            reply (request.message, id, false, {}, 0, -1);
            g_clear_object (&request.message);
            sendFrame (FromView::cancel, encodeId (id));
        }
        else
        {
            sendReleased (id);
        }

        requests.erase (entry);
    }

    gboolean refuse (Note kind, const std::string& what)
    {
        noteOnce (kind, "refused " + what + onceMore);
        return FALSE;
    }

    // A well-formed take that is not asked for: answered at once as not found, so the page's fetch
    // fails and nothing waits.
    gboolean answerNotFound (WebKitUserMessage* message, Note kind, const std::string& what)
    {
        noteOnce (kind, "refused " + what + onceMore);
        reply (message, 0, false, {}, 0, -1);
        return TRUE;
    }

    void noteOnce (Note kind, const std::string& text)
    {
        if (noted.insert (kind).second)
            note (text);
    }

    static constexpr const char* onceMore = " (further ones from this web process are not logged)";

    std::map<uint32_t, Request> requests;
    // Bodies the last document held when it went: the extension still says it closed them.
    std::set<uint32_t> lettingGo;
    bool documentMayAsk = false;
    std::set<Note> noted;
};

std::unique_ptr<WebProcess> webProcess = std::make_unique<WebProcess>();

} // namespace

// An answer that came as bytes (from a provider that gave no shared body) goes on in a memfd of our own.
bool answerTakeInline (uint32_t id, bool found, const std::string& contentType, const char* body, size_t size)
{
    if (! webProcess->isAsking (id))
        return false;

    if (! found)
        return webProcess->answer (id, {}, 0, -1);

    int memory = memfd_create ("vellora-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);

    for (size_t done = 0; memory >= 0 && done < size;)
    {
        const auto wrote = write (memory, body + done, size - done);

        if (wrote < 0 && errno == EINTR)
            continue;

        if (wrote <= 0)
        {
            close (memory);
            memory = -1;
            break;
        }

        done += (size_t) wrote;
    }

    if (memory >= 0)
        fcntl (memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

    return webProcess->answer (id, contentType, size, memory);
}

// A shared body from the program: to the extension as it is, or to WebKit as a stream. A body
// nobody waits for any more is closed and released at once.
void answerShared (const std::string& payload)
{
    const int descriptor = view.descriptors.empty() ? -1 : view.descriptors.front();

    if (descriptor >= 0)
        view.descriptors.pop_front();

    const auto head = decodeSharedBodyHead (payload);

    if (! head.has_value() || descriptor < 0)
    {
        if (descriptor >= 0)
            close (descriptor);
        if (const auto id = decodeId (payload); id.has_value() && descriptor >= 0)
            sendReleased (*id);
        return;
    }

    const std::string contentType (head->contentType);

    if (webProcess->answer (head->id, contentType, head->size, descriptor))
        return;

    const auto entry = view.requests.find (head->id);

    if (entry == view.requests.end())
    {
        close (descriptor);
        sendReleased (head->id);
        return;
    }

    WebKitURISchemeRequest* request = entry->second;
    view.requests.erase (entry);

    // WebKit reads the stream and drops it when done or when the load ends; the body is released then.
    GInputStream* stream = g_unix_input_stream_new (descriptor, TRUE);
    g_object_weak_ref (G_OBJECT (stream), [] (gpointer id, GObject*) { sendReleased (GPOINTER_TO_UINT (id)); }, GUINT_TO_POINTER (head->id));
    finishWithStream (request, stream, (gint64) head->size, contentType);
}

gboolean onUserMessage (WebKitWebView*, WebKitUserMessage* message, gpointer)
{
    return webProcess->receive (message);
}

void takesNewDocument (const char* address)
{
    webProcess->newDocument (address);
}

void forgetTakeRequests()
{
    webProcess->dropRequests();
    webProcess = std::make_unique<WebProcess>();
}

// The extension lives in a folder beside this program; without it the take comes through the scheme.
void setUpTakeExtension (WebKitWebContext* context)
{
    gchar* self = g_file_read_link ("/proc/self/exe", nullptr);
    gchar* folder = self != nullptr ? g_path_get_dirname (self) : g_strdup (".");
    gchar* extensions = g_build_filename (folder, extensionFolderName, nullptr);
    gchar* module = g_build_filename (extensions, extensionFileName, nullptr);

    if (g_file_test (module, G_FILE_TEST_IS_REGULAR))
        webkit_web_context_set_web_extensions_directory (context, extensions);
    else
        sendFrame (FromView::note, std::string ("the take extension is missing (") + module + "); takes come through the scheme");

    g_free (module);
    g_free (extensions);
    g_free (folder);
    g_free (self);
}

} // namespace vellora::view
