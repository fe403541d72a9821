// The take through the web process extension: the page's fetch of a take address asks the view
// by a user message; the answer is the sealed memfd the program wrote, passed on unread. Also
// hands the program's shared bodies to a scheme request when no extension asked for them, and
// tells the program when each body is let go. Runs on GTK's main thread.
#include "View.h"

#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace vellora::view
{

namespace
{

// The ids of bodies handed to the extension that it has not closed yet.
std::set<uint32_t> takeBodiesOut;

void sendReleased (uint32_t id)
{
    std::string payload;
    appendU32 (payload, id);
    sendFrame (FromView::released, payload);
}

// Replies to the extension's request `id` and lets go of it; takes the descriptor (or -1).
void replyTake (uint32_t id, bool found, const std::string& contentType, uint64_t size, int descriptor)
{
    const auto entry = view.takeRequests.find (id);

    if (entry == view.takeRequests.end())
    {
        if (descriptor >= 0)
        {
            close (descriptor);
            sendReleased (id);
        }
        return;
    }

    WebKitUserMessage* request = entry->second;
    view.takeRequests.erase (entry);
    GUnixFDList* list = descriptor >= 0 ? g_unix_fd_list_new_from_array (&descriptor, 1) : nullptr;
    GVariant* parameters = g_variant_new ("(ubst)", id, (gboolean) found, contentType.c_str(), (guint64) size);
    webkit_user_message_send_reply (request, webkit_user_message_new_with_fd_list (takeMessage, parameters, list));

    if (list != nullptr)
    {
        takeBodiesOut.insert (id);
        g_object_unref (list);  // the reply keeps it until sent; then the view's descriptor closes
    }

    g_object_unref (request);
}

bool isUnderRoot (const char* uri)
{
    return uri != nullptr && std::strncmp (uri, "juce://juce.backend/", 20) == 0;
}

} // namespace

// An answer that came as bytes (from a provider that gave no shared body) goes on in a memfd of our own.
void answerTakeInline (uint32_t id, bool found, const std::string& contentType, const char* body, size_t size)
{
    if (! found)
        return replyTake (id, false, {}, 0, -1);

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

    replyTake (id, memory >= 0, contentType, memory >= 0 ? size : 0, memory);
}

// A shared body from the program: to the extension as it is, or to WebKit as a stream.
void answerShared (const std::string& payload)
{
    const int descriptor = view.descriptors.empty() ? -1 : view.descriptors.front();

    if (descriptor >= 0)
        view.descriptors.pop_front();

    if (payload.size() < 8 || descriptor < 0)
    {
        if (descriptor >= 0)
            close (descriptor);
        return;
    }

    const auto id = readU32 (payload.data());
    const auto typeLength = (size_t) readU32 (payload.data() + 4);

    if (typeLength > payload.size() - 8 || payload.size() - 8 - typeLength < 8)
    {
        close (descriptor);
        sendReleased (id);
        return;
    }

    const std::string contentType = payload.substr (8, typeLength);
    const auto size = readU64 (payload.data() + 8 + typeLength);

    if (view.takeRequests.count (id) > 0)
        return replyTake (id, true, contentType, size, descriptor);

    const auto entry = view.requests.find (id);

    if (entry == view.requests.end())
    {
        close (descriptor);
        sendReleased (id);
        return;
    }

    WebKitURISchemeRequest* request = entry->second;
    view.requests.erase (entry);

    // WebKit reads the stream and drops it when done or when the load ends; the body is released then.
    GInputStream* stream = g_unix_input_stream_new (descriptor, TRUE);
    g_object_weak_ref (G_OBJECT (stream), [] (gpointer id, GObject*) { sendReleased (GPOINTER_TO_UINT (id)); }, GUINT_TO_POINTER (id));
    finishWithStream (request, stream, (gint64) size, contentType);
}

gboolean onUserMessage (WebKitWebView*, WebKitUserMessage* message, gpointer)
{
    const char* name = webkit_user_message_get_name (message);
    GVariant* parameters = webkit_user_message_get_parameters (message);

    if (std::strcmp (name, helloMessage) == 0)
    {
        sendFrame (FromView::note, "the take extension is loaded");
        return TRUE;
    }

    if (std::strcmp (name, takeDoneMessage) == 0)
    {
        guint32 id = 0;

        if (parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(u)")))
            g_variant_get (parameters, "(u)", &id);

        if (takeBodiesOut.erase (id) > 0)
            sendReleased (id);

        return TRUE;
    }

    if (std::strcmp (name, takeMessage) != 0)
        return FALSE;

    if (static bool noted = false; ! noted)
    {
        noted = true;
        sendFrame (FromView::note, "the page's takes come through the take extension");
    }

    const auto id = view.nextId++;
    view.takeRequests[id] = WEBKIT_USER_MESSAGE (g_object_ref (message));
    const char* path = nullptr;

    if (parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(s)")))
        g_variant_get (parameters, "(&s)", &path);

    // Only take addresses of the page under the root, and only paths a frame can carry.
    if (path == nullptr || std::strncmp (path, "/take", 5) != 0 || std::strlen (path) > maxSmallFrameFromView - 64
        || ! isUnderRoot (webkit_web_view_get_uri (view.web)))
    {
        replyTake (id, false, {}, 0, -1);
        return TRUE;
    }

    sendFrame (FromView::request, withId (id, path));
    return TRUE;
}

// The extension's bodies and requests die with its web process.
void forgetTakeRequests()
{
    for (const auto id : takeBodiesOut)
        sendReleased (id);

    takeBodiesOut.clear();

    for (auto& [id, message] : view.takeRequests)
        g_object_unref (message);

    view.takeRequests.clear();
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
