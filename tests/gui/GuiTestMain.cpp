// Test main for tests that embed the view on a display: starts JUCE once and, as JUCE's own
// applications do, keeps X errors from ending the process (a view process that dies leaves
// requests about its window that fail).
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

#include <iostream>

namespace
{

int reportXError (Display*, XErrorEvent* event)
{
    std::cerr << "X error " << (int) event->error_code << " on request " << (int) event->request_code << std::endl;
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    XSetErrorHandler (reportXError);
    return RUN_ALL_TESTS();
}
