/*
 * Answers a peer's questions about file transfers and sends control maps back to that peer. A
 * request arriving on the lazily built channel goes to handle(), which answers it from the file
 * side or hands it to the fast-lane coordinator. Outgoing maps go through send(), which races the
 * envelope path against a connected fast lane. Work that nobody waits for, such as file-ready
 * notices and the slower of two sends, lives in one task owner, which close() ends after the
 * channel.
 */
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::transport {

namespace {

// Counted in UTF-16 code units, not bytes: 128 two-byte letters still fit, while 65 characters
// outside the basic plane make 130 units and are refused.
constexpr std::size_t kMaxUniqueIdLength = 128;
constexpr const char* kPrivateEnvelopeUnavailable = "Private envelope send unavailable";

// Null for a missing, non-text, empty or overlong id. The result points into `body`, so it is
// valid only while that map lives unchanged; work that outlasts the request must copy the string.
const std::string* uniqueIdOf(const ValueMap& body) {
    const std::string* uniqueId = body.get("uniqueId").text();
    if (uniqueId == nullptr) return nullptr;
    const std::size_t length = utf16Length(*uniqueId);
    return length >= 1 && length <= kMaxUniqueIdLength ? uniqueId : nullptr;
}

ValueMap unavailable() { return ValueMap{{"unavailable", true}}; }

}  // namespace

// --- the file side of a device that takes no file ---------------------------

TransportFileSide::~TransportFileSide() = default;

// This refusal makes handle() answer everything but a cancel with an empty map, so the other
// defaults are rarely reached through it.
bool TransportFileSide::filePeerPermitted(const std::string&) const { return false; }

QCoro::Task<void> TransportFileSide::stopFileFromPeer(std::string, std::string, Current) { co_return; }

QCoro::Task<void> TransportFileSide::largeFileReadyFromPeer(std::string, std::string, Current) { co_return; }

QCoro::Task<FileChunkInventory> TransportFileSide::incomingFileInventory(std::string, std::string, std::string,
                                                                         std::string, std::int64_t) {
    // The co_return after the throw is never reached, but it makes this function a coroutine: the
    // error is raised where the task is awaited, not at the call. fileInventory() turns it into
    // the unavailable answer.
    throw StateError("Disk transfers unavailable");
    co_return FileChunkInventory::fromOffsets(std::string(64, '0'), {}, 0);
}

bool TransportFileSide::erasingFileHistory() const { return false; }

QCoro::Task<void> TransportFileSide::resumeFileTransfers(std::optional<std::string>) { co_return; }

QCoro::Task<void> TransportFileSide::revokeIncomingFiles(std::string) { co_return; }

// --- the companion ----------------------------------------------------------

TransportTransferControl::TransportTransferControl(Hooks hooks) : m_hooks(std::move(hooks)) {}

// Defined here because the header only forward-declares PrivateTransferControl, and unique_ptr
// needs the complete type to delete it.
TransportTransferControl::~TransportTransferControl() = default;

// The hooks capture `this`, so the channel may not outlive this object or be used after it has
// moved.
PrivateTransferControl& TransportTransferControl::control() {
    if (m_control) return *m_control;
    PrivateTransferControl::Hooks hooks;
    hooks.timers = m_hooks.timers;
    hooks.clock = m_hooks.clock;
    hooks.send = [this](std::string peerId, ValueMap map) { return send(std::move(peerId), std::move(map)); };
    // An absent permission hook refuses the peer; `closed` is called unchecked and must be set.
    hooks.permitted = [this](const std::string& peerId) {
        return !m_hooks.closed() && m_hooks.permitted && m_hooks.permitted(peerId);
    };
    hooks.handler = [this](std::string peerId, std::string method, ValueMap body, Current current) {
        return handle(std::move(peerId), std::move(method), std::move(body), std::move(current));
    };
    hooks.onError = [this](std::exception_ptr error) {
        if (m_hooks.warn) m_hooks.warn("Private transfer control request failed: " + describeException(error));
    };
    m_control = std::make_unique<PrivateTransferControl>(std::move(hooks));
    return *m_control;
}

// No value means the request lapsed, because the service closed or `current` turned false; an
// empty map is a real answer that carries nothing.
QCoro::Task<std::optional<ValueMap>> TransportTransferControl::handle(std::string peerId, std::string method,
                                                                      ValueMap body, Current current) {
    if (m_hooks.closed() || (current && !current())) co_return std::nullopt;
    std::shared_ptr<TransportFileSide> files = m_hooks.files ? m_hooks.files() : nullptr;
    if (!files) files = std::make_shared<TransportFileSide>();
    // Handled before the permission check, so a peer that has lost file access can still stop a
    // transfer. A bad id is ignored and gets the same empty answer.
    if (method == "fileCancel") {
        if (const std::string* uniqueId = uniqueIdOf(body)) {
            auto stopping = files->stopFileFromPeer(peerId, *uniqueId, current);
            co_await stopping;
        }
        co_return ValueMap{};
    }
    if (!files->filePeerPermitted(peerId)) co_return ValueMap{};
    if (method == "capabilities") {
        ValueMap answer{{"fileResume", 1}, {"fileDiskResume", 1}};
        auto asking = m_hooks.fastLanes().capabilities();
        const ValueMap fast = co_await asking;
        for (const auto& [key, value] : fast) answer.append(key, value);
        co_return answer;
    }
    if (method == "fileReady") {
        if (const std::string* uniqueId = uniqueIdOf(body)) {
            // The peer gets its answer without waiting for this work, so the id is copied out of
            // `body`, and a failure is only logged.
            m_work.start([this, files, peerId, uniqueId = *uniqueId, current]() -> QCoro::Task<void> {
                try {
                    auto readying = files->largeFileReadyFromPeer(peerId, uniqueId, current);
                    co_await readying;
                } catch (...) {
                    if (m_hooks.warn)
                        m_hooks.warn("Large file notice ignored: " + describeException(std::current_exception()));
                }
            });
        }
        co_return ValueMap{};
    }
    if (method == "fileInventory") {
        auto inventory = fileInventory(peerId, std::move(body));
        ValueMap answer = co_await inventory;
        co_return answer;
    }
    // Any method not matched above lands here, and the coordinator decides whether it has an
    // answer.
    auto handling = m_hooks.fastLanes().handle(peerId, method, body);
    std::optional<ValueMap> answer = co_await handling;
    co_return answer;
}

// Does not check permission itself; handle() has done so before calling. Echoes id, size and hash
// so the answer names the file it describes.
QCoro::Task<ValueMap> TransportTransferControl::fileInventory(std::string peerId, ValueMap body) {
    const std::string* uniqueId = uniqueIdOf(body);
    const std::int64_t* fileSize = body.get("fileSize").integer();
    const std::string* fileHash = body.get("fileHash").text();
    if (uniqueId == nullptr || fileSize == nullptr || fileHash == nullptr) co_return unavailable();
    std::shared_ptr<TransportFileSide> files = m_hooks.files ? m_hooks.files() : nullptr;
    if (!files) files = std::make_shared<TransportFileSide>();
    ValueMap answer{{"uniqueId", *uniqueId}, {"fileSize", *fileSize}, {"fileHash", *fileHash}};
    std::optional<FileChunkInventory> inventory;
    try {
        auto asking = files->incomingFileInventory(*fileHash, *uniqueId, m_hooks.accountId ? m_hooks.accountId() : "",
                                                   peerId, *fileSize);
        inventory.emplace(co_await asking);
    } catch (const IncomingFileCapacityReached&) {
        // A full device still identifies the file but sends no chunk list, unlike the bare
        // unavailable answers below.
        answer.append("fileBusy", true);
        co_return answer;
    } catch (const FormatError&) {
        co_return unavailable();
    } catch (const StateError&) {
        co_return unavailable();
    }
    answer.append("receivedChunks", base64Encode(inventory->encode()));
    answer.append("fileChunkBatch", 1);
    // Strictly above the limit: a file of exactly kMaxMemoryTransferBytes gets no block size. The
    // flags below are likewise added only when true, so a missing key means false.
    if (*fileSize > kMaxMemoryTransferBytes) answer.append("fileBlockBytes", inventory->blockBytes());
    if (inventory->awaitingAcceptance()) answer.append("filePending", true);
    if (inventory->stopped()) answer.append("fileStopped", true);
    if (inventory->failed()) answer.append("fileFailed", true);
    co_return answer;
}

QCoro::Task<void> TransportTransferControl::send(std::string peerId, ValueMap map) {
    const std::string text = toJsonText(Value(std::move(map)));
    std::shared_ptr<AuthenticatedFastLane> lane = m_hooks.connectedLane ? m_hooks.connectedLane(peerId) : nullptr;
    // Must come before the count below: a lane that cannot be used would otherwise be counted as a
    // send that never starts, and a failed envelope would leave the caller waiting.
    if (lane && !m_hooks.encodeApplication) lane.reset();

    // The first send that succeeds answers; only when every one failed does
    // the last failure.
    SharedResult<void> first;
    // Sends still able to succeed. With a lane it starts at 2: if the envelope fails it drops to 1
    // and nothing is reported; if the lane fails too it reaches 0 and the lane's error is passed
    // on. Without a lane the first failure reaches 0 at once.
    auto remaining = std::make_shared<int>(lane ? 2 : 1);
    const auto failed = [first, remaining](std::exception_ptr error) {
        if (--*remaining == 0) first.fail(std::move(error));
    };
    auto envelopeSend = m_hooks.sendEnvelope;
    m_work.start([envelopeSend, peerId, text, first, failed]() -> QCoro::Task<void> {
        try {
            // Thrown inside the try so that a missing hook counts as one failed send and the lane
            // can still succeed.
            if (!envelopeSend) throw StateError(kPrivateEnvelopeUnavailable);
            // False keeps the envelope off the fast lanes, since the lane gets its own copy below.
            auto sending = envelopeSend(peerId, text, false);
            co_await sending;
            first.complete();
        } catch (...) {
            failed(std::current_exception());
        }
    });
    if (lane) {
        Bytes frame = m_hooks.encodeApplication(text);
        m_work.start([lane, frame = std::move(frame), first, failed]() -> QCoro::Task<void> {
            try {
                auto sending = lane->send(frame, false, TransmissionPriority::message);
                co_await sending;
                first.complete();
            } catch (...) {
                failed(std::current_exception());
            }
        });
    }
    // Resumes at the first success; the other send keeps running in m_work.
    co_await first;
}

void TransportTransferControl::beginClose() {
    if (m_control) m_control->beginClose();
}

// The channel closes first because its handlers and sends start work in m_work. A channel that was
// never made is not created just to be closed.
QCoro::Task<void> TransportTransferControl::close() {
    if (m_control) {
        auto closing = m_control->close();
        co_await closing;
    }
    auto owned = m_work.close();
    co_await owned;
}

}  // namespace ulvox::transport
