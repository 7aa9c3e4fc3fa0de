// MemoryPrivateRoomService: an in-memory private room service for the tests
// of the transport's room entries and of the room screens. Rooms, lines and
// members are plain tables the test fills; writes and member reads can be
// held at a gate so that a test acts while they wait; every call is counted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox::test {

class MemoryPrivateRoomService final : public PrivateRoomService {
public:
    struct Room {
        PrivateRoomRecord record;
        std::vector<PrivateRoomLine> lines;
        std::vector<PrivateRoomMembership> members;
        // A key rotation is pending: the members cannot be read.
        bool rotationPending = false;
    };

    explicit MemoryPrivateRoomService(std::string account, PrivateRoomHooks hooks = {});

    std::string account() const override { return m_account; }
    bool available() const override;
    int erasuresInProgress() const override { return m_erasures; }

    QCoro::Task<PrivateRoomInvitation> openInvitation(std::string link) override;
    QCoro::Task<PrivateRoomRecord> create(std::string name, std::string nickname, Check check) override;
    QCoro::Task<PrivateRoomRecord> join(PrivateRoomInvitation invitation, std::string nickname, Check check) override;
    QCoro::Task<std::optional<PrivateRoomRecord>> room(std::string id) override;
    QCoro::Task<std::vector<PrivateRoomLine>> messages(std::string id, std::optional<PrivateRoomLine> before) override;
    QCoro::Task<void> write(std::string id, std::string text, Check check) override;
    QCoro::Task<std::optional<std::vector<PrivateRoomMembership>>> members(std::string id,
                                                                           std::optional<std::string> after) override;
    QCoro::Task<void> removeMember(std::string id, std::string signingKey, Check check) override;
    QCoro::Task<std::vector<PrivateRoomRecord>> rooms(std::optional<std::string> after, Check check) override;
    QCoro::Task<std::optional<PrivateRoomRecord>> roomForList(std::string id, Check check) override;
    QCoro::Task<void> duringHistoryErasure(Action action) override;
    QCoro::Task<void> flush() override;
    QCoro::Task<void> receive(PrivateRoomMeshKind kind, Bytes data, ProtocolTime time, Check check) override;
    QCoro::Task<void> close() override;

    // --- the test's side
    // A room owned by this device (or joined, not owned) with `lines` lines
    // "line-0001".. written at 1, 2, ... milliseconds.
    Room& addRoom(const std::string& id, const std::string& name, bool owner, bool certified = true, int lines = 0);
    // A line written by someone else, newer than every line of the room.
    void arrive(const std::string& id, const std::string& author, const std::string& text);
    // A link that opens to this invitation.
    void addInvitation(PrivateRoomInvitation invitation);
    // An erasure of the test's own: announced when it begins and ends.
    void beginErasure();
    void endErasure();
    void setAvailable(bool available);
    void setCertified(const std::string& id, bool certified);
    void announce(const std::string& id) { Q_EMIT changes(id); }

    std::map<std::string, Room> table;
    // Held writes and member reads wait here until completed.
    std::optional<SharedResult<void>> writeGate;
    std::optional<SharedResult<void>> membersGate;
    std::optional<SharedResult<void>> openGate;
    bool failReads = false;
    std::vector<std::string> writes;
    std::vector<std::string> removed;
    std::vector<std::string> created;
    std::vector<std::string> joined;
    int opens = 0;
    int messageReads = 0;
    int memberReads = 0;
    int erasureHolds = 0;
    int flushes = 0;
    int receives = 0;
    int closes = 0;
    PrivateRoomHooks hooks;

private:
    std::string m_account;
    bool m_available = true;
    bool m_closed = false;
    int m_erasures = 0;
    int m_next = 0;
    std::map<std::string, PrivateRoomInvitation> m_invitations;
};

}  // namespace ulvox::test
