/*
 * Decides, without suspending, whether a frame may use up more of the router's capacity. The
 * counting checks share one pattern: drop what no longer counts, compare the rest with a limit,
 * and record the new claim only on success. Rate windows, link budgets and ephemeral admissions
 * are freed by time, read from the router context, while relay deposits are freed when the
 * `isQueued` callback no longer knows their frame. acceptLimitedFrame changes nothing and only
 * filters by kind, recipient and ownership. Because a success is recorded at once, a caller should
 * ask only when it is ready to act on the answer.
 */
#include "ulvox_transport/mesh/mesh_admissions.h"

#include <algorithm>
#include <numeric>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router_context.h"

namespace ulvox {

// Posts and alerts under one key have separate windows, so using up one leaves the other open.
// With the default post limit of 4, claims at 0, 10, 20 and 30 s make a claim at 59 s fail; at 60
// s the first has aged out and a claim passes again.
bool MeshRateWindows::claim(const std::string& key, bool alert, ProtocolTime now, std::optional<std::size_t> maximum) {
    const std::string fullKey = key + (alert ? ":alert" : ":post");
    auto& times = m_windows.at(fullKey);
    const std::chrono::microseconds window = alert ? kAlertWindow : kPostWindow;
    std::erase_if(times, [&](ProtocolTime at) { return now - at >= window; });
    const std::size_t limit = maximum.value_or(alert ? kAlertLimit : kPostLimit);
    if (times.size() >= limit) return false;
    while (m_windows.size() > kKeyLimit) {
        // The oldest key may be the one claimed now; it then starts afresh.
        m_windows.popFront();
    }
    // Looked up again instead of through `times`, because the loop above may have removed the
    // entry that reference points to.
    m_windows.at(fullKey).push_back(now);
    return true;
}

MeshAdmissions::MeshAdmissions(MeshRouterContext& context, const MeshLinks& links,
                               OwnsLimitedReceipt ownsLimitedReceipt, IsQueued isQueued)
    : m_context(context),
      m_links(links),
      m_ownsLimitedReceipt(std::move(ownsLimitedReceipt)),
      m_isQueued(std::move(isQueued)) {}

bool MeshAdmissions::claimRate(MeshRateWindows& rates, const std::string& key, bool alert,
                               std::optional<std::size_t> maximum) {
    return rates.claim(key, alert, m_context.now(), maximum);
}

bool MeshAdmissions::claimPublicRate(const std::string& key, bool alert, std::optional<std::size_t> maximum) {
    return claimRate(m_publicRates, key, alert, maximum);
}

// Counts frames and bytes per link over the sliding window. Exactly reaching the byte budget is
// allowed: with 94000 bytes held, a frame of 208 passes and one of 209 is refused.
bool MeshAdmissions::claimTransientIngress(const std::string& linkId, std::int64_t bytes) {
    const auto now = m_context.now();
    for (auto& [link, entries] : m_transientIngress) {
        std::erase_if(entries, [&](const TransientEntry& entry) { return now - entry.at >= kTransientWindow; });
    }
    // Links that are gone or have nothing left in the window are dropped here, which keeps the
    // table from growing with every link ever seen.
    std::erase_if(m_transientIngress,
                  [&](const auto& entry) { return entry.second.empty() || !m_links.hasLink(entry.first); });
    auto& entries = m_transientIngress[linkId];
    const std::int64_t total = std::accumulate(entries.begin(), entries.end(), std::int64_t{0},
                                               [](std::int64_t sum, const TransientEntry& entry) {
                                                   return sum + entry.bytes;
                                               });
    if (entries.size() >= kTransientFrames || total + bytes > kTransientBytes) {
        // The lookup above creates an entry for a new link, so a refused first frame must take
        // that empty entry away again.
        if (entries.empty()) m_transientIngress.erase(linkId);
        return false;
    }
    entries.push_back({now, bytes});
    return true;
}

std::size_t MeshAdmissions::transientEntries(const std::string& linkId) const {
    const auto found = m_transientIngress.find(linkId);
    return found == m_transientIngress.end() ? 0 : found->second.size();
}

// Admits a key once until its expiry. An entry whose time equals `now` counts as expired, and a
// full table refuses newcomers rather than evicting a live admission.
bool MeshAdmissions::admitEphemeral(std::map<MeshFrameKey, ProtocolTime>& admissions, const MeshFrameKey& key,
                                    ProtocolTime until) {
    const auto now = m_context.now();
    std::erase_if(admissions, [&](const auto& entry) { return !(entry.second > now); });
    if (admissions.contains(key) || admissions.size() >= kEphemeralLimit) return false;
    admissions.emplace(key, until);
    return true;
}

bool MeshAdmissions::admitTransient(const MeshFrameKey& key, ProtocolTime until) {
    return admitEphemeral(m_transientAdmissions, key, until);
}

bool MeshAdmissions::admitVoiceTransient(const MeshFrameKey& key, ProtocolTime until) {
    return admitEphemeral(m_voiceTransientAdmissions, key, until);
}

void MeshAdmissions::pruneEphemeral(ProtocolTime now) {
    const auto expired = [&](const auto& entry) { return !(entry.second > now); };
    std::erase_if(m_voiceTransientAdmissions, expired);
    std::erase_if(m_transientAdmissions, expired);
}

void MeshAdmissions::clearEphemeral() {
    m_voiceTransientAdmissions.clear();
    m_transientAdmissions.clear();
}

// Presence and leave pass before the recipient test because they need no `to`. Other kinds must
// name a local recipient and carry neither the large nor the bulk mark, and an unlisted kind is
// refused.
bool MeshAdmissions::acceptLimitedFrame(const ValueMap& body, const MeshLimitedOwner& owner) const {
    const auto& kind = body.get("kind");
    if (kind == Value("presence") || kind == Value("leave")) return true;
    const auto* to = body.get("to").text();
    if (to == nullptr || !m_context.isLocalRecipient(*to)) return false;
    if (body.get("large").isTrue() || body.get("bulk").isTrue()) return false;
    if (kind == Value("data") || kind == Value("transientData")) return true;
    if (kind == Value("receipt")) {
        // The acknowledged frame is one this device signed: the receipt is
        // addressed back to its signer.
        const auto* ack = body.get("ack").text();
        return ack != nullptr && m_ownsLimitedReceipt && m_ownsLimitedReceipt(MeshFrameKey{*to, *ack}, owner);
    }
    return false;
}

// Only data frames without a short lifetime reach the quota; a missing `lifetimeMs` counts as
// long-lived. A profile that is absent or does not parse is refused.
bool MeshAdmissions::admitRelayDeposit(const MeshFrameKey& key, const ValueMap& body) {
    if (body.get("kind") != Value("data")) return true;
    const auto* lifetime = body.get("lifetimeMs").integer();
    if (lifetime != nullptr && *lifetime <= kShortLivedMs) return true;
    const auto* profileMap = body.get("profile").map();
    if (profileMap == nullptr) return false;
    PeerProfile profile;
    try {
        profile = PeerProfile::fromJson(*profileMap);
    } catch (const Error&) {
        return false;
    }
    // The signer, not the profile's own claim: a quota is charged to whoever
    // holds the signing key.
    const std::string& origin = key.sender;
    if (m_context.isLocalRecipient(origin)) return true;
    // Deposits whose frame has left the queue are dropped before counting, so they no longer use
    // up their sender's share.
    std::erase_if(m_relayDeposits, [&](const auto& entry) { return !m_isQueued || !m_isQueued(entry.first); });
    const auto contact = m_context.recognizedPeer(profile);
    const std::string sender = contact.value_or(origin);
    const auto held = static_cast<std::size_t>(std::count_if(
        m_relayDeposits.begin(), m_relayDeposits.end(), [&](const auto& entry) {
            // Contact and stranger deposits are counted apart: frames taken while a sender was a
            // stranger do not use up its room once it is recognized as a contact.
            return entry.second.sender == sender && entry.second.contact == contact.has_value();
        }));
    if (held >= (contact ? kContactDeposits : kStrangerDeposits)) return false;
    if (!contact) {
        const auto strangers = static_cast<std::size_t>(std::count_if(
            m_relayDeposits.begin(), m_relayDeposits.end(), [](const auto& entry) { return !entry.second.contact; }));
        // The per-sender limit alone would let many new identities add up; this total stops them
        // together, and contacts are not counted in it.
        if (strangers >= kAllStrangerDeposits) return false;
    }
    m_relayDeposits.insert_or_assign(key, MeshRelayDeposit{contact.has_value(), sender});
    return true;
}

}  // namespace ulvox
