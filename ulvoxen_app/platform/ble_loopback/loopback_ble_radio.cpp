// The loopback radio: GATT on each device's own side, frames through the air.
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_radio.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRandomGenerator>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_frames.h"

namespace ulvox {

using namespace Qt::StringLiterals;
using loopback_frames::decodeValue;
using loopback_frames::encodeValue;

namespace {

// How long joining the air may take: it is a socket on this machine, so it
// either answers at once or is not there.
constexpr int kJoinMilliseconds = 2000;
// Nothing measures a signal here, so scan results all carry this one level.
constexpr int kScanRssi = -55;

// Changes ASCII letters only, whatever the locale, so an address gives the same map key
// everywhere.
std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return result;
}

// UUIDs are compared as plain strings, and those read from the air arrive in lower case, so local
// ones are brought to that form too.
std::vector<std::string> lowered(const std::vector<std::string>& uuids) {
    std::vector<std::string> result;
    result.reserve(uuids.size());
    for (const auto& uuid : uuids) result.push_back(bleLowerCase(uuid));
    return result;
}

QJsonArray stringArray(const std::vector<std::string>& values) {
    QJsonArray array;
    for (const auto& value : values) array.append(QString::fromStdString(value));
    return array;
}

// A missing key or a value that is not a string gives an empty text, which matches no operation or
// message kind.
std::string text(const QJsonObject& object, const QString& key) { return object.value(key).toString().toStdString(); }

PlatformError radioError(const char* code, const char* message) { return PlatformError(code, message); }

}  // namespace

// Joins the air before it returns, blocking up to two seconds for the connection and again for
// each wait for data. When a step fails it returns early without switching the state to powered
// on, and requireOn then refuses what needs the radio.
LoopbackBleRadio::LoopbackBleRadio(std::string socketPath, std::string address, LoopbackBleLimits limits,
                                   QObject* parent)
    : BleRadio(parent),
      m_socketPath(std::move(socketPath)),
      m_address(upper(address)),
      m_limits(limits),
      m_socket(new QLocalSocket(this)) {
    m_socket->connectToServer(QString::fromStdString(m_socketPath));
    if (!m_socket->waitForConnected(kJoinMilliseconds)) {
        qCWarning(lcBluetooth) << "The loopback air is not there:" << m_socket->errorString();
        return;
    }
    sendFrame(QJsonObject{{u"op"_s, u"hello"_s}, {u"address"_s, QString::fromStdString(m_address)}});
    // Pushes the greeting out now, as the loop below waits for the reply without an event loop.
    m_socket->flush();
    // On the air once the air says so: from then on every peer can reach
    // this device. What follows the welcome waits for the event loop.
    for (;;) {
        // Takes a single line by hand; bytes that came after it stay in m_input for readAir.
        const auto end = m_input.indexOf('\n');
        if (end < 0) {
            // Gives up when the first line outgrows its bound without ending, or when no data
            // comes in time.
            if (static_cast<std::size_t>(m_input.size()) > m_limits.lineBytes || !m_socket->waitForReadyRead(kJoinMilliseconds)) {
                qCWarning(lcBluetooth) << "The loopback air did not take this device";
                m_socket->abort();
                return;
            }
            m_input.append(m_socket->readAll());
            continue;
        }
        // A line that is not a JSON object reads as an empty one, so it fails the check below like
        // a refusal.
        const auto frame = QJsonDocument::fromJson(m_input.left(end)).object();
        m_input.remove(0, end + 1);
        if (frame.value(u"op"_s).toString() != u"welcome"_s) {
            qCWarning(lcBluetooth) << "The loopback air did not take this device:" << frame.value(u"why"_s).toString();
            m_socket->abort();
            return;
        }
        break;
    }
    m_state = BleRadioState::poweredOn;
    // Only now: the join above reads the socket itself.
    QObject::connect(m_socket, &QLocalSocket::readyRead, this, [this] { readAir(); });
    QObject::connect(m_socket, &QLocalSocket::disconnected, this, [this] { airLost(); });
    // Bytes that came along with the welcome are already in m_input and will raise no readyRead of
    // their own; without this call they would wait for the next data.
    later([this] { readAir(); });
}

// The socket is a child and outlives this body. It is disconnected first, so that its closing
// cannot call airLost on a radio that is half destroyed.
LoopbackBleRadio::~LoopbackBleRadio() {
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    const auto error = std::make_exception_ptr(StateError("Radio destroyed"));
    // The map is emptied before any request fails, so what a waiter does in response cannot
    // disturb this loop.
    for (auto& [id, pending] : std::exchange(m_pending, {})) pending.answer.fail(error);
}

// Makes six random bytes written as upper-case hex pairs. In the first byte the two lowest bits
// are fixed: 0xFF becomes 0xFC and then 0xFE.
std::string LoopbackBleRadio::randomAddress() {
    auto* random = QRandomGenerator::global();
    // Locally administered, unicast.
    const int first = (static_cast<int>(random->bounded(256)) & 0xFC) | 0x02;
    QString address = QStringLiteral("%1").arg(first, 2, 16, QLatin1Char('0'));
    for (int i = 0; i < 5; ++i) address += QStringLiteral(":%1").arg(random->bounded(256), 2, 16, QLatin1Char('0'));
    return upper(address.toStdString());
}

// Upper case is the key form of the heard, peripheral and central maps; names from callers and
// from the air pass through here before a lookup.
std::string LoopbackBleRadio::canonicalDevice(std::string_view device) const { return upper(device); }

void LoopbackBleRadio::requireOn() const {
    if (m_state != BleRadioState::poweredOn) {
        throw radioError(loopback_ble_error::kRadioUnavailable, "Bluetooth is not available");
    }
}

// Returns the canonical address, so callers can use it as the key at once. A radio that is off is
// reported before a missing link.
std::string LoopbackBleRadio::requireConnected(std::string_view device) const {
    requireOn();
    auto peripheral = canonicalDevice(device);
    if (!m_peripherals.contains(peripheral)) throw radioError(loopback_ble_error::kNotConnected, "Not connected");
    return peripheral;
}

// Runs the event from the event loop, after the current call has returned and in the order of
// posting. Events still queued when the radio is destroyed are dropped with it.
void LoopbackBleRadio::later(std::function<void()> event) {
    QMetaObject::invokeMethod(this, std::move(event), Qt::QueuedConnection);
}

// ------------------------------------------------------------ the air link

void LoopbackBleRadio::sendFrame(const QJsonObject& frame) {
    // Without a link the frame is dropped silently; requests waiting at that time are failed by
    // airLost, not here.
    if (m_socket->state() != QLocalSocket::ConnectedState) return;
    m_socket->write(loopback_frames::frameLine(frame));
}

void LoopbackBleRadio::sendTo(const std::string& peer, QJsonObject message) {
    sendFrame(QJsonObject{{u"op"_s, u"to"_s}, {u"to"_s, QString::fromStdString(peer)}, {u"m"_s, message}});
}

// Sends a request and waits for the answer with the same id. handleMessage or a refusal by the air
// leads to settle, which completes it; a lost link, a disconnect or the radio's end makes the wait
// throw instead.
QCoro::Task<QJsonObject> LoopbackBleRadio::ask(std::string peer, QJsonObject message) {
    requireOn();
    // The bound covers the requests to all peers together.
    if (m_pending.size() >= m_limits.pendingRequests) {
        throw radioError(loopback_ble_error::kRefused, "Too many requests in flight");
    }
    const auto id = m_nextRequest++;
    SharedResult<QJsonObject> answer;
    // Stored before the frame is sent, so an answer always finds its entry. The copy in the map
    // and the local one share a single result.
    m_pending.emplace(id, Pending{peer, text(message, u"k"_s), answer});
    message.insert(u"id"_s, static_cast<qint64>(id));
    sendTo(peer, std::move(message));
    const QJsonObject body = co_await answer;
    // A refusal arrives as a normal body with an error code; the code is passed on unchanged as a
    // PlatformError.
    if (body.contains(u"error"_s)) {
        const auto code = text(body, u"error"_s);
        throw PlatformError(code, "The device refused: " + code);
    }
    co_return body;
}

void LoopbackBleRadio::readAir() {
    m_input.append(m_socket->readAll());
    consumeInput();
}

void LoopbackBleRadio::consumeInput() {
    auto taken = loopback_frames::takeFrames(m_input, m_limits.lineBytes);
    if (taken.malformed > 0) qCDebug(lcBluetooth) << "Ignoring" << taken.malformed << "malformed loopback frames";
    for (const auto& frame : taken.frames) {
        handleFrame(frame);
        // Handling a frame can end the link; the frames behind it then belong to an air this
        // device has left.
        if (m_socket->state() != QLocalSocket::ConnectedState) return;
    }
    // Frames ahead of the oversize line have been handled by now. Closing the socket raises
    // disconnected, which leads to airLost.
    if (taken.overflow) {
        qCWarning(lcBluetooth) << "The loopback air sent an oversize frame";
        m_socket->abort();
    }
}

// Sorts the air's frames by operation and ignores unknown ones. A missing sender becomes an empty
// address, which hear and handleMessage turn away.
void LoopbackBleRadio::handleFrame(const QJsonObject& frame) {
    const auto op = text(frame, u"op"_s);
    const auto from = canonicalDevice(text(frame, u"from"_s));
    if (op == "advert") {
        hear(from, loopback_frames::readUuids(frame.value(u"services"_s), m_limits.discoveredServices));
    } else if (op == "from") {
        handleMessage(from, frame.value(u"m"_s).toObject());
    } else if (op == "gone") {
        m_heard.erase(from);
        dropPeripheral(from);
        dropCentral(from);
        // Requests to a connected peripheral have already failed as not connected in
        // dropPeripheral; this reaches the rest, such as a connect still waiting for its answer.
        failPendingTo(from, ble_radio_error::kDeviceNotFound, "The device left");
    } else if (op == "refused") {
        const auto why = text(frame, u"why"_s);
        qCDebug(lcBluetooth) << "The loopback air refused a frame:" << why.c_str();
        // Only a refused frame that carried a request id has a waiter. Refused writes and
        // notifications have none and end with the log line.
        if (frame.contains(u"id"_s)) {
            settle(static_cast<std::uint64_t>(frame.value(u"id"_s).toInteger()),
                   QJsonObject{{u"error"_s, QString::fromLatin1(why == "absent" ? ble_radio_error::kDeviceNotFound : loopback_ble_error::kRefused)}});
        }
    } else if (op == "closed") {
        // The air would not take this device (its address is taken, or the
        // air is full): the socket closes next.
        qCWarning(lcBluetooth) << "The loopback air closed:" << frame.value(u"why"_s).toString();
    }
}

// The id goes back exactly as it came, since the asker finds its request by it.
void LoopbackBleRadio::answer(const std::string& to, const QJsonValue& id, QJsonObject body) {
    body.insert(u"k"_s, u"answer"_s);
    body.insert(u"id"_s, id);
    sendTo(to, std::move(body));
}

// Completes the request with this id. An unknown id is ignored: the answer may come after a
// disconnect has failed the request, or come twice.
void LoopbackBleRadio::settle(std::uint64_t id, const QJsonObject& body) {
    const auto found = m_pending.find(id);
    if (found == m_pending.end()) return;
    // Copied out because erasing the entry ends the life of what found points to.
    const auto answer = found->second.answer;
    const auto peer = found->second.peer;
    const bool connecting = found->second.kind == "connect";
    // Erased before the signal below, so a slot that starts new requests finds the map in order
    // and a second answer finds nothing.
    m_pending.erase(found);
    // The connection is there before the connect that asked for it returns,
    // as a platform reports it.
    if (connecting && !body.contains(u"error"_s) && m_state == BleRadioState::poweredOn &&
        m_peripherals.emplace(peer, Peripheral{}).second) {
        // Sent only when the link is new: of two connects in flight to one peer, the first answer
        // reports the connection and the second just completes.
        Q_EMIT connectionChanged(peer, true);
    }
    answer.complete(body);
}

// Fails the requests waiting on one peer, or on all peers when the address is empty.
void LoopbackBleRadio::failPendingTo(const std::string& peer, const char* code, const char* message) {
    std::vector<SharedResult<QJsonObject>> failed;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (peer.empty() || it->second.peer == peer) {
            failed.push_back(it->second.answer);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // Failed only after the walk is over, because a waiter may start new requests and change the
    // map.
    for (const auto& answer : failed) answer.fail(std::make_exception_ptr(radioError(code, message)));
}

void LoopbackBleRadio::airLost() {
    // Lets the shutdown run only once.
    if (m_state != BleRadioState::poweredOn) return;
    qCWarning(lcBluetooth) << "The loopback air went away";
    // Changed first, so that anything called during the steps below is already refused by
    // requireOn.
    m_state = BleRadioState::poweredOff;
    m_scanning = false;
    m_advertising = false;
    m_published.clear();
    m_heard.clear();
    // Walks a copy, since dropPeripheral erases from the map itself; the same holds for the
    // centrals.
    for (const auto& [peer, link] : std::map(m_peripherals)) dropPeripheral(peer);
    for (const auto& [peer, link] : std::map(m_centrals)) dropCentral(peer);
    failPendingTo({}, loopback_ble_error::kRadioUnavailable, "Bluetooth is not available");
    // Queued behind the events of the dropped links, so listeners see each link end before the
    // radio goes off.
    later([this] { Q_EMIT stateChanged(BleRadioState::poweredOff); });
}

// -------------------------------------------------------- what peers asked

void LoopbackBleRadio::handleMessage(const std::string& from, const QJsonObject& message) {
    // Handles what a peer sent. Answers, connects, disconnects and notifications come first; the
    // kinds after them need the sender to be a connected central.
    if (from.empty() || from == m_address || m_state != BleRadioState::poweredOn) return;
    const auto kind = text(message, u"k"_s);
    const auto id = message.value(u"id"_s);
    if (kind == "answer") {
        if (id.isDouble()) settle(static_cast<std::uint64_t>(id.toInteger()), message);
        return;
    }
    if (kind == "connect") {
        // Only a new central can be turned away: one already connected may repeat its connect even
        // when the table is full.
        if (!m_centrals.contains(from) && m_centrals.size() >= m_limits.centrals) {
            answer(from, id, QJsonObject{{u"error"_s, QString::fromLatin1(loopback_ble_error::kConnectionFailed)}});
            return;
        }
        const bool fresh = m_centrals.emplace(from, Central{}).second;
        // A repeated connect is answered as a success but not signalled again.
        if (fresh) Q_EMIT peripheralConnectionChanged(from, true);
        answer(from, id, {});
        return;
    }
    if (kind == "disconnect") {
        // The sender ends its own side: as a central, its connection to
        // this device; as a peripheral, this device's connection to it.
        if (text(message, u"role"_s) == "central") {
            // The role is the sender's own: a sender acting as central is held here in m_centrals,
            // and the other way round.
            dropCentral(from);
        } else {
            dropPeripheral(from);
        }
        return;
    }
    if (kind == "notify") {
        // Only a device this one has connected to may notify it.
        if (!m_peripherals.contains(from)) return;
        // Bounded by the largest MTU rather than the one agreed on this link, less the header each
        // value carries.
        const auto value = decodeValue(message.value(u"v"_s), static_cast<std::size_t>(kLargestMtu - ble_gatt::kAttHeader));
        if (!value) return;
        Q_EMIT valueReceived(from, loopback_frames::readUuid(message.value(u"c"_s)), *value);
        return;
    }
    const auto central = m_centrals.find(from);
    if (central == m_centrals.end()) {
        // A request has an id and gets the error; a write has none, so there is nobody to answer.
        if (!id.isUndefined()) answer(from, id, QJsonObject{{u"error"_s, QString::fromLatin1(loopback_ble_error::kNotConnected)}});
        return;
    }
    if (kind == "discover") {
        QJsonArray services;
        for (const auto& service : m_services) services.append(loopback_frames::serviceJson(service));
        answer(from, id, QJsonObject{{u"services"_s, services}});
    } else if (kind == "mtu") {
        // A missing size reads as the default. The clamped result bounds this central's later
        // writes and the notifications sent to it.
        const int asked = message.value(u"mtu"_s).toInt(kDefaultMtu);
        central->second.mtu = std::clamp(asked, kDefaultMtu, kLargestMtu);
        answer(from, id, QJsonObject{{u"mtu"_s, central->second.mtu}});
    } else if (kind == "subscribe") {
        const auto uuid = loopback_frames::readUuid(message.value(u"c"_s));
        const auto* served = ownCharacteristic(uuid);
        // The characteristic must exist here and allow notifications; otherwise the subscribe is
        // refused and nothing is stored.
        if (served == nullptr || !served->notify) {
            answer(from, id, QJsonObject{{u"error"_s, QString::fromLatin1(loopback_ble_error::kNoSuchAttribute)}});
            return;
        }
        // Without the flag the request counts as a subscribe.
        const bool on = message.value(u"on"_s).toBool(true);
        // insert and erase tell whether the set changed, so a repeated subscribe is answered but
        // signalled only once.
        const bool changed = on ? central->second.subscriptions.insert(uuid).second
                                : central->second.subscriptions.erase(uuid) > 0;
        answer(from, id, {});
        if (changed) Q_EMIT subscriptionChanged(from, uuid, on);
    } else if (kind == "write") {
        const auto uuid = loopback_frames::readUuid(message.value(u"c"_s));
        const auto value = decodeValue(message.value(u"v"_s), static_cast<std::size_t>(central->second.mtu - ble_gatt::kAttHeader));
        // A write without response has no way to report an error, so one that does not fit, names
        // an unknown characteristic or finds no handler is dropped.
        if (!value || ownCharacteristic(uuid) == nullptr || !m_writeHandler) return;
        m_writeHandler(BleWriteRequest{from, uuid, 0, *value});
    }
}

// Expects a lower-case UUID. The result points into m_services and holds only until a service is
// added or removed.
const BleCharacteristicInfo* LoopbackBleRadio::ownCharacteristic(const std::string& uuid) const {
    for (const auto& service : m_services) {
        for (const auto& each : service.characteristics) {
            if (bleLowerCase(each.uuid) == uuid) return &each;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ links

void LoopbackBleRadio::dropPeripheral(const std::string& peer) {
    // A peer that is not connected changes nothing, so the end of a link is signalled once however
    // many paths lead here.
    if (m_peripherals.erase(peer) == 0) return;
    failPendingTo(peer, loopback_ble_error::kNotConnected, "Link lost");
    // The map has changed already and the signal follows from the event loop, so isConnected is
    // false by the time a slot asks.
    later([this, peer] { Q_EMIT connectionChanged(peer, false); });
}

void LoopbackBleRadio::dropCentral(const std::string& peer) {
    const auto found = m_centrals.find(peer);
    if (found == m_centrals.end()) return;
    // The erase below destroys the set, while the queued event still needs it.
    const auto subscriptions = found->second.subscriptions;
    m_centrals.erase(found);
    later([this, peer, subscriptions] {
        // Each subscription ends before the connection does, so listeners never see a subscriber
        // without a link.
        for (const auto& characteristic : subscriptions) Q_EMIT subscriptionChanged(peer, characteristic, false);
        Q_EMIT peripheralConnectionChanged(peer, false);
    });
}

// ------------------------------------------------------------ central role

void LoopbackBleRadio::hear(const std::string& from, std::vector<std::string> services) {
    if (from.empty() || from == m_address) return;
    // An empty list means the device has stopped advertising.
    if (services.empty()) {
        m_heard.erase(from);
        return;
    }
    // At the bound only new devices are left out; known ones still update their services.
    if (!m_heard.contains(from) && m_heard.size() >= m_limits.heardDevices) return;
    m_heard[from] = std::move(services);
    reportScanResult(from);
}

void LoopbackBleRadio::reportScanResult(const std::string& device) {
    const auto found = m_heard.find(device);
    if (!m_scanning || found == m_heard.end()) return;
    const auto& services = found->second;
    // One shared UUID is enough. An empty filter matches no device, so such a scan reports
    // nothing.
    const bool wanted = std::any_of(services.begin(), services.end(), [this](const std::string& uuid) {
        return std::find(m_scanFilter.begin(), m_scanFilter.end(), uuid) != m_scanFilter.end();
    });
    if (!wanted) return;
    // Scans report identifiers in the platform's raw form (lower case).
    Q_EMIT scanResult(BleScanResult{bleLowerCase(device), kScanRssi, services});
}

QCoro::Task<void> LoopbackBleRadio::startScan(BleScanSettings settings) {
    requireOn();
    m_scanning = true;
    m_scanFilter = lowered(settings.services);
    // Devices heard before the scan are reported once this call has returned. A scan stopped by
    // then reports nothing, as reportScanResult checks again. The copy lets slots change the heard
    // devices meanwhile.
    later([this] {
        for (const auto& [device, services] : std::map(m_heard)) reportScanResult(device);
    });
    co_return;
}

QCoro::Task<void> LoopbackBleRadio::stopScan() {
    m_scanning = false;
    co_return;
}

QCoro::Task<void> LoopbackBleRadio::connect(std::string device) {
    requireOn();
    const auto peripheral = canonicalDevice(device);
    // An existing link is a success without a new request.
    if (m_peripherals.contains(peripheral)) co_return;
    co_await ask(peripheral, QJsonObject{{u"k"_s, u"connect"_s}});
    // settle adds the link before it completes the request, but the link can end again before this
    // coroutine resumes.
    if (!m_peripherals.contains(peripheral)) {
        throw radioError(loopback_ble_error::kConnectionFailed, "Connection failed");
    }
}

QCoro::Task<void> LoopbackBleRadio::disconnect(std::string device) {
    const auto peer = canonicalDevice(device);
    // Also cancels a connect in flight. Coming before the drop, it makes waiting requests fail as
    // cancelled and not as a lost link.
    failPendingTo(peer, loopback_ble_error::kConnectionFailed, "Connection cancelled");
    // With links in both directions, the one this device opened ends and the other stays.
    if (m_peripherals.contains(peer)) {
        sendTo(peer, QJsonObject{{u"k"_s, u"disconnect"_s}, {u"role"_s, u"central"_s}});
        dropPeripheral(peer);
    } else if (m_centrals.contains(peer)) {
        sendTo(peer, QJsonObject{{u"k"_s, u"disconnect"_s}, {u"role"_s, u"peripheral"_s}});
        dropCentral(peer);
    }
    co_return;
}

QCoro::Task<void> LoopbackBleRadio::disconnectNow(std::string device) { return disconnect(std::move(device)); }

bool LoopbackBleRadio::isConnected(const std::string& device) const {
    return m_peripherals.contains(canonicalDevice(device));
}

QCoro::Task<std::vector<BleServiceInfo>> LoopbackBleRadio::discoverServices(std::string device) {
    const auto peripheral = requireConnected(device);
    const auto body = co_await ask(peripheral, QJsonObject{{u"k"_s, u"discover"_s}});
    auto services = loopback_frames::readServices(body.value(u"services"_s), m_limits.discoveredServices,
                                                  m_limits.discoveredCharacteristics);
    // Looked up again, as the link can end during the wait. writeWithoutResponse accepts only
    // characteristics stored here, so a discovery must come before the first write.
    if (const auto link = m_peripherals.find(peripheral); link != m_peripherals.end()) link->second.services = services;
    co_return services;
}

QCoro::Task<std::optional<int>> LoopbackBleRadio::requestMtu(std::string device, int mtu) {
    const auto peripheral = requireConnected(device);
    const auto body = co_await ask(peripheral, QJsonObject{{u"k"_s, u"mtu"_s}, {u"mtu"_s, mtu}});
    // The peer's answer is clamped as well, and a missing size counts as the default, so the
    // stored MTU stays within the limits.
    const int granted = std::clamp(body.value(u"mtu"_s).toInt(kDefaultMtu), kDefaultMtu, kLargestMtu);
    if (const auto link = m_peripherals.find(peripheral); link != m_peripherals.end()) link->second.mtu = granted;
    co_return granted;
}

QCoro::Task<void> LoopbackBleRadio::subscribe(std::string device, std::string service, std::string characteristic) {
    (void)service;
    // The service is not sent: the peer looks the characteristic up across all of its services.
    const auto peripheral = requireConnected(device);
    co_await ask(peripheral, QJsonObject{{u"k"_s, u"subscribe"_s}, {u"c"_s, QString::fromStdString(bleLowerCase(characteristic))}, {u"on"_s, true}});
}

QCoro::Task<void> LoopbackBleRadio::writeWithoutResponse(std::string device, std::string service,
                                                         std::string characteristic, Bytes value) {
    // The checks here are local. A normal return means the frame was passed to the link, not that
    // the peer took the value.
    const auto peripheral = requireConnected(device);
    const auto& link = m_peripherals.at(peripheral);
    if (static_cast<int>(value.size()) > link.mtu - ble_gatt::kAttHeader) {
        throw radioError(loopback_ble_error::kValueTooLong, "Value too long");
    }
    const auto wantedService = bleLowerCase(service);
    const auto wanted = bleLowerCase(characteristic);
    // The stored UUIDs were lowered when the services were read, so plain comparison is enough.
    const bool known = std::any_of(link.services.begin(), link.services.end(), [&](const BleServiceInfo& each) {
        return each.uuid == wantedService &&
               std::any_of(each.characteristics.begin(), each.characteristics.end(),
                           [&](const BleCharacteristicInfo& c) { return c.uuid == wanted; });
    });
    if (!known) throw radioError(loopback_ble_error::kNoSuchAttribute, "No such attribute");
    sendTo(peripheral, QJsonObject{{u"k"_s, u"write"_s}, {u"c"_s, QString::fromStdString(wanted)}, {u"v"_s, encodeValue(value)}});
    co_return;
}

// --------------------------------------------------------- peripheral role

std::vector<std::string> LoopbackBleRadio::registeredServices() const {
    std::vector<std::string> uuids;
    for (const auto& service : m_services) uuids.push_back(service.uuid);
    return uuids;
}

QCoro::Task<void> LoopbackBleRadio::addService(BleServiceInfo service) {
    requireOn();
    service.uuid = bleLowerCase(service.uuid);
    for (auto& each : service.characteristics) each.uuid = bleLowerCase(each.uuid);
    // A service with the same UUID is replaced, so adding one again leaves a single entry.
    std::erase_if(m_services, [&service](const BleServiceInfo& each) { return each.uuid == service.uuid; });
    m_services.push_back(std::move(service));
    co_return;
}

QCoro::Task<void> LoopbackBleRadio::removeService(std::string service) {
    const auto uuid = bleLowerCase(service);
    std::erase_if(m_services, [&uuid](const BleServiceInfo& each) { return each.uuid == uuid; });
    co_return;
}

// Advertises the union of the backend's own services and the native ones: {a, b} while advertising
// and native {b, c} give a, b, c. Stopping one side leaves the other on the air.
void LoopbackBleRadio::publishAdvertisement() {
    std::vector<std::string> services = m_advertising ? m_advertised : std::vector<std::string>{};
    for (const auto& uuid : m_nativeAdvertised) {
        if (std::find(services.begin(), services.end(), uuid) == services.end()) services.push_back(uuid);
    }
    // An unchanged list is not sent again. A change to an empty list is sent, as that makes peers
    // forget this device.
    if (services == m_published) return;
    m_published = services;
    sendFrame(QJsonObject{{u"op"_s, u"advert"_s}, {u"services"_s, stringArray(services)}});
}

void LoopbackBleRadio::setNativeAdvertising(std::vector<std::string> services) {
    m_nativeAdvertised = lowered(services);
    // While the radio is off the list is only stored; unlike startAdvertising this does not throw.
    if (m_state == BleRadioState::poweredOn) publishAdvertisement();
}

QCoro::Task<void> LoopbackBleRadio::startAdvertising(std::vector<std::string> services) {
    requireOn();
    m_advertising = true;
    m_advertised = lowered(services);
    publishAdvertisement();
    co_return;
}

QCoro::Task<void> LoopbackBleRadio::stopAdvertising() {
    m_advertising = false;
    m_advertised.clear();
    publishAdvertisement();
    co_return;
}

std::vector<std::string> LoopbackBleRadio::subscribedCentrals(const std::string& characteristic) const {
    const auto uuid = bleLowerCase(characteristic);
    std::vector<std::string> centrals;
    for (const auto& [device, link] : m_centrals) {
        if (link.subscriptions.contains(uuid)) centrals.push_back(device);
    }
    return centrals;
}

// None when the device is not a connected central; otherwise the MTU that central asked for, less
// the header.
std::optional<int> LoopbackBleRadio::maximumNotifyLength(const std::string& device) const {
    const auto found = m_centrals.find(canonicalDevice(device));
    if (found == m_centrals.end()) return std::nullopt;
    return found->second.mtu - ble_gatt::kAttHeader;
}

QCoro::Task<void> LoopbackBleRadio::notify(std::string characteristic, Bytes value, std::optional<std::string> device) {
    requireOn();
    const auto uuid = bleLowerCase(characteristic);
    std::vector<std::string> targets;
    if (device) {
        const auto central = canonicalDevice(*device);
        const auto found = m_centrals.find(central);
        // A named device must be both connected and subscribed. Without a name, having no
        // subscribers is no error and nothing is sent.
        if (found == m_centrals.end() || !found->second.subscriptions.contains(uuid)) {
            throw radioError(ble_radio_error::kDeviceNotFound, "Device not found");
        }
        targets.push_back(central);
    } else {
        targets = subscribedCentrals(uuid);
    }
    // Every target is checked before the first frame goes out, so a value too long for one central
    // reaches none of them.
    for (const auto& central : targets) {
        if (static_cast<int>(value.size()) > m_centrals.at(central).mtu - ble_gatt::kAttHeader) {
            throw radioError(loopback_ble_error::kValueTooLong, "Value too long");
        }
    }
    // Encoded once, since the text is the same for each target.
    const auto encoded = encodeValue(value);
    for (const auto& central : targets) {
        sendTo(central, QJsonObject{{u"k"_s, u"notify"_s}, {u"c"_s, QString::fromStdString(uuid)}, {u"v"_s, encoded}});
    }
    co_return;
}

}  // namespace ulvox
