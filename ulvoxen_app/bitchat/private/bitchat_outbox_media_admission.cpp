/*
 * Takes voice notes and images from a prepared file to the outbox queue. send() checks the peer
 * and the persona and parks the file as a draft; admit() writes it to the history, reads it back
 * and only then turns the draft into a queue entry, after which a flush follows. A draft whose
 * admission failed stays and blocks further sends until retryAdmission() or cancelDraft() resolves
 * it, while retry() queues a stored message again. admitImage() waits its turn and picks between
 * sending and resuming. What was captured at the start is tested again after suspensions.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_media_admission.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_flush.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipts.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_text_admission.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

// The texts are matched by position, so both tables must keep the same order. A swapped pair would
// still compile and report the wrong refusal.
constexpr BitchatMediaTexts kImageTexts{
    "Original accepted private image unavailable",    "Original image budget read retired",
    "Original prepared private image retired",        "Original private image persona unavailable",
    "Original private image admission retired",       "Original private image retention ticket retired",
    "Original private image unavailable",             "Original private image retry retired",
    "Original private image retry unavailable",       "Original private image draft unavailable",
    "Original image cancellation retired",
};
constexpr BitchatMediaTexts kVoiceTexts{
    "Original accepted private voice unavailable",    "Original voice budget read retired",
    "Original prepared private voice retired",        "Original private voice persona unavailable",
    "Original private voice admission retired",       "Original private voice retention ticket retired",
    "Original private voice unavailable",             "Original private voice retry retired",
    "Original private voice retry unavailable",       "Original private voice draft unavailable",
    "Original voice cancellation retired",
};

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    // Without this test the unsigned subtraction below would wrap. For "img_1.JPG" and ".jpg" the
    // sizes are 9 and 4, the tail starts at 5 and ".JPG" matches.
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        // The cast is needed because tolower is undefined for negative char values, which bytes
        // outside ASCII can be.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string digestOf(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

std::int64_t storedInteger(const SqlRow& row, const char* column) {
    // NULL reads as -1, so a missing attempt count is not mistaken for 0.
    return row.get(column).optionalInteger().value_or(-1);
}

// A check that stays false once it answered false or threw.
std::function<bool()> latching(std::function<bool()> check) {
    // The state is shared because std::function is copied freely: one refusal seen through any
    // copy closes them all.
    auto state = std::make_shared<std::pair<std::function<bool()>, bool>>(std::move(check), true);
    return [state] {
        if (!state->second) return false;
        bool answer = false;
        try {
            answer = state->first();
        } catch (...) {
            answer = false;
        }
        if (!answer) state->second = false;
        return answer;
    };
}

// The outbox's currency without keeping the outbox.
std::function<bool()> outboxCurrent(const std::shared_ptr<BitchatOutboxCore>& core) { return core->currency(); }

}  // namespace

const BitchatMediaTexts& BitchatMediaTexts::of(BitchatStoredKind kind) {
    // Kinds other than image fall to the voice texts.
    return kind == BitchatStoredKind::image ? kImageTexts : kVoiceTexts;
}

// What an operation was allowed under when it began. Holding the binding keeps it alive but not
// current, so users ask the token and peerUnchanged() again after each wait.
struct BitchatOutboxMediaAdmission::Accepted {
    std::shared_ptr<BitchatOutboxBinding> binding;
    std::function<bool()> acceptedToken;
    std::shared_ptr<BitchatPeerChannel> channel;
    std::uint64_t peerState = 0;

    // The channel still reports the very peer state captured.
    bool peerUnchanged() const {
        // The revision is compared, not the capabilities: captured at 4 and now at 5 answers false
        // even if the peer still accepts files.
        return channel->current() && channel->peerState().has_value() && channel->peerStateRevision() == peerState;
    }
};

BitchatOutboxMediaAdmission::Accepted BitchatOutboxMediaAdmission::accepted(BitchatOutboxCore& core,
                                                                          BitchatStoredKind kind) {
    const auto& texts = BitchatMediaTexts::of(kind);
    // A retired outbox says so; an unaccepted conversation is this kind's
    // refusal.
    core.check();
    std::shared_ptr<BitchatOutboxBinding> binding;
    try {
        binding = core.accepted();
    } catch (const StateError&) {
        // accepted() throws the same type for a retired outbox and for an unaccepted conversation.
        // Checking again tells them apart, so a retirement keeps its own text.
        core.check();
        throw StateError(texts.acceptedUnavailable);
    }
    const auto channel = binding->consent()->channel();
    // A peer that has not reported its state yet is refused just like one without the file
    // capability.
    const bool allowed = binding->available() && (kind != BitchatStoredKind::image || core.imageRead()) &&
                         channel->current() && channel->peerState() &&
                         (channel->peerState()->capabilities() & BitchatPeerState::kAcceptsFiles) != 0;
    if (!allowed) throw StateError(texts.acceptedUnavailable);
    // Nothing suspends between the test and this capture, so the revision belongs to the state
    // just tested.
    return Accepted{binding, binding->consent()->captureAccepted(), channel, channel->peerStateRevision()};
}

// The id is derived from the file name, the peer's static key and the local key instead of being
// drawn at random. That lets admit() and retry() compute it again and compare it with the draft or
// the stored message.
std::string BitchatOutboxMediaAdmission::mediaId(BitchatOutboxCore& core, const BitchatOutboxBinding& binding,
                                                 const BitchatFilePacket& packet, BitchatStoredKind kind) {
    const std::string name = packet.fileName().value_or("");
    // Only the extension ignores case: "img_7.JPEG" passes, "IMG_7.jpg" and "holiday.jpg" do not.
    if (kind == BitchatStoredKind::image &&
        !(name.starts_with("img_") && (endsWithIgnoringCase(name, ".jpg") || endsWithIgnoringCase(name, ".jpeg")))) {
        throw BitchatHistoryConflict();
    }
    const auto& channel = binding.consent()->channel();
    if (!channel->current()) throw BitchatHistoryConflict();
    const auto remote = channel->remoteStatic();
    if (!remote) throw BitchatHistoryConflict();
    const auto id = BitchatPrivateMediaIdentity::stableId(packet.fileName(), *remote, core.local->noiseKey);
    if (!id) throw BitchatHistoryConflict();
    return *id;
}

// Does not pass a refusal on as an exception: when the conversation is not accepted now, the
// caller gets a callback that answers false for good.
std::function<bool()> BitchatOutboxMediaAdmission::capturePurpose(const std::shared_ptr<BitchatOutboxCore>& core,
                                                                  BitchatStoredKind kind) {
    std::optional<Accepted> held;
    try {
        held = accepted(*core, kind);
    } catch (...) {
        return [] { return false; };
    }
    std::weak_ptr<BitchatOutboxCore> weak = core;
    const bool image = kind == BitchatStoredKind::image;
    auto token = std::make_shared<SocialProfileAction>([weak, held = *held, image] {
        const auto outbox = weak.lock();
        // The binding is compared by identity, so a new binding to the same peer ends the purpose
        // too. The binding's currency is asked once more at the end because the calls in between
        // may have retired it.
        return outbox && outbox->current() && outbox->binding == held.binding && held.binding->available() &&
               (!image || outbox->imageRead()) && held.acceptedToken() && held.peerUnchanged() &&
               held.binding->current();
    });
    return [token] { return token->current(); };
}

SharedResult<std::int64_t> BitchatOutboxMediaAdmission::readFrameBytes(const std::shared_ptr<BitchatOutboxCore>& core,
                                                                       BitchatStoredKind kind) {
    std::function<QCoro::Task<std::int64_t>()> action = [core, kind]() -> QCoro::Task<std::int64_t> {
        const auto held = accepted(*core, kind);
        auto reading = held.binding->route().readFrameBytes();
        const std::int64_t frameBytes = co_await std::move(reading);
        // The size belongs to the link it was read from. If the binding, the acceptance or the
        // peer state changed during the read, the number is thrown away instead of being applied
        // to another route.
        const bool still = held.binding->current() && (kind != BitchatStoredKind::image || core->imageRead()) &&
                           held.acceptedToken() && held.peerUnchanged();
        if (!still) throw StateError(BitchatMediaTexts::of(kind).budgetReadRetired);
        co_return frameBytes;
    };
    return core->job<std::int64_t>(std::move(action));
}

// Puts the draft in place and then admits and flushes it. Once the draft is set, a failure leaves
// it there, since only a successful admission or a cancellation clears it.
QCoro::Task<void> BitchatOutboxMediaAdmission::send(std::shared_ptr<BitchatOutboxCore> core,
                                                    std::shared_ptr<PreparedBitchatFile> file,
                                                    std::shared_ptr<SocialProfileAction> action) {
    const BitchatStoredKind kind =
        file->kind() == BitchatMediaKind::image ? BitchatStoredKind::image : BitchatStoredKind::voice;
    const auto& texts = BitchatMediaTexts::of(kind);
    const auto readying = core->ready();
    co_await readying;
    // claim() comes last, so a send refused because of a waiting draft leaves the action
    // unclaimed.
    if (core->anyDraft() || !action || !action->claim()) throw StateError(BitchatOutboxTextAdmission::kResolveDraft);
    const auto held = accepted(*core, kind);
    if (!file->current() || !action->current()) throw StateError(texts.preparedRetired);
    const BitchatFilePacket packet = file->packet();
    const std::string id = mediaId(*core, *held.binding, packet, kind);
    const auto part = BitchatOutboxPart::file(id, file->fileName(), digestOf(packet.content()),
                                              static_cast<std::int64_t>(packet.content().size()), kind);
    auto sizing = held.binding->route().readFrameBytes();
    const std::int64_t frameBytes = co_await std::move(sizing);
    const auto currency = outboxCurrent(core);
    const bool image = kind == BitchatStoredKind::image;
    // Handed on to admit() as its initial condition, so the file and the action that started the
    // send also bind its admission.
    const std::function<bool()> wanted = [core, file, held, action, currency, image] {
        return file->current() && held.binding->current() && (!image || core->imageRead()) && held.acceptedToken() &&
               action->current() && held.peerUnchanged() && currency();
    };
    // Reading the link size suspended, so what was captured before it has to be confirmed before a
    // draft is made.
    if (!wanted()) throw StateError(texts.preparedRetired);
    part.requireBudget(frameBytes);
    auto ticket = core->cycle->preparePrivateOutgoing();
    // The cycle may have moved to another persona generation; a draft made now would then belong
    // to the wrong one.
    if (!ticket || core->cycle->active() != core->generation) throw StateError(texts.personaUnavailable);
    std::shared_ptr<const void> draft;
    if (image) {
        auto made = std::make_shared<BitchatPrivateImageDraft>(BitchatPrivateImageDraft{
            part, std::move(ticket), std::static_pointer_cast<PreparedBitchatImage>(file)->captureData()});
        core->imageDraft = made;
        draft = made;
    } else {
        auto made = std::make_shared<BitchatPrivateVoiceDraft>(BitchatPrivateVoiceDraft{packet, part, std::move(ticket)});
        core->voiceDraft = made;
        draft = made;
    }
    // Announced before the admission starts, so the waiting draft can be shown while the history
    // is written.
    core->changed();
    auto admitting = admit(core, draft, action, kind, wanted);
    co_await std::move(admitting);
    auto flushing = BitchatOutboxFlush::flush(core);
    co_await std::move(flushing);
}

// Moves one draft into the queue. On success the draft is cleared and the entry queued together;
// on failure the draft remains for another try. An empty initial means that no condition from the
// original send applies.
QCoro::Task<void> BitchatOutboxMediaAdmission::admit(std::shared_ptr<BitchatOutboxCore> core,
                                                     std::shared_ptr<const void> draft,
                                                     std::shared_ptr<SocialProfileAction> action,
                                                     BitchatStoredKind kind, std::function<bool()> initial) {
    const auto& texts = BitchatMediaTexts::of(kind);
    const bool image = kind == BitchatStoredKind::image;
    std::shared_ptr<PreparedBitchatFile> prepared;
    try {
        const auto held = accepted(*core, kind);
        // Read again instead of being passed in, because a resumed admission may run over another
        // link than the one the draft was made for.
        auto sizing = held.binding->route().readFrameBytes();
        const std::int64_t frameBytes = co_await std::move(sizing);
        const auto currency = outboxCurrent(core);
        std::weak_ptr<BitchatOutboxCore> weak = core;
        // Latched because the history calls receive this check as well: once it has refused, a
        // condition that recovers must not let later steps continue. The draft is compared by
        // identity, so a replaced draft ends the admission even with equal content.
        const std::function<bool()> admissible = latching([weak, draft, held, action, initial, currency, image] {
            const auto outbox = weak.lock();
            if (!outbox || !currency()) return false;
            const std::shared_ptr<const void> present = image ? std::shared_ptr<const void>(outbox->imageDraft)
                                                              : std::shared_ptr<const void>(outbox->voiceDraft);
            return present == draft && held.binding->current() && (!image || outbox->imageRead()) &&
                   held.acceptedToken() && (!initial || initial()) && action->current() && held.peerUnchanged() &&
                   held.binding->available() && (!image || outbox->imageRead()) && currency();
        });
        const auto check = [&admissible, &texts] {
            if (!admissible()) throw StateError(texts.admissionRetired);
        };
        check();
        // Holds the draft itself, since the core's member may be reset while this coroutine waits.
        const auto imageDraft = image ? core->imageDraft : nullptr;
        const auto voiceDraft = image ? nullptr : core->voiceDraft;
        const BitchatOutboxPart part = image ? imageDraft->part : voiceDraft->part;
        const auto ticket = image ? imageDraft->ticket : voiceDraft->ticket;
        part.requireBudget(frameBytes);
        auto reconciling = BitchatOutboxFlush::reconcile(core);
        co_await std::move(reconciling);
        check();
        if (image) {
            prepared = imageDraft->data.borrow(admissible);
        } else {
            // A voice draft keeps only its packet, so the note is prepared anew under the present
            // check. An image is borrowed from the data its draft kept.
            auto source = std::make_shared<NamedMemoryFile>(
                Bytes(voiceDraft->packet.content().begin(), voiceDraft->packet.content().end()), part.fileName);
            auto preparing =
                PreparedBitchatVoice::prepare(admissible, part.fileName, core->voiceMedia, std::move(source));
            prepared = co_await std::move(preparing);
        }
        check();
        const BitchatFilePacket packet = prepared->packet();
        // Preparing again must give exactly what the draft described. Other bytes or another id
        // would store content under a part that does not match it, so any difference is a
        // conflict.
        if (static_cast<std::int64_t>(prepared->bytes().size()) != part.byteLength ||
            digestOf(prepared->bytes()) != part.digest ||
            mediaId(*core, *held.binding, packet, kind) != part.messageId) {
            throw BitchatHistoryConflict();
        }
        if (image) {
            auto recording = BitchatImageHistory::recordPrivateImage(
                *core->m_history, admissible, part.messageId, std::static_pointer_cast<PreparedBitchatImage>(prepared),
                core->remoteNoise, true);
            co_await recording;
        } else {
            auto recording = BitchatMediaHistory::recordPrivateVoice(
                *core->m_history, admissible, part.messageId, core->remoteNoise, true,
                std::static_pointer_cast<PreparedBitchatVoice>(prepared));
            co_await recording;
        }
        check();
        // The stored row is read back instead of trusting the write. It must be queued with 0
        // attempts; a count of 1, or a state of sent, shows a message already under way and not a
        // fresh admission.
        auto reading = core->m_history->privatePart(admissible, part.messageId, core->remoteNoise, true);
        const auto row = co_await reading;
        check();
        if (!row || !part.matches(*row) || storedInteger(*row, "attempts") != 0 ||
            storedInteger(*row, "state") != storedValue(BitchatStoredState::queued)) {
            throw BitchatHistoryConflict();
        }
        // The content is not used here. Reading it proves that the stored copy can be loaded
        // before the draft, which holds the other copy, is given up.
        auto readingFile = BitchatOutboxReceipts::readQueuedFile(core, part, admissible);
        (void)co_await std::move(readingFile);
        check();
        // From the check above to the reset of the draft nothing suspends, so other code on the
        // event loop sees either the draft or the queued part without a gap between them.
        if (!core->cycle->committedPrivateOutgoing(ticket)) throw StateError(texts.ticketRetired);
        auto entry = std::make_shared<BitchatQueuedPart>();
        entry->part = part;
        core->queue.put(std::move(entry));
        if (image) {
            core->imageDraft.reset();
        } else {
            core->voiceDraft.reset();
        }
        // A fresh allocation serves as a new identity; its value means nothing.
        core->admissionMark = std::make_shared<int>(0);
        core->changed();
        prepared->retire();
    } catch (...) {
        core->changed();
        // Ends the use of the prepared file on the failure path too. It can still be null when the
        // failure came before the preparation.
        if (prepared) prepared->retire();
        throw;
    }
}

// Sends a stored message again. The part is rebuilt from the history, so this also works when the
// queue no longer holds an entry for it.
QCoro::Task<void> BitchatOutboxMediaAdmission::retry(std::shared_ptr<BitchatOutboxCore> core, std::string messageId,
                                                     std::shared_ptr<SocialProfileAction> action,
                                                     BitchatStoredKind kind) {
    const auto& texts = BitchatMediaTexts::of(kind);
    const bool image = kind == BitchatStoredKind::image;
    const auto readying = core->ready();
    co_await readying;
    if (core->anyDraft() || !action || !action->claim()) throw StateError(BitchatOutboxTextAdmission::kResolveDraft);
    const auto held = accepted(*core, kind);
    const auto currency = outboxCurrent(core);
    const std::function<bool()> wanted = [core, held, action, currency, image] {
        return held.binding->current() && (!image || core->imageRead()) && held.acceptedToken() &&
               action->current() && held.peerUnchanged() && currency();
    };
    auto reading = core->m_history->privatePart(wanted, messageId, core->remoteNoise, true);
    const auto row = co_await reading;
    // The stored type must match the requested kind, so a voice retry cannot pick up an image's
    // id.
    if (!row || storedInteger(*row, "message_type") != storedValue(kind)) throw StateError(texts.unavailable);
    const auto key = BitchatMediaKey::forPrivate(messageId, core->remoteNoise, true, core->persona());
    std::string fileName;
    std::string digest;
    Bytes bytes;
    bool found = false;
    if (image) {
        auto readingImage = BitchatImageHistory::readImage(*core->m_history, key, wanted);
        const auto stored = co_await readingImage;
        if (stored) {
            found = true;
            fileName = stored->fileName;
            digest = stored->digest;
            // Copied because the stored result ends with this block.
            bytes.assign(stored->clip.bytes().begin(), stored->clip.bytes().end());
        }
    } else {
        auto readingVoice = BitchatMediaHistory::readVoice(*core->m_history, key, wanted);
        const auto stored = co_await readingVoice;
        if (stored) {
            found = true;
            fileName = stored->fileName;
            digest = stored->digest;
            bytes.assign(stored->clip.bytes().begin(), stored->clip.bytes().end());
        }
    }
    // Asked before the missing file is judged: a read cut short because the permission ended
    // reports that, not a conflict.
    if (!wanted()) throw StateError(texts.retryRetired);
    if (!found) throw BitchatHistoryConflict();
    const auto part =
        BitchatOutboxPart::file(messageId, fileName, digest, static_cast<std::int64_t>(bytes.size()), kind);
    // The id depends on the local and the peer's key, so a stored message that these keys do not
    // reproduce is refused instead of being sent under a foreign id.
    if (mediaId(*core, *held.binding, BitchatFilePacket::local(bytes, fileName, part.mimeType()), kind) != messageId) {
        throw BitchatHistoryConflict();
    }
    auto sizing = held.binding->route().readFrameBytes();
    const std::int64_t frameBytes = co_await std::move(sizing);
    if (!wanted()) throw StateError(texts.retryRetired);
    part.requireBudget(frameBytes);
    const auto state = storedInteger(*row, "state");
    // The flush sends only rows that are queued or sent. A failed row, or one completed without
    // retry, therefore has to be put back in the history first, while a queued or sent row needs
    // only its entry in memory.
    if (state == storedValue(BitchatStoredState::failed) || state == storedValue(BitchatStoredState::sentWithoutRetry)) {
        auto requeueing = core->m_history->retry(wanted, messageId, core->remoteNoise, kind);
        const bool requeued = co_await requeueing;
        if (!requeued) throw StateError(texts.retryUnavailable);
    } else if (state != storedValue(BitchatStoredState::queued) && state != storedValue(BitchatStoredState::sent)) {
        // In any other state there is nothing to send again, and the call ends without an error.
        co_return;
    }
    if (!wanted()) throw StateError(texts.retryRetired);
    auto entry = core->queue.find(messageId);
    if (!entry) {
        entry = std::make_shared<BitchatQueuedPart>();
        entry->part = part;
    }
    // Both changes are needed. With the old token the flush would skip the entry on the same
    // route, and without manualRetry a file already written to a peer that does not retry would be
    // held back.
    entry->dispatchToken.reset();
    entry->manualRetry = true;
    core->queue.put(entry);
    auto flushing = BitchatOutboxFlush::flush(core);
    co_await std::move(flushing);
}

QCoro::Task<void> BitchatOutboxMediaAdmission::retryAdmission(std::shared_ptr<BitchatOutboxCore> core,
                                                              std::shared_ptr<SocialProfileAction> action,
                                                              BitchatStoredKind kind) {
    const auto readying = core->ready();
    co_await readying;
    const std::shared_ptr<const void> draft = kind == BitchatStoredKind::image
                                                  ? std::shared_ptr<const void>(core->imageDraft)
                                                  : std::shared_ptr<const void>(core->voiceDraft);
    if (!draft || !action || !action->claim()) throw StateError(BitchatMediaTexts::of(kind).draftUnavailable);
    // No initial condition is passed: the file and action of the first send may be long gone, and
    // the draft holds what is needed. The new action takes their place.
    auto admitting = admit(core, draft, action, kind, nullptr);
    co_await std::move(admitting);
    auto flushing = BitchatOutboxFlush::flush(core);
    co_await std::move(flushing);
}

// Asks for neither an accepted conversation nor a reachable peer, so a draft can be dropped while
// the route is away.
QCoro::Task<void> BitchatOutboxMediaAdmission::cancelDraft(std::shared_ptr<BitchatOutboxCore> core,
                                                           std::shared_ptr<SocialProfileAction> action,
                                                           BitchatStoredKind kind) {
    const auto& texts = BitchatMediaTexts::of(kind);
    const bool image = kind == BitchatStoredKind::image;
    const auto readying = core->ready();
    co_await readying;
    const std::shared_ptr<const void> draft =
        image ? std::shared_ptr<const void>(core->imageDraft) : std::shared_ptr<const void>(core->voiceDraft);
    if (!draft || !action || !action->claim()) throw StateError(texts.draftUnavailable);
    const BitchatOutboxPart part = image ? core->imageDraft->part : core->voiceDraft->part;
    std::weak_ptr<BitchatOutboxCore> weak = core;
    // Tied to this very draft: if it was admitted or replaced meanwhile, the cancellation no
    // longer applies to it.
    const BitchatHistoryPurpose permitted = [weak, draft, action, image] {
        const auto outbox = weak.lock();
        if (!outbox || !outbox->current()) return false;
        const std::shared_ptr<const void> present =
            image ? std::shared_ptr<const void>(outbox->imageDraft) : std::shared_ptr<const void>(outbox->voiceDraft);
        return present == draft && action->current() && outbox->current();
    };
    try {
        // The history goes first, since an admission that failed late may already have written its
        // row. The draft is forgotten only afterwards, so a failed cancellation can be tried
        // again.
        if (image) {
            auto cancelling = BitchatMediaHistory::cancelUnsentImage(*core->m_history, permitted, part.digest,
                                                                     part.fileName, part.messageId, core->remoteNoise);
            co_await cancelling;
        } else {
            auto cancelling = BitchatMediaHistory::cancelUnsentVoice(*core->m_history, permitted, part.digest,
                                                                     part.fileName, part.messageId, core->remoteNoise);
            co_await cancelling;
        }
        if (!permitted()) throw StateError(texts.cancellationRetired);
        if (image) {
            core->imageDraft.reset();
        } else {
            core->voiceDraft.reset();
        }
        core->changed();
    } catch (...) {
        core->changed();
        throw;
    }
}

// This part runs during the call itself, so the ownership, the draft and the purpose are fixed at
// the moment of the request and not when its turn comes. A second image is refused while one is
// waiting or running.
SharedResult<void> BitchatOutboxMediaAdmission::admitImage(const std::shared_ptr<BitchatOutboxCore>& core,
                                                           std::shared_ptr<PreparedBitchatImage> image,
                                                           std::shared_ptr<SocialProfileAction> action) {
    if (core->imageAdmissionOwner) return SharedResult<void>::failed(StateError(kAdmissionOwned));
    auto owner = std::make_shared<int>(0);
    core->imageAdmissionOwner = owner;
    const auto remembered = core->imageDraft;
    const auto purpose = capturePurpose(core, BitchatStoredKind::image);
    std::weak_ptr<BitchatOutboxCore> weak = core;
    std::shared_ptr<const void> ownerToken = owner;
    // A null action or image makes the check false, so it ends as an ordinary refusal. A draft
    // that appears or vanishes during the wait does the same.
    const std::function<bool()> check = [weak, ownerToken, remembered, action, image, purpose] {
        const auto outbox = weak.lock();
        return outbox && outbox->imageAdmissionOwner == ownerToken && outbox->imageDraft == remembered && action &&
               action->current() && image && image->current() && purpose();
    };
    std::function<QCoro::Task<void>()> body = [core, image, action, ownerToken, remembered, check] {
        return runAdmitImage(core, image, action, ownerToken, remembered, check);
    };
    auto running = core->job<void>(std::move(body));
    SharedResult<void> result;
    // A separate task frees the ownership on success and failure alike, including when the job is
    // refused at once. It does so before the result settles, so the caller may admit the next
    // image right away.
    core->start(
        [core, running, result, ownerToken]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await running;
            } catch (...) {
                error = std::current_exception();
            }
            if (core->imageAdmissionOwner == ownerToken) core->imageAdmissionOwner.reset();
            if (error) {
                result.fail(error);
            } else {
                result.complete();
            }
        },
        "bitchat outbox image admission");
    return result;
}

QCoro::Task<void> BitchatOutboxMediaAdmission::runAdmitImage(
    std::shared_ptr<BitchatOutboxCore> core, std::shared_ptr<PreparedBitchatImage> image,
    std::shared_ptr<SocialProfileAction> action, std::shared_ptr<const void>,
    std::shared_ptr<const BitchatPrivateImageDraft> remembered, std::function<bool()> check) {
    if (!check()) throw StateError(kImagePreparedRetired);
    // A loop and not a single wait, because another waiter may wake first and claim the slot
    // again.
    while (core->exclusiveOperation) {
        // Copied because the core clears its own handle before this result settles.
        const SharedResult<void> running = *core->exclusiveOperation;
        try {
            co_await running;
        } catch (...) {
            // That operation's caller sees its failure.
        }
        if (!check()) throw StateError(kImagePreparedRetired);
    }
    if (!check()) throw StateError(kImagePreparedRetired);
    // Nothing suspends between the last check and the claim, so no other exclusive operation can
    // slip in. A running bind is not waited for; exclusive() then fails with kStillOwned.
    SharedResult<void> operation;
    if (!remembered) {
        std::shared_ptr<PreparedBitchatFile> file = image;
        // Name, length and digest decide. Without a draft the image is sent anew, and the same
        // photo resumes its draft. Another photo is refused, even one with the same name but
        // different bytes, so the waiting draft is not silently replaced.
        operation = core->exclusive([core, file, action] { return send(core, file, action); });
    } else if (remembered->data.fileName == image->fileName() &&
               remembered->part.byteLength == static_cast<std::int64_t>(image->bytes().size()) &&
               remembered->part.digest == digestOf(image->bytes())) {
        operation = core->exclusive(
            [core, action] { return retryAdmission(core, action, BitchatStoredKind::image); });
    } else {
        throw StateError(kOtherPhotoDraft);
    }
    co_await operation;
}

}  // namespace ulvox::bitchat
