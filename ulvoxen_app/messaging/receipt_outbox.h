// ReceiptOutbox: the durable queue of this device's delivered and read
// receipts, kept in the feature store's "private_receipts" namespace so that
// they survive restarts, and pumped peer by peer whenever a road to the
// peer may exist.
//
// Every write of the queue (queueing, the removals of pumps and flushes)
// runs on one write chain, one after the other; a failing write does not
// stop the later ones. A removal reads the record again and deletes it only
// when it still holds the text that was read before, so a receipt queued
// again or upgraded from delivered to read meanwhile is never lost. At most
// one pump runs per peer, with up to kSendWindow receipts on their way at
// once; a flush joins the running one. The queue holds at
// most 100 receipts per peer and 1000 in all; a receipt is dropped unsent
// once it is a day old.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {

class SqlDatabase;

// What the queue asks of its owner.
struct ReceiptOutboxCallbacks {
    // The protocol clock: the "created" times and the ages of receipts.
    ProtocolClockFunction now;
    // Whether the receipt should still be sent.
    std::function<QCoro::Task<bool>(AckMessage ack)> accept;
    // Whether a receipt could travel to the peer now.
    std::function<bool(const std::string& peer)> reachable;
    // Sends one receipt: true once the peer's transport confirmed it.
    std::function<QCoro::Task<bool>(AckMessage ack)> send;
    // Whether a private-internet text can be queued for the peer; while it
    // holds, an unconfirmed receipt stays and the pump goes on.
    std::function<bool(const std::string& peer)> canQueueInternet;
};

class ReceiptOutbox {
public:
    static constexpr std::chrono::seconds kMaxAge{86400};
    static constexpr std::size_t kPerPeerLimit = 100;
    static constexpr std::size_t kTotalLimit = 1000;
    // Receipts on their way to one peer at once, a third of a direct
    // session's window of unconfirmed sends.
    static constexpr std::size_t kSendWindow = 8;

    ReceiptOutbox(FeatureStore store, ReceiptOutboxCallbacks callbacks);
    ~ReceiptOutbox();
    ReceiptOutbox(const ReceiptOutbox&) = delete;
    ReceiptOutbox& operator=(const ReceiptOutbox&) = delete;

    // Queues one receipt durably, unless closed or no longer wanted. A read
    // receipt is never replaced, a receipt never queued twice; a delivered
    // one is replaced by the read receipt of the same message.
    QCoro::Task<void> enqueue(AckMessage ack);
    // The queueing of an accepted receipt as a step of a job of the history
    // connection, for the transaction that stores the message it covers:
    // the record is durable exactly when the row is, at no commit of its
    // own. The replacement rule and the limits of enqueue; outside the write
    // chain, so enqueue stays the path that is always right (it finds the
    // record and writes nothing). Empty once closed.
    std::function<void(SqlDatabase& database)> queueInJob(AckMessage ack) const;
    // Removes unreadable records and pumps every peer with queued receipts;
    // completes when those pumps end, with the first pump's failure.
    QCoro::Task<void> flush();
    // Stops pumping (a send in flight counts as unconfirmed), then waits for
    // the queue's writes and pumps. Every call waits for the one closing.
    QCoro::Task<void> close();
    bool isClosed() const { return m_closed; }

    static std::string key(const AckMessage& ack);

private:
    // One listed record that decoded.
    struct Listed;

    QCoro::Task<void> enqueueNow(AckMessage ack);
    QCoro::Task<void> makeRoom(std::string peer);
    // `listed`: the queue as the flush just read it, walked by the pump's
    // first pass instead of a listing of its own (a new pump only).
    SharedResult<void> startPump(const std::string& peer, std::shared_ptr<const std::vector<FeatureRecord>> listed);
    QCoro::Task<void> pump(std::string peer, std::shared_ptr<const std::vector<FeatureRecord>> listed);
    // One walk over the peer's records (`listed`, else the queue read
    // again): whether it made progress, or none when the pump must end.
    QCoro::Task<std::optional<bool>> pumpPass(const std::string& peer,
                                              std::shared_ptr<const std::vector<FeatureRecord>> listed);
    // The sends of one pass; the confirmed records are collected for the
    // pass's one removal.
    QCoro::Task<std::optional<bool>> sendPass(const std::string& peer,
                                              std::shared_ptr<const std::vector<FeatureRecord>> listed,
                                              std::vector<std::pair<std::string, std::string>>& confirmed);
    // Deletes, in one commit through the write chain, each record that still
    // holds the text it was sent with.
    QCoro::Task<void> removeAllUnchanged(std::vector<std::pair<std::string, std::string>> records);
    QCoro::Task<bool> sendRacingClose(AckMessage ack);
    // Deletes the record through the write chain when it still holds `text`.
    QCoro::Task<bool> removeUnchanged(std::string id, std::string text);
    QCoro::Task<void> closeNow();

    FeatureStore m_store;
    ReceiptOutboxCallbacks m_callbacks;
    OperationChain m_writes;
    std::map<std::string, SharedResult<void>> m_pumps;
    CancellationSource m_closeSignal;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
    // The pumps; last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
