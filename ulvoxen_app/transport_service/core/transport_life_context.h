// TransportLifeContext: what the companions of the transport's life (start
// and radios, LAN discovery, hosting, maintenance, pause and shutdown,
// hook-up) read of the service: its collaborators, the companions they
// share, each other, its late members and its predicates, and the hooks
// into the concerns they do not own. The service builds it once; the
// companions keep a reference, and none of them sees the service.
#pragma once

#include <functional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"

#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"

namespace ulvox {

class ContactBook;
class DiscoveryIdentity;
class LanTransport;
class MeshRouter;
class NoiseSessionPolicy;
class PreferencesStore;
class PrivateGroupEngine;

namespace transport {

class TransportBitchat;
class TransportDirectLinks;
class TransportGroups;
class TransportIdentity;
class TransportHookup;
class TransportHosting;
class TransportLanBrowsing;
class TransportLanPeers;
class TransportLifecycleState;
class TransportMaintenance;
class TransportShutdown;
class TransportStart;
struct TransportDependencies;
class TransportFeatures;

struct TransportLifeContext {
    const TransportDependencies& dependencies;
    TransportLifecycleState& lifecycle;
    TransportIdentity& identity;
    TransportDirectLinks& links;
    TransportLanPeers& lanPeers;
    TransportBitchat& bitchat;
    TransportGroups& groups;
    TransportLifeHooks& hooks;
    // The feature registration: the life finds the public area there.
    TransportFeatures& features;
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
    // The companions of the life, built after the context.
    std::function<TransportStart&()> radioStart;
    std::function<TransportLanBrowsing&()> lanBrowsing;
    std::function<TransportHosting&()> hosting;
    std::function<TransportMaintenance&()> maintenance;
    std::function<TransportShutdown&()> shutdown;
    std::function<TransportHookup&()> hookup;
    // The service's own: its close mark, the application's resumed state,
    // the identity's persistence recovery (one run at a time), protocol
    // time, the mesh sessions' policy and the preferences; the last three
    // throw StateError before initialisation.
    std::function<void()> markClosed;
    std::function<bool()> appResumed;
    std::function<SharedResult<void>()> recoverIdentityPersistence;
    std::function<ProtocolTime()> now;
    std::function<NoiseSessionPolicy&()> noisePolicy;
    std::function<PreferencesStore&()> preferences;

    LanTransport* lan() const;
};

}  // namespace transport
}  // namespace ulvox
