/*
 * Lets a moments runtime be built only on the service graph it is handed: the constructor compares
 * object identity, not contents, and throws on a mismatch, so no half-wired instance survives.
 * Readiness involves no work.
 */
#include "ulvoxen_app/standins/feature_standins.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

QCoro::Task<void> StandinRuntime::ready() { co_return; }

ContactMomentRuntime::ContactMomentRuntime(std::shared_ptr<MessageRepository> guards, FailureLogger,
                                           AppServices& services, std::shared_ptr<SociableRuntime> sociable)
    : m_sociable(std::move(sociable)) {
    const bool registered = m_sociable && &m_sociable->services() == &services &&
                            services.contains<SociableRuntime>() && services.read<SociableRuntime>() == m_sociable;
    // A null sociable runtime leaves registered false, so the short circuit keeps it from being
    // dereferenced here and it ends in the ArgumentError below.
    const bool sameDatabase = registered && services.contains<DatabaseService>() &&
                              m_sociable->database() == static_cast<const void*>(services.read<DatabaseService>().get());
    const bool sameGuards =
        guards && services.contains<MessageRepository>() && services.read<MessageRepository>() == guards;
    if (!sameDatabase || !sameGuards) throw ArgumentError(kForeignGraph);
}

}  // namespace ulvox
