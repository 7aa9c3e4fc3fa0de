// ContactRecordings: the companion of the transport service that records a
// contact during an in-person pairing. The session asks for it once both
// users consented and the identities were exchanged: the recording is
// staged in the discovery identity, a pending contact confirmation is shown
// for an outgoing request, both sides confirm to each other, and the
// recorded contact is bound (or, for an accepted identity change, the
// contact is replaced). Whatever happens, the staged recording is retired;
// a failure goes back to the session, which closes.
//
// It also answers the introduction status shown beside a contact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class ContactState;
struct ContactIdentityChange;

namespace transport {

// The session being recorded, as the recording reads and drives it. The
// transport service adapts its secure sessions to it; every step that
// touches the discovery identity or the contact book goes through it.
class RecordingSession {
public:
    virtual ~RecordingSession() = default;

    // The id of the peer's identity profile.
    virtual std::string contactId() const = 0;
    virtual std::string connectionId() const = 0;
    // The session's identity, for the declined sessions.
    virtual const void* key() const = 0;
    // The peer confirmed the recording, the session can still record, and
    // both sides verified the code.
    virtual bool inPersonCodeApproved() const = 0;

    // Stages the recording in the discovery identity.
    virtual QCoro::Task<void> stage(bool allowTemporary, std::function<bool()> current) = 0;
    // Sends this side's confirmation and waits for the peer's.
    virtual QCoro::Task<void> confirm(std::function<bool()> current) = 0;
    // Binds the recorded contact, verified when the recorded code was
    // approved.
    virtual QCoro::Task<void> bind(bool inPerson, std::optional<ProtocolTime> consentGestureAt,
                                   std::function<bool()> current) = 0;
    // Replaces the contact's identity for an accepted change before the
    // session connects.
    virtual QCoro::Task<void> replace(std::shared_ptr<ContactIdentityChange> change, bool verified,
                                      std::optional<ProtocolTime> consentGestureAt, std::function<bool()> current) = 0;
    virtual QCoro::Task<void> retire() = 0;
};

// What `admitContactRecording` is given besides the session.
struct ContactRecordingRequest {
    std::optional<ProtocolTime> consentGestureAt;
    std::shared_ptr<ContactIdentityChange> identityChange;
    bool inPerson = false;
    // The captured presentation check; empty when none was captured.
    std::function<bool()> presentation;
    // The mesh alias or endpoint id the pairing request is stored under.
    std::string requestKey;
    std::uint64_t contactGeneration = 0;
    std::uint64_t verificationGeneration = 0;
    std::function<bool()> admission;
};

// A pending pairing request as the recording reads it.
struct RecordingPairingRequest {
    std::optional<std::string> deviceId;
    std::string name;
    bool outgoing = false;
    bool wave = false;
};

// What the recording reaches beyond the contact state. Every member starts
// inert: nothing permitted, no request, nothing shown.
struct ContactRecordingHooks {
    std::function<bool(const std::string& id)> blocked = [](const std::string&) { return true; };
    std::function<bool(const void* session)> declined = [](const void*) { return true; };
    std::function<bool()> contactsRestricted = [] { return true; };
    std::function<bool(const std::string& contactId)> contactPermitted = [](const std::string&) { return false; };
    std::function<std::optional<RecordingPairingRequest>(const std::string& key)> pairingRequest =
        [](const std::string&) { return std::optional<RecordingPairingRequest>(); };
    std::function<void(const std::string& contactId, const std::string& deviceId, const std::string& connectionId,
                       const std::string& requestName, std::function<bool()> visible)>
        showContactConfirmation =
            [](const std::string&, const std::string&, const std::string&, const std::string&, std::function<bool()>) {
            };

    // --- the introduction status beside a contact
    std::function<bool(const std::string& contactId)> hasConversationConsent = [](const std::string&) {
        return false;
    };
    // Read to subscribe to introduction changes.
    std::function<std::int64_t()> introductionRevision = [] { return std::int64_t{0}; };
    // Whether the introduction service exists and its policy is current,
    // and its status of the newest introduction that involves the contact.
    std::function<bool()> introductionsCurrent = [] { return false; };
    std::function<std::optional<IntroductionStatus>(const std::string& contactId)> introductionPresentation =
        [](const std::string&) { return std::optional<IntroductionStatus>(); };
};

class ContactRecordings {
public:
    // The state and the hooks must outlive the recordings.
    ContactRecordings(ContactState& state, ContactRecordingHooks& hooks) : m_state(state), m_hooks(hooks) {}

    // Records the session's peer; fails with the step's error, the staged
    // recording retired either way.
    QCoro::Task<void> admitContactRecording(RecordingSession& session, ContactRecordingRequest request);
    std::optional<IntroductionStatus> presentationFor(const std::string& contactId) const;

private:
    QCoro::Task<void> record(RecordingSession& session, const ContactRecordingRequest& request,
                             std::function<bool()> current);

    ContactState& m_state;
    ContactRecordingHooks& m_hooks;
};

}  // namespace transport
}  // namespace ulvox
