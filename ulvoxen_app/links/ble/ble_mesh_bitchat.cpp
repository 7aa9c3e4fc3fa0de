// The Bluetooth mesh transport's side of the Bitchat links: reservations
// within the shared link budget, the write-priority listeners, the choice of
// Bitchat links that give way to own links, and the radio's retirement.
#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_send_queue.h"

namespace ulvox {

namespace {

// The queue of every peripheral-role writer when the platform gives all
// peripheral writes one queue.
constexpr const char* kBitchatSharedPeripheralQueue = "peripheral";

}  // namespace

std::shared_ptr<BleBitchatLink> BleMeshTransport::reserveBitchatLink(std::function<bool()> current,
                                                                     std::string device,
                                                                     std::function<QCoro::Task<void>()> release,
                                                                     std::function<QCoro::Task<void>()> open,
                                                                     BleRole role) {
    if (device.empty()) throw ArgumentError("Invalid argument: device");
    if (m_disposed || !m_started || !m_radioReady || m_bitchatPreemptions > 0) return nullptr;
    if (role == BleRole::central) {
        const auto found = m_foreignBackoffs.find(device);
        if (found != m_foreignBackoffs.end() && found->second.after > now()) return nullptr;
    } else if (!m_capabilities || !m_capabilities->supportsPeripheral) {
        return nullptr;
    }
    const auto connects = m_connectAttempts.size();
    if (linkCount() + connects + m_bitchatLinks.size() >= kReadyLimit) return nullptr;
    if (m_links.size() + connects + m_bitchatLinks.size() >= kLinkLimit) return nullptr;
    for (const auto side : {BleRole::central, BleRole::peripheral}) {
        const auto key = blePhysicalKey(side, device);
        if (m_disconnects.contains(key)) return nullptr;
        // A device of this system that serves both services shares the own
        // link's one connection: the Bitchat link rides on a ready own link
        // of the same role and takes no connection of its own. Any other
        // own link on the device (greeting, closing, or the other role)
        // keeps the device the own mesh's alone.
        if (const auto own = m_links.find(key); own != m_links.end()) {
            const auto& link = own->second;
            if (side != role || !link->ready || link->closing || link->removed) return nullptr;
        }
        // Two devices of this system that each took the other for a Bitchat
        // advertiser both connect as central: the other's central on the
        // own peripheral is taken beside the own central link, so that the
        // two hear each other and keep one (the runtime decides which). No
        // second connection is ever opened to a device already linked.
        const bool besideOwnCentral = role == BleRole::peripheral && side == BleRole::central;
        for (const auto& [bitchatKey, link] : m_bitchatLinks) {
            if (bitchatKey == key && !besideOwnCentral) return nullptr;
        }
    }
    if (m_connectAttempts.contains(device)) return nullptr;
    auto link = std::make_shared<BleBitchatLink>(*this, std::move(current), device, std::move(release),
                                                 std::move(open), role);
    link->m_writes = openBitchatWriter(device, role);
    m_bitchatLinks.emplace_back(link->physicalKey(), link);
    link->start();
    return link;
}

std::shared_ptr<BitchatWriteScope> BleMeshTransport::openBitchatWriter(const std::string& device, BleRole role) {
    const bool shared =
        role == BleRole::peripheral && (!m_capabilities || m_capabilities->sharesPeripheralQueue);
    const std::string key = shared ? kBitchatSharedPeripheralQueue : blePhysicalKey(role, device);
    auto found = m_bitchatQueues.find(key);
    if (found == m_bitchatQueues.end()) {
        auto queue = std::make_shared<BitchatSendQueue>(*this, [this, key](BitchatSendQueue& closed) {
            const auto entry = m_bitchatQueues.find(key);
            if (entry != m_bitchatQueues.end() && entry->second.get() == &closed) m_bitchatQueues.erase(entry);
        });
        found = m_bitchatQueues.emplace(key, std::move(queue)).first;
    }
    return found->second->open();
}

void BleMeshTransport::setBitchatDiscovery(bool on) {
    if (m_disposed || on == m_bitchatDiscovery) return;
    applyScheduleChange(
        [this, on] {
            m_bitchatDiscovery = on;
            m_backend.setBitchatDiscovery(on);
        },
        true);
}

std::uint64_t BleMeshTransport::addWritePriorityListener(std::function<void()> listener) {
    const auto id = m_nextListener++;
    m_writePriorityListeners.emplace(id, std::move(listener));
    return id;
}

void BleMeshTransport::removeWritePriorityListener(std::uint64_t id) { m_writePriorityListeners.erase(id); }

bool BleMeshTransport::hasPendingUlvoxWrites() const {
    return std::any_of(m_links.begin(), m_links.end(),
                       [](const auto& entry) { return entry.second->queue->hasPending(); });
}

// Every Bitchat link on `device` first; then, while the budget is full,
// links that lead to devices of this messenger (reachable over the own mesh
// anyway), then the others, each in the order they were reserved.
std::vector<std::shared_ptr<BleBitchatLink>> BleMeshTransport::bitchatPreemptionsFor(
    std::optional<std::size_t> attached, std::optional<std::string> device, std::optional<std::size_t> pending) const {
    std::vector<std::shared_ptr<BleBitchatLink>> answer;
    for (const auto& [key, link] : m_bitchatLinks) {
        if (device && link->device() == *device) answer.push_back(link);
    }
    const auto full = [&] {
        const auto left = m_bitchatLinks.size() - answer.size();
        return (attached && left + *attached >= kReadyLimit) || (pending && left + *pending >= kLinkLimit);
    };
    for (const bool ownFirst : {true, false}) {
        for (const auto& [key, link] : m_bitchatLinks) {
            if (ownFirst && link->ownPeer() != true) continue;
            if (!full()) return answer;
            if (std::find(answer.begin(), answer.end(), link) == answer.end()) answer.push_back(link);
        }
    }
    return answer;
}

QCoro::Task<void> BleMeshTransport::closeBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> links, bool retry) {
    for (const auto& link : links) link->retire();
    std::vector<SharedResult<void>> closes;
    closes.reserve(links.size());
    for (const auto& link : links) closes.push_back(retry ? link->retryClose() : link->close());
    std::exception_ptr first;
    for (auto& close : closes) {
        try {
            co_await close;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void BleMeshTransport::retireBitchatRadio() {
    ++m_radioGeneration;
    const bool wasReady = m_radioReady;
    m_radioReady = false;
    // The radio is no longer ready: the field test's attempts end with it.
    if (wasReady) retireFieldRun();
    if (!wasReady || m_bitchatLinks.empty()) return;
    std::vector<std::shared_ptr<BleBitchatLink>> links;
    for (const auto& [key, link] : m_bitchatLinks) links.push_back(link);
    m_tasks.start(
        [this, links]() -> QCoro::Task<void> {
            try {
                {
                    auto awaited = closeBitchatLinks(links, false);
                    co_await awaited;
                }
            } catch (...) {
                reportError(std::current_exception());
            }
        },
        "Bitchat radio retirement");
}

}  // namespace ulvox
