// The in-memory Nearby air: connection handshakes, payloads and drops.
#include "ulvoxen_app/links/testing/in_memory_nearby.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

namespace detail {

// One connection between two devices, from its request to its end.
struct NearbyAirLink {
    // The roles are fixed by who asked first and decide which handlers and which answer belong to
    // a side.
    std::string requester;
    std::string target;
    // Only the requester's handlers are kept here, as they come with the request; the target's are
    // read from its device when needed.
    NearbyConnectionHandlers requesterHandlers;
    // Empty means not decided yet, which differs from false, a refusal. The link is settled once
    // both answers are present.
    std::optional<bool> requesterAccepts;
    std::optional<bool> targetAccepts;
    // Each side hands these over with its decision; they are called for payloads that arrive at
    // that side.
    NearbyPayloadHandlers requesterPayloads;
    NearbyPayloadHandlers targetPayloads;
    bool connected = false;
};

struct NearbyAirState {
    // Weak, so the air keeps no device alive; a destroyed one is treated like an unknown endpoint.
    std::map<std::string, std::weak_ptr<InMemoryNearby>> devices;
    // Holds pending and connected links alike; a refused or disconnected link is removed.
    std::vector<std::shared_ptr<NearbyAirLink>> links;

    // Runs the action from the event loop in the order posted, so no handler is called inside the
    // operation that caused it. It needs a running application object.
    static void later(std::function<void()> action) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(action), Qt::QueuedConnection);
    }

    std::shared_ptr<InMemoryNearby> device(const std::string& endpointId) const {
        const auto found = devices.find(endpointId);
        return found == devices.end() ? nullptr : found->second.lock();
    }

    // Direction does not matter, and a pair has at most one link because requestConnection()
    // refuses a second.
    std::shared_ptr<NearbyAirLink> link(const std::string& one, const std::string& other) const {
        for (const auto& each : links) {
            if ((each->requester == one && each->target == other) || (each->requester == other && each->target == one)) {
                return each;
            }
        }
        return nullptr;
    }

    void forget(const std::shared_ptr<NearbyAirLink>& gone) {
        std::erase(links, gone);
    }

    // The connection handlers of `endpointId`'s side of the link.
    NearbyConnectionHandlers handlersOf(const NearbyAirLink& link, const std::string& endpointId) const {
        // The requester's handlers work even if its device is gone, while a destroyed target
        // yields an empty set, which callers skip.
        if (endpointId == link.requester) return link.requesterHandlers;
        const auto target = device(link.target);
        return target ? target->m_events.connections : NearbyConnectionHandlers{};
    }

    NearbyPayloadHandlers payloadsOf(const NearbyAirLink& link, const std::string& endpointId) const {
        return endpointId == link.requester ? link.requesterPayloads : link.targetPayloads;
    }

    // Records one side's decision; the second side's decision settles the link. If the requester
    // accepts and the target refuses, the link is forgotten and both are told rejected.
    void decide(const std::string& decider, const std::string& other, bool accepts, NearbyPayloadHandlers payloads) {
        const auto found = link(decider, other);
        // A connected link takes no more decisions; before that, a side that decides again
        // replaces its earlier answer.
        if (!found || found->connected) throw StateError("No Nearby connection pending");
        if (decider == found->requester) {
            found->requesterAccepts = accepts;
            found->requesterPayloads = std::move(payloads);
        } else {
            found->targetAccepts = accepts;
            found->targetPayloads = std::move(payloads);
        }
        if (!found->requesterAccepts || !found->targetAccepts) return;
        const bool connected = *found->requesterAccepts && *found->targetAccepts;
        found->connected = connected;
        // Removed before the results are posted, so a handler can ask for a new connection to the
        // same peer. The local pointer keeps the link readable below.
        if (!connected) forget(found);
        const NearbyStatus status = connected ? NearbyStatus::connected : NearbyStatus::rejected;
        // Each side is told the other one's id, never its own.
        for (const auto& [side, peer] : {std::pair{found->requester, found->target},
                                         std::pair{found->target, found->requester}}) {
            const auto handlers = handlersOf(*found, side);
            if (handlers.onConnectionResult) {
                later([handler = handlers.onConnectionResult, peer = peer, status] { handler(peer, status); });
            }
        }
    }
};

}  // namespace detail

InMemoryNearbyAir::InMemoryNearbyAir() : m_state(std::make_shared<detail::NearbyAirState>()) {}

std::shared_ptr<InMemoryNearby> InMemoryNearbyAir::addDevice(std::string endpointId, std::string endpointName) {
    auto device = std::make_shared<InMemoryNearby>(m_state, endpointId, std::move(endpointName));
    // The caller owns the device; adding the same id again replaces the earlier entry.
    m_state->devices[endpointId] = device;
    return device;
}

// Tells only the finder, and creates no link; the found device learns nothing.
void InMemoryNearbyAir::discover(InMemoryNearby& finder, const InMemoryNearby& found, std::string serviceId) {
    if (!finder.m_events.onEndpointFound) return;
    detail::NearbyAirState::later([handler = finder.m_events.onEndpointFound, id = found.endpointId(),
                                   name = found.endpointName(), serviceId = std::move(serviceId)] {
        handler(id, name, serviceId);
    });
}

// Plays a whole file transfer for the receiver. The file is not opened: the path and the size are
// passed on as given, and sentBytes does not record it.
void InMemoryNearbyAir::sendFile(InMemoryNearby& from, InMemoryNearby& to, std::int64_t payloadId,
                                 std::string filePath, std::int64_t size) {
    const auto link = m_state->link(from.endpointId(), to.endpointId());
    if (!link || !link->connected) throw StateError("Nearby endpoint not connected");
    const auto payloads = m_state->payloadsOf(*link, to.endpointId());
    const NearbyPayload payload{payloadId, NearbyPayloadType::file, {}, std::move(filePath)};
    // The three notifications share one event, so nothing else posted to the loop comes between
    // them.
    detail::NearbyAirState::later([payloads, sender = from.endpointId(), payload, size] {
        if (payloads.onPayloadReceived) payloads.onPayloadReceived(sender, payload);
        if (!payloads.onPayloadTransferUpdate) return;
        // Half the size, rounded down, is reported first: a size of 5 gives 2 of 5 and then 5 of
        // 5.
        payloads.onPayloadTransferUpdate(
            sender, NearbyTransferUpdate{payload.id, NearbyTransferStatus::inProgress, size / 2, size});
        payloads.onPayloadTransferUpdate(
            sender, NearbyTransferUpdate{payload.id, NearbyTransferStatus::success, size, size});
    });
}

// Announces a stream without data and without transfer updates.
void InMemoryNearbyAir::sendStream(InMemoryNearby& from, InMemoryNearby& to, std::int64_t payloadId) {
    const auto link = m_state->link(from.endpointId(), to.endpointId());
    if (!link || !link->connected) throw StateError("Nearby endpoint not connected");
    const auto payloads = m_state->payloadsOf(*link, to.endpointId());
    detail::NearbyAirState::later([payloads, sender = from.endpointId(), payloadId] {
        if (payloads.onPayloadReceived) {
            payloads.onPayloadReceived(sender, NearbyPayload{payloadId, NearbyPayloadType::stream, {}, std::nullopt});
        }
    });
}

bool InMemoryNearbyAir::connected(const InMemoryNearby& one, const InMemoryNearby& other) const {
    const auto link = m_state->link(one.endpointId(), other.endpointId());
    // A link that still waits for a decision counts as not connected.
    return link && link->connected;
}

InMemoryNearby::InMemoryNearby(std::shared_ptr<detail::NearbyAirState> air, std::string endpointId,
                               std::string endpointName)
    : m_air(std::move(air)), m_endpointId(std::move(endpointId)), m_endpointName(std::move(endpointName)) {}

InMemoryNearby::~InMemoryNearby() { releaseRequests(); }

void InMemoryNearby::holdRequests() {
    // A second hold keeps the first gate; replacing it would strand the requests already waiting
    // there.
    if (!m_requestHold) m_requestHold = SharedResult<void>();
}

void InMemoryNearby::releaseRequests() {
    // The member is emptied before the gate completes, so a request made by the resumed code is
    // not caught by the old gate.
    if (auto hold = std::exchange(m_requestHold, std::nullopt)) hold->complete();
}

QCoro::Task<bool> InMemoryNearby::requestConnection(std::string localEndpointName, std::string endpointId,
                                                    NearbyConnectionHandlers handlers) {
    // Recorded before the hold, so a test can see a request that is still held.
    requests.push_back({localEndpointName, endpointId});
    if (m_requestHold) {
        // A copy, because releaseRequests() empties the member while this request waits.
        const auto hold = *m_requestHold;
        co_await hold;
    }
    // Looked up after the hold, so changes made in the meantime count: the target may be gone or
    // already linked.
    const auto target = m_air->device(endpointId);
    if (!target) throw StateError("Nearby endpoint unknown");
    if (m_air->link(m_endpointId, endpointId)) throw StateError("Nearby endpoint already connected");
    auto link = std::make_shared<detail::NearbyAirLink>();
    link->requester = m_endpointId;
    link->target = endpointId;
    link->requesterHandlers = handlers;
    // The link exists before the handlers are posted, so either side can accept from inside its
    // handler.
    m_air->links.push_back(link);
    // The requester is shown the target's own name and the flag false; the target is shown the
    // name given with this request and the flag true.
    if (handlers.onConnectionInitiated) {
        detail::NearbyAirState::later(
            [handler = handlers.onConnectionInitiated, endpointId, info = NearbyConnectionInfo{target->endpointName(), false}] {
                handler(endpointId, info);
            });
    }
    if (target->m_events.connections.onConnectionInitiated) {
        detail::NearbyAirState::later([handler = target->m_events.connections.onConnectionInitiated, self = m_endpointId,
                                       info = NearbyConnectionInfo{localEndpointName, true}] { handler(self, info); });
    }
    // True means only that the request was placed; the outcome comes through onConnectionResult
    // after both decisions.
    co_return true;
}

QCoro::Task<bool> InMemoryNearby::acceptConnection(std::string endpointId, NearbyPayloadHandlers handlers) {
    // Recorded first, so the attempt shows even when decide() throws because nothing is pending.
    accepted.push_back(endpointId);
    m_air->decide(m_endpointId, endpointId, true, std::move(handlers));
    co_return true;
}

QCoro::Task<bool> InMemoryNearby::rejectConnection(std::string endpointId) {
    rejected.push_back(endpointId);
    // A refusal alone sends no result; both sides hear of it once the other one has decided too.
    m_air->decide(m_endpointId, endpointId, false, {});
    co_return true;
}

// Each call is recorded, but without a link it ends quietly. It also drops a link that is still
// pending.
QCoro::Task<void> InMemoryNearby::disconnectFromEndpoint(std::string endpointId) {
    disconnected.push_back(endpointId);
    const auto link = m_air->link(m_endpointId, endpointId);
    if (!link) co_return;
    m_air->forget(link);
    // Only the peer's onDisconnected is called; the side that disconnects gets no notification.
    const auto handlers = m_air->handlersOf(*link, endpointId);
    if (handlers.onDisconnected) {
        detail::NearbyAirState::later([handler = handlers.onDisconnected, self = m_endpointId] { handler(self); });
    }
}

QCoro::Task<bool> InMemoryNearby::sendBytesPayload(std::string endpointId, Bytes bytes) {
    const auto link = m_air->link(m_endpointId, endpointId);
    if (!link || !link->connected) throw StateError("Nearby endpoint not connected");
    // Stores a copy, since the bytes are moved into the payload below.
    sentBytes.emplace_back(endpointId, bytes);
    const auto payloads = m_air->payloadsOf(*link, endpointId);
    // Ids count this device's payloads to all endpoints: the first is 1, the next is 2, whoever
    // receives it.
    const std::int64_t id = static_cast<std::int64_t>(sentBytes.size());
    if (payloads.onPayloadReceived) {
        detail::NearbyAirState::later([handler = payloads.onPayloadReceived, self = m_endpointId,
                                       payload = NearbyPayload{id, NearbyPayloadType::bytes, std::move(bytes), std::nullopt}] {
            handler(self, payload);
        });
    }
    co_return true;
}

// Replaces the whole set. Links where this device is the target use the new connection handlers
// from now on, while notifications already posted keep the old ones.
void InMemoryNearby::setEventHandlers(NearbyEventHandlers handlers) { m_events = std::move(handlers); }

}  // namespace ulvox::test
