/*
 * Connects the photo and voice pages to one private conversation. The opener classes are adapters:
 * the sending ones pass prepared media to the conversation's outbox, the viewing ones load stored
 * media by key and report it as read once it is displayed or playing. Each show function checks
 * what it needs, builds an opener, and wraps it in a factory from which the page gets its
 * controller. The opener is shared, so the ports stay alive as long as a factory or controller
 * holds them. The page's owner check runs through both kinds of opener and tells whether the
 * conversation page behind them still stands.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_private_media.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_output_native.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_state.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_media.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_source.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_screen.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_controller.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_screen.h"

namespace ulvox {

namespace {
Q_LOGGING_CATEGORY(privateMediaLog, "ulvox.bitchat.private_media")
}  // namespace

// Success is judged by the outbox's admission mark, not by whether the send call returned
// normally: the mark is taken before the attempt and compared afterwards. The result is true once
// the mark has moved, even if a later step threw; an error before that reaches the caller. The
// outbox is held by reference across suspensions, so the caller must keep it alive until the task
// ends.
QCoro::Task<bool> sendBitchatPrivateVoice(BitchatPrivateVoiceOutbox& outbox, std::string fileName, Bytes bytes,
                                          std::shared_ptr<SocialProfileAction> token) {
    // The runtime flushes and binds on its own (a receipt, a link bound
    // again after a photo): the note goes once that has ended, as a text
    // does, instead of failing with "Original outgoing operation still
    // owned".
    while (outbox.busy()) co_await outbox.idle();
    // Taken after the wait, so that an admission made by the earlier work is not mistaken for this
    // note's.
    const std::shared_ptr<const void> mark = outbox.admissionMark();
    try {
        // A draft left in the outbox comes first. If it is this same note, its admission is
        // retried instead of sending a second copy; if it is another one, nothing is sent. For
        // example, a draft of 900 bytes against a note of 901 under the same name is refused on
        // size alone, before any hash is computed.
        if (const std::optional<BitchatPrivateVoiceOutbox::Draft> draft = outbox.voiceDraft()) {
            const bool same = draft->fileName == fileName && draft->content.size() == bytes.size() &&
                              crypto::sha256(draft->content) == crypto::sha256(bytes);
            // Thrown inside the try, yet it still reaches the caller: nothing has been awaited
            // since the mark was taken, so the handler finds it unchanged and rethrows.
            if (!same) throw StateError(kResolveVoiceDraftFirst);
            co_await outbox.retryVoiceAdmission(std::move(token));
        } else {
            co_await outbox.sendVoice(std::move(token));
        }
    } catch (const std::exception& error) {
        // Once the note was admitted, what failed after it is the outbox's
        // own to retry; said in the log, where a lost note can be traced.
        if (outbox.admissionMark() == mark) throw;
        qCInfo(privateMediaLog) << "A private voice note failed after its admission:" << error.what();
    } catch (...) {
        if (outbox.admissionMark() == mark) throw;
    }
    // A call that returned normally without moving the mark gives false: the note was not
    // admitted.
    co_return outbox.admissionMark() != mark;
}

namespace {

// The settings and outputs built below receive this factory by address or reference, so it has
// static storage and outlives the call that opened the page.
static SystemTimerFactory& mediaTimers() {
    static SystemTimerFactory timers;
    return timers;
}

// Narrows the real outbox to the calls sendBitchatPrivateVoice() needs and binds them to one
// prepared note. The name and bytes given to that function serve to recognise a draft; what
// sendVoice() sends is the note held here.
class OutboxVoice final : public BitchatPrivateVoiceOutbox {
public:
    OutboxVoice(std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox, std::shared_ptr<bitchat::PreparedBitchatVoice> voice)
        : m_outbox(std::move(outbox)), m_voice(std::move(voice)) {}
    std::shared_ptr<const void> admissionMark() override { return m_outbox->admissionMark(); }
    std::optional<Draft> voiceDraft() override {
        const auto& draft = m_outbox->voiceDraft();
        if (!draft) return std::nullopt;
        // The content is a view into the outbox's draft, so it is copied; the returned Draft then
        // stays valid whatever happens to the original.
        const ByteView content = draft->packet.content();
        return Draft{draft->packet.fileName(), Bytes(content.begin(), content.end())};
    }
    QCoro::Task<void> retryVoiceAdmission(std::shared_ptr<SocialProfileAction> token) override {
        co_await m_outbox->retryVoiceAdmission(std::move(token));
    }
    QCoro::Task<void> sendVoice(std::shared_ptr<SocialProfileAction> token) override {
        co_await m_outbox->sendVoice(m_voice, std::move(token));
    }
    bool busy() override { return m_outbox->busy(); }
    QCoro::Task<void> idle() override { co_await m_outbox->idle(); }

private:
    std::shared_ptr<bitchat::BitchatPrivateOutbox> m_outbox;
    std::shared_ptr<bitchat::PreparedBitchatVoice> m_voice;
};

// The photo page's sending ports for one photo into the conversation.
class PrivateImageSending final : public BitchatImageSendingOpener {
public:
    PrivateImageSending(std::function<bool()> owner, std::shared_ptr<BitchatRoomSource> media, QPointer<QQuickItem> view,
                        std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox)
        : m_owner(std::move(owner)), m_media(std::move(media)), m_view(std::move(view)), m_outbox(std::move(outbox)) {}

    // A picked photo is not saved from here.
    QCoro::Task<bool> saveClip(bitchat::BitchatImageClip, BitchatImageCheck) override { co_return false; }
    bool ownerCurrent() override { return m_owner(); }
    QCoro::Task<std::shared_ptr<const AttachmentSource>> pick() override {
        // Asked before the picker opens, so a page whose conversation has gone does not bring one
        // up; the null source means nothing was picked.
        if (!m_owner()) co_return std::shared_ptr<const AttachmentSource>();
        co_return co_await m_media->pickImage(m_view);
    }
    QCoro::Task<std::int64_t> readMaximumFrameBytes() override { co_return co_await m_outbox->readImageFrameBytes(); }
    // True means the outbox call finished. A failed admission leaves as an exception, so this port
    // does not return false.
    QCoro::Task<bool> admit(std::shared_ptr<bitchat::PreparedBitchatImage> image, BitchatImageToken gesture) override {
        co_await m_outbox->admitImage(std::move(image), std::move(gesture));
        co_return true;
    }

private:
    std::function<bool()> m_owner;
    std::shared_ptr<BitchatRoomSource> m_media;
    QPointer<QQuickItem> m_view;
    std::shared_ptr<bitchat::BitchatPrivateOutbox> m_outbox;
};

// The capture page's ports for one voice note into the conversation.
class PrivateVoiceSending final : public BitchatVoiceCaptureOpener {
public:
    PrivateVoiceSending(std::function<bool()> owner, std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox,
                        std::shared_ptr<bitchat::BitchatVoiceOutput> output)
        : m_owner(std::move(owner)), m_outbox(std::move(outbox)), m_output(std::move(output)) {
        // Starts the clock with the opener, so clock() counts from here and not from the start of
        // a recording.
        m_started.start();
    }

    QCoro::Task<bool> send(std::shared_ptr<bitchat::PreparedBitchatVoice> voice, VoiceActionToken token) override {
        std::string name = voice->fileName();
        // A view into the prepared note. It stays valid because the note is held by the parameter
        // and by the adapter below, and the bytes are copied before the send begins.
        const ByteView bytes = voice->bytes();
        // Lives in this coroutine's frame, which satisfies the reference taken by
        // sendBitchatPrivateVoice(): the frame remains until the awaited send has ended.
        OutboxVoice outbox(m_outbox, voice);
        co_return co_await sendBitchatPrivateVoice(outbox, std::move(name), Bytes(bytes.begin(), bytes.end()),
                                                   std::move(token));
    }
    // Without an output there is nothing to close, and the task completes normally. preview() and
    // stopOutput() treat a null output the same way, so the controller can call them on a device
    // without playback.
    QCoro::Task<void> closeOutput() override {
        if (m_output) co_await m_output->close();
    }
    // Whole microseconds, with the remainder dropped: 2,500,999 ns gives 2,500 µs. The value suits
    // measuring intervals, not telling the time of day.
    std::chrono::microseconds clock() override { return std::chrono::microseconds(m_started.nsecsElapsed() / 1000); }
    bool ownerCurrent() override { return m_owner(); }
    QCoro::Task<void> preview(bitchat::BitchatVoiceClip clip, VoiceCheck current) override {
        if (m_output) co_await m_output->play(clip, std::move(current));
    }
    QCoro::Task<std::int64_t> frameBytes() override { co_return co_await m_outbox->readVoiceFrameBytes(); }
    QCoro::Task<void> stopOutput() override {
        if (m_output) co_await m_output->stop();
    }

private:
    std::function<bool()> m_owner;
    std::shared_ptr<bitchat::BitchatPrivateOutbox> m_outbox;
    std::shared_ptr<bitchat::BitchatVoiceOutput> m_output;
    QElapsedTimer m_started;
};

// Photos and voice notes share this key, built from the message, the peer's noise value, the
// direction and the persona; the two load() methods choose the kind by the call they make with it.
bitchat::BitchatMediaKey keyOf(const BitchatPrivateMediaView& view) {
    return bitchat::BitchatMediaKey::forPrivate(view.messageId, view.noise, view.outgoing, view.persona);
}

// The viewing ports of a stored photo.
class PrivateImageViewing final : public BitchatImageViewingOpener {
public:
    PrivateImageViewing(AppServices& services, bitchat::BitchatPrivateServices privates,
                        std::shared_ptr<bitchat::BitchatPrivateConversation> conversation, BitchatPrivateMediaView view,
                        QPointer<QQuickItem> item)
        : m_services(services), m_privates(std::move(privates)), m_conversation(std::move(conversation)),
          m_view(std::move(view)), m_item(std::move(item)) {}

    QCoro::Task<bool> saveClip(bitchat::BitchatImageClip clip, BitchatImageCheck current) override {
        // Copied out so that the combined check owns what it calls and does not reach back through
        // this object. Saving goes on only under both conditions: the conversation page still
        // stands and the photo page's own check passes.
        auto viewing = m_view.page.owner;
        co_return co_await saveBitchatMediaBytes(m_services, m_item, Bytes(clip.bytes().begin(), clip.bytes().end()),
                                                 kSavedPhotoName, m_view.saveTitle,
                                                 [viewing, current] { return viewing() && current(); });
    }
    bool ownerCurrent() override { return m_view.page.owner(); }
    QCoro::Task<std::optional<bitchat::BitchatImageClip>> load(BitchatImageCheck current) override {
        auto viewing = m_view.page.owner;
        const auto stored =
            co_await m_privates.privateImage(keyOf(m_view), [viewing, current] { return viewing() && current(); });
        // An empty result means no stored photo was delivered for the key; it is passed on as such
        // and not turned into an error.
        if (!stored) co_return std::nullopt;
        co_return stored->clip;
    }
    // Marks a photo as read once it is really on screen. The read gate combines the page's display
    // check with the conversation's own conditions; it is tried here first, then handed on with
    // the read so the conversation can ask it again. Without a conversation or a gate, nothing is
    // reported.
    QCoro::Task<void> onDisplayed(BitchatImageCheck displayed) override {
        if (!m_conversation || !m_view.readGate) co_return;
        const std::function<bool()> gate = m_view.readGate(std::move(displayed));
        if (!gate()) co_return;
        co_await m_conversation->readImage(m_view.messageId, gate);
    }

private:
    AppServices& m_services;
    bitchat::BitchatPrivateServices m_privates;
    std::shared_ptr<bitchat::BitchatPrivateConversation> m_conversation;
    BitchatPrivateMediaView m_view;
    QPointer<QQuickItem> m_item;
};

// The preview ports of a stored voice note.
class PrivateVoiceViewing final : public BitchatVoicePreviewOpener {
public:
    PrivateVoiceViewing(AppServices& services, bitchat::BitchatPrivateServices privates,
                        std::shared_ptr<bitchat::BitchatPrivateConversation> conversation, BitchatPrivateMediaView view,
                        QPointer<QQuickItem> item)
        : m_services(services), m_privates(std::move(privates)), m_conversation(std::move(conversation)),
          m_view(std::move(view)), m_item(std::move(item)) {}

    QCoro::Task<bool> save(bitchat::BitchatVoiceClip clip, PreviewCheck current) override {
        // The same pair of checks as for a photo, held by value for as long as the save may run.
        auto viewing = m_view.page.owner;
        co_return co_await saveBitchatMediaBytes(m_services, m_item, Bytes(clip.bytes().begin(), clip.bytes().end()),
                                                 kSavedVoiceName, m_view.saveTitle,
                                                 [viewing, current] { return viewing() && current(); });
    }
    QCoro::Task<std::optional<bitchat::BitchatVoiceClip>> load(PreviewCheck current) override {
        auto viewing = m_view.page.owner;
        const auto stored =
            co_await m_privates.privateVoice(keyOf(m_view), [viewing, current] { return viewing() && current(); });
        if (!stored) co_return std::nullopt;
        co_return stored->clip;
    }
    bool ownerCurrent() override { return m_view.page.owner(); }
    // The voice counterpart of onDisplayed(): the read is tied to playback, so opening the preview
    // without playing the note does not report it.
    QCoro::Task<void> onPlaying(PreviewCheck playing) override {
        if (!m_conversation || !m_view.readGate) co_return;
        const std::function<bool()> gate = m_view.readGate(std::move(playing));
        if (!gate()) co_return;
        co_await m_conversation->readVoice(m_view.messageId, gate);
    }

private:
    AppServices& m_services;
    bitchat::BitchatPrivateServices m_privates;
    std::shared_ptr<bitchat::BitchatPrivateConversation> m_conversation;
    BitchatPrivateMediaView m_view;
    QPointer<QQuickItem> m_item;
};

}  // namespace

QCoro::Task<bool> showBitchatPrivateImageSending(AppServices& services, std::shared_ptr<BitchatRoomSource> media,
                                                 std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox,
                                                 BitchatPrivateMediaPage page, std::string fileName,
                                                 QPointer<QQuickItem> view, QObject* runtime) {
    // The checks come before any page opens, so a missing part reaches the caller as a StateError
    // instead of an empty photo page. The media source must be tested first, as the next lines
    // call it.
    if (!media || !outbox) throw StateError("Original outbox unavailable");
    const std::shared_ptr<MessageHistoryGuards> guards = media->historyGuards();
    bitchat::BitchatMediaOptimizer preparer = media->imagePreparer();
    if (!guards || !preparer) throw StateError("Photo preparation unavailable");
    auto opener = std::make_shared<PrivateImageSending>(page.owner, media, std::move(view), std::move(outbox));
    BitchatImageSending sending{std::move(preparer), std::move(fileName), false};
    // Captures copies and shared pointers, since the page may call the factory after the arguments
    // of this function have been moved from.
    BitchatImageControllerFactory factory = [opener, guards, sending](AppServices&) {
        return std::make_shared<BitchatImageController>(opener, guards, sending);
    };
    co_return co_await showBitchatImage(services, page.title, runtime, std::move(factory), page.opening);
}

QCoro::Task<bool> showBitchatPrivateVoiceCapture(AppServices& services, std::shared_ptr<BitchatRoomSource> media,
                                                 std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox,
                                                 BitchatPrivateMediaPage page, std::string fileName, QObject* runtime) {
    if (!media || !outbox) throw StateError("Original outbox unavailable");
    // May be null. The opener tolerates that, and hasPreview below is then false, so recording and
    // sending work without playback.
    std::shared_ptr<bitchat::BitchatVoiceOutput> output = media->voiceOutput();
    auto opener = std::make_shared<PrivateVoiceSending>(page.owner, std::move(outbox), output);
    BitchatVoiceCaptureSettings settings;
    settings.fileName = fileName;
    settings.privateLink = true;
    settings.requestedBitRate = media->recordingBitRate();
    settings.hasPreview = output && output->available();
    settings.timers = &mediaTimers();
    // The lambda is mutable because it fills in its own copy of the settings. The voice input is
    // requested when a controller is made, not when the page is asked for, so every controller
    // gets the result of its own voiceInput() call.
    BitchatVoiceCaptureFactory factory = [opener, settings, media, fileName](AppServices&) mutable {
        settings.input = media->voiceInput(fileName);
        return std::make_shared<BitchatVoiceCaptureController>(opener, settings);
    };
    co_return co_await showBitchatVoiceCapture(services, page.title, runtime, std::move(factory), page.opening, false,
                                               &mediaTimers());
}

QCoro::Task<void> showBitchatPrivateMedia(AppServices& services, std::shared_ptr<BitchatRoomSource> media,
                                          const bitchat::BitchatPrivateServices& privates,
                                          std::shared_ptr<bitchat::BitchatPrivateConversation> conversation,
                                          BitchatPrivateMediaView view, QPointer<QQuickItem> item, QObject* runtime) {
    // A missing media source and a source without guards end in the same error, so neither kind of
    // viewer opens without the history guards.
    const std::shared_ptr<MessageHistoryGuards> guards = media ? media->historyGuards() : nullptr;
    if (!guards) throw StateError("Message history unavailable");
    // Title, opening check and the reports flag are taken now because the view and the
    // conversation are moved into the opener below; read afterwards, they could be empty and the
    // flag wrong.
    const QString title = view.page.title;
    const std::function<bool()> opening = view.page.opening;
    // Tells the controller whether reporting makes sense at all; it matches the test in
    // onDisplayed() and onPlaying(), which need both the conversation and the gate.
    const bool reports = conversation && view.readGate != nullptr;
    if (view.image) {
        auto opener = std::make_shared<PrivateImageViewing>(services, privates, std::move(conversation), std::move(view),
                                                            std::move(item));
        BitchatImageControllerFactory factory = [opener, guards, reports](AppServices&) {
            return std::make_shared<BitchatImageController>(opener, guards, BitchatImageViewing{reports});
        };
        co_await showBitchatImage(services, title, runtime, std::move(factory), opening);
        co_return;
    }
    // Needed for voice alone, so it stands after the photo branch: a photo opens even where no
    // audio player is registered.
    if (!services.contains<AudioPlayerFactory>()) throw StateError("Audio output unavailable");
    std::shared_ptr<AudioPlayerFactory> players = services.read<AudioPlayerFactory>();
    auto opener = std::make_shared<PrivateVoiceViewing>(services, privates, std::move(conversation), std::move(view),
                                                        std::move(item));
    BitchatVoicePreviewFactory factory = [opener, guards, players, reports](AppServices&) {
        BitchatVoicePreviewSettings settings;
        settings.guards = guards;
        // Created inside the factory, so each preview controller has an output of its own, while
        // the player factory behind it is shared.
        settings.output = bitchat::createBitchatVoiceOutput(players, mediaTimers());
        settings.reportsPlaying = reports;
        return std::make_shared<BitchatVoicePreviewController>(opener, std::move(settings));
    };
    co_await showBitchatVoicePreview(services, title, runtime, std::move(factory), opening);
}

}  // namespace ulvox
