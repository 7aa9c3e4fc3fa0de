/*
 * Ties one discovery run to the radio: Bluetooth events and link changes come in, pass the run's
 * checks and go on to the discovery generation that belongs to the persona cycle's active
 * generation. That generation is created on demand by maintain, so events arriving earlier are
 * dropped. Two bounded sets remember devices whose Bitchat link has to wait for the own mesh
 * connection it shares. The checks are not passive: the first one that fails retires the run and
 * its generations. Closing retires first, then closes the generations one by one and stops the
 * peripheral last.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"

#include <algorithm>
#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::bitchat {

namespace {

// Both sides are lowered first, so a service identifier matches whichever case the radio reports
// it in.
bool advertises(const BleEvent& event, const char* service) {
    const std::string wanted = bleLowerCase(service);
    return std::any_of(event.services().begin(), event.services().end(),
                       [&wanted](const std::string& advertised) { return bleLowerCase(advertised) == wanted; });
}

}  // namespace

// Signals are connected after construction because their handlers need a weak pointer to the
// finished run. A strong one would let the connections keep the run alive, and its destructor,
// which disconnects them, would not run.
std::shared_ptr<BitchatDiscoveryRun> BitchatDiscoveryRun::create(BitchatRuntimeHost& runtime,
                                                                 BleMeshTransport& transport,
                                                                 std::shared_ptr<BitchatPersonaScope> scope) {
    BitchatBleBackend* backend = transport.backend().bitchat();
    if (backend == nullptr) throw StateError("Original Bitchat backend unavailable");
    std::shared_ptr<BitchatDiscoveryRun> run(new BitchatDiscoveryRun(runtime, transport, std::move(scope), *backend));
    const std::weak_ptr<BitchatDiscoveryRun> weak = run;
    run->m_events = QObject::connect(&backend->events(), &BleEventStream::received, [weak](const BleEvent& event) {
        if (const auto self = weak.lock()) self->event(event);
    });
    // An own link that turns ready may carry a Bitchat link beside it; the
    // check runs on a later turn, outside the transport's own step.
    run->m_linkChanges = QObject::connect(
        &transport, &BleMeshTransport::changes, &transport,
        [weak] {
            // A queued call can be delivered after the run is gone, so the pointer is locked at
            // delivery and not when the signal is sent.
            if (const auto self = weak.lock()) self->rideOwnLinks();
        },
        Qt::QueuedConnection);
    return run;
}

BitchatDiscoveryRun::BitchatDiscoveryRun(BitchatRuntimeHost& runtime, BleMeshTransport& transport,
                                         std::shared_ptr<BitchatPersonaScope> scope, BitchatBleBackend& backend)
    : m_runtime(runtime),
      m_transport(transport),
      m_scope(std::move(scope)),
      m_backend(backend),
      m_readCapture(runtime.mode().captureRead()),
      m_visibilityCapture(runtime.mode().captureVisibility()) {}

BitchatDiscoveryRun::~BitchatDiscoveryRun() {
    QObject::disconnect(m_events);
    QObject::disconnect(m_linkChanges);
}

// Asking has a side effect: a check that fails retires the run. The conditions call into other
// objects, which may ask again before the first answer is known; m_checking detects that nested
// call, which retires the run and answers false.
bool BitchatDiscoveryRun::current() {
    if (m_retired) return false;
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool holds = false;
    try {
        holds = m_runtime.current() && m_scope->current() && m_transport.isStarted() && !m_transport.isDisposed() &&
                m_transport.radioReady() && m_readCapture();
    } catch (...) {
        // A condition that throws counts as not met. Catching it here also lets m_checking be
        // cleared; left set, it would make the next call look nested.
        holds = false;
    }
    m_checking = false;
    // m_retired is read again because a nested call may have retired the run while the conditions
    // themselves all held.
    if (!holds || m_retired) {
        retire();
        return false;
    }
    return true;
}

// Unlike current(), a false or throwing capture does not retire the run; it just counts as not
// visible.
bool BitchatDiscoveryRun::visibilityHolds() {
    try {
        return m_visibilityCapture();
    } catch (...) {
        return false;
    }
}

std::shared_ptr<BitchatPersonaCycle> BitchatDiscoveryRun::cycle() const { return m_scope->cycle(); }

// Entries match by pointer identity. Null tells maintainSteps that this persona generation still
// needs its network.
std::shared_ptr<BitchatDiscoveryGeneration> BitchatDiscoveryRun::generationOf(
    const std::shared_ptr<BitchatPersonaGeneration>& generation) const {
    for (const auto& [persona, network] : m_generations) {
        if (persona == generation) return network;
    }
    return nullptr;
}

std::shared_ptr<BitchatDiscoveryGeneration> BitchatDiscoveryRun::activeGeneration() {
    const auto active = m_scope->cycle()->active();
    return active ? generationOf(active) : nullptr;
}

// Both halves must match, so a late call about a replaced network leaves the newer entry of the
// same persona generation in place. The entry is removed without being closed.
void BitchatDiscoveryRun::forget(const std::shared_ptr<BitchatPersonaGeneration>& generation,
                                 const std::shared_ptr<BitchatDiscoveryGeneration>& network) {
    std::erase_if(m_generations,
                  [&](const Entry& entry) { return entry.first == generation && entry.second == network; });
}

bool BitchatDiscoveryRun::ready() {
    if (!current()) return false;
    const auto generation = activeGeneration();
    return generation && generation->current();
}

// Needs a current run and a network for the active persona, but does not ask whether that network
// is itself current, as ready() does.
std::vector<BitchatPerson> BitchatDiscoveryRun::people() {
    if (!current()) return {};
    const auto generation = activeGeneration();
    if (!generation) return {};
    return generation->presence().people();
}

std::optional<BitchatPerson> BitchatDiscoveryRun::person(const std::string& peer) {
    if (!current()) return std::nullopt;
    const auto generation = activeGeneration();
    if (!generation) return std::nullopt;
    return generation->presence().person(peer);
}

// All three flags count, since a link may still be listed and marked ready while it is closing or
// removed.
bool BitchatDiscoveryRun::ownLinkReady(const std::string& device, BleRole role) const {
    const auto own = m_transport.link(blePhysicalKey(role, BitchatDiscoveryGeneration::canonicalDevice(device)));
    return own && own->ready && !own->closing && !own->removed;
}

// Centrals stay remembered after opening, so open is called again for them on later link changes
// while their own link is ready. Waiting peripherals leave their set once a link exists.
void BitchatDiscoveryRun::rideOwnLinks() {
    if (!current()) return;
    const auto generation = activeGeneration();
    if (!generation || !generation->current()) return;
    const std::vector<std::string> centrals(m_bothServices.begin(), m_bothServices.end());
    for (const auto& device : centrals) {
        if (ownLinkReady(device, BleRole::central)) generation->open(device, BleRole::central);
    }
    // The loop erases from m_waitingPeripherals, which would invalidate the iterator if it walked
    // the set itself.
    const std::vector<std::string> peripherals(m_waitingPeripherals.begin(), m_waitingPeripherals.end());
    for (const auto& device : peripherals) {
        if (!ownLinkReady(device, BleRole::peripheral)) continue;
        generation->open(device, BleRole::peripheral);
        // An open that produced no link keeps its entry, so the next link change tries again.
        if (generation->link(BitchatDiscoveryGeneration::linkKey(BleRole::peripheral, device))) {
            m_waitingPeripherals.erase(device);
        }
    }
}

// A full set gives up its lowest name, not its oldest, because std::set is sorted. With a limit of
// 2 and A and B stored, adding C drops A, while adding B again drops nothing.
void BitchatDiscoveryRun::rememberBounded(std::set<std::string>& devices, const std::string& device) {
    if (!devices.contains(device) && devices.size() >= kRememberedDevices) devices.erase(devices.begin());
    devices.insert(device);
}

void BitchatDiscoveryRun::ownEvent(const BleEvent& event, BitchatDiscoveryGeneration& generation) {
    const std::string device = BitchatDiscoveryGeneration::canonicalDevice(event.device());
    switch (event.type()) {
        case BleEventType::discovered:
            // A device of this system serving both services: the own mesh
            // connects to it, and the Bitchat link shares that connection
            // once it is ready, from the side that is its central.
            if (!advertises(event, ble_gatt::kBitchatService)) {
                // The latest advertisement decides: without the Bitchat service the device is
                // forgotten, and rideOwnLinks stops opening it. A link already open is not touched
                // here.
                m_bothServices.erase(device);
                break;
            }
            rememberBounded(m_bothServices, device);
            // The own link may have become ready before this discovery, and then no further link
            // change need follow to trigger the opening.
            if (ownLinkReady(device, BleRole::central)) generation.open(device, BleRole::central);
            break;
        default:
            break;
    }
}

void BitchatDiscoveryRun::event(const BleEvent& event) {
    if (!current()) return;
    const auto generation = activeGeneration();
    if (!generation || !generation->current()) return;
    if (event.protocol() != BleProtocol::bitchat) {
        ownEvent(event, *generation);
        return;
    }
    switch (event.type()) {
        case BleEventType::discovered:
            // A device that also serves the own mesh is the own mesh's to
            // connect to; its Bitchat link rides on that connection.
            if (!advertises(event, ble_gatt::kOwnService) && advertises(event, ble_gatt::kBitchatService)) {
                generation->open(event.device(), BleRole::central);
            }
            break;
        case BleEventType::ready:
            // Central links are opened from discovery; a ready peripheral
            // link is a foreign central on the own Bitchat peripheral.
            if (event.role() == BleRole::peripheral) {
                generation->open(event.device(), BleRole::peripheral);
                // A device of this system subscribes to Bitchat once its
                // own link is ready as central, which may be before this
                // side's own link is: it is opened once that one is.
                const std::string device = BitchatDiscoveryGeneration::canonicalDevice(event.device());
                // Waiting makes sense just when the open gave no link and the own mesh has a link
                // to the same device, ready or not. A foreign central without one is not
                // remembered.
                if (!generation->link(BitchatDiscoveryGeneration::linkKey(BleRole::peripheral, device)) &&
                    m_transport.link(blePhysicalKey(BleRole::peripheral, device))) {
                    rememberBounded(m_waitingPeripherals, device);
                }
            }
            break;
        case BleEventType::disconnected:
            if (event.role() == BleRole::peripheral) {
                // Without this, an own link turning ready later would open a Bitchat link for a
                // central that has already left.
                m_waitingPeripherals.erase(BitchatDiscoveryGeneration::canonicalDevice(event.device()));
            }
            generation->disconnected(event.device(), event.role());
            break;
        case BleEventType::data:
            generation->receive(event);
            break;
        case BleEventType::availability:
            break;
    }
}

// The static coroutine takes the shared pointer by value, so its frame keeps the run alive across
// every suspension.
QCoro::Task<void> BitchatDiscoveryRun::maintain() { return maintainSteps(shared_from_this()); }

QCoro::Task<void> BitchatDiscoveryRun::maintainSteps(std::shared_ptr<BitchatDiscoveryRun> self) {
    if (!self->current()) co_return;
    self->m_transport.setBitchatDiscovery(true);
    const auto active = self->m_scope->cycle()->active();
    if (!active) co_return;
    auto generation = self->generationOf(active);
    if (!generation) {
        const auto snapshot = active->snapshot();
        // No snapshot yet ends this pass quietly and a later maintain tries again, whereas a
        // snapshot without its persona is an error.
        if (!snapshot) co_return;
        const auto persona = self->m_scope->personaOf(snapshot);
        if (!persona) throw StateError(BitchatPersonaScope::kPersonaMissing);
        generation = BitchatDiscoveryGeneration::create(self, active, persona, snapshot);
        // There is no suspension between the lookup and this insertion, so an overlapping maintain
        // finds the entry and does not create a second network.
        self->m_generations.emplace_back(active, generation);
        self->m_scope->prunePersonas(persona);
    }
    if (!self->m_peripheralStarted && self->visibilityHolds()) {
        // Set before the await, so that an overlapping maintain does not start the peripheral
        // twice. While the run is not visible the flag stays false and later passes ask again.
        self->m_peripheralStarted = true;
        const std::weak_ptr<BitchatDiscoveryRun> weak = self;
        co_await self->m_backend.startBitchatPeripheral([weak] {
            const auto run = weak.lock();
            return run && run->current() && run->visibilityHolds();
        });
    }
    // The start may have suspended for a while, so the run and the persona generation are checked
    // again before going on.
    if (self->current() && active->current()) co_await generation->maintain();
}

void BitchatDiscoveryRun::retire() {
    const bool first = !m_retired;
    // Set before the generations are told, so a call to current() from their retirement returns
    // false at once instead of running the checks.
    m_retired = true;
    // Retiring wakes work that may drain a generation out of the list.
    const std::vector<Entry> generations = m_generations;
    for (const auto& entry : generations) entry.second->retire();
    // Last: the transport reports the change to the runtime at once.
    if (first) m_transport.setBitchatDiscovery(false);
}

SharedResult<void> BitchatDiscoveryRun::close(bool retry) {
    // Callers share one result. After a failed close, close() returns that same failure and
    // close(true) starts over; while a close is still running, close(true) joins it, as
    // m_closeFailed is set at the end.
    if (m_closed && !(retry && m_closeFailed)) return *m_closed;
    SharedResult<void> result;
    m_closed = result;
    m_closeFailed = false;
    retire();
    SharedResult<void>::fromTask(closeSteps(shared_from_this(), retry, result));
    return result;
}

// A failing step does not stop the later ones: each generation and the peripheral still get their
// close, and the first exception is the one reported.
QCoro::Task<void> BitchatDiscoveryRun::closeSteps(std::shared_ptr<BitchatDiscoveryRun> self, bool retry,
                                                  SharedResult<void> result) {
    QObject::disconnect(self->m_events);
    std::exception_ptr failure;
    // Copied because forget can remove entries while a close is awaited.
    const std::vector<Entry> generations = self->m_generations;
    for (const auto& entry : generations) {
        try {
            const SharedResult<void> closing = entry.second->close(retry);
            co_await closing;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    try {
        co_await self->m_backend.stopBitchatPeripheral(retry);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) {
        // Set before the result fails, since a waiter may resume at once and call close(true),
        // which would otherwise get the old result back.
        self->m_closeFailed = true;
        result.fail(failure);
    } else {
        result.complete();
    }
}

}  // namespace ulvox::bitchat
