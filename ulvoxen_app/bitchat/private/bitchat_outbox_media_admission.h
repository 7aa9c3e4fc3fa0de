// The image and voice side of a private Bitchat outbox. Each picture or
// voice note travels as one private file part: prepared by a screen for a
// purpose captured here, checked against the link's media budget, held as
// a draft while it is admitted (the file and its row are stored together),
// queued and written by the flush. A sent part is retried by identifier,
// a failed admission retried or cancelled. Images go only while the
// account may use them; both go only to a peer whose current peer state
// takes private files (0x100), and a new peer state ends every purpose and
// operation captured under the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"

namespace ulvox::bitchat {

// The messages of one media kind.
struct BitchatMediaTexts {
    const char* acceptedUnavailable;
    const char* budgetReadRetired;
    const char* preparedRetired;
    const char* personaUnavailable;
    const char* admissionRetired;
    const char* ticketRetired;
    const char* unavailable;
    const char* retryRetired;
    const char* retryUnavailable;
    const char* draftUnavailable;
    const char* cancellationRetired;

    static const BitchatMediaTexts& of(BitchatStoredKind kind);
};

class BitchatOutboxMediaAdmission {
public:
    static constexpr const char* kAdmissionOwned = "Original private image admission still owned";
    static constexpr const char* kOtherPhotoDraft = "Resolve original photo draft first";
    static constexpr const char* kImagePreparedRetired = "Original prepared private image retired";

    // Answers false for good once the outbox, its binding, the acceptance or
    // the peer state it was captured under changed; false at once when no
    // file can go now.
    static std::function<bool()> capturePurpose(const std::shared_ptr<BitchatOutboxCore>& core,
                                                BitchatStoredKind kind);
    // The write size of the bound link, for an early budget check.
    static SharedResult<std::int64_t> readFrameBytes(const std::shared_ptr<BitchatOutboxCore>& core,
                                                     BitchatStoredKind kind);
    // Sends the picture, or retries the admission of its waiting draft.
    static SharedResult<void> admitImage(const std::shared_ptr<BitchatOutboxCore>& core,
                                         std::shared_ptr<PreparedBitchatImage> image,
                                         std::shared_ptr<SocialProfileAction> action);

    // Run as the outbox's exclusive operation.
    static QCoro::Task<void> send(std::shared_ptr<BitchatOutboxCore> core, std::shared_ptr<PreparedBitchatFile> file,
                                  std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<void> retry(std::shared_ptr<BitchatOutboxCore> core, std::string messageId,
                                   std::shared_ptr<SocialProfileAction> action, BitchatStoredKind kind);
    static QCoro::Task<void> retryAdmission(std::shared_ptr<BitchatOutboxCore> core,
                                            std::shared_ptr<SocialProfileAction> action, BitchatStoredKind kind);
    static QCoro::Task<void> cancelDraft(std::shared_ptr<BitchatOutboxCore> core,
                                         std::shared_ptr<SocialProfileAction> action, BitchatStoredKind kind);

private:
    struct Accepted;

    static Accepted accepted(BitchatOutboxCore& core, BitchatStoredKind kind);
    // The stable media identifier of the packet between the two ends of the
    // bound channel; BitchatHistoryConflict when it has none.
    static std::string mediaId(BitchatOutboxCore& core, const BitchatOutboxBinding& binding,
                               const BitchatFilePacket& packet, BitchatStoredKind kind);
    static QCoro::Task<void> admit(std::shared_ptr<BitchatOutboxCore> core, std::shared_ptr<const void> draft,
                                   std::shared_ptr<SocialProfileAction> action, BitchatStoredKind kind,
                                   std::function<bool()> initial);
    static QCoro::Task<void> runAdmitImage(std::shared_ptr<BitchatOutboxCore> core,
                                           std::shared_ptr<PreparedBitchatImage> image,
                                           std::shared_ptr<SocialProfileAction> action,
                                           std::shared_ptr<const void> owner,
                                           std::shared_ptr<const BitchatPrivateImageDraft> remembered,
                                           std::function<bool()> check);
};

}  // namespace ulvox::bitchat
