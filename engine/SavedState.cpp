#include "VelloraProcessor.h"

namespace vellora
{

void VelloraProcessor::getStateInformation (juce::MemoryBlock&) {}
void VelloraProcessor::setStateInformation (const void*, int) {}

} // namespace vellora
