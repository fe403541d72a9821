// The "juce" scheme: each request the page makes goes to the program with an id, and the
// program's answer in bytes finishes it (an answer in shared memory comes through ViewTakes.cpp).
// Runs on GTK's main thread.
#include "View.h"

#include <utility>

namespace vellora::view
{

namespace
{

// The address after scheme and host, query included, escapes as they stand; "/" when empty.
std::string pathOf (const char* uri)
{
    std::string address = uri != nullptr ? uri : "";
    const auto schemeEnd = address.find ("://");
    const auto pathStart = schemeEnd == std::string::npos ? std::string::npos : address.find_first_of ("/?#", schemeEnd + 3);

    if (pathStart == std::string::npos)
        return "/";

    auto path = address.substr (pathStart);
    if (const auto fragment = path.find ('#'); fragment != std::string::npos)
        path.erase (fragment);
    return path.empty() || path[0] != '/' ? "/" + path : path;
}

} // namespace

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    auto path = pathOf (webkit_uri_scheme_request_get_uri (request));

    // The program must see the whole path, and a frame cannot hold this one: the request fails
    // here and the channel stays as it is.
    if (path.size() > maxSmallPayload - 4)
    {
        note ("refused a request with a path of " + std::to_string (path.size()) + " bytes (the limit is "
              + std::to_string (maxSmallPayload - 4) + ")");
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "The address is too long");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        return;
    }

    const auto id = view.nextId++;
    view.requests[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));
    sendFrame (FromView::request, encodeIdAndText (id, path));
}

void answerRequest (std::string payload)
{
    const auto head = decodeResourceHead (payload);

    if (! head.has_value())
        return;

    const auto id = head->id;
    const bool found = head->found;
    const std::string contentType (head->contentType);
    const auto bodyStart = head->bodyStart;

    if (answerTakeInline (id, found, contentType, payload.data() + bodyStart, payload.size() - bodyStart))
        return;

    const auto entry = view.requests.find (id);

    if (entry == view.requests.end())
        return;

    auto* request = entry->second;
    view.requests.erase (entry);

    if (! found)
    {
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        g_object_unref (request);
        return;
    }

    // The body stays where it arrived: the bytes hand WebKit the frame's own tail.
    auto* owned = new std::string (std::move (payload));
    GBytes* bytes = g_bytes_new_with_free_func (owned->data() + bodyStart, owned->size() - bodyStart,
                                                [] (gpointer p) { delete static_cast<std::string*> (p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes (bytes);
    finishWithStream (request, stream, (gint64) g_bytes_get_size (bytes), contentType);
    g_bytes_unref (bytes);
}

// Answers a request with status 200 and the body the stream reads; takes over the request's and
// the stream's references.
void finishWithStream (WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& contentType)
{
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new (stream, size);
    webkit_uri_scheme_response_set_status (response, 200, "OK");
    webkit_uri_scheme_response_set_content_type (response, contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append (headers, "Content-Type", contentType.c_str());
    webkit_uri_scheme_response_set_http_headers (response, headers);
    webkit_uri_scheme_request_finish_with_response (request, response);
    g_object_unref (response);
    g_object_unref (stream);
    g_object_unref (request);
}

} // namespace vellora::view
