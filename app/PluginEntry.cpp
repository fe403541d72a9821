// The plug-in factory createPluginFilter lives in the engine library (VelloraProcessor.cpp);
// this reference keeps it in the standalone application.
#include <juce_audio_processors/juce_audio_processors.h>

[[maybe_unused]] static auto* const velloraFactory = &createPluginFilter;
