// The durable receipt queue: queueing with its limits, flushing, the pump of
// one peer, and closing.
#include "ulvoxen_app/messaging/receipt_outbox.h"

#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/saved_receipt.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr const char* kOutboxClosed = "Receipt outbox closed";

const std::string& receiptsNamespace() {
    static const std::string name(FeatureStore::kPrivateReceiptsNamespace);
    return name;
}

std::optional<SavedReceipt> tryRead(const std::string& text) {
    try {
        return SavedReceipt::read(text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// The record to evict before a new receipt to `peer` is queued: the peer's
// oldest at its limit, else the oldest of all at the total limit.
std::optional<std::size_t> evictedRecord(const std::vector<FeatureRecord>& records, const std::string& peer) {
    std::optional<std::size_t> oldest;
    std::optional<std::size_t> peerOldest;
    std::optional<MessageTime> oldestCreated;
    std::optional<MessageTime> peerOldestCreated;
    std::size_t peerCount = 0;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto saved = tryRead(records[index].data);
        if (!saved) continue;
        // Strictly older only: of equal times the earliest inserted stays chosen.
        if (!oldestCreated || saved->created < *oldestCreated) {
            oldest = index;
            oldestCreated = saved->created;
        }
        if (saved->ack.toDeviceId() != peer) continue;
        ++peerCount;
        if (!peerOldestCreated || saved->created < *peerOldestCreated) {
            peerOldest = index;
            peerOldestCreated = saved->created;
        }
    }
    if (peerCount >= ReceiptOutbox::kPerPeerLimit) return peerOldest;
    if (records.size() >= ReceiptOutbox::kTotalLimit) return oldest ? oldest : std::optional<std::size_t>(0);
    return std::nullopt;
}

// Whether a stored record keeps its place against a new receipt: a read
// receipt is never replaced, the same kind never written twice.
bool keeps(const std::optional<std::string>& existing, const AckMessage& ack) {
    if (!existing) return false;
    // A record that does not read is overwritten.
    const auto saved = tryRead(*existing);
    return saved && (saved->ack.ackType() == AckType::read || saved->ack.ackType() == ack.ackType());
}

}  // namespace

ReceiptOutbox::ReceiptOutbox(FeatureStore store, ReceiptOutboxCallbacks callbacks)
    : m_store(store), m_callbacks(std::move(callbacks)), m_tasks(kOutboxClosed) {}

ReceiptOutbox::~ReceiptOutbox() { m_closeSignal.cancel(); }

std::string ReceiptOutbox::key(const AckMessage& ack) { return receiptKey(ack); }

QCoro::Task<void> ReceiptOutbox::enqueue(AckMessage ack) {
    auto queued = m_writes.run([this, ack]() { return enqueueNow(ack); });
    co_await queued;
}

QCoro::Task<void> ReceiptOutbox::enqueueNow(AckMessage ack) {
    if (m_closed) co_return;
    auto accepting = m_callbacks.accept(ack);
    if (!co_await std::move(accepting) || m_closed) co_return;
    const std::string id = key(ack);
    auto reading = m_store.read(receiptsNamespace(), id);
    const auto existing = co_await std::move(reading);
    if (keeps(existing, ack)) co_return;
    if (!existing) {
        auto making = makeRoom(ack.toDeviceId());
        co_await std::move(making);
    }
    const SavedReceipt record{m_callbacks.now(), ack};
    auto writing = m_store.put(receiptsNamespace(), id, record.write());
    co_await std::move(writing);
}

std::function<void(SqlDatabase&)> ReceiptOutbox::queueInJob(AckMessage ack) const {
    if (m_closed) return {};
    return [ack = std::move(ack), created = m_callbacks.now(),
            updated = m_store.service().nowMilliseconds()](SqlDatabase& database) {
        const std::string id = key(ack);
        const auto existing = FeatureStore::readInJob(database, receiptsNamespace(), id);
        if (keeps(existing, ack)) return;
        if (!existing) {
            const auto records = FeatureStore::listInInsertionOrderInJob(database);
            if (const auto evicted = evictedRecord(records, ack.toDeviceId())) {
                FeatureStore::removeInJob(database, receiptsNamespace(), records[*evicted].id);
            }
        }
        FeatureStore::putInJob(database, receiptsNamespace(), id, SavedReceipt{created, ack}.write(), updated);
    };
}

QCoro::Task<void> ReceiptOutbox::makeRoom(std::string peer) {
    auto listing = m_store.listInInsertionOrder();
    const auto records = co_await std::move(listing);
    const auto evicted = evictedRecord(records, peer);
    if (!evicted) co_return;
    auto removing = m_store.remove(receiptsNamespace(), records[*evicted].id);
    co_await std::move(removing);
}

QCoro::Task<void> ReceiptOutbox::flush() {
    if (m_closed) co_return;
    auto writes = m_writes.drained();
    co_await writes;
    if (m_closed) co_return;
    auto listing = m_store.listInInsertionOrder();
    const auto records = std::make_shared<const std::vector<FeatureRecord>>(co_await std::move(listing));
    std::vector<std::string> peers;
    std::set<std::string> seen;
    bool listingCurrent = true;
    for (const auto& record : *records) {
        const auto saved = tryRead(record.data);
        if (!saved) {
            auto removing = removeUnchanged(record.id, record.data);
            co_await std::move(removing);
            // Other work ran meanwhile: the pumps read the queue again.
            listingCurrent = false;
            continue;
        }
        if (seen.insert(saved->ack.toDeviceId()).second) peers.push_back(saved->ack.toDeviceId());
    }
    if (m_closed) co_return;
    // Read a moment ago, with nothing run since, the listing is what a new
    // pump's first pass would read: it walks this one, which saves a read
    // of the queue per flush (a receipt's way out). A record queued or
    // changed after it is sent by the next pass, as one written during a
    // pass is; a removal still checks the record's text first.
    const auto handed = listingCurrent ? records : nullptr;
    std::vector<SharedResult<void>> pumps;
    pumps.reserve(peers.size());
    for (const auto& peer : peers) pumps.push_back(startPump(peer, handed));
    std::exception_ptr failure;
    for (const auto& running : pumps) {
        try {
            co_await running;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

SharedResult<void> ReceiptOutbox::startPump(const std::string& peer,
                                            std::shared_ptr<const std::vector<FeatureRecord>> listed) {
    if (const auto found = m_pumps.find(peer); found != m_pumps.end()) return found->second;
    SharedResult<void> done;
    m_pumps.emplace(peer, done);
    const bool started = m_tasks.start([this, peer, done, listed = std::move(listed)]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            auto pumping = pump(peer, listed);
            co_await std::move(pumping);
        } catch (...) {
            failure = std::current_exception();
        }
        // A pump that ended is forgotten only while the entry is still its own.
        if (const auto found = m_pumps.find(peer); found != m_pumps.end() && found->second.sameAs(done)) {
            m_pumps.erase(found);
        }
        if (failure) {
            done.fail(failure);
        } else {
            done.complete();
        }
    });
    if (!started) {
        m_pumps.erase(peer);
        done.complete();
    }
    return done;
}

QCoro::Task<void> ReceiptOutbox::pump(std::string peer, std::shared_ptr<const std::vector<FeatureRecord>> listed) {
    // Pass after pass while the last one made progress: a receipt upgraded
    // during its send is sent again on the next pass.
    while (!m_closed) {
        auto passing = pumpPass(peer, std::exchange(listed, nullptr));
        const auto progress = co_await std::move(passing);
        if (!progress || !*progress) co_return;
    }
}

QCoro::Task<std::optional<bool>> ReceiptOutbox::pumpPass(const std::string& peer,
                                                         std::shared_ptr<const std::vector<FeatureRecord>> listed) {
    // The confirmed receipts of the pass leave the queue together, in one
    // commit when the pass ends however it ends: one removal per receipt
    // made a burst of receipts a commit each. A kill before it leaves them
    // queued, to be sent again, which the peer ignores. The commit itself
    // is not synced (removeAllUnchanged).
    std::vector<std::pair<std::string, std::string>> confirmed;
    std::exception_ptr failure;
    std::optional<bool> result;
    try {
        auto passing = sendPass(peer, std::move(listed), confirmed);
        result = co_await std::move(passing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!confirmed.empty()) {
        auto removing = removeAllUnchanged(std::move(confirmed));
        co_await std::move(removing);
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<std::optional<bool>> ReceiptOutbox::sendPass(const std::string& peer,
                                                         std::shared_ptr<const std::vector<FeatureRecord>> listed,
                                                         std::vector<std::pair<std::string, std::string>>& confirmed) {
    if (!listed) {
        auto listing = m_store.listInInsertionOrder();
        listed = std::make_shared<const std::vector<FeatureRecord>>(co_await std::move(listing));
    }
    // Once a receipt of the pass is confirmed, up to kSendWindow travel at
    // once, so that the peer applies a burst of them together; each is
    // written in the queue's order. Until then, and after a receipt that
    // came back unconfirmed, one at a time: a send that fails with no relay
    // to park at ends the pump before the next one goes. The ones on their
    // way are still awaited: a confirmed one leaves the queue whatever
    // happened to the others.
    struct InFlight {
        const FeatureRecord* record;
        SharedResult<bool> sent;
    };
    std::deque<InFlight> inFlight;
    bool progress = false;
    bool ended = false;
    std::size_t window = 1;
    std::exception_ptr failure;
    const auto settle = [&](const InFlight& each, bool sent) {
        window = sent ? kSendWindow : 1;
        if (sent) {
            confirmed.emplace_back(each.record->id, each.record->data);
            progress = true;
        } else if (!m_callbacks.canQueueInternet(peer)) {
            ended = true;
        }
    };
    try {
        for (const auto& record : *listed) {
            if (m_closed || ended) break;
            const auto saved = tryRead(record.data);
            if (!saved || saved->ack.toDeviceId() != peer) continue;
            const auto age = m_callbacks.now() - saved->created;
            bool wanted = age >= decltype(age)::zero() && age < kMaxAge;
            if (wanted) {
                auto accepting = m_callbacks.accept(saved->ack);
                wanted = co_await std::move(accepting);
            }
            if (m_closed) break;
            if (!wanted) {
                auto removing = removeUnchanged(record.id, record.data);
                if (co_await std::move(removing)) progress = true;
                continue;
            }
            if (!m_callbacks.reachable(peer)) {
                ended = true;
                break;
            }
            inFlight.push_back({&record, SharedResult<bool>::fromTask(sendRacingClose(saved->ack))});
            while (inFlight.size() >= window && !m_closed) {
                const InFlight oldest = inFlight.front();
                inFlight.pop_front();
                const bool sent = co_await oldest.sent;
                if (!m_closed) settle(oldest, sent);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // sendRacingClose never fails: these waits end, also at close.
    for (const auto& each : inFlight) {
        const bool sent = co_await each.sent;
        if (!m_closed) settle(each, sent);
    }
    if (failure) std::rethrow_exception(failure);
    if (m_closed || ended) co_return std::nullopt;
    co_return progress;
}

QCoro::Task<void> ReceiptOutbox::removeAllUnchanged(std::vector<std::pair<std::string, std::string>> records) {
    auto removal = m_writes.run([this, records = std::move(records)]() -> QCoro::Task<void> {
        auto job = [records](SqlDatabase& database) {
            // The peer confirmed every one of these: their removal is synced
            // by the history's next synced commit, not by a sync of its own
            // (DatabaseService::runTogether, unsynced). A kill after it loses nothing. A power
            // cut before the next sync can only bring the removal back
            // undone: the receipts are queued again and sent again, and
            // the peer applies each as it did (the same signed receipt, the
            // same time; a delivered one never lowers a read message), so
            // the user sees no change there and nothing goes missing here.
            // Whatever commit follows (a receipt queued or upgraded) comes
            // after it in the log and is never kept without it. Writes of
            // the history that come meanwhile may share its commit.
            SqlTransaction transaction(database);
            for (const auto& [id, text] : records) {
                if (FeatureStore::readInJob(database, receiptsNamespace(), id) == text) {
                    FeatureStore::removeInJob(database, receiptsNamespace(), id);
                }
            }
            transaction.commit();
        };
        auto running = m_store.service().runTogether(std::move(job), false);
        co_await std::move(running);
    });
    co_await removal;
}

QCoro::Task<bool> ReceiptOutbox::sendRacingClose(AckMessage ack) {
    // The send itself cannot be stopped; closing only stops waiting for it.
    const auto sending = SharedResult<bool>::fromTask(m_callbacks.send(std::move(ack)));
    try {
        auto waiting = sending.wait(m_closeSignal.token());
        co_return co_await std::move(waiting);
    } catch (const OperationCancelled&) {
        co_return false;
    } catch (const std::exception&) {
        // A failed send counts as unconfirmed.
        co_return false;
    }
}

QCoro::Task<bool> ReceiptOutbox::removeUnchanged(std::string id, std::string text) {
    auto removal = m_writes.run([this, id, text]() -> QCoro::Task<bool> {
        auto reading = m_store.read(receiptsNamespace(), id);
        const auto current = co_await std::move(reading);
        if (current != text) co_return false;
        auto removing = m_store.remove(receiptsNamespace(), id);
        co_await std::move(removing);
        co_return true;
    });
    co_return co_await removal;
}

QCoro::Task<void> ReceiptOutbox::close() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeNow());
    auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> ReceiptOutbox::closeNow() {
    m_closed = true;
    m_closeSignal.cancel();
    auto writes = m_writes.drained();
    co_await writes;
    const auto pumps = m_pumps;
    for (const auto& [peer, running] : pumps) {
        try {
            co_await running;
        } catch (const std::exception&) {
            // The flush that started the pump has its failure.
        }
    }
    auto tasks = m_tasks.close();
    co_await std::move(tasks);
}

}  // namespace ulvox
