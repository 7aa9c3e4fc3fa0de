// The two contact-book questions asked most: hasConversationConsent, on
// every send and receive, against a raw hash lookup of the contact's
// fingerprint; and knownContacts, on every contact list, against a plain
// copy of the same 1,000 profiles. Both over 1,000 contacts, half of them
// verified, the others within their consent window.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QCoroTask>
#include <QDateTime>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::contact_book_bench {

// The constructor fills ids, fingerprints and profiles with this many entries. It must stay at
// least 2, because the check at the constructor's end reads ids[1].
constexpr int kContacts = 1000;

// A store held only in memory. Its coroutines never suspend, so awaiting them needs no turn of the
// event loop, and nothing survives the object.
class BenchPreferences final : public PreferencesStore {
public:
    QCoro::Task<void> reload() override { co_return; }
    std::vector<std::string> keys() const override { return {}; }
    bool containsKey(const std::string& key) const override { return m_values.contains(key); }
    // Answers true even when the key was absent, since the result of erase is ignored.
    QCoro::Task<bool> remove(std::string key) override {
        m_values.erase(key);
        co_return true;
    }
    // A missing key gives nullopt, never a default value. A found value is copied out, so later
    // writes don't change what the caller holds.
    std::optional<PreferenceValue> value(const std::string& key) const override {
        const auto found = m_values.find(key);
        if (found == m_values.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override {
        m_values.insert_or_assign(std::move(key), std::move(value));
        co_return true;
    }

private:
    std::map<std::string, PreferenceValue> m_values;
};

// Every read answers the same birth date and write drops its argument, so a written record is
// never seen by a later read.
class BenchAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// An inert host: its questions answer false, nullopt or an empty container, and its commands do
// nothing. The book under measurement therefore does no session, network or file work through it.
class BenchHost final : public ContactBookHost {
public:
    bool closed() const override { return false; }
    bool beaconRadioCurrent() const override { return false; }
    std::optional<bool> beaconContactAllows(const std::string&, const std::string&) const override {
        return std::nullopt;
    }
    std::optional<PeerProfile> meshPeerProfile(const std::string&) const override { return std::nullopt; }
    // Replacing a contact is not measured here.
    bool ownsIdentityChange(const std::string&, const ContactIdentityChange&) const override { return false; }
    bool identityChangeCurrent(const ContactIdentityChange&) const override { return false; }
    void retireIdentityChange(ContactIdentityChange&, bool) override {}
    std::vector<ContactBookSession*> directSessions(const std::string&) override { return {}; }
    DirectContactRecorder directContactRecorder(const ContactBookSession&) override { return {}; }
    void forgetPairedAliases(const std::string&) override {}
    void revokeNetworkApprovals(const std::string&) override {}
    void withdrawIntroductions(const std::string&) override {}
    void unregisterConnection(const std::string&) override {}
    QCoro::Task<void> withdrawDeferredPrekeys(std::string) override { co_return; }
    QCoro::Task<void> revokeFastLanes(std::string) override { co_return; }
    QCoro::Task<void> revokeFileAccess(std::string) override { co_return; }
    QCoro::Task<void> closePrivateMeshSession(std::string, std::string) override { co_return; }
    QCoro::Task<void> retainUnsentContactHistory(std::string, std::function<bool()>) override { co_return; }
};

// One contact book of 1,000 contacts in a small service graph.
struct BenchBook {
    // The order matters. The contact records go into the identity's metadata first, then discovery
    // is created from that identity, then the services and the login are built and settled, and
    // only then is the book created and loaded. In-class initializers have already made timers,
    // identity and preferences by the time this body runs.
    BenchBook() {
        // Read once, so all contacts share one consent time however long creating their identities
        // takes.
        const ProtocolTime now = ProtocolClock::systemWallClock();
        ValueMap records;
        for (int index = 0; index < kContacts; ++index) {
            const auto device = MeshIdentity::create();
            PeerProfile profile;
            profile.id = device.id();
            profile.name = "Contact " + std::to_string(index);
            profile.identity = device.publicKeys();
            // Even indexes are verified, odd ones not: index 0 is verified, while index 1 has only
            // its consent gesture, dated one hour before now, to rest on.
            ValueMap record{{"profile", profile.toJson()},
                            {"verified", index % 2 == 0},
                            {"secret", base64Encode(crypto::randomBytes(32))},
                            {"lastConsentGesture", isoTimeText(now - std::chrono::microseconds(std::chrono::hours(1)))}};
            records.set(profile.id, record);
            // ids and profiles are filled in step, so ids[i] belongs to profiles[i], and each id
            // is also a key of fingerprints. The lookup side of the consent benchmark therefore
            // always finds its key.
            ids.push_back(profile.id);
            fingerprints.emplace(profile.id, MeshIdentity::publicId(device.publicKeys()));
            profiles.push_back(profile);
        }
        // The records reach the book only by way of this metadata; nothing else in the constructor
        // hands them over.
        identity->metadata().set("discovery",
                                 ValueMap{{"generation", 1}, {"keys", ValueList{}}, {"contacts", records}});
        SaveIdentity saveIdentity = []() -> QCoro::Task<void> { co_return; };
        // Both snapshot savers store nothing and call publish at once, without consulting the bool
        // callback they are given. publish is a by-value parameter, so it lives in the coroutine's
        // own frame.
        SaveContactSnapshot saveSnapshot = [](DiscoverySnapshot, ExpectedContactState, std::function<bool()>,
                                              std::function<void()> publish, std::optional<PendingContactPair>,
                                              bool) -> QCoro::Task<void> {
            publish();
            co_return;
        };
        SaveRecordedContact saveRecorded = [](DiscoverySnapshot, RecordedContactWrite, std::function<bool()>,
                                              std::function<void()> publish) -> QCoro::Task<void> {
            publish();
            co_return;
        };
        discovery = bench::runOnLoop(DiscoveryIdentity::create(identity, ProtocolClock::systemWallClock, saveIdentity,
                                                               saveSnapshot, saveRecorded));
        services.registerService<PreferencesStore>(preferences);
        auto gate = services.registerService(std::make_shared<AgeGateService>(std::make_shared<BenchAgeRecords>(),
                                                                              timers));
        auto community = services.registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
        auto access = services.registerService(std::make_shared<ContactAccessService>(*preferences, gate));
        // init runs to its end before the service is registered, so nobody obtains a blacklist
        // from the graph that is still loading.
        auto blacklist = std::make_shared<BlacklistService>(services);
        bench::runOnLoop(blacklist->init());
        services.registerService(blacklist);
        login = services.registerService(
            std::make_shared<LoginController>(services, *preferences, ProfileMigrationMode::ordinary));
        bench::runOnLoop(community->agree());
        // Wraps the shared result in a task that runOnLoop can drive. The service is passed as a
        // parameter rather than captured: parameters are kept in the coroutine frame, while
        // captures would belong to the temporary lambda.
        bench::runOnLoop([](std::shared_ptr<ContactAccessService> service) -> QCoro::Task<void> {
            const SharedResult<void> loading = service->ready();
            co_await loading;
        }(access));
        book = std::make_unique<ContactBook>(state, *discovery, *identity, *login,
                                             ContactPolicies{access, blacklist, nullptr}, host);
        book->load();
        // ids[1] is the first unverified contact, so this tests consent by gesture and not by
        // verification. Without the check, a broken setup would go unnoticed and the benchmark
        // would time refusals.
        if (!login->canCommunicate() || !book->hasConversationConsent(ids[1])) {
            throw StateError("The benchmark's contacts have no consent");
        }
    }

    // The book goes first, while the discovery, login and host it was built with still exist. The
    // graph's asynchronous reset is then run to completion before the members are destroyed.
    ~BenchBook() {
        book.reset();
        bench::runOnLoop([](AppServices& graph) -> QCoro::Task<void> {
            const SharedResult<void> resetting = graph.reset();
            co_await resetting;
        }(services));
    }

    // Members are destroyed in reverse order of declaration, so timers, identity and preferences
    // outlive the services built on them. Keep them above services when adding members.
    VirtualTimerFactory timers;
    std::shared_ptr<MeshIdentity> identity = std::make_shared<MeshIdentity>(MeshIdentity::create());
    std::shared_ptr<BenchPreferences> preferences = std::make_shared<BenchPreferences>();
    AppServices services;
    std::shared_ptr<LoginController> login;
    BenchHost host;
    ContactState state;
    std::unique_ptr<DiscoveryIdentity> discovery;
    std::unique_ptr<ContactBook> book;
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::string> fingerprints;
    std::vector<PeerProfile> profiles;
};

// Hands out the slot itself, not the book, so that main can empty it before static destruction.
std::unique_ptr<BenchBook>& bookSlot() {
    static std::unique_ptr<BenchBook> slot;
    return slot;
}

// Builds the book on first use, before the caller's measurement starts. Later calls, from either
// benchmark, reuse it.
BenchBook& sharedBook() {
    auto& slot = bookSlot();
    if (!slot) slot = std::make_unique<BenchBook>();
    return *slot;
}

// Ratio = raw hash lookup / hasConversationConsent.
void BM_HasConversationConsent_AgainstRawHashLookup(benchmark::State& state) {
    // Each side has its own index, so both walk the ids in the same order however their runs are
    // interleaved, going from 999 back to 0. Verified and unverified contacts thus alternate. The
    // sums are consumed after the run so that the calls can't be optimized away.
    auto& book = sharedBook();
    std::size_t oursIndex = 0;
    std::size_t boundIndex = 0;
    std::size_t consented = 0;
    std::size_t found = 0;
    bench::runAgainstBound(
        state,
        [&] {
            consented += book.book->hasConversationConsent(book.ids[oursIndex]) ? 1U : 0U;
            oursIndex = (oursIndex + 1) % book.ids.size();
        },
        [&] {
            found += book.fingerprints.find(book.ids[boundIndex]) != book.fingerprints.end() ? 1U : 0U;
            boundIndex = (boundIndex + 1) % book.ids.size();
        },
        64);
    benchmark::DoNotOptimize(consented);
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_HasConversationConsent_AgainstRawHashLookup);

// Ratio = plain copy of 1,000 profiles / knownContacts.
void BM_KnownContacts_AgainstPlainCopy(benchmark::State& state) {
    auto& book = sharedBook();
    bench::runAgainstBound(
        state,
        [&] {
            // The result is destroyed inside the timed lambda, as the copy is on the other side,
            // so both times include freeing the profiles.
            auto contacts = book.book->knownContacts();
            benchmark::DoNotOptimize(contacts.data());
        },
        [&] {
            // Plain auto makes a deep copy of the vector; a reference here would leave nothing to
            // measure.
            auto copy = book.profiles;
            benchmark::DoNotOptimize(copy.data());
        });
}
BENCHMARK(BM_KnownContacts_AgainstPlainCopy)->Unit(benchmark::kMicrosecond);

}  // namespace ulvox::contact_book_bench

// The book's graph holds timers and QObjects: release it while the
// application still exists.
int main(int argc, char** argv) {
    // The slot may still be empty here, for instance when a filter selected no benchmark;
    // resetting an empty pointer does nothing.
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::contact_book_bench::bookSlot().reset(); });
}
