/*
 * Default answers for an engine that holds no groups: starting and the queries succeed with
 * nothing, while receiving fails.
 */
#include "ulvoxen_app/transport_service/ports/group_engine_ports.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

QCoro::Task<void> PrivateGroupEngine::start() { co_return; }

std::vector<PrivateGroup> PrivateGroupEngine::groups() const { return {}; }

bool PrivateGroupEngine::hasQuarantinedData() const { return false; }

QCoro::Task<void> PrivateGroupEngine::receive(PeerProfile, Bytes, std::function<bool()>, std::function<bool()>) {
    throw StateError("Private groups unavailable");
    // Never reached, but it makes this a coroutine, so the error reaches whoever awaits the task
    // instead of leaving the call itself.
    co_return;
}

}  // namespace ulvox
