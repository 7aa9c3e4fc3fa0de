/*
 * Turns the state of the transport and the device radios into the connection panel's texts, flags
 * and addresses, and runs its buttons. One attach() builds a read function and a set of actions
 * from the services that are registered; the other takes both ready made. The read function
 * gathers a new set of facts at each call, and the getters pass those facts through the free
 * functions above them. Slow actions run as tasks in m_tasks, whose token ends their waits, and
 * report back through m_failed, joined() or the transport's own change signals.
 */
#include "ulvoxen_app/screens/people/connection_panel_controller.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QClipboard>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/transport_service/core/transport_device_sends.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

inline constexpr const char* kDiagnosticsPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/DiagnosticsPage.qml";

// There is no default label, so a compiler that warns about switches can point out a status added
// later. The empty text after the switch is reached only by a value outside the listed ones.
QString bluetoothSubtitle(BleStatus status, const AppLocalizations& texts) {
    switch (status) {
    case BleStatus::starting: return texts.bleStarting();
    case BleStatus::active: return texts.bleActive();
    case BleStatus::centralOnly: return texts.bleCentralOnly();
    case BleStatus::off: return texts.bleOff();
    case BleStatus::denied: return texts.bleDenied();
    case BleStatus::unavailable: return texts.bleUnavailable();
    }
    return {};
}

// Starting, active and centralOnly give no button. Off gives the enable action where the radios
// are supported; off without them, denied and unavailable all give the retry text.
std::optional<QString> bluetoothButton(BleStatus status, bool radiosSupported, const AppLocalizations& texts) {
    if (status != BleStatus::off && status != BleStatus::denied && status != BleStatus::unavailable) return {};
    if (status == BleStatus::off && radiosSupported) return texts.enableBluetoothAction();
    return texts.bleRetry();
}

namespace {

// A host other than the loopback ones; an address that does not parse or
// has no host does not count.
bool reachableHost(const std::string& address) {
    // Strict mode rejects a malformed address where the default mode would try to repair it.
    // host() gives an IPv6 host without its brackets, which is why the comparison below is with
    // the bare form.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString host = url.host();
    return !host.isEmpty() && host != QStringLiteral("127.0.0.1") && host != QStringLiteral("::1");
}

}  // namespace

QString localWifiSubtitle(const ConnectionPanelFacts& facts, const AppLocalizations& texts) {
    // A live link wins over hosting. Hosting alone counts only when at least one address can be
    // reached from outside: a host that lists nothing but loopback addresses is shown as
    // unavailable.
    if (facts.lanLinks > 0) return texts.connectionActive();
    if (facts.hosting) {
        for (const std::string& address : facts.hostAddresses) {
            if (reachableHost(address)) return texts.connectionOfflineReady();
        }
    }
    return texts.localWifiUnavailable();
}

bool wifiButtonShown(const ConnectionPanelFacts& facts) {
    // An unknown Wi-Fi state, with wifiOn empty, shows no button; only a known off does.
    return facts.radiosSupported && facts.wifiOn.has_value() && !*facts.wifiOn;
}

QString sharedAddress(const QString& address, bool browserClient) {
    if (!browserClient) return address;
    QString shared = address;
    const qsizetype scheme = shared.indexOf(QStringLiteral("ws://"));
    if (scheme >= 0) shared.replace(scheme, 5, QStringLiteral("http://"));
    const qsizetype path = shared.indexOf(QStringLiteral("/ulvox/v1"));
    if (path >= 0) shared.replace(path, 9, QStringLiteral("/"));
    return shared;
}

QStringList shownAddresses(const ConnectionPanelFacts& facts) {
    std::vector<std::string> listed = facts.hostAddresses;
    // The loopback address is a fallback for a host that has no other address to show; as soon as
    // one is listed, loopback is not added.
    if (listed.empty() && facts.hosting && !facts.loopbackAddress.empty()) listed.push_back(facts.loopbackAddress);
    QStringList out;
    for (const std::string& address : listed) {
        out.push_back(sharedAddress(QString::fromStdString(address), facts.browserClient));
    }
    return out;
}

std::optional<SharedResult<QVariant>> showConnectionPanel(AppUi& ui, bool focusNearby) {
    // The navigator is reached through the root, so this check comes first. An empty return means
    // that no sheet was opened, either for want of a root or because the push gave nothing.
    if (!ui.root()) return std::nullopt;
    const auto pushed = screensRootOf(ui).navigator().push(RouteKind::bottomSheet,
                                                           QUrl(QString::fromLatin1(kConnectionPanelUrl)),
                                                           {{QStringLiteral("focusNearby"), focusNearby}});
    if (!pushed) return std::nullopt;
    return pushed->result;
}

ConnectionPanelController::ConnectionPanelController(QObject* parent) : QObject(parent) {}

ConnectionPanelController::~ConnectionPanelController() {
    // QObject's own destructor would cut these connections only after this class's members are
    // gone. Cutting them here keeps a signal sent during that teardown from calling refresh() on a
    // half destroyed controller.
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

void ConnectionPanelController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void ConnectionPanelController::attach(AppServices& services) {
    m_attached = true;
    m_texts = graphTexts(services);
    std::shared_ptr<ConnectionScreensTransport> transport =
        services.contains<ConnectionScreensTransport>() ? services.read<ConnectionScreensTransport>() : nullptr;
    std::shared_ptr<AndroidDiscoveryService> radios;
    if (services.contains<AndroidDiscoveryService>()) {
        radios = services.read<AndroidDiscoveryService>();
        // Unsupported radios are treated like absent ones: radiosSupported keeps its default and
        // neither radio action is set.
        if (!radios->supported()) radios.reset();
    }
    std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    // The captured shared pointers keep the services alive as long as the function is stored. It
    // does not capture the controller, and a service that is absent leaves its facts at their
    // defaults.
    m_read = [transport, radios] {
        ConnectionPanelFacts facts;
        if (transport) {
            facts.bleStatus = transport->directLinks().bleStatus();
            facts.identityStored = transport->identityState().identityPersisted();
            facts.lanLinks = transport->lanPeers().lanLinkCount();
            facts.hosting = transport->lanPeers().lanHosting();
            for (const QString& address : transport->lanPeers().hostAddresses()) {
                facts.hostAddresses.push_back(address.toStdString());
            }
            facts.loopbackAddress = transport->lanPeers().loopbackHostAddress().toStdString();
            facts.lanBusy = transport->hosting().lanConnecting() || transport->deviceSends().lanConnecting();
            facts.lanFailed =
                transport->hosting().contactUnavailable() || transport->deviceSends().contactUnavailable();
            facts.browserClient = transport->hosting().hostingShared();
        }
        if (radios) {
            facts.radiosSupported = true;
            facts.wifiOn = radios->wifi().value();
            facts.backgroundAllowed = radios->backgroundAllowed().value();
        }
        return facts;
    };
    if (transport) {
        // One handler serves all these signals. It need not know which fact changed, since m_read
        // gathers them all again; a transport fact added there needs its signal connected here to
        // show up in time.
        auto follow = [this] { refresh(); };
        m_connections.push_back(connect(&transport->directLinks(), &transport::TransportDirectLinks::bleStatusChanged, this, follow));
        m_connections.push_back(
            connect(&transport->identityState(), &transport::TransportIdentity::identityPersistedChanged, this, follow));
        m_connections.push_back(connect(&transport->lanPeers(), &transport::TransportLanPeers::lanHostingChanged, this, follow));
        m_connections.push_back(connect(&transport->lanPeers(), &transport::TransportLanPeers::hostAddressesChanged, this, follow));
        m_connections.push_back(
            connect(&transport->lanPeers(), &transport::TransportLanPeers::loopbackHostAddressChanged, this, follow));
        m_connections.push_back(connect(&transport->lanPeers(), &transport::TransportLanPeers::lanLinkCountChanged, this, follow));
        m_connections.push_back(connect(&transport->hosting(), &transport::TransportHosting::lanConnectingChanged, this, follow));
        m_connections.push_back(
            connect(&transport->hosting(), &transport::TransportHosting::contactUnavailableChanged, this, follow));
        m_connections.push_back(connect(&transport->hosting(), &transport::TransportHosting::hostingSharedChanged, this, follow));
        m_connections.push_back(
            connect(&transport->deviceSends(), &transport::TransportDeviceSends::lanConnectingChanged, this, follow));
        m_connections.push_back(
            connect(&transport->deviceSends(), &transport::TransportDeviceSends::contactUnavailableChanged, this, follow));
        // The shared result is wrapped in a coroutine because radioAction() takes a function that
        // returns a task. The captured transport lives in the lambda and not in the coroutine
        // frame, so it is used only before the wait.
        m_actions.startBluetooth = [transport]() -> QCoro::Task<void> {
            const SharedResult<void> start = transport->startBluetooth();
            co_await start;
        };
        m_actions.connect = [transport](std::string address) { return transport->connect(std::move(address)); };
        m_actions.startHosting = [transport] { return transport->startHosting(); };
    }
    if (radios) {
        m_actions.openWifiSettings = [radios] { return radios->openWifiSettings(); };
        // The texts are copied into the action, so the notification uses those of the moment of
        // attaching and does not depend on the controller's member.
        m_actions.setBackgroundAllowed = [radios, texts = *m_texts](bool allowed) {
            return radios->setBackgroundAllowed(allowed, DiscoveryNotificationTexts::of(texts));
        };
    }
    m_actions.copy = [](const QString& text) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    };
    m_actions.openDiagnostics = [ui] {
        if (ui) ui->open(QUrl(QString::fromLatin1(kDiagnosticsPageUrl)));
    };
    // Comes last, so that getters called in answer to it find the read function, the texts and the
    // actions in place.
    Q_EMIT changed();
}

void ConnectionPanelController::attach(std::function<ConnectionPanelFacts()> read, ConnectionPanelActions actions,
                                       AppLocalizations texts) {
    // Keeps componentComplete() from replacing what was passed in with services from the graph.
    // This overload connects to no signals, so a later change in what read returns is not noticed
    // by itself.
    m_attached = true;
    m_read = std::move(read);
    m_actions = std::move(actions);
    m_texts = std::move(texts);
    Q_EMIT changed();
}

QString ConnectionPanelController::bluetoothSubtitleText() const {
    return m_texts ? bluetoothSubtitle(facts().bleStatus, *m_texts) : QString();
}

QString ConnectionPanelController::bluetoothButtonText() const {
    if (!m_texts) return {};
    // Both arguments come from one set of facts, so the status and the radio support belong to the
    // same moment. An empty text stands for no button.
    const ConnectionPanelFacts shown = facts();
    return bluetoothButton(shown.bleStatus, shown.radiosSupported, *m_texts).value_or(QString());
}

QString ConnectionPanelController::wifiSubtitle() const {
    return m_texts ? localWifiSubtitle(facts(), *m_texts) : QString();
}

bool ConnectionPanelController::wifiButton() const { return wifiButtonShown(facts()); }

// Before attaching nothing is known about the identity, so the m_read check keeps the notice from
// showing then.
bool ConnectionPanelController::temporaryIdentity() const { return m_read && !facts().identityStored; }

bool ConnectionPanelController::joining() const { return facts().lanBusy; }

bool ConnectionPanelController::joinFailed() const { return facts().lanFailed; }

QStringList ConnectionPanelController::addresses() const { return shownAddresses(facts()); }

bool ConnectionPanelController::shareButton() const { return !facts().hosting; }

bool ConnectionPanelController::backgroundSwitch() const { return facts().radiosSupported; }

bool ConnectionPanelController::backgroundAllowed() const { return facts().backgroundAllowed; }

QVariantMap ConnectionPanelController::texts() const {
    if (!m_texts) return {};
    const AppLocalizations& t = *m_texts;
    return {{QStringLiteral("title"), t.connectionOptions()},
            {QStringLiteral("close"), t.close()},
            {QStringLiteral("automatic"), t.connectionAutomatic()},
            {QStringLiteral("temporaryIdentity"), t.temporaryIdentityNotice()},
            {QStringLiteral("bluetooth"), t.bluetoothLabel()},
            {QStringLiteral("localWifi"), t.localWifiLabel()},
            {QStringLiteral("enableWifi"), t.enableWifiAction()},
            {QStringLiteral("failed"), t.connectionFailed()},
            {QStringLiteral("advanced"), t.advancedConnections()},
            {QStringLiteral("diagnostics"), t.diagnosticsTitle()},
            {QStringLiteral("address"), t.connectionAddress()},
            {QStringLiteral("join"), t.connectionJoin()},
            {QStringLiteral("unavailable"), t.contactUnavailable()},
            {QStringLiteral("share"), t.connectionShare()},
            {QStringLiteral("shareHint"), t.connectionShareHint()},
            {QStringLiteral("background"), t.backgroundDiscoveryLabel()},
            {QStringLiteral("backgroundHint"), t.backgroundDiscoveryHint()},
            {QStringLiteral("meshStatus"), t.meshStatus()}};
}

void ConnectionPanelController::radioAction(std::function<QCoro::Task<void>()> action) {
    // An action stays empty when its service is absent, and calling an empty std::function would
    // throw; the button then does nothing.
    if (!action) return;
    // The action runs on when the sheet closes; only these waits end then.
    m_tasks.start(
        [self = QPointer<ConnectionPanelController>(this), owner = m_tasks.token(),
         action = std::move(action)]() -> QCoro::Task<void> {
            bool failed = false;
            try {
                auto acting = withCancellation(owner, action());
                co_await acting;
            } catch (...) {
                // A cancelled wait also ends up here as an exception. It is no failure of the
                // radio, so the task leaves without a log entry and without touching the
                // controller.
                if (owner.isCancelled()) co_return;
                qCWarning(lcAsync, "Radio action failed: %s", describeException(std::current_exception()).c_str());
                failed = true;
            }
            // A result that lands after the sheet closed changes nothing.
            if (!self) co_return;
            // Success is written too, so a good retry clears the failure of an earlier attempt.
            self->m_failed = failed;
            Q_EMIT self->changed();
        },
        "connection panel radio action");
}

void ConnectionPanelController::retryBluetooth() { radioAction(m_actions.startBluetooth); }

void ConnectionPanelController::openWifiSettings() { radioAction(m_actions.openWifiSettings); }

void ConnectionPanelController::setBackgroundAllowed(bool allowed) {
    // radioAction() could not catch this case: the lambda below is never empty, even when it wraps
    // an empty function, so it would pass the check there and throw when called.
    if (!m_actions.setBackgroundAllowed) return;
    auto set = m_actions.setBackgroundAllowed;
    radioAction([set, allowed] { return set(allowed); });
}

void ConnectionPanelController::join(const QString& address) {
    if (address.trimmed().isEmpty() || !m_actions.connect) return;
    auto connectTo = m_actions.connect;
    m_tasks.start(
        [self = QPointer<ConnectionPanelController>(this), owner = m_tasks.token(), connectTo,
         typed = address.toStdString()]() -> QCoro::Task<void> {
            auto connecting = withCancellation(owner, connectTo(typed));
            const bool joinedNow = co_await connecting;
            // The controller may be gone after the wait, hence the check on self. A join that ends
            // false emits nothing here; joinFailed() reads the transport's own flags instead.
            if (joinedNow && self) Q_EMIT self->joined();
        },
        "connection panel join");
}

void ConnectionPanelController::share() {
    if (!m_actions.startHosting) return;
    auto start = m_actions.startHosting;
    m_tasks.start(
        [start, owner = m_tasks.token()]() -> QCoro::Task<void> {
            auto hosting = withCancellation(owner, start());
            co_await hosting;
        },
        "connection panel hosting");
}

void ConnectionPanelController::copy(const QString& address) {
    if (m_actions.copy) m_actions.copy(address);
}

void ConnectionPanelController::openDiagnostics() {
    // The close request goes out first, so directly connected handlers have dealt with the sheet
    // before the diagnostics page is opened.
    Q_EMIT closeRequested();
    if (m_actions.openDiagnostics) m_actions.openDiagnostics();
}

}  // namespace ulvox
