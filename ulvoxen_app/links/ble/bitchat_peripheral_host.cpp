// The Bitchat peripheral host and its clients.
#include "ulvoxen_app/links/ble/bitchat_peripheral_host.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/links/ble/ble_own_peripheral.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

namespace {

constexpr std::size_t kHostMaximumWrite = 512;
// Used when the radio knows no length for the device: 20 bytes is what a notification carries at
// the default ATT MTU of 23, less 3 bytes of header.
constexpr int kHostDefaultNotifyLength = 20;

// An empty predicate and one that throws both count as an owner that no longer wants the link.
bool hostOwnerWants(const BleOwnerPredicate& owner) {
    try {
        return owner && owner();
    } catch (...) {
        qCDebug(lcBluetooth) << "Bitchat owner predicate failed:"
                             << describeException(std::current_exception()).c_str();
        return false;
    }
}

}  // namespace

// Counts a send or a length read of a client while it runs.
class BitchatPeripheralClient::Operation {
public:
    // The shared pointer keeps the client alive until the operation ends, even if the host drops
    // it from its map meanwhile.
    explicit Operation(BitchatPeripheralClient& client) : m_client(client.shared_from_this()) {
        ++m_client->m_operations;
    }
    ~Operation() {
        // Only the last operation wakes a waiting close: with two sends running, the first to end
        // leaves the count at 1 and the second completes m_idle. The exchange empties m_idle
        // before completing it, so a resumed waiter can set up a new one.
        if (--m_client->m_operations == 0 && m_client->m_idle) {
            std::exchange(m_client->m_idle, std::nullopt)->complete();
        }
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    std::shared_ptr<BitchatPeripheralClient> m_client;
};

// The host's map owns its clients, so the link back is weak to avoid a cycle. The life flag is
// taken now, so that later checks of it need no host.
BitchatPeripheralClient::BitchatPeripheralClient(const std::shared_ptr<BitchatPeripheralHost>& host, std::string device,
                                                 std::shared_ptr<const int> subscription, BleOwnerPredicate current)
    : m_host(host),
      m_life(host->m_context.core.life()),
      m_device(std::move(device)),
      m_subscription(std::move(subscription)),
      m_current(std::move(current)) {}

bool BitchatPeripheralClient::current() {
    if (m_retired || m_checking) return false;
    const auto host = m_host.lock();
    if (!host || !*m_life) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    // Compares identities, not just the device: a central that left and subscribed again has a new
    // subscription pointer, so a client accepted for the earlier subscription is no longer
    // current.
    const auto held = [this, &host] {
        const auto client = host->m_clients.find(m_device);
        const auto subscription = host->m_subscribers.find(m_device);
        return client != host->m_clients.end() && client->second.get() == this &&
               subscription != host->m_subscribers.end() && subscription->second == m_subscription;
    };
    bool wanted = false;
    try {
        // The owner's predicate can run code that retires this client, ends the subscription or
        // changes the host, so everything is tested again after it.
        wanted = held() && host->current() && hostOwnerWants(m_current) && !m_retired && host->current() && held();
    } catch (...) {
        qCDebug(lcBluetooth) << "Bitchat client check failed:" << describeException(std::current_exception()).c_str();
    }
    m_checking = false;
    if (!wanted) m_retired = true;
    return wanted;
}

// Passes only with a native client token, so a send or length read before the claim is answered
// throws as well.
void BitchatPeripheralClient::check() {
    if (!current() || !m_client) throw StateError(kOriginalForeignClientRetired);
}

// The first call runs the claim and settles m_claimed; later calls only wait for that outcome, so
// the native side gets one claim per client.
QCoro::Task<void> BitchatPeripheralClient::claim() {
    if (m_claimStarted) {
        const SharedResult<void> claimed = m_claimed;
        co_await claimed;
        co_return;
    }
    m_claimStarted = true;
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await claimSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_claimed.complete();
        co_return;
    }
    // Retired before the failure is passed on, so that whoever it wakes already finds the client
    // unusable.
    m_retired = true;
    m_claimed.fail(failure);
    std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatPeripheralClient::claimSteps() {
    const auto life = m_life;
    if (!current()) throw StateError(kOriginalForeignClientRetired);
    // Set before sending: if the answer is lost or malformed, closeSteps still knows that the
    // native side may hold a claim.
    m_claimSent = true;
    // The host pointer is not tested because current() has just found the host alive and nothing
    // is awaited in between.
    auto& service = m_host.lock()->service();
    const SharedResult<Value> claiming =
        service.request("claimPeripheral", ValueMap{{"token", service.token()}, {"device", m_device}});
    const Value answer = co_await claiming;
    bleRequireAlive(life);
    const auto* client = answer.text();
    if (client == nullptr || !isToken(*client)) throw FormatError(kInvalidOriginalPeripheralClaim);
    // Stored before the check, so that a client retired during the wait can still be closed by its
    // token on the native side.
    m_client = *client;
    check();
}

// Brings the radio's value into 20 to 512: 185 stays 185, 600 becomes 512, and no value gives 20.
int BitchatPeripheralClient::notifyLength(BitchatPeripheralHost& host) const {
    const auto length = host.m_context.core.radio().maximumNotifyLength(m_device).value_or(kHostDefaultNotifyLength);
    return std::clamp(length, 20, 512);
}

QCoro::Task<int> BitchatPeripheralClient::maximumPacketLength() {
    const Operation operation(*this);
    check();
    const int length = notifyLength(*m_host.lock());
    check();
    co_return length;
}

QCoro::Task<void> BitchatPeripheralClient::send(Bytes bytes) {
    const auto life = m_life;
    // Counted before the check, so a close waits for this send to end before it closes the client
    // natively.
    const Operation operation(*this);
    const Bytes packet = std::move(bytes);
    check();
    auto& core = m_host.lock()->m_context.core;
    const int length = notifyLength(*m_host.lock());
    check();
    // Longer packets are refused, not split: at a length of 20, a packet of 21 bytes throws and
    // nothing reaches the radio.
    if (packet.size() > static_cast<std::size_t>(length)) throw StateError(kForeignPacketExceedsAttValue);
    auto notifying = core.peripheralCommand(core.radio().notify(ble_gatt::kBitchatCharacteristic, packet, m_device));
    co_await notifying;
    bleRequireAlive(life);
    // A client retired while the notification was under way makes the send fail, although the
    // radio command had already finished.
    check();
}

SharedResult<void> BitchatPeripheralClient::close(bool retry) {
    return m_close.run(retry, [this](bool retryOfEarlier) {
        m_retired = true;
        return closeSteps(retryOfEarlier);
    });
}

// Waits for the claim and the running operations, then closes the client natively by its token and
// leaves the host's map. A failure on the way keeps the map entry, so the device stays occupied
// until a retry succeeds or the host clears its maps.
QCoro::Task<void> BitchatPeripheralClient::closeSteps(bool retry) {
    const auto life = m_life;
    const auto self = shared_from_this();
    if (m_claimStarted) {
        const SharedResult<void> claimed = m_claimed;
        try {
            co_await claimed;
        } catch (...) {
            // The claim's failure reached the accepting caller.
        }
        bleRequireAlive(life);
    }
    // A loop, because send() and maximumPacketLength() count themselves even on a retired client,
    // so a new operation may have begun before this resumes. Several waiters share one m_idle.
    while (m_operations > 0) {
        if (!m_idle) m_idle = SharedResult<void>();
        const SharedResult<void> idle = *m_idle;
        co_await idle;
        bleRequireAlive(life);
    }
    // A host already gone closed its native service completely: nothing
    // of this client is left on the native side.
    const auto host = m_host.lock();
    if (!host) co_return;
    auto& service = host->service();
    if (m_client) {
        const SharedResult<Value> closing =
            service.request(retry ? "retryClosePeripheral" : "closePeripheral",
                            ValueMap{{"token", service.token()}, {"client", *m_client}});
        const Value answer = co_await closing;
        bleRequireAlive(life);
        if (!answer.isNull()) throw FormatError(kInvalidOriginalClientClosure);
    } else if (m_claimSent && !service.isClosed()) {
        // The native side may hold a claim this side cannot name.
        throw StateError(kUnknownOriginalClaim);
    }
    // The entry may be gone or belong to another client of the same device, so only this very
    // object is removed.
    const auto entry = host->m_clients.find(m_device);
    if (entry != host->m_clients.end() && entry->second.get() == this) host->m_clients.erase(entry);
}

// The radio generation is fixed here; once the core reports another one, current() retires the
// host for good.
BitchatPeripheralHost::BitchatPeripheralHost(BitchatHostContext context, BleOwnerPredicate current)
    : m_context(std::move(context)),
      m_current(std::move(current)),
      m_radioGeneration(m_context.core.radioGeneration()) {}

// Created on first use, which may be the host's own close. A service created after the host
// retired still cannot open, since its predicate is the host's current().
BitchatPeripheral& BitchatPeripheralHost::service() {
    if (!m_service) {
        m_service = std::make_unique<BitchatPeripheral>(m_context.channel, m_context.core.timers(),
                                                        m_context.core.life(), [this] { return current(); });
    }
    return *m_service;
}

// Tests the backend's conditions on both sides of the owner's predicate, which may change them. A
// refusal retires the service and every client too; a nested call during the check just answers
// false.
bool BitchatPeripheralHost::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    const auto backendHolds = [this] {
        return m_context.holds(*this) && !m_context.core.isDisposed() && m_context.ownPeripheral.isActive() &&
               m_context.core.radioGeneration() == m_radioGeneration;
    };
    bool wanted = false;
    try {
        wanted = backendHolds() && hostOwnerWants(m_current) && !m_retired && backendHolds();
    } catch (...) {
        qCDebug(lcBluetooth) << "Bitchat host check failed:" << describeException(std::current_exception()).c_str();
    }
    m_checking = false;
    if (!wanted) retire();
    return wanted;
}

void BitchatPeripheralHost::retire() {
    m_retired = true;
    if (m_service) m_service->retire();
    for (auto& [device, client] : m_clients) client->retire();
}

void BitchatPeripheralHost::subscription(const std::string& device, bool subscribed) {
    if (subscribed) {
        if (!current()) return;
        // A repeated subscription keeps its pointer, since a new one would make an accepted client
        // lose its currency. The ready event is published again all the same.
        if (!m_subscribers.contains(device)) m_subscribers.emplace(device, std::make_shared<const int>(0));
        m_context.core.publish(BleEvent::ready(device, BleRole::peripheral, BleProtocol::bitchat));
        return;
    }
    // Leaving is handled without asking current(), so a retired host still forgets the central and
    // reports the disconnect. The client is only retired here; its entry stays until its close,
    // and accept() refuses the device until then.
    const auto found = m_subscribers.find(device);
    if (found == m_subscribers.end()) return;
    m_subscribers.erase(found);
    if (const auto client = m_clients.find(device); client != m_clients.end()) client->second->retire();
    m_context.core.publish(BleEvent::disconnected(device, BleRole::peripheral, BleProtocol::bitchat));
}

// Takes only whole writes: 512 bytes at offset 0 pass, while 513 bytes, any other offset or a
// missing value are refused without an event.
int BitchatPeripheralHost::receive(const std::string& device, int offset, const std::optional<Bytes>& value) {
    const auto found = m_clients.find(device);
    if (offset != 0 || !value || value->size() > kHostMaximumWrite || found == m_clients.end()) {
        return ble_gatt::kInvalidAttributeValueLength;
    }
    // A copy, because current() runs owner code that could drop the client from the map.
    const auto client = found->second;
    // Writes that arrive before the claim has given a client token are refused.
    if (!client->clientToken() || !client->current()) return ble_gatt::kInvalidAttributeValueLength;
    m_context.core.publish(BleEvent::data(device, BleRole::peripheral, BleProtocol::bitchat, *value));
    return ble_gatt::kAttSuccess;
}

QCoro::Task<void> BitchatPeripheralHost::accept(std::string device, BleOwnerPredicate current) {
    const auto subscription = m_subscribers.find(device);
    if (!this->current() || subscription == m_subscribers.end() || m_clients.contains(device)) {
        throw StateError(kOriginalForeignSubscriptionUnavailable);
    }
    auto client =
        std::make_shared<BitchatPeripheralClient>(shared_from_this(), device, subscription->second, std::move(current));
    // Entered before the claim, because the client's current() looks itself up in this map and
    // would retire it if absent. A failed claim leaves the entry in place until the client is
    // closed.
    m_clients.emplace(device, client);
    co_await client->claim();
}

std::shared_ptr<BitchatPeripheralClient> BitchatPeripheralHost::client(const std::string& device) const {
    const auto found = m_clients.find(device);
    return found == m_clients.end() ? nullptr : found->second;
}

SharedResult<void> BitchatPeripheralHost::close(bool retry) {
    return m_close.run(retry, [this](bool retryOfEarlier) {
        retire();
        return closeSteps(retryOfEarlier);
    });
}

// Closes the clients one after another, then the service, going on after a failure and rethrowing
// the first one at the end.
QCoro::Task<void> BitchatPeripheralHost::closeSteps(bool retry) {
    const auto life = m_context.core.life();
    std::exception_ptr kept;
    // A copy of the list, since each successful client close erases its entry from m_clients.
    std::vector<std::shared_ptr<BitchatPeripheralClient>> clients;
    for (const auto& [device, client] : m_clients) clients.push_back(client);
    for (const auto& client : clients) {
        try {
            // The retry form goes only to clients whose earlier close failed; the others get a
            // plain close even when the host is retrying.
            const SharedResult<void> closing = client->close(retry && client->closeFailed());
            co_await closing;
        } catch (...) {
            if (!kept) kept = std::current_exception();
        }
        bleRequireAlive(life);
    }
    try {
        const SharedResult<void> closing = retry ? service().retryClose() : service().close();
        co_await closing;
    } catch (...) {
        if (!kept) kept = std::current_exception();
    }
    bleRequireAlive(life);
    // A completely closed service leaves no client open on the native side, so both maps are
    // emptied even if a client's close failed, for example over a claim without a known token.
    // That failure is still thrown below.
    if (service().isClosed()) {
        m_clients.clear();
        m_subscribers.clear();
    }
    if (kept) std::rethrow_exception(kept);
}

}  // namespace ulvox
