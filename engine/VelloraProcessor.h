#pragma once

#include "AuditionVoice.h"
#include "Clock.h"
#include "EditorFactory.h"
#include "Log.h"
#include "PartEdit.h"
#include "Playable.h"
#include "StatusSnapshot.h"
#include "TakePlayer.h"
#include "TakeStore.h"
#include "TakeTransfer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vellora
{

// The plug-in: one object per instance, driven by the host through JUCE's AudioProcessor
// interface and by its own 50 ms message-thread timer. It composes the engine's parts, each with
// its own thread and lock contract: the player (audio thread), the transfer (its recorder and
// record queue), the host transport and preview (atomics written by the audio thread and by the
// page), the take store (the take, the edits and the hand-over, behind the state lock), the
// render pool (one thread that mixes the edits), the editor page (message thread) and the
// audition voice. The audio thread only ever reads atomics and its own parts' audio-side state.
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

    // The rate and the largest block of the last prepareToPlay (44100 Hz and 512 before one).
    double getHostSampleRate() const noexcept { return hostSampleRate; }
    int getMaxBlockSize() const noexcept { return maxBlockSize; }

    //==================================================================================================
    // Editor. Message thread.

    // The page object, made by the editor factory on the first call and kept until the processor
    // goes; null without an editor factory.
    ProcessorPage* getPage();
    // The page if one was made, else null.
    ProcessorPage* getExistingPage() const noexcept { return page.get(); }
    // Destroys the page now, as the destructor would; the benchmarks time it alone.
    void destroyPage() { page.reset(); }
    // The editor window's size, kept while the editor is closed.
    juce::Rectangle<int> getEditorSize() const noexcept { return { editorWidth, editorHeight }; }
    void setEditorSize (int width, int height) noexcept { editorWidth = width; editorHeight = height; }

    //==================================================================================================
    // Hand-over to the audio thread.

    // Publishes p if it is still the heard Playable; message or render thread.
    void setPlayable (std::shared_ptr<Playable> p);
    // The edited take while hearing edits and one exists, else the take (may be empty).
    std::shared_ptr<Playable> getHeardPlayable();
    void setHearEdited (bool hear);                                               // message thread
    // Frees every kept Playable retired more than retireAgeSeconds before now; the timer calls it.
    // Message thread.
    void pruneKeepAlive (double now);
    // The Playable the audio thread plays, or null. Any thread.
    const Playable* getPublished() const noexcept { return takes.forAudio(); }
    // A copy of the kept Playables, oldest first. Message thread.
    std::vector<KeepAliveEntry> getKeepAlive();
    // Publishes nothing: the audio thread plays no take until the next publication. Tests reach
    // a block with nothing to play after a played one through it. Message thread.
    void clearPublished();

    //==================================================================================================
    // Audition voice.
    void setAuditionSample (std::vector<float> samples, double sampleRate);      // message thread
    void setAuditionDetune (double cents) noexcept { audition.setDetune (cents); }  // any thread
    void stopAudition() noexcept { audition.stop(); }                           // any thread
    // The voice, for inspection by the page's tests. Message thread.
    const AuditionVoice& getAudition() const noexcept { return audition; }

    //==================================================================================================
    // Instance registry.
    static VelloraProcessor* findInstance (int id);
    static void forEachInstance (const std::function<void (VelloraProcessor&)>& operation);
    static void tracksChanged();                                                 // any thread
    static int getTracksVersion() noexcept;
    static void emitTracksEvent();                                               // message thread
    juce::String getTrackName();
    int getInstanceId() const noexcept { return instanceId; }


    //==================================================================================================
    // Transfer control.

    // The page's transfer button: arms when idle, disarms when armed, asks a running transfer to
    // stop. Message thread.
    void toggleTransfer();
    // The button's action on the state a read just before found. The audio thread may have started
    // an armed transfer since that read: the disarm then fails and becomes a stop request.
    void toggleTransferFrom (TransferState found);
    TransferState getTransferState() const noexcept { return transfer.getState(); }
    // The transfer, for inspection by the tests and benchmarks. Message thread.
    const TakeTransfer& getTransfer() const noexcept { return transfer; }
    TakeTransfer& getTransfer() noexcept { return transfer; }
    // Makes newTake the take, clearing the edits and the session text, and publishes it: the last
    // step of collecting a recording. Message thread.
    void installTake (std::shared_ptr<Playable> newTake);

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
    // The stored part ids in ascending order, as texts. Message thread.
    juce::Array<juce::var> getPartIds();
    // The stored parts by id, the page's part order and its hear flag. Message thread.
    std::map<juce::String, PartEdit> getParts();
    std::vector<juce::String> getPartOrder();
    bool getHearEdited();
    // The take with the parts mixed in, or null. Message thread.
    std::shared_ptr<Playable> getEdited();
    // How many rebuilds were started. Any thread.
    int getRenderGeneration() const noexcept { return renderGeneration.load(); }
    // The one-thread pool the render jobs run in. Tests queue jobs behind it.
    juce::ThreadPool& getRenderPool() noexcept { return renderPool; }

    //==================================================================================================
    // Take audio and take queries. Message thread.

    // The unedited take as a little-endian header (channels, rate, samples, take version) and
    // planar 32-bit floats; empty without a take.
    juce::MemoryBlock getTakeAudio();

    // What getTakeAudio writes, taken without copying a sample: the take (a Playable never changes
    // once published) and the take version, read together under stateLock. Message thread; the
    // copy it returns may be written out on any thread.
    struct TakeAudioSource
    {
        std::shared_ptr<const Playable> take;
        int32_t version = 0;

        // The byte count of the "/take" block: 0 without a take.
        size_t size() const;
        // Writes exactly size() bytes of the block at `into`. Any thread.
        void write (void* into) const;
        // Hands the block to `append` in order, in pieces that together are size() bytes; the
        // samples come straight from the take where their layout already is the block's. Any thread.
        void forEachPiece (const std::function<void (const std::byte* data, size_t size)>& append) const;
    };

    TakeAudioSource getTakeAudioSource();
    int getTakeVersion();
    juce::String getSession();
    void setSession (const juce::String& text);
    std::shared_ptr<Playable> getTake();
    // The take's FLAC bytes as a saved state holds them; empty without a take.
    juce::MemoryBlock getTakeFlac();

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

    // This instance's preview: starts it (or moves it) at a beat, or stops it. Any thread.
    void startPreview (double beat) noexcept;
    void stopPreview() noexcept { previewing.exchange (false); }
    bool isPreviewing() const noexcept { return previewing.load(); }
    // The beat a started preview still waits to begin at, or -1.0 when none waits.
    double getPreviewSeek() const noexcept { return previewSeek.load(); }
    // The running preview's position. Audio thread, or any thread while no block runs.
    double getPreviewBeat() const noexcept { return previewBeat; }

    // The host's transport as the last block saw it (the preview's beat while previewing).
    bool isHostPlaying() const noexcept { return hostPlaying.load(); }
    double getCurrentBeat() const noexcept { return currentBeat.load(); }
    double getHostBpm() const noexcept { return hostBpm.load(); }

    // The player, for inspection by the tests and benchmarks; audio thread, or any thread while
    // no block runs.
    const TakePlayer& getPlayer() const noexcept { return player; }
    // The same player for the tests that set its mode memory or render one mode from outside.
    TakePlayer& getPlayer() noexcept { return player; }

private:
    void timerCallback() override;
    void armTransfer();                                                          // message thread
    // Turns a finished recording into the new take, or logs that there was none. Message thread.
    void collectTake();
    // Synced playback or the preview, in an idle block no larger than maxBlockSize. Audio thread.
    void renderPlayback (juce::AudioBuffer<float>& buffer, int numSamples, bool playing, double beat, double tempo) noexcept;

    // Fields, in the order the engine relies on: the render pool is destroyed before the state
    // its jobs touch, and the audition voice (its snippets) before the pool.
    const int instanceId;
    int editorWidth = 1280;                   // message thread
    int editorHeight = 780;                   // message thread
    TakePlayer player;                        // audio thread; prepared on the message thread
    TakeTransfer transfer;

    // The host's transport and the preview: written by the audio thread (the transport, the
    // preview's end) and by the page (the preview's start), read by the message thread.
    std::atomic<bool> hostPlaying { false };
    std::atomic<double> currentBeat { 0.0 };
    std::atomic<double> hostBpm { 120.0 };
    std::atomic<bool> previewing { false };
    std::atomic<double> previewSeek { -1.0 };
    double previewBeat = 0.0;                 // audio thread only
    double hostSampleRate = 44100.0;          // changed only in prepareToPlay
    int maxBlockSize = 512;                   // changed only in prepareToPlay

    TakeStore takes;
    juce::ThreadPool renderPool { 1 };
    EditorFactory* const editorFactory;
    std::unique_ptr<ProcessorPage> page;      // message thread
    std::atomic<int> renderGeneration { 0 };
    AuditionVoice audition;

    // Counts finished audio blocks. The timer reads it before freeing retired objects, which
    // orders every block that finished before the read (and so every read of a retired object,
    // which happened more than 1.0 s earlier) before the free.
    std::atomic<uint32_t> audioBlocksDone { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelloraProcessor)
};

} // namespace vellora
