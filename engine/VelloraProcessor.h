#pragma once

#include "EditorFactory.h"
#include "Log.h"
#include "PartEdit.h"
#include "Playable.h"
#include "TakePlayer.h"
#include "TakeRecorder.h"
#include "StatusSnapshot.h"
#include "TransferLog.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vellora
{

// One published Playable, kept alive for the audio thread. retiredAt is 0 while it is the
// published one, else the nowSeconds() at which it was replaced.
struct KeepAliveEntry
{
    std::shared_ptr<Playable> playable;
    double retiredAt = 0.0;
};

// A short mono snippet the page sends to be heard once. serial numbers the snippets of one
// processor from 1 on; the audio thread tells a new snippet by it, since a new one may be
// allocated where a freed one was.
struct AuditionSample
{
    std::vector<float> samples;
    double sampleRate = 44100.0;
    uint64_t serial = 0;
};

struct RetiredAudition
{
    std::unique_ptr<AuditionSample> sample;
    double retiredAt = 0.0;
};

// Seconds from a high-resolution clock; only ever used for differences.
double nowSeconds() noexcept;

class VelloraProcessor : public juce::AudioProcessor,
                         private juce::Timer
{
public:
    // editorFactory makes the page and the editor window; without one (the engine alone, as its
    // tests run it) createEditor gives no editor and no page is ever made.
    explicit VelloraProcessor (EditorFactory* editorFactory = nullptr);
    ~VelloraProcessor() override;

    //==================================================================================================
    // Host interface.
    const juce::String getName() const override { return "Vellora"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;  // audio thread
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    void updateTrackProperties (const TrackProperties& properties) override;  // any thread
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // The page object, made by the editor factory on the first call and kept until the processor
    // goes; null without an editor factory. Message thread.
    ProcessorPage* getPage();
    // The page if one was made, else null. Message thread.
    ProcessorPage* getExistingPage() const noexcept { return page.get(); }
    // Destroys the page now, as the destructor would; the benchmarks time it alone. Message thread.
    void destroyPage() { page.reset(); }

    //==================================================================================================
    // Hand-over to the audio thread.

    // Publishes p if it is still the heard Playable; message or render thread.
    void setPlayable (std::shared_ptr<Playable> p);
    // The edited take while hearing edits and one exists, else the take (may be empty).
    std::shared_ptr<Playable> getHeardPlayable();
    void setHearEdited (bool hear);                                               // message thread
    void setAuditionSample (std::vector<float> samples, double sampleRate);      // message thread
    void pruneKeepAlive (double now);                                            // message thread, under stateLock

    //==================================================================================================
    // Instance registry.
    static VelloraProcessor* findInstance (int id);
    static void forEachInstance (const std::function<void (VelloraProcessor&)>& operation);
    static void tracksChanged();                                                 // any thread
    static int getTracksVersion() noexcept;
    static void emitTracksEvent();                                               // message thread
    juce::String getTrackName();

    //==================================================================================================
    // Log.
    static void log (const juce::String& message) { vellora::log (message); }  // message thread
    void pushLogEntry (const TransferLogEntry& entry) noexcept;                  // audio thread
    // Turns every waiting transfer record into a log line. Message thread (the timer).
    void drainLogEntries();

    //==================================================================================================
    // Transfer control.

    // The page's transfer button: arms when idle, disarms when armed, asks a running transfer to
    // stop. Message thread.
    void toggleTransfer();
    // The button's action on the state a read just before found. The audio thread may have started
    // an armed transfer since that read: the disarm then fails and becomes a stop request.
    void toggleTransferFrom (int found);

    int getInstanceId() const noexcept { return instanceId; }

    //==================================================================================================
    // Edits and the render job.

    // Stores the page's edit list and hear flag, then rebuilds the edited take. Message thread.
    void setEdits (const juce::var& list, bool hear);
    // Queues a mix of the stored parts into a copy of the take, or publishes the take when there
    // are none. Message thread.
    void rebuildEdited();
    // The render job: mixes partList into a copy of source and publishes it if generation is still
    // the latest rebuild and source still the take. Render thread.
    void renderEditedTake (const std::shared_ptr<Playable>& source, const std::vector<PartEdit>& partList, int generation);
    // Erases every stored part whose id the part order does not name; returns how many. Under stateLock.
    int prunePartsNotInOrder();
    // The stored part ids in ascending order, as texts. Message thread.
    juce::Array<juce::var> getPartIds();

    //==================================================================================================
    // Take audio and take queries. Message thread.

    // The unedited take as a little-endian header (channels, rate, samples, take version) and
    // planar 32-bit floats; empty without a take.
    juce::MemoryBlock getTakeAudio();
    int getTakeVersion();
    juce::String getSession();
    void setSession (const juce::String& text);
    std::shared_ptr<Playable> getTake();

    //==================================================================================================
    // Track list, preview and status across all instances. Message thread.

    // Each live instance's take (or null), in registry order.
    using TakeSnapshot = std::vector<std::shared_ptr<Playable>>;

    static juce::Array<juce::var> getTracks (VelloraProcessor& self);
    static TakeSnapshot snapshotTakes();
    // The mapped take whose first sample lies at the smallest beat; the first of equals wins.
    static std::shared_ptr<Playable> earliestTake (const TakeSnapshot& takes);
    // Seconds of a beat on the earliest take's timeline, or -1.0 without one.
    static double beatToSeconds (double beat);
    // Starts or moves the preview of every instance to a time on the earliest take; a time that
    // cannot be placed there stops it.
    static void preview (double seconds);
    StatusSnapshot getStatus();

private:
    void timerCallback() override;
    void armTransfer();                                                          // message thread
    // A block's part of the transfer while armed with the host playing, or transferring: starts,
    // records or ends it. Audio thread.
    void runTransfer (const juce::AudioBuffer<float>& buffer, int state, bool playing,
                      double beat, double tempo) noexcept;
    // Turns a finished recording into the new take, or logs that there was none. Message thread.
    void collectTake();
    // Makes newTake the take, clearing the edits and the session text, and publishes it. Message thread.
    void installTake (std::shared_ptr<Playable> newTake);
    void pruneRetiredAuditions (double now);                                     // under stateLock
    // Synced playback or the preview, in an idle block no larger than maxBlockSize. Audio thread.
    void renderPlayback (juce::AudioBuffer<float>& buffer, int numSamples, bool playing, double beat, double tempo) noexcept;
    void renderAudition (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;  // audio thread

public:
    // Fields, in the order the engine relies on: the render pool is destroyed before the state
    // its jobs touch. The atomics are shared with the audio thread; everything under stateLock is not.
    const int instanceId;
    int editorWidth = 1280;
    int editorHeight = 780;
    juce::String trackName;
    TakePlayer player;
    TakeRecorder recorder;

    juce::AbstractFifo logFifo { 64 };
    TransferLogEntry logEntries[64] {};
    std::atomic<int> loggedBlocks { 0 };      // block records since arming; reset by arming

    std::atomic<int> transferState { 0 };     // 0 idle, 1 armed, 2 transferring
    std::atomic<bool> takeReady { false };
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> hostPlaying { false };
    std::atomic<double> currentBeat { 0.0 };
    std::atomic<double> hostBpm { 120.0 };
    std::atomic<bool> previewing { false };
    std::atomic<double> previewSeek { -1.0 };
    double previewBeat = 0.0;                 // audio thread only
    double hostSampleRate = 44100.0;          // changed only in prepareToPlay
    int maxBlockSize = 512;                   // changed only in prepareToPlay

    std::mutex stateLock;
    std::shared_ptr<Playable> take;
    std::shared_ptr<Playable> edited;
    std::atomic<Playable*> nowPlaying { nullptr };
    std::vector<KeepAliveEntry> keepAlive;
    juce::MemoryBlock takeFlac;
    int takeVersion = 0;
    juce::String session;
    std::map<juce::String, PartEdit> parts;   // by id; String's order is that of the UTF-8 bytes
    std::vector<juce::String> partOrder;
    bool hearEdited = true;

    juce::ThreadPool renderPool { 1 };

    EditorFactory* const editorFactory;
    std::unique_ptr<ProcessorPage> page;
    std::atomic<int> renderGeneration { 0 };

    std::atomic<AuditionSample*> auditionForAudio { nullptr };
    std::unique_ptr<AuditionSample> auditionOwned;
    std::vector<RetiredAudition> auditionRetired;
    uint64_t auditionSerial = 0;              // the last serial handed out; under stateLock
    AuditionSample* auditionSeen = nullptr;   // audio thread only
    uint64_t auditionSeenSerial = 0;          // audio thread only
    double auditionPos = 0.0;                 // audio thread only
    float auditionGain = 0.0f;                // audio thread only
    std::atomic<double> detuneCents { 0.0 };
    std::atomic<bool> auditionStopping { false };

    // Counts finished audio blocks. The timer reads it before freeing retired objects, which
    // orders every block that finished before the read (and so every read of a retired object,
    // which happened more than 1.0 s earlier) before the free.
    std::atomic<uint32_t> audioBlocksDone { 0 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelloraProcessor)
};

} // namespace vellora

using vellora::VelloraProcessor;
