/*
 * Keeps the state of private file transfers in memory and announces changes through Qt signals.
 * begin() creates the entry for a unique id; the setters for progress, status, phase, path and
 * direct mode then change it, and return false without creating anything when the id is unknown.
 * remove() ends the entry. The integrity and acceptance marks live in two separate sets, so they
 * can exist without a transfer and survive its removal until they are cleared.
 */
#include "ulvoxen_app/messaging/files/private_files.h"

#include "ulvox_async/timer_factory.h"

namespace ulvox {

std::string toString(FileTransferPhase phase) {
    switch (phase) {
    case FileTransferPhase::connecting: return "FileTransferPhase.connecting";
    case FileTransferPhase::sending: return "FileTransferPhase.sending";
    case FileTransferPhase::verifying: return "FileTransferPhase.verifying";
    }
    // Reached only by a value outside the enumerators, which then reads as sending.
    return "FileTransferPhase.sending";
}

FileTransferBoard::FileTransferBoard(QObject* parent) : QObject(parent) {}

const FileTransferState* FileTransferBoard::find(const std::string& uniqueId) const {
    auto found = m_states.find(uniqueId);
    return found == m_states.end() ? nullptr : &found->second;
}

FileTransferState* FileTransferBoard::findMutable(const std::string& uniqueId) {
    auto found = m_states.find(uniqueId);
    return found == m_states.end() ? nullptr : &found->second;
}

void FileTransferBoard::touched(FileTransferState& state) {
    Q_EMIT transferStatesChanged(QString::fromStdString(state.uniqueId));
}

// An existing entry for the id is replaced whole, so progress, remaining time and temporary path
// from an earlier attempt do not carry over. The signal is raised even if the new state equals the
// old.
const FileTransferState& FileTransferBoard::begin(const std::string& uniqueId, MessageStatus status,
                                                  FileTransferPhase phase) {
    FileTransferState state;
    state.uniqueId = uniqueId;
    state.status = status;
    state.phase = phase;
    state.lastActivity = wallNow();
    auto& stored = m_states.insert_or_assign(uniqueId, std::move(state)).first->second;
    touched(stored);
    return stored;
}

bool FileTransferBoard::setProgress(const std::string& uniqueId, double progress,
                                    std::optional<std::chrono::milliseconds> remaining) {
    auto* state = findMutable(uniqueId);
    if (!state) return false;
    // Values outside 0 to 1 are clamped: 1.2 is stored as 1.0 and -0.1 as 0.0.
    state->progress = progress < 0.0 ? 0.0 : (progress > 1.0 ? 1.0 : progress);
    state->remaining = remaining;
    // Every report counts as activity, even with unchanged progress, and so keeps the transfer
    // from going stale.
    state->lastActivity = wallNow();
    touched(*state);
    return true;
}

// True means that the transfer is known, not that something changed; the signal is raised only for
// a real change.
bool FileTransferBoard::setStatus(const std::string& uniqueId, MessageStatus status) {
    auto* state = findMutable(uniqueId);
    if (!state) return false;
    if (state->status != status) {
        state->status = status;
        touched(*state);
    }
    return true;
}

bool FileTransferBoard::setPhase(const std::string& uniqueId, FileTransferPhase phase) {
    auto* state = findMutable(uniqueId);
    if (!state) return false;
    if (state->phase != phase) {
        state->phase = phase;
        touched(*state);
    }
    return true;
}

bool FileTransferBoard::setDirect(const std::string& uniqueId, bool direct) {
    auto* state = findMutable(uniqueId);
    if (!state) return false;
    if (state->direct != direct) {
        state->direct = direct;
        touched(*state);
    }
    return true;
}

bool FileTransferBoard::setTempFilePath(const std::string& uniqueId, std::optional<std::string> path) {
    auto* state = findMutable(uniqueId);
    if (!state) return false;
    // Unlike the other setters, this one raises no signal, so listeners are not told of a new
    // path.
    state->tempFilePath = std::move(path);
    return true;
}

bool FileTransferBoard::remove(const std::string& uniqueId) {
    if (m_states.erase(uniqueId) == 0) return false;
    Q_EMIT transferStatesChanged(QString::fromStdString(uniqueId));
    return true;
}

void FileTransferBoard::setIntegrityFailed(const std::string& uniqueId, bool failed) {
    // Insert and erase both report whether the set really changed, so repeating a mark or clearing
    // an absent one stays silent.
    const bool changed = failed ? m_integrityFailures.insert(uniqueId).second : m_integrityFailures.erase(uniqueId) > 0;
    if (changed) Q_EMIT integrityFailuresChanged();
}

void FileTransferBoard::setAwaitingAcceptance(const std::string& uniqueId, bool waiting) {
    const bool changed =
        waiting ? m_awaitingAcceptance.insert(uniqueId).second : m_awaitingAcceptance.erase(uniqueId) > 0;
    if (changed) Q_EMIT awaitingAcceptanceChanged();
}

PrivateFiles::PrivateFiles(PrivateFileFrame& service) : m_service(service) {}

PrivateFiles::~PrivateFiles() = default;

}  // namespace ulvox
