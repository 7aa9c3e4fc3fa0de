// What the SOS sender reaches below it: the records it keeps (two feature
// namespaces of the history database), the device's identities, contacts,
// groups and public area as the transport knows them, the outbox of private
// control messages and the history rows it reads back. The composition
// binds them over the transport, message and database services; tests bind
// fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

struct BeaconSosGrant;
struct BeaconSosScope;

namespace sos {

// One stored record: its id and JSON text, listed oldest update first.
struct StoredSosRecord {
    std::string id;
    std::string data;
};

class SosRecordStore {
public:
    virtual ~SosRecordStore() = default;

    virtual QCoro::Task<std::vector<StoredSosRecord>> list(std::string nameSpace) = 0;
    // Deletions, then upserts, in one transaction.
    virtual QCoro::Task<void> commit(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                                     std::vector<std::string> deletes) = 0;
    // FeatureAdmissionCancelled when `check` answers false before or after
    // the writes; nothing of the commit remains then.
    virtual QCoro::Task<void> commitGuarded(std::string nameSpace,
                                            std::vector<std::pair<std::string, std::string>> upserts,
                                            std::vector<std::string> deletes, AdmissionCheck check) = 0;
};

// A private group as the SOS rules read it.
struct SosGroupView {
    std::string id;
    std::string name;
    std::int64_t epoch = 0;
    bool permitted = false;
    bool accepted = false;
    bool declined = false;
    // The local device identifier is among the joined members, and the
    // roster has a member with it.
    bool selfJoined = false;
    bool selfInRoster = false;
    // Joined members other than this device, and those not blocked.
    std::size_t otherJoined = 0;
    std::size_t otherUnblockedJoined = 0;
};

// A private SOS, SOS update or location update for the outbox.
struct SosControlMessage {
    Message message;
    bool sos = false;
    bool sosUpdate = false;
    // Asked again when the message enters the outbox.
    AdmissionCheck canAdmit;
};

// A group post carrying an SOS or its end.
struct SosGroupPost {
    std::string groupId;
    std::string text;
    ProtocolTime actionTime;
    bool sos = false;
    std::optional<std::string> sosToken;
    std::optional<AuthorUpdate> sosUpdate;
    std::optional<std::string> sosUpdateToken;
    std::optional<SharedLocation> location;
};

// The public copy of an SOS for everyone nearby.
struct SosPublicCopy {
    std::string text;
    std::string alias;
    ProtocolTime created;
    std::string publicId;
    std::string authorName;
    std::optional<SharedLocation> location;
};

class SosSenderHost {
public:
    virtual ~SosSenderHost() = default;

    // --- identities and time
    virtual ProtocolTime now() const = 0;
    // 18 secure random bytes as base64url.
    virtual std::string newToken() = 0;
    // The device identifier the login holds (the local group member id).
    virtual std::string localDeviceId() const = 0;
    // The public id of the transport's own mesh identity.
    virtual std::string ownPublicId() const = 0;
    // Lowercase hex SHA-256 of the group engine's signing public key.
    virtual std::string groupSigningDigest() const = 0;
    virtual std::string authorName() const = 0;
    virtual bool canCommunicate() const = 0;
    // The groups chosen for safety status.
    virtual std::vector<std::string> safetyGroups() const = 0;

    // --- contacts
    virtual bool contactsRestricted() const = 0;
    // The known contacts in the transport's order, as targets.
    virtual std::vector<PrivateTarget> knownContacts() const = 0;
    virtual bool contactBlocked(const std::string& contactId) const = 0;
    virtual bool hasConversationConsent(const std::string& contactId) const = 0;
    virtual bool hasVerifiedIdentity(const std::string& contactId) const = 0;
    virtual bool isAuthorizedContact(const std::string& contactId) const = 0;

    // --- groups
    virtual bool groupsStarted() const = 0;
    // The private groups can be posted to now.
    virtual bool groupsAvailable() const = 0;
    // The engine holds the group's stored record as unreadable.
    virtual bool groupQuarantined(const std::string& groupId) const = 0;
    // None when the engine has no such group.
    virtual std::optional<SosGroupView> group(const std::string& groupId) const = 0;
    // The groups of the transport's list whose manifest names an engine group.
    virtual std::vector<SosGroupView> groups() const = 0;
    // The group's local messages hold one whose id is `postId`.
    virtual bool groupHoldsPost(const std::string& groupId, const std::string& postId) const = 0;

    // --- the public area
    virtual std::string publicSosAlias() const = 0;
    // The transport holds its own area post of that id.
    virtual bool holdsOwnAreaPost(const std::string& postId) const = 0;

    // --- delivery
    virtual QCoro::Task<void> queueControl(SosControlMessage control) = 0;
    // Records the contact's activity at `at` before a message to it.
    virtual QCoro::Task<void> recordActivity(std::string contactId, ProtocolTime at) = 0;
    virtual QCoro::Task<void> postGroup(SosGroupPost post) = 0;
    virtual QCoro::Task<void> publishSos(SosPublicCopy copy) = 0;
    virtual QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status,
                                                std::string updateId) = 0;
    // The private history message of that unique id, if any.
    virtual QCoro::Task<std::optional<Message>> readPrivateMessage(std::string uniqueId) = 0;

    // --- the beacon path; a host without one reaches nobody.
    // The contact has a current public profile in the discovery identity,
    // finding is allowed with it, and the mesh knows a route to it.
    virtual bool beaconReachable(const std::string& contactId) const;
    // Sends one beacon SOS message directly over the mesh under the beacon's
    // consent; MessageAdmissionCancelled for every refusal.
    virtual QCoro::Task<void> sendBeaconSos(Message message, SharedResult<void> cancelled, AdmissionCheck current,
                                            ProtocolTime expiresAt, std::string fingerprint);
};

// The SOS delivery of an active beacon, bound by beacon participation.
class BeaconSosDelivery {
public:
    virtual ~BeaconSosDelivery() = default;

    virtual const std::string& beaconId() const = 0;
    virtual const std::string& name() const = 0;
    // The beacon is still current; never again once retired.
    virtual bool current() const = 0;
    // The scope's recipients hold this beacon's leases.
    virtual bool admits(const BeaconSosScope& scope) const = 0;
    // Current, and the recipient's lease holds on exactly that grant.
    virtual bool permits(const std::string& recipient, const BeaconSosGrant& grant) const = 0;
    virtual void retire() = 0;
    // Completes once, when retired: a send in flight stops on it.
    virtual SharedResult<void> retirement() const = 0;
};

}  // namespace sos
}  // namespace ulvox
