/*
 * Binds one persona generation to its Bluetooth links, to the radio side of the room and to the
 * public channel, for as long as the run and the persona both stay current. Arrivals go to the
 * receive path, and outgoing frames pass through writeFrame to the write path. Callbacks handed to
 * other parts hold weak pointers and ask current() again, while background jobs hold strong ones
 * and are listed in m_jobs. create() must be used to build it, maintain() repairs the room binding
 * and sweeps ended links, and close() first retires everything at once and then waits for links,
 * jobs and history.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_private_tunnel_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_tunnel_runtime.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvox_transport/bitchat/bitchat_presence.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_announcer.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_receive_path.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_voice_frame_budget.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_write_path.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::bitchat {

namespace {

// All tokens hold the same 0, so two of them can be told apart only by their address. A new token
// therefore differs from each one still held.
BitchatRouteToken freshToken() { return std::make_shared<const int>(0); }

// The co_return makes this a coroutine, so the error reaches whoever awaits the task instead of
// being thrown out of the callback that returns it.
QCoro::Task<std::int64_t> retiredVoiceBudget() {
    throw StateError(BitchatVoiceFrameBudget::kUnavailable);
    co_return 0;
}

QCoro::Task<void> retiredWrite() {
    throw StateError(BitchatWritePath::kNoLink);
    co_return;
}

// Answers for a generation that is gone: no keys, and a gate that reports the read as not current.
QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> noKeys() {
    co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return false; });
}

}  // namespace

// Only the ASCII letters a to z change, so "ab:0f" becomes "AB:0F" and an already canonical name
// stays as it is. Applying it twice does no harm, which linkKey relies on when open() passes it a
// canonical name.
std::string BitchatDiscoveryGeneration::canonicalDevice(const std::string& device) {
    // Scans may report an address in another case than its connection does.
    std::string canonical = device;
    for (char& c : canonical) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return canonical;
}

// The role is part of the key, so one device can have a central and a peripheral link side by
// side; keepOneLinkOfPair looks for exactly that.
std::string BitchatDiscoveryGeneration::linkKey(BleRole role, const std::string& device) {
    return std::string(bleRoleName(role)) + ":" + canonicalDevice(device);
}

// Construction has two steps because build() calls weak_from_this(), which yields nothing useful
// until a shared_ptr owns the object. If build() throws, the half-made generation is destroyed and
// the caller gets the error.
std::shared_ptr<BitchatDiscoveryGeneration> BitchatDiscoveryGeneration::create(
    std::shared_ptr<BitchatDiscoveryRun> run, std::shared_ptr<BitchatPersonaGeneration> generation,
    std::shared_ptr<BitchatPersona> persona, std::shared_ptr<const BitchatPersonaSnapshot> snapshot) {
    std::shared_ptr<BitchatDiscoveryGeneration> self(
        new BitchatDiscoveryGeneration(std::move(run), std::move(generation), std::move(persona), std::move(snapshot)));
    self->build();
    return self;
}

BitchatDiscoveryGeneration::BitchatDiscoveryGeneration(std::shared_ptr<BitchatDiscoveryRun> run,
                                                       std::shared_ptr<BitchatPersonaGeneration> generation,
                                                       std::shared_ptr<BitchatPersona> persona,
                                                       std::shared_ptr<const BitchatPersonaSnapshot> snapshot)
    : m_run(run),
      m_runtime(run->runtime()),
      m_transport(run->transport()),
      m_backend(run->backend()),
      m_generation(std::move(generation)),
      m_persona(std::move(persona)),
      m_snapshot(std::move(snapshot)),
      m_routeToken(freshToken()),
      m_receive(std::make_unique<BitchatReceivePath>(*this)),
      m_announcer(std::make_unique<BitchatAnnouncer>()),
      m_voiceBudget(std::make_unique<BitchatVoiceFrameBudget>()) {}

BitchatDiscoveryGeneration::~BitchatDiscoveryGeneration() = default;

void BitchatDiscoveryGeneration::build() {
    const auto run = m_run.lock();
    // The private side belongs to the run's persona scope and is looked up there, not made here. A
    // run that has already gone counts the same as a scope without a matching owner.
    m_privateOwner = run ? run->scope()->privateGeneration(m_generation) : nullptr;
    if (!m_privateOwner) throw StateError(kPrivateOwnerMissing);
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = weak_from_this();
    const auto isCurrent = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    const auto isVisible = [weak] {
        const auto self = weak.lock();
        return self && self->visible();
    };
    // The host is captured as a plain pointer, so it has to outlive the presence, the cache and
    // the assembler that keep these callbacks.
    BitchatRuntimeHost* runtime = &m_runtime;
    const ProtocolClockFunction clock = [runtime] { return runtime->transport().now(); };
    m_presence = std::make_unique<BitchatPresence>(isCurrent, clock, [runtime] {
        return runtime->transport().meshHasLinks();
    });
    m_cache = BitchatPublicCache::create(clock, isCurrent);
    m_channel = BitchatPublicChannel::create(
        isCurrent, isVisible,
        [weak](Bytes peerId) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
            const auto self = weak.lock();
            if (!self) return noKeys();
            return self->publicKeys(std::move(peerId));
        },
        m_snapshot, m_persona);
    // The history is tied to the account and to the peer id of this persona in hex, so another
    // persona of the same account gets a store with another id.
    m_history = std::make_shared<BitchatHistoryStore>(m_runtime.mode().account(), isCurrent, m_runtime.database(),
                                                      hexEncode(m_snapshot->peerId));
    attachRoom();
}

bool BitchatDiscoveryGeneration::runCurrent() {
    const auto run = m_run.lock();
    return run && run->current();
}

// A persona check that throws counts as a persona that has ended, so callers need not handle an
// error from a yes-or-no question.
bool BitchatDiscoveryGeneration::personaLive() {
    try {
        return m_generation->current();
    } catch (...) {
        return false;
    }
}

bool BitchatDiscoveryGeneration::current() {
    if (m_retired) return false;
    // The checks below call into other objects, which may ask this generation again before the
    // first answer is ready. Such a nested call gets false instead of recursing without end.
    if (m_checking) return false;
    m_checking = true;
    bool holds = false;
    try {
        holds = runCurrent() && personaLive();
    } catch (...) {
        holds = false;
    }
    m_checking = false;
    // Retirement is read a second time, since it can happen while the checks above run.
    return holds && !m_retired;
}

bool BitchatDiscoveryGeneration::visible() {
    if (!current()) return false;
    const auto run = m_run.lock();
    return run && run->visibilityHolds();
}

bool BitchatDiscoveryGeneration::ownsBinding() {
    try {
        return m_room && m_binding && m_room->ownsRadio(m_binding);
    } catch (...) {
        return false;
    }
}

// A link sits in m_links from the moment it is reserved, so being in the map is not enough: its
// opening must have finished without an error and it must still be current.
bool BitchatDiscoveryGeneration::usable(const std::shared_ptr<BleBitchatLink>& link) {
    if (!link) return false;
    const SharedResult<void> ready = link->whenReady();
    return ready.isFinished() && !ready.isFailed() && link->current();
}

std::vector<std::shared_ptr<BleBitchatLink>> BitchatDiscoveryGeneration::usableLinks() {
    std::vector<std::shared_ptr<BleBitchatLink>> links;
    for (const auto& entry : m_links) {
        if (usable(entry.second)) links.push_back(entry.second);
    }
    return links;
}

std::shared_ptr<BleBitchatLink> BitchatDiscoveryGeneration::link(const std::string& key) const {
    const auto found = m_links.find(key);
    return found == m_links.end() ? nullptr : found->second;
}

std::size_t BitchatDiscoveryGeneration::queuedArrivals() const { return m_receive->queued(); }

// Ties the generation to the runtime's present room, first from build() and later from maintain()
// when the room or the binding has changed. The old assembler, relay and tunnels belong to the
// previous binding, so they are stopped before a new one is made. The caller closes the old radio
// beforehand; this method does not wait for anything.
void BitchatDiscoveryGeneration::attachRoom() {
    const auto room = m_runtime.room();
    if (!room) throw StateError(kRoomMissing);
    if (m_assembler) m_assembler->close();
    if (m_relay) {
        m_relay->retire();
        m_relay.reset();
    }
    if (m_privateTunnel) m_privateTunnel->retire();
    if (m_publicTunnel) m_publicTunnel->retire();
    m_announcer->forgetRecognized();
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = weak_from_this();
    BitchatRoomRadioParts parts;
    parts.writable = [weak] {
        const auto self = weak.lock();
        return self && self->visible();
    };
    parts.channel = m_channel;
    parts.generationCurrent = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    parts.diagnostics = m_runtime.diagnostics();
    parts.privateKeys = [weak](Bytes peerId) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
        const auto self = weak.lock();
        if (!self) return noKeys();
        return self->m_privateOwner->publicKeys(std::move(peerId));
    };
    parts.history = m_history;
    parts.imagePreparer = m_runtime.imagePreparer();
    parts.snapshot = m_snapshot;
    parts.readVoiceFrameBytes = [weak]() -> QCoro::Task<std::int64_t> {
        const auto self = weak.lock();
        if (!self) return retiredVoiceBudget();
        // The token is read when the room asks, not when the radio is attached, so the question
        // concerns the route as it is at that moment.
        return self->readVoiceFrameBytes(self->m_routeToken);
    };
    parts.persona = m_persona;
    parts.voicePreparer = m_runtime.voicePreparer();
    parts.writePublic = [weak](BitchatFrame frame, std::function<bool()> live) -> QCoro::Task<void> {
        const auto self = weak.lock();
        // A write after the generation has gone fails visibly instead of counting as sent.
        if (!self) return retiredWrite();
        return self->writePublic(std::move(frame), std::move(live));
    };
    m_binding = room->attachRadio(std::move(parts));
    m_room = room;
    const std::shared_ptr<BitchatRoom> boundRoom = m_room;
    const std::shared_ptr<BitchatRoomRadio> boundRadio = m_binding;
    // Stricter than current(): it also pins the room and the binding of this attachment. After
    // maintain() has attached another room the generation may still be current, yet callbacks of
    // the old assembler see false and report nothing into the new binding.
    const auto alive = [weak, boundRoom, boundRadio] {
        const auto self = weak.lock();
        return self && self->current() && self->m_room == boundRoom && self->m_binding == boundRadio &&
               self->ownsBinding();
    };
    BitchatRuntimeHost* runtime = &m_runtime;
    m_assembler = std::make_unique<BitchatFragmentAssembler>(
        alive, [runtime] { return runtime->transport().now(); },
        [alive, runtime](int flags, std::size_t wireBytes, std::optional<std::size_t> decodedBytes) {
            if (!alive()) return;
            BitchatFragmentDetails details;
            details.fragmentFlags = flags;
            details.fragmentWireBytes = static_cast<std::int64_t>(wireBytes);
            if (decodedBytes) details.fragmentDecodedBytes = static_cast<std::int64_t>(*decodedBytes);
            runtime->diagnostics()->reject(BitchatIngressRejection::fragmentSyntax, details);
        },
        [alive, runtime](BitchatIngressRejection rejection) {
            if (alive()) runtime->diagnostics()->reject(rejection);
        });
    m_privateTunnel = std::make_shared<BitchatPrivateTunnelOwner>(shared_from_this(), m_room, m_binding);
    if (TimerFactory* timers = m_runtime.timers()) {
        m_publicTunnel = std::make_shared<BitchatPublicTunnelOwner>(shared_from_this(), m_room, m_binding, *timers);
    }
    refreshRelay();
}

// The relay is optional and is made only while the persona is visible, the binding is owned and
// the transport allows it. These can change at any time, so maintain() calls this on each round: a
// relay that ended is replaced in the same call if the conditions hold.
void BitchatDiscoveryGeneration::refreshRelay() {
    if (m_relay && !m_relay->current()) {
        m_relay->retire();
        m_relay.reset();
    }
    if (m_relay || !m_runtime.relayFactory()) return;
    if (visible() && ownsBinding() && m_runtime.transport().relayAllowed()) {
        m_relay = m_runtime.relayFactory()(shared_from_this(), m_room, m_binding);
    }
}

// Lets work that does not run through job() be waited for by close(). Each id needs a matching
// endPending(), or closeSteps() waits on its entry for good.
std::uint64_t BitchatDiscoveryGeneration::beginPending() {
    const std::uint64_t id = m_nextJob++;
    m_jobs.emplace(id, SharedResult<void>());
    return id;
}

void BitchatDiscoveryGeneration::endPending(std::uint64_t id) {
    const auto found = m_jobs.find(id);
    if (found == m_jobs.end()) return;
    // The result is copied and the entry erased before completing, because completion can wake a
    // waiter that reads or changes m_jobs. An unknown or already ended id is ignored.
    const SharedResult<void> done = found->second;
    m_jobs.erase(found);
    done.complete();
}

void BitchatDiscoveryGeneration::job(std::function<QCoro::Task<void>()> body) {
    const std::uint64_t id = m_nextJob++;
    // The entry must exist before the task starts: a body that does not suspend finishes inside
    // fromTask, and runJob then has to find its entry to remove it.
    m_jobs.emplace(id, SharedResult<void>());
    SharedResult<void>::fromTask(runJob(shared_from_this(), id, std::move(body)));
}

QCoro::Task<void> BitchatDiscoveryGeneration::runJob(std::shared_ptr<BitchatDiscoveryGeneration> self,
                                                     std::uint64_t id, std::function<QCoro::Task<void>()> body) {
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    const auto found = self->m_jobs.find(id);
    if (found != self->m_jobs.end()) {
        const SharedResult<void> done = found->second;
        self->m_jobs.erase(found);
        // The result completes even when the body failed, so a failed job does not break the wait
        // in closeSteps(). The failure itself goes to the runtime, and only while the generation
        // is current; afterwards it is dropped as part of the ending.
        done.complete();
    }
    if (failure && self->current()) self->m_runtime.fail(failure);
}

void BitchatDiscoveryGeneration::open(const std::string& seen, BleRole role) {
    const std::string device = canonicalDevice(seen);
    const std::string key = linkKey(role, device);
    // A link that is still opening or still closing keeps its key, so a second sighting of the
    // same device in the same role does nothing until that entry has gone.
    if (!current() || m_links.contains(key)) return;
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = weak_from_this();
    const BitchatGate owner = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    BitchatBleBackend* backend = &m_backend;
    auto openOperation = [backend, device, role, owner]() -> QCoro::Task<void> {
        if (role == BleRole::central) return backend->connectBitchat(device, owner);
        return backend->acceptBitchat(device, owner);
    };
    auto closeOperation = [backend, device, role]() -> QCoro::Task<void> {
        return backend->disconnectBitchat(device, role);
    };
    auto link = m_transport.reserveBitchatLink(owner, device, std::move(closeOperation), std::move(openOperation), role);
    if (!link) return;
    // Entered before the opening is awaited, which is what makes the check above hold off
    // duplicates.
    m_links.emplace(key, link);
    const auto self = shared_from_this();
    job([self, link] { return openSteps(self, link); });
}

QCoro::Task<void> BitchatDiscoveryGeneration::openSteps(std::shared_ptr<BitchatDiscoveryGeneration> self,
                                                        std::shared_ptr<BleBitchatLink> link) {
    std::exception_ptr failure;
    try {
        const SharedResult<void> ready = link->whenReady();
        co_await ready;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A link that did not open is dropped; the runtime goes on.
        if (self->current()) self->m_runtime.report(failure);
        const std::string key = linkKey(link->role(), link->device());
        const auto found = self->m_links.find(key);
        // The pointer is compared as well as the key, since another link may have taken the key
        // during the wait and must not be removed in its place.
        if (found != self->m_links.end() && found->second == link) self->m_links.erase(found);
        self->m_runtime.notify();
        co_return;
    }
    // The opening took time, so both sides are checked again. Presence learns of the link first,
    // then the private side is maintained, and the announcement goes out last.
    if (self->current() && link->current()) {
        self->m_presence->attach(link);
        co_await self->m_privateOwner->maintain();
        co_await self->announce();
    }
    self->m_runtime.notify();
}

void BitchatDiscoveryGeneration::disconnected(const std::string& device, BleRole role) {
    dropLink(linkKey(role, device));
}

void BitchatDiscoveryGeneration::keepOneLinkOfPair(const std::shared_ptr<BleBitchatLink>& link,
                                                   const BitchatFrame& frame, bool systemPeer) {
    // Only the neighbour's own announcement names it: a relayed one has
    // lost a hop.
    if (frame.ttl() != BitchatPublicChannel::kDefaultHops || !current()) return;
    const std::string device = canonicalDevice(link->device());
    // Both open: a link given up while it opens would fail its opening. A
    // later announcement over either settles the pair.
    const auto central = this->link(linkKey(BleRole::central, device));
    const auto peripheral = this->link(linkKey(BleRole::peripheral, device));
    if (!central || !peripheral || !central->connected() || !peripheral->connected()) return;
    // As the own mesh keeps the link of the lower mesh id, the connection
    // whose central has the lower persona id stays; both sides compute it.
    // A foreign Bitchat device follows rules of its own: the own central
    // link stays, and its central on the own peripheral is let go.
    const ByteView remote = frame.sender();
    const Bytes& own = m_snapshot->peerId;
    // Example: with own id 01.. and remote id 02.., this side keeps its central link and drops its
    // peripheral one. The neighbour compares 02.. with 01.., gets false and drops its central
    // link, which is the other end of the same connection. Exactly one connection is left.
    const bool ownCentral =
        !systemPeer || std::lexicographical_compare(own.begin(), own.end(), remote.begin(), remote.end());
    dropLink(linkKey(ownCentral ? BleRole::peripheral : BleRole::central, device));
    m_runtime.notify();
}

// Stops the link at once and leaves its closing to a job. The entry stays in m_links until that
// job ends, so the same device cannot be opened again in this role before the old link is closed.
void BitchatDiscoveryGeneration::dropLink(const std::string& key) {
    const auto link = this->link(key);
    if (!link) return;
    link->retire();
    // The link is retired first so that it no longer counts here. When no usable link is left the
    // route has ended, and a new token sets later routes apart from it.
    if (usableLinks().empty()) m_routeToken = freshToken();
    m_presence->detach(link);
    const auto self = shared_from_this();
    job([self, link, key]() -> QCoro::Task<void> {
        // The captures of a lambda coroutine live in the closure, not in the coroutine frame.
        // Passing them as parameters copies them into the frame, so they last across the wait
        // whatever happens to the closure.
        return [](std::shared_ptr<BitchatDiscoveryGeneration> generation, std::shared_ptr<BleBitchatLink> gone,
                  std::string goneKey) -> QCoro::Task<void> {
            const SharedResult<void> closing = gone->close();
            co_await closing;
            const auto found = generation->m_links.find(goneKey);
            if (found != generation->m_links.end() && found->second == gone) generation->m_links.erase(found);
            generation->m_announcer->forget(gone);
            generation->m_runtime.notify();
        }(self, link, key);
    });
}

void BitchatDiscoveryGeneration::receive(const BleEvent& event) { m_receive->receive(event); }

QCoro::Task<void> BitchatDiscoveryGeneration::announce() { return BitchatAnnouncer::announce(shared_from_this()); }

QCoro::Task<std::int64_t> BitchatDiscoveryGeneration::readVoiceFrameBytes(BitchatRouteToken token) {
    const SharedResult<int> result = BitchatVoiceFrameBudget::read(shared_from_this(), std::move(token));
    return [](SharedResult<int> read) -> QCoro::Task<std::int64_t> { co_return co_await read; }(result);
}

QCoro::Task<void> BitchatDiscoveryGeneration::writeFrame(BitchatFrame frame, BitchatGate purpose,
                                                         BitchatWriteOptions options) {
    return BitchatWritePath::write(shared_from_this(), std::move(frame), std::move(purpose), std::move(options));
}

QCoro::Task<void> BitchatDiscoveryGeneration::writePublic(BitchatFrame frame, BitchatGate purpose) {
    return writeFrame(std::move(frame), std::move(purpose), BitchatWriteOptions{});
}

// Asks the private owner first and turns to the public cache only when that gives no keys. The
// local strong reference keeps the generation alive across the wait.
QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> BitchatDiscoveryGeneration::publicKeys(Bytes peerId) {
    const auto self = shared_from_this();
    const std::shared_ptr<BitchatPublicKeyRead> first = co_await self->m_privateOwner->publicKeys(peerId);
    std::shared_ptr<BitchatPublicKeyRead> cached;
    std::shared_ptr<BitchatPublicKeys> keys = first ? first->keys() : nullptr;
    if (!keys) {
        cached = self->m_cache->lookup(peerId);
        keys = cached ? cached->keys() : nullptr;
    }
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = self;
    // The first read must stay current even when the keys came from the cache, because the cache
    // was used only on the strength of its empty answer. If the private owner's answer lapses,
    // this read lapses with it and the caller has to ask again.
    co_return std::make_shared<BitchatPublicKeyRead>(keys, [weak, first, cached] {
        const auto generation = weak.lock();
        return generation && generation->current() && first && first->current() && (!cached || cached->current());
    });
}

QCoro::Task<void> BitchatDiscoveryGeneration::maintain() {
    return [](std::shared_ptr<BitchatDiscoveryGeneration> self) -> QCoro::Task<void> {
        if (!self->current()) co_return;
        // Either the runtime has another room, or the same room no longer accepts this binding;
        // both call for a new attachment.
        if (self->m_room != self->m_runtime.room() || !self->ownsBinding()) {
            if (self->m_room && self->m_binding) {
                const SharedResult<void> closing = self->m_room->closeRadio(self->m_binding);
                co_await closing;
            }
            // The room can vanish while the old radio closes, and attachRoom() throws without one.
            // Returning leaves the attachment to a later round.
            if (!self->current() || !self->m_runtime.room()) co_return;
            self->attachRoom();
            self->m_runtime.notify();
        }
        self->m_assembler->prune();
        self->refreshRelay();
        self->m_cache->maintain();
        // A copy, because the waits in the loop let other work add or erase links, which could
        // invalidate an iterator into the live map.
        const auto links = self->m_links;
        for (const auto& [key, link] : links) {
            if (link->current()) continue;
            self->m_presence->detach(link);
            const SharedResult<void> closing = link->close();
            co_await closing;
            const auto found = self->m_links.find(key);
            if (found != self->m_links.end() && found->second == link) self->m_links.erase(found);
        }
        co_await self->announce();
    }(shared_from_this());
}

void BitchatDiscoveryGeneration::retire() {
    // Set before anything else, so that whatever the steps below wake already finds current()
    // false and starts no new work. A retried close runs this method again, so each step has to
    // bear being repeated.
    m_retired = true;
    if (m_relay) m_relay->retire();
    if (m_privateTunnel) m_privateTunnel->retire();
    if (m_publicTunnel) m_publicTunnel->retire();
    m_receive->clear();
    if (m_room && m_binding) m_room->retireRadio(m_binding);
    m_presence->retire();
    m_cache->retire();
    if (m_assembler) m_assembler->close();
    // A retired link may wake work that changes the map.
    const auto links = m_links;
    for (const auto& entry : links) entry.second->retire();
}

SharedResult<void> BitchatDiscoveryGeneration::close(bool retry) {
    // Callers share one result. After a failed close, close(false) returns that same failed
    // result, while close(true) starts a new attempt.
    if (m_closed && !(retry && m_closeFailed)) return *m_closed;
    SharedResult<void> result;
    m_closed = result;
    // Reset before the work starts, so a second retry made while this attempt runs joins it
    // instead of starting another.
    m_closeFailed = false;
    retire();
    SharedResult<void>::fromTask(closeSteps(shared_from_this(), retry, result));
    return result;
}

// Closes from the outside in: the room's radio, the channel, the links, the remaining jobs and
// then the history. An error at one step skips the rest and fails the result, and a retry starts
// again from the first step.
QCoro::Task<void> BitchatDiscoveryGeneration::closeSteps(std::shared_ptr<BitchatDiscoveryGeneration> self,
                                                         bool retry, SharedResult<void> result) {
    try {
        if (self->m_room && self->m_binding) {
            const SharedResult<void> radio = self->m_room->closeRadio(self->m_binding);
            co_await radio;
        }
        const SharedResult<void> channel = self->m_channel->close();
        co_await channel;
        const auto links = self->m_links;
        for (const auto& entry : links) {
            const SharedResult<void> closing = retry ? entry.second->retryClose() : entry.second->close();
            co_await closing;
        }
        // A job that finishes may have started another, so the map is read again until it is
        // empty. The results are copied first, since ending jobs erase their entries. A job must
        // not await this generation's close(), because each would then wait for the other.
        while (!self->m_jobs.empty()) {
            std::vector<SharedResult<void>> jobs;
            for (const auto& entry : self->m_jobs) jobs.push_back(entry.second);
            for (const auto& running : jobs) co_await running;
        }
        // Closed only once no listed job is left that could still use it.
        const SharedResult<void> history = self->m_history->close();
        co_await history;
        // Reached only when everything above succeeded. After a failure the links stay in the map,
        // so that a retry can call retryClose() on them.
        self->m_links.clear();
        self->m_announcer->clear();
        result.complete();
    } catch (...) {
        self->m_closeFailed = true;
        result.fail(std::current_exception());
    }
}

}  // namespace ulvox::bitchat
