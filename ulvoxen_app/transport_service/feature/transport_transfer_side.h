// TransportTransferSide: the transfer side of the transport service: the
// transfer control, the fast lanes, the file entries, and the hooks of the deferred delivery
// and of the envelope sender's deferred texts. It builds the companions'
// hooks over the narrow ports of the transport core and the siblings they
// call, and owns the transfer control and the fast lanes; the deferred
// delivery stays the service's, since the private internet is built over
// it before this side. Siblings built after it are reached through getters
// that must not be called before they exist.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class ContactBook;
class MeshIdentity;
class MeshRouter;

namespace transport {

class TransportApplicationDispatch;
class TransportContactsPort;
class TransportDeferredDelivery;
struct TransportDependencies;
class TransportDirectLinks;
class TransportDirectSide;
class TransportEnvelopeSender;
class TransportFastLanes;
class TransportHosting;
class TransportLanPeers;
struct TransportLifeHooks;
class TransportLifePort;
class TransportMeshPrivacy;
class TransportMeshPrivateChannel;
class TransportFileEntries;
class TransportPrivateInternet;
class TransportSendRoutes;
class TransportTransferControl;

class TransportTransferSide {
public:
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportDirectLinks& links;
        TransportLanPeers& lanPeers;
        TransportEnvelopeSender& envelopeSender;
        // What the file entries send through.
        TransportSendRoutes& sendRoutes;
        TransportApplicationDispatch& applicationDispatch;
        TransportDeferredDelivery& deferredDelivery;
        TransportMeshPrivacy& meshPrivacy;
        TransportMeshPrivateChannel& meshPrivate;
        // Late members: null before the service's initialisation.
        std::function<ContactBook*()> contactBook;
        std::function<MeshRouter*()> mesh;
        // Throw StateError before the service's initialisation.
        std::function<std::shared_ptr<MeshIdentity>()> identity;
        std::function<PeerProfile()> localProfile;
        // Siblings, some built after this side.
        std::function<TransportDirectSide&()> directSide;
        std::function<TransportHosting&()> hosting;
        std::function<TransportLifeHooks&()> lifeHooks;
        std::function<TransportPrivateInternet&()> privateInternet;
        // The service's predicates and its log.
        std::function<bool()> mayCommunicate;
        std::function<bool()> contactsRestricted;
        std::function<void(const std::string&)> warn;
        // A sharing network exists and is not closed: it owns the radio.
        std::function<bool()> sharingNetworkOwned;
    };

    explicit TransportTransferSide(Ports ports);
    ~TransportTransferSide();
    TransportTransferSide(const TransportTransferSide&) = delete;
    TransportTransferSide& operator=(const TransportTransferSide&) = delete;

    TransportTransferControl& transferControl() const { return *m_transferControl; }
    TransportFastLanes& fastLanes() const { return *m_fastLanes; }
    // Built last of the service's companions, once the siblings the file
    // entries call exist.
    void buildFileEntries();
    TransportFileEntries& fileEntries() const { return *m_fileEntries; }

private:
    Ports m_ports;
    std::unique_ptr<TransportTransferControl> m_transferControl;
    std::unique_ptr<TransportFastLanes> m_fastLanes;
    std::unique_ptr<TransportFileEntries> m_fileEntries;
};

}  // namespace transport
}  // namespace ulvox
