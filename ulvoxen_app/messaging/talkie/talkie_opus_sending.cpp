/*
 * Carries one clip to a contact by offering it, sending the packets the answer names as missing
 * and offering again until an answer names none. The exchange runs over a borrowed lease, and one
 * shared check of service, cancellations and file permission is asked before every offer and
 * batch. Ports left empty get inert defaults, so an unbound sender refuses a transfer. Once the
 * listener holds the clip, the message is marked sent, read back where a repository exists, and
 * announced.
 */
#include "ulvoxen_app/messaging/talkie/talkie_opus_sending.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/files/portable_file_routines.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/transport_service/ports/talkie_opus_repair.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {

// Calling an empty std::function throws, so the constructor and bind both run this before a port
// can be used. With the default lease port, transmitTalkieOpus ends in FilePeerUnavailable before
// anything is tracked or sent.
void TalkieOpusSendingPorts::fillDefaults() {
    if (!borrowTalkieOpusRepair) {
        borrowTalkieOpusRepair = [](const std::string&, std::function<bool()>) {
            return std::shared_ptr<TalkieOpusRepair>();
        };
    }
    if (!addPendingFile) addPendingFile = [](Message) {};
    if (!filePeerAllowed) filePeerAllowed = [](const std::string&) { return false; };
}

TalkieOpusSending::TalkieOpusSending(PrivateFiles& files, TalkieOpusSendingPorts ports)
    : m_files(files), m_ports(std::move(ports)) {
    m_ports.fillDefaults();
}

// The whole set is replaced: a port left empty falls back to its inert default, not to its
// previous value. A transfer already under way asks the new filePeerAllowed from its next check
// on.
void TalkieOpusSending::bind(TalkieOpusSendingPorts ports) {
    m_ports = std::move(ports);
    m_ports.fillDefaults();
}

bool TalkieOpusSending::current(const std::string& uniqueId, const std::string& peer,
                                const FileHistoryOperation& operation) const {
    return !m_files.service().isClosed() && !operation.cancelled() && !m_files.cancellations().contains(uniqueId) &&
           m_ports.filePeerAllowed(peer);
}

QCoro::Task<Message> TalkieOpusSending::transmitTalkieOpus(Message message, Bytes archive, std::string digest,
                                                           FileHistoryOperation& operation) {
    const std::string uniqueId = message.uniqueId;
    const std::string peer = message.toDeviceId;
    const TalkieOpusArchiveContents contents = readTalkieOpusArchive(archive, TalkieOpusTransfer::kMaxSamples);
    // The offer carries the digest computed here; the prepared one is only compared with it, so
    // bytes that changed since preparation are refused before a lease is asked for.
    const Bytes actual = crypto::sha256(archive);
    const TalkieOpusOffer offer(uniqueId, actual, static_cast<std::int64_t>(archive.size()),
                                static_cast<std::int64_t>(contents.packets.size()), contents.samples,
                                contents.lookahead48k);
    if (hexEncode(actual) != digest) throw FormatError(kPreparedChanged);

    // The lease keeps this check beyond the attempt (the router asks it until
    // a receipt), when the operation is gone: from the attempt's end on it
    // answers false without reaching the operation.
    struct EndMark {
        std::shared_ptr<bool> ended = std::make_shared<bool>(false);
        ~EndMark() { *ended = true; }
    } endMark;
    // The ids are copied because message is later moved into finish, and the flag is shared
    // because this check can outlive endMark.
    std::function<bool()> check = [this, uniqueId, peer, &operation, ended = endMark.ended] {
        return !*ended && current(uniqueId, peer, operation);
    };
    const std::shared_ptr<TalkieOpusRepair> repair = m_ports.borrowTalkieOpusRepair(peer, check);
    if (!repair) throw FilePeerUnavailable();
    m_ports.addPendingFile(message);

    // Starting at -1 lets a first answer that begins at packet 0 pass. After that the first
    // missing index must rise: answers beginning at 0 and then 4 go on, while 4 followed by 4 ends
    // the transfer, even if later gaps have closed.
    std::int64_t last = -1;
    while (check()) {
        auto asking = fileControl(operation.network([repair, offer] { return repair->request(offer); }));
        const std::optional<TalkieOpusMissing> missing = co_await std::move(asking);
        if (!missing) {
            // The operation is asked first, so its cancellation surfaces as itself and not as
            // FilePeerUnavailable.
            operation.check();
            if (!check()) break;
            auto finishing = finish(std::move(message));
            co_return co_await std::move(finishing);
        }
        const std::int64_t first = missing->ranges().front().first;
        // The listener holds nothing more than at the previous answer.
        if (last >= first) break;
        const TalkieOpusRange& tail = missing->ranges().back();
        // For an offer of 10 packets, a last range of first 8 and count 3 ends at 11 and is
        // refused. Testing only the last range relies on ascending order; it keeps the indexes
        // read below inside contents.packets.
        if (tail.first + tail.count > offer.packetCount()) throw FormatError(kDiffersFromOffer);
        for (const TalkieOpusRange& range : missing->ranges()) {
            const std::int64_t end = range.first + range.count;
            // A range of first 2 and count 9 ends at 11 and leaves as packets 2 to 5, 6 to 9, and
            // 10 alone.
            for (std::int64_t start = range.first; start < end; start += kBatchPackets) {
                if (!check()) throw FilePeerUnavailable();
                const std::int64_t stop = std::min<std::int64_t>(end, start + kBatchPackets);
                std::vector<Bytes> batch;
                for (std::int64_t index = start; index < stop; ++index) {
                    const ByteView packet = contents.packets.at(static_cast<std::size_t>(index));
                    batch.emplace_back(packet.begin(), packet.end());
                }
                TalkieOpusPackets packets(uniqueId, actual, start, std::move(batch));
                auto sending = fileControl(operation.network([repair, packets] { return repair->send(packets); }));
                co_await std::move(sending);
            }
        }
        last = first;
    }
    throw FilePeerUnavailable();
}

// Stores the sent status through the database if there is one, otherwise through the service's
// hook; with neither, only the returned message carries it.
QCoro::Task<Message> TalkieOpusSending::finish(Message message) {
    auto& service = m_files.service();
    if (const auto& database = service.texts().collaborators().database) {
        auto updating = MessageRows(*database).updateMessageByUniqueId(message.uniqueId, MessageStatus::sent);
        co_await std::move(updating);
    } else if (const auto& update = service.dependencies().updateMessageStatus) {
        auto updating = update(message.uniqueId, MessageStatus::sent);
        co_await std::move(updating);
    }
    Message stored = message;
    stored.status = MessageStatus::sent;
    if (const auto& repository = service.dependencies().repository) {
        auto reading = repository->getMessageByUniqueId(message.uniqueId);
        // The stored row wins over the local copy, so changes made during the transfer reach the
        // listeners of the update.
        if (auto latest = co_await std::move(reading)) stored = *latest;
    }
    service.notifyMessageUpdated(stored);
    co_return stored;
}

}  // namespace ulvox
