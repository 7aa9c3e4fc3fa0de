// The inert defaults of the message service's later stages.
#include "ulvoxen_app/service/messages/message_service_ports.h"

#include <QCoroTask>

namespace ulvox {

namespace {

// Finishes without suspending, so callers can await a stage that was not set just like a real one.
QCoro::Task<void> nothingToDo() { co_return; }

}  // namespace

// Replaces only empty members, so a stage assigned before this call is kept and calling it again
// changes nothing. A default ignores its arguments and reports no error, so callers cannot tell
// that no work was done.
void MessageServiceStages::fillDefaults() {
    if (!restoreLargeFiles) restoreLargeFiles = [] { return nothingToDo(); };
    if (!maintainLargeFiles) maintainLargeFiles = [](FileHistoryOperation&) { return nothingToDo(); };
    if (!cleanupStaleFileTransfers) cleanupStaleFileTransfers = [] {};
    if (!checkOutbox) checkOutbox = [] { return nothingToDo(); };
    if (!retryMessage) retryMessage = [](Message) { return nothingToDo(); };
    if (!drainFileWork) drainFileWork = [] { return nothingToDo(); };
    if (!clearIncomingTalkies) clearIncomingTalkies = [] {};
    if (!closeLargeInbox) closeLargeInbox = [] { return nothingToDo(); };
    if (!applyEnvelope) {
        applyEnvelope = [](std::string, MessageEnvelope, FileHistoryOperation&, bool) { return nothingToDo(); };
    }
}

}  // namespace ulvox
