// PrivateRoomStore: everything this device knows about its private rooms,
// as feature records of the encrypted history: one record per room, the
// index from revision tags to rooms, the owner's certified members and
// removed keys, each room's texts with a replay window per author, the
// outbox of packets waiting to be flooded with its dispatch cursor, and the
// owner's running key rotation.
//
// Every change is one transaction on the storage worker, inside a message
// mutation of the database service: `current` is asked before it starts,
// when it has begun and before it commits, and a false answer (or a stored
// record that is not the one the caller started from, or a write that does
// not read back) throws FeatureAdmissionCancelled and rolls it all back.
//
// Membership frames of one room are held to half of the room's outbox on
// their own, so that join requests from fresh keys (which the owner
// certifies without asking) cannot fill the outbox the owner's texts share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/rooms/private_room_packet.h"
#include "ulvoxen_app/rooms/private_room_records.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox {
class DatabaseService;
class SqlTransaction;
}  // namespace ulvox

namespace ulvox::rooms {

inline constexpr const char* kRoomNamespacePrefix = "private_room_v1:";
inline constexpr const char* kMissingRoomAccount = "Missing private room account";
inline constexpr const char* kRoomSendCursorUnavailable = "Room send cursor unavailable";
inline constexpr const char* kRoomMemberCertificateRequired = "Room member certificate required";
inline constexpr const char* kWrongRoom = "Wrong room";
inline constexpr const char* kRoomMessageUnavailable = "Room message unavailable";
inline constexpr const char* kRoomAlreadyExists = "This room already exists";
inline constexpr const char* kOriginalRevisionUnavailable = "Original room revision unavailable";
inline constexpr const char* kMemberHasAnotherCertificate = "This room member has another certificate";
inline constexpr const char* kSendReservationChanged = "Room send reservation changed";
inline constexpr const char* kRoomSendQueueFull = "Room send queue is full";
inline constexpr const char* kRoomWriteUnconfirmed = "The original room write could not be confirmed";
inline constexpr const char* kRoomTextAlreadyRecorded = "This room text is already recorded";
inline constexpr const char* kRoomMembershipLocked = "Room membership cannot be changed now";
inline constexpr const char* kOriginalKeyChangeUnavailable = "Original room key change unavailable";

inline constexpr std::size_t kRoomPage = 24;
// Texts and membership frames together; key updates are not counted.
inline constexpr std::int64_t kRoomOutboxLimit = 512;
// Membership frames on their own.
inline constexpr std::int64_t kRoomMembershipFrameLimit = kRoomOutboxLimit / 2;

class PrivateRoomStore final : public transport::TransportPrivateRoomStore {
public:
    using Check = std::function<bool()>;
    enum class Presence { unknown, none, some };

    struct RoomRow {
        std::string data;
        std::string id;
    };
    struct MemberRow {
        Bytes certificate;
        std::string id;
    };
    struct DispatchCursor {
        std::string id;
        std::string room;
        bool operator==(const DispatchCursor&) const = default;
    };
    struct DispatchEntry {
        PrivateRoomQueuedPacket packet;
        std::string room;
    };
    struct Replacement {
        std::optional<PrivateRoomQueuedPacket> join;
        // The storage id of the outbox row of the request being answered.
        std::optional<std::string> joinedRequest;
        std::optional<Bytes> newTag;
        std::optional<Bytes> originalTag;
    };

    // ArgumentError kMissingRoomAccount for an empty account.
    PrivateRoomStore(DatabaseService& database, std::string account, ProtocolClockFunction clock);

    const std::string& account() const { return m_account; }
    Presence presence() const { return m_presence; }
    DatabaseService& database() { return m_database; }
    // The store clock, which also times the service's outbox.
    ProtocolTime now() const { return m_clock(); }

    QCoro::Task<void> readInitialPresence(std::function<bool()> current) override;

    QCoro::Task<std::optional<std::string>> room(std::string id, Check current = {});
    QCoro::Task<std::vector<RoomRow>> rooms(std::optional<std::string> after, Check current = {});
    QCoro::Task<std::optional<std::string>> roomForTag(Bytes tag);

    QCoro::Task<void> createRoom(std::string id, std::string encoding, Check current, Bytes tag,
                                 std::optional<PrivateRoomQueuedPacket> join = std::nullopt);
    QCoro::Task<void> replaceRoom(std::string id, std::string expected, std::string encoding, Check current,
                                  Replacement replacement = {});

    QCoro::Task<std::vector<MemberRow>> members(std::string id, std::optional<std::string> after);
    QCoro::Task<std::optional<Bytes>> member(std::string id, std::string signing);
    QCoro::Task<bool> removed(std::string id, std::string signing);
    // Whether the member row was new.
    QCoro::Task<bool> certify(std::string id, std::string expected, PrivateRoomMembership certificate, Check current,
                              PrivateRoomQueuedPacket packet);

    QCoro::Task<void> sendText(std::string id, std::string expected, std::string encoding, PrivateRoomText text,
                               PrivateRoomQueuedPacket packet, Check current);
    // Whether the text was new.
    QCoro::Task<bool> receiveText(std::string id, std::string expected, PrivateRoomText text, Check current);
    QCoro::Task<std::vector<PrivateRoomLine>> messages(std::string id, std::optional<PrivateRoomLine> before = {});

    QCoro::Task<std::vector<PrivateRoomQueuedPacket>> pending(std::string id,
                                                              std::optional<std::string> after = std::nullopt);
    QCoro::Task<std::optional<PrivateRoomQueuedPacket>> pendingPacket(std::string id, std::string storageId);
    QCoro::Task<void> removePending(std::string id, PrivateRoomQueuedPacket entry, Check current);
    QCoro::Task<std::vector<DispatchEntry>> dispatchPage(std::optional<DispatchCursor> after = std::nullopt);
    QCoro::Task<std::optional<DispatchCursor>> dispatchCursor();
    QCoro::Task<void> saveDispatchCursor(std::optional<DispatchCursor> cursor, Check current);

    QCoro::Task<void> startRotation(std::string id, std::string expected, std::string encoding,
                                    std::string removedSigning, Check current, Bytes oldTag, Bytes newTag,
                                    PrivateRoomRotation rotation);
    QCoro::Task<void> advanceRotation(std::string id, std::string expected, PrivateRoomRotation rotation,
                                      Check current, PrivateRoomMembership certificate,
                                      PrivateRoomMembership renewed, PrivateRoomQueuedPacket entry);
    QCoro::Task<void> finishRotation(std::string id, PrivateRoomRotation rotation, Check current);
    QCoro::Task<std::optional<PrivateRoomRotation>> rotation(std::string id);

    // In the caller's transaction: every stored text and queued text packet
    // of every account. Records, tags, members, replay windows, membership
    // frames and key updates stay.
    static void eraseTextRows(SqlTransaction& transaction);
    // Registers eraseTextRows as the history erasure's room step.
    static void registerEraser(DatabaseService& database);

private:
    template <typename R, typename Steps>
    QCoro::Task<R> change(Check current, Steps steps);
    std::int64_t nowMilliseconds() const;

    DatabaseService& m_database;
    std::string m_account;
    ProtocolClockFunction m_clock;
    std::string m_rooms;
    Presence m_presence = Presence::unknown;
};

// The store's rows as a test or a tool reads them.
std::string privateRoomNamespace(const std::string& account, const std::string& room, const std::string& part);

}  // namespace ulvox::rooms
