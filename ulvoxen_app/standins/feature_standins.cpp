#include "ulvoxen_app/standins/feature_standins.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {

QCoro::Task<void> StandinRuntime::ready() { co_return; }

SocialProfileRuntime::SocialProfileRuntime(std::shared_ptr<ContactAccessService>,
                                           std::shared_ptr<LoginController> login, FailureLogger,
                                           std::shared_ptr<MediaOptimizationService>, AppServices& services,
                                           std::shared_ptr<FeatureStore> store,
                                           std::shared_ptr<transport::TransportService>)
    : m_login(std::move(login)),
      m_services(services),
      m_store(std::move(store)),
      m_deviceId(m_login ? m_login->userId.value().toStdString() : std::string()) {}

bool SocialProfileRuntime::current() const {
    return !isClosed() && m_login && !m_login->isClosed() && m_login->userId.value().toStdString() == m_deviceId;
}

SociableRuntime::SociableRuntime(std::shared_ptr<ContactAccessService>, std::shared_ptr<LoginController>, FailureLogger,
                                 std::shared_ptr<SocialProfileRuntime> profile, AppServices& services,
                                 std::shared_ptr<FeatureStore> store)
    : m_profile(std::move(profile)), m_services(services), m_store(std::move(store)) {}

DatabaseService* SociableRuntime::database() const { return m_store ? &m_store->service() : nullptr; }

PublicProfilePhotoRuntime::PublicProfilePhotoRuntime(FailureLogger, std::shared_ptr<SocialProfileRuntime> profile,
                                                     AppServices& services, std::shared_ptr<SociableRuntime> sociable)
    : m_sociable(std::move(sociable)) {
    const bool together = profile && m_sociable && m_sociable->profile() == profile;
    const bool here = together && &profile->services() == &services && &m_sociable->services() == &services;
    if (!here || !profile->login() || !profile->login()->ageGate()) throw ArgumentError(kForeignGraph);
}

ContactMomentRuntime::ContactMomentRuntime(std::shared_ptr<MessageRepository> guards, FailureLogger,
                                           AppServices& services, std::shared_ptr<SociableRuntime> sociable)
    : m_sociable(std::move(sociable)) {
    const bool registered = m_sociable && &m_sociable->services() == &services &&
                            services.contains<SociableRuntime>() && services.read<SociableRuntime>() == m_sociable;
    const bool sameDatabase = registered && services.contains<DatabaseService>() &&
                              m_sociable->database() == services.read<DatabaseService>().get();
    const bool sameGuards =
        guards && services.contains<MessageRepository>() && services.read<MessageRepository>() == guards;
    if (!sameDatabase || !sameGuards) throw ArgumentError(kForeignGraph);
}

}  // namespace ulvox
