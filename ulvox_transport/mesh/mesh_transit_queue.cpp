/*
 * Rebuilds the queue of frames under way from the store and keeps the waiters for their receipts.
 * restore() judges each stored text on its own, queues the ones still valid and removes the rest
 * from the store. Receipt waiters come in two tables by frame key: general ones, shared by callers
 * asking for the same frame, and direct ones, tied to a link and an owner. Settling a general
 * waiter takes it out of its table first, so code reacting to the result meets a consistent table.
 */
#include "ulvox_transport/mesh/mesh_transit_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

namespace {

// A stored entry made into a queued frame, or why it was dropped.
struct MeshTransitRestored {
    // Empty when the entry was dropped, which is what triggers its removal from the store.
    std::optional<MeshFrame> frame;
    // Filled as soon as the key can be read, so an entry that fails a later check can still be
    // removed by identifier.
    std::optional<std::string> storeId;
    // Time to live from now, between 0 and the lifetime stated in the body.
    std::chrono::milliseconds left{0};
};

}  // namespace

MeshTransitQueue::MeshTransitQueue(MeshRouterContext& context, MeshFrameTables& frames, MeshAdmissions& admissions,
                                   std::shared_ptr<MeshStore> store)
    : m_context(context), m_tables(frames), m_admissions(admissions), m_store(std::move(store)) {}

// Accepts only version 4 bodies with a lifetime from 1 ms to the wire maximum. A missing value
// gives a null pointer and is refused like one out of range.
std::int64_t MeshTransitQueue::lifetimeMs(const ValueMap& body) {
    const auto* version = body.get("version").integer();
    const auto* lifetime = body.get("lifetimeMs").integer();
    if (version == nullptr || *version != 4 || lifetime == nullptr || *lifetime < 1 ||
        *lifetime > MeshWire::kMaximumLifetimeMs) {
        throw FormatError(kInvalidLifetime);
    }
    return *lifetime;
}

// Without a store there is nothing to do. An error from load() reaches the caller, while a bad
// entry costs only that entry.
QCoro::Task<void> MeshTransitQueue::restore() {
    if (!m_store) co_return;
    const std::vector<std::string> texts = co_await m_store->load();
    for (const auto& text : texts) {
        MeshTransitRestored restored;
        try {
            ValueMap map = MeshWire::restore(text);
            const ValueMap body = MeshWire::body(map);
            const MeshFrameKey key = MeshFrameKey::ofBody(body);
            // Comes before the checks that may throw, so the removal below knows the identifier.
            restored.storeId = key.storeId();
            const auto* deadlineText = map.get("_localDeadline").text();
            const auto deadline = deadlineText == nullptr ? std::nullopt : parseIsoTime(*deadlineText);
            if (!deadline) throw FormatError("Invalid saved deadline");
            // The deadline and, further down, the queue order move into fields of the frame, so
            // the queued map carries neither.
            map.erase("_localDeadline");
            const auto lifetime = lifetimeMs(body);
            const auto now = m_context.now();
            // The clamp guards against clock changes. With a lifetime of 60000 ms, a deadline
            // 90000 ms ahead gives 60000, and one that passed 5 seconds ago gives 0, which drops
            // the frame.
            const auto left = std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count(), 0, lifetime);
            // Evaluated left to right and stopped at the first failure, so the admission, placed
            // last, is asked only for frames that passed every other test, including room in the
            // queue.
            const bool keep = left > 0 && body.get("kind") == Value("data") && !body.get("noStore").isTrue() &&
                              text.size() <= kStoredTextLimit &&
                              MeshWire::verify(map, *body.get("profile").map()->get("identity").map()) &&
                              m_frames.size() < kQueueLimit && m_admissions.admitRelayDeposit(key, body);
            if (keep) {
                MeshFrame frame;
                frame.key = key;
                frame.localDeadline = deadline;
                // A missing or negative order stays unset and is assigned after the loop.
                if (const auto* order = map.get("_localQueueOrder").integer(); order != nullptr && *order >= 0) {
                    frame.queueOrder = *order;
                }
                map.erase("_localQueueOrder");
                frame.map = std::move(map);
                frame.body = std::make_shared<const ValueMap>(body);
                restored.frame = std::move(frame);
                restored.left = std::chrono::milliseconds(left);
            }
        } catch (const Error& error) {
            qCDebug(lcMesh) << "stored mesh frame dropped:" << error.what();
        }
        // Reached by unreadable texts and by readable ones that were not kept: expired, marked
        // noStore, too long, failing verification, refused admission or beyond the queue limit.
        // All of them leave the store.
        if (!restored.frame) {
            // A text that names no identifier is removed by its content, or
            // it would be read and skipped at every start for good.
            try {
                auto removing = restored.storeId ? m_store->remove(*restored.storeId) : m_store->removeText(text);
                co_await removing;
            } catch (const std::exception& error) {
                // A failed removal is only logged, so the remaining texts are still restored.
                qCWarning(lcMesh) << "stored mesh frame not removed:" << error.what();
            }
            continue;
        }
        auto& frame = *restored.frame;
        // A copy, because the frame that holds the key is moved into the table below.
        const auto key = frame.key;
        // Raises the counter to the highest saved order, so numbers given out later sort after the
        // restored frames.
        if (frame.queueOrder) m_queueOrder = std::max(m_queueOrder, *frame.queueOrder);
        // Uses the clamped time rather than the saved deadline, so a deadline too far ahead cannot
        // outlast the frame's lifetime here.
        m_tables.expiry().insert_or_assign(key, m_context.now() + restored.left);
        if (frame.body->get("bulk").isTrue()) m_bulkIds.insert(key);
        m_frames.assign(key, std::move(frame));
    }
    // Needs its own pass because the highest saved order is known only after the last text. With
    // saved orders 4 and 9 and a counter that began lower, a frame without one gets 10.
    for (auto& [key, frame] : m_frames) {
        if (!frame.queueOrder) frame.queueOrder = ++m_queueOrder;
    }
}

// Callers waiting for the same key get the same result. After disposal it fails at once and adds
// no entry that nobody would settle.
SharedResult<void> MeshTransitQueue::awaitReceipt(const MeshFrameKey& key) {
    if (m_context.isDisposed()) return SharedResult<void>::failed(StateError(kRouterDisposed));
    const auto found = m_receiptWaiters.find(key);
    if (found != m_receiptWaiters.end()) return found->second;
    SharedResult<void> receipt;
    m_receiptWaiters.emplace(key, receipt);
    return receipt;
}

// Fails at once when the router is disposed or kWaiterLimit waiters exist. A later call for the
// same key replaces the entry, so callers should drop theirs through dropDirectReceipt(), which
// tells the two apart.
SharedResult<void> MeshTransitQueue::awaitDirectReceipt(const MeshFrameKey& key, std::string linkId,
                                                        MeshLimitedOwner owner, std::string peer,
                                                        MeshCurrency pathCurrent, MeshCurrency authorized) {
    if (m_context.isDisposed() || m_directReceipts.size() >= kWaiterLimit) {
        return SharedResult<void>::failed(MeshDirectRouteUnavailable());
    }
    SharedResult<void> receipt;
    m_directReceipts.insert_or_assign(key, MeshDirectReceiptWaiter{receipt, std::move(linkId), std::move(owner),
                                                                   std::move(peer), std::move(pathCurrent),
                                                                   std::move(authorized)});
    return receipt;
}

// Does nothing when nobody waits, so a repeated receipt is harmless.
void MeshTransitQueue::completeReceipt(const MeshFrameKey& key) {
    const auto found = m_receiptWaiters.find(key);
    if (found == m_receiptWaiters.end()) return;
    const auto waiter = found->second;
    // Erased before completing: code that runs on completion may call awaitReceipt() for this key
    // and must get a new waiter, not the settled one.
    m_receiptWaiters.erase(found);
    waiter.complete();
}

// Counterpart of completeReceipt() with the same order of steps; the error goes to everyone
// sharing the result.
void MeshTransitQueue::failReceipt(const MeshFrameKey& key, std::exception_ptr error) {
    const auto found = m_receiptWaiters.find(key);
    if (found == m_receiptWaiters.end()) return;
    const auto waiter = found->second;
    m_receiptWaiters.erase(found);
    waiter.fail(std::move(error));
}

// Null when no direct waiter exists. The pointer leads into the table, so it must not be used
// after the entry is dropped or failed.
MeshDirectReceiptWaiter* MeshTransitQueue::directReceipt(const MeshFrameKey& key) {
    const auto found = m_directReceipts.find(key);
    return found == m_directReceipts.end() ? nullptr : &found->second;
}

void MeshTransitQueue::dropDirectReceipt(const MeshFrameKey& key, const SharedResult<void>& receipt) {
    const auto found = m_directReceipts.find(key);
    // The comparison keeps a caller whose entry was replaced from removing its successor's waiter.
    if (found != m_directReceipts.end() && found->second.receipt.sameAs(receipt)) m_directReceipts.erase(found);
}

// Ownership can come from the queued frame or from a direct waiter, since a direct send may have
// no frame in the queue.
bool MeshTransitQueue::ownsLimitedReceipt(const MeshFrameKey& key, const MeshLimitedOwner& owner) const {
    if (const auto* frame = m_frames.find(key); frame != nullptr && frame->limitedOwner == owner) return true;
    const auto direct = m_directReceipts.find(key);
    return direct != m_directReceipts.end() && direct->second.owner == owner;
}

// Fails and removes the waiters of one link; those on other links keep waiting.
void MeshTransitQueue::failDirectReceiptsOver(const std::string& linkId) {
    std::erase_if(m_directReceipts, [&](auto& entry) {
        if (entry.second.linkId != linkId) return false;
        entry.second.receipt.fail(std::make_exception_ptr(MeshDirectRouteUnavailable()));
        return true;
    });
}

// Forgets only where frames came in; the queued frames themselves stay.
void MeshTransitQueue::forgetIngressOf(const std::string& linkId) {
    std::erase_if(m_frameIngress, [&](const auto& entry) { return entry.second.linkId == linkId; });
}

void MeshTransitQueue::failDirectReceipts() {
    // Emptying the table first means that code reacting to a failure cannot change the container
    // this loop walks.
    auto waiters = std::exchange(m_directReceipts, {});
    for (auto& [key, waiter] : waiters) waiter.receipt.fail(std::make_exception_ptr(MeshDirectRouteUnavailable()));
}

// Waiters get the same error that awaitReceipt() returns once the router is disposed, so callers
// see one outcome whether they asked before or after.
void MeshTransitQueue::failReceiptWaiters() {
    auto waiters = std::exchange(m_receiptWaiters, {});
    for (auto& [key, waiter] : waiters) waiter.fail(std::make_exception_ptr(StateError(kRouterDisposed)));
}

}  // namespace ulvox
