/*
 * Defaults for an engine without groups: starting completes at once and the queries report
 * nothing.
 */
#include "ulvoxen_app/service/ports/group_engine_ports.h"

#include <QCoroTask>

namespace ulvox {

QCoro::Task<void> PrivateGroupEngine::start() { co_return; }

std::vector<PrivateGroup> PrivateGroupEngine::groups() const { return {}; }

bool PrivateGroupEngine::hasQuarantinedData() const { return false; }

}  // namespace ulvox
