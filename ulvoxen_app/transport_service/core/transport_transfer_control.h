// TransportTransferControl: the transport service's companion that owns the
// private transfer control channel (made on first use) and serves it: the
// default handler answers the file questions from the file side and passes
// fast-lane negotiation to the coordinator; the default sender sends a
// control map as a private envelope and, while an authenticated fast lane to
// the peer is up, over that lane as well.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class AuthenticatedFastLane;
class FastLaneCoordinator;
class FileChunkInventory;
class TimerFactory;

namespace transport {

class PrivateTransferControl;

// The message service's file side as the transport service uses it; the
// service graph binds the message service's. The answers here are the ones
// of a device that takes no file.
class TransportFileSide {
public:
    using Current = std::function<bool()>;
    virtual ~TransportFileSide();
    // Whether the peer may exchange files with this device.
    virtual bool filePeerPermitted(const std::string& peerId) const;
    virtual QCoro::Task<void> stopFileFromPeer(std::string peerId, std::string uniqueId, Current current);
    virtual QCoro::Task<void> largeFileReadyFromPeer(std::string peerId, std::string uniqueId, Current current);
    // IncomingFileCapacityReached when no more incoming files fit.
    virtual QCoro::Task<FileChunkInventory> incomingFileInventory(std::string fileHash, std::string uniqueId,
                                                                  std::string accountId, std::string peerId,
                                                                  std::int64_t fileSize);
    virtual bool erasingFileHistory() const;
    // Retries the pending outgoing private files (of one peer, or all).
    virtual QCoro::Task<void> resumeFileTransfers(std::optional<std::string> peerId);
    // Stops the peer's large incoming files when its file access is revoked.
    virtual QCoro::Task<void> revokeIncomingFiles(std::string peerId);
};

class TransportTransferControl {
public:
    using Current = std::function<bool()>;

    struct Hooks {
        TimerFactory* timers = nullptr;
        ProtocolClockFunction clock;
        std::function<bool()> closed;
        // Consent, not blocked and permitted.
        std::function<bool(const std::string& peerId)> permitted;
        std::function<void(const std::string& text)> warn;
        // The login controller's current account id.
        std::function<std::string()> accountId;
        std::function<std::shared_ptr<TransportFileSide>()> files;
        // The envelope send (the private envelope path without fast
        // lanes); absent, the envelope send fails.
        std::function<QCoro::Task<void>(std::string peerId, std::string text, bool allowFastLane)> sendEnvelope;
        // The envelope send's application frame encoder; absent, nothing
        // goes over a fast lane.
        std::function<Bytes(const std::string& text)> encodeApplication;
        // The peer's authenticated fast lane when it is connected.
        std::function<std::shared_ptr<AuthenticatedFastLane>(const std::string& peerId)> connectedLane;
        // The fast-lane coordinator, made on first use.
        std::function<FastLaneCoordinator&()> fastLanes;
    };

    explicit TransportTransferControl(Hooks hooks);
    ~TransportTransferControl();

    // The channel, made on first use.
    PrivateTransferControl& control();
    bool exists() const { return m_control != nullptr; }

    // The default handler.
    QCoro::Task<std::optional<ValueMap>> handle(std::string peerId, std::string method, ValueMap body, Current current);
    // The default sender: completes with the first send that succeeds.
    QCoro::Task<void> send(std::string peerId, ValueMap map);

    void beginClose();
    QCoro::Task<void> close();

private:
    QCoro::Task<ValueMap> fileInventory(std::string peerId, ValueMap body);

    Hooks m_hooks;
    std::unique_ptr<PrivateTransferControl> m_control;
    TaskOwner m_work;
};

}  // namespace transport
}  // namespace ulvox
