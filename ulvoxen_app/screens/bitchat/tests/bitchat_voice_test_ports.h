// Fake ports of the Bitchat voice capture: a microphone input that hands
// back one of testdata/aac's clips as the note, the player, the link's
// frame size and the send, each answering at once or, with its gate set,
// when the test opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/vectors.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"

namespace ulvox::test {

// Hands back the very pointer it was given. The parameter is taken by value, so the coroutine's
// own frame keeps the source alive until the result is read.
inline QCoro::Task<std::shared_ptr<const AttachmentSource>> voiceAsItIs(std::shared_ptr<const AttachmentSource> source) {
    co_return source;
}

// Each public call adds to its counter first and then answers, so a test can see that a call was
// made while its gate still holds the answer back. The static coroutines work through a raw self
// pointer: the fake must live until the ones still waiting have ended.
class FakeVoiceInput final : public bitchat::BitchatVoiceInput {
public:
    SharedResult<bool> start(std::function<bool()> isCurrent) override {
        ++starts;
        return SharedResult<bool>::fromTask(starting(this, std::move(isCurrent)));
    }
    SharedResult<Prepared> finish(std::function<bool()> isCurrent) override {
        ++finishes;
        return SharedResult<Prepared>::fromTask(finishing(this, std::move(isCurrent)));
    }
    SharedResult<void> cancel() override {
        ++cancels;
        // Whatever waits on the microphone ends with it.
        if (startGate) startGate->complete();
        // Both gates open before cancelFails is looked at, so waiting calls are released even when
        // the cancel itself fails. A released start does not turn false by itself: it goes on to
        // its usual answer.
        if (finishGate) finishGate->complete();
        if (cancelFails) return SharedResult<void>::failed(StateError("microphone stuck"));
        return SharedResult<void>::completed();
    }
    SharedResult<void> close() override {
        ++closes;
        return SharedResult<void>::completed();
    }

    // isCurrent is asked after the gate, so a caller that moved on while the gate was shut gets
    // false although startAnswer is true. With startAnswer false it is not asked.
    static QCoro::Task<bool> starting(FakeVoiceInput* self, std::function<bool()> isCurrent) {
        if (self->startGate) co_await *self->startGate;
        co_return self->startAnswer && isCurrent();
    }
    static QCoro::Task<Prepared> finishing(FakeVoiceInput* self, std::function<bool()> isCurrent) {
        if (self->finishGate) co_await *self->finishGate;
        // An empty Prepared stands for no note: either the test cleared gives, or the caller was
        // no longer current once the gate opened.
        if (!self->gives || !isCurrent()) co_return Prepared();
        const auto source = std::make_shared<NamedMemoryFile>(self->note, "recorded.m4a");
        // Takes the place of the optimizing step and ignores the purpose, so the clip reaches
        // prepare with its bytes unchanged.
        bitchat::BitchatMediaOptimizer same = [](std::shared_ptr<const AttachmentSource> picked, AttachmentPurpose) {
            return voiceAsItIs(std::move(picked));
        };
        co_return co_await bitchat::PreparedBitchatVoice::prepare(isCurrent, self->noteName, same, source);
    }

    Bytes note = readAacClip("mono_16000_16_frames.m4a");
    std::string noteName = "voice_test.m4a";
    bool startAnswer = true;
    bool gives = true;
    bool cancelFails = false;
    // An empty gate means no wait. A test that wants to hold a call sets the gate before that call
    // and completes it later, or lets cancel do so.
    std::optional<SharedResult<void>> startGate;
    std::optional<SharedResult<void>> finishGate;
    int starts = 0;
    int finishes = 0;
    int cancels = 0;
    int closes = 0;
};

// The opener reads these fields through a pointer on each call, so a change made after make()
// counts from the next call. withInput, withPreview and privateLink are different: settings()
// copies them, so they must be set before make().
struct FakeVoicePorts {
    // 1 << 20 is 1,048,576 bytes; lower it to try a narrow link.
    std::int64_t frameBytes = 1 << 20;
    std::optional<SharedResult<void>> frameGate;
    bool admitAnswer = true;
    // When set, the send fails with an argument error of these words, as the
    // persona refuses to sign a public note it will not carry.
    std::optional<std::string> sendRefusal;
    // When set, the send fails as the public room refuses a note whose bytes
    // are too uniform to be signed (a recording of silence).
    bool sendNotSignable = false;
    int sends = 0;
    std::optional<SharedResult<void>> sendGate;
    int stops = 0;
    int outputCloses = 0;
    int previews = 0;
    std::optional<SharedResult<void>> previewGate;
    bool ownerCurrent = true;
    bool withInput = true;
    bool withPreview = true;
    bool privateLink = true;
    std::shared_ptr<FakeVoiceInput> input = std::make_shared<FakeVoiceInput>();

    // The gate comes in as a copy, so the wait goes on undisturbed when a test clears or replaces
    // the field meanwhile.
    static QCoro::Task<void> pass(std::optional<SharedResult<void>> gate) {
        if (gate) co_await *gate;
    }
    static QCoro::Task<std::int64_t> framing(FakeVoicePorts* self) {
        co_await pass(self->frameGate);
        // Read after the gate, so the size in force when the gate opens is the one answered.
        co_return self->frameBytes;
    }
    static QCoro::Task<bool> sending(FakeVoicePorts* self) {
        // Counted ahead of the gate, so sends is already 1 while a first send is held.
        ++self->sends;
        co_await pass(self->sendGate);
        // The outcome is chosen after the gate: sendRefusal wins over sendNotSignable, and
        // admitAnswer is returned when neither is set.
        if (self->sendRefusal) throw ArgumentError(*self->sendRefusal);
        if (self->sendNotSignable) throw bitchat::BitchatFileNotSignable();
        co_return self->admitAnswer;
    }
    static QCoro::Task<void> stopping(FakeVoicePorts* self) {
        ++self->stops;
        co_return;
    }
    static QCoro::Task<void> closing(FakeVoicePorts* self) {
        ++self->outputCloses;
        co_return;
    }
    static QCoro::Task<void> previewing(FakeVoicePorts* self) {
        ++self->previews;
        co_await pass(self->previewGate);
    }

    // The opener over these fakes; they must outlive it.
    class Opener final : public BitchatVoiceCaptureOpener {
    public:
        Opener(FakeVoicePorts* fakes, VirtualTimerFactory& timers) : m_fakes(fakes), m_timers(timers) {}

        // The voice and the token are left unread; the answer depends on the fakes' fields alone.
        QCoro::Task<bool> send(std::shared_ptr<bitchat::PreparedBitchatVoice>, VoiceActionToken) override {
            return sending(m_fakes);
        }
        QCoro::Task<void> closeOutput() override { return closing(m_fakes); }
        // Reads the same factory that settings() hands to the controller, so the clock and the
        // timers share one time.
        std::chrono::microseconds clock() override { return std::chrono::microseconds(m_timers.now()); }
        bool ownerCurrent() override { return m_fakes->ownerCurrent; }
        QCoro::Task<void> preview(bitchat::BitchatVoiceClip, VoiceCheck) override { return previewing(m_fakes); }
        QCoro::Task<std::int64_t> frameBytes() override { return framing(m_fakes); }
        QCoro::Task<void> stopOutput() override { return stopping(m_fakes); }

    private:
        FakeVoicePorts* m_fakes;
        VirtualTimerFactory& m_timers;
    };

    std::shared_ptr<BitchatVoiceCaptureOpener> opener(VirtualTimerFactory& timers) {
        return std::make_shared<Opener>(this, timers);
    }
    BitchatVoiceCaptureSettings settings(VirtualTimerFactory& timers) const {
        BitchatVoiceCaptureSettings made;
        made.fileName = "voice_test.m4a";
        // Without withInput the settings keep their default input, which lets a test build a
        // controller that was given no microphone.
        if (withInput) made.input = input;
        made.privateLink = privateLink;
        made.hasPreview = withPreview;
        // Kept as a bare address: the timer factory must outlive the controller made from these
        // settings.
        made.timers = &timers;
        return made;
    }
    std::shared_ptr<BitchatVoiceCaptureController> make(VirtualTimerFactory& timers) {
        return std::make_shared<BitchatVoiceCaptureController>(opener(timers), settings(timers));
    }
};

}  // namespace ulvox::test
