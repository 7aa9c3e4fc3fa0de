// The root screen's decision: what the user sees first once a graph is
// mounted. While the graph is still being built, or the profile still loads,
// a spinner; then, in this order, the welcome screen and the age gate until
// the age gate allows the user in, the community rules until they are
// accepted, the receiving side of a profile transfer, and finally the home
// shell, or the initial profile flow for a profile that is not complete.
//
// The root remembers which login controller (and which device identifier)
// started the initial profile flow: completing the profile alone does not
// leave the flow, only its finish action does, and a new device identifier
// restarts it from its first position.
//
// decideRoot is the pure rule table; RootController evaluates it again
// whenever one of the cells it reads changes and tells QML the page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QProperty>
#include <QString>

#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"

namespace ulvox {

class AppServices;
class CommunityPolicyService;
class LoadingController;
class LoginController;

enum class RootPage { spinner, beaconHome, welcome, ageGate, community, profileMigration, home, initialProfileFlow };

const char* rootPageName(RootPage page);

// What the decision reads, at one moment.
struct RootInputs {
    bool loading = true;
    bool loginLoading = true;
    // The login controller's beacon mode does not allow ordinary use.
    bool beaconBlocksOrdinary = false;
    bool beaconParticipationRegistered = false;
    // Tells one login controller from another.
    std::uint64_t login = 0;
    QString userId;
    bool profileComplete = false;
    AgeAccess access = AgeAccess::checking;
    bool rulesAccepted = false;
    ProfileMigrationMode migrationMode = ProfileMigrationMode::ordinary;
    bool migrationFlowRegistered = false;

    bool operator==(const RootInputs&) const = default;
};

// What the root remembers while its element lives.
struct RootMemory {
    bool welcomeAcknowledged = false;
    std::optional<std::uint64_t> flowLogin;
    std::optional<QString> flowDevice;
    bool flowAdvanced = false;
};

struct RootDecision {
    RootPage page = RootPage::spinner;
    bool onboarding = false;
};

// Evaluates the rules in order; the flow memory is updated on the way.
RootDecision decideRoot(const RootInputs& inputs, RootMemory& memory);

class RootController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ pageName NOTIFY changed)
    Q_PROPERTY(bool onboarding READ onboarding NOTIFY changed)
    Q_PROPERTY(bool flowAdvanced READ flowAdvanced NOTIFY changed)
    // Changes whenever the flow starts over for another login or device, so
    // that the flow's page is created anew.
    Q_PROPERTY(int flowGeneration READ flowGeneration NOTIFY changed)
public:
    // The graph's loading controller and login controller must be registered.
    explicit RootController(AppServices& services, QObject* parent = nullptr);
    ~RootController() override;

    RootPage page() const { return m_decision.page; }
    QString pageName() const { return QString::fromLatin1(rootPageName(m_decision.page)); }
    bool onboarding() const { return m_decision.onboarding; }
    bool flowAdvanced() const { return m_memory.flowAdvanced; }
    int flowGeneration() const { return m_flowGeneration; }
    const RootMemory& memory() const { return m_memory; }

    // The welcome screen's start action.
    Q_INVOKABLE void acknowledgeWelcome();
    // The initial profile flow's actions.
    Q_INVOKABLE void advanceFlow();
    Q_INVOKABLE void backFlow();
    Q_INVOKABLE void finishFlow();

Q_SIGNALS:
    void changed();

private:
    RootInputs readInputs() const;
    void evaluate();

    std::shared_ptr<LoadingController> m_loading;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<AgeGateService> m_ageGate;
    std::shared_ptr<CommunityPolicyService> m_community;
    bool m_migrationFlowRegistered = false;
    bool m_beaconParticipationRegistered = false;
    // Counts the beacon mode's changes: the mode is no property, so the
    // inputs read this to be read again when it turns on or off.
    QProperty<std::uint64_t> m_beaconChanges{0};
    QProperty<RootInputs> m_inputs;
    QPropertyNotifier m_inputsChanged;
    RootMemory m_memory;
    RootDecision m_decision;
    int m_flowGeneration = 0;
};

}  // namespace ulvox
