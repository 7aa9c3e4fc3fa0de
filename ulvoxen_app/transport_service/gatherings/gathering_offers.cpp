/*
 * Hosts a gathering behind a code by opening, timing and closing the current offer, and also
 * creates gatherings and tells whether a member has to scan again. openGathering() builds one
 * check from the state at its start and uses it before and after its wait, and later inside the
 * invitation. The lifetime timer, closeOpen() and a following opening all end an offer through
 * close(), which stores the result in the offer. m_offer ties these steps together: it is set near
 * the end of an opening and cleared by close(), and the invitation's check turns false without it.
 */
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/gathering_invitation.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::transport {

// The timer arrives created but not started; openGathering() starts it once the expiry handler is
// connected.
GatheringOffer::GatheringOffer(std::string group, std::shared_ptr<GatheringInvitation> invitation,
                               std::unique_ptr<Timer> timer)
    : m_group(std::move(group)), m_invitation(std::move(invitation)), m_timer(std::move(timer)) {}

// Defined here because the header only forward-declares Timer, and destroying the unique_ptr needs
// the complete type.
GatheringOffer::~GatheringOffer() = default;

std::optional<GatheringQr> GatheringOffer::qr() const {
    if (m_closing || !m_invitation) return std::nullopt;
    return m_invitation->qr();
}

GatheringOffers::GatheringOffers(Ports ports) : m_ports(std::move(ports)) {}

// Only the invitation and the timer are stopped; no port is called, so neither the exchanges nor
// the revision hear of it from here.
GatheringOffers::~GatheringOffers() {
    *m_alive = false;
    if (m_offer) {
        m_offer->m_invitation->retire();
        if (m_offer->m_timer) m_offer->m_timer->stop();
    }
}

QCoro::Task<std::shared_ptr<GatheringOffer>> GatheringOffers::openGathering(std::string groupId, bool approve,
                                                                           std::function<bool()> current) {
    // 1
    if (!m_ports.groupsAvailable()) throw StateError(kGroupsUnavailable);
    // 2
    const std::uint64_t generation = m_ports.bumpGeneration();
    // Identity, engine and policy generation are captured before the first wait, so the check
    // below compares later states with the ones this opening began under.
    const std::shared_ptr<const MeshIdentity> identity = m_ports.identity();
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    const std::int64_t policy = m_ports.policyGeneration();
    const std::weak_ptr<bool> alive = m_alive;
    // 3
    const std::function<bool()> allowed = [this, alive, generation, identity, weakEngine = std::weak_ptr(engine),
                                           policy, current, groupId] {
        if (alive.expired() || !m_ports.foreground() || (current && !current())) return false;
        const auto nowEngine = m_ports.engine();
        if (!nowEngine || nowEngine != weakEngine.lock() || m_ports.identity() != identity) return false;
        // A later openGathering() bumps the generation, which outdates an opening that still
        // waits. If this one took 5 and the newer one took 6, this one is cancelled after its wait
        // instead of replacing the newer offer.
        if (m_ports.policyGeneration() != policy || m_ports.generation() != generation) return false;
        return nowEngine->routes().mayHostGathering(groupId);
    };
    if (!identity || !engine || !allowed()) throw GroupAdmissionCancelled();
    // 4
    if (m_offer) {
        // close() retires the old code before this wait begins, so only the ending of its
        // exchanges is waited for.
        const SharedResult<void> closing = closeOpen();
        co_await closing;
    }
    // 5
    if (alive.expired() || !allowed()) throw GroupAdmissionCancelled();
    // 6
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    // Read after the wait, like the discovery identity above, so the invitation is built from what
    // the device has now and not from what it had before the old offer closed.
    TimerFactory* timers = m_ports.timers();
    if (!discovery || timers == nullptr) throw GroupAdmissionCancelled();
    ProtocolClock::ElapsedSource elapsed = timers->elapsedSources()();
    // 7
    const GroupRecord* record = engine->committedGroups().find(groupId);
    // The record is looked up after the last suspension and only its open flag is copied out, so
    // no pointer into the committed groups is held across a wait.
    if (record == nullptr || !*record || !(*record)->gathering()) throw GroupAdmissionCancelled();
    const bool open = (*record)->gathering()->open();
    // 8: the offer's check needs the offer, which needs the invitation.
    auto self = std::make_shared<std::weak_ptr<GatheringOffer>>();
    // Until self is filled and m_offer is set, this check answers false. The weak pointer also
    // avoids a cycle, since the offer owns the invitation and the invitation holds this check.
    const std::function<bool()> invitationCurrent = [this, alive, self, discovery, allowed] {
        if (alive.expired()) return false;
        const auto offer = self->lock();
        return offer && m_offer == offer && m_ports.discovery() == discovery && allowed();
    };
    auto invitation = std::make_shared<GatheringInvitation>(*identity, approve, invitationCurrent, *discovery, groupId,
                                                            std::move(elapsed), open);
    // 9
    auto offer = std::make_shared<GatheringOffer>(groupId, std::move(invitation),
                                                  timers->createSingleShot(GatheringOffer::kLifetime));
    *self = offer;
    m_offer = offer;
    // The timer belongs to the offer, so the handler holds the offer weakly; a strong capture
    // would let the offer keep itself alive. The lock then holds it through the close, which drops
    // m_offer.
    QObject::connect(offer->m_timer.get(), &Timer::fired, offer->m_timer.get(),
                     [this, alive, weak = std::weak_ptr<GatheringOffer>(offer)] {
                         if (alive.expired()) return;
                         if (const auto expired = weak.lock()) closeInBackground(expired);
                     });
    offer->m_timer->start();
    m_ports.bumpRevision();
    co_return offer;
}

SharedResult<void> GatheringOffers::close(const std::shared_ptr<GatheringOffer>& offer) {
    // 1
    if (offer->m_closing) return *offer->m_closing;
    // 2
    offer->m_invitation->retire();
    // m_offer is cleared before the retirement is signalled, so a check that runs because of the
    // signal already sees this offer as gone. The exchanges are closed last, and their result
    // becomes the stored one that repeated calls return.
    if (offer->m_timer) offer->m_timer->stop();
    if (m_offer == offer) m_offer.reset();
    m_ports.signalRetirement();
    // 3
    offer->m_closing = m_ports.closeExchanges ? m_ports.closeExchanges(offer) : SharedResult<void>::completed();
    return *offer->m_closing;
}

SharedResult<void> GatheringOffers::closeOpen() {
    if (!m_offer) return SharedResult<void>::completed();
    // The copy is needed because close() takes a reference and resets m_offer; passing m_offer
    // itself would leave close() with a null offer halfway through.
    const std::shared_ptr<GatheringOffer> offer = m_offer;
    return close(offer);
}

void GatheringOffers::closeInBackground(const std::shared_ptr<GatheringOffer>& offer) {
    const SharedResult<void> closing = close(offer);
    if (closing.isFailed()) {
        try {
            // Rethrowing is how the stored exception's text is reached for the warning; nobody
            // awaits a close started by the timer.
            std::rethrow_exception(closing.error());
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Gathering offer close failed: ") + error.what());
        }
    }
}

QCoro::Task<std::shared_ptr<const PrivateGroup>> GatheringOffers::createGathering(std::string name,
                                                                                  std::vector<PeerProfile> members,
                                                                                  std::function<bool()> current,
                                                                                  bool open) {
    if (!m_ports.groupsAvailable()) throw StateError(kGroupsUnavailable);
    // An open gathering starts without preset members, a closed one with at
    // least one.
    if (open != members.empty()) throw GroupAdmissionCancelled();
    // From here on open equals members.empty(), which is why the flag itself is not handed to the
    // engine.
    if (open && m_ports.contactsRestricted()) throw GroupAdmissionCancelled();
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    if (!engine) throw StateError(kGroupsUnavailable);
    auto creating = engine->create(std::move(name), std::move(members), true, std::move(current));
    co_return co_await creating;
}

bool GatheringOffers::gatheringNeedsCode(const std::string& groupId) const {
    if (!m_ports.groupsAvailable()) return false;
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    const std::shared_ptr<const MeshIdentity> identity = m_ports.identity();
    if (!engine || !identity) return false;
    const GroupRecord* record = engine->committedGroups().find(groupId);
    if (record == nullptr || !*record || !(*record)->gathering()) return false;
    const PrivateGroup& group = **record;
    // The engine's own profile is the one rosters name.
    const std::string local = engine->inputs().localProfile ? engine->inputs().localProfile().id : identity->id();
    if (group.owner() == local || !group.accepted || !m_ports.permitted(group)) return false;
    if (m_ports.edgeMemberPresent(groupId)) return false;
    // One reachable joined contact is enough to make the code unnecessary. With the joined members
    // A, this device and B, the device itself is skipped, and true is returned only if neither A
    // nor B can be reached.
    for (const std::string& member : group.joined) {
        if (member != local && m_ports.contactReachable(member)) return false;
    }
    return true;
}

}  // namespace ulvox::transport
