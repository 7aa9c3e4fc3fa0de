// InMemoryGroupMediaFiles: the local file side of group media in memory for
// tests: the files this device sent (by group and post), the chunks it
// received, read and stop marks, with a failure and a delay that every
// operation honours on request, and a log of the calls made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/groups/media/group_media_ports.h"

namespace ulvox {
class GroupAttachment;
}

namespace ulvox::test {

class InMemoryGroupMediaFiles final : public GroupMediaFiles {
public:
    // Keys are the group id, "|" and the post id.
    std::map<std::string, Bytes> sentFiles;
    // The packets of a sent voice clip, in order.
    std::map<std::string, std::vector<Bytes>> sentOpusPackets;
    // The Opus command naming what a received voice clip still misses,
    // for a clip without packets held below.
    std::map<std::string, Bytes> missingOpus;
    // The packets of a received voice clip by index: those its live stream
    // brought and those repaired since. A clip held here names its own
    // missing packets, and is complete once it holds every one the offer
    // counts.
    std::map<std::string, std::map<std::int64_t, Bytes>> receivedOpusPackets;
    std::map<std::string, std::map<std::int64_t, Bytes>> receivedChunks;
    std::set<std::string> complete;
    std::set<std::string> read;
    std::set<std::string> stopped;
    // Every operation fails with StateError of this message.
    std::optional<std::string> failure;
    // Every operation waits for this before it acts.
    std::optional<SharedResult<void>> delay;
    // Receptions of blocks alone wait for this, so that a member's own stop
    // can come before any byte of the file is stored.
    std::optional<SharedResult<void>> receiveDelay;
    // Reads of a sent file's bytes alone wait for this, so that a member's
    // stop can land while a block of its delivery is being read.
    std::optional<SharedResult<void>> sourceDelay;
    // Operation name, " ", key: one line per call; a voice source read
    // adds its first packet and count.
    std::vector<std::string> calls;
    // Told of a stop from the author, as the engine's bytes retirement is.
    std::function<void(const std::string& groupId, const std::string& postId)> onStop;
    // Told after each block stored.
    std::function<void()> onBlock;

    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) override;
    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) override;
    QCoro::Task<void> markRead(GroupMediaScope scope) override;
    QCoro::Task<void> stop(GroupMediaScope scope) override;
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) override;
    QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) override;
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) override;

private:
    QCoro::Task<void> enter(std::string call);
    GroupMediaLocalState state(const std::string& key, const GroupAttachment& attachment) const;
    void storeOpus(const std::string& key, const GroupAttachment& attachment, const Bytes& plaintext);
};

}  // namespace ulvox::test
