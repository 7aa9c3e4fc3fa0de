#include "ulvoxen_app/links/hotspot/method_channel_hotspot_native.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

namespace {

// A key counts as present only when it holds something other than null.
const Value* hotspotAnswerValue(const Value& answer, const char* key) {
    const ValueMap* map = answer.map();
    if (map == nullptr) return nullptr;
    const Value* found = map->find(key);
    return found == nullptr || found->isNull() ? nullptr : found;
}

HotspotHostNetwork hotspotHostNetworkOf(const Value& answer) {
    const Value* ssid = hotspotAnswerValue(answer, "ssid");
    const Value* password = hotspotAnswerValue(answer, "password");
    const Value* addresses = hotspotAnswerValue(answer, "addresses");
    if (ssid == nullptr || !ssid->isText() || password == nullptr || !password->isText() || addresses == nullptr ||
        !addresses->isList()) {
        throw FormatError(kInvalidLocalHotspotNetwork);
    }
    std::set<std::string> addressSet;
    for (const Value& address : *addresses->list()) {
        if (!address.isText()) throw FormatError(kInvalidLocalHotspotNetwork);
        addressSet.insert(*address.text());
    }
    return HotspotHostNetwork(*ssid->text(), *password->text(), std::move(addressSet));
}

HotspotJoinedNetwork hotspotProxyOf(const Value& answer) {
    const Value* port = hotspotAnswerValue(answer, "proxyPort");
    const Value* secret = hotspotAnswerValue(answer, "proxySecret");
    if (port == nullptr || !port->isInteger() || *port->integer() < 1 || *port->integer() > 65535 ||
        secret == nullptr || !secret->isBytes() || secret->bytes()->size() != kHotspotProxySecretSize) {
        throw FormatError(kInvalidLocalHotspotProxy);
    }
    HotspotJoinedNetwork joined;
    joined.proxyPort = *port->integer();
    joined.proxySecret = std::make_shared<const SecretBytes>(ByteView(*secret->bytes()));
    return joined;
}

HotspotJoinedNetwork hotspotInterfaceOf(const Value& answer) {
    const Value* source = hotspotAnswerValue(answer, "sourceAddress");
    if (source == nullptr || !source->isText() || !HotspotParameters::isHotspotAddress(*source->text()) ||
        hotspotAnswerValue(answer, "proxyPort") != nullptr || hotspotAnswerValue(answer, "proxySecret") != nullptr) {
        throw FormatError(kInvalidJoinedHotspotInterface);
    }
    HotspotJoinedNetwork joined;
    joined.sourceAddress = *source->text();
    return joined;
}

// The shell's copies of secrets do not outlive the call that carried them.
void wipeHotspotAnswer(Value& answer) {
    ValueMap* map = answer.map();
    if (map == nullptr) return;
    if (Value* password = map->find("password"); password != nullptr) {
        if (std::string* text = password->text()) {
            wipeMemory(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
        }
    }
    if (Value* secret = map->find("proxySecret"); secret != nullptr) {
        if (Bytes* bytes = secret->bytes()) wipeMemory(*bytes);
    }
}

}  // namespace

HotspotNative::~HotspotNative() = default;

HotspotHostNetwork::HotspotHostNetwork(std::string ssid, const std::string& password, std::set<std::string> addresses)
    : m_ssid(std::move(ssid)), m_addresses(std::move(addresses)) {
    bool valid = HotspotParameters::validSsid(m_ssid) && HotspotParameters::validPassword(password) &&
                 !m_addresses.empty();
    for (const std::string& address : m_addresses) valid = valid && HotspotParameters::isHotspotAddress(address);
    if (!valid) throw FormatError(kInvalidLocalHotspotNetwork);
    m_password = std::make_shared<const SecretBytes>(asBytes(password));
}

std::string HotspotHostNetwork::password() const {
    const ByteView bytes = m_password->view();
    return std::string(bytes.begin(), bytes.end());
}

std::shared_ptr<void> HotspotLostTokens::listen(Listener onToken, EndListener onEnded) {
    const std::uint64_t key = m_next++;
    (*m_entries)[key] = Entry{std::move(onToken), std::move(onEnded)};
    std::weak_ptr<std::map<std::uint64_t, Entry>> entries = m_entries;
    return std::shared_ptr<void>(nullptr, [entries, key](void*) {
        if (auto live = entries.lock()) live->erase(key);
    });
}

void HotspotLostTokens::add(const std::string& token) {
    if (m_ended) return;
    // A listener may unsubscribe itself or another while it hears the token.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, entry] : *m_entries) keys.push_back(key);
    auto entries = m_entries;
    for (const std::uint64_t key : keys) {
        const auto found = entries->find(key);
        if (found == entries->end()) continue;
        const Listener listener = found->second.onToken;
        if (listener) listener(token);
    }
}

void HotspotLostTokens::end() {
    if (m_ended) return;
    m_ended = true;
    auto entries = m_entries;
    const auto listeners = std::exchange(*entries, {});
    for (const auto& [key, entry] : listeners) {
        if (entry.onEnded) entry.onEnded();
    }
}

MethodChannelHotspotNative::MethodChannelHotspotNative(MethodChannel channel, bool supported, bool joinsByInterface)
    : m_channel(std::move(channel)), m_supported(supported), m_joinsByInterface(joinsByInterface) {
    if (!m_supported) return;
    std::weak_ptr<HotspotLostTokens> lost = m_lost;
    m_channel.setMethodCallHandler([lost](std::string method, Value arguments) -> QCoro::Task<Value> {
        if (method != kHotspotLostMethod) throw PlatformException("unknown", "Unknown hotspot report " + method);
        const Value* token = hotspotAnswerValue(arguments, "token");
        if (token == nullptr || !token->isText() || !isToken(*token->text())) {
            throw PlatformException("invalid", "Invalid hotspot report");
        }
        if (auto stream = lost.lock()) stream->add(*token->text());
        co_return Value();
    });
}

MethodChannelHotspotNative::~MethodChannelHotspotNative() {
    if (m_supported && !m_closed) m_channel.setMethodCallHandler({});
}

void MethodChannelHotspotNative::claim(const std::string& token) {
    if (m_closing || !m_supported || m_owner || !isToken(token)) throw StateError(kHotspotUnavailableOrOwned);
    m_owner = token;
}

void MethodChannelHotspotNative::checkCurrent(const std::string& token) const {
    if (m_closing || m_owner != token || m_stopping) throw StateError(kHotspotPreparationCancelled);
}

QCoro::Task<HotspotNativeState> MethodChannelHotspotNative::state() {
    HotspotNativeState state;
    if (m_closing || !m_supported) co_return state;
    try {
        auto asking = m_channel.invokeMethod("state");
        const Value answer = co_await asking;
        state.canHost = answer["canHost"].isTrue();
        state.canJoin = answer["canJoin"].isTrue();
    } catch (const MissingPluginException&) {
        state = {};
    } catch (const PlatformException&) {
        state = {};
    }
    co_return state;
}

QCoro::Task<HotspotHostNetwork> MethodChannelHotspotNative::host(std::string token) {
    claim(token);
    auto hosting = m_channel.invokeMethod("host", ValueMap{{"token", token}});
    Value answer = co_await hosting;
    std::exception_ptr failure;
    std::optional<HotspotHostNetwork> network;
    try {
        checkCurrent(token);
        network.emplace(hotspotHostNetworkOf(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    wipeHotspotAnswer(answer);
    if (failure) std::rethrow_exception(failure);
    HotspotHostNetwork result = std::move(*network);
    co_return result;
}

QCoro::Task<HotspotJoinedNetwork> MethodChannelHotspotNative::join(std::string token, HotspotParameters parameters) {
    claim(token);
    ValueMap arguments = parameters.toPrivateMap();
    arguments.append("token", token);
    Value argument(std::move(arguments));
    std::exception_ptr failure;
    Value answer;
    try {
        auto joining = m_channel.invokeMethod("join", argument);
        answer = co_await joining;
    } catch (...) {
        failure = std::current_exception();
    }
    wipeHotspotAnswer(argument);
    if (failure) std::rethrow_exception(failure);
    HotspotJoinedNetwork joined;
    try {
        checkCurrent(token);
        joined = m_joinsByInterface ? hotspotInterfaceOf(answer) : hotspotProxyOf(answer);
    } catch (...) {
        failure = std::current_exception();
    }
    wipeHotspotAnswer(answer);
    if (failure) std::rethrow_exception(failure);
    co_return joined;
}

QCoro::Task<void> MethodChannelHotspotNative::stop(std::string token) {
    if (m_closed || !m_supported || m_owner != token) co_return;
    if (m_stopping) {
        const SharedResult<void> running = *m_stopping;
        co_await running;
        co_return;
    }
    // Stored before the call runs: a shell that answers at once still finds
    // the pending stop to forget.
    const SharedResult<void> pending;
    m_stopping = pending;
    runStop(token, pending);
    co_await pending;
}

QCoro::Task<void> MethodChannelHotspotNative::runStop(std::string token, SharedResult<void> pending) {
    std::exception_ptr failure;
    try {
        auto stopping = m_channel.invokeMethod("stop", ValueMap{{"token", token}});
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    // The pending stop is forgotten either way; only a finished one frees the owner.
    if (m_stopping && m_stopping->sameAs(pending)) m_stopping.reset();
    if (failure) {
        pending.fail(failure);
        co_return;
    }
    if (m_owner == token) m_owner.reset();
    pending.complete();
}

QCoro::Task<void> MethodChannelHotspotNative::close() {
    if (m_closed) co_return;
    const SharedResult<void> closing = m_close.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<void> MethodChannelHotspotNative::runClose() {
    m_closing = true;
    if (m_owner) {
        auto stopping = stop(*m_owner);
        co_await stopping;
    }
    if (m_supported) m_channel.setMethodCallHandler({});
    m_closed = true;
    m_lost->end();
}

}  // namespace ulvox
