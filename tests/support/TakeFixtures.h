#pragma once

#include "TakeFlac.h"
#include "TakeSignals.h"
#include "VelloraProcessor.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace vellora::test
{

// Makes t the processor's take the way a collected recording does: new version, edits and
// session cleared, FLAC bytes encoded once, the take published, the track list changed.
inline void giveTake (VelloraProcessor& p, const std::shared_ptr<Playable>& t)
{
    p.installTake (t);
}

// One page edit object; pcm holds 16-bit little-endian integers in Base64.
inline juce::var editObject (const juce::String& id, const std::vector<int16_t>& pcm, double scale,
                             int start, const juce::var& gains = {})
{
    juce::MemoryBlock bytes;

    for (const auto v : pcm)
    {
        const auto u = (uint16_t) v;
        const char le[] { (char) (u & 0xff), (char) (u >> 8) };
        bytes.append (le, 2);
    }

    auto edit = std::make_unique<juce::DynamicObject>();
    edit->setProperty ("id", id);
    edit->setProperty ("pcm", juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
    edit->setProperty ("scale", scale);
    edit->setProperty ("start", start);

    if (! gains.isVoid())
        edit->setProperty ("gains", gains);

    return juce::var (edit.release());
}

inline juce::var listOf (std::initializer_list<juce::var> items)
{
    return juce::var (juce::Array<juce::var> (items));
}

// Waits, without pumping the message loop, until the render pool has neither queued nor running jobs.
inline bool waitForRenders (VelloraProcessor& p, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (p.getRenderPool().getNumJobs() > 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}

// Holds the render pool's one thread until released, so that jobs queued meanwhile wait.
struct RenderGate
{
    explicit RenderGate (VelloraProcessor& p)
    {
        // The job holds the events too: it may still be leaving wait() when the gate is gone.
        p.getRenderPool().addJob ([e = events] { e->entered.signal(); e->open.wait (20000); });
        events->entered.wait (20000);
    }

    ~RenderGate() { release(); }
    void release() { events->open.signal(); }

private:
    struct Events { juce::WaitableEvent entered, open; };
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

} // namespace vellora::test
