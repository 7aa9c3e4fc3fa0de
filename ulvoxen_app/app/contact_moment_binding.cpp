/*
 * Adapts the transport service, the connection service and the contact policies to the two
 * interfaces the moments work with. The port finds the social feature's moments again on each call
 * that needs them and forwards to them, so it can be built before that feature is registered. The
 * directory answers contact questions from the contact book and the optional block list and
 * community policy, and folds their separate change notices into one changed() signal. Both share
 * ownership of the transport service; the directory holds the devices controller weakly.
 */
#include "ulvoxen_app/app/contact_moment_binding.h"

#include <utility>
#include <vector>

#include <QObject>
#include <QPropertyNotifier>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/social/transport/transport_contact_moments.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

class TransportMomentPort final : public ContactMomentTransport {
public:
    TransportMomentPort(std::shared_ptr<transport::TransportService> service,
                        std::shared_ptr<ConnectionService> connections)
        : m_service(std::move(service)), m_connections(std::move(connections)) {}

    // The one call here that throws when the moments are not registered; the other lookups answer
    // with no value or false. The function returned is the one the moments hand out for this
    // attachment.
    std::function<QCoro::Task<void>()> attach(Endpoint endpoint) override {
        transport::TransportContactMoments* registered = moments();
        if (registered == nullptr) throw StateError(transport::kMomentEndpointUnavailable);
        return registered->attach(std::move(endpoint));
    }
    std::optional<transport::ContactMomentPort> connectedPort(const Endpoint& endpoint,
                                                              const std::string& contactId) override {
        transport::TransportContactMoments* registered = moments();
        if (registered == nullptr) return std::nullopt;
        return registered->connectedPort(endpoint, contactId);
    }
    // The arguments are taken by value because a coroutine can outlive the caller's variables;
    // references would dangle after the first suspension.
    QCoro::Task<std::optional<transport::ContactMomentPort>> preparePort(Endpoint endpoint, std::string contactId,
                                                                         std::function<bool()> stillWanted) override {
        transport::TransportContactMoments* registered = moments();
        if (registered == nullptr) co_return std::nullopt;
        auto preparing = registered->preparePort(std::move(endpoint), std::move(contactId), std::move(stillWanted));
        co_return co_await preparing;
    }
    bool ownsPort(const Endpoint& endpoint, const transport::ContactMomentPort& port) const override {
        const transport::TransportContactMoments* registered = moments();
        return registered != nullptr && registered->ownsPort(endpoint, port);
    }
    std::optional<transport::ContactMomentAuthor> prepareAuthor(const Endpoint& endpoint, const std::string& contactId,
                                                                std::function<bool()> guard) override {
        transport::TransportContactMoments* registered = moments();
        if (registered == nullptr) return std::nullopt;
        return registered->prepareAuthor(endpoint, contactId, std::move(guard));
    }
    bool ownsAuthor(const Endpoint& endpoint, const transport::ContactMomentAuthor& author) const override {
        const transport::TransportContactMoments* registered = moments();
        return registered != nullptr && registered->ownsAuthor(endpoint, author);
    }
    bool ownsReceipt(const transport::ContactMomentReceipt& receipt) const override {
        const transport::TransportContactMoments* registered = moments();
        return registered != nullptr && registered->ownsReceipt(receipt);
    }
    // Needs no lookup: the receipt works out its own remaining time, so this answers even when the
    // moments are not registered.
    std::chrono::microseconds remaining(const transport::ContactMomentReceipt& receipt) const override {
        return receipt.remaining();
    }
    std::vector<std::string> connectedDevices() const override {
        return m_connections ? m_connections->getConnectedDevices() : std::vector<std::string>{};
    }
    // Passes on the device id of DeviceReady events and drops the other kinds. The caller ends the
    // observation by calling the returned function, which holds just the connection handle.
    // Without a connection service it returns a function that does nothing, so the caller can call
    // the result without testing it.
    std::function<void()> observeDeviceReady(std::function<void(const std::string&)> ready) override {
        if (!m_connections) return [] {};
        // The service is both sender and context, so Qt also drops the connection when the service
        // is destroyed; a later disconnect with the old handle then has no effect.
        auto connection =
            QObject::connect(m_connections.get(), &ConnectionService::connectionEvent, m_connections.get(),
                             [ready = std::move(ready)](const ConnectionEvent& event) {
                                 if (const auto* device = std::get_if<DeviceReady>(&event)) {
                                     ready(device->deviceId);
                                 }
                             });
        return [connection] { QObject::disconnect(connection); };
    }

private:
    // The moments of the social feature registered on the service, or none.
    transport::TransportContactMoments* moments() const {
        // Looked up afresh and not cached, because the pointer belongs to the social feature and
        // is valid just as long as that feature is. The service itself must not be null.
        transport::TransportSocial* social = transport::socialOf(*m_service);
        return social != nullptr ? &social->moments() : nullptr;
    }

    std::shared_ptr<transport::TransportService> m_service;
    std::shared_ptr<ConnectionService> m_connections;
};

template <typename T>
std::shared_ptr<T> optionalOf(AppServices& services) {
    // Asks contains() first, so an absent service becomes a null pointer that the callers test
    // for.
    return services.contains<T>() ? services.read<T>() : nullptr;
}

class TransportMomentDirectory final : public MomentContactDirectory {
public:
    TransportMomentDirectory(std::shared_ptr<transport::TransportService> service,
                             std::shared_ptr<BlacklistService> blacklist, std::shared_ptr<CommunityPolicyService> community,
                             std::weak_ptr<DevicesController> devices)
        : m_service(std::move(service)),
          m_blacklist(std::move(blacklist)),
          m_community(std::move(community)),
          m_devices(std::move(devices)) {
        // Captures the bare object pointer, so no subscription below may outlive the directory.
        // The property notifiers end with m_notifiers, and the signal connection ends with the
        // directory, which is its context object.
        const auto changedNow = [this] { Q_EMIT changed(); };
        ContactState& state = m_service->contactState();
        // The returned notifier must be kept: a QPropertyNotifier unsubscribes when it is
        // destroyed, so dropping the result would end the notices at once.
        m_notifiers.push_back(state.knownIdentities.addNotifier(changedNow));
        m_notifiers.push_back(state.verifiedIdentities.addNotifier(changedNow));
        connect(&state, &ContactState::pairingRevisionChanged, this, changedNow);
        if (m_blacklist) m_notifiers.push_back(m_blacklist->blockedIds.addNotifier(changedNow));
        if (m_community) {
            m_notifiers.push_back(m_community->hiddenContent.addNotifier(changedNow));
            m_notifiers.push_back(m_community->mutedAuthors.addNotifier(changedNow));
            m_notifiers.push_back(m_community->termsAccepted.addNotifier(changedNow));
        }
    }

    std::vector<PeerProfile> knownContacts() const override {
        try {
            return m_service->contactBook().knownContacts();
        } catch (const StateError&) {
            // Not started: no contact yet.
            return {};
        }
    }
    std::optional<std::string> identityFingerprint(const std::string& contactId) const override {
        try {
            return m_service->contactBook().contactIdentityFingerprint(contactId);
        } catch (const StateError&) {
            // A contact book that is not available reads as no fingerprint, in the same way as it
            // reads as no contacts above.
            return std::nullopt;
        }
    }
    transport::FindingAccessRevision accessRevision(const std::string& contactId) const override {
        return m_service->finding().findingAccessRevision(contactId);
    }
    bool hasConversationConsent(const std::string& contactId) const override {
        try {
            return m_service->contactBook().hasConversationConsent(contactId);
        } catch (const StateError&) {
            // Consent that cannot be read counts as not given.
            return false;
        }
    }
    bool isBlocked(const std::string& contactId) const override {
        return m_blacklist && m_blacklist->isBlacklisted(contactId);
    }
    // The defaults without a community policy differ by question: profiles are shown and no
    // content is hidden, yet the terms count as not accepted.
    bool showsProfile(const std::string& contactId) const override {
        return !m_community || m_community->showsProfile(contactId);
    }
    bool isHidden(const std::string& contentId) const override {
        return m_community && m_community->isHidden(contentId);
    }
    bool termsAccepted() const override { return m_community && m_community->termsAccepted.value(); }
    // Tries the devices controller first and uses the block list when the controller is gone. With
    // neither there is nowhere to record the block, so it throws instead of letting the caller
    // believe that the person is blocked. The locked pointer keeps the controller alive until its
    // work has finished.
    QCoro::Task<void> block(std::string contactId) override {
        if (const auto devices = m_devices.lock()) {
            co_await devices->blockDevice(std::move(contactId));
            co_return;
        }
        if (!m_blacklist) throw StateError(kBlockNotSaved);
        // The named result stays in the coroutine's frame while it is awaited, and a failure to
        // save reaches the caller through the await.
        const SharedResult<void> adding = m_blacklist->add(std::move(contactId));
        co_await adding;
    }
    // An empty string stands for no identity yet, so callers must not treat it as an id.
    std::string ownIdentityId() const override {
        const auto identity = m_service->identity();
        return identity ? identity->id() : std::string();
    }

private:
    std::shared_ptr<transport::TransportService> m_service;
    std::shared_ptr<BlacklistService> m_blacklist;
    std::shared_ptr<CommunityPolicyService> m_community;
    std::weak_ptr<DevicesController> m_devices;
    // Declared last and therefore destroyed first: the subscriptions end while the services that
    // own the observed properties are still held by the members above.
    std::vector<QPropertyNotifier> m_notifiers;
};

}  // namespace

std::shared_ptr<MomentContactDirectory> momentContactDirectory(AppServices& services) {
    // The devices controller is converted to a weak pointer on the way in, so the directory does
    // not prolong its life.
    return std::make_shared<TransportMomentDirectory>(
        services.read<transport::TransportService>(), optionalOf<BlacklistService>(services),
        optionalOf<CommunityPolicyService>(services), optionalOf<DevicesController>(services));
}

std::shared_ptr<ContactMomentTransport> contactMomentTransport(AppServices& services) {
    // A missing connection service is passed as null; the port then reports no connected devices
    // and no readiness events.
    return std::make_shared<TransportMomentPort>(
        services.read<transport::TransportService>(),
        services.contains<ConnectionService>() ? services.read<ConnectionService>() : nullptr);
}

}  // namespace ulvox
