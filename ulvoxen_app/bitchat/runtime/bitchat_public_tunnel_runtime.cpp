/*
 * Carries public mesh frames over the Bitchat links of one discovery generation, and writes SOS
 * posts a second time as plain public messages. An incoming packet goes from captureArrival to
 * receive, which verifies it, withdraws a matching send still waiting here and hands it to the
 * transport. The callable from borrowEgress puts an offer on a timer, after which a job of the
 * generation writes it to each captured link. SOS copies follow a parallel path with their own
 * map, lease and claim. Waiting work checks its gates again when it runs, and retire ends it
 * together.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_public_tunnel_runtime.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvox_transport/bitchat/bitchat_public_tunnel_packet.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

namespace {

constexpr const char* kPublicPurpose = "v4-public";

std::string publicLinkKey(const BleBitchatLink& link) {
    return BitchatDiscoveryGeneration::linkKey(link.role(), link.device());
}

}  // namespace

// An ended post shows just the ended text, even in transit, and leaves out post text and location.
// A relayed post also gets a short reference. One still open, with text and no location, thus has
// three elements: the relayed label, the text and the reference, joined by two dashes.
std::string bitchatSosCopyText(const BitchatSosTexts& texts, const AreaPost& post, bool transit) {
    // An update of status info leaves the post open; a different status ends it.
    const bool ended = post.update && post.update->status != AuthorUpdateStatus::info;
    std::vector<std::string> elements;
    elements.push_back(ended ? texts.ended : transit ? texts.relayed : texts.title);
    if (!ended) {
        elements.push_back(post.text);
        if (post.location) elements.push_back(post.location->uri());
    }
    if (transit) {
        // An update uses the reference it carries instead of its own id, so updates with the same
        // reference show the same tag. Six hex digits are the first three bytes of the hash,
        // enough for a reader to match messages but not a unique key.
        const std::string& reference = post.update ? post.update->reference : post.id;
        elements.push_back("#" + hexEncode(crypto::sha256(asBytes(reference))).substr(0, 6));
    }
    std::string joined;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) joined += " \u2014 ";
        joined += elements[i];
    }
    return joined;
}

// One SOS post waiting to be written as text. It owns a lease from the transport, which retire
// gives back.
struct BitchatPublicTunnelOwner::SosCopy {
    MeshPublicTunnelOffer offer;
    BitchatGate gate;
    Links links;
    BitchatSosCopyLease lease;
    std::unique_ptr<Timer> timer;
    bool retired = false;
    // Set once the claim is won. It is shared by the links and parts of this copy, so the claim is
    // not asked for again.
    bool claimed = false;

    void retire() {
        // The flag makes release run at most once, though receive, forgetSos and the owner's
        // retire may each come here. It is set before release, so a call coming back in returns at
        // once.
        if (retired) return;
        retired = true;
        if (timer) timer->stop();
        if (lease.release) lease.release();
    }
    bool live() {
        if (retired) return false;
        try {
            // A missing lease check or SOS source counts as not live. The post is read anew, so
            // the copy ends when the offer no longer has one.
            return gate() && lease.current && lease.current() && offer.currentSos && offer.currentSos().has_value();
        } catch (...) {
            return false;
        }
    }
};

// One frame waiting for its delay or being written. A write under way holds it weakly and sees the
// retired flag through its gate.
struct BitchatPublicTunnelOwner::Send {
    MeshPublicTunnelOffer offer;
    BitchatGate gate;
    Links links;
    std::unique_ptr<Timer> timer;
    bool retired = false;

    void retire() {
        retired = true;
        if (timer) timer->stop();
    }
};

BitchatPublicTunnelOwner::BitchatPublicTunnelOwner(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                                   std::shared_ptr<BitchatRoom> room,
                                                   std::shared_ptr<BitchatRoomRadio> binding, TimerFactory& timers)
    : m_generation(std::move(generation)), m_room(std::move(room)), m_binding(std::move(binding)), m_timers(timers) {}

// Stops waiting timers and gives back SOS leases if the owner was not retired earlier.
BitchatPublicTunnelOwner::~BitchatPublicTunnelOwner() { retire(); }

// A failed check or an error retires the owner with its pending work. The m_checking flag answers
// false to a nested call without retiring, so an outer check can still succeed.
bool BitchatPublicTunnelOwner::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool holds = false;
    try {
        const auto generation = m_generation.lock();
        holds = generation && generation->visible() && generation->room() == m_room &&
                generation->binding() == m_binding && m_room && m_room->ownsRadio(m_binding);
    } catch (...) {
        holds = false;
    }
    m_checking = false;
    if (!holds) retire();
    return !m_retired;
}

void BitchatPublicTunnelOwner::retire() {
    m_retired = true;
    for (auto& entry : m_sends) entry.second->retire();
    m_sends.clear();
    m_carried.clear();
    m_carriedOrder.clear();
    // The map is emptied before the copies are retired. Their release callbacks then find no
    // entries if they come back here, and cannot change the map being walked.
    const auto copies = std::exchange(m_sosCopies, {});
    for (const auto& entry : copies) entry.second->retire();
    m_sosSeen = {};
}

ProtocolTime BitchatPublicTunnelOwner::now() const {
    const auto generation = m_generation.lock();
    return generation ? generation->m_runtime.transport().now() : ProtocolTime{};
}

bool BitchatPublicTunnelOwner::owns(const std::shared_ptr<BleBitchatLink>& link) {
    if (!link || !current()) return false;
    const auto generation = m_generation.lock();
    return generation && generation->usable(link) && generation->link(publicLinkKey(*link)) == link;
}

// Both clocks are read at arrival, so that receive verifies the envelope against the moment it
// came in, however much later it runs.
std::optional<BitchatPublicTunnelOwner::Arrival> BitchatPublicTunnelOwner::captureArrival() {
    if (!current()) return std::nullopt;
    const auto generation = m_generation.lock();
    if (!generation) return std::nullopt;
    return Arrival{now(), generation->m_runtime.wallClockMilliseconds()};
}

std::set<std::string> BitchatPublicTunnelOwner::activeIngresses() {
    std::set<std::string> ingresses;
    const auto generation = m_generation.lock();
    if (!generation) return ingresses;
    for (const auto& link : generation->usableLinks()) {
        if (owns(link)) ingresses.insert(MeshPublicTunnel::kTunnelPrefix + publicLinkKey(*link));
    }
    return ingresses;
}

// --- memory of frames -------------------------------------------------------------

void BitchatPublicTunnelOwner::prune(ProtocolTime time) {
    // An entry whose deadline equals the present time is already expired.
    for (auto entry = m_carried.begin(); entry != m_carried.end();) {
        entry = entry->second <= time ? m_carried.erase(entry) : std::next(entry);
    }
    // The order keeps names of entries already gone; they are skipped when trimming.
    while (!m_carriedOrder.empty() && m_carried.count(m_carriedOrder.front()) == 0) m_carriedOrder.pop_front();
}

void BitchatPublicTunnelOwner::remember(const std::string& identity, ProtocolTime deadline) {
    const ProtocolTime time = now();
    prune(time);
    // A known identity keeps its first deadline, so hearing a frame again does not lengthen its
    // stay.
    if (m_carried.count(identity) != 0) return;
    // The offer's deadline applies when it comes sooner than kCarriedFor from now; a far deadline
    // is cut to that span.
    m_carried.emplace(identity, std::min(deadline, time + kCarriedFor));
    m_carriedOrder.push_back(identity);
    if (m_carried.size() <= kMaximumCarried) return;
    // Once over the maximum, names leave from the front of the order until no more than
    // kCarriedAfterTrim entries remain.
    while (m_carried.size() > kCarriedAfterTrim && !m_carriedOrder.empty()) {
        m_carried.erase(m_carriedOrder.front());
        m_carriedOrder.pop_front();
    }
}

void BitchatPublicTunnelOwner::prune(Memory& memory, ProtocolTime time) {
    for (auto entry = memory.expiry.begin(); entry != memory.expiry.end();) {
        entry = entry->second <= time ? memory.expiry.erase(entry) : std::next(entry);
    }
    while (!memory.order.empty() && memory.expiry.count(memory.order.front()) == 0) memory.order.pop_front();
}

// The same rules as for carried frames, applied to a memory passed in. m_sosSeen uses it for SOS
// frames that arrived.
void BitchatPublicTunnelOwner::remember(Memory& memory, const std::string& identity, ProtocolTime deadline) {
    const ProtocolTime time = now();
    prune(memory, time);
    if (memory.expiry.count(identity) != 0) return;
    memory.expiry.emplace(identity, std::min(deadline, time + kCarriedFor));
    memory.order.push_back(identity);
    if (memory.expiry.size() <= kMaximumCarried) return;
    while (memory.expiry.size() > kCarriedAfterTrim && !memory.order.empty()) {
        memory.expiry.erase(memory.order.front());
        memory.order.pop_front();
    }
}

// --- reception ------------------------------------------------------------------------

QCoro::Task<void> BitchatPublicTunnelOwner::receive(Arrival arrival, BitchatFrame packet,
                                                    std::shared_ptr<BleBitchatLink> link) {
    if (!owns(link)) co_return;
    const auto generation = m_generation.lock();
    if (!generation) co_return;
    BitchatRuntimeTransport& transport = generation->m_runtime.transport();
    const std::string key = publicLinkKey(*link);
    // The claim is asked for before verification, so a refused packet costs no verifying.
    if (!transport.claimPublicIngress(kPublicPurpose, std::string(kPublicPurpose) + ":" + key)) co_return;
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    BitchatGate admission = [weak, link] {
        const auto self = weak.lock();
        return self && self->owns(link);
    };
    // The clock closure holds a bare pointer, so the runtime has to outlive whatever keeps that
    // closure.
    BitchatRuntimeHost* runtime = &generation->m_runtime;
    const auto admitted = BitchatPublicTunnelPacket::verifyEnvelope(
        std::move(admission), arrival.capturedMs, packet, [runtime] { return runtime->transport().now(); },
        arrival.capturedAt);
    if (!admitted || !admitted->current()) co_return;
    const auto pending = m_sends.find(admitted->id());
    // The frame has just been heard from a neighbour, so this device's waiting send of it is
    // withdrawn. The frame identity must match as well as the id; another frame under the same id
    // leaves the send in place.
    if (pending != m_sends.end() && pending->second->offer.key == admitted->frameIdentity()) {
        pending->second->retire();
        m_sends.erase(pending);
    }
    // From here offer refuses this frame, so handing it to the transport below does not send it
    // back out over these links.
    remember(admitted->frameIdentity(), admitted->deadline());
    if (admitted->sos()) {
        // SOS arrivals have a memory of their own because m_carried also holds frames this owner
        // wrote. An entry there does not show that a neighbour sent the SOS.
        remember(m_sosSeen, admitted->frameIdentity(), admitted->deadline());
        const auto copy = m_sosCopies.find(admitted->id());
        // Just a relayed copy that has not won its claim is withdrawn. The device's own SOS, or a
        // copy already claimed, goes on.
        if (copy != m_sosCopies.end() && copy->second->offer.relayedFrame && !copy->second->claimed &&
            copy->second->offer.key == admitted->frameIdentity()) {
            const auto held = copy->second;
            m_sosCopies.erase(copy);
            held->retire();
        }
    }
    auto handing = transport.receivePublicTunnel(key, admitted);
    co_await std::move(handing);
}

// --- egress -----------------------------------------------------------------------------

MeshPublicTunnelEgress BitchatPublicTunnelOwner::borrowEgress() {
    if (!current()) return {};
    const auto generation = m_generation.lock();
    if (!generation) return {};
    Links links;
    for (const auto& link : generation->usableLinks()) {
        if (owns(link)) links.push_back(link);
    }
    if (links.empty()) return {};
    BitchatRuntimeHost* runtime = &generation->m_runtime;
    const std::uint64_t epoch = runtime->transport().relayEpoch();
    const std::weak_ptr<BitchatDiscoveryGeneration> weakGeneration = generation;
    // Relayed frames pass while the relay epoch is the one seen at lending. An egress lent at
    // epoch 4 refuses them once the epoch reads 5, even if relaying is allowed then. The
    // generation is tested first, so the bare runtime pointer is not used after it has gone.
    const BitchatGate transitAllowed = [weakGeneration, runtime, epoch] {
        return weakGeneration.lock() && runtime->transport().relayAllowed() &&
               runtime->transport().relayEpoch() == epoch;
    };
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    return [weak, transitAllowed, links](MeshPublicTunnelOffer offer) {
        const auto self = weak.lock();
        if (!self) return;
        // The device's own frames do not depend on the relay setting.
        const BitchatGate gate = offer.relayedFrame ? transitAllowed : BitchatGate([] { return true; });
        self->offer(offer, gate, links);
        // An SOS is offered on both paths. The text copy is tried even when offer has turned the
        // tunnel frame down.
        if (offer.sos) self->offerSos(offer, gate, links);
    };
}

// Picks a random delay from kMinimumDelayMs to kMinimumDelayMs plus kDelaySpanMs, both included.
// Without a generation there is no random source, so it gives the minimum.
std::int64_t BitchatPublicTunnelOwner::relayDelay() {
    const auto generation = m_generation.lock();
    if (!generation) return kMinimumDelayMs;
    const std::uint64_t span = kDelaySpanMs + 1;
    // The limit is a multiple of span, and draws at or above it are repeated so that each delay is
    // equally likely. In a one-byte version with span 100 the limit is 200: keeping 200 to 255
    // would make remainders 0 to 55 come up three times against two.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    for (;;) {
        std::uint8_t bytes[8];
        generation->m_runtime.random(bytes);
        std::uint64_t value = 0;
        for (const auto b : bytes) value = (value << 8) | b;
        if (value < limit) return kMinimumDelayMs + static_cast<std::int64_t>(value % span);
    }
}

void BitchatPublicTunnelOwner::offer(const MeshPublicTunnelOffer& offer, BitchatGate gate, const Links& links) {
    if (!current() || !gate || !gate() || offer.hopsLeft <= 0) return;
    prune(now());
    // One offer per id waits at a time, a frame carried lately is refused, and a full table drops
    // the newcomer instead of an older send.
    if (m_carried.count(offer.key) != 0 || m_sends.count(offer.id) != 0 || m_sends.size() >= kMaximumSends) return;
    // This reading just tests that the frame exists and fits. The bytes are not stored, and write
    // asks for them again.
    const std::optional<Bytes> bytes = offer.currentBytes ? offer.currentBytes() : std::nullopt;
    if (!bytes || bytes->size() > BitchatPublicEnvelope::kMaximumFrameBytes) return;
    auto send = std::make_shared<Send>();
    send->offer = offer;
    send->gate = std::move(gate);
    send->links = links;
    send->timer = m_timers.createSingleShot(std::chrono::milliseconds(relayDelay()));
    // The Send owns the timer and the timer owns this closure, so a strong capture would form a
    // cycle and keep the Send alive.
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    const std::weak_ptr<Send> weakSend = send;
    const std::string id = offer.id;
    QObject::connect(send->timer.get(), &Timer::fired, [weak, weakSend, id] {
        const auto self = weak.lock();
        const auto fired = weakSend.lock();
        if (self && fired) self->fire(id, fired);
    });
    m_sends.insert_or_assign(id, send);
    send->timer->start();
}

void BitchatPublicTunnelOwner::fire(const std::string& id, const std::shared_ptr<Send>& send) {
    send->timer.reset();
    const auto generation = m_generation.lock();
    if (!generation || send->retired) {
        forget(id, send);
        return;
    }
    const auto self = shared_from_this();
    // The closure passes the owner and the Send by value to a static coroutine, so both live until
    // the job ends.
    generation->job([self, id, send] { return runSend(self, id, send); });
}

void BitchatPublicTunnelOwner::forget(const std::string& id, const std::shared_ptr<Send>& send) {
    const auto found = m_sends.find(id);
    // The entry is erased only if it is still this Send. After receive withdraws one, a new offer
    // may sit under the same id, and the older job must not remove it.
    if (found != m_sends.end() && found->second == send) m_sends.erase(found);
    send->retire();
}

QCoro::Task<void> BitchatPublicTunnelOwner::runSend(std::shared_ptr<BitchatPublicTunnelOwner> self, std::string id,
                                                    std::shared_ptr<Send> send) {
    std::exception_ptr failure;
    std::vector<SharedResult<void>> writes;
    // The writes are created together and then awaited in turn, so a slow link does not hold back
    // the start of the others.
    for (const auto& link : send->links) writes.push_back(SharedResult<void>::fromTask(write(self, send, link)));
    for (const auto& running : writes) {
        try {
            co_await running;
        } catch (...) {
            // The first failure is kept while the remaining writes are awaited. It is rethrown
            // after forget, so the id is free again even when a link fails.
            if (!failure) failure = std::current_exception();
        }
    }
    self->forget(id, send);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatPublicTunnelOwner::write(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                  std::shared_ptr<Send> send, std::shared_ptr<BleBitchatLink> link) {
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = self;
    const std::weak_ptr<Send> weakSend = send;
    // Holds while the Send is not retired, its link is owned, its gate passes and its deadline
    // lies ahead. A deadline equal to now is too late.
    const BitchatGate live = [weak, weakSend, link] {
        const auto owner = weak.lock();
        const auto held = weakSend.lock();
        if (!owner || !held || held->retired || !owner->owns(link)) return false;
        try {
            return held->gate() && held->offer.deadline > owner->now();
        } catch (...) {
            return false;
        }
    };
    if (!live()) co_return;
    const auto generation = self->m_generation.lock();
    if (!generation) co_return;
    BitchatBleBackend* backend = &generation->m_backend;
    auto asking = backend->maximumBitchatPacketLength(link->device(), link->role());
    const int reported = co_await std::move(asking);
    const std::int64_t packetLength =
        std::min<std::int64_t>(reported, static_cast<std::int64_t>(BitchatPublicEnvelope::kMaximumPacket));
    // Asking for the packet length suspends, so the send may have been withdrawn or the link lost
    // in the meantime.
    if (!live()) co_return;
    const std::optional<Bytes> bytes = send->offer.currentBytes ? send->offer.currentBytes() : std::nullopt;
    if (!bytes || bytes->empty()) co_return;
    const std::int64_t needed = static_cast<std::int64_t>(bytes->size() + BitchatPublicEnvelope::kOverhead);
    // A frame that does not fit is skipped on this link without an error, and links with larger
    // packets still get it. For example, 300 bytes are not written where the link reports 250.
    if (needed > packetLength) co_return;
    const TransmissionPriority priority = send->offer.sos ? TransmissionPriority::emergency : TransmissionPriority::media;
    const std::weak_ptr<BitchatDiscoveryGeneration> weakGeneration = generation;
    // The link decides when this runs, so owner, Send, generation and gate are looked up again and
    // the bytes read afresh. The lambda is itself a coroutine whose captures live in the closure,
    // so the closure has to last until the task ends.
    BitchatWriteOperation operation = [weak, weakSend, weakGeneration, backend, link, live,
                                       packetLength]() -> QCoro::Task<void> {
        const auto owner = weak.lock();
        const auto held = weakSend.lock();
        const auto current = weakGeneration.lock();
        if (!owner || !held || !current || !live()) co_return;
        const std::optional<Bytes> now = held->offer.currentBytes ? held->offer.currentBytes() : std::nullopt;
        if (!now || now->empty() ||
            static_cast<std::int64_t>(now->size() + BitchatPublicEnvelope::kOverhead) > packetLength) {
            co_return;
        }
        // The SOS flag is part of the key, so emergency and ordinary frames on one link claim
        // under different keys.
        const std::string side = std::string("v4-public-out:") + (held->offer.sos ? "true" : "false") + ":" +
                                 publicLinkKey(*link);
        if (!current->m_runtime.transport().claimPublicIngress(kPublicPurpose, side)) co_return;
        // Hops are capped at 7: an offer with 9 left goes out with 7, one with 3 keeps 3. Zero or
        // less was refused in offer.
        const BitchatPublicEnvelope envelope =
            BitchatPublicEnvelope::v1(packetLength, *now, static_cast<int>(std::min<std::int64_t>(held->offer.hopsLeft, 7)),
                                      current->m_snapshot->peerId, current->m_runtime.wallClockMilliseconds());
        // Remembered before the send suspends, so a second offer of this frame is refused
        // meanwhile. The entry stays even if the send fails.
        owner->remember(held->offer.key, held->offer.deadline);
        const ByteView written = envelope.frame().bytes();
        co_await backend->sendBitchat(link->device(), link->role(), Bytes(written.begin(), written.end()));
    };
    auto offering = link->tryWrite(needed, std::move(operation), priority);
    co_await std::move(offering);
}

// --- SOS copies ----------------------------------------------------------------------

void BitchatPublicTunnelOwner::offerSos(const MeshPublicTunnelOffer& offer, BitchatGate gate, const Links& links) {
    if (!current() || !gate || !gate()) return;
    if (m_sosCopies.count(offer.id) != 0 || m_sosCopies.size() >= kMaximumSosCopies) return;
    prune(m_sosSeen, now());
    // A relayed SOS that already arrived over a Bitchat link needs no text copy from this device.
    // The device's own SOS is not held back by this memory.
    if (offer.relayedFrame && m_sosSeen.expiry.count(offer.key) != 0) return;
    const std::optional<AreaPost> post = offer.currentSos ? offer.currentSos() : std::nullopt;
    if (!post) return;
    const auto generation = m_generation.lock();
    if (!generation) return;
    // The lease is borrowed after the other refusals, so these paths have nothing to give back.
    // Once stored in the copy, it is released by retire.
    std::optional<BitchatSosCopyLease> lease = generation->m_runtime.transport().borrowSosCopy(*post);
    if (!lease) return;
    auto copy = std::make_shared<SosCopy>();
    copy->offer = offer;
    copy->gate = std::move(gate);
    copy->links = links;
    copy->lease = std::move(*lease);
    // The device's own SOS is due at once. A relayed one waits a random time, during which receive
    // can withdraw it if the same frame arrives.
    const std::int64_t delay = offer.relayedFrame ? relayDelay() : 0;
    copy->timer = m_timers.createSingleShot(std::chrono::milliseconds(delay));
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    const std::weak_ptr<SosCopy> weakCopy = copy;
    const std::string id = offer.id;
    QObject::connect(copy->timer.get(), &Timer::fired, [weak, weakCopy, id] {
        const auto self = weak.lock();
        const auto fired = weakCopy.lock();
        if (self && fired) self->fireSos(id, fired);
    });
    m_sosCopies.insert_or_assign(id, copy);
    copy->timer->start();
}

void BitchatPublicTunnelOwner::fireSos(const std::string& id, const std::shared_ptr<SosCopy>& copy) {
    copy->timer.reset();
    const auto generation = m_generation.lock();
    if (!generation || copy->retired) {
        forgetSos(id, copy);
        return;
    }
    const auto self = shared_from_this();
    generation->job([self, id, copy] { return writeSos(self, id, copy); });
}

void BitchatPublicTunnelOwner::forgetSos(const std::string& id, const std::shared_ptr<SosCopy>& copy) {
    const auto found = m_sosCopies.find(id);
    // As in forget, an entry that now belongs to a newer copy stays. Retiring gives the lease
    // back, or does nothing if that was done before.
    if (found != m_sosCopies.end() && found->second == copy) m_sosCopies.erase(found);
    copy->retire();
}

QCoro::Task<void> BitchatPublicTunnelOwner::writeSos(std::shared_ptr<BitchatPublicTunnelOwner> self, std::string id,
                                                     std::shared_ptr<SosCopy> copy) {
    std::exception_ptr failure;
    try {
        // The job holds owner and copy strongly, so their being alive proves nothing; the gate
        // asks whether they are still valid.
        const auto live = [self, copy] { return self->current() && copy->live(); };
        const auto anyOwned = [self, copy] {
            return std::any_of(copy->links.begin(), copy->links.end(),
                               [&self](const auto& link) { return self->owns(link); });
        };
        const auto generation = self->m_generation.lock();
        // The post is read again after the delay, so the text shows its state at writing and not
        // at the offer.
        const std::optional<AreaPost> post = copy->offer.currentSos ? copy->offer.currentSos() : std::nullopt;
        if (generation && post && live() && anyOwned()) {
            const BitchatSosTexts texts = generation->m_runtime.transport().sosTexts();
            const std::string text = bitchatSosCopyText(texts, *post, copy->offer.relayedFrame);
            const BitchatTextPlan plan = BitchatTextPlan::publicMessage(text);
            const std::int64_t base = generation->m_runtime.wallClockMilliseconds();
            const int hops = static_cast<int>(std::clamp<std::int64_t>(copy->offer.hopsLeft, 0, 7));
            std::vector<BitchatPreparedPublic> prepared;
            // A copy goes out whole or not at all: if one part cannot be prepared, complete turns
            // false and no part is written.
            bool complete = true;
            for (const BitchatTextPart& part : plan.parts()) {
                if (!live() || !anyOwned()) {
                    complete = false;
                    break;
                }
                const BitchatGate check = live;
                // Parts get rising stamps one millisecond apart: with a base of 7000, the first
                // three carry 7000, 7001 and 7002.
                const std::int64_t stamp = base + static_cast<std::int64_t>(prepared.size());
                try {
                    auto preparing = generation->m_channel->prepareSosMessage(part.text, check, hops, stamp);
                    prepared.push_back(co_await std::move(preparing));
                } catch (const StateError&) {
                    // A StateError while the copy is still live is a real failure. Otherwise it
                    // follows from the copy having ended, and the work stops quietly.
                    if (live()) throw;
                    complete = false;
                    break;
                }
            }
            if (complete && !prepared.empty()) {
                std::vector<SharedResult<void>> writes;
                for (const auto& link : copy->links) {
                    writes.push_back(SharedResult<void>::fromTask(writeSosLink(self, copy, link, prepared)));
                }
                for (const auto& running : writes) {
                    try {
                        co_await running;
                    } catch (...) {
                        if (!failure) failure = std::current_exception();
                    }
                }
            }
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // Reached on success, early end and error alike, so the lease is given back before a failure
    // is rethrown.
    self->forgetSos(id, copy);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatPublicTunnelOwner::writeSosLink(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                         std::shared_ptr<SosCopy> copy,
                                                         std::shared_ptr<BleBitchatLink> link,
                                                         std::vector<BitchatPreparedPublic> prepared) {
    const auto generation = self->m_generation.lock();
    if (!generation) co_return;
    const BitchatGate live = [self, copy] { return self->current() && copy->live(); };
    for (const BitchatPreparedPublic& message : prepared) {
        // Checked before each part, as the write of the part before it suspended. The message's
        // own scope must hold as well.
        if (!live() || !self->owns(link) || !message.scope || !message.scope->current()) co_return;
        BitchatWriteOptions options;
        options.capturedTargets = std::vector<std::shared_ptr<BleBitchatLink>>{link};
        options.priority = TransmissionPriority::emergency;
        // Only one device writes the copy: the first to win its claim.
        const std::weak_ptr<SosCopy> weakCopy = copy;
        // Asked just before a part is dispatched. The first dispatch makes the claim for the whole
        // copy, and later parts and links pass on the flag. If the claim is lost, retiring the
        // copy also stops the writes on the other links.
        options.beforeDispatch = [weakCopy] {
            const auto held = weakCopy.lock();
            if (!held || held->retired) return false;
            if (held->claimed) return true;
            if (held->offer.claimSosCopy && held->offer.claimSosCopy()) {
                held->claimed = true;
                return true;
            }
            held->retire();
            return false;
        };
        try {
            auto writing = generation->writeFrame(message.frame, live, std::move(options));
            co_await std::move(writing);
        } catch (const StateError&) {
            // An error after a won claim on a live copy is reported. If the claim was lost or the
            // copy ended, the refused write is expected and this link just stops.
            if (copy->live() && copy->claimed) throw;
            co_return;
        }
    }
}

}  // namespace ulvox::bitchat
