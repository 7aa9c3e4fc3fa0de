// TransportPrivateInternet: the transport service's companion for private
// internet. It keeps the switch and the configured extra relay with their
// preferences, starts private internet's objects (route catalog, agreements,
// gift wrap, event store, gateway, reminders) once the deferred prekey inbox
// is open, binds a contact's mesh Noise session or direct LAN session to
// the agreements (both are authenticated sessions with the contact), answers
// the predicates the screens read and runs the operations they call. A start
// that fails leaves nothing behind, so a later start runs again.
//
// Parcels are sent and received by TransportPrivateInternetDelivery over the
// objects this companion holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class SecureSession;

namespace transport {

class TransportContactsPort;
class TransportDeferredDelivery;
class TransportDirectLinks;
class TransportDirectSessions;
class TransportLifePort;
class TransportMeshPort;

inline constexpr const char* kPrivateInternetSwitchKey = "private_internet_text_v1";
inline constexpr const char* kPrivateInternetRelayKey = "private_internet_relay_v1";
inline constexpr const char* kPrivateInternetNotConfirmed = "Private Internet preference was not confirmed";
inline constexpr const char* kPrivateInternetRelayNotConfirmed = "Private Internet relay preference not confirmed";
inline constexpr const char* kRelayEnabledByDefault = "Relay is already enabled by default";

class TransportPrivateInternet {
public:
    // Two public Nostr relays, as secure WebSocket addresses.
    static constexpr std::array<const char*, 2> kDefaultRelays{"wss://relay.damus.io", "wss://nos.lol"};

    // What the rest of the application answers once it is built.
    struct Hooks {
        // FIXME: no platform reader of the foreground focus is bound; absent,
        // the service's own foreground state stands in.
        std::function<std::optional<bool>()> foregroundFocus;
        // The message service's file-history erasure; absent, none runs.
        std::function<bool()> fileHistoryErasing;
    };

    // What private internet reads of the transport: its collaborators, life,
    // contacts and mesh, the deferred stores, and the preferences and direct
    // links, which exist only later. Each must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDeferredDelivery& deferredDelivery;
        std::function<PreferencesStore&()> preferences;
        std::function<TransportDirectLinks&()> directLinks;
        std::function<TransportDirectSessions&()> directSessions;
    };

    TransportPrivateInternet(Ports ports, OpenInternetSocket openSocket, std::shared_ptr<NativeCurve> curve,
                             InternetReminderHooks reminderHooks);
    ~TransportPrivateInternet();
    TransportPrivateInternet(const TransportPrivateInternet&) = delete;
    TransportPrivateInternet& operator=(const TransportPrivateInternet&) = delete;

    // The default relays' host names joined by ", ".
    static std::string defaultRelayHosts();
    const std::vector<std::string>& defaultRelays() const { return m_defaultRelays; }

    // --- predicates
    bool privateInternetAvailable() const;
    bool privateInternetEnabled() const;
    std::optional<std::string> configuredPrivateInternetRelay() const;
    std::optional<ProtocolTime> privateInternetExpiresAt(const std::string& peer) const;
    bool canQueuePrivateInternetText(const std::string& peer) const;
    bool privateInternetRequestedByPeer(const std::string& peer) const;
    bool privateInternetWaitingForPeer(const std::string& peer) const;
    std::optional<PrivateInternetProposal> privateInternetRelayProposal(const std::string& peer) const;
    bool canAgreePrivateInternet(const std::string& peer) const;
    std::string privateInternetOperatorNames(const std::optional<std::string>& peer) const;
    // Grows by one on every change of what the predicates answer; screens
    // watch it through its bindable, and a binding that reads a predicate
    // depends on it.
    std::int64_t privateInternetRevision() const { return m_revision.value(); }
    QBindable<std::int64_t> bindablePrivateInternetRevision() { return QBindable<std::int64_t>(&m_revision); }

    // --- operations
    SharedResult<void> setPrivateInternetEnabled(bool on);
    SharedResult<void> setPrivateInternetRelay(std::optional<std::string> address);
    QCoro::Task<void> agreePrivateInternet(std::string peer, PrivateInternetCheck current,
                                           std::optional<std::string> proposalId);
    QCoro::Task<void> withdrawPrivateInternet(std::string peer);
    void refreshPrivateInternet();

    // --- the service's own
    void startPrivateInternet();
    bool starting() const { return m_starting; }
    // The binding of the contact's session `session`: its mesh Noise session
    // or its direct LAN session; none for any other session.
    std::optional<PrivateInternetNoiseBinding> internetBinding(const std::string& peer, SecureSession* session) const;
    // The binding of the contact's mesh Noise session, else of its direct
    // LAN session.
    std::optional<PrivateInternetNoiseBinding> contactBinding(const std::string& peer) const;
    void sendPrivateInternetWithdrawals(const std::string& peer);
    bool internetProfileCurrent() const;
    bool internetCapability() const;
    bool privateInternetForeground() const;
    bool internetContactCurrent(const std::string& contactKey) const;
    void privateInternetChanged();
    // Agreement bytes from a contact's mesh Noise or direct LAN session;
    // FeatureAdmissionCancelled without agreements or a binding.
    QCoro::Task<void> receivePrivateInternetControl(std::string peer, SecureSession* session, Bytes bytes);
    // Takes the "privateInternet" maps of the mesh and direct receive paths
    // for as long as it lives: each map is an agreement message, framed
    // again whole for the agreements, from inside the peer's session.
    void receiveOn(PrivateFeatureReceivers& receivers);
    // Withdraws the agreements of contacts that may no longer use it.
    void withdrawRestrictedAgreements();
    // Closes the reminders, the gateway, the event store and the
    // agreements, each failure logged; waits for owned work.
    QCoro::Task<void> close();

    // The objects of a started private internet; null otherwise.
    const std::shared_ptr<PrivateInternetAgreements>& agreements() const { return m_agreements; }
    std::shared_ptr<PrivateInternetRouteCatalog> catalog() const { return m_catalog; }
    const std::shared_ptr<PrivateInternetGateway>& gateway() const { return m_gateway; }
    const std::shared_ptr<NostrGiftWrap>& giftWrap() const { return m_giftWrap; }
    const std::shared_ptr<PrivateInternetEventStore>& events() const { return m_events; }
    std::shared_ptr<PrivateInternetPackets> packets() const;
    // The first peer id whose contact key is `contactKey`.
    std::optional<std::string> peerOfKey(const std::string& contactKey) const;
    std::optional<std::string> contactKey(const std::string& peer) const;

    Hooks hooks;
    // Given to the gateway as its parcel receiver; bound by the service.
    std::function<QCoro::Task<bool>(PrivateInternetRouteRef route, PrivateInternetParcel parcel,
                                    PrivateInternetCheck current)>
        receiveParcel;

private:
    QCoro::Task<void> runStart(std::shared_ptr<DeferredPrekeyInbox> inbox);
    QCoro::Task<void> runSwitch(bool on);
    QCoro::Task<void> runRelay(std::string normalized, std::vector<std::string> keys);
    QCoro::Task<void> withdrawKeys(std::vector<std::string> peers);
    void clearStarted();
    bool peerAllowed(const std::string& peer) const;
    std::optional<PrivateInternetNoiseBinding> meshBinding(const std::string& peer, SecureSession* session) const;
    std::optional<PrivateInternetNoiseBinding> directBinding(const std::string& peer, SecureSession* session) const;
    // The contact's direct LAN session now, if any.
    SecureSession* directSession(const std::string& peer) const;
    void warn(const std::string& text) const;

    Ports m_ports;
    OpenInternetSocket m_openSocket;
    std::shared_ptr<NativeCurve> m_curve;
    InternetReminderHooks m_reminderHooks;
    std::vector<std::string> m_defaultRelays;
    std::shared_ptr<PrivateInternetAgreements> m_agreements;
    std::shared_ptr<PrivateInternetRouteCatalog> m_catalog;
    std::shared_ptr<PrivateInternetGateway> m_gateway;
    std::shared_ptr<PrivateInternetReminders> m_reminders;
    std::shared_ptr<PrivateInternetEventStore> m_events;
    std::shared_ptr<NostrGiftWrap> m_giftWrap;
    bool m_starting = false;
    std::optional<SharedResult<void>> m_enabledWrite;
    std::optional<SharedResult<void>> m_relayWrite;
    std::optional<std::string> m_relay;
    bool m_enabled = false;
    QProperty<std::int64_t> m_revision{0};
    PrivateFeatureReceivers::Registration m_receiving;
    TaskOwner m_work;
};

}  // namespace transport
}  // namespace ulvox
