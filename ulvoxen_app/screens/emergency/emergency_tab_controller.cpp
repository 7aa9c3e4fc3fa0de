/*
 * Builds the rows of the emergency tab and starts what a press on one of them opens. A function
 * reads the current facts from the registry, emergencyTabEntries turns them into rows, and refresh
 * stores both and signals QML. Watches on the login, safety, arrival and finding state call
 * refresh again when something changes. Presses go by row key to an actions object, which opens
 * the screens. Attaching with services prepares the facts and actions and then goes through the
 * plain attach, which tests can call with their own.
 */
#include "ulvoxen_app/screens/emergency/emergency_tab_controller.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/device_state/relay/relay_mode_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/screens/arrival/show_arrival_check_ins.h"
#include "ulvoxen_app/screens/emergency/emergency_express.h"
#include "ulvoxen_app/screens/emergency/show_relay_mode.h"
#include "ulvoxen_app/screens/emergency/show_self_test.h"
#include "ulvoxen_app/screens/finding/finding_entry_watch.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/guide/show_survival_guide.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/safety/safety_notice_card.h"
#include "ulvoxen_app/screens/safety/safety_status_screens.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"

namespace ulvox {

namespace {

constexpr const char* kPlaceholderPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/SettingsPlaceholderPage.qml";

// The tab's entries over the registry.
class GraphEmergencyActions final : public EmergencyTabActions {
public:
    explicit GraphEmergencyActions(AppServices& services) : m_services(services) {}

    void sos() override {
        start([graph = &m_services] { return showSosDialog(*graph); }, "SOS dialog");
    }
    void guide() override { showSurvivalGuide(m_services); }
    void lost() override {
        // The lost screen opens over the tab, and only while the tab's
        // screen is still the one in front once the runtime is ready.
        if (!lostPart) return;
        // The caller is worked out at the time of the press from the tab's own part, and the
        // lambda keeps a copy, so it does not depend on this object.
        const FindingCaller caller = FindingCaller::of(lostPart.data());
        if (caller.navigator)
            caller.navigator->startScreen([caller] { return showFindingLost(caller); }, "finding lost");
    }
    // The tab's own part, from which the lost screen is opened.
    QPointer<QObject> lostPart;
    void safety() override {
        start([graph = &m_services] { return showSafetyStatus(*graph, SafetyStatusOptions{}); }, "safety status");
    }
    void express() override {
        start([graph = &m_services] { return showEmergencyExpress(*graph); }, "quick messages");
    }
    void protection() override {
        // The arrival check-ins page in its protection form.
        showArrivalCheckIns(m_services, true);
    }
    void relayMode() override { showRelayMode(m_services); }
    void selfTest() override { showSelfTest(m_services); }

private:
    // Hands a factory to the navigator of the screens root; the task is created when the navigator
    // calls it, not here. Without an AppUi or a root there is nowhere to show a screen, and the
    // press has no effect. The callers capture the registry pointer and not this object, so a
    // factory does not rely on the actions staying alive.
    template <typename Make>
    void start(Make make, const char* label) {
        if (!m_services.contains<AppUi>()) return;
        const auto ui = m_services.read<AppUi>();
        if (!ui->root()) return;
        screensRootOf(*ui).navigator().startScreen(std::move(make), label);
    }
    void placeholder(const QString& name) {
        if (!m_services.contains<AppUi>()) return;
        m_services.read<AppUi>()->open(QUrl(QString::fromLatin1(kPlaceholderPageUrl)),
                                       {{QStringLiteral("pageName"), name}});
    }

    AppServices& m_services;
};

}  // namespace

// The order of the pushes is the order on screen. An entry whose feature is not available is left
// out, while one that is merely blocked stays in the list as inactive. With communication allowed,
// a safety status being sent and only relay registered, the rows are guide, safety (inactive),
// express, relay mode and self-test. The keys are matched again in open(), so a key changed here
// must be changed there too.
std::vector<EmergencyTabEntry> emergencyTabEntries(const EmergencyTabFacts& facts, const AppLocalizations& texts) {
    std::vector<EmergencyTabEntry> entries;
    entries.push_back({QStringLiteral("emergency-survival-guide"), texts.guideTitle(), {}, QStringLiteral("menu_book"), true});
    if (facts.lostAvailable) {
        entries.push_back({QStringLiteral("finding-lost-entry"), texts.findingLostTitle(), {}, QStringLiteral("explore"),
                           true});
    }
    // Inactive while a status is being sent, so a second one cannot be started from this row.
    entries.push_back({QStringLiteral("emergency-safety"), texts.safetyTitle(), {}, QStringLiteral("health_and_safety"),
                       facts.canCommunicate && !facts.safetySending});
    entries.push_back({QStringLiteral("emergency-express"), texts.expressTitle(), {}, QStringLiteral("bolt"),
                       facts.canCommunicate});
    if (facts.arrivalRegistered) {
        // The one row with a subtitle: it names the running trip while there is an outgoing plan,
        // and the general title otherwise.
        entries.push_back({QStringLiteral("emergency-protection"), texts.protectionTitle(),
                           facts.arrivalOutgoing ? texts.arrivalYourTrip() : texts.arrivalTitle(),
                           QStringLiteral("timer"), facts.canCommunicate});
    }
    if (facts.relayRegistered) {
        entries.push_back({QStringLiteral("emergency-relay-mode"), texts.relayModeTitle(), {},
                           QStringLiteral("hub"), true});
    }
    entries.push_back({QStringLiteral("emergency-self-test"), texts.selfTestTitle(), {}, QStringLiteral("playlist_add_check"),
                       facts.canCommunicate});
    return entries;
}

EmergencyTabController::EmergencyTabController(QObject* parent) : QObject(parent) {}

// The notifiers call refresh on this object, so they are removed before its members go.
EmergencyTabController::~EmergencyTabController() {
    m_notifiers.clear();
    for (const auto& connection : m_connections) disconnect(connection);
}

void EmergencyTabController::componentComplete() {
    // Keeps facts and actions that were attached by hand before QML completed the object.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void EmergencyTabController::attach(AppServices& services) {
    const std::shared_ptr<LoginController> login =
        services.contains<LoginController>() ? services.read<LoginController>() : nullptr;
    const std::shared_ptr<safety::SafetyStatusService> safety =
        services.contains<safety::SafetyStatusService>() ? services.read<safety::SafetyStatusService>() : nullptr;
    const std::shared_ptr<arrival::ArrivalSenderService> arrivalSender =
        services.contains<arrival::ArrivalSenderService>() ? services.read<arrival::ArrivalSenderService>() : nullptr;
    AppServices* graph = &services;
    // The facts function is stored in the controller, so it holds these services weakly and does
    // not keep them alive. When one has gone, its fact is simply not set.
    const std::weak_ptr<LoginController> weakLogin = login;
    const std::weak_ptr<safety::SafetyStatusService> weakSafety = safety;
    auto facts = [graph, weakLogin, weakSafety] {
        EmergencyTabFacts read;
        if (const auto held = weakLogin.lock()) read.canCommunicate = held->canCommunicate();
        if (const auto held = weakSafety.lock()) read.safetySending = held->sending();
        // Asked anew on each read, so a service registered later brings its row at the next
        // refresh. The plan is read only after the registration is known.
        read.arrivalRegistered = graph->contains<ArrivalSenderService>();
        if (read.arrivalRegistered) read.arrivalOutgoing = graph->read<ArrivalSenderService>()->outgoing().has_value();
        read.relayRegistered = graph->contains<RelayModeService>();
        // The finding runtime's lost entry, once the runtime is ready.
        read.lostAvailable = findingLostOffered(*graph);
        return read;
    };
    auto actions = std::make_shared<GraphEmergencyActions>(services);
    // The finding lost entry: opened from this tab, rebuilt whenever the
    // finding runtime becomes ready or its permissions or revocations change.
    actions->lostPart = this;
    // Owned by this controller as its QObject parent, so it needs no cleanup of its own.
    auto* findingWatch = new FindingEntryWatch(this);
    connect(findingWatch, &FindingEntryWatch::revisionChanged, this, [this] { refresh(); });
    // On a first attach, a revision reported during this call is harmless: refresh returns early
    // until the facts and texts are set below, and the attach then refreshes anyway.
    findingWatch->watch(&services);
    // Has to come before the safety part, which reads m_texts.
    attach(std::move(facts), std::move(actions), graphTexts(services));
    if (safety) {
        // Held weakly, so the notice card does not keep the ui alive; a failure after the ui has
        // gone is dropped without a message.
        const std::weak_ptr<AppUi> weakUi = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
        const QString failure = m_texts->error_generic();
        m_safetyNotice = std::make_unique<SafetyNoticeCardController>(
            safety, *m_texts, [graph]() -> QCoro::Task<bool> { co_return co_await showSafetyNotice(*graph); },
            [weakUi, failure] {
                if (const auto ui = weakUi.lock()) ui->message(std::string(), failure.toStdString());
            });
        // The refresh inside attach came before the safety notice existed, so a further signal is
        // needed for QML to pick it up.
        Q_EMIT changed();
    }
    // These three cells stand behind canCommunicate, safetySending and arrivalOutgoing; a change
    // in one rebuilds the rows at once. A service missing at attach time gets no notifier.
    if (login) m_notifiers.push_back(login->communicationAllowed().addNotifier([this] { refresh(); }));
    if (safety) m_notifiers.push_back(safety->sendingCell().addNotifier([this] { refresh(); }));
    if (arrivalSender) m_notifiers.push_back(arrivalSender->currentPlan().addNotifier([this] { refresh(); }));
}

// The whole setup that does not depend on the registry. The texts are stored before the map is
// built from them, and refresh comes last so that its signal covers texts and rows together.
void EmergencyTabController::attach(std::function<EmergencyTabFacts()> facts,
                                    std::shared_ptr<EmergencyTabActions> actions, AppLocalizations texts) {
    m_attached = true;
    m_readFacts = std::move(facts);
    m_actions = std::move(actions);
    m_texts = std::move(texts);
    m_textMap = {
        {QStringLiteral("title"), m_texts->emergencyTitle()},
        {QStringLiteral("sosNote"), m_texts->sosNoEmergencyCall()},
        {QStringLiteral("outdoorTitle"), m_texts->outdoorSafetyTitle()},
        {QStringLiteral("outdoorDetails"), m_texts->outdoorSafetyDetails()},
    };
    refresh();
}

// Copies the rows into maps, since QML reads a list of maps by name without the entry type being
// registered. The names used here are therefore what the tab's QML has to use.
QVariantList EmergencyTabController::entries() const {
    QVariantList rows;
    for (const EmergencyTabEntry& entry : m_entries) {
        rows.append(QVariantMap{{QStringLiteral("key"), entry.key},
                                {QStringLiteral("title"), entry.title},
                                {QStringLiteral("subtitle"), entry.subtitle},
                                {QStringLiteral("icon"), entry.icon},
                                {QStringLiteral("active"), entry.active}});
    }
    return rows;
}

// The single place where facts and rows are replaced, so the two stay in step. Before attach there
// is nothing to read and no signal is emitted.
void EmergencyTabController::refresh() {
    if (!m_readFacts || !m_texts) return;
    m_facts = m_readFacts();
    m_entries = emergencyTabEntries(m_facts, *m_texts);
    Q_EMIT changed();
}

void EmergencyTabController::pressSos() {
    // Goes by the facts of the last refresh; without permission to communicate the SOS dialog does
    // not open.
    if (!m_actions || !m_facts.canCommunicate) return;
    m_actions->sos();
}

void EmergencyTabController::open(const QString& key) {
    // Presses before attach are ignored.
    if (!m_actions) return;
    // Read at the moment of the tap: a value may have changed since.
    refresh();
    for (const EmergencyTabEntry& entry : m_entries) {
        // An unknown key matches no row and the call ends without an action. The same holds for a
        // row that was on screen at the tap but disappeared in the refresh above, such as the lost
        // entry when it is no longer offered.
        if (entry.key != key) continue;
        // A row that has just become inactive is refused even if the screen still showed it as
        // active.
        if (!entry.active) return;
        if (key == u"emergency-survival-guide") m_actions->guide();
        if (key == u"finding-lost-entry") m_actions->lost();
        if (key == u"emergency-safety") m_actions->safety();
        if (key == u"emergency-express") m_actions->express();
        if (key == u"emergency-protection") m_actions->protection();
        if (key == u"emergency-relay-mode") m_actions->relayMode();
        if (key == u"emergency-self-test") m_actions->selfTest();
        // Leaves the loop straight after the action, so the list is not walked further in case the
        // action led to a refresh that rebuilt it.
        return;
    }
}

}  // namespace ulvox
