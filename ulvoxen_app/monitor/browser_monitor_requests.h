// BrowserMonitorRequests: takes the browser's requests in order, each
// exactly once. Sequence numbers run 1, 2, 3 without gaps and the time
// never goes back; a retransmission of the last request gets the very
// same answer without running the responder again; a different request
// that arrives while one is answered is dropped, so one request (of at
// most 65,536 bytes) is held at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"

namespace ulvox {

class BrowserMonitorRequests {
public:
    using Answer = std::optional<Bytes>;
    using Responder = std::function<QCoro::Task<Answer>(BrowserMonitorFrame frame)>;

    BrowserMonitorRequests(std::shared_ptr<BrowserMonitorWire> wire, std::function<bool()> current);
    BrowserMonitorRequests(const BrowserMonitorRequests&) = delete;
    BrowserMonitorRequests& operator=(const BrowserMonitorRequests&) = delete;
    ~BrowserMonitorRequests();

    // The answer bytes, or none for a refused request; a responder's
    // failure reaches this caller and every retransmission of its request.
    QCoro::Task<Answer> receive(Bytes request, Responder responder);
    void retire();
    QCoro::Task<void> close();

    bool retired() const { return m_retired; }
    std::int64_t expectedSequence() const { return m_expectedSequence; }

private:
    bool current();

    std::shared_ptr<BrowserMonitorWire> m_wire;
    std::function<bool()> m_current;
    bool m_retired = false;
    std::int64_t m_expectedSequence = 1;
    std::uint64_t m_lastTime = 0;
    std::optional<Bytes> m_lastRequest;
    std::optional<SharedResult<Answer>> m_lastAnswer;
    std::optional<SharedResult<void>> m_inProgress;
    TaskOwner m_tasks;
};

}  // namespace ulvox
