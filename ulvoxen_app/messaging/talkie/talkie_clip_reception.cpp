/*
 * Sends finished talkie clips as file messages and gathers incoming Opus clips in memory until
 * they can be stored as files. An offer is answered with the packet ranges still missing, packets
 * are taken only if they were asked for on the same session, and the step that leaves nothing
 * missing writes the archive to the history chunk by chunk. Live bursts can fill the same
 * reservation beforehand, so a later offer asks only for the gaps. The reservations share one map
 * that can change while a coroutine waits, so permission, the stored message and the reservation
 * are checked again after waits.
 */
#include "ulvoxen_app/messaging/talkie/talkie_clip_reception.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/files/portable_file_routines.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox {

// One clip being gathered. The map and any running step share it by pointer, so a step that waited
// can still read an entry erased meanwhile; stillStored tells it whether that entry still counts.
struct TalkieClipReception::Archive {
    Archive(std::string from, ProtocolTime until, TalkieOpusReception packets)
        : peer(std::move(from)), expires(until), reception(std::move(packets)) {}

    // The device the clip comes from. The same clip id from another peer gets neither this
    // reservation nor a second one.
    std::string peer;
    // Never extended: a clip that does not complete within its life goes.
    ProtocolTime expires;
    // Starts empty or as a copy of a live burst's reception, and is closed whenever its entry
    // leaves the map.
    TalkieOpusReception reception;
    // Packet indexes asked for on the current session.
    std::set<std::int64_t> requested;
    // Empty while only live packets have come; until an offer is accepted, repair packets for the
    // clip are refused.
    std::optional<TalkieOpusOffer> offer;
    // Becomes null by itself when the session object is destroyed, which makes the recorded
    // requests void.
    QPointer<QObject> session;
};

namespace {

// Refusal of an incoming clip is an exception, which leaves an empty answer from takeOffer free to
// mean that nothing more is needed.
[[noreturn]] void refuseClip() { throw MessageAdmissionCancelled(); }

// A message row exists before its content does; only a path that is present and not empty marks
// the clip as stored.
bool holdsClipFile(const Message& message) { return message.filePath && !message.filePath->empty(); }

}  // namespace

// Binding an empty set fills every port with its default, so the ports can be called before anyone
// binds others.
TalkieClipReception::TalkieClipReception(PrivateFiles& files) : m_files(files) { bind({}); }

TalkieClipReception::~TalkieClipReception() { clear(); }

// Replaces the whole set of ports: one left out of a later call goes back to its default, not to
// the port bound earlier. The defaults hold the file service by reference and must not be called
// once it is gone.
void TalkieClipReception::bind(TalkieClipPorts ports) {
    m_ports = std::move(ports);
    PrivateFileFrame& service = m_files.service();
    if (!m_ports.protocolNow) {
        m_ports.protocolNow = [&service] { return service.texts().collaborators().protocolNow(); };
    }
    if (!m_ports.filePeerAllowed) {
        m_ports.filePeerAllowed = [&service](const std::string& peer) {
            return service.fileSending().routines().filePeerAllowed(peer);
        };
    }
    if (!m_ports.applyFileMetadata) {
        m_ports.applyFileMetadata = [&service](std::string sender, Message message, AdmissionCheck canAdmit) {
            return service.incomingFiles().applyFileMetadata(std::move(sender), std::move(message),
                                                             std::move(canAdmit));
        };
    }
    if (!m_ports.applyPortableChunk) {
        m_ports.applyPortableChunk = [&service](std::string sender, ValueMap payload, AdmissionCheck canAdmit) {
            return service.incomingFiles().applyPortableChunk(std::move(sender), std::move(payload),
                                                              std::move(canAdmit));
        };
    }
    if (!m_ports.beginIncomingFile) {
        m_ports.beginIncomingFile = [&service](std::string uniqueId, std::string sender, std::int64_t size,
                                               std::string digest) -> QCoro::Task<void> {
            // The rows object lives in this coroutine's frame, so the operation has to be awaited
            // here; handing its task straight back would destroy the object while the work may
            // still be running.
            PrivateIncomingFiles rows(service.texts().database());
            auto beginning = rows.beginIncomingFile(std::move(uniqueId), std::move(sender), size, std::move(digest));
            co_await std::move(beginning);
        };
    }
    if (!m_ports.sendDeliveredAck) {
        m_ports.sendDeliveredAck = [&service](Message message) {
            return service.texts().hooks().sendDeliveredAck(std::move(message));
        };
    }
    if (!m_ports.sendPortableFile) {
        m_ports.sendPortableFile = [&service](std::shared_ptr<const AttachmentSource> file, std::string peer,
                                              std::string peerName, PortableFileOptions options) {
            return service.sendPortableFile(std::move(file), std::move(peer), std::move(peerName), std::move(options));
        };
    }
}

bool TalkieClipReception::open() const { return !m_files.service().isClosed(); }

std::string TalkieClipReception::ownDeviceId() const { return m_files.service().texts().ownDeviceId(); }

ProtocolTime TalkieClipReception::now() const { return m_ports.protocolNow(); }

// --- outgoing clips ------------------------------------------------------------

QCoro::Task<bool> TalkieClipReception::admitTalkieClip(LocalAacClip clip, AdmissionCheck current, std::string peer,
                                                       std::string peerName) {
    Bytes content(clip.bytes().begin(), clip.bytes().end());
    // No id is passed, so the draft keeps the one a new Message starts with, unlike an Opus clip,
    // whose id is chosen by the caller.
    auto admitting =
        admit(std::move(content), std::move(current), std::move(peer), std::move(peerName), kAacName, std::nullopt);
    co_return co_await std::move(admitting);
}

QCoro::Task<bool> TalkieClipReception::admitTalkieOpus(Bytes archive, AdmissionCheck current, std::string peer,
                                                       std::string peerName, std::string uniqueId) {
    // An unusable id, an empty archive or one above the limit is answered with false before
    // anything is drafted. An archive of exactly the limit still passes.
    if (!InventoryIds::isValid(uniqueId) || archive.empty() ||
        static_cast<std::int64_t>(archive.size()) > kMaxClipBytes) {
        co_return false;
    }
    auto admitting = admit(std::move(archive), std::move(current), std::move(peer), std::move(peerName), kOpusName,
                           std::move(uniqueId));
    co_return co_await std::move(admitting);
}

QCoro::Task<bool> TalkieClipReception::admit(Bytes bytes, AdmissionCheck current, std::string peer,
                                             std::string peerName, std::string name,
                                             std::optional<std::string> uniqueId) {
    // Keeps its own copy of the peer, because the original is moved into the sending below while
    // this check goes on being asked. It reads the service, the caller's condition and the
    // contact's permission anew at each call.
    AdmissionCheck permitted = [this, current, peer] {
        return open() && admits(current) && m_ports.filePeerAllowed(peer);
    };
    if (!permitted()) co_return false;
    const auto& texts = m_files.service().texts().collaborators();
    Message draft;
    draft.dateTime = texts.wallNow();
    draft.fromDeviceId = texts.ownDeviceId();
    draft.fromDisplayName = texts.ownDisplayName();
    draft.sent = true;
    draft.toDeviceId = peer;
    draft.toDisplayName = peerName;
    draft.messageType = MessageType::file;
    draft.fileName = name;
    draft.ptt = true;
    if (uniqueId) draft.uniqueId = *uniqueId;
    PortableFileOptions options;
    options.draft = std::move(draft);
    options.waitForTransmission = false;
    // The same check goes along with the file, so permission withdrawn after the test above can
    // still stop the admission.
    options.canAdmit = permitted;
    auto file = std::make_shared<const NamedMemoryFile>(std::move(bytes), name);
    try {
        auto sending =
            m_ports.sendPortableFile(std::move(file), std::move(peer), std::move(peerName), std::move(options));
        co_await std::move(sending);
    } catch (const MessageAdmissionCancelled&) {
        // Only a cancelled admission becomes false; any other failure of the sending reaches the
        // caller as an exception.
        co_return false;
    }
    co_return true;
}

// --- incoming clips ------------------------------------------------------------

AdmissionCheck TalkieClipReception::permittedFor(std::string peer, AdmissionCheck current,
                                                 const FileHistoryOperation& operation) const {
    // The operation is captured by reference, so the check is valid only inside the history gate's
    // run that supplied it. Both receive methods await their queued step within that run for this
    // reason.
    return [this, peer = std::move(peer), current = std::move(current), &operation] {
        return open() && !operation.cancelled() && admits(current) && m_ports.filePeerAllowed(peer);
    };
}

QCoro::Task<std::optional<TalkieOpusMissing>> TalkieClipReception::receiveTalkieOpusOffer(
    std::string peer, TalkieOpusOffer offer, AdmissionCheck current, QPointer<QObject> session, std::string peerName) {
    // The work is nested in three layers: owned by the service as incoming work, run under the
    // peer's file history gate, then queued under the transfer id. Each closure copies what it
    // needs, since the layers may start it later.
    auto work = [this, peer, offer, current, session, peerName]() {
        auto gated = [this, peer, offer, current, session,
                      peerName](FileHistoryOperation& operation) -> QCoro::Task<std::optional<TalkieOpusMissing>> {
            AdmissionCheck permitted = permittedFor(peer, current, operation);
            auto step = [this, peer, offer, permitted, session, peerName] {
                return takeOffer(peer, offer, permitted, session, peerName);
            };
            auto queued = m_files.fileChains().run(offer.transferId(), std::move(step));
            co_return co_await queued;
        };
        return m_files.service().fileHistoryGate().run(peer, std::move(gated));
    };
    auto owned = m_files.service().ownIncoming(std::move(work));
    co_return co_await owned;
}

QCoro::Task<void> TalkieClipReception::receiveTalkieOpusPackets(std::string peer, TalkieOpusPackets packets,
                                                                AdmissionCheck current, QPointer<QObject> session) {
    auto work = [this, peer, packets, current, session]() {
        auto gated = [this, peer, packets, current, session](FileHistoryOperation& operation) -> QCoro::Task<void> {
            AdmissionCheck permitted = permittedFor(peer, current, operation);
            auto step = [this, peer, packets, permitted, session] {
                return takePackets(peer, packets, permitted, session);
            };
            // Uses the same chain key as the offer, the transfer id, so packets and offers of one
            // clip go through one queue while other clips have their own.
            auto queued = m_files.fileChains().run(packets.transferId(), std::move(step));
            co_await queued;
        };
        return m_files.service().fileHistoryGate().run(peer, std::move(gated));
    };
    auto owned = m_files.service().ownIncoming(std::move(work));
    co_await owned;
}

QCoro::Task<std::optional<Message>> TalkieClipReception::readMessage(const std::string& uniqueId) {
    // A history that is absent is an error, not an empty result: an empty result would make
    // takeOffer treat the clip as new. The id comes by reference, so callers keep their string
    // alive while they await.
    const auto& repository = m_files.service().dependencies().repository;
    if (!repository) throw StateError("Message history unavailable");
    auto reading = repository->getMessageByUniqueId(uniqueId);
    co_return co_await std::move(reading);
}

bool TalkieClipReception::matches(const std::optional<Message>& message, const std::string& peer,
                                  const TalkieOpusOffer& offer) const {
    // The row must be this very clip: received from the peer by this device, a talkie file, with
    // the offered size and digest. A cancelled row does not match, so offering a cancelled clip
    // again is refused instead of reviving it. A match also proves that the row has a file hash,
    // which complete relies on.
    return message && !message->sent && message->fromDeviceId == peer && message->toDeviceId == ownDeviceId() &&
           message->messageType == MessageType::file && message->status != MessageStatus::cancelled && message->ptt &&
           message->fileName == std::string(kOpusName) && message->fileSize == offer.archiveBytes() &&
           message->fileHash == hexEncode(offer.digest());
}

// Compares the pointer and not just the id: a reservation that expired and was made anew under the
// same id is a different one, and work begun on the old one must not finish in its name.
bool TalkieClipReception::stillStored(const std::string& uniqueId, const ArchivePtr& archive) const {
    const auto found = m_incomingOpus.find(uniqueId);
    return found != m_incomingOpus.end() && found->second == archive;
}

QCoro::Task<std::optional<TalkieOpusMissing>> TalkieClipReception::takeOffer(std::string peer, TalkieOpusOffer offer,
                                                                             AdmissionCheck permitted,
                                                                             QPointer<QObject> session,
                                                                             std::string peerName) {
    const std::string uniqueId = offer.transferId();
    std::optional<Message> message;
    {
        auto reading = readMessage(uniqueId);
        message = co_await std::move(reading);
    }
    if (!permitted()) refuseClip();
    // A row under this id that differs from the offer is refused before any reservation is made,
    // so it takes up no place.
    if (message && !matches(message, peer, offer)) refuseClip();
    // The sender offering a stored clip again suggests that it lacks the receipt, so the receipt
    // is repeated and no packets are requested.
    if (message && holdsClipFile(*message)) {
        auto acknowledging = m_ports.sendDeliveredAck(*message);
        co_await std::move(acknowledging);
        co_return std::nullopt;
    }
    // Null means either that all places are taken or that another peer holds this id; both are
    // answered as busy.
    const ArchivePtr archive = reserve(peer, uniqueId, nullptr);
    if (!archive) throw FileReceiverBusy();
    // The comparison with an earlier offer comes first, so a conflicting one leaves the reception
    // untouched. For a reservation filled by a live burst there is no earlier offer, and markEnd
    // alone decides whether the end fits what was gathered.
    if ((archive->offer && !archive->offer->sameOffer(offer)) ||
        !archive->reception.markEnd(offer.packetCount(), offer.lookahead48k(), offer.digest(), offer.samples())) {
        throw FormatError(kConflictingOffer);
    }
    archive->offer = offer;
    if (!message) {
        const auto& texts = m_files.service().texts().collaborators();
        Message incoming;
        incoming.dateTime = texts.wallNow();
        incoming.fromDeviceId = peer;
        incoming.fromDisplayName = peerName;
        incoming.sent = false;
        incoming.toDeviceId = texts.ownDeviceId();
        incoming.toDisplayName = texts.ownDisplayName();
        incoming.uniqueId = uniqueId;
        incoming.messageType = MessageType::file;
        incoming.fileName = std::string(kOpusName);
        incoming.fileSize = offer.archiveBytes();
        incoming.fileHash = hexEncode(offer.digest());
        incoming.ptt = true;
        auto recording = m_ports.applyFileMetadata(peer, std::move(incoming), permitted);
        co_await std::move(recording);
        // The row is read back because the recording returns nothing to judge by; only what the
        // history now holds shows that the clip was admitted as offered.
        auto reading = readMessage(uniqueId);
        message = co_await std::move(reading);
        if (!permitted() || !matches(message, peer, offer)) refuseClip();
    }
    // While the history was awaited, another clip's reservation may have pruned this one, or it
    // may have been removed.
    if (!stillStored(uniqueId, archive) || !permitted()) refuseClip();
    // Packets count only for the session they were asked for on.
    if (archive->session.isNull() || archive->session != session) {
        // The null test matters when both pointers are null: they would compare equal, and
        // requests of a vanished session would stay valid.
        archive->requested.clear();
        archive->session = session;
    }
    std::vector<TalkieOpusRange> ranges = archive->reception.missing();
    // Ranges beyond the limit are left out of the answer and are not marked as requested either; a
    // later offer of the same clip brings them up again.
    if (ranges.size() > kMaxAnsweredRanges) ranges.resize(kMaxAnsweredRanges);
    // Nothing is missing when a live burst delivered every packet, or when an earlier completion
    // failed and left its reservation in place; the clip is then stored without further traffic.
    if (ranges.empty()) {
        auto completing = complete(archive, offer, permitted);
        co_await std::move(completing);
        co_return std::nullopt;
    }
    for (const auto& range : ranges) {
        // The end is exclusive: a range with first 10 and count 3 marks packets 10, 11 and 12.
        // Marks from earlier offers on this session stay.
        for (std::int64_t index = range.first; index < range.first + range.count; ++index) {
            archive->requested.insert(index);
        }
    }
    co_return TalkieOpusMissing(uniqueId, offer.digest(), std::move(ranges));
}

QCoro::Task<void> TalkieClipReception::takePackets(std::string peer, TalkieOpusPackets packets,
                                                   AdmissionCheck permitted, QPointer<QObject> session) {
    if (!permitted()) refuseClip();
    const std::string uniqueId = packets.transferId();
    if (const auto found = m_incomingOpus.find(uniqueId); found != m_incomingOpus.end()) {
        const ArchivePtr archive = found->second;
        // The reservation must belong to this peer and session, be unexpired and have an offer for
        // the same file. The null test keeps a lost session from matching another lost one.
        bool accepted = archive->peer == peer && !session.isNull() && archive->session == session &&
                        now() < archive->expires && archive->offer && packets.sameFile(*archive->offer);
        const auto count = static_cast<std::int64_t>(packets.packets().size());
        // One unrequested packet refuses the whole batch: with first 4 and three packets, 4, 5 and
        // 6 must all have been asked for. Nothing is added before the loop has passed.
        for (std::int64_t index = packets.first(); accepted && index < packets.first() + count; ++index) {
            accepted = archive->requested.contains(index);
        }
        if (!accepted || !archive->reception.add(packets.first(), packets.packets())) refuseClip();
        if (archive->reception.missing().empty()) {
            auto completing = complete(archive, *archive->offer, permitted);
            co_await std::move(completing);
        }
        co_return;
    }
    std::optional<Message> message;
    {
        auto reading = readMessage(uniqueId);
        message = co_await std::move(reading);
    }
    if (!permitted()) refuseClip();
    // Completion removes the reservation, so packets repeated after it arrive here. If the stored
    // clip has the same peer and digest they are dropped without error; packets for an unknown or
    // unfinished clip are refused.
    const bool lateDuplicate = message && holdsClipFile(*message) && !message->sent && message->fromDeviceId == peer &&
                               message->toDeviceId == ownDeviceId() && message->ptt &&
                               message->fileName == std::string(kOpusName) &&
                               message->fileHash == hexEncode(packets.digest());
    if (!lateDuplicate) refuseClip();
}

// Turns the gathered packets into the stored file. The reservation is removed only at the very
// end, so after a failure on the way a new offer can try again from the same packets until the
// reservation expires.
QCoro::Task<void> TalkieClipReception::complete(ArchivePtr archive, TalkieOpusOffer offer, AdmissionCheck permitted) {
    const std::string uniqueId = offer.transferId();
    const std::string peer = archive->peer;
    // Built before the first wait, so a reservation closed meanwhile cannot change the bytes being
    // written.
    const std::optional<Bytes> rebuilt = archive->reception.archive();
    std::optional<Message> message;
    {
        auto reading = readMessage(uniqueId);
        message = co_await std::move(reading);
    }
    if (!permitted() || !stillStored(uniqueId, archive) || !matches(message, peer, offer)) refuseClip();
    if (!rebuilt || static_cast<std::int64_t>(rebuilt->size()) != offer.archiveBytes()) {
        throw FormatError(kInvalidSize);
    }
    {
        // The incoming file is opened with its full size and hash before its first chunk is
        // applied.
        auto beginning = m_ports.beginIncomingFile(uniqueId, peer, offer.archiveBytes(), *message->fileHash);
        co_await std::move(beginning);
    }
    const auto size = static_cast<std::int64_t>(rebuilt->size());
    for (std::int64_t offset = 0; offset < size; offset += kStoredChunkBytes) {
        // The last chunk is cut to what remains: with a chunk size of C and an archive of 2.5 C,
        // the offsets are 0, C and 2 C, and the last part is half as long. Each chunk is awaited
        // before the next, so they are applied in order.
        const auto end = std::min(size, offset + kStoredChunkBytes);
        const ByteView chunk(rebuilt->data() + offset, static_cast<std::size_t>(end - offset));
        ValueMap part{{"uniqueId", uniqueId}, {"offset", offset}, {"chunk", base64Encode(chunk)}};
        auto applying = m_ports.applyPortableChunk(peer, std::move(part), permitted);
        co_await std::move(applying);
    }
    {
        auto reading = readMessage(uniqueId);
        message = co_await std::move(reading);
    }
    // Success is judged by the history: without a file path on the row the clip does not count as
    // received, and the reservation is kept.
    if (!message || !holdsClipFile(*message) || !permitted()) refuseClip();
    if (stillStored(uniqueId, archive)) remove(uniqueId);
}

// --- reservations ----------------------------------------------------------------

TalkieClipReception::ArchivePtr TalkieClipReception::reserve(const std::string& peer, const std::string& uniqueId,
                                                             const TalkieOpusReception* live) {
    // Pruning first frees places held by expired clips or peers no longer permitted, and ensures
    // that an expired entry of this same id is not handed out again.
    prune();
    if (const auto found = m_incomingOpus.find(uniqueId); found != m_incomingOpus.end()) {
        // An existing reservation is returned as it is: its life is not extended, and `live` is
        // ignored.
        return found->second->peer == peer ? found->second : nullptr;
    }
    if (m_incomingOpus.size() >= kMaxClips) return nullptr;
    // A snapshot keeps the reservation independent of the live receiver, which may go on or close
    // on its own.
    TalkieOpusReception reception =
        live ? live->snapshot()
             : TalkieOpusReception(TalkieOpusTransfer::kMaxPacketBytes, TalkieOpusTransfer::kMaxPacketCount,
                                   TalkieOpusTransfer::kMaxSamples);
    auto archive = std::make_shared<Archive>(peer, now() + kReservationLife, std::move(reception));
    m_incomingOpus.emplace(uniqueId, archive);
    return archive;
}

void TalkieClipReception::prune() {
    const ProtocolTime at = now();
    for (auto it = m_incomingOpus.begin(); it != m_incomingOpus.end();) {
        // An entry is gone at the exact moment of its expiry, matching takePackets, which accepts
        // only strictly before it.
        if (it->second->expires <= at || !m_ports.filePeerAllowed(it->second->peer)) {
            it->second->reception.close();
            it = m_incomingOpus.erase(it);
        } else {
            ++it;
        }
    }
}

void TalkieClipReception::clear() {
    for (auto& [uniqueId, archive] : m_incomingOpus) archive->reception.close();
    m_incomingOpus.clear();
}

void TalkieClipReception::remove(const std::string& uniqueId, const std::optional<std::string>& peer) {
    const auto found = m_incomingOpus.find(uniqueId);
    // With a peer given, the entry is removed only if it belongs to that peer; without one, the id
    // alone decides.
    if (found == m_incomingOpus.end() || (peer && found->second->peer != *peer)) return;
    found->second->reception.close();
    m_incomingOpus.erase(found);
}

// --- live bursts -------------------------------------------------------------------

bool TalkieClipReception::liveGuards(const std::string& peer, const AdmissionCheck& current) const {
    // Live packets do not pass through the file history gate, so an erasure in progress is asked
    // about directly here.
    return open() && !m_files.service().erasingFileHistory() && admits(current) && m_ports.filePeerAllowed(peer);
}

void TalkieClipReception::retainLiveTalkieOpusPackets(const std::string& peer, const TalkieBleSignal& signal,
                                                      AdmissionCheck current) {
    // A valid audio signal always names its burst and first packet.
    if (signal.method() != TalkieBleMethod::audio || !liveGuards(peer, current)) return;
    const std::string& burst = *signal.burst();
    const ArchivePtr archive = reserve(peer, burst, nullptr);
    // Keeping live packets is an extra to the live burst: with no place free they are dropped
    // silently, and a refusal is only logged. What is lost here is requested when the clip is
    // offered.
    if (archive && !archive->reception.add(*signal.sequence(), std::span<const Bytes>(signal.packets()))) {
        m_files.service().texts().log(LogLevel::debug, "Live talkie packets refused for " + burst);
    }
}

void TalkieClipReception::retainLiveTalkieOpus(const std::string& peer, const TalkieBleSignal& signal,
                                               const TalkieOpusReception& live, AdmissionCheck current) {
    // A valid finish always carries its count, lookahead, digest and samples.
    if (signal.method() != TalkieBleMethod::finish || !liveGuards(peer, current)) return;
    const std::string& burst = *signal.burst();
    // If no reservation exists yet, the whole live reception is copied in; otherwise only the end
    // is marked on what was kept packet by packet.
    const ArchivePtr archive = reserve(peer, burst, &live);
    if (archive && !archive->reception.markEnd(*signal.sequence(), static_cast<int>(*signal.lookahead48k()),
                                               *signal.digest(), *signal.samples())) {
        m_files.service().texts().log(LogLevel::debug, "Live talkie end refused for " + burst);
    }
}

}  // namespace ulvox
