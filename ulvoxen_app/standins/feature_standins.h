// Stand-ins for the feature runtimes of subsystems that have not landed yet:
// the contact moments of the sociable features. Each is built from what its
// installer hands it, is ready at once and offers nothing; the real runtime
// of each subsystem replaces it under the same name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"

namespace ulvox {

class AppServices;
class MessageHistoryGuards;
class MessageRepository;
class MessageService;

// Logs a tolerated failure as a warning.
using FailureLogger = std::function<void(const std::string& text)>;

// A feature runtime that is ready at once.
class StandinRuntime : public AppLifecycle {
    Q_OBJECT
public:
    virtual QCoro::Task<void> ready();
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
