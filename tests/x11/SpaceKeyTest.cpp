// kq_space on X11, under a virtual display (Xvfb): the Space key reaches the top-level window
// that holds the browser, or the window that owns that one.
#include "PageFunctions.h"
#include "SpaceKeyX11.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>
#include <vector>

namespace
{

// A connection of the test's own that watches windows for key events.
struct Watcher : ::testing::Test
{
    // One connection for the whole run: an X server resets when its last client leaves, and a
    // connection made during that reset fails.
    static void SetUpTestSuite() { display = XOpenDisplay (nullptr); }
    static void TearDownTestSuite() { if (display != nullptr) XCloseDisplay (display); display = nullptr; }

    void SetUp() override
    {
        ASSERT_NE (display, nullptr) << "needs an X display";
        root = DefaultRootWindow (display);
    }

    Window makeWindow (Window parent)
    {
        const Window w = XCreateSimpleWindow (display, parent, 0, 0, 50, 50, 0, 0, 0);
        XSync (display, False);
        return w;
    }

    void watch (Window w)
    {
        XSelectInput (display, w, KeyPressMask | KeyReleaseMask);
        XSync (display, False);
    }

    // The key events that reached watched windows within the time, as (type, window, keycode).
    std::vector<std::tuple<int, Window, unsigned>> keyEvents (int ms = 500)
    {
        std::vector<std::tuple<int, Window, unsigned>> events;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);

        while (std::chrono::steady_clock::now() < end)
        {
            while (XPending (display) > 0)
            {
                XEvent e;
                XNextEvent (display, &e);
                if (e.type == KeyPress || e.type == KeyRelease)
                    events.emplace_back (e.type, e.xkey.window, e.xkey.keycode);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return events;
    }

    unsigned space() const { return XKeysymToKeycode (display, XK_space); }

    static inline Display* display = nullptr;
    Window root = 0;
};

} // namespace

TEST_F (Watcher, SpaceGoesToTheTopLevelWindowAsPressThenRelease)
{
    const Window top = makeWindow (root);
    const Window inner = makeWindow (makeWindow (top));
    watch (top);

    EXPECT_EQ (vellora::x11::findRootOwner (inner), top);
    vellora::x11::sendSpaceToRootOwner (inner);

    using Events = std::vector<std::tuple<int, Window, unsigned>>;
    EXPECT_EQ (keyEvents(), (Events { { KeyPress, top, space() }, { KeyRelease, top, space() } }));
}

TEST_F (Watcher, SpaceGoesToTheOwnerOfAnOwnedWindow)
{
    const Window owner = makeWindow (root);
    const Window dialog = makeWindow (root);
    XSetTransientForHint (display, dialog, owner);
    const Window inner = makeWindow (dialog);
    watch (owner);
    watch (dialog);

    EXPECT_EQ (vellora::x11::findRootOwner (inner), owner);
    vellora::x11::sendSpaceToRootOwner (inner);

    const auto events = keyEvents();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (std::get<1> (events[0]), owner);
    EXPECT_EQ (std::get<1> (events[1]), owner);
}

TEST_F (Watcher, NoWindowNoRootAndNoGoneWindowGetAnything)
{
    const Window gone = makeWindow (root);
    XDestroyWindow (display, gone);
    XSync (display, False);

    for (unsigned long w : { 0ul, (unsigned long) root, (unsigned long) gone })
    {
        EXPECT_EQ (vellora::x11::findRootOwner (w), 0u);
        vellora::x11::sendSpaceToRootOwner (w);
    }
}

TEST_F (Watcher, TheBrowserInAnEditorWindowHandsSpaceToThatWindow)
{
    // Outside a standalone app JUCE leaves X errors to the host; without a window manager its
    // window set-up meets a few, which Xlib's default handler would end the process for.
    const auto hostHandler = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    const juce::ScopedJuceInitialiser_GUI juceRunning;
    juce::Component window, browser;
    window.setBounds (0, 0, 200, 100);
    window.addChildComponent (browser);
    window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    const auto handle = (Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle();
    watch (handle);

    vellora::forwardSpaceToHost (browser);
    EXPECT_EQ (keyEvents().size(), 2u);

    window.removeChildComponent (&browser);  // no editor window: nothing is sent
    vellora::forwardSpaceToHost (browser);
    EXPECT_TRUE (keyEvents (200).empty());

    window.removeFromDesktop();
    XSetErrorHandler (hostHandler);
}
