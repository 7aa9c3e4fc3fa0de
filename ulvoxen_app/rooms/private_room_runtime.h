// PrivateRoomRuntime: the private room service of one account over its
// room store. It creates rooms, joins them from invitation links, writes
// texts, lets the owner list and remove members (which moves the room to a
// new revision and sends every remaining member a key update), takes the
// room frames the mesh delivers, and floods the room outbox at most 8
// frames a minute, in a circle over every room's outbox.
//
// Every operation makes a guard that holds while the service is available
// (open, no history erasure, the transport's eligibility) and neither its
// own generation nor the transport's changed, and the caller still wants
// the result; its first false answer is final and every store change gets
// it as `current`. Room operations take turns in one chain; reads and the
// outbox dispatch do not, and the dispatch notices a room replaced under
// it by the room's epoch token.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/rooms/private_room_packet.h"
#include "ulvoxen_app/rooms/private_room_store.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox::rooms {

inline constexpr std::chrono::seconds kRoomPacketLifetime{86400};
inline constexpr std::chrono::seconds kRoomSendWindow{60};
inline constexpr std::size_t kRoomFramesPerWindow = 8;

class PrivateRoomRuntime final : public PrivateRoomService {
    Q_OBJECT
public:
    PrivateRoomRuntime(std::shared_ptr<PrivateRoomStore> store, PrivateRoomHooks hooks);
    ~PrivateRoomRuntime() override;

    std::string account() const override { return m_store->account(); }
    bool available() const override;
    int erasuresInProgress() const override { return m_erasures; }

    QCoro::Task<::ulvox::PrivateRoomInvitation> openInvitation(std::string link) override;
    QCoro::Task<::ulvox::PrivateRoomRecord> create(std::string name, std::string nickname, Check check) override;
    QCoro::Task<::ulvox::PrivateRoomRecord> join(::ulvox::PrivateRoomInvitation invitation, std::string nickname,
                                                 Check check) override;
    QCoro::Task<std::optional<::ulvox::PrivateRoomRecord>> room(std::string id) override;
    QCoro::Task<std::vector<PrivateRoomLine>> messages(std::string id, std::optional<PrivateRoomLine> before) override;
    QCoro::Task<void> write(std::string id, std::string text, Check check) override;
    QCoro::Task<std::optional<std::vector<::ulvox::PrivateRoomMembership>>> members(
        std::string id, std::optional<std::string> after) override;
    QCoro::Task<void> removeMember(std::string id, std::string signingKey, Check check) override;
    QCoro::Task<std::vector<::ulvox::PrivateRoomRecord>> rooms(std::optional<std::string> after,
                                                               Check check) override;
    QCoro::Task<std::optional<::ulvox::PrivateRoomRecord>> roomForList(std::string id, Check check) override;

    QCoro::Task<void> duringHistoryErasure(Action action) override;
    QCoro::Task<void> flush() override;
    QCoro::Task<void> receive(PrivateRoomMeshKind kind, Bytes data, ProtocolTime expires, Check check) override;
    QCoro::Task<void> close() override;

    PrivateRoomStore& store() { return *m_store; }
    // Frames sent within the last minute, as the dispatch counts them.
    std::size_t recentSends() const { return m_sent.size(); }

private:
    using Token = std::shared_ptr<const int>;

    Check guard(Check extra);
    template <typename R, typename Operation>
    QCoro::Task<R> inTurn(Check guard, Operation operation);
    void announce(const std::string& id);
    void startFlush();
    Token epoch(const std::string& id);
    void replaceEpoch(const std::string& id);
    ProtocolTime now() const { return m_store->now(); }

    QCoro::Task<std::optional<PrivateRoomRecord>> stored(std::string id, Check guard);
    QCoro::Task<void> receiveKeyUpdate(Bytes data, Check guard);
    QCoro::Task<void> receivePacket(Bytes data, Check guard);
    QCoro::Task<void> considerMembership(PrivateRoomRecord record, PrivateRoomCipher cipher,
                                         PrivateRoomMembership membership, Check guard);
    QCoro::Task<void> runLoop(Check guard);
    QCoro::Task<void> rotationStep(Check guard);
    QCoro::Task<void> advanceRotation(std::string id, PrivateRoomRotation rotation, Check guard);
    QCoro::Task<void> dispatchStep(Check guard);

    std::shared_ptr<PrivateRoomStore> m_store;
    PrivateRoomHooks m_hooks;
    OperationChain m_chain;
    std::map<std::string, Token> m_epochs;
    std::optional<SharedResult<void>> m_loop;
    bool m_again = false;
    std::deque<ProtocolTime> m_sent;
    bool m_closed = false;
    int m_erasures = 0;
    std::int64_t m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_tasks;
};

// The service a transport factory builds over a room store; none for a
// store of another kind.
std::shared_ptr<PrivateRoomService> makePrivateRoomService(std::shared_ptr<transport::TransportPrivateRoomStore> store,
                                                           PrivateRoomHooks hooks);

}  // namespace ulvox::rooms
