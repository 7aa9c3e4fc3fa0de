/*
 * Answers one yes-or-no question by asking a status source about a list of permissions, one after
 * another, until the first refusal.
 */
#include "ulvoxen_app/errors/permission_service.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

std::vector<std::string> PermissionService::platformRequiredPermissions() { return {}; }

PermissionService::PermissionService(std::shared_ptr<PermissionStatusSource> statuses,
                                     std::vector<std::string> required)
    : m_statuses(std::move(statuses)), m_required(std::move(required)) {
    // This check is what lets hasRequiredPermissions use the source without a null test: a null
    // source comes with an empty list, so its loop body never runs.
    if (!m_statuses && !m_required.empty()) throw ArgumentError("Required permissions need a status source");
}

PermissionService::~PermissionService() = default;

QCoro::Task<bool> PermissionService::hasRequiredPermissions() {
    // Copies: the service may be dropped while a status is asked for.
    const auto statuses = m_statuses;
    const auto required = m_required;
    for (const auto& permission : required) {
        auto asking = statuses->isGranted(permission);
        const bool granted = co_await asking;
        if (!granted) co_return false;
    }
    co_return true;
}

}  // namespace ulvox
