#include "TestHost.h"
#include "AllocationCounter.h"

#include <gtest/gtest.h>

using namespace vellora;

TEST (Processor, DefaultsBeforePrepare)
{
    VelloraProcessor p;
    EXPECT_EQ (p.hostSampleRate, 44100.0);
    EXPECT_EQ (p.maxBlockSize, 512);
    EXPECT_EQ (p.getName(), "Vellora");
}
