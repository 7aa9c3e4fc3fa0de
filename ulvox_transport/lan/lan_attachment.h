// LanAttachment: the one path every LAN WebSocket connection takes into a
// session. It decides whether the connection may be taken at all (the
// shared limits and the transport's state), reads the first frame of an
// incoming connection to check the admission proof in the peer's commitment
// before any session exists (8 seconds for that and the handshake
// together), builds the SecureSession with the callbacks that tie it to the
// transport and its owner, and registers, announces and starts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_transport/lan/lan_transport.h"

namespace ulvox {

class LanInvitationChannel;
class LanInvitationHost;
class WebSocketFrameLink;
struct LanAttachState;

struct LanAttachOptions {
    bool outgoing = false;
    // The remote address of an incoming connection ("" when unknown).
    std::string source;
    // The host generation an incoming connection of the main host came through.
    std::optional<std::int64_t> fixedGroupGeneration;
    std::optional<LanInvitationLink> invitationQr;
    std::function<bool()> invitationCurrent;
    // An incoming connection of an invitation host, and its channel.
    std::weak_ptr<LanInvitationHost> invitationHost;
    std::shared_ptr<LanInvitationChannel> invitationChannel;
    LanConnectOptions connect;
    // The reader made over the socket before it opened (outgoing); made
    // here otherwise.
    std::unique_ptr<LanPrefix> holding;
};

class LanAttachment {
public:
    static constexpr const char* kTooManyConnections = "Too many connections";

    // The new session, or null when the connection went to the fixed-group
    // side. On failure the socket has been closed.
    static QCoro::Task<QPointer<SecureSession>> attach(LanTransport::Impl& transport,
                                                       std::unique_ptr<WebSocketFrameLink> socket,
                                                       LanAttachOptions options);

private:
    // True without an invitation host; else whether the host holds a current
    // claim for the session.
    static bool claimCurrent(const LanAttachState& state);
    // The session's asynchronous callbacks: coroutines that hold copies of
    // what they use, so none depends on the lambda that started it.
    static QCoro::Task<bool> admitPeer(QPointer<LanTransport> transport, std::shared_ptr<LanAttachState> state,
                                       std::function<bool()> invitationLive, PeerProfile profile);
    static QCoro::Task<bool> verifyPrivatePeer(QPointer<LanTransport> transport, std::shared_ptr<LanAttachState> state,
                                               std::function<bool()> invitationLive, PeerProfile publicPeer,
                                               PeerProfile privatePeer, bool automatic);
    static QCoro::Task<void> recordContact(QPointer<LanTransport> transport, std::shared_ptr<LanAttachState> state,
                                           std::function<bool()> contactRecordingCurrent, QPointer<SecureSession> session,
                                           ContactConfirmation confirmation);
};

}  // namespace ulvox
