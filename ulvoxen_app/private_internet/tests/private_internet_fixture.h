// Shared by the private internet tests: an in-memory history with its
// feature store, a key vault in memory that can be told to fail or to hold
// a wrong key, the real secp256k1 curve, a clock on virtual time, and a
// side (one device) with its route catalog for a contact.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QCoroTimer>

#include "shell/internet_curve/internet_curve.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::private_internet::test {

using namespace std::chrono_literals;

inline const std::string kRelayA = "wss://relay-a.example";
inline const std::string kRelayB = "wss://relay-b.example";
inline const std::string kRelayOwn = "wss://own.example";
inline const ProtocolTime kStart{std::chrono::seconds(1798675200)};

inline std::shared_ptr<const PrivateInternetCurve> testCurve() {
    static const auto curve = [] {
        NativeCurveFunctions functions;
        functions.open = &ulvox_internet_curve_open;
        functions.close = &ulvox_internet_curve_close;
        functions.publicKey = &ulvox_internet_curve_public;
        functions.sharedX = &ulvox_internet_curve_shared_x;
        functions.sign = &ulvox_internet_curve_sign;
        functions.verify = &ulvox_internet_curve_verify;
        return std::shared_ptr<const PrivateInternetCurve>(std::make_shared<NativeCurve>(functions));
    }();
    return curve;
}

class MemoryKeyVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override;
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override {
        if (suspending) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const auto found = slots.find(name);
        if (found == slots.end()) co_return std::nullopt;
        co_return SecretBytes(found->second);
    }
    QCoro::Task<void> remove(std::string name) override {
        slots.erase(name);
        co_return;
    }
    QCoro::Task<std::string> verifyAvailability() override { co_return std::string("scope-1"); }

    std::map<std::string, Bytes> slots;
    // Names whose store fails.
    std::set<std::string> failing;
    // Answers on a later turn of the loop, as the platform's vault does from
    // its worker, so callers' arguments must outlive the call.
    bool suspending = false;
};

inline QCoro::Task<void> MemoryKeyVault::storeSecret(std::string name, SecretBytes secret) {
    if (suspending) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (failing.contains(name)) throw StateError("vault refused");
    slots[name] = Bytes(secret.view().begin(), secret.view().end());
    co_return;
}

class PrivateInternetTest : public ulvox::test::AsyncTest {
protected:
    void SetUp() override { ulvox::test::runTask(database.open()); }
    void TearDown() override {
        ulvox::test::runTask(database.closeAndWait());
        AsyncTest::TearDown();
    }

    ProtocolTime now() const {
        return kStart + std::chrono::duration_cast<std::chrono::microseconds>(timers.now()) + skew;
    }

    PrivateInternetRouteCatalog::Setup catalogSetup(const std::string& account, MemoryKeyVault& vault,
                                                    const std::string& scope = "scope-1") {
        PrivateInternetRouteCatalog::Setup setup;
        setup.account = account;
        setup.defaultRelays = {kRelayA, kRelayB};
        setup.clock = [this] { return now(); };
        setup.configuredRelay = [this] { return configured; };
        setup.contactCurrent = [this](const std::string& contact) { return !barred.contains(contact); };
        setup.curve = testCurve();
        setup.store = &store;
        setup.vault = &vault;
        setup.vaultScope = scope;
        setup.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
        return setup;
    }

    // Lets work that goes back and forth between the loop and the storage
    // worker run its course: each round waits for every job queued before.
    void drain() {
        for (int round = 0; round < 20; ++round) {
            settle();
            run(store.read("barrier", "barrier"));
        }
        settle();
    }

    std::vector<FeatureRecord> rows(const std::string& nameSpace) { return run(store.list(nameSpace)); }
    std::optional<Value> row(const std::string& nameSpace, const std::string& id) {
        const std::optional<std::string> text = run(store.read(nameSpace, id));
        if (!text) return std::nullopt;
        return parseJson(*text);
    }

    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    FeatureStore store{database};
    std::chrono::microseconds skew{0};
    std::optional<std::string> configured;
    std::set<std::string> barred;
};

// Two devices, each with its catalog, each the other's contact.
struct Pair {
    static inline const std::string kAlice = std::string(64, 'a');
    static inline const std::string kBob = std::string(64, 'b');
};

}  // namespace ulvox::private_internet::test
