/*
 * Issues custody receipts for frames kept on behalf of their authors, and counts the receipts that
 * relays return for this node's own frames. On the relay side, prepare signs a receipt into the
 * kept copy under "_custody", and send writes it back over a link. On the author side, receive
 * queues a step per frame, accept checks the receipt and records its signer and link under
 * "_accepted", and notify reports the count. Frames are looked up in the transit queue first, then
 * through the optional public-area callback.
 */
#include "ulvox_transport/mesh/mesh_custody.h"

#include <exception>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace ulvox {

namespace {

// The proof is the SHA-256 of the decoded canonical body, so both ends work it out from the same
// bytes whatever local fields each copy has gained. A missing or undecodable body gives none.
std::optional<std::string> custodyProof(const ValueMap& frame) {
    const auto* canonical = frame.get("_canonicalBody").text();
    if (canonical == nullptr) return std::nullopt;
    const auto bytes = tryBase64Decode(*canonical);
    if (!bytes) return std::nullopt;
    return base64Encode(crypto::sha256(*bytes));
}

// Links are recorded and compared by this digest instead of the raw link id.
std::string custodyLinkKey(const std::string& linkId) {
    return base64Encode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(linkId.data()), linkId.size())));
}

}  // namespace

MeshCustody::MeshCustody(MeshRouterContext& context, MeshLinks& links, MeshTransitQueue& queue,
                         MeshFrameTables& frames, std::shared_ptr<MeshStore> store)
    : m_context(context), m_links(links), m_queue(queue), m_frames(frames), m_store(std::move(store)) {}

// Tests for an existing receipt before decoding, and leaves the kept copy unchanged when the body
// cannot be read.
void MeshCustody::prepare(ValueMap& kept, const ValueMap& arrived) const {
    if (kept.contains("_custody")) return;
    ValueMap body;
    try {
        body = MeshWire::body(arrived);
    } catch (const Error&) {
        return;
    }
    prepare(kept, arrived, body);
}

// A receipt is made once per kept copy, so later sends repeat the same signed one with the same
// id.
void MeshCustody::prepare(ValueMap& kept, const ValueMap& arrived, const ValueMap& body) const {
    if (kept.contains("_custody")) return;
    const auto* profile = body.get("profile").map();
    const auto* author = profile == nullptr ? nullptr : profile->get("id").text();
    // Only a frame that came straight from its author, at zero hops, is eligible. It must ask for
    // custody and must not be bulk, and this node's own frames are left out.
    if (author == nullptr || !body.get("wantCustody").isTrue() || body.get("bulk").isTrue() ||
        arrived.get("hops") != Value(0) || m_context.isLocalRecipient(*author)) {
        return;
    }
    const auto proof = custodyProof(arrived);
    const auto* id = body.get("id").text();
    if (!proof || id == nullptr) return;
    const auto identity = m_context.sharedIdentity();
    ValueMap receipt;
    receipt.append("version", 4);
    receipt.append("kind", "custodyReceipt");
    receipt.append("id", m_context.newFrameId());
    receipt.append("ack", *id);
    receipt.append("to", *author);
    receipt.append("proof", *proof);
    receipt.append("profile", ValueMap{{"id", identity->id()}, {"name", "relay"}, {"identity", identity->publicKeys()}});
    receipt.append("lifetimeMs", kReceiptLifetimeMs);
    kept.set("_custody", MeshWire::sign(receipt, *identity));
}

// Sends back the receipt prepared earlier and makes none itself; a kept frame without one is
// passed over.
QCoro::Task<void> MeshCustody::send(std::string linkId, MeshFrameKey key, ValueMap arrived) {
    // No receipt goes out while the queue still lists the frame as being retained.
    if (m_queue.retaining().contains(key)) co_return;
    std::optional<ValueMap> held;
    if (const auto* queued = m_queue.frames().find(key)) {
        held = queued->map;
    } else if (m_publicFrame) {
        held = m_publicFrame(key);
    }
    if (!held) co_return;
    const auto* receipt = held->get("_custody").map();
    const auto expiry = m_frames.expiryOf(key);
    const auto now = m_context.now();
    // The arriving copy must have the same canonical body as the kept one, so a different body
    // under the same key gets no receipt. The kept frame must also have time left.
    if (receipt == nullptr || held->get("_canonicalBody") != arrived.get("_canonicalBody") || !expiry ||
        !(*expiry > now)) {
        co_return;
    }
    const auto generation = m_links.generation(linkId);
    if (!generation) co_return;
    // The interval applies to the frame, not to the link: a copy arriving over a second link
    // within it gets no receipt either.
    if (const auto last = m_sentAt.find(key); last != m_sentAt.end() && now - last->second < kSendInterval) co_return;
    // Drops the times of frames that neither the queue nor the public area holds, so the table
    // does not outgrow the kept frames.
    std::erase_if(m_sentAt, [this](const auto& entry) {
        return !m_queue.contains(entry.first) && !(m_publicFrame && m_publicFrame(entry.first));
    });
    // Noted before the write, so a failed write also uses up the interval.
    m_sentAt.insert_or_assign(key, now);
    ValueMap wire = *receipt;
    // Set on a copy after signing, which leaves the kept receipt as it was signed.
    wire.set("remainingMs", kReceiptLifetimeMs);
    try {
        const auto timeout = m_links.options(linkId).value_or(MeshLinkOptions{}).sendTimeout;
        auto writing = m_links.invoke(linkId, *generation, MeshWire::encode(wire), TransmissionPriority::control,
                                      MeshCurrency{}, timeout);
        co_await writing;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "custody receipt not written:" << error.what();
    }
}

QCoro::Task<void> MeshCustody::receive(std::string linkId, ValueMap body, std::string signer) {
    if (m_context.isDisposed()) co_return;
    const auto* ack = body.get("ack").text();
    const auto* to = body.get("to").text();
    // The id length is bounded before it becomes a key for the chains.
    if (ack == nullptr || to == nullptr || utf16Length(*ack) > MeshWire::kMaximumIdLength) co_return;
    const MeshFrameKey key{*to, *ack};
    // One step per frame at a time; a failed step does not stop the next.
    auto step = m_chains.run(key, [this, linkId = std::move(linkId), body = std::move(body),
                                   signer = std::move(signer)]() mutable {
        return accept(std::move(linkId), std::move(body), std::move(signer));
    });
    // Finished steps are cleared on each new receipt, so the list stays close to what is still
    // running; close awaits what is left in it.
    std::erase_if(m_steps, [](const SharedResult<void>& running) { return running.isFinished(); });
    m_steps.push_back(step);
    co_await step;
}

// Validates one receipt against the held frame and counts its relay. The chain runs these steps
// one at a time for a frame, so two receipts cannot both start from the same old "_accepted" map
// and lose one entry.
QCoro::Task<void> MeshCustody::accept(std::string linkId, ValueMap body, std::string signer) {
    if (m_context.isDisposed()) co_return;
    // Both dereferences rely on receive, which has already turned away bodies without these texts.
    const MeshFrameKey key{*body.get("to").text(), *body.get("ack").text()};
    const auto* queued = m_queue.frames().find(key);
    std::optional<ValueMap> held;
    if (queued != nullptr) {
        held = queued->map;
    } else if (m_publicFrame) {
        held = m_publicFrame(key);
    }
    const auto expiry = m_frames.expiryOf(key);
    if (!held || !expiry || !(*expiry > m_context.now())) co_return;
    const auto heldBody = queued != nullptr ? queued->decodedBody() : std::make_shared<const ValueMap>(MeshWire::body(*held));
    if (!heldBody->get("wantCustody").isTrue() || !m_context.isLocalRecipient(key.sender)) co_return;
    const auto* addressee = heldBody->get("to").text();
    // Custody means that a third node holds the frame, so a receipt signed by the author or the
    // addressee does not count.
    if (signer == key.sender || (addressee != nullptr && signer == *addressee)) co_return;
    if (body.get("proof") != Value(custodyProof(*held).value_or(std::string()))) co_return;

    ValueMap accepted;
    if (const auto* existing = held->get("_accepted").map()) accepted = *existing;
    const auto linkKey = custodyLinkKey(linkId);
    // Each relay and each link counts once. With R1 recorded over link A, R1 over B and R2 over A
    // are both known, while R2 over B is a new entry. A known one reports the unchanged count
    // again.
    bool known = accepted.contains(signer);
    for (const auto& [relay, link] : accepted) {
        if (link == Value(linkKey)) known = true;
    }
    if (known) {
        notify(key, *held);
        co_return;
    }
    // At the limit further relays are ignored, and no new report is made.
    if (accepted.size() >= kAcceptedLimit) co_return;
    accepted.set(signer, linkKey);
    if (queued == nullptr) {
        // A public post or update: its count goes where the public area keeps it.
        if (!m_recordPublic) co_return;
        auto recording = m_recordPublic(key, accepted);
        const auto recorded = co_await recording;
        if (recorded && !m_context.isDisposed()) notify(key, *recorded);
        co_return;
    }
    MeshFrame updated = *queued;
    updated.map.set("_accepted", accepted);
    // The changed copy is stored before the live frame is touched, so a failing store leaves the
    // queue's count as it was and reports nothing.
    if (m_store) {
        auto stored = std::make_shared<MeshFrame>(std::move(updated));
        stored->localDeadline = expiry;
        auto putting = m_store->putFrame(key.storeId(), MeshStoredFrame(std::move(stored)));
        co_await putting;
    }
    if (m_context.isDisposed()) co_return;
    // Looked up afresh, because the queue may have changed during the store write and the earlier
    // pointer may no longer be valid.
    auto* now = m_queue.frames().find(key);
    if (now == nullptr) {
        // The frame left while its count was stored: it does not come back.
        if (m_store) {
            auto removing = m_store->remove(key.storeId());
            co_await removing;
        }
        co_return;
    }
    // Only this field is written, so other changes made to the live frame in the meantime survive.
    now->map.set("_accepted", accepted);
    notify(key, now->map);
}

// Reports how many relays are recorded, together with the caller's local reference when the frame
// has one. An empty or oversized map is not reported, and a standard exception from the callback
// is logged so that it does not fail the step.
void MeshCustody::notify(const MeshFrameKey& key, const ValueMap& frame) const {
    if (m_context.isDisposed()) return;
    const auto* accepted = frame.get("_accepted").map();
    if (accepted == nullptr || accepted->empty() || accepted->size() > kAcceptedLimit) return;
    const auto& callback = m_context.callbacks().onCustodyAccepted;
    if (!callback) return;
    std::optional<std::string> reference;
    if (const auto* text = frame.get("_localReference").text()) reference = *text;
    try {
        callback(key.id, reference, accepted->size());
    } catch (const std::exception& error) {
        qCWarning(lcMesh) << "custody report failed:" << error.what();
    }
}

QCoro::Task<void> MeshCustody::close() {
    m_chains.close(MeshTransitQueue::kRouterDisposed);
    // The list is moved out first, because a receipt handled while this loop is suspended could
    // change m_steps. Each error is caught by itself, so the remaining steps are still awaited.
    const auto steps = std::exchange(m_steps, {});
    for (const auto& step : steps) {
        try {
            co_await step;
        } catch (const std::exception& error) {
            qCDebug(lcMesh) << "custody step ended with:" << error.what();
        }
    }
}

}  // namespace ulvox
