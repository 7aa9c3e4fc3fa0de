// BitchatPrivateOutbox: the sending side of one private Bitchat
// conversation, the local persona of one persona generation talking to one
// peer named by its Noise fingerprint. It admits planned texts (as numbered
// parts), images and voice notes into the history and an in-memory queue,
// keeps at most one draft that waits for admission, writes the queue
// through the route the private runtime binds it to, and settles each part
// by the peer's delivered and read receipts.
//
// The outbox is current while the Bitchat history it was made under still
// stands (no erasure since), the account may read Bitchat, its owner still
// owns it, the room is current, its persona generation is live with the
// same snapshot and the peer is not blocked; the first false answer retires
// it for good and every operation then fails with "Original private outbox
// retired". One outgoing operation (send, retry, flush and the media
// operations) runs at a time and none while a bind runs; a flush asked for
// meanwhile joins the running operation, anything else fails with
// "Original outgoing operation still owned".
//
// All calls run on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_binding.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"

namespace ulvox::bitchat {

class BitchatPrivateOutbox {
public:
    static constexpr const char* kBindingOwned = "Original outbox binding still owned";
    static constexpr const char* kBindingMismatch = "Original outbox Noise binding mismatch";

    // StateError "No original local history context" when the room has no
    // history; ArgumentError "Private outbox requires its original
    // account/keys" unless the room belongs to the mode's account and
    // database, the generation is the cycle's active one with a snapshot
    // and the fingerprint is 64 lower-case hexadecimal digits.
    static std::shared_ptr<BitchatPrivateOutbox> create(BitchatPrivateOutboxSetup setup);
    ~BitchatPrivateOutbox();
    BitchatPrivateOutbox(const BitchatPrivateOutbox&) = delete;
    BitchatPrivateOutbox& operator=(const BitchatPrivateOutbox&) = delete;

    bool current() { return m_core->current(); }
    void retire() { m_core->retire(); }
    const std::string& remoteNoise() const { return m_core->remoteNoise; }
    const std::shared_ptr<BitchatOutboxRoom>& room() const { return m_core->room; }
    const std::shared_ptr<const BitchatPersonaSnapshot>& snapshot() const { return m_core->local; }
    BitchatHistoryStore& history() const { return *m_core->m_history; }

    SharedResult<void> ready() { return m_core->ready(); }
    // Replaces the binding with one to the consent's channel once the
    // running operation has ended; the queue survives it. StateError
    // kBindingOwned while another bind runs or once retired; ArgumentError
    // kBindingMismatch for a consent of another account, persona or peer,
    // or one that is not current.
    SharedResult<void> bind(BitchatOutboxRoute route);
    SharedResult<void> flush();
    // The operations of the conversation page; each claims its action once.
    SharedResult<void> send(BitchatTextPlan plan, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> retry(std::string messageId, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> retryAdmission(std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> cancelDraft(std::shared_ptr<SocialProfileAction> action);
    // Images and voice notes. The purposes answer whether a file prepared
    // now may still go here; the frame reads give the link's write size for
    // an early budget check. admitImage sends the picture, or retries the
    // admission of the waiting draft of the same picture.
    std::function<bool()> captureImagePurpose();
    std::function<bool()> captureVoicePurpose();
    SharedResult<std::int64_t> readImageFrameBytes();
    SharedResult<std::int64_t> readVoiceFrameBytes();
    SharedResult<void> admitImage(std::shared_ptr<PreparedBitchatImage> image,
                                  std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> sendImage(std::shared_ptr<PreparedBitchatImage> image,
                                 std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> sendVoice(std::shared_ptr<PreparedBitchatVoice> voice,
                                 std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> retryImage(std::string messageId, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> retryVoice(std::string messageId, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> retryImageAdmission(std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> retryVoiceAdmission(std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> cancelImageDraft(std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> cancelVoiceDraft(std::shared_ptr<SocialProfileAction> action);

    // Drops the queue and retires every tracker waiting for a receipt; the
    // stored rows stay as they are.
    void revokeQueued();
    // A receipt from the peer's channel; false when nothing took it.
    SharedResult<bool> receiveReceipt(BitchatChannelEvent event, std::function<bool()> permission);
    bool canUseImages();
    // Retires, waits for the running bind and jobs, closes the trackers,
    // the history store and the moderation loan and forgets the queue.
    SharedResult<void> close();

    const std::shared_ptr<const BitchatPrivateDraft>& textDraft() const { return m_core->textDraft; }
    const std::shared_ptr<const BitchatPrivateVoiceDraft>& voiceDraft() const { return m_core->voiceDraft; }
    const std::shared_ptr<const BitchatPrivateImageDraft>& imageDraft() const { return m_core->imageDraft; }
    // Replaced whenever a draft enters the queue, even when the write after
    // it failed.
    const std::shared_ptr<const void>& admissionMark() const { return m_core->admissionMark; }
    std::size_t queued() const { return m_core->queue.size(); }
    std::size_t receiptSlots() const { return m_core->slots.size(); }
    bool closed() const { return m_core->closed; }
    // An outgoing operation or a bind runs: until it ends, anything but a
    // flush fails with "Original outgoing operation still owned".
    bool busy() const { return m_core->exclusiveOperation.has_value() || m_core->bindingInProgress.has_value(); }
    // Completes once the outgoing operation or bind running now has ended,
    // whatever its outcome (at once when none runs): a user's send waits
    // for the flush or bind the runtime started instead of failing.
    SharedResult<void> idle() const;

private:
    explicit BitchatPrivateOutbox(std::shared_ptr<BitchatOutboxCore> core) : m_core(std::move(core)) {}

    // ArgumentError kBindingMismatch.
    static void validateConsent(BitchatOutboxCore& core, const std::shared_ptr<BitchatPrivateConsent>& consent);
    static QCoro::Task<void> finishBind(std::shared_ptr<BitchatOutboxCore> core, BitchatOutboxRoute route,
                                        std::vector<std::shared_ptr<BitchatReceiptSlot>> retiredSlots,
                                        SharedResult<void> pending);
    static QCoro::Task<void> finishClose(std::shared_ptr<BitchatOutboxCore> core, SharedResult<void> pending);

    std::shared_ptr<BitchatOutboxCore> m_core;
};

}  // namespace ulvox::bitchat
