/*
 * Sends a text, image or voice note to the public room over one binding. Each send claims the
 * user's action, prepares its signed frames, passes a history-recording step to the transport's
 * publish, enters the frames in the cache of sent messages, and writes them to the radio last. A
 * `live` predicate made at the start goes along to each of these stages and is asked again after
 * each wait, so a lost binding or a lapsed action stops the send at the next step. Images and
 * voice share sendFile() and differ in their texts, the image permission and the history call.
 */
#include "ulvoxen_app/bitchat/room/bitchat_room_sending.h"

#include <utility>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_checks.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"

namespace ulvox::bitchat {

// The texts name the stage that failed: refused at entry, lapsed on the way, prepared bytes out of
// scope, or refused when entering the cache of sent messages.
const BitchatSendTexts BitchatRoomSending::kText{"Original public send unavailable", "Original public send retired",
                                                 "Original public bytes retired",
                                                 "Original public publication retired"};
const BitchatSendTexts BitchatRoomSending::kImage{"Original public image unavailable", "Original public image retired",
                                                  "Original public image bytes retired",
                                                  "Original public image publication retired"};
const BitchatSendTexts BitchatRoomSending::kVoice{"Original public voice unavailable", "Original public voice retired",
                                                  "Original public voice bytes retired",
                                                  "Original public voice publication retired"};

namespace {

// The SHA-256 of the frame's signature preimage as 64 hex digits. It needs just the prepared
// frame, so the history record can carry the id before anything is written to the radio.
std::string messageId(const BitchatFrame& frame) { return hexEncode(crypto::sha256(frame.signaturePreimage())); }

// True for an empty text too. It compares single bytes with the six ASCII whitespace characters,
// so a text of one UTF-8 no-break space is not blank.
bool blank(const std::string& text) {
    for (const char letter : text) {
        if (letter != ' ' && letter != '\t' && letter != '\n' && letter != '\r' && letter != '\f' && letter != '\v') {
            return false;
        }
    }
    return true;
}

}  // namespace

BitchatRoomSending::BitchatRoomSending(Host host, std::shared_ptr<BitchatRoomTransport> transport,
                                       std::shared_ptr<BitchatPublicCache> publicMessages)
    : m_host(std::move(host)), m_transport(std::move(transport)), m_publicMessages(std::move(publicMessages)) {}

QCoro::Task<void> BitchatRoomSending::sendText(std::shared_ptr<BitchatRoomRadio> radio, BitchatTextPlan plan,
                                               std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomSending> self = shared_from_this();
    const auto owns = self->m_host.ownsRadio;
    // The action is claimed last, so a binding that cannot write leaves it unclaimed. The plan is
    // checked after that, so a plan refused with ArgumentError has already used the claim.
    if (!owns(radio) || !radio->canWrite() || !action || !action->claim()) throw StateError(kText.unavailable);
    if (blank(plan.text()) || plan.text().size() > kMaxTextBytes || plan.limit() != BitchatTextPlan::kPublicLimit ||
        plan.parts().empty()) {
        throw ArgumentError(kPlanRequired);
    }
    const std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
    // Holds the binding weakly, so a copy of `live` kept by a callee does not prolong the
    // binding's life; the action is held strongly.
    const std::function<bool()> live = [weakRadio, owns, action] {
        const auto binding = weakRadio.lock();
        return binding && owns(binding) && binding->canWrite() && action->current();
    };
    const auto requireLive = [&live] {
        if (!live()) throw StateError(kText.retired);
    };
    // The host's changed() may run code that ends this send, so `live` is asked again at once.
    self->m_host.changed();
    requireLive();

    const std::int64_t now = self->m_host.nowMilliseconds();
    std::vector<BitchatPreparedPublic> prepared;
    std::vector<BitchatStoredPart> parts;
    // Every part is prepared before anything is recorded or written, so a failure at the second of
    // three parts leaves no part sent. With `now` at 1000 the three carry the times 1000, 1001 and
    // 1002, which keeps them distinct and in order.
    for (std::size_t i = 0; i < plan.parts().size(); ++i) {
        const std::string& text = plan.parts()[i].text;
        QCoro::Task<BitchatPreparedPublic> preparing = radio->parts().channel->prepareMessage(
            text, now + static_cast<std::int64_t>(i), BitchatPublicChannel::kDefaultHops, live);
        BitchatPreparedPublic frame = co_await std::move(preparing);
        requireLive();
        // A prepared frame is usable just while its scope is current; a missing scope counts as
        // lapsed.
        if (!frame.scope || !frame.scope->current()) throw StateError(kText.bytesRetired);
        parts.push_back(BitchatStoredPart{messageId(frame.frame), text});
        prepared.push_back(std::move(frame));
    }

    const std::string author = radio->author();
    const std::string nickname = self->m_host.nickname ? self->m_host.nickname() : std::string();
    // A plain pointer into the binding's parts. The `radio` parameter keeps it valid until this
    // coroutine ends, so `record` must not run after that.
    BitchatHistoryStore* history = &radio->history();
    std::function<QCoro::Task<void>()> record = [history, author, live, nickname, parts]() -> QCoro::Task<void> {
        const SharedResult<void> recording = history->recordPublicParts(author, live, nickname, parts);
        co_await recording;
    };
    try {
        QCoro::Task<void> publishing = self->m_transport->publishBitchatPublic(live, record);
        co_await std::move(publishing);
    } catch (...) {
        // A history refusal because the send stopped being live is the
        // send's retirement; any other refusal speaks for itself.
        if (!live()) throw StateError(kText.retired);
        throw;
    }

    requireLive();
    // All parts enter the cache before the first is written: if the third is refused, none has
    // gone out.
    for (const BitchatPreparedPublic& frame : prepared) {
        if (!self->m_publicMessages->rememberSent(frame)) throw StateError(kText.publicationRetired);
        requireLive();
    }
    // Parts go out one after another. If the send lapses after the first of three, that one is
    // already out and the other two are not written.
    for (const BitchatPreparedPublic& frame : prepared) {
        QCoro::Task<void> writing = radio->parts().writePublic(frame.frame, live);
        co_await std::move(writing);
        requireLive();
    }
}

QCoro::Task<void> BitchatRoomSending::sendImage(std::shared_ptr<BitchatRoomRadio> radio,
                                                std::shared_ptr<PreparedBitchatImage> image,
                                                std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomSending> self = shared_from_this();
    QCoro::Task<void> sending = self->sendFile(std::move(radio), std::move(image), std::move(action), kImage);
    co_await std::move(sending);
}

QCoro::Task<void> BitchatRoomSending::sendVoice(std::shared_ptr<BitchatRoomRadio> radio,
                                                std::shared_ptr<PreparedBitchatVoice> voice,
                                                std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomSending> self = shared_from_this();
    QCoro::Task<void> sending = self->sendFile(std::move(radio), std::move(voice), std::move(action), kVoice);
    co_await std::move(sending);
}

// `texts` is a reference used across suspensions, so it must outlive the coroutine; both callers
// pass a static member. A null `file` is allowed in and ends as `unavailable`.
QCoro::Task<void> BitchatRoomSending::sendFile(std::shared_ptr<BitchatRoomRadio> radio,
                                               std::shared_ptr<PreparedBitchatFile> file,
                                               std::shared_ptr<SocialProfileAction> action,
                                               const BitchatSendTexts& texts) {
    const std::shared_ptr<BitchatRoomSending> self = shared_from_this();
    const bool image = file && file->kind() == BitchatMediaKind::image;
    const auto owns = self->m_host.ownsRadio;
    const auto canUseImages = self->m_host.canUseImages;
    const std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
    // The conditions that can be asked before the action is claimed. The image permission counts
    // for images alone, and capturing `file` keeps it alive for as long as a copy of the predicate
    // exists.
    const std::function<bool()> entry = [weakRadio, owns, canUseImages, file, image] {
        const auto binding = weakRadio.lock();
        return file && (!image || canUseImages()) && binding && owns(binding) && binding->canWrite() &&
               file->current();
    };
    if (!entry() || !action || !action->claim()) throw StateError(texts.unavailable);
    // Adds the action once it is claimed; the later stages use this predicate in place of `entry`.
    const std::function<bool()> live = latched([entry, action] { return entry() && action->current(); });
    const auto requireLive = [&live, &texts] {
        if (!live()) throw StateError(texts.retired);
    };
    self->m_host.changed();
    requireLive();

    // The same frame-byte reading serves images and voice. The file is held against it before a
    // frame is prepared.
    QCoro::Task<std::int64_t> reading = radio->parts().readVoiceFrameBytes();
    const std::int64_t budget = co_await std::move(reading);
    requireLive();
    file->requireBudget(false, budget);
    // Read after the wait for the budget, so the frame's time does not lag by however long that
    // took.
    const std::int64_t now = self->m_host.nowMilliseconds();
    QCoro::Task<BitchatPreparedPublic> preparing = radio->parts().channel->prepareFile(file->packet(), live, now);
    const BitchatPreparedPublic prepared = co_await std::move(preparing);
    requireLive();
    if (!prepared.scope || !prepared.scope->current()) throw StateError(texts.bytesRetired);

    const std::string id = messageId(prepared.frame);
    const std::string author = radio->author();
    const std::string nickname = self->m_host.nickname ? self->m_host.nickname() : std::string();
    BitchatHistoryStore* history = &radio->history();
    std::function<QCoro::Task<void>()> record = [history, author, live, id, nickname, file,
                                                 image]() -> QCoro::Task<void> {
        // The casts rest on kind() alone: a file that reports image must be a
        // PreparedBitchatImage, and any other must be a PreparedBitchatVoice.
        if (image) {
            const SharedResult<bool> recording = BitchatImageHistory::recordPublicImage(
                *history, author, live, id, std::static_pointer_cast<PreparedBitchatImage>(file), nickname, false,
                true);
            (void)co_await recording;
        } else {
            const SharedResult<bool> recording = BitchatMediaHistory::recordPublicVoice(
                *history, author, live, id, nickname, std::static_pointer_cast<PreparedBitchatVoice>(file), false,
                true);
            (void)co_await recording;
        }
    };
    try {
        QCoro::Task<void> publishing = self->m_transport->publishBitchatPublic(live, record);
        co_await std::move(publishing);
    } catch (...) {
        // A history refusal because the send stopped being live is the
        // send's retirement; any other refusal speaks for itself.
        if (!live()) throw StateError(texts.retired);
        throw;
    }

    requireLive();
    // The scope was current before publishing, but that step suspends, so it is asked again before
    // the frame enters the cache.
    if (!prepared.scope->current() || !self->m_publicMessages->rememberSent(prepared)) {
        throw StateError(texts.publicationRetired);
    }
    // A send that lapses while the frame enters the cache skips the write, and requireLive() below
    // reports it. The same call reports a lapse during the write.
    if (live()) {
        QCoro::Task<void> writing = radio->parts().writePublic(prepared.frame, live);
        co_await std::move(writing);
    }
    requireLive();
}

// Asks the conditions before and after the reading, since either the binding or the image
// permission may go during the wait. A count of zero or less is reported like a retired send, so a
// caller that gets a value has a positive one.
QCoro::Task<std::int64_t> BitchatRoomSending::readFrameBytes(std::shared_ptr<BitchatRoomRadio> radio, bool image) {
    const std::shared_ptr<BitchatRoomSending> self = shared_from_this();
    const char* retired = image ? kImage.retired : kVoice.retired;
    const auto conditions = [&] {
        return (!image || self->m_host.canUseImages()) && self->m_host.ownsRadio(radio) && radio->canWrite();
    };
    if (!conditions()) throw StateError(retired);
    QCoro::Task<std::int64_t> reading = radio->parts().readVoiceFrameBytes();
    const std::int64_t bytes = co_await std::move(reading);
    if (!conditions() || bytes <= 0) throw StateError(retired);
    co_return bytes;
}

// Gives a predicate for image work tied to this binding. It is callable in every case: without a
// binding or the permission it is a constant false.
std::function<bool()> BitchatRoomSending::captureImagePurpose(std::shared_ptr<BitchatRoomRadio> radio) {
    if (!radio || !m_host.canUseImages()) return [] { return false; };
    const auto owns = m_host.ownsRadio;
    const auto canUseImages = m_host.canUseImages;
    const std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
    auto action = std::make_shared<SocialProfileAction>([weakRadio, owns, canUseImages] {
        const auto binding = weakRadio.lock();
        // The permission is asked again at the end because the host's ownership and write checks
        // run in between and may change it.
        return canUseImages() && binding && owns(binding) && binding->canWrite() && canUseImages();
    });
    return [action] { return action->current(); };
}

}  // namespace ulvox::bitchat
