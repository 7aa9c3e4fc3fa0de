// The text side of a private Bitchat outbox: a planned text becomes one
// draft of stored parts with fresh identifiers, is admitted into the
// history and the queue under the persona ticket it holds, and is written.
// A failed admission keeps the draft until it is admitted again or
// cancelled; single parts are retried by identifier. Each operation runs
// as the outbox's exclusive operation.
#pragma once

#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"

namespace ulvox::bitchat {

class BitchatOutboxTextAdmission {
public:
    static constexpr const char* kResolveDraft = "Resolve the original private draft first";
    static constexpr const char* kPersonaUnavailable = "Original private persona unavailable";
    static constexpr const char* kAdmissionRetired = "Original private admission retired";
    static constexpr const char* kTicketRetired = "Original private retention ticket retired";
    static constexpr const char* kRetryGesture = "Original private retry gesture retired";
    static constexpr const char* kPartUnavailable = "Original private text part unavailable";
    static constexpr const char* kRetryUnavailable = "Original private retry unavailable";
    static constexpr const char* kRetryRetired = "Original private retry retired";
    static constexpr const char* kDraftUnavailable = "Original private draft unavailable";
    static constexpr const char* kCancellationRetired = "Original draft cancellation retired";
    static constexpr std::size_t kMaxParts = 100;
    static constexpr std::size_t kIdBytes = 18;

    static QCoro::Task<void> send(std::shared_ptr<BitchatOutboxCore> core, BitchatTextPlan plan,
                                  std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<void> retry(std::shared_ptr<BitchatOutboxCore> core, std::string messageId,
                                   std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<void> retryAdmission(std::shared_ptr<BitchatOutboxCore> core,
                                            std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<void> cancelDraft(std::shared_ptr<BitchatOutboxCore> core,
                                         std::shared_ptr<SocialProfileAction> action);

private:
    static QCoro::Task<void> admit(std::shared_ptr<BitchatOutboxCore> core,
                                   std::shared_ptr<const BitchatPrivateDraft> draft,
                                   std::shared_ptr<SocialProfileAction> action);
};

}  // namespace ulvox::bitchat
