/*
 * Resolves the registry anew on each access instead of storing it in the context. A later
 * provide() therefore reaches existing contexts, and an emptied scope fails with StateError again.
 * The context keeps only a reference, so its scope must outlive it.
 */
#include "ulvoxen_app/kernel/app_service_scope.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

AppServiceScope::AppServiceScope() = default;

AppServiceScope::AppServiceScope(std::shared_ptr<AppServices> services) : m_services(std::move(services)) {}

AppServiceScope::~AppServiceScope() = default;

void AppServiceScope::provide(std::shared_ptr<AppServices> services) { m_services = std::move(services); }

AppServices& appServicesProvider(const AppServiceScope& scope) {
    if (!scope.provided()) throw StateError(kNoAppServicesProvided);
    return *scope.provided();
}

AppServices& AppServiceContext::services() const { return appServicesProvider(m_scope); }

std::shared_ptr<AppUi> AppServiceContext::ui() const { return services().read<AppUi>(); }

}  // namespace ulvox
