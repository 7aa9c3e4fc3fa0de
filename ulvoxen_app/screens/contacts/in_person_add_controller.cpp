/*
 * Drives the page that adds a contact in person or, given a notice, confirms the changed identity
 * of one contact. start waits for Bluetooth, opens the addition window and keeps its token;
 * request asks a chosen device to pair or joins its host. Progress comes back as changes in the
 * transport, the contact state and the nearby devices, which run rebuild. It fills the lists
 * afresh, and section, waiting and unavailable derive the page's state from them. The destructor
 * closes the window, and the asynchronous steps check m_alive before they touch the controller
 * again.
 */
#include "ulvoxen_app/screens/contacts/in_person_add_controller.h"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/contact_card_sheet_controller.h"
#include "ulvoxen_app/screens/people/connection_panel_controller.h"
#include "ulvoxen_app/screens/people/pairing_card_controller.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

// With a notice the controller follows that one contact's change; without one it looks for
// contacts that become authorized while it exists. Works without a transport too, and then shows
// empty lists.
InPersonAddController::InPersonAddController(std::shared_ptr<InPersonAddTransport> service,
                                             std::shared_ptr<DevicesController> devices,
                                             transport::IdentityChangeNotice notice, InPersonAddPorts ports,
                                             AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_transport(std::move(service)),
      m_devices(std::move(devices)),
      m_notice(std::move(notice)),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)) {
    if (m_transport) {
        // Both branches record the state before the window opens, because rebuild tells what is
        // new by comparing with it. If A is authorized now and A and B are later, just B is shown
        // as added.
        if (m_notice) {
            m_changeCompleted =
                m_transport->contactTrust().identityChanges().captureInPersonContactChangeCompletion(m_notice);
        } else {
            const ContactBook& book = m_transport->contactBook();
            for (const PeerProfile& contact : book.knownContacts()) {
                if (book.isAuthorizedContact(contact.id)) m_authorizedBefore.insert(contact.id);
            }
        }
        // Any of these sources can change a request, a candidate or an authorization, and they
        // change independently. They all run the same full rebuild, so no order between them
        // matters.
        const auto follow = [this] { rebuild(); };
        auto& window = m_transport->contactTrust().inPerson();
        m_followers.push_back(window.inPersonAdditionOpen.addNotifier(follow));
        m_followers.push_back(window.inPersonCandidates.addNotifier(follow));
        m_followers.push_back(m_transport->pairing().requests().connectionRequests.addNotifier(follow));
        ContactState& state = m_transport->contactState();
        m_followers.push_back(state.knownIdentities.addNotifier(follow));
        m_followers.push_back(state.verifiedIdentities.addNotifier(follow));
        connect(&state, &ContactState::pairingRevisionChanged, this, follow);
        connect(&m_transport->directSessions(), &transport::TransportDirectSessions::contactRevisionChanged, this,
                follow);
        connect(&m_transport->directSessions(), &transport::TransportDirectSessions::connectionRequestsChanged, this,
                follow);
        connect(&m_transport->contactCards(), &transport::ContactCardTransport::inPersonSenderRevisionChanged, this,
                follow);
    }
    if (m_devices) m_followers.push_back(m_devices->nearbyDevices.addNotifier([this] { rebuild(); }));
    rebuild();
}

InPersonAddController::~InPersonAddController() {
    // The notifiers call rebuild on this object. They go first, so that closing the window below
    // cannot call back into a controller that is being destroyed.
    m_followers.clear();
    // The token names the window this controller opened. Without one, start never got that far and
    // there is nothing to end.
    if (m_token && m_transport) m_transport->endInPersonAddition(*m_token);
}

// Without the port the page counts as shown, so a controller can be used without a navigator.
bool InPersonAddController::shownAndCurrent() const { return !m_ports.routeCurrent || m_ports.routeCurrent(); }

// Reads everything again and emits changed once at the end, when the lists fit together. The
// requests come before their scopes and the added contacts before their flags, since the later
// steps use the earlier ones.
void InPersonAddController::rebuild() {
    if (!m_transport) {
        Q_EMIT changed();
        return;
    }
    m_active = m_transport->inPersonAdditionActive();
    m_pairing = m_transport->pairingInProgress();
    m_requests.clear();
    // A pairing asked over the mesh is listed by the pairing requests, one
    // on a direct LAN session by the session's own requests.
    std::vector<std::shared_ptr<PeerConnectionRequest>> pending =
        m_transport->pairing().requests().connectionRequests.value();
    for (const auto& [endpoint, request] : m_transport->directSessions().connectionRequests()) {
        // A request can be known to both sources. The pointers are compared, so the same request
        // is listed once.
        if (std::find(pending.begin(), pending.end(), request) == pending.end()) pending.push_back(request);
    }
    for (const auto& request : pending) {
        // Ordinary connection requests arrive in the same lists; the page takes just those marked
        // as in person.
        if (!request || !request->fields().inPerson) continue;
        // While confirming a changed identity, a request by anyone but the contact of the notice
        // is left out.
        if (m_notice &&
            !m_transport->contactTrust().identityChanges().isContactIdentityChangeRequest(m_notice, request.get())) {
            continue;
        }
        m_requests.push_back(request);
    }
    // A new map is built and swapped in, so scopes of requests that are gone are dropped with the
    // old one. The key is the request's address, which stays unique while m_requests holds the
    // request.
    std::map<const PeerConnectionRequest*, std::unique_ptr<PairingScope>> scopes;
    for (const auto& request : m_requests) {
        auto held = m_scopes.find(request.get());
        if (held != m_scopes.end()) {
            // A request that is still listed keeps its scope object, because the page already
            // holds a pointer to it and a card may be in the middle of a step.
            scopes.emplace(request.get(), std::move(held->second));
            continue;
        }
        // The scope holds the request and the transport weakly, so it keeps neither alive. Once
        // either is gone, it answers false.
        const std::weak_ptr<PeerConnectionRequest> weak = request;
        const std::weak_ptr<InPersonAddTransport> weakTransport = m_transport;
        scopes.emplace(request.get(), std::make_unique<PairingScope>(
                                          [weak, weakTransport] {
                                              const auto shown = weak.lock();
                                              const auto service = weakTransport.lock();
                                              if (!shown || !service) return false;
                                              const auto all = service->pairing().requests().connectionRequests.value();
                                              // Asks the sources again instead of m_requests, so
                                              // that the answer is right even between two
                                              // rebuilds. A request counts as pending while either
                                              // list still has it.
                                              if (std::find(all.begin(), all.end(), shown) != all.end()) return true;
                                              const auto& direct = service->directSessions().connectionRequests();
                                              return std::any_of(direct.begin(), direct.end(), [&](const auto& entry) {
                                                  return entry.second == shown;
                                              });
                                          },
                                          [](std::uint64_t) {}));
    }
    m_scopes = std::move(scopes);

    const ContactBook& book = m_transport->contactBook();
    m_added.clear();
    if (m_notice) {
        // Known contacts prove nothing here, as the contact of the notice was known before. The
        // completion check captured in the constructor decides instead.
        if (m_changeCompleted && m_changeCompleted()) {
            // Starts with the name from the notice and prefers the one in the contact book when
            // the contact is found there.
            Added added{m_notice->contactId, m_notice->contactName};
            for (const PeerProfile& contact : book.knownContacts()) {
                if (contact.id == m_notice->contactId) added.name = contact.name;
            }
            m_added.push_back(std::move(added));
        }
    } else {
        for (const PeerProfile& contact : book.knownContacts()) {
            // Skips contacts authorized before the page opened and those known but not authorized
            // yet.
            if (m_authorizedBefore.contains(contact.id) || !book.isAuthorizedContact(contact.id)) continue;
            m_added.push_back({contact.id, contact.name});
        }
    }
    for (Added& added : m_added) {
        // Both flags are a snapshot for drawing the buttons. chat and exchangeCard check again
        // when tapped.
        added.chatEnabled = chatDevice(added.id).has_value();
        added.cardOffered = offeredSender(added.id).has_value();
    }

    m_nearby.clear();
    if (!m_notice) {
        for (const PeerProfile& peer : m_transport->contactTrust().inPerson().inPersonCandidates.value()) {
            // A candidate may be announced under a temporary id. The authorization is looked up by
            // the resolved identity, while the list keeps the announced id as alias, which request
            // later passes on.
            const auto resolved = m_transport->nearbySessions().resolveDiscovery(peer.id);
            const std::string identity = resolved ? resolved->id : peer.id;
            if (book.isAuthorizedContact(identity)) continue;
            // The empty third field is the join address. It makes requestSteps ask this peer
            // directly instead of joining a host.
            m_nearby.push_back({peer.id, peer.name, {}});
        }
        // Without Bluetooth, a stranger on the LAN is known only by its
        // DNS-SD announcement until one side joins its host: nothing links
        // strangers on its own, so the window would never list it. While
        // the window is open it is offered as well, and choosing it joins
        // that host, a join the user asked for, which the open windows at
        // both ends admit as an in-person pairing. Where Bluetooth runs, the
        // radio lists the devices beside this one, as before.
        const BleStatus radio = m_transport->directLinks().bleStatus();
        const bool noRadio = radio == BleStatus::off || radio == BleStatus::denied || radio == BleStatus::unavailable;
        if (m_active && m_devices && noRadio) {
            for (const Device& device : m_devices->nearbyDevices.value()) {
                // A device without the join prefix announces no host to join, so there is nothing
                // the page could offer for it.
                if (!device.endpointId.starts_with(transport::kJoinPrefix)) continue;
                const auto resolved = m_transport->nearbySessions().resolveDiscovery(device.id);
                if (book.isAuthorizedContact(resolved ? resolved->id : device.id)) continue;
                const bool listed = std::any_of(m_nearby.begin(), m_nearby.end(),
                                                [&](const Nearby& peer) { return peer.alias == device.id; });
                // A device already listed as a candidate stays as it is, so it has one line and is
                // asked directly.
                if (listed) continue;
                // What follows the prefix in the endpoint id is the address to join. Keeping it in
                // the entry is what marks this peer as one to be joined.
                m_nearby.push_back(
                    {device.id, device.username, device.endpointId.substr(std::string_view(transport::kJoinPrefix).size())});
            }
        }
    }
    Q_EMIT changed();
}

// A chat needs both the contact's consent and a device discovered under exactly this id; missing
// either gives nothing and the button stays off.
std::optional<Device> InPersonAddController::chatDevice(const std::string& contactId) const {
    if (!m_devices || !m_transport) return std::nullopt;
    if (!m_transport->contactBook().hasConversationConsent(contactId)) return std::nullopt;
    for (const Device& device : m_devices->discoveredDevices()) {
        if (device.id == contactId) return device;
    }
    return std::nullopt;
}

std::optional<transport::ContactCardSender> InPersonAddController::offeredSender(const std::string& contactId) const {
    if (!m_token || !m_transport) return std::nullopt;
    // The sender is tied to the addition window. If another window was opened since, the
    // generations differ and the card is no longer offered from this page.
    if (*m_token != m_transport->contactTrust().inPerson().inPersonAdditionGeneration()) return std::nullopt;
    auto sender = m_transport->contactCards().inPersonContactCardSender(contactId);
    // A sender may exist and be out of date already, so it is asked whether it still holds. One
    // without that check is treated as out of date.
    if (!sender || !sender->current || !sender->current()) return std::nullopt;
    return sender;
}

// True while the request is being sent, and after that while the pairing runs without a request to
// show. As soon as a request card appears, the card takes the place of the progress.
bool InPersonAddController::waiting() const { return m_requesting || (m_target && m_pairing && m_requests.empty()); }

bool InPersonAddController::unavailable() const {
    if (m_failed) return true;
    // Covers a pairing that ended without an error: a target was chosen, nothing runs any more,
    // and neither a request nor an added contact came of it. An added contact turns this off, so
    // success is not reported as unavailable.
    return !m_requesting && m_target && !m_pairing && m_requests.empty() && m_added.empty();
}

// The order of the checks matters: progress goes before all else. With the window open and no
// request or added contact it is nearby; one request makes it none, as the cards fill the page.
InPersonSection InPersonAddController::section() const {
    if (m_starting || waiting()) return InPersonSection::progress;
    // An added contact counts even after the window closed, so that a finished addition does not
    // end in the message that the search stopped.
    if (m_active || !m_added.empty()) {
        return !m_requests.empty() || !m_added.empty() ? InPersonSection::none : InPersonSection::nearby;
    }
    return InPersonSection::stopped;
}

QString InPersonAddController::sectionName() const {
    switch (section()) {
        case InPersonSection::progress: return QStringLiteral("progress");
        case InPersonSection::none: return QStringLiteral("none");
        case InPersonSection::nearby: return QStringLiteral("nearby");
        case InPersonSection::stopped: return QStringLiteral("stopped");
    }
    // Reached just for a value outside the enumeration; the switch has no default, so that the
    // compiler can warn about a new section.
    return {};
}

QVariantList InPersonAddController::added() const {
    QVariantList shown;
    for (const Added& added : m_added) {
        shown.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(added.id)},
                                    {QStringLiteral("name"), QString::fromStdString(added.name)},
                                    {QStringLiteral("chatEnabled"), added.chatEnabled},
                                    {QStringLiteral("cardOffered"), added.cardOffered}});
    }
    return shown;
}

// Hands out plain pointers. They are valid while m_requests and m_scopes hold the objects, that is
// until a rebuild drops the request.
QVariantList InPersonAddController::requests() const {
    QVariantList shown;
    for (const auto& request : m_requests) {
        const auto scope = m_scopes.find(request.get());
        shown.push_back(QVariantMap{
            {QStringLiteral("request"), QVariant::fromValue(static_cast<QObject*>(request.get()))},
            {QStringLiteral("scope"),
             QVariant::fromValue(static_cast<QObject*>(scope != m_scopes.end() ? scope->second.get() : nullptr))}});
    }
    return shown;
}

// The label falls back to a general text for a peer without a name, while name stays empty, so the
// page can tell the two apart.
QVariantList InPersonAddController::nearby() const {
    QVariantList shown;
    for (const Nearby& peer : m_nearby) {
        shown.push_back(QVariantMap{{QStringLiteral("alias"), QString::fromStdString(peer.alias)},
                                    {QStringLiteral("name"), QString::fromStdString(peer.name)},
                                    {QStringLiteral("label"), peer.name.empty() ? m_texts.inPersonDevice()
                                                                                : QString::fromStdString(peer.name)}});
    }
    return shown;
}

std::vector<std::string> InPersonAddController::addedIds() const {
    std::vector<std::string> ids;
    for (const Added& added : m_added) ids.push_back(added.id);
    return ids;
}

std::vector<std::string> InPersonAddController::nearbyAliases() const {
    std::vector<std::string> aliases;
    for (const Nearby& peer : m_nearby) aliases.push_back(peer.alias);
    return aliases;
}

QVariantMap InPersonAddController::texts() const {
    return {{QStringLiteral("title"), m_texts.inPersonAddTitle()},
            {QStringLiteral("hint"), m_texts.inPersonAddHint()},
            {QStringLiteral("added"), m_texts.inPersonAdded()},
            {QStringLiteral("chat"), m_texts.chat()},
            {QStringLiteral("card"), m_texts.contactCardAfterVerification()},
            {QStringLiteral("unavailable"), m_texts.inPersonUnavailable()},
            {QStringLiteral("waiting"), m_texts.pairingWaiting()},
            {QStringLiteral("noDevices"), m_texts.inPersonNoDevices()},
            {QStringLiteral("options"), m_texts.connectionOptions()},
            {QStringLiteral("stopped"), m_texts.inPersonSearchStopped()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

// Also the retry after a stop or a failure. The old failure and target are cleared, or unavailable
// and waiting would still speak of the last attempt.
void InPersonAddController::start() {
    if (m_starting || !m_transport) return;
    m_starting = true;
    m_failed = false;
    m_target.reset();
    // Run before the steps start, so the page shows progress at once.
    rebuild();
    m_tasks.start([this, alive = std::weak_ptr<const int>(m_alive)] { return startSteps(alive); }, "In-person start");
}

QCoro::Task<void> InPersonAddController::startSteps(std::weak_ptr<const int> alive) {
    // The steps hold the transport themselves, because the controller and its member may be gone
    // after any wait. The failure is kept in a local for the same reason.
    const std::shared_ptr<InPersonAddTransport> service = m_transport;
    bool failed = false;
    try {
        const SharedResult<void> bluetooth = service->startBluetooth();
        // The wait is bound to the task owner's token, so it can be cancelled while Bluetooth is
        // still starting.
        co_await bluetooth.wait(m_tasks.token());
        // The user may have left the page or covered it during the wait. Then no window is opened,
        // and the page shows as stopped until start runs again.
        if (!alive.expired() && shownAndCurrent()) {
            // Runs as a task of its own, so a slow start of the transport does not delay the
            // window. Its failure is logged and does not count as a failure of the addition, which
            // may still succeed over what already runs.
            m_tasks.start(
                [service]() -> QCoro::Task<void> {
                    try {
                        auto starting = service->start();
                        co_await starting;
                    } catch (...) {
                        qCWarning(lcAsync, "Transport start failed: %s",
                                  describeException(std::current_exception()).c_str());
                    }
                },
                "Transport start");
            // The token is what the destructor needs to close the window and what offeredSender
            // compares, so it is stored before the next wait.
            m_token = service->beginInPersonAddition();
            if (m_notice) {
                // With a notice the peer is known already. Setting the target makes waiting and
                // unavailable work as if the user had chosen the contact from the list.
                m_target = m_notice->contactId;
                // Copied out of the ports, because the check below can be called after the
                // controller is gone. It looks at alive first for the same reason.
                const std::function<bool()> routeCurrent = m_ports.routeCurrent;
                const auto check = std::make_shared<const std::function<std::optional<bool>()>>(
                    [alive, routeCurrent]() -> std::optional<bool> {
                        return !alive.expired() && (!routeCurrent || routeCurrent());
                    });
                auto accepting = service->contactTrust().identityChanges().acceptContactIdentityChange(m_notice, check);
                const bool accepted = co_await accepting;
                if (!alive.expired() && !accepted) failed = true;
            }
        }
    } catch (const OperationCancelled&) {
        // Cancellation is no failed start, so it is passed on without a log entry or the
        // unavailable state.
        throw;
    } catch (...) {
        qCWarning(lcAsync, "In-person addition did not start: %s", describeException(std::current_exception()).c_str());
        failed = true;
    }
    // Nothing after this line may run without the controller, as it writes members and emits a
    // signal.
    if (alive.expired()) co_return;
    if (failed) m_failed = true;
    // Cleared before rebuild, so that the changed signal already finds the final section.
    m_starting = false;
    rebuild();
}

void InPersonAddController::request(const QString& alias) {
    if (m_requesting || !m_transport) return;
    // A chosen target with a pairing still running blocks a second choice. Once that pairing has
    // ended, another device, or the same one, can be asked.
    if (m_target && m_transport->pairingInProgress()) return;
    m_target = alias.toStdString();
    m_requesting = true;
    m_failed = false;
    rebuild();
    // Looked up after the rebuild above, so the address is the current one. If the device has just
    // left the list, the address stays empty and the peer is asked by its alias.
    std::string joinAddress;
    for (const Nearby& peer : m_nearby) {
        if (peer.alias == *m_target) joinAddress = peer.joinAddress;
    }
    m_tasks.start([this, id = alias.toStdString(), joinAddress = std::move(joinAddress),
                   alive = std::weak_ptr<const int>(m_alive)] { return requestSteps(id, joinAddress, alive); },
                  "In-person request");
}

QCoro::Task<void> InPersonAddController::requestSteps(std::string alias, std::string joinAddress,
                                                     std::weak_ptr<const int> alive) {
    const std::shared_ptr<InPersonAddTransport> service = m_transport;
    bool failed = false;
    try {
        // The address decides the way: without one the peer is asked by alias, with one its host
        // is joined. For either, false counts as a failure just as an exception does.
        if (joinAddress.empty()) {
            auto asking = service->requestInPersonPeer(std::move(alias));
            const bool asked = co_await asking;
            failed = !asked;
        } else {
            auto joining = service->connect(std::move(joinAddress));
            const bool joined = co_await joining;
            failed = !joined;
        }
    } catch (...) {
        qCWarning(lcAsync, "In-person request failed: %s", describeException(std::current_exception()).c_str());
        failed = true;
    }
    if (alive.expired()) co_return;
    if (failed) m_failed = true;
    // Cleared whatever the result was. After a success, waiting goes on through the running
    // pairing until the request appears.
    m_requesting = false;
    rebuild();
}

void InPersonAddController::chat(const QString& contactId) {
    // Looked up again at the tap, since the device may have gone or the consent changed since the
    // button was drawn.
    const auto device = chatDevice(contactId.toStdString());
    if (device && m_ports.openChat) m_ports.openChat(*device);
}

void InPersonAddController::exchangeCard(const QString& contactId) {
    const std::string id = contactId.toStdString();
    // Asks for the sender anew for the same reason; the sheet gets one that was current at this
    // moment.
    auto sender = offeredSender(id);
    if (!sender || !m_ports.exchangeCard) return;
    std::string name;
    for (const Added& added : m_added) {
        // The name comes from the last rebuild and stays empty if the contact is no longer among
        // the added ones.
        if (added.id == id) name = added.name;
    }
    m_ports.exchangeCard(std::move(name), id, std::move(*sender));
}

void InPersonAddController::openConnectionOptions() {
    if (m_ports.connectionOptions) m_ports.connectionOptions();
}

// A null notice opens the page for adding somebody new. Completes when the page closes, or at once
// when there is no transport, no root or no route.
QCoro::Task<void> showInPersonAdd(AppServices& services, transport::IdentityChangeNotice notice) {
    if (!services.contains<AppUi>() || !services.contains<InPersonAddTransport>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto graphTransport = services.read<InPersonAddTransport>();
    const auto devices = services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    // Held as a plain pointer in the ports, so the graph has to outlive the page and the screens
    // started from it.
    AppServices* graph = &services;
    // The ports are needed to make the controller, but the route id exists after the push. They
    // share this slot, which is filled in between.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    InPersonAddPorts ports;
    // Counts as current while the slot is still empty, so a start during the push is not turned
    // away. From then on the navigator decides, and one that is gone means no.
    ports.routeCurrent = [guarded, route] { return !*route || (guarded && guarded->isCurrent(**route)); };
    ports.openChat = [guarded, route, weakUi, graph](const Device& device) {
        const auto current = weakUi.lock();
        if (!current || !guarded || !*route) return;
        // The page leaves the stack before the conversation opens, so back from the chat does not
        // lead to a finished addition.
        guarded->popRoute(**route);
        openConversationEntry(*graph, *current, device);
    };
    // The sheet is one of the navigator's screens, so that it ends with the
    // navigator like the page does.
    ports.exchangeCard = [guarded, graph](std::string name, std::string contactId,
                                          transport::ContactCardSender sender) {
        if (!guarded) return;
        guarded->startScreen(
            [graph, name = std::move(name), contactId = std::move(contactId), sender = std::move(sender)] {
                return showContactCardExchange(*graph, contactCardExchangePortsOf(*graph), name, contactId, sender);
            },
            "contact card exchange");
    };
    ports.connectionOptions = [weakUi] {
        if (const auto current = weakUi.lock()) showConnectionPanel(*current);
    };
    auto controller = std::make_unique<InPersonAddController>(graphTransport, devices, std::move(notice),
                                                              std::move(ports), graphTexts(services));
    InPersonAddController* raw = controller.get();
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kInPersonAddPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // The controller and its ports end here with the coroutine, as no page was shown that could
    // use them.
    if (!pushed) co_return;
    *route = pushed->id;
    const auto id = pushed->id;
    QObject::connect(raw, &InPersonAddController::closeRequested, &navigator, [guarded, id] {
        if (guarded) guarded->popRoute(id);
    });
    // A page that was covered may have missed the moment its state mattered, so covering and
    // uncovering both rebuild it. With the controller as context, the connection ends when the
    // controller does.
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw, id](quint64 covered, bool) {
        if (covered == id) raw->rebuild();
    });
    // Keeps the controller alive while the page is on the stack; its destructor then closes the
    // addition window.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace ulvox
