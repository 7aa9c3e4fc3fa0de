/*
 * Decides whether an attempt may change the network, from remembered approvals or from one dialog
 * per prompt identifier. approve() validates the request, drops expired entries, looks for an
 * approval and only then records a prompt entry and opens the dialog. The answer is stored only if
 * that same entry still exists afterwards, which is how the forgetting methods and close() reach a
 * dialog that is already open.
 */
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// Only the 64-digit lower-case form passes, so one hash cannot appear under two spellings in the
// keys.
bool approvalHashIsLowerHex(const std::string& hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

HotspotApproval::HotspotApproval(ProtocolClockFunction now, std::function<bool()> foreground, Prompt prompt)
    : m_now(std::move(now)), m_foreground(std::move(foreground)), m_prompt(std::move(prompt)) {}

// Pin, hash and size are part of the key, so changed content under the same uniqueId needs a fresh
// approval. A size of 0 is valid, a negative one is not.
std::optional<HotspotApproval::FileKey> HotspotApproval::fileKey(const FastLanePreparation& preparation) {
    if (preparation.peerId.empty() || preparation.peerPin.empty() || preparation.uniqueId.empty() ||
        preparation.fileSize < 0 || !approvalHashIsLowerHex(preparation.fileHash)) {
        return std::nullopt;
    }
    return FileKey{preparation.peerId, preparation.peerPin, preparation.uniqueId, preparation.fileHash,
                   preparation.fileSize};
}

void HotspotApproval::dropExpired(ProtocolTime now) {
    // An entry is gone at the very moment it expires: a prompt recorded at second 0 still blocks
    // at 119 and no longer at 120.
    std::erase_if(m_approvals, [now](const auto& approval) { return approval.second <= now; });
    std::erase_if(m_prompts, [now](const PromptEntry& entry) { return entry.until <= now; });
}

void HotspotApproval::storeApproval(const FileKey& key, ProtocolTime until) {
    // Removing the old entry first moves a renewed approval to the back, which keeps the list
    // oldest first. With 100 others stored, the front one makes room.
    std::erase_if(m_approvals, [&key](const auto& approval) { return approval.first == key; });
    while (m_approvals.size() >= kLimit) m_approvals.erase(m_approvals.begin());
    m_approvals.emplace_back(key, until);
}

QCoro::Task<bool> HotspotApproval::approve(FastLanePreparation preparation, std::function<bool()> stillWanted,
                                           SharedResult<void> cancelled) {
    const std::optional<FileKey> key = fileKey(preparation);
    if (m_closed || !key) co_return false;
    if (!stillWanted()) co_return false;
    // Comes before the lookup, so even a remembered approval is deferred while the application is
    // in the background.
    if (!m_foreground()) throw FastLaneDeferred();
    dropExpired(m_now());
    const bool approved = std::any_of(m_approvals.begin(), m_approvals.end(),
                                      [&key](const auto& approval) { return approval.first == *key; });
    if (approved) co_return true;
    if (!preparation.mayChangeNetwork || !preparation.networkPromptId || !isToken(*preparation.networkPromptId)) {
        co_return false;
    }
    const PromptKey promptKey{preparation.peerId, preparation.peerPin, *preparation.networkPromptId};
    const bool prompted = std::any_of(m_prompts.begin(), m_prompts.end(),
                                      [&promptKey](const PromptEntry& entry) { return entry.key == promptKey; });
    if (prompted) co_return false;
    while (m_prompts.size() >= kLimit) m_prompts.erase(m_prompts.begin());
    // The address of this object marks the entry as this call's own. If the entry expires and a
    // later call records the same key, the earlier dialog's answer no longer matches.
    const auto owner = std::make_shared<const int>(0);
    // Recorded before the wait, so a second call with the same identifier returns false while the
    // dialog is open.
    m_prompts.push_back(PromptEntry{promptKey, *key, owner, m_now() + kPromptLifetime});

    auto asking = m_prompt(preparation, stillWanted, cancelled);
    const bool accepted = co_await asking;
    // The dialog's answer counts only while its entry is the one it opened:
    // forgetting the file or the peer, or the eviction of old prompts, voids it.
    const bool stillOwned = std::any_of(m_prompts.begin(), m_prompts.end(), [&](const PromptEntry& entry) {
        return entry.key == promptKey && entry.owner == owner;
    });
    if (!accepted || m_closed || !stillWanted() || !stillOwned) co_return false;
    storeApproval(*key, m_now() + kApprovalLifetime);
    co_return true;
}

// Matches peer and uniqueId only, so approvals for any pin, hash or size of that file go.
void HotspotApproval::requireNewGesture(const std::string& peerId, const std::string& uniqueId) {
    std::erase_if(m_approvals, [&](const auto& approval) {
        return std::get<0>(approval.first) == peerId && std::get<2>(approval.first) == uniqueId;
    });
}

void HotspotApproval::forgetFile(const std::string& peerId, const std::string& uniqueId) {
    requireNewGesture(peerId, uniqueId);
    std::erase_if(m_prompts, [&](const PromptEntry& entry) {
        // The file is read from the entry because the prompt key holds no uniqueId.
        return std::get<0>(entry.file) == peerId && std::get<2>(entry.file) == uniqueId;
    });
}

void HotspotApproval::revokePeer(const std::string& peerId) {
    std::erase_if(m_approvals, [&](const auto& approval) { return std::get<0>(approval.first) == peerId; });
    std::erase_if(m_prompts, [&](const PromptEntry& entry) { return std::get<0>(entry.key) == peerId; });
}

void HotspotApproval::close() {
    m_closed = true;
    m_approvals.clear();
    m_prompts.clear();
}

}  // namespace ulvox
