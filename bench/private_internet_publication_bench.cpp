// One private text from the event store's `outgoing` to the relay's OK:
// the record of the publication kept in the history, the gift wrap built
// inside it with the route's borrowed send key, and the gateway's
// publication (a new connection to the relay, the EVENT, the relay's OK,
// the close), against its bound: the same wrap, then a raw EVENT/OK round
// trip on a new connection to the same relay (the relay socket alone, no
// relay client, store or gateway). The relay is a real one from npm
// (test_support/nostr_peers) in its own Node process on loopback TLS; both
// sides pay its work and the TLS handshake alike, so what the ratio leaves
// is the store's record and the gateway's and relay client's own cost.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "bench/bench_main.h"
#include "bound_ratio.h"
#include "shell/internet_curve/internet_curve.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/node_relay.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"
#include "ulvoxen_app/private_internet/private_internet_event_store.h"
#include "ulvoxen_app/private_internet/private_internet_gateway.h"
#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace {

using namespace ulvox;
namespace pi = ulvox::private_internet;

// Sets up two route catalogs on one in-memory history, lets them agree on a route, and then times
// a text going through the event store and the gateway against the same wrap sent over a bare
// socket. Both sides call the same wrap coroutine and the same socket opener, so they differ in
// what lies between those two. Everything asynchronous is driven from this thread: finish and
// spinUntil turn the Qt event loop until a result is there. The route must be confirmed before a
// wrap can borrow its send key, and the parts are closed in the reverse of their dependence on
// each other.
const std::string kRelay = "wss://relay-a.example";

// Made at the first call and kept for the process. The relay is started with this authority and
// the opener trusts its certificate, so both must come from the same instance for the TLS
// handshake to succeed.
const test::TestCertificateAuthority& authority() {
    static const test::TestCertificateAuthority ca;
    return ca;
}

std::shared_ptr<const pi::PrivateInternetCurve> benchCurve() {
    pi::NativeCurveFunctions functions;
    functions.open = &ulvox_internet_curve_open;
    functions.close = &ulvox_internet_curve_close;
    functions.publicKey = &ulvox_internet_curve_public;
    functions.sharedX = &ulvox_internet_curve_shared_x;
    functions.sign = &ulvox_internet_curve_sign;
    functions.verify = &ulvox_internet_curve_verify;
    return std::make_shared<pi::NativeCurve>(functions);
}

// Fails the run loudly instead of timing a hang.
void spinUntil(const char* what, const std::function<bool()>& condition) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        // The condition is tested before the clock, so work that is already done returns at once
        // without touching the event loop. The limit is 60,000 ms for each wait, not for the whole
        // run.
        if (elapsed.elapsed() > 60000) {
            std::fprintf(stderr, "private_internet_publication_bench: stalled at %s\n", what);
            std::abort();
        }
        // Sockets, timers and resumed coroutines on this thread make progress here. The 5 ms cap
        // brings the loop back soon to test the condition and the time limit again.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
}

// Runs a task to its end from ordinary code. The task becomes a shared result that can be polled,
// the event loop turns until it is finished, and its value is handed back; the text in what
// appears if the wait stalls.
template <typename T>
T finish(const char* what, QCoro::Task<T> task) {
    auto result = SharedResult<T>::fromTask(std::move(task));
    spinUntil(what, [&] { return result.isFinished(); });
    if constexpr (std::is_void_v<T>) {
        result.value();
    } else {
        return result.value();
    }
}

// Keeps the catalogs' secrets in a map in memory, so that no system key store takes part in the
// figures. No method suspends, so each task is complete as soon as it has run. Storing under a
// name already present replaces the old bytes, and removing an unknown name does nothing.
class MemoryVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override {
        slots[name] = Bytes(secret.view().begin(), secret.view().end());
        co_return;
    }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override {
        const auto found = slots.find(name);
        // A missing name gives an empty optional, which a caller can tell apart from a secret that
        // is present.
        if (found == slots.end()) co_return std::nullopt;
        co_return SecretBytes(found->second);
    }
    QCoro::Task<void> remove(std::string name) override {
        slots.erase(name);
        co_return;
    }
    // The same scope that the catalogs are given as vaultScope below; the two strings have to be
    // changed together.
    QCoro::Task<std::string> verifyAvailability() override { co_return std::string("scope-1"); }

private:
    std::map<std::string, Bytes> slots;
};

ProtocolTime wallNow() {
    return ProtocolTime(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
}

void BM_OneTextFromOutgoingToTheRelaysOk(benchmark::State& state) {
    // The host name is the one in kRelay, which both sides dial. Declared first, the relay is
    // destroyed last, after the gateway and the opener that refers to it.
    test::NodeRelay relay(authority(), QStringLiteral("relay-a.example"));
    if (relay.port() == 0) {
        state.SkipWithError("no relay: Node or test_support/nostr_peers/node_modules missing");
        return;
    }
    const auto curve = benchCurve();
    const auto gift = std::make_shared<const pi::NostrGiftWrap>(curve, std::make_shared<const pi::Nip44V2>(curve));
    SystemTimerFactory timers;
    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    finish("the history's opening", database.open());
    FeatureStore store{database};

    // Alice and Bob agree on a route over relay-a.
    MemoryVault aliceVault;
    MemoryVault bobVault;
    // One recipe for both catalogs: they differ in account and vault, and share the curve, the
    // store and the clock. The store and the vaults go in as plain pointers, so they are declared
    // before the catalogs and outlive them.
    const auto setup = [&](const std::string& account, MemoryVault& vault) {
        pi::PrivateInternetRouteCatalog::Setup made;
        made.account = account;
        made.defaultRelays = {kRelay};
        made.clock = wallNow;
        made.configuredRelay = [] { return std::optional<std::string>(); };
        made.contactCurrent = [](const std::string&) { return true; };
        made.curve = curve;
        made.store = &store;
        made.vault = &vault;
        made.vaultScope = "scope-1";
        made.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
        return made;
    };
    auto alice = std::make_shared<pi::PrivateInternetRouteCatalog>(setup("alice", aliceVault));
    auto bob = std::make_shared<pi::PrivateInternetRouteCatalog>(setup("bob", bobVault));
    const pi::Check yes = [] { return true; };
    // The agreement takes three steps: each side reserves its half under a 64-character name for
    // the other, then Alice confirms with Bob's local half and the two ids, his first and hers
    // second. Bob's catalog does not confirm, as texts go one way here.
    const pi::RouteRef mine = finish("Alice's reservation", alice->reserve(std::string(64, 'b'), yes, std::nullopt));
    const pi::RouteRef theirs = finish("Bob's reservation", bob->reserve(std::string(64, 'a'), yes, std::nullopt));
    const pi::RouteRef route = finish(
        "Alice's confirmation",
        alice->confirm(mine, theirs->local(), pi::PrivateInternetConfirmation(theirs->local().id(), mine->local().id()),
                       yes));
    const Bytes recipient = pi::nostrBytes(route->remote()->recipientKey(), 32);

    // Each call makes its own loopback network, aimed at the relay's port and trusting the
    // benchmark's certificate authority, so every publication pays for a new connection.
    const auto opener = [&relay, &timers](const std::string& address, std::function<bool()> current) {
        auto network = std::make_shared<test::LoopbackRelayNetwork>();
        network->anchors = {QSslCertificate(authority().certificatePem())};
        network->target = relay.port();
        transport::RelaySocketSettings settings;
        settings.network = network;
        settings.timers = &timers;
        return transport::openPrivateInternetSocket(address, std::move(current), std::move(settings));
    };
    pi::PrivateInternetGateway::Setup gatewaySetup;
    // This gateway is here to send, so both hooks for incoming parcels answer false.
    gatewaySetup.deliver = [](transport::PrivateInternetRouteRef, transport::PrivateInternetParcel,
                              transport::PrivateInternetCheck) -> QCoro::Task<bool> { co_return false; };
    gatewaySetup.admitted = [](transport::PrivateInternetParcel) -> QCoro::Task<bool> { co_return false; };
    gatewaySetup.catalog = alice;
    gatewaySetup.wrap = gift;
    gatewaySetup.openSocket = opener;
    gatewaySetup.guard = [] { return true; };
    gatewaySetup.timers = &timers;
    gatewaySetup.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
    pi::PrivateInternetGateway gateway(std::move(gatewaySetup));
    pi::PrivateInternetEventStore events(store, wallNow, "alice", pi::Nip44V2::kMaximumEncodedLength);

    // The wrap both sides build: a 400-byte parcel sealed with the route's
    // borrowed send key, the secrets wiped after it.
    const auto wrap = [&]() -> QCoro::Task<pi::NostrEvent> {
        auto borrowing = alice->borrowKey(route, yes, false);
        std::optional<SecretBytes> key = co_await borrowing;
        // An empty result means that no key was lent. Throwing ends the wrap before anything is
        // drawn or sealed.
        if (!key) throw StateError("Alice's send key is missing");
        // Read once, so that all the times in one wrap are offsets from the same second.
        const std::int64_t now = pi::epochSeconds(wallNow());
        pi::NostrParcelReservation drawn = pi::NostrParcelReservation::draw();
        pi::NostrEvent event = gift->wrap(now + 3600, now, Bytes(400, 0x5a), drawn, recipient, now - 10, key->view(),
                                      now - 20);
        drawn.wipe();
        key->wipe();
        co_return event;
    };

    int texts = 0;
    int refused = 0;
    const auto ours = [&] {
        const std::int64_t expires = pi::epochSeconds(wallNow()) + 3600;
        // The counter runs on through all passes, giving text:m-1, text:m-2 and so on, so each
        // pass records a new text under a label not used before.
        const std::string label = "text:m-" + std::to_string(++texts);
        const transport::PrivateInternetOutgoing outgoing =
            finish("the outgoing", events.outgoing(yes, expires, wrap, label, route));
        // Refusals are counted here and reported after the timing, which keeps the error handling
        // out of the measured loop.
        if (!finish("the publication", gateway.publish(route, outgoing.event, yes))) ++refused;
    };
    const auto bound = [&] {
        const pi::NostrEvent event = finish("the bound's wrap", wrap());
        auto socket = opener(kRelay, yes);
        bool ok = false;
        QObject::connect(socket.get(), &transport::PrivateInternetSocket::messageReceived, socket.get(),
                         [&ok](QByteArray payload, bool) {
                             // A Nostr relay answers an event with an array such as ["OK", id,
                             // true, ""], so element 2 tells whether it was accepted. Other
                             // messages and text that is not JSON leave ok as it was. A refusal
                             // leaves it false too, and the wait for the OK then ends the run at
                             // its time limit.
                             const QJsonArray message = QJsonDocument::fromJson(payload).array();
                             if (message.at(0).toString() == QStringLiteral("OK")) ok = message.at(2).toBool();
                         });
        // The event may go out once the connection is ready, so the opening is waited for before
        // the send.
        const SharedResult<void> ready = socket->ready();
        spinUntil("the raw opening", [&] { return ready.isFinished(); });
        socket->send("[\"EVENT\"," + event.toJsonText() + "]");
        spinUntil("the raw OK", [&] { return ok; });
        // The close is timed as well, because the gateway's publication on the other side includes
        // one.
        const SharedResult<void> closing = socket->close();
        spinUntil("the raw close", [&] { return closing.isFinished(); });
    };
    ulvox::bench::runAgainstBound(state, ours, bound);
    if (refused > 0) state.SkipWithError("a publication was refused");
    // Users are closed before what they use: the gateway, then the event store and the catalogs,
    // and last the database beneath them. Each close is waited for while the objects still exist.
    finish("the gateway's close", gateway.close());
    finish("the event store's close", events.close());
    finish("the catalogs' close", alice->close());
    finish("the catalogs' close", bob->close());
    finish("the history's close", database.closeAndWait());
}
// A fixed 100 iterations, so the library does not search for a count of its own while each pass
// opens real connections and adds a record.
BENCHMARK(BM_OneTextFromOutgoingToTheRelaysOk)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
