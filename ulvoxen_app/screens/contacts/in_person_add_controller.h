// InPersonAddController: the page on which two people side by side add each
// other. While it is shown it holds the transport's in-person addition
// window open (it opens one at its first frame and ends only the window it
// opened), lists the nearby devices the window reaches that are not
// authorized contacts yet, asks the chosen one for an in-person pairing and
// shows the requests and the contacts the window added. Given an identity
// change of a known contact, it accepts the change instead, shows only that
// contact's requests, and shows the contact as added once the change
// completed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"

namespace ulvox {

class AppServices;
class DevicesController;
class PairingScope;
class PeerConnectionRequest;

class InPersonAddTransport;

inline constexpr const char* kInPersonAddPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Contacts/InPersonAddPage.qml";

// What the last part of the page shows.
enum class InPersonSection : std::uint8_t {
    // A progress ring (and, when waiting, the waiting text).
    progress,
    // Nothing below the requests and added contacts.
    none,
    // The nearby devices (or the no-device text) and the connection options.
    nearby,
    // The stopped search with its retry.
    stopped,
};

struct InPersonAddPorts {
    // The page's route is the current one; none: it has no route.
    std::function<bool()> routeCurrent;
    // Replaces the page by the conversation with the device.
    std::function<void(const Device& device)> openChat;
    // The contact-card exchange with the verified sender of this window.
    std::function<void(std::string name, std::string contactId, transport::ContactCardSender sender)> exchangeCard;
    std::function<void()> connectionOptions;
};

class InPersonAddController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showInPersonAdd")
    Q_PROPERTY(QVariantList added READ added NOTIFY changed)
    Q_PROPERTY(QVariantList requests READ requests NOTIFY changed)
    Q_PROPERTY(QVariantList nearby READ nearby NOTIFY changed)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(QString section READ sectionName NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    // The transport and devices must outlive the controller.
    InPersonAddController(std::shared_ptr<InPersonAddTransport> service,
                          std::shared_ptr<DevicesController> devices, transport::IdentityChangeNotice notice,
                          InPersonAddPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    // Ends the window this page opened, unless a newer one replaced it.
    ~InPersonAddController() override;

    // [{id, name, chatEnabled, cardOffered}].
    QVariantList added() const;
    // [{request, scope}].
    QVariantList requests() const;
    // [{alias, name}].
    QVariantList nearby() const;
    bool unavailable() const;
    bool waiting() const;
    InPersonSection section() const;
    QString sectionName() const;
    QVariantMap texts() const;

    bool starting() const { return m_starting; }
    bool failed() const { return m_failed; }
    const std::optional<std::uint64_t>& windowToken() const { return m_token; }
    std::vector<std::string> addedIds() const;
    std::vector<std::string> nearbyAliases() const;
    std::size_t requestCount() const { return m_requests.size(); }

    // Opens the window (with a notice, accepts its change); the retry too.
    Q_INVOKABLE void start();
    // Asks the nearby device under the alias for an in-person pairing.
    Q_INVOKABLE void request(const QString& alias);
    Q_INVOKABLE void chat(const QString& contactId);
    Q_INVOKABLE void exchangeCard(const QString& contactId);
    Q_INVOKABLE void openConnectionOptions();
    // Reads what the page shows again.
    void rebuild();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    struct Added {
        std::string id;
        std::string name;
        bool chatEnabled = false;
        bool cardOffered = false;
    };
    struct Nearby {
        std::string alias;
        std::string name;
        // A device known only by its LAN announcement: the host to join.
        std::string joinAddress;
    };
    bool shownAndCurrent() const;
    std::optional<Device> chatDevice(const std::string& contactId) const;
    std::optional<transport::ContactCardSender> offeredSender(const std::string& contactId) const;
    QCoro::Task<void> startSteps(std::weak_ptr<const int> alive);
    QCoro::Task<void> requestSteps(std::string alias, std::string joinAddress, std::weak_ptr<const int> alive);

    std::shared_ptr<InPersonAddTransport> m_transport;
    std::shared_ptr<DevicesController> m_devices;
    transport::IdentityChangeNotice m_notice;
    InPersonAddPorts m_ports;
    AppLocalizations m_texts;
    std::optional<std::uint64_t> m_token;
    bool m_starting = false;
    bool m_failed = false;
    bool m_requesting = false;
    std::optional<std::string> m_target;
    std::set<std::string> m_authorizedBefore;
    std::function<bool()> m_changeCompleted;
    // Derived at every rebuild.
    std::vector<std::shared_ptr<PeerConnectionRequest>> m_requests;
    std::map<const PeerConnectionRequest*, std::unique_ptr<PairingScope>> m_scopes;
    std::vector<Added> m_added;
    std::vector<Nearby> m_nearby;
    bool m_active = false;
    bool m_pairing = false;
    // The rebuild follows every cell the page reads.
    std::vector<QPropertyNotifier> m_followers;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// The page over the graph's transport; with a notice, re-adding its contact.
// Completes when the page closed.
QCoro::Task<void> showInPersonAdd(AppServices& services, transport::IdentityChangeNotice notice = nullptr);

}  // namespace ulvox
