/*
 * Answers file questions about a contact and moves file offers, control requests and disk
 * segments, reaching the rest of the service through the hooks. The constructor fills each missing
 * hook with an inert default, so the methods call hooks without testing them. Support answers go
 * from queryCapabilities into two per-contact maps, which the large-file and inventory methods
 * read before they decide. Segments are validated, admitted, framed, sealed if a writer is given,
 * and then put on the fast lane or, failing that, the direct channel. Since state can change at
 * each co_await, maps and roads are looked up again after a wait. The count of running revocations
 * is the one state the class keeps besides its hooks and routes.
 */
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox::transport {

namespace {

// One text serves a bad id, offset and length alike, so the message does not tell which of them
// failed.
constexpr const char* kInvalidDiskSegment = "Invalid disk segment";
constexpr const char* kInventoryUnavailable = "Attachment inventory unavailable";
constexpr const char* kTransportUnavailable = "Transport unavailable";

// A task that is already finished, returned by the inert hooks that have nothing to do, so that
// awaiting them passes straight through.
QCoro::Task<void> nothing() { co_return; }

// Checks that an answer speaks of the very file asked about: id, size and hash must all be present
// with the expected type and be equal. A missing field gives a null pointer and counts as a
// mismatch, so an answer about another version of the file is not taken for this one.
bool echoes(const ValueMap& answer, const std::string& uniqueId, std::int64_t fileSize, const std::string& fileHash) {
    const std::string* id = answer.get("uniqueId").text();
    const std::int64_t* size = answer.get("fileSize").integer();
    const std::string* hash = answer.get("fileHash").text();
    return id != nullptr && *id == uniqueId && size != nullptr && *size == fileSize && hash != nullptr &&
           *hash == fileHash;
}

// A segment starts on a multiple of 16384 and holds 1 to 16384 bytes. The id is measured in UTF-16
// units, not bytes. The size limit is tested by subtracting from the maximum, so a huge offset
// cannot overflow. The highest aligned offset is 1,999,994,880, where at most 5120 bytes still fit
// under 2,000,000,000; 5121 bytes there are refused. A short segment is accepted at any aligned
// offset, since the file's real size is not known here.
void validateSegment(const std::string& uniqueId, std::int64_t offset, std::size_t length) {
    const std::size_t idLength = utf16Length(uniqueId);
    const auto bytes = static_cast<std::int64_t>(length);
    if (idLength == 0 || idLength > TransportFileEntries::kMaxUniqueIdLength || offset < 0 ||
        offset % TransportFileEntries::kSegmentBytes != 0 || bytes < 1 || bytes > TransportFileEntries::kSegmentBytes ||
        offset > TransportFileEntries::kMaxFileBytes - bytes) {
        throw ArgumentError(kInvalidDiskSegment);
    }
}

}  // namespace

// The defaults lean to refusal: closed reads true and consent, permission and communication read
// false, so entries built with empty hooks admit no contact. A new hook needs a default here as
// well, because calling an empty std::function throws.
TransportFileEntries::TransportFileEntries(Hooks hooks, TransportSendRoutes* routes)
    : m_hooks(std::move(hooks)), m_routes(routes) {
    if (!m_hooks.closed) m_hooks.closed = [] { return true; };
    if (!m_hooks.canCommunicate) m_hooks.canCommunicate = [] { return false; };
    if (!m_hooks.consented) m_hooks.consented = [](const std::string&) { return false; };
    if (!m_hooks.permitted) m_hooks.permitted = [](const std::string&) { return false; };
    if (!m_hooks.request) {
        // The inert coroutine hooks capture nothing. A coroutine lambda's captures live in the
        // closure and not in the coroutine frame, while its by-value parameters are kept in the
        // frame across suspension.
        m_hooks.request = [](std::string, std::string, ValueMap) -> QCoro::Task<std::optional<ValueMap>> {
            co_return std::nullopt;
        };
    }
    if (!m_hooks.forgetFileApprovals) m_hooks.forgetFileApprovals = [](const std::string&, const std::string&) {};
    if (!m_hooks.connectedLane) {
        m_hooks.connectedLane = [](const std::string&) { return std::shared_ptr<AuthenticatedFastLane>(); };
    }
    if (!m_hooks.cancelLaneFile) m_hooks.cancelLaneFile = [](std::string, std::string) { return nothing(); };
    if (!m_hooks.directChannel)
        m_hooks.directChannel = [](const std::string&) { return std::optional<DirectChannel>(); };
    if (!m_hooks.canQueueSealed) m_hooks.canQueueSealed = [](const std::string&) { return false; };
    if (!m_hooks.hasKnownIdentity) m_hooks.hasKnownIdentity = [](const std::string&) { return false; };
    if (!m_hooks.revokeGroupMedia) m_hooks.revokeGroupMedia = [](std::string) { return nothing(); };
    if (!m_hooks.revokeIncomingFiles) m_hooks.revokeIncomingFiles = [](std::string) { return nothing(); };
    if (!m_hooks.boundDeferredFileState) {
        m_hooks.boundDeferredFileState = [](std::string) -> QCoro::Task<std::optional<DeferredFileState>> {
            co_return std::nullopt;
        };
    }
    if (!m_hooks.outboxHoldsFile) {
        m_hooks.outboxHoldsFile = [](std::string, std::string) -> QCoro::Task<bool> { co_return false; };
    }
    if (!m_hooks.reserveFileOffer) {
        m_hooks.reserveFileOffer = [](std::string, std::string) -> QCoro::Task<std::optional<ProtectedSend>> {
            co_return std::nullopt;
        };
    }
    if (!m_hooks.retireOutgoingFile) m_hooks.retireOutgoingFile = [](std::string) { return nothing(); };
    if (!m_hooks.retireProtectedFiles) m_hooks.retireProtectedFiles = [] { return nothing(); };
    if (!m_hooks.identity) m_hooks.identity = [] { return std::shared_ptr<MeshIdentity>(); };
    if (!m_hooks.identityPersisted) m_hooks.identityPersisted = [] { return false; };
    // The two caches come as a pair: if either hook is absent, both are replaced by local maps.
    // Each closure owns its map through a shared_ptr, so the returned reference stays valid as
    // long as the hook or a copy of it exists.
    if (!m_hooks.fileInventorySupport || !m_hooks.largeFileSupport) {
        auto inventory = std::make_shared<std::map<std::string, bool>>();
        auto large = std::make_shared<std::map<std::string, bool>>();
        m_hooks.fileInventorySupport = [inventory]() -> std::map<std::string, bool>& { return *inventory; };
        m_hooks.largeFileSupport = [large]() -> std::map<std::string, bool>& { return *large; };
    }
}

TransportFileEntries::~TransportFileEntries() = default;

// The common gate of the file methods. It does not ask canCommunicate; sendFileSegment adds that
// test itself.
bool TransportFileEntries::filePeerPermitted(const std::string& peerId) const {
    return !m_hooks.closed() && m_hooks.consented(peerId) && m_hooks.permitted(peerId);
}

bool TransportFileEntries::directChannelLive(const std::string& peerId) const {
    const auto direct = m_hooks.directChannel(peerId);
    // The order matters: the optional, the channel and the presence of the callback are tested
    // before live() is called, as an empty callback would throw.
    return direct && direct->channel && direct->live && direct->live();
}

// Tries to reserve a sealed offer when the contact's identity is known, then sends over the routes
// and finishes when sendEnvelope does. An empty reservation is no error. A failure of the
// reservation or of the sending passes to the caller.
QCoro::Task<void> TransportFileEntries::sendFileOffer(std::string peerId, std::string envelopeText, bool large) {
    std::optional<ProtectedSend> sealed;
    if (m_hooks.hasKnownIdentity(peerId)) {
        auto reserving = m_hooks.reserveFileOffer(peerId, envelopeText);
        sealed = co_await std::move(reserving);
    }
    EnvelopeOptions options;
    options.waitForReceipt = true;
    options.large = large;
    // Without a deferred file reservation the offer goes as an ordinary
    // envelope; with one, as the sealed offer while it stays current.
    if (sealed) {
        // The envelope text is still passed along with the sealed bytes. The deadline and the
        // current check travel with them, so the routes can judge them at the time of sending.
        options.protectedBytes = std::move(sealed->bytes);
        options.protectedUntil = sealed->until;
        options.protectedCurrent = std::move(sealed->current);
        options.protectedOffer = sealed->offer;
    }
    if (m_routes == nullptr) throw StateError(kTransportUnavailable);
    auto sending = m_routes->sendEnvelope(std::move(peerId), std::move(envelopeText), std::move(options));
    co_await std::move(sending);
}

QCoro::Task<void> TransportFileEntries::retireOutgoingProtectedFile(std::string uniqueId) {
    auto retiring = m_hooks.retireOutgoingFile(std::move(uniqueId));
    co_await std::move(retiring);
}

// Validates by itself because it is public and can be called without sendFileSegment. The offset
// written into the frame is the byte position in the file, not a segment number: the third full
// segment has offset 32768.
Bytes TransportFileEntries::fileSegmentFrame(const std::string& uniqueId, std::int64_t offset, const Bytes& bytes) {
    validateSegment(uniqueId, offset, bytes.size());
    ValueMap payload{{"uniqueId", uniqueId}, {"offset", offset}, {"fileSegment", CborBytesTag{kSegmentTag, bytes}}};
    const ValueMap frame{{"type", "file"}, {"payload", std::move(payload)}};
    return encodeApplicationEnvelope(frame);
}

QCoro::Task<void> TransportFileEntries::sendFileSegment(std::string peerId, std::string uniqueId, std::int64_t offset,
                                                        Bytes bytes, bool committed,
                                                        std::shared_ptr<DeferredFileWriter> protectedWriter) {
    // Runs before admission, so a malformed segment gives ArgumentError even for a contact that
    // may not receive files, and nothing is sealed for it.
    validateSegment(uniqueId, offset, bytes.size());
    if (m_hooks.closed() || !m_hooks.canCommunicate() || !filePeerPermitted(peerId)) {
        throw StateError("Unapproved disk recipient");
    }
    Bytes frame = fileSegmentFrame(uniqueId, offset, bytes);
    if (protectedWriter) {
        // A block of a file offered to an absent contact never leaves in the
        // clear: the contact opens it with the file's transfer key.
        auto sealing = protectedWriter->seal(std::move(frame), offset, DeferredMediaPart::block, true);
        frame = co_await std::move(sealing);
    }
    // The writer's own check holds the reservation's deadline as well.
    const auto writerCurrent = [protectedWriter] { return !protectedWriter || protectedWriter->current(); };
    // The fast lane is preferred. The local shared_ptr keeps it alive until the send has finished,
    // and co_return keeps the moved-from frame from reaching the second road.
    if (const auto lane = m_hooks.connectedLane(peerId); lane && lane->connected()) {
        std::function<bool()> current;
        if (protectedWriter) {
            // The check holds the lane weakly, so a packet queued on the lane does not keep that
            // lane alive. It also compares the lane with the one registered now: if the contact
            // has reconnected on a new lane, the packet sealed for the old one is no longer
            // current, although the contact is connected.
            current = [this, peerId, writerCurrent, weak = std::weak_ptr<AuthenticatedFastLane>(lane)] {
                const auto held = weak.lock();
                const auto registered = m_hooks.connectedLane(peerId);
                return writerCurrent() && held && registered == held && held->connected();
            };
        }
        auto sending = lane->send(std::move(frame), committed, TransmissionPriority::media, std::move(current));
        co_await std::move(sending);
        co_return;
    }
    // Second choice, with the same conditions as directChannelLive; the pair is fetched once, so
    // the tested channel is the one used.
    if (const auto direct = m_hooks.directChannel(peerId);
        direct && direct->channel && direct->live && direct->live()) {
        CommittedSendOptions options;
        options.priority = TransmissionPriority::media;
        if (protectedWriter) {
            options.current = [writerCurrent, live = direct->live] { return writerCurrent() && live(); };
        }
        auto sending = direct->channel->send(std::move(frame), committed, std::move(options));
        co_await std::move(sending);
        co_return;
    }
    // Segments have no slower road to fall back to; the caller has to wait for a link and send the
    // segment again.
    throw StateError("Direct fast link required for disk segments");
}

// Asks once and writes both caches together, so an entry in one implies that the other was written
// too. An answer {"fileResume": 1} stores true for inventories and false for large files. No
// answer stores false for both, and that stands until the entry is removed. If the request throws,
// nothing is stored and the next call asks again.
QCoro::Task<void> TransportFileEntries::queryCapabilities(std::string peerId) {
    auto asking = m_hooks.request(peerId, "capabilities", ValueMap{});
    const std::optional<ValueMap> answer = co_await std::move(asking);
    const auto flag = [&answer](const char* key) {
        if (!answer) return false;
        const std::int64_t* value = answer->get(key).integer();
        // Support is the integer 1 exactly; an absent key or any other number counts as no
        // support.
        return value != nullptr && *value == 1;
    };
    m_hooks.fileInventorySupport().insert_or_assign(peerId, flag("fileResume"));
    m_hooks.largeFileSupport().insert_or_assign(peerId, flag("fileDiskResume"));
}

QCoro::Task<bool> TransportFileEntries::supportsLargeFileTransfers(std::string peerId) {
    if (!filePeerPermitted(peerId)) co_return false;
    if (!m_hooks.largeFileSupport().contains(peerId)) {
        auto querying = queryCapabilities(peerId);
        co_await std::move(querying);
    }
    // Looked up afresh, since the entry may have been forgotten while the query was awaited; a
    // missing entry then reads as unsupported.
    const auto& cache = m_hooks.largeFileSupport();
    const auto found = cache.find(peerId);
    co_return found != cache.end() && found->second;
}

// The two kinds of failure differ for the caller: an empty result means the contact is not
// permitted or cannot resume this file, while an exception means it was asked but gave no usable
// inventory.
QCoro::Task<std::optional<FileChunkInventory>> TransportFileEntries::requestFileInventory(std::string peerId,
                                                                                          std::string uniqueId,
                                                                                          std::int64_t fileSize,
                                                                                          std::string fileHash) {
    if (!filePeerPermitted(peerId)) co_return std::nullopt;
    if (!m_hooks.fileInventorySupport().contains(peerId)) {
        auto querying = queryCapabilities(peerId);
        co_await std::move(querying);
    }
    const auto supported = [&peerId](const std::map<std::string, bool>& cache) {
        const auto found = cache.find(peerId);
        return found != cache.end() && found->second;
    };
    if (!supported(m_hooks.fileInventorySupport())) co_return std::nullopt;
    // A file of exactly 33,554,432 bytes needs inventory support alone; one byte more also needs
    // large-file support.
    if (fileSize > kLargeFileBytes && !supported(m_hooks.largeFileSupport())) co_return std::nullopt;

    ValueMap body{{"uniqueId", uniqueId}, {"fileSize", fileSize}, {"fileHash", fileHash}};
    auto asking = m_hooks.request(peerId, "fileInventory", std::move(body));
    const std::optional<ValueMap> answer = co_await std::move(asking);
    if (answer && echoes(*answer, uniqueId, fileSize, fileHash)) {
        // Tested before the chunks are read, so a busy receiver need not send a bitmap. The answer
        // must still echo the file, or it ends in the StateError below.
        if (answer->get("fileBusy").isTrue()) throw FileReceiverBusy();
        if (const std::string* chunks = answer->get("receivedChunks").text()) {
            const Bytes bitmap = base64Decode(*chunks);
            InventoryDecodeOptions options;
            const std::int64_t* batch = answer->get("fileChunkBatch").integer();
            options.supportsChunkBatches = batch != nullptr && *batch == 1;
            options.stopped = answer->get("fileStopped").isTrue();
            options.failed = answer->get("fileFailed").isTrue();
            options.awaitingAcceptance = answer->get("filePending").isTrue();
            // Both sides must cut the file alike for the bitmap to make sense. Up to the
            // large-file limit the block is fixed at 6144 bytes; above it the receiver names its
            // own block size, and 0 is handed to the decoder when it names none.
            if (fileSize <= kLargeFileBytes) {
                options.blockBytes = kChunkBytes;
            } else {
                const std::int64_t* block = answer->get("fileBlockBytes").integer();
                options.blockBytes = block != nullptr ? *block : 0;
            }
            co_return FileChunkInventory::decode(fileHash, bitmap, fileSize, options);
        }
    }
    // Reached with no answer, with an echo that does not match, and with a matching answer that
    // has no received chunks.
    throw StateError(kInventoryUnavailable);
}

// Passing the three gates is not enough: the outbox must already hold this file for this contact.
// The cheap local checks come first, so a refused contact causes no outbox lookup.
QCoro::Task<bool> TransportFileEntries::canOfferProtectedFile(std::string peerId, std::string uniqueId) {
    if (!filePeerPermitted(peerId) || !m_hooks.canQueueSealed(peerId) || !m_hooks.hasKnownIdentity(peerId)) {
        co_return false;
    }
    auto asking = m_hooks.outboxHoldsFile(std::move(peerId), std::move(uniqueId));
    co_return co_await std::move(asking);
}

// Local approvals are dropped first and the lane transfer is ended last, whether or not the
// contact could be told. The notice asks for consent but not for permission, so a contact that has
// since been restricted is still sent the request.
QCoro::Task<void> TransportFileEntries::cancelFileTransfer(std::string peerId, std::string uniqueId) {
    m_hooks.forgetFileApprovals(peerId, uniqueId);
    if (m_hooks.consented(peerId) && !m_hooks.closed()) {
        // Held by the result, so the request runs on when it is not awaited.
        std::optional<SharedResult<std::optional<ValueMap>>> request;
        try {
            auto cancelling = m_hooks.request(peerId, "fileCancel", ValueMap{{"uniqueId", uniqueId}});
            request = SharedResult<std::optional<ValueMap>>::fromTask(std::move(cancelling));
        } catch (const std::exception&) {
            // The peer learns of the cancel when it asks about the file.
        }
        const auto lane = m_hooks.connectedLane(peerId);
        // The answer is awaited only over a connected lane. Otherwise the request goes on by
        // itself, and cancelling does not wait for a contact that may be away.
        if (request && lane && lane->connected()) {
            try {
                static_cast<void>(co_await *request);
            } catch (const std::exception&) {
                // As above: a cancel notice that does not arrive is no failure.
            }
        }
    }
    auto ending = m_hooks.cancelLaneFile(std::move(peerId), std::move(uniqueId));
    co_await std::move(ending);
}

// Makes no admission check of its own and drops the answer, so an empty one counts as told. Unlike
// the cancel notice, a request that throws reaches the caller.
QCoro::Task<void> TransportFileEntries::notifyLargeFileReady(std::string peerId, std::string uniqueId) {
    auto telling = m_hooks.request(std::move(peerId), "fileReady", ValueMap{{"uniqueId", std::move(uniqueId)}});
    static_cast<void>(co_await std::move(telling));
}

// A file with no deferred record may be acknowledged at once. With one, the receipt has to wait
// until its state is finished, as an earlier receipt would claim a file that is not complete yet.
QCoro::Task<bool> TransportFileEntries::canAcknowledgeFileReceipt(std::string uniqueId) {
    auto reading = m_hooks.boundDeferredFileState(std::move(uniqueId));
    const std::optional<DeferredFileState> state = co_await std::move(reading);
    co_return !state || *state == DeferredFileState::finished;
}

QCoro::Task<void> TransportFileEntries::retireProtectedFileHistory() {
    auto retiring = m_hooks.retireProtectedFiles();
    co_await std::move(retiring);
}

// An empty function is ignored, which keeps the hook callable. A later binding replaces the
// earlier one.
void TransportFileEntries::bindGroupMediaRevoke(std::function<QCoro::Task<void>(std::string peerId)> revoke) {
    if (revoke) m_hooks.revokeGroupMedia = std::move(revoke);
}

QCoro::Task<void> TransportFileEntries::revokeFileAccess(std::string peerId) {
    // Counted rather than flagged, because revocations of one contact can overlap: two calls bring
    // it to 2, the first to end leaves 1, and revokingFileAccess stays true until the second
    // erases the entry. It is raised before the hooks run, so they already see the contact as
    // being revoked.
    ++m_revocations[peerId];
    // Both run at once; each is awaited whatever the other did.
    auto groupMedia = m_hooks.revokeGroupMedia(peerId);
    auto incoming = m_hooks.revokeIncomingFiles(peerId);
    // The first failure is kept and a second one is dropped. Storing it lets the other task be
    // awaited and the count be lowered before it is thrown on; co_await is also not allowed inside
    // a catch handler.
    std::exception_ptr failure;
    try {
        co_await std::move(groupMedia);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await std::move(incoming);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (const auto found = m_revocations.find(peerId); found != m_revocations.end() && --found->second <= 0) {
        m_revocations.erase(found);
    }
    if (failure) std::rethrow_exception(failure);
}

// Gives out the identity only if it exists, is persisted and the service is open. A standard
// exception from the identity hook is turned into the same StateError as a missing identity, so
// callers have one failure to handle.
std::shared_ptr<MeshIdentity> TransportFileEntries::profileMigrationAccount() const {
    std::shared_ptr<MeshIdentity> identity;
    try {
        identity = m_hooks.identity();
    } catch (const std::exception&) {
        identity = nullptr;
    }
    if (!identity || !m_hooks.identityPersisted() || m_hooks.closed()) {
        throw StateError("Original profile could not be read");
    }
    return identity;
}

}  // namespace ulvox::transport
