// TalkieOpusSending: how a push-to-talk clip recorded as an Ogg Opus archive
// ("talkie.opus") leaves this device. Instead of streaming the archive as a
// file, the attempt offers the clip through the repair lease the transport
// lends for the contact, and sends only the packets the listener says it
// misses, four at a time, until the listener holds the whole clip. A
// listener that makes no progress between two answers ends the transfer, so
// a stuck peer costs one extra round instead of a loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class FileHistoryOperation;
class PrivateFiles;
struct TalkieOpusRepair;

struct TalkieOpusSendingPorts {
    // The transport's repair lease for the contact (borrowTalkieOpusRepair),
    // asked with the transfer's current check; null when none is lent.
    // Inert: none is.
    std::function<std::shared_ptr<TalkieOpusRepair>(const std::string& peer, std::function<bool()> current)>
        borrowTalkieOpusRepair;
    // Tracks the sent file for its receipt without automatic retries.
    // Inert: nothing is tracked.
    std::function<void(Message message)> addPendingFile;
    // Whether the peer may exchange files now. Inert: none may.
    std::function<bool(const std::string& peer)> filePeerAllowed;

    void fillDefaults();
};

class TalkieOpusSending {
public:
    static constexpr std::int64_t kBatchPackets = 4;
    static constexpr const char* kPreparedChanged = "Prepared Opus attachment changed";
    static constexpr const char* kDiffersFromOffer = "Opus repair response differs from offer";

    TalkieOpusSending(PrivateFiles& files, TalkieOpusSendingPorts ports);
    TalkieOpusSending(const TalkieOpusSending&) = delete;
    TalkieOpusSending& operator=(const TalkieOpusSending&) = delete;

    void bind(TalkieOpusSendingPorts ports);
    TalkieOpusSendingPorts& ports() { return m_ports; }

    // Sends the clip of `message` (archive: its bytes; digest: their SHA-256
    // as lowercase hex, as prepared) and answers the stored message once the
    // listener holds the whole clip, marked sent. FilePeerUnavailable when
    // no lease is lent, the contact stops qualifying or stops making
    // progress; FormatError "Prepared Opus attachment changed" for other
    // bytes; the archive reader's and the commands' format errors;
    // FileReceiverBusy from the listener; the operation's cancellation.
    QCoro::Task<Message> transmitTalkieOpus(Message message, Bytes archive, std::string digest,
                                            FileHistoryOperation& operation);

private:
    bool current(const std::string& uniqueId, const std::string& peer, const FileHistoryOperation& operation) const;
    QCoro::Task<Message> finish(Message message);

    PrivateFiles& m_files;
    TalkieOpusSendingPorts m_ports;
};

}  // namespace ulvox
