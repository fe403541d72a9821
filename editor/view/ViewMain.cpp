// vellora_view: the page's view process. Shows one WebKitWebView in a GtkPlug that the program
// embeds by XEmbed, and talks to the program only over the socket it was given (see
// ViewProtocol.h). Requests for the "juce" scheme go to the program, which answers them from its
// resource provider; the page's messages come through a bridge script in a script world of its
// own; the program's script runs through evaluate. A page whose web process ends is loaded again.
// Ends when the socket closes.
//
// This file holds main(), which builds the web context, the web view and the plug and then runs
// GTK's main loop on the process's main thread; View.h lists the files that do the rest.
//
//   vellora_view SOCKET_FD DATA_FOLDER
#include "View.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vellora::view
{

View view;

} // namespace vellora::view

using namespace vellora::view;

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "vellora_view: usage: vellora_view SOCKET_FD DATA_FOLDER (the Vellora editor starts it)\n");
        return 2;
    }

    // The program holds the other end; when it goes, so does the view.
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    view.fd = std::atoi (argv[1]);
    const char* dataFolder = argv[2];

    setenv ("GDK_BACKEND", "x11", 1);

    if (! gtk_init_check (&argc, &argv))
    {
        // Said twice: on the standard error the program shares, and as a note for the program's log.
        const char* display = std::getenv ("DISPLAY");
        const std::string why = std::string ("the view could not open the display \"") + (display != nullptr ? display : "") + "\"";
        std::fprintf (stderr, "vellora_view: %s\n", why.c_str());
        sendFrame (FromView::note, why);
        return 1;
    }

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new ("base-data-directory", dataFolder,
                                                                      "base-cache-directory", dataFolder, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager (data);
    setUpTakeExtension (context);
    webkit_web_context_register_uri_scheme (context, "juce", onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager (context);
    webkit_security_manager_register_uri_scheme_as_secure (security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, "juce");

    view.content = webkit_user_content_manager_new();
    addBridge (view.content);

    view.web = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", view.content, nullptr));
    g_signal_connect (view.web, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view.web, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (view.web, "load-failed", G_CALLBACK (onLoadFailed), nullptr);
    g_signal_connect (view.web, "close", G_CALLBACK (onClose), nullptr);
    g_signal_connect (view.web, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);
    g_signal_connect (view.web, "user-message-received", G_CALLBACK (onUserMessage), nullptr);

    GtkWidget* plug = gtk_plug_new (0);
    // The embedder going away must not end the view: the program may embed it again.
    g_signal_connect (plug, "delete-event", G_CALLBACK (gtk_true), nullptr);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view.web));
    gtk_widget_show_all (plug);

    fcntl (view.fd, F_SETFL, fcntl (view.fd, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add (view.fd, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, nullptr);

    sendFrame (FromView::plugId, encodePlugId ((uint64_t) gtk_plug_get_id (GTK_PLUG (plug))));

    gtk_main();
    return 0;
}
