#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>
#include <vector>

namespace vellora
{

class VelloraProcessor;

// A function the page calls by name: it reads the page's arguments and answers through the
// completion exactly once, before it returns. Message thread.
using PageFunction = std::function<void (const juce::Array<juce::var>& args, std::function<void (juce::var)> complete)>;

// The page's thirteen native functions in the order they are registered: kq_hello, kq_tracks,
// kq_transfer, kq_edits, kq_log, kq_parts, kq_hear, kq_save, kq_audition, kq_detune, kq_space,
// kq_preview, kq_stop_audition. own is the page's processor and browser its browser component;
// the functions keep references to both, which must outlive them (the page owns all three).
std::vector<std::pair<juce::Identifier, PageFunction>> makePageFunctions (VelloraProcessor& own, juce::Component& browser);

// Hands a press and release of Space to the top-level window that holds the browser, without
// waiting for it. Nothing happens while no editor window holds the browser. Message thread.
void forwardSpaceToHost (juce::Component& browser);

// Argument index of a page call as a 32-bit int, as JUCE's var reads it (void, objects and lists
// give 0, fractions are cut toward zero), except that a number or numeric text beyond the 32-bit
// range gives the nearest limit instead of wrapping, and NaN gives 0.
int intArgument (const juce::Array<juce::var>& args, int index);

// Argument index of a page call as text, as JUCE's var reads it, except that NaN reads as "NaN"
// (JUCE's own conversion of a NaN is undefined behaviour).
juce::String textArgument (const juce::Array<juce::var>& args, int index);


} // namespace vellora
