// GatheringExchanges: the running gathering exchanges by session id, how
// one is admitted and opened (its session purpose, its admission check and
// the session over the exchange's link), and the link frames of exchanges
// once they passed the transport's gates: a frame of a running session goes
// to its exchange over the same link only; a first frame opens a joining
// exchange behind the open offer, or a resume or recovery of the one route
// epoch its selector names. When both members start a resume at once, only
// the side whose discovery id sorts higher yields (once per peer until its
// close completes) and takes the peer's session, so exactly one survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange_admission.h"

namespace ulvox {

class MeshIdentity;

namespace transport {

// The peer's id, or empty when its profile carries none.
std::string gatheringPeerId(const MeshPeer& peer);

class GatheringExchanges final : public GatheringExchange::Host {
public:
    struct Ports {
        std::function<bool()> foreground;
        std::function<MeshRouter*()> mesh;
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        std::function<TimerFactory*()> timers;
        std::function<ProtocolTime()> now;
        // The device identity, its private profile, the discovery identity
        // the device presents now with its keyring generation, and the public
        // profile announced with it.
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        std::function<PeerProfile()> localProfile;
        std::function<std::shared_ptr<const MeshIdentity>()> discovery;
        std::function<std::int64_t()> discoveryGeneration;
        std::function<PeerProfile()> publicProfile;
        std::function<std::int64_t()> policyGeneration;
        std::function<bool()> contactsRestricted;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool(const std::string& id)> suppressed;
        std::function<std::int64_t(const std::string& id)> authorization;
        std::function<std::int64_t(const std::string& id)> verification;
        std::function<std::optional<PeerProfile>(const PeerProfile& peer)> recognizedContact;
        std::function<bool(const std::string& contact)> authorizedContact;
        std::function<std::optional<PeerProfile>(const std::string& id)> knownContact;
        // The open offer of this device, if any.
        std::function<std::shared_ptr<GatheringOffer>()> openOffer;
        // A direct path to the peer over exactly `link`.
        std::function<std::optional<MeshDirectEgress>(const std::string& peer, const std::string& link,
                                                      bool bluetoothOnly)>
            path;
        std::function<void()> bumpRevision;
        std::function<void()> signalRetirement;
        std::function<void(GatheringExchange& exchange)> rememberPeer;
        std::function<void(const std::string& group, const std::string& peerId)> holdRecovery;
        std::function<void()> advanceDelegations;
        std::function<QCoro::Task<void>(std::shared_ptr<GatheringExchange>,
                                        std::shared_ptr<const GatheringAdmissionChallenge>, std::string)>
            confirmDelegation;
        // An exchange ended: its session id is retired and a pairing slot
        // freed (which also wakes the queued resumes).
        std::function<void(const std::string& sessionId)> retireSession;
        std::function<void()> slotFreed;
        std::function<void()> wakeResumes;
        std::function<void(const std::string& text)> warn;
    };

    // What opening an exchange is given besides the peer and its path.
    struct Opening {
        MeshPeer peer;
        MeshDirectEgress path;
        std::string sessionId;
        std::function<bool()> caller;
        std::optional<PeerProfile> expected;
        std::optional<GatheringQr> join;
        std::optional<GatheringEpoch> membership;
        std::shared_ptr<GatheringOffer> offer;
        bool recovering = false;
        bool resumeInitiator = false;
        std::optional<std::string> selector;
    };

    GatheringExchanges(Ports ports, GatheringExchangeAdmission& admission);
    ~GatheringExchanges() override;

    // Passes the admission and opens; GroupAdmissionCancelled.
    std::shared_ptr<GatheringExchange> open(Opening opening);
    // A link frame that passed the transport's gates; dropped unless taken.
    void receive(MeshPeer peer, GatheringLinkFrame frame);

    std::size_t count() const { return m_exchanges.size(); }
    std::shared_ptr<GatheringExchange> find(const std::string& sessionId) const;
    std::shared_ptr<GatheringExchange> withPeer(const std::string& peerId) const;
    std::vector<std::shared_ptr<GatheringExchange>> snapshot() const;
    bool yielding(const std::string& peerId) const { return m_yields.contains(peerId); }
    // The offer's exchanges that wait for the host user or for the owner.
    std::vector<std::shared_ptr<GatheringExchange>> arrivals(const std::shared_ptr<GatheringOffer>& offer) const;
    // Closes every exchange of the offer (of every offer without one); the
    // result fails with the first failure once all have ended.
    SharedResult<void> closeAll(const std::shared_ptr<GatheringOffer>& offer = nullptr);
    // Closes everything and waits for the work still running.
    QCoro::Task<void> settle();

    // --- the exchange's host
    MeshRouter* mesh() const override { return m_ports.mesh(); }
    std::shared_ptr<PrivateGroupEngine> engine() const override { return m_ports.engine(); }
    TimerFactory& timers() const override { return *m_ports.timers(); }
    ProtocolTime now() const override { return m_ports.now(); }
    TaskOwner& tasks() override { return m_tasks; }
    void bumpRevision() override { m_ports.bumpRevision(); }
    void signalRetirement() override { m_ports.signalRetirement(); }
    void rememberPeer(GatheringExchange& exchange) override { m_ports.rememberPeer(exchange); }
    void holdRecovery(const std::string& group, const std::string& peerId) override {
        m_ports.holdRecovery(group, peerId);
    }
    void advanceDelegations() override { m_ports.advanceDelegations(); }
    QCoro::Task<void> confirmDelegation(std::shared_ptr<GatheringExchange> exchange,
                                        std::shared_ptr<const GatheringAdmissionChallenge> challenge,
                                        std::string signature) override {
        return m_ports.confirmDelegation(std::move(exchange), std::move(challenge), std::move(signature));
    }
    void exchangeEnded(GatheringExchange& exchange) override;
    void warn(const std::string& text) override { m_ports.warn(text); }

private:
    std::function<bool()> admissionCheck(const Opening& opening, const std::string& group,
                                         std::shared_ptr<std::weak_ptr<GatheringExchange>> self);
    std::shared_ptr<GatheringSessionPurpose> purposeFor(const Opening& opening, const std::function<bool()>& allowed,
                                                        const PeerProfile& publicProfile);
    void deliver(GatheringExchange& exchange, const MeshPeer& peer, const GatheringLinkFrame& frame);
    void openFromFrame(const MeshPeer& peer, const GatheringLinkFrame& frame);
    static QCoro::Task<void> yieldTo(GatheringExchanges* self, std::shared_ptr<bool> alive,
                                     std::shared_ptr<GatheringExchange> own, MeshPeer peer, GatheringLinkFrame frame);
    static QCoro::Task<void> closeEach(std::vector<SharedResult<void>> closings, SharedResult<void> all);

    Ports m_ports;
    GatheringExchangeAdmission& m_admission;
    std::map<std::string, std::shared_ptr<GatheringExchange>> m_exchanges;
    std::set<std::string> m_yields;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
