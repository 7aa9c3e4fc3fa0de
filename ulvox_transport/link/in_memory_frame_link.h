// Two connected in-memory FrameLink ends for tests and in-process peers.
// Items travel through the event loop (never inside write()), in order;
// closing or destroying one end ends the other's stream after the items
// already on their way. A hook on an end sees every item it writes and can
// drop, alter, duplicate or hold back (reorder) items. An end can also hold
// its writers, as a link under back-pressure does: each write then waits
// until the end lets them go on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/link/frame_link.h"

namespace ulvox {

class InMemoryFrameLink final : public FrameLink {
    Q_OBJECT
public:
    // Maps one written item to the items that travel (none drops it).
    using Hook = std::function<std::vector<FrameLinkItem>(FrameLinkItem item)>;

    static std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> createPair();

    ~InMemoryFrameLink() override;

    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;
    bool canWriteNow() const override;
    void writeNow(Bytes frame) override;

    // While held, every write waits; releasing lets the waiting writes go
    // on in order.
    void holdWrites();
    void releaseWrites();

    // Sends a text message, as a WebSocket peer could. Same rules as write.
    void writeText(std::string text);
    void setOutgoingHook(Hook hook) { m_hook = std::move(hook); }
    std::size_t itemsWritten() const { return m_itemsWritten; }

private:
    InMemoryFrameLink() = default;
    void send(FrameLinkItem item);
    // Queues one item's delivery to the peer.
    void post(FrameLinkItem item);
    void deliver(const FrameLinkItem& item);
    void peerClosed();

    QPointer<InMemoryFrameLink> m_peer;
    Hook m_hook;
    // Set while writes are held; completed when they are released.
    std::shared_ptr<SharedResult<void>> m_writeHold;
    bool m_closed = false;
    std::size_t m_itemsWritten = 0;
};

}  // namespace ulvox
