// The inert answers of the file control's hooks.
#include "ulvoxen_app/messaging/files/file_control_ports.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"

namespace ulvox {

namespace {

// Completes without suspending, so a default built on it can be awaited just like a real hook.
QCoro::Task<void> nothing() { co_return; }

}  // namespace

// Replaces only the empty members, so hooks set earlier stay and a second call changes nothing.
// Calling an empty std::function throws std::bad_function_call, which these defaults prevent. A
// hook assigned later simply replaces its default.
void FileControlHooks::fillDefaults() {
    if (!filePeerAllowed) filePeerAllowed = [](const std::string&) { return false; };
    if (!resumeFileTransfers) resumeFileTransfers = [](std::optional<std::string>) { return nothing(); };
    if (!requestAttemptStop) requestAttemptStop = [](const std::string&) {};
    if (!cancelAttemptOperation) cancelAttemptOperation = [](const std::string&, std::exception_ptr) {};
    if (!retireProtectedSendAfterDrain) retireProtectedSendAfterDrain = [](const std::string&) {};
    if (!dropAssembler) dropAssembler = [](const std::string&) {};
    if (!clearAssemblers) clearAssemblers = [] {};
    if (!closeIncomingTalkie) closeIncomingTalkie = [](const std::string&, const std::string&) {};
    if (!pruneIncomingTalkies) pruneIncomingTalkies = [] {};
    if (!closeAllIncomingTalkies) closeAllIncomingTalkies = [] {};
    if (!pruneReceivedPayloads) pruneReceivedPayloads = [](std::chrono::system_clock::time_point) {};
}

// Fills functions only. The shared pointers, such as the database and the large-file inbox, are
// left as they are and can still be null afterwards.
void FileControlCollaborators::fillDefaults() {
    if (!protocolNow) protocolNow = [] { return ProtocolClock::systemWallClock(); };
    if (!ownDeviceId) ownDeviceId = [] { return std::string(); };
    // Blocks nobody by itself; the default of filePeerAllowed, in contrast, refuses every peer.
    if (!isBlacklisted) isBlacklisted = [](const std::string&) { return false; };
    if (!profileMigrationReceiving) profileMigrationReceiving = [] { return false; };
    if (!restoreGroupWrite) {
        restoreGroupWrite = [](const std::string& id, const std::string& data) -> std::optional<std::string> {
            return GroupAttachmentWrite::restore(id, data).path();
        };
    }
    auto& entries = transport;
    if (!entries.cancelFileTransfer) entries.cancelFileTransfer = [](std::string, std::string) { return nothing(); };
    // Completes normally, so a caller cannot tell that no notice went out. The entry from
    // fileControlTransport throws StateError instead when its transport is not open.
    if (!entries.notifyLargeFileReady)
        entries.notifyLargeFileReady = [](std::string, std::string) { return nothing(); };
    if (!entries.abortFileFastLane) entries.abortFileFastLane = [](const std::string&, const std::string&) {};
    if (!entries.refreshPrivateInternet) entries.refreshPrivateInternet = [] {};
    if (!entries.retireProtectedFileHistory) entries.retireProtectedFileHistory = [] { return nothing(); };
    if (!entries.stopDeferredIncomingFile) {
        entries.stopDeferredIncomingFile = [](std::string, std::string) { return nothing(); };
    }
    // The hooks have their own fill, so this one call leaves no function member empty at either
    // level.
    hooks.fillDefaults();
}

}  // namespace ulvox
