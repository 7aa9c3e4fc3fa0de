/*
 * Serves group media operations from maps and sets that a test can fill and inspect directly. Each
 * operation first goes through enter, which logs it, yields, and waits or fails on request; the
 * state is touched only afterwards, so marks made during the wait count. receive gathers chunks or
 * Opus packets until the file is marked complete, and state turns what is held into the inventory
 * and the command for missing packets. A stop mark makes later receptions store nothing, while
 * source and sourceOpus read only the sent side.
 */
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"

#include <algorithm>
#include <variant>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/group_media_scopes.h"

namespace ulvox::test {

namespace {

// Sender and kind are left out, so all parcels about one file meet at the same entry, whichever
// way they travel.
std::string keyOf(const GroupMediaHeader& header) {
    return header.fields().groupId + "|" + header.fields().postId;
}

}  // namespace

QCoro::Task<void> InMemoryGroupMediaFiles::enter(std::string call) {
    // Logged before the first wait, so a test can see a call that is still held or is about to
    // fail. The failure is read after the delay and can therefore be set while the call waits.
    calls.push_back(std::move(call));
    co_await yieldToEventLoop();
    if (delay) co_await *delay;
    if (failure) throw StateError(*failure);
}

GroupMediaLocalState InMemoryGroupMediaFiles::state(const std::string& key, const GroupAttachment& attachment) const {
    GroupMediaLocalState local;
    std::vector<std::int64_t> held;
    if (const auto chunks = receivedChunks.find(key); chunks != receivedChunks.end()) {
        for (const auto& [offset, bytes] : chunks->second) held.push_back(offset);
    }
    // Completion overrides the chunks, since a clip completed from Opus packets, or a file a test
    // marked complete, may hold none. Every block offset is then listed: a file of 15000 bytes
    // gives 0, 6144 and 12288.
    if (complete.contains(key)) {
        held.clear();
        for (std::int64_t offset = 0; offset < attachment.fileSize(); offset += 6144) held.push_back(offset);
    }
    local.inventory = FileChunkInventory::fromOffsets(attachment.fileHash(), held, attachment.fileSize());
    const auto& offer = attachment.talkieOpus();
    const auto packets = receivedOpusPackets.find(key);
    // An entry in receivedOpusPackets, even an empty one, selects this branch, and an empty one
    // reports the whole clip as missing. Without an entry the command prepared in missingOpus is
    // used.
    if (offer && packets != receivedOpusPackets.end() && !complete.contains(key)) {
        std::vector<TalkieOpusRange> ranges;
        // Joins neighbouring gaps into ranges: of 6 packets with 0 and 3 held, the result is {1,
        // 2} and {4, 2}, each a first index and a count.
        for (std::int64_t index = 0; index < offer->packetCount(); ++index) {
            if (packets->second.contains(index)) continue;
            if (!ranges.empty() && ranges.back().first + ranges.back().count == index) {
                ++ranges.back().count;
            } else {
                ranges.push_back(TalkieOpusRange{index, 1});
            }
        }
        // A test can fill in every packet without marking the clip complete; there is then nothing
        // to ask for, and no command is set.
        if (!ranges.empty()) {
            local.opusCommand = TalkieOpusMissing(offer->transferId(), offer->digest(), std::move(ranges)).encode();
        }
    } else if (const auto missing = missingOpus.find(key); missing != missingOpus.end() && !complete.contains(key)) {
        local.opusCommand = missing->second;
    }
    local.complete = complete.contains(key);
    // A read mark shows only once the file is complete, though markRead records it at any time.
    local.read = local.complete && read.contains(key);
    local.stopped = stopped.contains(key);
    return local;
}

QCoro::Task<GroupMediaLocalState> InMemoryGroupMediaFiles::inventory(GroupMediaScope scope) {
    const std::string key = keyOf(scope.parcel().header());
    co_await enter("inventory " + key);
    co_return state(key, scope.attachment());
}

QCoro::Task<GroupMediaLocalState> InMemoryGroupMediaFiles::receive(GroupMediaScope scope) {
    const std::string key = keyOf(scope.parcel().header());
    co_await enter("receive " + key);
    if (receiveDelay) {
        const SharedResult<void> held = *receiveDelay;
        co_await held;
    }
    // Checked after both waits, so a stop that lands while the block is held keeps its bytes out.
    // The caller gets the current state, not an error, and the parcel is not opened.
    if (stopped.contains(key)) co_return state(key, scope.attachment());
    if (scope.towardAuthor()) throw FormatError("Expected an incoming group attachment block");
    const std::string kind = scope.parcel().header().fields().kind;
    const Bytes plaintext = scope.open();
    // Needs an entry for the clip made beforehand, since nothing here creates the first one.
    // Without it the block is decoded as plain file bytes.
    if (kind == "block" && scope.attachment().talkieOpus() && receivedOpusPackets.contains(key)) {
        storeOpus(key, scope.attachment(), plaintext);
        if (onBlock) onBlock();
    } else if (kind == "block") {
        const GroupAttachmentBlock block = GroupAttachmentBlock::decode(plaintext);
        receivedChunks[key][block.offset()] = block.bytes();
        // Summed afresh from the map, so a repeated block replaces itself and is not counted
        // twice. For 8000 bytes, the first block sent twice still gives 6144, and the remaining
        // 1856 complete the file.
        std::int64_t held = 0;
        for (const auto& [offset, bytes] : receivedChunks[key]) held += static_cast<std::int64_t>(bytes.size());
        if (held >= scope.attachment().fileSize()) complete.insert(key);
        if (onBlock) onBlock();
    } else if (kind != "complete") {
        // A parcel of kind "complete" passes without storing or marking anything; completion rests
        // on what is held.
        throw FormatError("Expected an incoming group attachment block");
    }
    co_return state(key, scope.attachment());
}

void InMemoryGroupMediaFiles::storeOpus(const std::string& key, const GroupAttachment& attachment,
                                        const Bytes& plaintext) {
    const TalkieOpusOffer& offer = *attachment.talkieOpus();
    const TalkieOpusCommand command = TalkieOpusTransfer::decode(plaintext);
    const auto* packets = std::get_if<TalkieOpusPackets>(&command);
    // The whole block is checked before anything is stored, so a refused one leaves no packets
    // behind. With 10 packets offered, 3 packets from index 8 would end at 11 and are refused.
    if (packets == nullptr || !packets->sameFile(offer) ||
        packets->first() + static_cast<std::int64_t>(packets->packets().size()) > offer.packetCount()) {
        throw FormatError("Invalid group Opus repair block");
    }
    auto& held = receivedOpusPackets[key];
    for (std::size_t i = 0; i < packets->packets().size(); ++i) {
        held[packets->first() + static_cast<std::int64_t>(i)] = packets->packets()[i];
    }
    // Packets are held by index, so one that is sent again does not raise the count.
    if (static_cast<std::int64_t>(held.size()) == offer.packetCount()) complete.insert(key);
}

QCoro::Task<void> InMemoryGroupMediaFiles::markRead(GroupMediaScope scope) {
    const std::string key = keyOf(scope.parcel().header());
    co_await enter("markRead " + key);
    read.insert(key);
}

QCoro::Task<void> InMemoryGroupMediaFiles::stop(GroupMediaScope scope) {
    const auto& f = scope.parcel().header().fields();
    const std::string key = keyOf(scope.parcel().header());
    co_await enter("stop " + key);
    // Called before the mark is set, so the callback still finds the file not stopped.
    if (onStop) onStop(f.groupId, f.postId);
    stopped.insert(key);
}

QCoro::Task<void> InMemoryGroupMediaFiles::cancelReceiving(GroupMediaSendScope scope) {
    const auto& f = scope.header().fields();
    const std::string key = keyOf(scope.header());
    co_await enter("cancelReceiving " + key);
    // Only a stop going toward the author, from the scope's own sender, is accepted. A refused one
    // already stands in calls but sets no mark and does not reach onStop.
    if (f.kind != "stop" || !scope.towardAuthor() || f.sender != scope.senderProfile().id) {
        throw FormatError("Invalid local group file stop");
    }
    if (onStop) onStop(f.groupId, f.postId);
    stopped.insert(key);
}

QCoro::Task<Bytes> InMemoryGroupMediaFiles::source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) {
    const std::string key = keyOf(scope.header());
    co_await enter("source " + key);
    if (sourceDelay) {
        const SharedResult<void> held = *sourceDelay;
        co_await held;
    }
    const auto file = sentFiles.find(key);
    if (file == sentFiles.end()) throw StateError("Group source unavailable");
    const auto size = static_cast<std::int64_t>(file->second.size());
    // The range must be exactly one block on the 6144 grid, cut at the end of the file. For 8000
    // bytes, 0 to 6144 and 6144 to 8000 pass, while 6144 to 12288 is refused; an empty file has no
    // valid range.
    if (start < 0 || start % 6144 != 0 || start >= size || end != std::min(start + 6144, size)) {
        throw ArgumentError("Invalid group source range");
    }
    co_return Bytes(file->second.begin() + start, file->second.begin() + end);
}

QCoro::Task<Bytes> InMemoryGroupMediaFiles::sourceOpus(GroupMediaSendScope scope, std::int64_t first,
                                                      std::int64_t count) {
    const std::string key = keyOf(scope.header());
    co_await enter("sourceOpus " + key + " " + std::to_string(first) + " " + std::to_string(count));
    if (first < 0 || count < 1) throw ArgumentError("Invalid group Opus source selection");
    const auto clip = sentOpusPackets.find(key);
    const auto& offer = scope.attachment().talkieOpus();
    if (clip == sentOpusPackets.end() || !offer) throw StateError("Group source unavailable");
    const auto available = static_cast<std::int64_t>(clip->second.size());
    if (first >= available) throw ArgumentError("Invalid group Opus source selection");
    // At most four packets a block, as the stored archive hands them out.
    const std::int64_t end = std::min({first + count, first + 4, available});
    std::vector<Bytes> packets(clip->second.begin() + first, clip->second.begin() + end);
    co_return TalkieOpusPackets(offer->transferId(), offer->digest(), first, std::move(packets)).encode();
}

}  // namespace ulvox::test
