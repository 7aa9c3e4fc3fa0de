/*
 * Drives the home screen: bindGraph turns the services it finds into callbacks (the ports), attach
 * stores them, and the user's actions then go through them, an unset port meaning that the feature
 * is absent. Page, lifecycle and tab changes meet in m_pageCurrent, m_resumed, m_selected and
 * m_started. The first time the page is in front, a queued step announces the home, starts the
 * transport and then offers notifications; a return to the foreground repeats the announcement and
 * the offer, not the start. Coroutines test m_alive before they touch the home again after a wait.
 */
#include "ulvoxen_app/screens/home/home_shell_controller.h"
#include "ulvoxen_app/screens/rooms/private_room_screens.h"

#include <exception>

#include <QCoroTask>
#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/contacts/in_person_add_controller.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/screens/social/moment_people_binding.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/screens/groups/groups_screens.h"
#include "ulvoxen_app/screens/people/connection_panel_controller.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/screens/settings_tab/offline_translation_controller.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/ports/home_shell_ports.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"
#include "ulvoxen_app/screens/emergency/show_self_test.h"

namespace ulvox {

namespace {

constexpr const char* kDiagnosticsPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/DiagnosticsPage.qml";
// The settings tab's page for a screen not built yet; its self-test entry
// opens the same page, so both ways in lead to one place.
}  // namespace

// The two integers carry no information; the pointers do. m_owner is the token by which AppUi
// tells this home from another, and the expiry of m_alive tells suspended coroutines that the home
// is gone.
HomeShellController::HomeShellController(QObject* parent)
    : QObject(parent), m_owner(std::make_shared<int>(0)), m_alive(std::make_shared<const int>(0)) {}

HomeShellController::~HomeShellController() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    // Another home may have registered itself in the same AppUi by now, so the entries are cleared
    // only while they are still this one's.
    if (m_ui && m_ui->homeOwner() == m_owner) {
        if (m_ports.uiUnavailable) m_ports.uiUnavailable();
        m_ui->setHomeOwner(nullptr);
        m_ui->setOpenPeople(nullptr);
    }
    // Reset in the destructor's body, so weak references to it have expired before any member is
    // destroyed.
    m_alive.reset();
}

void HomeShellController::componentComplete() {
    // A controller that was given its ports through attach keeps them. Without a graph it stays
    // unattached and its port-backed actions do nothing.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) bindGraph(*services);
}

// Fills one set of ports from whatever the graph contains and hands it to attach at the end.
// Services are captured weakly by the ports, so a port that outlives its service does nothing or
// answers false. bindCovering may already queue the first announcement before attach has stored
// the ports; that is fine because the queued call runs from the event loop, after this method has
// returned.
void HomeShellController::bindGraph(AppServices& services) {
    HomeShellPorts ports;
    // The people views reach the in-person page through the graph: the
    // home is the screen that shows it.
    if (!services.contains<InPersonAddEntry>()) {
        // The entry is registered in the graph and not tied to this home, so it captures the graph
        // and never this. A later home on the same graph finds it and leaves it in place.
        AppServices* graph = &services;
        auto entry = std::make_shared<InPersonAddEntry>();
        entry->open = [graph](std::string contactId) -> QCoro::Task<void> {
            transport::IdentityChangeNotice notice;
            // An empty id opens the page with an empty notice. A given id needs a pending identity
            // change for that contact; without one the page does not open.
            if (!contactId.empty()) {
                if (!graph->contains<PeopleScreensTransport>()) co_return;
                notice = graph->read<PeopleScreensTransport>()->contactTrust().identityChanges().contactIdentityChange(
                    contactId);
                if (!notice) co_return;
            }
            auto adding = showInPersonAdd(*graph, notice);
            co_await adding;
        };
        services.registerService(entry);
    }
    // A message's "Prepare languages" reaches the offline translation page
    // of the settings tab, which the home shows, through the graph too.
    registerOfflineTranslationPages(services);
    std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    if (services.contains<NotificationController>()) {
        const std::weak_ptr<NotificationController> notifications = services.read<NotificationController>();
        ports.uiReady = [notifications] {
            if (const auto controller = notifications.lock()) controller->uiReady();
        };
        ports.uiUnavailable = [notifications] {
            if (const auto controller = notifications.lock()) controller->uiUnavailable();
        };
    }
    // The start goes through the application's transport port, as the
    // root's did, so whatever the graph binds there is what starts; a graph
    // with only the service itself starts that.
    if (services.contains<TransportService>()) {
        const std::weak_ptr<TransportService> application = services.read<TransportService>();
        ports.startTransport = [application]() -> QCoro::Task<void> {
            const auto service = application.lock();
            if (!service) co_return;
            auto starting = service->start();
            co_await starting;
        };
    }
    std::shared_ptr<PeopleScreensTransport> pairingTransport;
    if (services.contains<PeopleScreensTransport>() && services.contains<HomeShellTransport>()) {
        const auto transport = services.read<PeopleScreensTransport>();
        pairingTransport = transport;
        const std::weak_ptr<HomeShellTransport> weak = services.read<HomeShellTransport>();
        if (!ports.startTransport) {
            ports.startTransport = [weak]() -> QCoro::Task<void> {
                const auto service = weak.lock();
                if (!service) co_return;
                auto starting = service->start();
                co_await starting;
            };
        }
        // Completes at once when the service is gone or no Bluetooth start is running. A failed
        // start counts as settled too: the exception ends here, so the notification offer that
        // waits on this still follows.
        ports.bluetoothStartSettled = [weak]() -> QCoro::Task<void> {
            const auto service = weak.lock();
            if (!service) co_return;
            const auto running = service->radioStart().runningBluetoothStart();
            if (!running) co_return;
            try {
                // The local copy lives in the coroutine frame, so the shared result stays valid
                // for the whole wait.
                const SharedResult<void> start = *running;
                co_await start;
            } catch (const std::exception& error) {
                // Its own prompts are over either way.
                qDebug() << "Bluetooth start ended with:" << error.what();
            }
        };
        auto& requests = transport->pairing().requests().connectionRequests;
        // Counts the whole list again on each change instead of adjusting a number, so the badge
        // cannot drift. Null entries and outgoing requests are left out: of four entries with one
        // null and one outgoing, the badge shows 2.
        auto countIncoming = [this, &requests] {
            int incoming = 0;
            for (const auto& request : requests.value()) {
                if (request && !request->fields().outgoing) ++incoming;
            }
            setRequestBadge(incoming);
        };
        m_notifiers.push_back(requests.addNotifier(countIncoming));
        // Takes in the requests that are already waiting, without relying on the notifier to fire
        // when it is added.
        countIncoming();
    }
    if (services.contains<SettingsController>()) {
        const std::weak_ptr<SettingsController> settings = services.read<SettingsController>();
        ports.requestStartupNotifications = [settings](std::function<bool()> mayOffer) -> QCoro::Task<void> {
            const auto controller = settings.lock();
            if (!controller) co_return;
            const SharedResult<void> request = controller->requestStartupNotifications(std::move(mayOffer));
            co_await request;
        };
    }
    if (services.contains<LoginController>()) {
        const auto login = services.read<LoginController>();
        const std::weak_ptr<LoginController> weak = login;
        ports.canCommunicate = [weak] {
            const auto current = weak.lock();
            return current && current->canCommunicate();
        };
        m_notifiers.push_back(login->communicationAllowed().addNotifier([this] { Q_EMIT communicationChanged(); }));
    }
    if (ui) {
        const std::weak_ptr<AppUi> weakUi = ui;
        ports.contentVisible = [weakUi] {
            const auto current = weakUi.lock();
            return current && current->hasVisibleContent();
        };
        AppLifecycleBinding& lifecycle = ui->lifecycle();
        // A binding that has no state yet counts as resumed, so the home is not held back before
        // the first lifecycle report.
        m_resumed = !lifecycle.state() || lifecycle.isResumed();
        m_connections.push_back(connect(&lifecycle, &AppLifecycleBinding::stateChanged, this,
                                        [this](AppLifecycleState state) {
                                            setResumed(state == AppLifecycleState::resumed);
                                        }));
    }
    // Without a context there is no navigator to ask, so neither is bound and m_pageCurrent keeps
    // the value it had.
    if (ui && ui->hasContext()) {
        Navigator& navigator = screensRootOf(*ui).navigator();
        bindBack(navigator);
        bindCovering(navigator);
    }
    const AppLocalizations texts = graphTexts(services);
    if (ui) {
        const std::weak_ptr<AppUi> weakUi = ui;
        const std::weak_ptr<PeopleScreensTransport> weakTransport = pairingTransport;
        const std::weak_ptr<const int> alive = m_alive;
        AppServices* graph = &services;
        ports.newConversation = [weakUi, weakTransport, texts, alive, graph]() -> QCoro::Task<void> {
            // The strong pointer stays in the coroutine frame, so the AppUi handed to the sheet by
            // reference lives until the sheet is done.
            const auto current = weakUi.lock();
            if (!current) co_return;
            // Without the transport the sheet still offers its tiles; the
            // group entry then leads to the group list.
            NewConversationPorts sheetPorts = newConversationPorts(weakTransport.lock());
            sheetPorts.inPersonAdd = [graph]() -> QCoro::Task<void> {
                auto adding = showInPersonAdd(*graph);
                co_await adding;
            };
            sheetPorts.createGroup = [graph] { return showCreateGroup(*graph, false); };
            sheetPorts.groups = [graph] { return showGroups(*graph); };
            // The room tiles while the transport has a room service, whose
            // identity the sheet compares before it opens the entry screen.
            sheetPorts.privateRooms = [graph]() -> std::shared_ptr<const void> { return graphPrivateRooms(*graph); };
            sheetPorts.roomEntry = [graph](bool join) { return showPrivateRoomEntry(*graph, join); };
            // Lets the sheet ask whether the home still exists. It holds only the weak token, so
            // it can be called after the home is destroyed.
            auto mounted = [alive] { return !alive.expired(); };
            auto showing = showNewConversationActions(*current, texts, std::move(sheetPorts), std::move(mounted));
            co_await showing;
        };
        // The interface and its root are looked up at each tap, because either may be gone by
        // then; the tap then does nothing. The SOS and group ports follow the same pattern.
        ports.groups = [weakUi, graph] {
            const auto current = weakUi.lock();
            if (!current || !current->root()) return;
            screensRootOf(*current).navigator().startScreen([graph] { return showGroups(*graph); }, "groups list");
        };
        ports.sos = [weakUi, graph] {
            const auto current = weakUi.lock();
            if (!current || !current->root()) return;
            screensRootOf(*current).navigator().startScreen([graph] { return showSosDialog(*graph); }, "SOS dialog");
        };
        ports.group = [weakUi, graph](std::string groupId) {
            const auto current = weakUi.lock();
            if (!current || !current->root()) return;
            // The starter keeps its own copy of the id, because groupId ends with this call while
            // the screen's task may go on.
            screensRootOf(*current).navigator().startScreen(
                [graph, groupId] { return showGroupChat(*graph, groupId); }, "group conversation");
        };
        ports.connectionPanel = [weakUi] {
            if (const auto current = weakUi.lock()) showConnectionPanel(*current);
        };
        ports.connectionHealth = [weakUi] {
            if (const auto current = weakUi.lock()) current->open(QUrl(QString::fromLatin1(kDiagnosticsPageUrl)));
        };
        ports.selfTest = [graph] { showSelfTest(*graph); };
        ports.pairingDialog = [weakUi, weakTransport](std::shared_ptr<PeerConnectionRequest> request) -> QCoro::Task<void> {
            const auto current = weakUi.lock();
            const auto transport = weakTransport.lock();
            if (!current || !transport) co_return;
            auto showing = showPairingDialog(*current, transport, std::move(request));
            co_await showing;
        };
    }
    // The order is the tab index: 0 conversations, 1 area, 2 emergency, 3 settings. showAroundMe
    // selects 1, and back, momentsShown and mayOffer test for 0, so reordering the titles means
    // changing those too.
    m_titles = {texts.conversationListTitle(), texts.areaTitle(), texts.emergencyTitle(), texts.settings()};
    m_sosText = texts.sosSend();
    m_newText = texts.newConversation();
    m_momentsText = texts.momentsTitle();
    bindMoments(services, ports);
    Q_EMIT textsChanged();
    // The title is the selected tab's text.
    Q_EMIT selectionChanged();
    // Must come last: it moves ports and ui away and can queue the first announcement, which needs
    // the complete set.
    attach(std::move(ports), std::move(ui));
}

// The Moments button shows while the graph's moment runtime is current
// with sociable mode on (a band), and follows the runtime, the sociable
// runtime and its mode.
void HomeShellController::bindMoments(AppServices& services, HomeShellPorts& ports) {
    if (!services.contains<ContactMomentRuntime>()) return;
    const auto runtime = services.read<ContactMomentRuntime>();
    const std::weak_ptr<ContactMomentRuntime> weak = runtime;
    // A released runtime, one that is not current and one without a band all give false. An
    // exception gives false as well, so it does not escape through momentsShown into the property
    // read.
    ports.momentsAvailable = [weak] {
        const auto moments = weak.lock();
        try {
            return moments && moments->current() && moments->sociable()->band().has_value();
        } catch (...) {
            return false;
        }
    };
    AppServices* graph = &services;
    // Compares identity, not mere presence: once the graph holds a different runtime than the one
    // bound here, this is false and openMoments declines.
    ports.momentsRegistered = [weak, graph] {
        const auto moments = weak.lock();
        return moments && graph->contains<ContactMomentRuntime>() && graph->read<ContactMomentRuntime>() == moments;
    };
    // The people page, over the runtime the graph holds when it opens; the
    // composer is reached from there.
    ports.openMoments = [graph] {
        if (!graph->contains<AppUi>() || !graph->contains<ContactMomentRuntime>()) return;
        const auto ui = graph->read<AppUi>();
        if (!ui->root()) return;
        screensRootOf(*ui).navigator().startScreen(
            [graph, shown = ui.get(), moments = graph->read<ContactMomentRuntime>()]() -> QCoro::Task<void> {
                co_await showMoments(*graph, *shown, moments);
            },
            "moment people");
    };
    // Availability depends on the runtime, the sociable runtime and its mode, so all three feed
    // one signal. It carries no value; listeners read the state again.
    const auto notify = [this] { Q_EMIT momentsChanged(); };
    m_connections.push_back(connect(runtime.get(), &AppLifecycle::changed, this, notify));
    if (const auto& sociable = runtime->sociable()) {
        m_connections.push_back(connect(sociable.get(), &AppLifecycle::changed, this, notify));
        if (const auto& mode = sociable->mode()) {
            m_connections.push_back(connect(mode.get(), &AppLifecycle::changed, this, notify));
        }
    }
}

void HomeShellController::bindBack(Navigator& navigator) {
    const auto route = navigator.currentRoute();
    if (!route) return;
    // On a tab other than Chats the back action selects Chats; on Chats it
    // is not taken, so it leaves the home as it would any page. The handler
    // is not cleared when the home goes: it declines once the home is gone,
    // and the page that takes the home's place on the same route may have
    // put its own there before this one is deleted.
    const QPointer<HomeShellController> self(this);
    navigator.setBackHandler(*route, [self] { return self && self->back(); });
}

void HomeShellController::bindCovering(Navigator& navigator) {
    const auto route = navigator.currentRoute();
    if (!route) return;
    // Whatever covers the home (a page, a dialog or a sheet pushed over it)
    // makes it not current; the announcement waits for it and the offer
    // holds back. The state is read from the navigator, not from the
    // signal's flag, so a route removed from under others cannot leave the
    // home thinking it is in front.
    const QPointer<HomeShellController> self(this);
    // Tracked like the controller itself, so a signal handled while the navigator is going away is
    // ignored instead of reading through a dangling pointer.
    const QPointer<Navigator> held(&navigator);
    const Navigator::RouteId home = *route;
    m_connections.push_back(connect(&navigator, &Navigator::coveredChanged, this, [self, held, home](quint64 id, bool) {
        if (!self || !held || id != home) return;
        self->setPageCurrent(held->isCurrent(home));
    }));
    // Sets the starting value, since the signal reports later changes only.
    setPageCurrent(navigator.isCurrent(home));
}

// The ports and the interface are stored before the signals go out, because listeners that react
// by reading canCommunicate or momentsShown go straight through them. dependenciesChanged comes
// last, since it claims the home in AppUi and may queue the start.
void HomeShellController::attach(HomeShellPorts ports, std::shared_ptr<AppUi> ui) {
    m_attached = true;
    m_ports = std::move(ports);
    m_ui = std::move(ui);
    Q_EMIT communicationChanged();
    Q_EMIT momentsChanged();
    dependenciesChanged();
}

// The set only grows, so a tab that has been selected once stays in the list when another is
// chosen.
QList<int> HomeShellController::builtTabs() const { return QList<int>(m_visited.begin(), m_visited.end()); }

// The titles are empty until bindGraph has filled them, hence the range test.
QString HomeShellController::title() const {
    return m_selected < m_titles.size() ? m_titles.at(m_selected) : QString();
}

bool HomeShellController::canCommunicate() const { return m_ports.canCommunicate && m_ports.canCommunicate(); }

// An index outside 0 to kTabs - 1 is ignored. An empty name clears an earlier one, so selecting a
// tab by hand also ends a pending renewal. The signals go out even when the same tab is selected
// again, which is how a new name for the open tab is noticed. momentsChanged is needed because
// momentsShown depends on the selected tab.
void HomeShellController::selectTab(int index, const QString& renewalName) {
    if (index < 0 || index >= kTabs) return;
    m_selected = index;
    m_renewalName = renewalName.isEmpty() ? std::nullopt : std::optional<QString>(renewalName);
    m_visited.insert(index);
    Q_EMIT selectionChanged();
    Q_EMIT momentsChanged();
}

bool HomeShellController::momentsShown() const {
    return m_selected == 0 && m_ports.momentsAvailable && m_ports.momentsAvailable();
}

bool HomeShellController::openMoments() {
    // The life cycle is read first: a tap that lands as the application
    // leaves the foreground opens nothing.
    const bool resumed = m_resumed;
    if (!resumed || m_selected != 0 || !m_pageCurrent || !m_ports.openMoments) return false;
    if (!m_ports.momentsAvailable || !m_ports.momentsAvailable()) return false;
    // An unset momentsRegistered does not block the tap, whereas momentsAvailable must be set and
    // true. The result tells the caller whether the page was asked for.
    if (m_ports.momentsRegistered && !m_ports.momentsRegistered()) return false;
    m_ports.openMoments();
    return true;
}

void HomeShellController::openNewConversation() {
    // A second tap while the sheet or the screen it led to is open does
    // nothing: the button sits under them anyway.
    if (m_newConversationOpen || !m_ports.newConversation) return;
    m_newConversationOpen = true;
    m_tasks.start([this]() { return runNewConversation(); }, "New conversation");
}

QCoro::Task<void> HomeShellController::runNewConversation() {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto showing = m_ports.newConversation();
        co_await showing;
    } catch (const std::exception& error) {
        qWarning() << "New conversation ended with:" << error.what();
    }
    // Reached after a normal end and after a caught exception, so the button works again in both
    // cases. If the home went away while the sheet was open, the flag no longer exists and must
    // not be written.
    if (alive.expired()) co_return;
    m_newConversationOpen = false;
}

// With the port unset the tap does nothing; the same holds for the other simple entries below.
void HomeShellController::openGroups() {
    if (m_ports.groups) m_ports.groups();
}

void HomeShellController::openSos() {
    if (m_ports.sos) m_ports.sos();
}

void HomeShellController::openGroup(const QString& groupId) {
    if (m_ports.group && !groupId.isEmpty()) m_ports.group(groupId.toStdString());
}

void HomeShellController::openConnectionPanel() {
    if (m_ports.connectionPanel) m_ports.connectionPanel();
}

void HomeShellController::openConnectionHealth() {
    if (m_ports.connectionHealth) m_ports.connectionHealth();
}

void HomeShellController::openSelfTest() {
    if (m_ports.selfTest) m_ports.selfTest();
}

// Null and objects of another type both fail the cast and are ignored.
void HomeShellController::openRequest(QObject* request) {
    auto* typed = qobject_cast<PeerConnectionRequest*>(request);
    if (!typed || !m_ports.pairingDialog) return;
    // Shares ownership, so the request stays alive while the dialog shows even if the transport
    // drops it from its list. This needs an object already owned by a shared_ptr; otherwise
    // shared_from_this throws.
    std::shared_ptr<PeerConnectionRequest> held = typed->shared_from_this();
    m_tasks.start([this, held]() { return runPairingDialog(held); }, "Pairing dialog");
}

QCoro::Task<void> HomeShellController::runPairingDialog(std::shared_ptr<PeerConnectionRequest> request) {
    try {
        auto showing = m_ports.pairingDialog(std::move(request));
        co_await showing;
    } catch (const std::exception& error) {
        qWarning() << "Pairing dialog ended with:" << error.what();
    }
}

// The result says whether the action was taken. From tab 2 the first back selects tab 0 and
// returns true; the next returns false and is left to the navigator.
bool HomeShellController::back() {
    if (m_selected == 0) return false;
    selectTab(0);
    return true;
}

// Both directions matter to dependenciesChanged: losing the front drops a pending renewal name,
// gaining it may trigger the first announcement.
void HomeShellController::setPageCurrent(bool current) {
    if (current == m_pageCurrent) return;
    m_pageCurrent = current;
    Q_EMIT pageCurrentChanged();
    Q_EMIT communicationChanged();
    dependenciesChanged();
}

void HomeShellController::setResumed(bool resumed) {
    if (resumed == m_resumed) return;
    m_resumed = resumed;
    // Before the first announcement there is nothing to repeat, because announce sends uiReady and
    // leads to the offer itself. Later returns skip the transport start.
    if (!resumed || !m_started) return;
    // Back in the foreground: taps that waited are delivered and the offer
    // is made again (it holds itself back where it may not show).
    if (m_ports.uiReady) m_ports.uiReady();
    m_tasks.start([this]() { return offerNotifications(); }, "Notification offer");
}

void HomeShellController::setRequestBadge(int count) {
    if (count == m_requestBadge) return;
    m_requestBadge = count;
    Q_EMIT requestBadgeChanged();
}

void HomeShellController::showAroundMe(std::optional<QString> renewalName) {
    // A request that arrives after another home has taken over the AppUi is ignored, so only the
    // registered home changes its tab.
    if (!m_ui || m_ui->homeOwner() != m_owner) return;
    selectTab(1, renewalName.value_or(QString()));
    m_ui->requestPeople();
}

// Runs from attach and after each change of m_pageCurrent, so every step must bear repetition: the
// owner and the callback are simply set again, and m_started guards the announcement.
void HomeShellController::dependenciesChanged() {
    if (m_ui) {
        m_ui->setHomeOwner(m_owner);
        const QPointer<HomeShellController> self(this);
        m_ui->setOpenPeople([self](std::optional<QString> name) {
            if (self) self->showAroundMe(std::move(name));
        });
    }
    // A renewal name lasts only while the home is in front. Once it is covered the name goes, and
    // selectionChanged lets the views drop it.
    if (!m_pageCurrent && m_renewalName) {
        m_renewalName.reset();
        Q_EMIT selectionChanged();
    }
    if (m_started || !m_pageCurrent) return;
    // Set before the step is queued, so a second change in the same turn does not queue another.
    // If the home is covered by the time the step runs, the flag is taken back and the next return
    // to the front tries again.
    m_started = true;
    // After the current frame, and only if the home is still in front.
    const QPointer<HomeShellController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self]() {
            if (!self) return;
            if (self->m_pageCurrent) {
                self->announce();
            } else {
                self->m_started = false;
            }
        },
        Qt::QueuedConnection);
}

// uiReady goes out first, so waiting notification taps do not depend on the transport start, which
// may take long or fail.
void HomeShellController::announce() {
    if (m_ports.uiReady) m_ports.uiReady();
    m_tasks.start([this]() { return startAndOffer(); }, "Home start");
}

QCoro::Task<void> HomeShellController::startAndOffer() {
    const std::weak_ptr<const int> alive = m_alive;
    if (m_ports.startTransport) {
        // Counts attempts, not successes: it goes up before the outcome is known, so a start that
        // throws is included.
        ++m_transportStarts;
        try {
            auto starting = m_ports.startTransport();
            co_await starting;
        } catch (const std::exception& error) {
            // The offer waits for the next return to the foreground.
            qWarning() << "Transport start failed:" << error.what();
            co_return;
        }
    }
    if (alive.expired()) co_return;
    auto offering = offerNotifications();
    co_await offering;
}

// Waits for a running Bluetooth start first, so the offer does not compete with that start's own
// prompts. Used both after the first transport start and on each return to the foreground.
QCoro::Task<void> HomeShellController::offerNotifications() {
    const std::weak_ptr<const int> alive = m_alive;
    if (m_ports.bluetoothStartSettled) {
        auto settling = m_ports.bluetoothStartSettled();
        co_await settling;
    }
    // The expiry test has to stand first: after the wait the home may be gone, and m_ports is one
    // of its members.
    if (alive.expired() || !m_ports.requestStartupNotifications) co_return;
    const QPointer<HomeShellController> self(this);
    // Handed over as a question, not an answer, so it reflects the tab, page and lifecycle at the
    // moment it is asked. Once the home is destroyed it answers false.
    auto may = [self]() { return self && self->mayOffer(); };
    auto requesting = m_ports.requestStartupNotifications(may);
    co_await requesting;
}

// The two optional ports default differently: an unset contentVisible counts as visible, while an
// unset canCommunicate counts as not allowed, so a graph without a login controller never gets the
// offer. All conditions must hold together; with tab 1 selected the answer is false even if
// everything else is met.
bool HomeShellController::mayOffer() const {
    const bool visible = !m_ports.contentVisible || m_ports.contentVisible();
    return visible && m_selected == 0 && m_pageCurrent && m_resumed && canCommunicate();
}

}  // namespace ulvox
