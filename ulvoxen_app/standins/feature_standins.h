// Stand-ins for the feature runtimes of subsystems that have not landed yet:
// the social profile with the sociable features. Each is built from what its
// installer hands it, is ready at once and offers nothing; the real runtime
// of each subsystem replaces it under the same name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class AppServices;
class ContactAccessService;
class DatabaseService;
class FeatureStore;
class LoginController;
class MediaOptimizationService;
class MessageHistoryGuards;
class MessageRepository;
class MessageService;

namespace transport {
class TransportService;
}

// Logs a tolerated failure as a warning.
using FailureLogger = std::function<void(const std::string& text)>;

// A feature runtime that is ready at once.
class StandinRuntime : public AppLifecycle {
    Q_OBJECT
public:
    virtual QCoro::Task<void> ready();
};

// FIXME: stand-in until the social profile subsystem brings its runtime.
class SocialProfileRuntime : public StandinRuntime {
    Q_OBJECT
public:
    SocialProfileRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                         FailureLogger logger, std::shared_ptr<MediaOptimizationService> media, AppServices& services,
                         std::shared_ptr<FeatureStore> store, std::shared_ptr<transport::TransportService> transport);

    // False once closed or once the login's device identifier changed.
    bool current() const;
    const std::shared_ptr<LoginController>& login() const { return m_login; }
    AppServices& services() const { return m_services; }

private:
    std::shared_ptr<LoginController> m_login;
    AppServices& m_services;
    std::shared_ptr<FeatureStore> m_store;
    std::string m_deviceId;
};

// FIXME: stand-in until the social profile subsystem brings the sociable
// runtime.
class SociableRuntime : public StandinRuntime {
    Q_OBJECT
public:
    SociableRuntime(std::shared_ptr<ContactAccessService> access, std::shared_ptr<LoginController> login,
                    FailureLogger logger, std::shared_ptr<SocialProfileRuntime> profile, AppServices& services,
                    std::shared_ptr<FeatureStore> store);

    const std::shared_ptr<SocialProfileRuntime>& profile() const { return m_profile; }
    AppServices& services() const { return m_services; }
    DatabaseService* database() const;

private:
    std::shared_ptr<SocialProfileRuntime> m_profile;
    AppServices& m_services;
    std::shared_ptr<FeatureStore> m_store;
};

// FIXME: stand-in until the social profile subsystem brings public photos.
class PublicProfilePhotoRuntime : public StandinRuntime {
    Q_OBJECT
public:
    static constexpr const char* kForeignGraph = "Public photos require the original private graph";

    // ArgumentError kForeignGraph unless both runtimes belong together and to
    // this graph and the login has an age gate.
    PublicProfilePhotoRuntime(FailureLogger logger, std::shared_ptr<SocialProfileRuntime> profile,
                              AppServices& services, std::shared_ptr<SociableRuntime> sociable);

private:
    std::shared_ptr<SociableRuntime> m_sociable;
};

// FIXME: stand-in until the social profile subsystem brings moments.
class ContactMomentRuntime : public StandinRuntime {
    Q_OBJECT
public:
    static constexpr const char* kForeignGraph = "Moments require the original account graph";

    // ArgumentError kForeignGraph unless the sociable runtime is this
    // graph's registered one over its database, and the guards are the
    // registered repository's.
    ContactMomentRuntime(std::shared_ptr<MessageRepository> guards, FailureLogger logger, AppServices& services,
                         std::shared_ptr<SociableRuntime> sociable);

private:
    std::shared_ptr<SociableRuntime> m_sociable;
};

}  // namespace ulvox
