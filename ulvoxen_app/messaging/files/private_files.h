// PrivateFiles: what the file road of the private message service shares.
// Files travel as chunks over whatever route the transport offers; the
// road's companions (admission, the attempt with its schedule, the stream,
// incoming files, transfer control and large-file upkeep) each keep their
// own logic and meet here: the live transfer states the conversation
// screens watch, the integrity failures, the large outgoing files waiting
// for the receiver's consent, the admissions in flight, the per-file
// chains, the retry timer and the user-gesture windows for network prompts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class FileHistoryOperation;
class PrivateFileFrame;
class Timer;

enum class FileTransferPhase : std::uint8_t { connecting, sending, verifying };

// "FileTransferPhase." followed by the phase name.
std::string toString(FileTransferPhase phase);

// The live state of one file transfer, keyed by the message's unique id.
struct FileTransferState {
    std::string uniqueId;
    // The platform payload id of a nearby-connections transfer; empty where
    // the platform has none.
    std::optional<std::int64_t> payloadId;
    // The attachment path while sending; on a platform with nearby payloads
    // also a received payload's file.
    std::optional<std::string> tempFilePath;
    double progress = 0.0;
    MessageStatus status = MessageStatus::sending;
    FileTransferPhase phase = FileTransferPhase::sending;
    std::optional<std::chrono::milliseconds> remaining;
    // True once the transfer runs over an authenticated fast lane.
    bool direct = false;
    // Wall-clock time of creation and of every progress update; the stale
    // transfer sweep reads it.
    std::chrono::system_clock::time_point lastActivity{};
};

// The three maps the conversation screens watch. Every change goes through
// a member here so that each is announced once.
class FileTransferBoard : public QObject {
    Q_OBJECT
public:
    explicit FileTransferBoard(QObject* parent = nullptr);

    const FileTransferState* find(const std::string& uniqueId) const;
    const std::map<std::string, FileTransferState>& states() const { return m_states; }
    // Creates (or replaces) the state of a transfer: progress 0, no
    // remaining time, not direct, last activity now.
    const FileTransferState& begin(const std::string& uniqueId, MessageStatus status,
                                   FileTransferPhase phase = FileTransferPhase::sending);
    // Each answers false when no state exists for the id.
    bool setProgress(const std::string& uniqueId, double progress,
                     std::optional<std::chrono::milliseconds> remaining = std::nullopt);
    bool setStatus(const std::string& uniqueId, MessageStatus status);
    bool setPhase(const std::string& uniqueId, FileTransferPhase phase);
    bool setDirect(const std::string& uniqueId, bool direct);
    bool setTempFilePath(const std::string& uniqueId, std::optional<std::string> path);
    bool remove(const std::string& uniqueId);

    bool integrityFailed(const std::string& uniqueId) const { return m_integrityFailures.contains(uniqueId); }
    const std::set<std::string>& integrityFailures() const { return m_integrityFailures; }
    void setIntegrityFailed(const std::string& uniqueId, bool failed);

    bool awaitingAcceptance(const std::string& uniqueId) const { return m_awaitingAcceptance.contains(uniqueId); }
    const std::set<std::string>& awaitingAcceptanceSet() const { return m_awaitingAcceptance; }
    void setAwaitingAcceptance(const std::string& uniqueId, bool waiting);

    // The wall clock stamped into lastActivity; tests replace it.
    void setWallClock(std::function<std::chrono::system_clock::time_point()> clock) { m_wallClock = std::move(clock); }
    std::chrono::system_clock::time_point wallNow() const { return m_wallClock(); }

Q_SIGNALS:
    void transferStatesChanged(const QString& uniqueId);
    void integrityFailuresChanged();
    void awaitingAcceptanceChanged();

private:
    FileTransferState* findMutable(const std::string& uniqueId);
    void touched(FileTransferState& state);

    std::map<std::string, FileTransferState> m_states;
    std::set<std::string> m_integrityFailures;
    std::set<std::string> m_awaitingAcceptance;
    std::function<std::chrono::system_clock::time_point()> m_wallClock = [] {
        return std::chrono::system_clock::now();
    };
};

// A network prompt shown for a file, and until when it counts.
struct FileNetworkPrompt {
    std::string id;
    ProtocolTime until{};
};

// The file road's shared state. Companions hold a reference to it; each
// adds what it owns in a block of its own below.
class PrivateFiles {
public:
    explicit PrivateFiles(PrivateFileFrame& service);
    ~PrivateFiles();
    PrivateFiles(const PrivateFiles&) = delete;
    PrivateFiles& operator=(const PrivateFiles&) = delete;

    PrivateFileFrame& service() { return m_service; }
    FileTransferBoard& board() { return m_board; }

    // One chain per file's unique id: every step that changes a file's
    // record or its transfer runs on it.
    KeyedOperationChain<std::string>& fileChains() { return m_fileChains; }
    // Unique ids being admitted; the resumption of pending files skips them.
    std::set<std::string>& admittingFiles() { return m_admittingFiles; }
    // Unique ids stopped by the user or the peer; an attempt that sees its
    // id here ends.
    std::set<std::string>& cancellations() { return m_cancellations; }
    // Until when a lane preparation of a file counts as user-initiated.
    std::map<std::string, ProtocolTime>& gestureDeadlines() { return m_gestureDeadlines; }
    std::map<std::string, FileNetworkPrompt>& networkPrompts() { return m_networkPrompts; }
    // The one armed timer for fast-lane retries and the instant it is
    // armed for.
    std::unique_ptr<Timer>& fileRetryTimer() { return m_fileRetryTimer; }
    std::optional<ProtocolTime>& fileRetryAt() { return m_fileRetryAt; }

    // --- outgoing file attempts: the peers with an attempt running (one at
    // a time per peer), and each running attempt's operation, which
    // stopping a file cancels.
    std::set<std::string>& attemptingPeers() { return m_attemptingPeers; }
    std::map<std::string, FileHistoryOperation*>& fileOperations() { return m_fileOperations; }
    // --- incoming files: whether the user accepted each incoming file above
    // 32 MiB, as the large-file inbox reports it.
    std::map<std::string, bool>& acceptedLargeFiles() { return m_acceptedLargeFiles; }

private:
    PrivateFileFrame& m_service;
    FileTransferBoard m_board;
    KeyedOperationChain<std::string> m_fileChains;
    std::set<std::string> m_admittingFiles;
    std::set<std::string> m_cancellations;
    std::map<std::string, ProtocolTime> m_gestureDeadlines;
    std::map<std::string, FileNetworkPrompt> m_networkPrompts;
    std::unique_ptr<Timer> m_fileRetryTimer;
    std::optional<ProtocolTime> m_fileRetryAt;
    // --- outgoing file attempts
    std::set<std::string> m_attemptingPeers;
    std::map<std::string, FileHistoryOperation*> m_fileOperations;
    // --- incoming files.
    std::map<std::string, bool> m_acceptedLargeFiles;
};

}  // namespace ulvox
