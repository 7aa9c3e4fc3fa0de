// PrivateRoomService: what the transport service and the room screens use of
// the private room service (owner-managed rooms with a signed invitation,
// memberships, key rotation and their own history). The service itself
// lives with private rooms; the transport creates it through a factory once
// rooms may be used for an account and binds it to the mesh through
// PrivateRoomHooks. Refused admissions raise FeatureAdmissionCancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"

namespace ulvox {

inline constexpr const char* kInvalidPrivateRoomLink = "Invalid private room link";
inline constexpr const char* kRoomUsesDifferentInvitation = "This room uses a different invitation";
inline constexpr const char* kPrivateRoomLinkPrefix = "ulvoxen:room/";
inline constexpr std::size_t kPrivateRoomNameLength = 80;
inline constexpr std::size_t kPrivateRoomPageSize = 24;

// An opened room invitation: its link and what it names.
struct PrivateRoomInvitation {
    std::string link;
    std::string roomName;
    // The room identifier written as base64url.
    std::string roomId;
    std::int64_t revision = 1;
    std::string ownerKey;

    bool operator==(const PrivateRoomInvitation&) const = default;
};

struct PrivateRoomMembership {
    std::string room;
    std::int64_t revision = 0;
    std::string name;
    std::string signingKey;
    std::string recipientKey;
    // Accepted by the owner; a join request is not.
    bool certified = false;

    bool operator==(const PrivateRoomMembership&) const = default;
};

struct PrivateRoomRecord {
    PrivateRoomInvitation invitation;
    // This device's signing key in the room.
    std::string identityKey;
    PrivateRoomMembership membership;

    bool owner() const { return identityKey == invitation.ownerKey; }
};

// One stored text line; lines never change once stored.
struct PrivateRoomLine {
    std::string id;
    // The author's member name.
    std::string authorName;
    std::string text;
    // Written on this device.
    bool own = false;
    std::int64_t updated = 0;

    bool operator==(const PrivateRoomLine&) const = default;
};

class PrivateRoomService : public QObject {
    Q_OBJECT
public:
    using Check = std::function<bool()>;
    using Action = std::function<QCoro::Task<void>()>;

    ~PrivateRoomService() override = default;

    // The account whose store the service keeps.
    virtual std::string account() const = 0;
    // False while closed or while an erasure runs; else the eligibility hook.
    virtual bool available() const = 0;
    virtual int erasuresInProgress() const = 0;

    // FormatError kInvalidPrivateRoomLink unless the link is a room link of
    // this version.
    virtual QCoro::Task<PrivateRoomInvitation> openInvitation(std::string link) = 0;
    virtual QCoro::Task<PrivateRoomRecord> create(std::string name, std::string nickname, Check check) = 0;
    // StateError kRoomUsesDifferentInvitation for a room kept under another
    // invitation that this one does not renew.
    virtual QCoro::Task<PrivateRoomRecord> join(PrivateRoomInvitation invitation, std::string nickname,
                                                Check check) = 0;
    virtual QCoro::Task<std::optional<PrivateRoomRecord>> room(std::string id) = 0;
    // At most kPrivateRoomPageSize lines, newest first, strictly before
    // `before`.
    virtual QCoro::Task<std::vector<PrivateRoomLine>> messages(std::string id,
                                                               std::optional<PrivateRoomLine> before) = 0;
    virtual QCoro::Task<void> write(std::string id, std::string text, Check check) = 0;
    // At most kPrivateRoomPageSize memberships in signing-key order after
    // the cursor; none while a key rotation is pending; empty when this
    // device does not own the room.
    virtual QCoro::Task<std::optional<std::vector<PrivateRoomMembership>>> members(
        std::string id, std::optional<std::string> after) = 0;
    virtual QCoro::Task<void> removeMember(std::string id, std::string signingKey, Check check) = 0;
    // At most kPrivateRoomPageSize rooms in identifier order after `after`,
    // for the room list; and one of them again after a change.
    virtual QCoro::Task<std::vector<PrivateRoomRecord>> rooms(std::optional<std::string> after, Check check) = 0;
    virtual QCoro::Task<std::optional<PrivateRoomRecord>> roomForList(std::string id, Check check) = 0;

    // Holds every room operation back while the action runs.
    virtual QCoro::Task<void> duringHistoryErasure(Action action) = 0;
    // Sends the queued packets through the send hook.
    virtual QCoro::Task<void> flush() = 0;
    virtual QCoro::Task<void> receive(PrivateRoomMeshKind kind, Bytes data, ProtocolTime time, Check check) = 0;
    virtual QCoro::Task<void> close() = 0;

Q_SIGNALS:
    // The room of this identifier changed.
    void changes(const std::string& id);
    // An erasure began or the last one ended.
    void availabilityChanges();
};

// What the transport hands the service.
struct PrivateRoomHooks {
    using Send = std::function<QCoro::Task<void>(PrivateRoomMeshKind kind, Bytes data,
                                                 std::chrono::microseconds lifetime, std::function<bool()> stillLive)>;
    // The contact-policy revision; the service's guards compare it with the
    // value captured when each operation began.
    std::function<std::int64_t()> generation;
    std::function<bool()> eligible;
    std::function<bool()> hasLinks;
    // Failures of background delivery other than a refused admission.
    std::function<void(std::exception_ptr error)> reportFailure;
    Send send;
};

}  // namespace ulvox
