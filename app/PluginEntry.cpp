// The plug-in factory lives in the engine library (VelloraProcessor.cpp); this file only makes
// sure the linker keeps it for the standalone wrapper.
#include <juce_audio_processors/juce_audio_processors.h>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
[[maybe_unused]] static auto* const velloraFactory = &createPluginFilter;
