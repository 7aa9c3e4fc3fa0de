// TalkieClipReception: the message service's side of push-to-talk clips.
// It admits outgoing clips as push-to-talk file messages ("talkie.m4a" for
// a recorded AAC clip, "talkie.opus" for an Ogg Opus archive), and it
// rebuilds incoming Opus clips: the contact offers a clip, this device asks
// only for the packets it misses (those not already heard live over the
// Bluetooth talkie), rebuilds the archive, proves it by the offered digest
// and stores it as an ordinary incoming file message.
//
// At most two clips are reassembled at a time, each for 60 seconds from its
// reservation; packets count only for the session and the answer they were
// requested by. Every step of one clip runs on the clip's file chain inside
// the peer's file-history gate, so an erasure cancels it, and the permission
// is asked again after every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class AttachmentSource;
class FileHistoryOperation;
class PrivateFiles;
struct PortableFileOptions;

struct TalkieClipPorts {
    // The protocol clock reservations expire on; by default the texts'.
    ProtocolClockFunction protocolNow;
    // Whether the peer may exchange files now; by default admission's.
    std::function<bool(const std::string& peer)> filePeerAllowed;
    // The incoming file path: the metadata and one chunk of a file; by
    // default the incoming files' members.
    std::function<QCoro::Task<void>(std::string sender, Message message, AdmissionCheck canAdmit)> applyFileMetadata;
    std::function<QCoro::Task<void>(std::string sender, ValueMap payload, AdmissionCheck canAdmit)> applyPortableChunk;
    // The registration of an incoming file; by default the history's.
    std::function<QCoro::Task<void>(std::string uniqueId, std::string sender, std::int64_t size, std::string digest)>
        beginIncomingFile;
    // Repeats the delivered acknowledgement; by default the texts' hook.
    std::function<QCoro::Task<void>(Message message)> sendDeliveredAck;
    // The file admission; by default the service's sendPortableFile.
    std::function<QCoro::Task<Message>(std::shared_ptr<const AttachmentSource> file, std::string peer,
                                       std::string peerName, PortableFileOptions options)>
        sendPortableFile;
};

class TalkieClipReception {
public:
    static constexpr std::size_t kMaxClips = 2;
    static constexpr std::chrono::seconds kReservationLife{60};
    static constexpr std::size_t kMaxAnsweredRanges = 24;
    static constexpr std::int64_t kMaxClipBytes = 262144;
    static constexpr std::int64_t kStoredChunkBytes = 6144;
    static constexpr const char* kOpusName = "talkie.opus";
    static constexpr const char* kAacName = "talkie.m4a";
    static constexpr const char* kConflictingOffer = "Conflicting Opus final offer";
    static constexpr const char* kInvalidSize = "Invalid reconstructed Opus size";

    explicit TalkieClipReception(PrivateFiles& files);
    ~TalkieClipReception();
    TalkieClipReception(const TalkieClipReception&) = delete;
    TalkieClipReception& operator=(const TalkieClipReception&) = delete;

    // Replaces the ports; the service fills the members left empty.
    void bind(TalkieClipPorts ports);
    TalkieClipPorts& ports() { return m_ports; }

    // Each answers true once the clip's file message is stored, false when
    // it was not admitted (closed, not current, peer not allowed; for Opus
    // also an invalid id or an archive empty or above 262144 bytes) or the
    // admission was cancelled; other failures reach the caller. An AAC clip
    // arrives already inspected, so only a clip in the one accepted form
    // can become a push-to-talk message.
    QCoro::Task<bool> admitTalkieClip(LocalAacClip clip, AdmissionCheck current, std::string peer,
                                      std::string peerName);
    QCoro::Task<bool> admitTalkieOpus(Bytes archive, AdmissionCheck current, std::string peer, std::string peerName,
                                      std::string uniqueId);

    // The session a clip's traffic arrives on is named by the object that
    // lives as long as it: packets count only on the session they were
    // asked for on, and a session that is gone matches none.
    //
    // The first missing ranges to ask for, or none once the clip is here.
    // MessageAdmissionCancelled when not permitted or for a message of
    // another clip; FileReceiverBusy without a free reservation; FormatError
    // "Conflicting Opus final offer".
    QCoro::Task<std::optional<TalkieOpusMissing>> receiveTalkieOpusOffer(std::string peer, TalkieOpusOffer offer,
                                                                         AdmissionCheck current,
                                                                         QPointer<QObject> session,
                                                                         std::string peerName);
    // Completes once the packets are stored (and the clip, when they were
    // the last). MessageAdmissionCancelled for packets not asked for on
    // this session; late packets of a stored clip are ignored.
    QCoro::Task<void> receiveTalkieOpusPackets(std::string peer, TalkieOpusPackets packets, AdmissionCheck current,
                                               QPointer<QObject> session);

    // Keep the audio and the end of a live Bluetooth burst of the peer, so
    // the clip's offer asks only for what was not heard. Refusals are
    // ignored.
    void retainLiveTalkieOpusPackets(const std::string& peer, const TalkieBleSignal& signal, AdmissionCheck current);
    void retainLiveTalkieOpus(const std::string& peer, const TalkieBleSignal& signal, const TalkieOpusReception& live,
                              AdmissionCheck current);

    // Removes every reservation past its life or whose peer lost file
    // permission.
    void prune();
    // Removes every reservation (close, erasure).
    void clear();
    // Removes the reservation of the id; with a peer only when it is its.
    void remove(const std::string& uniqueId, const std::optional<std::string>& peer = std::nullopt);

    std::size_t reserved() const { return m_incomingOpus.size(); }
    bool holds(const std::string& uniqueId) const { return m_incomingOpus.contains(uniqueId); }

private:
    struct Archive;
    using ArchivePtr = std::shared_ptr<Archive>;

    QCoro::Task<std::optional<TalkieOpusMissing>> takeOffer(std::string peer, TalkieOpusOffer offer,
                                                            AdmissionCheck permitted, QPointer<QObject> session,
                                                            std::string peerName);
    QCoro::Task<void> takePackets(std::string peer, TalkieOpusPackets packets, AdmissionCheck permitted,
                                  QPointer<QObject> session);
    QCoro::Task<void> complete(ArchivePtr archive, TalkieOpusOffer offer, AdmissionCheck permitted);
    QCoro::Task<std::optional<Message>> readMessage(const std::string& uniqueId);
    QCoro::Task<bool> admit(Bytes bytes, AdmissionCheck current, std::string peer, std::string peerName,
                            std::string name, std::optional<std::string> uniqueId);
    ArchivePtr reserve(const std::string& peer, const std::string& uniqueId, const TalkieOpusReception* live);
    bool stillStored(const std::string& uniqueId, const ArchivePtr& archive) const;
    bool matches(const std::optional<Message>& message, const std::string& peer, const TalkieOpusOffer& offer) const;
    bool liveGuards(const std::string& peer, const AdmissionCheck& current) const;
    AdmissionCheck permittedFor(std::string peer, AdmissionCheck current, const FileHistoryOperation& operation) const;
    std::string ownDeviceId() const;
    ProtocolTime now() const;
    bool open() const;

    PrivateFiles& m_files;
    TalkieClipPorts m_ports;
    std::map<std::string, ArchivePtr> m_incomingOpus;
};

}  // namespace ulvox
