#include "ulvoxen_app/app/transport_screen_bindings.h"

#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/ports/contact_card_ports.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvoxen_app/transport_service/ports/private_internet_options_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

class ContactCardsBinding final : public ContactCardsSource {
public:
    explicit ContactCardsBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    transport::ContactCardTransport& contactCards() const override { return m_service->contactCards(); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

class GroupScreensBinding final : public GroupScreensTransport {
public:
    explicit GroupScreensBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    transport::TransportGroups& groupState() const override { return m_service->groupState(); }
    transport::TransportGroupEntries& groupEntries() const override { return m_service->groupEntries(); }
    transport::TransportGatherings& gatherings() const override { return m_service->gatherings(); }
    PrivateGroupEngine& groupEngine() const override { return m_service->groupEngine(); }
    bool isAuthorizedContact(const std::string& contactId) const override {
        return m_service->contactBook().isAuthorizedContact(contactId);
    }
    bool hasVerifiedFingerprint(const std::string& contactId, const std::string& fingerprint) const override {
        return m_service->contactBook().hasVerifiedFingerprint(contactId, fingerprint);
    }
    QCoro::Task<void> resetPairing(std::string contactId) override {
        return m_service->resetPairing(std::move(contactId));
    }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// The transport service's private-internet members as the sheet reads them.
class TransportOptionsPort final : public PrivateInternetOptionsPort {
public:
    explicit TransportOptionsPort(std::weak_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}

    bool available() const override {
        return with(false, [](auto& p) { return p.privateInternetAvailable(); });
    }
    bool enabled() const override {
        return with(false, [](auto& p) { return p.privateInternetEnabled(); });
    }
    std::string operatorNames(const std::optional<std::string>& peer) const override {
        return with(std::string(), [&peer](auto& p) { return p.privateInternetOperatorNames(peer); });
    }
    std::string defaultRelays() const override { return transport::TransportPrivateInternet::defaultRelayHosts(); }
    std::optional<std::string> configuredRelay() const override {
        return with(std::optional<std::string>(), [](auto& p) { return p.configuredPrivateInternetRelay(); });
    }
    std::optional<Proposal> proposal(const std::string& peer) const override {
        return with(std::optional<Proposal>(), [&peer](auto& p) -> std::optional<Proposal> {
            const auto found = p.privateInternetRelayProposal(peer);
            if (!found) return std::nullopt;
            return Proposal{found->id, found->relays};
        });
    }
    std::optional<ProtocolTime> expiresAt(const std::string& peer) const override {
        return with(std::optional<ProtocolTime>(), [&peer](auto& p) { return p.privateInternetExpiresAt(peer); });
    }
    bool waiting(const std::string& peer) const override {
        return with(false, [&peer](auto& p) { return p.privateInternetWaitingForPeer(peer); });
    }
    bool canAgree(const std::string& peer) const override {
        return with(false, [&peer](auto& p) { return p.canAgreePrivateInternet(peer); });
    }
    bool requestedByPeer(const std::string& peer) const override {
        return with(false, [&peer](auto& p) { return p.privateInternetRequestedByPeer(peer); });
    }
    QCoro::Task<void> setEnabled(bool on) override {
        const auto transport = held();
        const SharedResult<void> setting = transport->privateInternet().setPrivateInternetEnabled(on);
        co_await setting;
    }
    QCoro::Task<void> setRelay(std::optional<std::string> address) override {
        const auto transport = held();
        const SharedResult<void> setting = transport->privateInternet().setPrivateInternetRelay(std::move(address));
        co_await setting;
    }
    QCoro::Task<void> agree(std::string peer, std::function<bool()> current,
                            std::optional<std::string> proposalId) override {
        const auto transport = held();
        auto agreeing = transport->privateInternet().agreePrivateInternet(std::move(peer), std::move(current),
                                                                          std::move(proposalId));
        co_await agreeing;
    }
    QCoro::Task<void> withdraw(std::string peer) override {
        const auto transport = held();
        auto withdrawing = transport->privateInternet().withdrawPrivateInternet(std::move(peer));
        co_await withdrawing;
    }

private:
    template <typename T, typename Read>
    T with(T fallback, Read read) const {
        const auto transport = m_transport.lock();
        if (!transport) return fallback;
        return read(transport->privateInternet());
    }
    std::shared_ptr<transport::TransportService> held() const {
        auto transport = m_transport.lock();
        if (!transport) throw StateError("Transport service closed");
        return transport;
    }

    std::weak_ptr<transport::TransportService> m_transport;
};

}  // namespace

std::shared_ptr<ContactCardsSource> bindContactCards(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<ContactCardsBinding>(std::move(service));
}

std::shared_ptr<GroupScreensTransport> bindGroupScreens(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<GroupScreensBinding>(std::move(service));
}

void registerTransportScreenPorts(AppServices& services, const std::shared_ptr<transport::TransportService>& service) {
    services.registerService<ContactCardsSource>(bindContactCards(service));
    services.registerService<GroupScreensTransport>(bindGroupScreens(service));
    services.registerService<PrivateInternetOptionsPort>(std::make_shared<TransportOptionsPort>(service));
}

}  // namespace ulvox
