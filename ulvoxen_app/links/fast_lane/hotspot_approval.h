// The memory of network changes the user allowed. Joining a contact's
// hotspot takes the device off its Wi-Fi for a while, so every attempt asks
// here first: an approval of the same file of the same contact serves for
// 24 hours; otherwise the user is asked once per prompt identifier of the
// peer's offer, and that identifier opens no second dialog for 120 seconds.
// Nothing is persisted: a restart forgets every approval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

class HotspotApproval {
public:
    // Shows the network-change dialog; answers whether the user accepted.
    using Prompt = std::function<QCoro::Task<bool>(const FastLanePreparation& preparation,
                                                   std::function<bool()> stillWanted, SharedResult<void> cancelled)>;

    static constexpr std::chrono::seconds kApprovalLifetime{86400};
    static constexpr std::chrono::seconds kPromptLifetime{120};
    static constexpr std::size_t kLimit = 100;

    HotspotApproval(ProtocolClockFunction now, std::function<bool()> foreground, Prompt prompt);

    // True when the file of this preparation is approved, from memory or
    // from a dialog this call opened. FastLaneDeferred while the application
    // is not in the foreground.
    QCoro::Task<bool> approve(FastLanePreparation preparation, std::function<bool()> stillWanted,
                              SharedResult<void> cancelled);
    // Forgets the approvals of that file of that peer; its prompts stay.
    void requireNewGesture(const std::string& peerId, const std::string& uniqueId);
    // Forgets the approvals and the prompts of that file.
    void forgetFile(const std::string& peerId, const std::string& uniqueId);
    // Forgets everything of that peer.
    void revokePeer(const std::string& peerId);
    void close();

    std::size_t approvalCount() const { return m_approvals.size(); }
    std::size_t promptCount() const { return m_prompts.size(); }

private:
    // (peer id, peer pin, uniqueId, fileHash, fileSize)
    using FileKey = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;
    // (peer id, peer pin, prompt id)
    using PromptKey = std::tuple<std::string, std::string, std::string>;
    struct PromptEntry {
        PromptKey key;
        FileKey file;
        std::shared_ptr<const int> owner;
        ProtocolTime until;
    };

    static std::optional<FileKey> fileKey(const FastLanePreparation& preparation);
    void dropExpired(ProtocolTime now);
    void storeApproval(const FileKey& key, ProtocolTime until);

    ProtocolClockFunction m_now;
    std::function<bool()> m_foreground;
    Prompt m_prompt;
    // Both in insertion order, oldest first.
    std::vector<std::pair<FileKey, ProtocolTime>> m_approvals;
    std::vector<PromptEntry> m_prompts;
    bool m_closed = false;
};

}  // namespace ulvox
