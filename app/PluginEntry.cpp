// The plug-in factory: each processor makes its page and editor through the editor library.
#include "VelloraEditorFactory.h"
#include "VelloraProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new vellora::VelloraProcessor (&VelloraEditorFactory::get());
}
