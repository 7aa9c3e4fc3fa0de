// TransportGroupStart: the start of the transport's private groups: the
// callbacks the group engine is made with (what a group may send, who its
// contacts are, what it tells the user), and the engine's start with the
// private room store opened after it. A failed start leaves the groups not
// ready and empty, and says so in the log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/transport_service/ports/group_engine_ports.h"

namespace ulvox {

class ContactBook;
class ProtocolClock;

namespace transport {

class TransportBitchat;
class TransportContactsPort;
struct TransportDependencies;
class TransportGroups;
class TransportLifePort;

class TransportGroupStart {
public:
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportGroups& groups;
        TransportBitchat& bitchat;
        // Late members: null before the service's initialisation.
        std::function<ContactBook*()> contactBook;
        std::function<std::shared_ptr<ProtocolClock>()> clock;
        // The service's predicates, its log and its own profile.
        std::function<bool()> mayCommunicate;
        std::function<bool()> contactsRestricted;
        std::function<void(const std::string&)> warn;
        std::function<PeerProfile()> localProfile;
    };

    explicit TransportGroupStart(Ports ports);

    // The engine of a graph without private groups: it lists none.
    static std::shared_ptr<PrivateGroupEngine> inertEngine();

    PrivateGroupEngineCallbacks callbacks();
    // Starts the engine set on the groups, then opens the private room store.
    QCoro::Task<void> start();

private:
    QCoro::Task<void> openPrivateRoomStore();

    Ports m_ports;
};

}  // namespace transport
}  // namespace ulvox
