// TransportLifeContext: what the companions of the transport's life (start
// and radios, LAN discovery, hosting, maintenance, pause and shutdown,
// hook-up) read of the service: its collaborators, its other companions,
// its late members and its predicates, and the hooks into the concerns
// they do not own. The service builds it once; the companions keep a
// reference.
#pragma once

#include <functional>
#include <string>

#include "ulvoxen_app/service/transport/core/transport_life_hooks.h"

namespace ulvox {

class ContactBook;
class DiscoveryIdentity;
class LanTransport;
class MeshRouter;
class PrivateGroupEngine;

namespace transport {

class TransportBitchat;
class TransportDirectLinks;
class TransportGroups;
class TransportIdentity;
class TransportLanPeers;
class TransportLifecycleState;
class TransportService;
struct TransportDependencies;

struct TransportLifeContext {
    TransportService& service;
    const TransportDependencies& dependencies;
    TransportLifecycleState& lifecycle;
    TransportIdentity& identity;
    TransportDirectLinks& links;
    TransportLanPeers& lanPeers;
    TransportBitchat& bitchat;
    TransportGroups& groups;
    TransportLifeHooks& hooks;
    // The service's closed mark, or shutdown begun.
    std::function<bool()> closed;
    // Shutdown has begun.
    std::function<bool()> shuttingDown;
    std::function<bool()> mayCommunicate;
    std::function<void(const std::string&)> warn;
    // Failures the system ignores leave a trace here.
    std::function<void(const std::string&)> debug;
    // Late members: null before initialisation.
    std::function<MeshRouter*()> mesh;
    std::function<ContactBook*()> contacts;
    std::function<DiscoveryIdentity*()> discovery;

    LanTransport* lan() const;
};

}  // namespace transport
}  // namespace ulvox
