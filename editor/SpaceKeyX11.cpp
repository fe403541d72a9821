#include "SpaceKeyX11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>

namespace vellora::x11
{
namespace
{

// Owner chains are short; the bound only guards against a loop of owners.
constexpr int maxOwnerSteps = 16;

using DisplayPtr = std::unique_ptr<Display, decltype (&XCloseDisplay)>;

// A connection of our own whose errors (a window that vanished meanwhile) are ignored rather
// than ending the process, for as long as it lives.
struct Connection
{
    Connection() : display (XOpenDisplay (nullptr), &XCloseDisplay)
    {
        if (display != nullptr)
            previousHandler = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    }

    ~Connection()
    {
        if (display == nullptr)
            return;

        XSync (display.get(), False);
        XSetErrorHandler (previousHandler);
    }

    DisplayPtr display;
    XErrorHandler previousHandler = nullptr;
};

bool hasProperty (Display* display, Window window, Atom property)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;

    const bool found = XGetWindowProperty (display, window, property, 0, 0, False, AnyPropertyType,
                                           &type, &format, &items, &remaining, &data) == Success
                    && type != 0;
    if (data != nullptr)
        XFree (data);

    return found;
}

// Walks up from window to the child of the root that holds it; the highest ancestor that the
// window manager manages (it carries WM_STATE) wins over that child. 0 for the root or a window
// that is gone.
Window topLevelOf (Display* display, Window window)
{
    const Atom wmState = XInternAtom (display, "WM_STATE", False);
    Window managed = 0;

    for (Window w = window;;)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, w, &root, &parent, &children, &count) == 0 || w == root)
            return 0;

        if (children != nullptr)
            XFree (children);

        if (hasProperty (display, w, wmState))
            managed = w;

        if (parent == root)
            return managed != 0 ? managed : w;

        w = parent;
    }
}

Window rootOwnerOf (Display* display, Window window)
{
    Window owner = topLevelOf (display, window);

    for (int step = 0; owner != 0 && step < maxOwnerSteps; ++step)
    {
        Window next = 0;
        if (XGetTransientForHint (display, owner, &next) == 0 || next == 0 || next == owner)
            break;

        const Window nextTop = topLevelOf (display, next);
        if (nextTop == 0)
            break;

        owner = nextTop;
    }

    return owner;
}

void sendKey (Display* display, Window target, int type, long mask)
{
    XKeyEvent event {};
    event.type = type;
    event.display = display;
    event.window = target;
    event.root = DefaultRootWindow (display);
    event.subwindow = 0;
    event.time = CurrentTime;
    event.same_screen = True;
    event.keycode = XKeysymToKeycode (display, XK_space);
    XSendEvent (display, target, True, mask, reinterpret_cast<XEvent*> (&event));
}

} // namespace

unsigned long findRootOwner (unsigned long window)
{
    Connection connection;

    if (connection.display == nullptr || window == 0)
        return 0;

    return rootOwnerOf (connection.display.get(), (Window) window);
}

void sendSpaceToRootOwner (unsigned long window)
{
    Connection connection;

    if (connection.display == nullptr || window == 0)
        return;

    auto* display = connection.display.get();
    const Window owner = rootOwnerOf (display, (Window) window);

    if (owner == 0)
        return;

    sendKey (display, owner, KeyPress, KeyPressMask);
    sendKey (display, owner, KeyRelease, KeyReleaseMask);
    XFlush (display);
}

} // namespace vellora::x11
