// Fake ports of the Bitchat voice preview: a player whose playback lasts
// until it is stopped (the test says when sound starts), the stored note
// (one of testdata/aac's clips) and the save.
#pragma once

#include <memory>
#include <optional>

#include <QCoroTask>

#include "test_support/vectors.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_controller.h"

namespace ulvox::test {

// Stands in for the player and counts its calls. A playback is a shared result kept in m_playing:
// play() creates it, stop() completes it, and close() goes through stop().
class FakeVoiceOutput final : public bitchat::BitchatVoiceOutput {
public:
    bool available() const override { return isAvailable; }
    SharedResult<void> play(const bitchat::BitchatVoiceClip&, std::function<bool()> isCurrent,
                            std::function<void()> onPlaying) override {
        // The clip is ignored. The caller gets a result that shares its state with m_playing, so
        // completing one finishes both.
        ++plays;
        m_playing = SharedResult<void>();
        m_current = std::move(isCurrent);
        m_onPlaying = std::move(onPlaying);
        return *m_playing;
    }
    SharedResult<void> stop() override {
        ++stops;
        // m_playing is emptied before the result completes, so code resumed by the completion
        // already sees isPlaying() as false. A second stop finds nothing to complete.
        if (m_playing) std::exchange(m_playing, std::nullopt)->complete();
        return SharedResult<void>::completed();
    }
    SharedResult<void> close() override {
        // A close also raises stops by one, because it ends the playback through stop().
        ++closes;
        return stop();
    }
    // Sound came out: the player tells once per play, twice here to show
    // the controller counts it once.
    void sound() {
        // Does nothing before the first play, or once the start that owns the callback is no
        // longer current.
        if (m_onPlaying && m_current && m_current()) {
            m_onPlaying();
            m_onPlaying();
        }
    }
    bool isPlaying() const { return m_playing.has_value(); }

    bool isAvailable = true;
    int plays = 0;
    int stops = 0;
    int closes = 0;

private:
    std::optional<SharedResult<void>> m_playing;
    std::function<bool()> m_current;
    std::function<void()> m_onPlaying;
};

// By default the note is stored, its owner is current, a player is available and saving succeeds.
// A test changes just what its case needs.
struct FakePreviewPorts {
    std::optional<Bytes> stored = readAacClip("mono_16000_16_frames.m4a");
    bool saveAnswer = true;
    int saves = 0;
    // Empty means a save answers at once. When set, the save waits until the test completes it.
    std::optional<SharedResult<void>> saveGate;
    int playingReports = 0;
    bool ownerCurrent = true;
    // Shared with the controller, so an erasure that a test runs here reaches the preview.
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    std::shared_ptr<FakeVoiceOutput> output = std::make_shared<FakeVoiceOutput>();

    static QCoro::Task<std::optional<bitchat::BitchatVoiceClip>> loading(FakePreviewPorts* self) {
        // No stored bytes gives no clip, which the controller reports as the note being
        // unavailable.
        if (!self->stored) co_return std::nullopt;
        co_return bitchat::BitchatVoiceClip::inspect(*self->stored);
    }
    static QCoro::Task<bool> saving(FakePreviewPorts* self) {
        // Counted before the gate, so a save that is still waiting already shows in saves.
        ++self->saves;
        if (self->saveGate) co_await *self->saveGate;
        co_return self->saveAnswer;
    }
    static QCoro::Task<void> reporting(FakePreviewPorts* self) {
        ++self->playingReports;
        co_return;
    }

    // The opener over these fakes; they must outlive it.
    class Opener final : public BitchatVoicePreviewOpener {
    public:
        explicit Opener(FakePreviewPorts* fakes) : m_fakes(fakes) {}

        QCoro::Task<bool> save(bitchat::BitchatVoiceClip, PreviewCheck) override { return saving(m_fakes); }
        QCoro::Task<std::optional<bitchat::BitchatVoiceClip>> load(PreviewCheck) override { return loading(m_fakes); }
        // Reads the flag at each call, so a test can withdraw the owner in the middle of playback.
        bool ownerCurrent() override { return m_fakes->ownerCurrent; }
        QCoro::Task<void> onPlaying(PreviewCheck) override { return reporting(m_fakes); }

    private:
        FakePreviewPorts* m_fakes;
    };

    std::shared_ptr<BitchatVoicePreviewOpener> opener() { return std::make_shared<Opener>(this); }
    // The copies share guards and output with the fakes, so tests can drive both after the
    // controller exists. Resetting a pointer in the returned settings leaves the fakes untouched.
    BitchatVoicePreviewSettings settings() const {
        BitchatVoicePreviewSettings made;
        made.guards = guards;
        made.output = output;
        made.reportsPlaying = true;
        return made;
    }
    std::shared_ptr<BitchatVoicePreviewController> make() {
        return std::make_shared<BitchatVoicePreviewController>(opener(), settings());
    }
};

}  // namespace ulvox::test
