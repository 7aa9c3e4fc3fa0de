/*
 * Picks the first page from a snapshot of the app's state. RootController gathers the snapshot in
 * a property binding, so a change in a property it reads leads to evaluate, which runs decideRoot
 * over the snapshot and the remembered flow and then emits changed. The user's actions change the
 * memory, which is no property, and therefore call evaluate themselves. In decideRoot the first
 * matching rule returns, so the order of its blocks is the priority of the pages.
 */
#include "ulvoxen_app/app/root_decision.h"

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"

namespace ulvox {

const char* rootPageName(RootPage page) {
    switch (page) {
        case RootPage::spinner: return "spinner";
        case RootPage::beaconHome: return "beaconHome";
        case RootPage::welcome: return "welcome";
        case RootPage::ageGate: return "ageGate";
        case RootPage::community: return "community";
        case RootPage::profileMigration: return "profileMigration";
        case RootPage::home: return "home";
        case RootPage::initialProfileFlow: return "initialProfileFlow";
    }
    return "spinner";
}

RootDecision decideRoot(const RootInputs& inputs, RootMemory& memory) {
    RootDecision decision;
    // Returns before the memory is touched, so a reload in the middle of the initial profile flow
    // keeps its place.
    if (inputs.loading || inputs.loginLoading) return decision;
    if (inputs.beaconBlocksOrdinary) {
        // Without a participation to show, the spinner stays instead of a failure.
        if (inputs.beaconParticipationRegistered) decision.page = RootPage::beaconHome;
        return decision;
    }
    // An empty optional also differs from the input, so outside a flow this clears flowAdvanced
    // each time. With a flow begun for login 1 and user "a", a switch to "b" empties both, and an
    // incomplete profile starts a new flow for "b" below.
    if (memory.flowLogin != inputs.login || memory.flowDevice != inputs.userId) {
        memory.flowLogin.reset();
        memory.flowDevice.reset();
        memory.flowAdvanced = false;
    }
    decision.onboarding = !(inputs.profileComplete && !memory.flowLogin);
    // Once the welcome is acknowledged, the same inputs fall through to the age gate.
    if (inputs.access == AgeAccess::required && decision.onboarding && !memory.welcomeAcknowledged) {
        decision.page = RootPage::welcome;
        return decision;
    }
    if (inputs.access != AgeAccess::allowed) {
        decision.page = RootPage::ageGate;
        return decision;
    }
    if (!inputs.rulesAccepted) {
        decision.page = RootPage::community;
        return decision;
    }
    if (inputs.migrationMode == ProfileMigrationMode::receiving && inputs.migrationFlowRegistered) {
        decision.page = RootPage::profileMigration;
        return decision;
    }
    if (!inputs.profileComplete && !memory.flowLogin) {
        memory.flowLogin = inputs.login;
        memory.flowDevice = inputs.userId;
    }
    decision.page = memory.flowLogin ? RootPage::initialProfileFlow : RootPage::home;
    return decision;
}

RootController::RootController(AppServices& services, QObject* parent)
    : QObject(parent),
      m_loading(services.read<LoadingController>()),
      m_login(services.read<LoginController>()),
      m_ageGate(m_login->ageGate()),
      m_community(services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr),
      m_migrationFlowRegistered(services.contains<ProfileMigrationFlow>()),
      m_beaconParticipationRegistered(services.contains<safety::BeaconParticipation>()) {
    if (services.contains<safety::BeaconMode>()) {
        connect(services.read<safety::BeaconMode>().get(), &AppLifecycle::changed, this,
                [this] { m_beaconChanges = m_beaconChanges.value() + 1; });
    }
    // The notifier fires only for later changes of the snapshot, compared with RootInputs'
    // operator==, so the first decision needs the explicit evaluate call.
    m_inputs.setBinding([this] { return readInputs(); });
    m_inputsChanged = m_inputs.addNotifier([this] { evaluate(); });
    evaluate();
}

RootController::~RootController() = default;

RootInputs RootController::readInputs() const {
    RootInputs inputs;
    // The controller follows one login controller for its whole life.
    inputs.login = 1;
    inputs.loading = m_loading->loading.value();
    inputs.loginLoading = m_login->isLoading.value();
    // The value is dropped, but reading it makes the binding depend on the counter. Without this
    // read, a beacon mode change would not compute the inputs again.
    static_cast<void>(m_beaconChanges.value());
    const BeaconMode* beacon = m_login->currentBeaconMode();
    inputs.beaconBlocksOrdinary = beacon != nullptr && !beacon->allowsOrdinary();
    // Without a participation (no finding runtime), a beacon mode that
    // blocks ordinary use keeps the spinner.
    inputs.beaconParticipationRegistered = m_beaconParticipationRegistered;
    inputs.userId = m_login->userId.value();
    inputs.profileComplete = m_login->isUserInfoComplete();
    // Without an age gate nobody is let in.
    inputs.access = m_ageGate != nullptr ? m_ageGate->access.value() : AgeAccess::unavailable;
    inputs.rulesAccepted = m_community != nullptr && m_community->termsAccepted.value();
    inputs.migrationMode = m_login->migrationMode();
    inputs.migrationFlowRegistered = m_migrationFlowRegistered;
    return inputs;
}

void RootController::evaluate() {
    const auto before = m_memory.flowLogin;
    const auto beforeDevice = m_memory.flowDevice;
    m_decision = decideRoot(m_inputs.value(), m_memory);
    // A flow that starts (empty to 1) raises the number, and so does one dropped inside decideRoot
    // (1 to empty). finishFlow empties the memory before evaluate, so leaving that way raises
    // nothing unless an incomplete profile starts the flow again.
    if (m_memory.flowLogin != before || m_memory.flowDevice != beforeDevice) ++m_flowGeneration;
    Q_EMIT changed();
}

void RootController::acknowledgeWelcome() {
    m_memory.welcomeAcknowledged = true;
    evaluate();
}

void RootController::advanceFlow() {
    m_memory.flowAdvanced = true;
    evaluate();
}

void RootController::backFlow() {
    m_memory.flowAdvanced = false;
    evaluate();
}

void RootController::finishFlow() {
    m_memory.flowLogin.reset();
    m_memory.flowDevice.reset();
    m_memory.flowAdvanced = false;
    evaluate();
}

}  // namespace ulvox
