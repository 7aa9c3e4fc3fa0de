// NearbySessionChannel: one Nearby endpoint as an ordered, message-keeping
// frame link for a secure session. Each frame (at most 65536 bytes) leaves
// as one to three "NSC1" fragments through the owner's send operation, one
// Nearby bytes payload each; the owner feeds the endpoint's received
// payloads to receive(), and whole frames leave received() strictly in the
// order they were written.
//
// The channel knows nothing of Nearby: its owner gives it the operation that
// sends one payload to the endpoint and the one that disconnects from it.
// Complete frames wait in the reassembler while no one is connected to
// received() or while delivery is paused; connecting or resuming delivers
// them from the event loop, never inside the call. Writes run one after the
// other, so fragments of two frames never interleave.
#pragma once

#include <functional>
#include <memory>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/nearby/nearby_fragments.h"
#include "ulvox_transport/link/frame_link.h"

namespace ulvox {

class NearbySessionChannel final : public FrameLink {
    Q_OBJECT
public:
    using CloseEndpoint = std::function<QCoro::Task<void>()>;
    using SendPayload = std::function<QCoro::Task<void>(Bytes)>;

    static constexpr const char* kClosedOrOversized = "Closed or oversized Nearby session";
    static constexpr const char* kAuthorizationEnded = "Nearby send authorization ended";

    NearbySessionChannel(CloseEndpoint closeEndpoint, SendPayload send, QObject* parent = nullptr);
    ~NearbySessionChannel() override;

    // writeBinary() without an authorization check.
    QCoro::Task<void> write(Bytes frame) override;
    // Queues one frame behind the earlier writes; done once every fragment
    // was handed to the send operation. Its turn fails with StateError
    // kClosedOrOversized on a closed channel or a frame above 65536 bytes
    // (checked once per frame: a close during the frame lets it finish);
    // with kAuthorizationEnded when `current` answers false before a
    // fragment (the ones sent stay sent); or with the send's own failure,
    // which ends that frame only. A failed write never blocks the next. An
    // empty frame has no fragment: nothing is sent and no sequence number
    // is used, so the receiver never waits for it.
    QCoro::Task<void> writeBinary(Bytes frame, std::function<bool()> current = {});

    // One received payload of the endpoint; ignored once closed. Throws the
    // reassembler's FormatErrors; the owner answers them by removing the
    // endpoint. Whole frames are delivered before it returns.
    void receive(ByteView payload);

    // Closes the channel (its stream ends from the event loop) and then
    // disconnects the endpoint; a later call returns at once.
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;

    // Holds complete frames back until resume(), which delivers them from
    // the event loop.
    void pause();
    void resume();
    bool isClosed() const { return m_closed; }

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    QCoro::Task<void> sendFrame(Bytes frame, std::function<bool()> current);
    bool listening() const;
    void scheduleDrain();
    void drain();

    CloseEndpoint m_closeEndpoint;
    SendPayload m_send;
    NearbyFragmentAssembler m_assembler;
    OperationChain m_writes;
    std::uint64_t m_nextOutgoing = 0;
    bool m_closed = false;
    bool m_paused = false;
    bool m_draining = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The close after a failed delivery; last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
