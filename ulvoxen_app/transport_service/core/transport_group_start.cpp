#include "ulvoxen_app/transport_service/core/transport_group_start.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox::transport {

namespace {

// The engine of a graph without private groups: it lists none.
class InertGroupEngine final : public PrivateGroupEngine {
public:
    QCoro::Task<void> clearHistory() override { co_return; }
};

}  // namespace

std::shared_ptr<PrivateGroupEngine> TransportGroupStart::inertEngine() { return std::make_shared<InertGroupEngine>(); }

TransportGroupStart::TransportGroupStart(Ports ports) : m_ports(std::move(ports)) {}

PrivateGroupEngineCallbacks TransportGroupStart::callbacks() {
    PrivateGroupEngineCallbacks callbacks;
    callbacks.groupMayCommunicate = [this](const std::string& groupId) {
        const auto& ports = m_ports.dependencies.featurePorts;
        return m_ports.mayCommunicate() && ports && ports->groupPermitted(groupId);
    };
    callbacks.contactRevision = [this](const std::string& peerId) -> std::int64_t {
        const ContactRevision revision = m_ports.contacts.contactState().revision(peerId);
        std::uint64_t sum = revision.contact;
        if (m_ports.contactsRestricted()) sum += revision.verification;
        return static_cast<std::int64_t>(sum);
    };
    callbacks.groupsChanged = [this] {
        // FIXME: the gathering transport's parcel retirement, resume pruning,
        // presence and announcements follow here once a gathering transport
        // exists.
        if (m_ports.groups.hasEngine()) m_ports.groups.refreshFromEngine();
    };
    callbacks.groupContacts = [] { return std::vector<std::string>(); };
    callbacks.reachableGroupContacts = [] { return std::vector<std::string>(); };
    // FIXME: no group engine exists to call these; the group envelope,
    // transient and tunnel sends are bound here with it. Until then a group
    // payload goes nowhere and says so.
    callbacks.sendGroupMessage = [](std::string, std::string, int) -> QCoro::Task<void> {
        throw StateError("Group delivery unavailable");
        co_return;
    };
    callbacks.sendGroupControl = [](std::string, std::string, ProtocolTime,
                                    PrivateGroupEngineCallbacks::Check) -> QCoro::Task<void> {
        throw StateError("Group delivery unavailable");
        co_return;
    };
    callbacks.sendTransient = [](std::string, std::string, PrivateGroupEngineCallbacks::Check) -> QCoro::Task<void> {
        throw StateError("Group delivery unavailable");
        co_return;
    };
    callbacks.sendBitchatTunnel = [this](std::string peerId, std::string, int,
                                         PrivateGroupEngineCallbacks::Check) -> QCoro::Task<bool> {
        const bool lent = m_ports.bitchat.privateEgress && m_ports.bitchat.privateEgress(peerId) != nullptr;
        if (!lent) co_return false;
        throw StateError("Group delivery unavailable");
    };
    callbacks.authorizedContact = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->isAuthorizedContact(peerId);
    };
    callbacks.contactsRestricted = [this] { return m_ports.contactsRestricted(); };
    callbacks.policyRevision = [this] { return m_ports.life.lifecycle().contactPolicyRevision; };
    callbacks.groupReceived = [this](std::string groupId, std::string details) {
        if (m_ports.dependencies.notifiers.groupMessage)
            m_ports.dependencies.notifiers.groupMessage(std::move(groupId), std::move(details));
    };
    callbacks.errorSink = [this](const std::string& warning) { m_ports.warn(warning); };
    callbacks.localProfile = [this] { return m_ports.localProfile(); };
    callbacks.blocked = [this](const std::string& peerId) {
        ContactBook* book = m_ports.contactBook();
        return book != nullptr && book->blocked(peerId);
    };
    return callbacks;
}

QCoro::Task<void> TransportGroupStart::start() {
    try {
        auto starting = m_ports.groups.engine().start();
        co_await starting;
        m_ports.groups.refreshFromEngine();
        auto rooms = openPrivateRoomStore();
        co_await rooms;
        m_ports.groups.setGroupsReady(true);
    } catch (...) {
        m_ports.groups.setGroupsReady(false);
        m_ports.groups.setGroups({});
        m_ports.warn("Private groups unavailable: " + describeException(std::current_exception()));
    }
}

QCoro::Task<void> TransportGroupStart::openPrivateRoomStore() {
    const std::string deviceId = m_ports.dependencies.login->userId.value().toStdString();
    if (deviceId.empty() || !m_ports.dependencies.privateRoomStore) co_return;
    auto store = m_ports.dependencies.privateRoomStore(m_ports.dependencies.database, deviceId,
                                                       [clock = m_ports.clock()] { return clock->now(); });
    if (!store) co_return;
    auto stillCurrent = [this, deviceId] {
        return !m_ports.groups.privateRoomsRetired && !m_ports.life.closed() &&
               m_ports.dependencies.login->userId.value().toStdString() == deviceId;
    };
    try {
        auto reading = store->readInitialPresence(stillCurrent);
        co_await reading;
    } catch (...) {
        m_ports.warn("Private room presence unreadable: " + describeException(std::current_exception()));
    }
    if (stillCurrent() && !m_ports.groups.privateRoomServiceExists) m_ports.groups.privateRoomStore = std::move(store);
}

}  // namespace ulvox::transport
