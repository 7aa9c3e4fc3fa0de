// PortableFileRoutines: the small steps that admission, the attempts, the
// stream and transfer control share: whether a route carries a file of a
// size, whether a peer may exchange files, the control wrapper that turns a
// peer's silence into FilePeerUnavailable, the file sends and the receiver's
// inventory as network steps of a file operation, the integrity failure,
// the digest, the latest stored form of a file and the user-gesture window
// for network prompts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class FileHistoryOperation;
class PortableFileSending;

inline constexpr std::int64_t kLargestPortableFile = 2'000'000'000;
inline constexpr std::int64_t kLargeFileThreshold = 33'554'432;
inline constexpr std::int64_t kSlowRouteLimit = 262'144;
inline constexpr std::int64_t kFileSniffBytes = 64;
inline constexpr std::chrono::seconds kFilePromptWindow{120};

// Runs `work` () -> QCoro::Task<R>; a time-out or a state error of the work
// becomes FilePeerUnavailable, other errors pass unchanged.
template <typename R, typename Work>
QCoro::Task<R> fileControl(Work work) {
    try {
        if constexpr (std::is_void_v<R>) {
            co_await work();
        } else {
            co_return co_await work();
        }
    } catch (const TimeoutError&) {
        throw FilePeerUnavailable();
    } catch (const StateError&) {
        throw FilePeerUnavailable();
    }
}

// The same for a step already made: `step`'s time-out or state error
// becomes FilePeerUnavailable, other errors pass unchanged.
template <typename T>
QCoro::Task<T> fileControl(QCoro::Task<T> step) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
        } else {
            co_return co_await std::move(step);
        }
    } catch (const TimeoutError&) {
        throw FilePeerUnavailable();
    } catch (const StateError&) {
        throw FilePeerUnavailable();
    }
}

struct FileSendFlags {
    bool bulk = false;
    bool large = false;
    bool offer = false;
};

class PortableFileRoutines {
public:
    explicit PortableFileRoutines(PortableFileSending& sending) : m_sending(sending) {}

    // A fast route up to 32 MiB, a direct fast route above.
    bool hasFileRoute(const std::string& peer, std::int64_t size) const;
    bool filePeerAllowed(const std::string& peer) const;
    // The file's metadata envelope: its JSON form with no path and the
    // digest as its hash, as a "file" envelope.
    static std::string metadataEnvelope(const Message& message, const std::string& digest);
    // Sends an offer, or an envelope with a receipt wait, as a network step
    // of the operation.
    QCoro::Task<void> fileSend(FileHistoryOperation& operation, std::string peer, std::string envelope,
                               FileSendFlags flags);
    QCoro::Task<std::optional<FileChunkInventory>> fileInventory(FileHistoryOperation& operation, std::string peer,
                                                                 std::string uniqueId, std::int64_t size,
                                                                 std::string preparedHash);
    QCoro::Task<Message> integrityFailure(Message message);
    // Lower-case hexadecimal SHA-256, on a worker above 256 KiB.
    static QCoro::Task<std::string> attachmentDigest(Bytes bytes);
    QCoro::Task<Message> latestFile(Message message);
    void rememberFilePrompt(const std::string& uniqueId, ProtocolTime now);
    // Forgets the prompt windows and prompt ids that ended by now.
    void pruneFilePrompts(ProtocolTime now);
    // True while the operation runs and is not cancelled and the service
    // is open; safe to keep after both are gone.
    std::function<bool()> stillWanted(FileHistoryOperation& operation) const;

private:
    PortableFileSending& m_sending;
};

}  // namespace ulvox
