/*
 * Keeps the state of one clip's download as a cycle: query() opens an exchange, offer() records
 * what the peer has, nextRequest() picks a window, and block() hands out a proof for each accepted
 * block. The caller stores the block and answers with committed() or failed(). An offset sits in
 * m_requested from the request until it is committed, and also in m_receiving while it is being
 * stored. No new window opens until both sets are empty.
 */
#include "ulvox_transport/area/area_voice_pull.h"

#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

namespace {

// Only the address matters: epochs are compared as pointers, so each call yields one that differs
// from the epoch it replaces.
std::shared_ptr<const void> freshEpoch() { return std::make_shared<int>(0); }

}  // namespace

std::shared_ptr<AreaVoicePull> AreaVoicePull::make(std::string postId, AreaVoiceDescriptor descriptor,
                                                   ProtocolTime deadline, FileChunkInventory held,
                                                   std::function<ProtocolTime()> now, std::function<bool()> wanted) {
    if (!InventoryIds::isValid(postId)) throw FormatError("Invalid inventory ID");
    // The constructor is private, which rules out std::make_shared, and block() needs shared
    // ownership for weak_from_this().
    auto pull = std::shared_ptr<AreaVoicePull>(new AreaVoicePull(std::move(postId), std::move(descriptor), deadline,
                                                                 std::move(held), std::move(now), std::move(wanted)));
    pull->validate(pull->m_held);
    return pull;
}

AreaVoicePull::AreaVoicePull(std::string postId, AreaVoiceDescriptor descriptor, ProtocolTime deadline,
                             FileChunkInventory held, std::function<ProtocolTime()> now, std::function<bool()> wanted)
    : m_postId(std::move(postId)),
      m_descriptor(std::move(descriptor)),
      m_deadline(deadline),
      m_now(std::move(now)),
      m_wanted(std::move(wanted)),
      m_held(std::move(held)),
      m_epoch(freshEpoch()) {}

bool AreaVoicePull::active() const {
    if (m_closed) return false;
    // The deadline itself is already too late, and an empty m_wanted counts as wanted. Closing
    // here means a download that lapsed once stays inactive even if m_wanted would later return
    // true.
    if (m_deadline <= m_now() || (m_wanted && !m_wanted())) {
        // Pulls are only ever made through make(), never const objects.
        const_cast<AreaVoicePull*>(this)->close();
        return false;
    }
    return true;
}

void AreaVoicePull::validate(const FileChunkInventory& inventory) const {
    if (inventory.fileSize() != m_descriptor.fileSize() || inventory.fileHash() != m_descriptor.fileHash() ||
        inventory.blockBytes() != AreaVoiceDescriptor::kBlockSize || inventory.stopped() || inventory.failed() ||
        inventory.awaitingAcceptance()) {
        throw StateError(kUnbound);
    }
}

bool AreaVoicePull::matches(const std::string& peer, const AreaVoiceControl& control) const {
    return active() && m_peer && peer == *m_peer && m_nonce && control.nonce() == *m_nonce &&
           control.postId() == m_postId;
}

AreaVoiceControl AreaVoicePull::query(const std::string& peer, std::string nonce, FileChunkInventory held) {
    if (!active() || peer.empty()) throw StateError(kUnavailable);
    validate(held);
    // Built before any member changes, so a throw up to here leaves the previous exchange intact;
    // it also needs the nonce before that is moved away.
    AreaVoiceControl control(AreaVoiceAction::query, nonce, m_postId);
    m_peer = peer;
    m_nonce = std::move(nonce);
    m_epoch = freshEpoch();
    m_offered.reset();
    m_held = std::move(held);
    m_requested.clear();
    m_receiving.clear();
    return control;
}

std::optional<AreaVoiceControl> AreaVoicePull::offer(const std::string& peer, const AreaVoiceControl& control) {
    if (!matches(peer, control) || control.action() != AreaVoiceAction::offer || !control.inventory()) {
        return std::nullopt;
    }
    validate(*control.inventory());
    // A repeated offer is ignored while blocks of the first are outstanding, since replacing
    // m_offered midway would mix two windows.
    if (!m_requested.empty() || !m_receiving.empty()) return std::nullopt;
    m_offered = *control.inventory();
    return nextRequest();
}

std::optional<AreaVoiceControl> AreaVoicePull::nextRequest() {
    if (!active() || !m_offered || !m_nonce || !m_requested.empty() || !m_receiving.empty()) return std::nullopt;
    std::vector<std::int64_t> window;
    // With blocks 0 to 9 missing and all offered, the first window takes 0 to 7 and the next one 8
    // and 9. Blocks the peer lacks are passed over and don't use up the window.
    for (const std::int64_t offset : m_held.missingOffsets()) {
        if (!m_offered->contains(offset)) continue;
        window.push_back(offset);
        if (static_cast<std::int64_t>(window.size()) == kWindow) break;
    }
    if (window.empty()) return std::nullopt;
    auto inventory = FileChunkInventory::fromOffsets(m_descriptor.fileHash(), window, m_descriptor.fileSize());
    auto control = AreaVoiceControl::request(*m_nonce, m_postId, std::move(inventory));
    // Marked last, so a failure while building the control leaves nothing waiting for a request
    // that was never made.
    m_requested.insert(window.begin(), window.end());
    return control;
}

std::optional<AreaVoiceBlockProof> AreaVoicePull::block(const std::string& peer, const AreaVoiceControl& control) {
    if (!matches(peer, control) || control.action() != AreaVoiceAction::block || !control.offset() ||
        !control.data()) {
        return std::nullopt;
    }
    const std::int64_t offset = *control.offset();
    // Drops blocks nobody asked for, and a second copy of one that is still being stored.
    if (!m_requested.contains(offset) || m_receiving.contains(offset)) return std::nullopt;
    if (!m_descriptor.matchesBlock(offset, *control.data())) throw FormatError(kBlockIntegrity);
    m_receiving.insert(offset);
    return AreaVoiceBlockProof(weak_from_this(), m_epoch, offset, *control.data());
}

bool AreaVoicePull::owns(const AreaVoiceBlockProof& proof) const {
    if (!active()) return false;
    const auto pull = proof.pull().lock();
    // The epoch ties the proof to its exchange: after a new query() the same offset may be in
    // m_receiving again, yet the old proof no longer matches.
    return pull.get() == this && proof.epoch() == m_epoch && m_receiving.contains(proof.offset());
}

bool AreaVoicePull::committed(const AreaVoiceBlockProof& proof, const FileChunkInventory& held) {
    if (!owns(proof)) return false;
    validate(held);
    const std::int64_t offset = proof.offset();
    if (offset < 0 || offset >= held.fileSize() || offset % held.blockBytes() != 0 || !held.contains(offset)) {
        throw StateError(kNotDurable);
    }
    m_held = held;
    m_receiving.erase(offset);
    m_requested.erase(offset);
    return true;
}

void AreaVoicePull::failed(const AreaVoiceBlockProof& proof) {
    // The offset stays in m_requested, so block() accepts it again within this exchange, while
    // nextRequest() keeps waiting for it.
    if (owns(proof)) m_receiving.erase(proof.offset());
}

void AreaVoicePull::close() {
    m_closed = true;
    m_epoch = freshEpoch();
    m_requested.clear();
    m_receiving.clear();
    m_offered.reset();
}

}  // namespace ulvox
