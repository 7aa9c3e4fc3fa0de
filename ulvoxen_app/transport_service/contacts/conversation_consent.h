// ConversationConsent: who may be talked to while unverified. A contact that
// is not verified may be talked to only while its consent holds; when it has
// lapsed, a renewal asks for a new consent over the mesh, carried by a
// pairing invite or pairing. This companion captures the conversation offer
// a first message carries, captures renewals (one-shot), expires what lost
// consent, and answers the predicates the conversation screen reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class ContactState;
class PairingRequests;
class TimerFactory;

using transport::kConversationConsentExpired;

// What the message service keeps of a captured offer: the fingerprint it
// was made for, and the request, which runs on its first call only.
struct CapturedConversationOffer {
    std::string fingerprint;
    std::function<QCoro::Task<bool>()> request;
};

// A renewal: takes a gesture check; runs at most once successfully.
using ConversationRenewal = std::function<QCoro::Task<bool>(std::function<bool()> gestureCurrent)>;

// What decides whether a consent gesture can be recorded on a session.
struct ConsentGestureFacts {
    bool helloAccepted = false;
    bool verificationOnly = false;
    bool codeApprovalRequired = false;
    // A wave band on either side.
    bool waveBand = false;
    bool gatheringPairing = false;
};

class ConversationConsent {
public:
    // An offer's whole time budget.
    static constexpr std::chrono::seconds kOfferBudget{10};

    ConversationConsent(ContactState& state, PairingRequests& requests, TimerFactory& timers, PairingHooks& hooks);
    ~ConversationConsent();
    ConversationConsent(const ConversationConsent&) = delete;
    ConversationConsent& operator=(const ConversationConsent&) = delete;

    std::optional<CapturedConversationOffer> captureConversationOffer(const std::string& deviceId);
    QCoro::Task<bool> requestConversationOffer(std::string deviceId, std::string alias, std::string fingerprint,
                                               std::function<bool()> current,
                                               std::optional<ProtocolTime> consentGestureAt = std::nullopt,
                                               std::function<bool()> gestureCurrent = nullptr);
    std::optional<ConversationRenewal> captureConversationRenewal(const std::string& deviceId);
    // Closes the private mesh and direct sessions of peers without consent.
    void expireConversationConsents();

    bool needsConversationResumption(const std::string& contactId) const;
    bool hasExpiredConversationConsent(const std::string& contactId) const;
    bool waitingForConversationConsent(const std::string& deviceId) const;
    bool conversationResumed(const std::string& contactId) const;
    void markConversationResumed(const SessionHandle& session);

    bool canRecordOrdinaryConsentGesture(const ConsentGestureFacts& session) const;
    std::optional<ProtocolTime> ordinaryConsentGesture(const ConsentGestureFacts& session,
                                                       std::optional<ProtocolTime> at) const;

private:
    bool verified(const std::string& contactId) const;
    bool blockedOrSuppressed(const std::string& id) const;
    std::optional<std::string> contactForAlias(const std::string& alias) const;
    bool markedResumed(const SessionHandle& session) const;
    QCoro::Task<bool> requestOffer(std::string deviceId, std::string alias, std::string fingerprint,
                                   std::function<bool()> current, std::optional<ProtocolTime> consentGestureAt,
                                   std::function<bool()> gestureCurrent);

    ContactState& m_state;
    PairingRequests& m_requests;
    TimerFactory& m_timers;
    PairingHooks& m_hooks;
    // Sessions on which a conversation was resumed; a mark does not keep
    // its session.
    std::vector<std::shared_ptr<const SessionMark>> m_resumedSessions;
    // What captured offers and renewals check before they touch this object.
    std::shared_ptr<const int> m_life = std::make_shared<const int>(0);
    // The closes that expiry starts and does not wait for.
    TaskOwner m_owner;
};

}  // namespace ulvox
