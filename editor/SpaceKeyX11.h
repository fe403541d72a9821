#pragma once

// The X11 side of handing the Space key to the window that owns the editor. Kept apart from
// JUCE because Xlib's macros (None, KeyPress, Bool...) clash with JUCE's names. Message thread.
namespace vellora::x11
{

// The top-level window that holds window (the highest ancestor the window manager manages, or
// the one just below the root), followed along its owners (WM_TRANSIENT_FOR) to the last one.
// 0 when there is no display or the window is gone.
unsigned long findRootOwner (unsigned long window);

// Sends a key press and then a key release of Space to the root owner of window, flushed but
// not waited for. Does nothing when there is no display or no root owner.
void sendSpaceToRootOwner (unsigned long window);

} // namespace vellora::x11
