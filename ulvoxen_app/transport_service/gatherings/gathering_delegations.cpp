#include "ulvoxen_app/transport_service/gatherings/gathering_delegations.h"

#include <chrono>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"

#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_gathering_delegation.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchanges.h"

namespace ulvox::transport {

namespace {

using Step = GatheringDelegationMessage::Step;

bool transitionStep(Step step) { return step == Step::grant || step == Step::finish; }

bool timeLeft(const MeshReceivedLifetime& lifetime) {
    const auto sample = lifetime.sample();
    return sample && sample->second > std::chrono::microseconds::zero();
}

// A reply runs on its own; its failure is logged and the organizer asks
// again later.
QCoro::Task<void> quietly(QCoro::Task<void> work) {
    try {
        co_await work;
    } catch (const std::exception& error) {
        qCDebug(lcAsync, "Gathering delegation reply not delivered: %s", error.what());
    }
}

}  // namespace

GatheringDelegations::GatheringDelegations(Ports ports, GatheringEdges& edges, GatheringExchanges& exchanges)
    : m_ports(std::move(ports)), m_edges(edges), m_exchanges(exchanges) {}

GatheringDelegations::~GatheringDelegations() { *m_alive = false; }

std::optional<std::string> GatheringDelegations::ownerOf(const std::string& group) const {
    const auto engine = m_ports.engine();
    if (!engine) return std::nullopt;
    const GroupRecord* record = engine->committedGroups().find(group);
    if (record == nullptr || !*record) return std::nullopt;
    return (*record)->owner();
}

std::optional<std::int64_t> GatheringDelegations::epochOf(const std::string& group) const {
    const auto engine = m_ports.engine();
    if (!engine) return std::nullopt;
    const GroupRecord* record = engine->committedGroups().find(group);
    if (record == nullptr || !*record) return std::nullopt;
    return (*record)->epoch();
}

// --- sending -----------------------------------------------------------------------

QCoro::Task<void> GatheringDelegations::write(GatheringEdge edge, GatheringDelegationMessage message,
                                              std::function<bool()> current,
                                              std::optional<SharedResult<void>> retired) {
    // 1
    const std::shared_ptr<const MeshIdentity> discovery = m_ports.discovery();
    const std::weak_ptr<const MeshIdentity> heldDiscovery = discovery;
    const std::weak_ptr<bool> alive = m_alive;
    const bool transition = transitionStep(message.step);
    const std::function<bool()> check = [this, alive, heldDiscovery, edge, transition, current] {
        if (alive.expired()) return false;
        const auto held = heldDiscovery.lock();
        return held && m_ports.discovery() == held && (!current || current()) && m_edges.current(edge, transition);
    };
    MeshRouter* mesh = m_ports.mesh();
    if (!discovery || mesh == nullptr || !check()) throw GroupAdmissionCancelled();
    // 2
    Bytes frame = gatheringDelegationData(message);
    // 3
    MeshSendOptions options;
    options.waitForReceipt = true;
    options.receiptTimeout = kMessageLifetime;
    options.priority = TransmissionPriority::control;
    options.expiresAt = m_ports.now() + kMessageLifetime;
    // A reply has no exchange whose end retires it: the disposal does.
    options.cancelled = retired ? std::move(retired) : std::optional<SharedResult<void>>(m_leaving);
    options.current = check;
    options.recipientProfile = edge.alias;
    auto sending = mesh->send(edge.alias.id, std::move(frame), discovery, std::move(options));
    co_await sending;
}

void GatheringDelegations::reply(GatheringEdge edge, GatheringDelegationMessage message) {
    m_tasks.start([this, edge = std::move(edge), message = std::move(message)] {
        return quietly(write(edge, message, {}, std::nullopt));
    }, "gathering delegation reply");
}

// --- the organizer's requests ----------------------------------------------------------

void GatheringDelegations::advance() {
    if (!m_ports.foreground()) return;
    for (const auto& exchange : m_exchanges.snapshot()) {
        // 1, 2
        const auto& intent = exchange->intent();
        if (!intent || !exchange->awaitingDelegation() || exchange->delegating() || exchange->challenge() ||
            exchange->closing() || !exchange->current()) {
            continue;
        }
        if (const auto retry = exchange->delegationRetryAt(); retry && *retry > m_ports.now()) continue;
        // 3
        const std::string group = intent->fields().gathering;
        const auto owner = ownerOf(group);
        const GatheringEdge* found = owner ? m_edges.find(group, *owner) : nullptr;
        if (found == nullptr || !m_edges.current(*found)) continue;
        // 4
        const GatheringEdge edge = *found;
        exchange->setDelegating(true);
        exchange->setDelegationRetryAt(m_ports.now() + kMessageLifetime);
        const std::weak_ptr<GatheringExchange> weak = exchange;
        GatheringDelegationMessage request =
            GatheringDelegationMessage::make(group, Step::request, intent->reference(), Value(intent->encoded()));
        exchange->run([this, weak, edge, request]() { return requestStep(weak, edge, request); });
    }
}

QCoro::Task<void> GatheringDelegations::requestStep(std::weak_ptr<GatheringExchange> weak, GatheringEdge edge,
                                                    GatheringDelegationMessage request) {
    const auto exchange = weak.lock();
    if (!exchange) co_return;
    try {
        auto writing = write(edge, request, [weak] {
            const auto held = weak.lock();
            return held && held->current();
        }, exchange->ended());
        co_await writing;
    } catch (const std::exception& error) {
        qCDebug(lcAsync, "Gathering delegation request not delivered: %s", error.what());
    }
    exchange->setDelegating(false);
}

QCoro::Task<void> GatheringDelegations::sendChallenge(std::weak_ptr<GatheringExchange> weak, Bytes bytes) {
    const auto exchange = weak.lock();
    if (!exchange) co_return;
    auto sending = exchange->sendArrivalControl(GatheringArrivalControl::Kind::challenge, Value(std::move(bytes)));
    co_await sending;
}

// --- received ----------------------------------------------------------------------

std::shared_ptr<GatheringExchange> GatheringDelegations::waitingFor(const std::string& group,
                                                                    const std::string& reference) const {
    for (const auto& exchange : m_exchanges.snapshot()) {
        const auto& intent = exchange->intent();
        if (exchange->awaitingDelegation() && intent && intent->fields().gathering == group &&
            intent->reference() == reference) {
            return exchange;
        }
    }
    return nullptr;
}

QCoro::Task<void> GatheringDelegations::receive(MeshPeer peer, Value payload) {
    // 1
    const GatheringDelegationMessage message = GatheringDelegationMessage::read(payload);
    // 2
    const std::optional<GatheringEdge> edge = m_edges.incoming(message.group, peer.profile);
    const std::shared_ptr<PrivateGroupEngine> engine = m_ports.engine();
    MeshRouter* mesh = m_ports.mesh();
    const auto received = mesh == nullptr ? std::nullopt : mesh->receivedLifetime(peer);
    if (!edge || !engine || !received) throw GroupAdmissionCancelled();
    // 3
    const auto lifetime = std::make_shared<const MeshReceivedLifetime>(*received);
    const bool transition = transitionStep(message.step);
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<PrivateGroupEngine> heldEngine = engine;
    const std::function<bool()> check = [this, alive, heldEngine, edge = *edge, transition, lifetime,
                                         group = message.group] {
        if (alive.expired()) return false;
        const auto held = heldEngine.lock();
        return held && m_ports.engine() == held && m_edges.current(edge, transition) &&
               held->routes().gatheringMemberCurrent(group, edge.actor) && timeLeft(*lifetime);
    };
    if (!check()) throw GroupAdmissionCancelled();
    // 4
    switch (message.step) {
    case Step::request: {
        const GatheringArrivalIntent intent = GatheringArrivalIntent::decode(message.objectBytes());
        if (intent.fields().gathering != message.group || intent.reference() != message.reference) {
            throw GroupAdmissionCancelled();
        }
        auto preparing = engine->gatheringDelegation().prepareGatheringDelegation(intent, edge->actor, check);
        const GatheringAdmissionChallenge challenge = co_await preparing;
        reply(*edge, GatheringDelegationMessage::make(message.group, Step::challenge, message.reference,
                                                      Value(challenge.encoded())));
        co_return;
    }
    case Step::finish: {
        const GatheringDelegationMessage::Finish finish = message.finish();
        const GatheringAdmissionChallenge challenge = GatheringAdmissionChallenge::decode(finish.challenge);
        if (challenge.group() != message.group || challenge.intentReference() != message.reference) {
            throw GroupAdmissionCancelled();
        }
        auto finishing = engine->gatheringDelegation().finishGatheringDelegation(
            challenge, edge->actor, check, finish.arrivingSignature, finish.organizerSignature);
        const Bytes grant = co_await finishing;
        reply(*edge, GatheringDelegationMessage::make(message.group, Step::grant, message.reference, Value(grant)));
        co_return;
    }
    case Step::challenge:
    case Step::grant: {
        const Bytes bytes = message.objectBytes();
        const auto exchange = waitingFor(message.group, message.reference);
        const auto owner = ownerOf(message.group);
        if (!exchange || !owner || *owner != edge->actor.id || !exchange->current()) throw GroupAdmissionCancelled();
        if (message.step == Step::challenge) {
            auto challenge = std::make_shared<const GatheringAdmissionChallenge>(GatheringAdmissionChallenge::decode(bytes));
            if (challenge->epoch() != epochOf(message.group) || !challenge->binds(*exchange->intent())) co_return;
            if (exchange->challenge() && exchange->challenge()->token() == challenge->token()) co_return;
            exchange->holdChallenge(challenge);
            const std::weak_ptr<GatheringExchange> weak = exchange;
            exchange->run([weak, bytes]() { return sendChallenge(weak, bytes); });
            co_return;
        }
        // A grant before any challenge is no answer to this arrival.
        if (!exchange->challenge()) co_return;
        exchange->run([exchange, bytes, check]() { return exchange->forwardGrant(bytes, check); });
        co_return;
    }
    case Step::other:
        break;
    }
    throw FormatError(kInvalidGatheringApprovalStep);
}

// --- the organizer's last step ---------------------------------------------------------

QCoro::Task<void> GatheringDelegations::confirm(std::shared_ptr<GatheringExchange> exchange,
                                                std::shared_ptr<const GatheringAdmissionChallenge> challenge,
                                                std::string arrivingSignature) {
    // 1
    const auto& intent = exchange->intent();
    if (!intent) throw GroupAdmissionCancelled();
    const std::string group = intent->fields().gathering;
    const auto engine = m_ports.engine();
    const auto identity = m_ports.identity();
    const std::weak_ptr<GatheringExchange> weak = exchange;
    const std::function<bool()> check = [this, weak, group, challenge] {
        const auto held = weak.lock();
        const auto engine = m_ports.engine();
        return held && held->current() && engine && engine->routes().mayHostGathering(group) && held->challenge() &&
               held->challenge()->token() == challenge->token();
    };
    const auto owner = ownerOf(group);
    const GatheringEdge* found = owner ? m_edges.find(group, *owner) : nullptr;
    if (found == nullptr || !engine || !identity || epochOf(group) != challenge->epoch() || !check()) {
        throw GroupAdmissionCancelled();
    }
    const GatheringEdge edge = *found;
    // 2
    const std::string organizerSignature = challenge->sign(*identity, true);
    // 3
    if (epochOf(group) != challenge->epoch() || !check()) throw GroupAdmissionCancelled();
    GatheringDelegationMessage finish = GatheringDelegationMessage::make(
        group, Step::finish, intent->reference(),
        Value(Value::List{Value(challenge->encoded()), Value(arrivingSignature), Value(organizerSignature)}));
    try {
        auto writing = write(edge, std::move(finish), check, exchange->ended());
        co_await writing;
    } catch (...) {
        // 4: the owner's grant, or the exchange's time, ends it.
        if (!check()) throw;
        qCDebug(lcAsync, "Gathering delegation finish not delivered");
    }
}

QCoro::Task<void> GatheringDelegations::settle() {
    m_leaving.complete();
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox::transport
