#pragma once

#include "AuditionSample.h"
#include "Clock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vellora
{

// The audition voice: plays the page's last snippet once over the output, with a detune and a
// 15 ms fade when stopped.
//
// Threads and lock: setSample and pruneRetired run on the message thread and hold lock, which
// guards owned, retired and serial; they alone write the published pointer (forAudio). render
// runs on the audio thread: it reads forAudio, detuneCents and stopping without a lock and owns
// seen, seenSerial, pos and gain. setDetune and stop may come from any thread. A replaced snippet
// stays owned (retired) for more than retireAgeSeconds after it was replaced, so a block that read
// it has finished before it is freed.
class AuditionVoice
{
public:
    AuditionVoice() = default;
    // Unpublishes the snippet, then frees the retired ones and the owned one.
    ~AuditionVoice();

    // Publishes a new snippet from its first sample, with no detune and not stopping; the one
    // it replaces is retired. Message thread.
    void setSample (std::vector<float> samples, double sampleRate);
    // Pitch offset of the snippet in cents. Any thread.
    void setDetune (double cents) noexcept { detuneCents.exchange (cents); }
    // Starts the fade-out of the snippet. Any thread.
    void stop() noexcept { stopping.exchange (true); }
    // Frees every retired snippet replaced more than retireAgeSeconds before now. Message thread.
    void pruneRetired (double now);

    // Adds the first n samples of the snippet to every channel of buffer. Audio thread; never
    // allocates, locks or frees.
    void render (juce::AudioBuffer<float>& buffer, int n, double hostSampleRate) noexcept;

    // What the page and the tests may read. Message thread.
    double getDetune() const noexcept { return detuneCents.load(); }
    bool isStopping() const noexcept { return stopping.load(); }
    // The snippet the audio thread reads; null before the first one.
    const AuditionSample* getPublished() const noexcept { return forAudio.load(); }
    // The snippets retired and not yet freed, oldest first.
    std::vector<const AuditionSample*> getRetired() const;

private:
    struct RetiredAudition
    {
        std::unique_ptr<AuditionSample> sample;
        double retiredAt = 0.0;
    };

    mutable std::mutex lock;
    std::atomic<AuditionSample*> forAudio { nullptr };
    std::unique_ptr<AuditionSample> owned;      // under lock
    std::vector<RetiredAudition> retired;       // under lock
    uint64_t serial = 0;                        // the last serial handed out; under lock
    AuditionSample* seen = nullptr;             // audio thread only
    uint64_t seenSerial = 0;                    // audio thread only
    double pos = 0.0;                           // audio thread only
    float gain = 0.0f;                          // audio thread only
    std::atomic<double> detuneCents { 0.0 };
    std::atomic<bool> stopping { false };

    JUCE_DECLARE_NON_COPYABLE (AuditionVoice)
};

} // namespace vellora
