// PrivateTransmission: the step that hands one stored outgoing message (a
// text or a control message: SOS, SOS update, arrival check-in,
// notification answer) to the transport as a chat envelope. It decides
// whether the message may still go, whether a road exists, how long a mesh
// copy may live; marks it sent, or keeps it pending for retry when the send
// fails, or fails it when it may no longer go. One transmission per message
// runs at a time. It also admits control messages and resumes a peer's
// pending messages after a reconnection, in order of urgency.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class PrivateTexts;

// The kind of a control message is chosen by the flags, tested in the
// order notification, sosUpdate, sos; none of them is an arrival check-in.
struct PrivateControlOptions {
    std::optional<ProtocolTime> activityAt;
    AdmissionCheck canAdmit;
    bool notification = false;
    bool retryFailed = false;
    bool sos = false;
    bool sosUpdate = false;
};

class PrivateTransmission {
public:
    static constexpr const char* kInvalidControl = "Invalid private control message";
    static constexpr const char* kSosUnavailable = "Original private SOS unavailable";
    static constexpr const char* kAdmissionDisappeared = "Private admission disappeared";
    static constexpr const char* kConflictingControl = "Conflicting private control message";
    static constexpr const char* kControlNotQueued = "Private control message could not enter the outbox";

    explicit PrivateTransmission(PrivateTexts& texts) : m_texts(texts) {}

    // The message after the attempt; a failed send keeps it pending and is
    // never raised.
    QCoro::Task<Message> transmit(Message message, std::function<void()> onInternetSizeLimit = {});
    QCoro::Task<Message> queueControl(Message message, PrivateControlOptions options = {});
    QCoro::Task<void> resumeAfterSessionLoss(std::string peer, bool consentOnly = false);
    QCoro::Task<void> resumePendingMessages(std::string peer, bool consentOnly = false, bool pendingOnly = false);

private:
    QCoro::Task<Message> attempt(Message message, std::function<void()> onInternetSizeLimit,
                                 std::function<bool()> continuity);
    QCoro::Task<Message> retainForRetry(Message message, std::string failure);
    void checkControlForm(const Message& message, const PrivateControlOptions& options) const;

    PrivateTexts& m_texts;
};

}  // namespace ulvox
