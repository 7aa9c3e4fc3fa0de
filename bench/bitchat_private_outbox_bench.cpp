// The private Bitchat outbox's flush against what it cannot avoid.
//
// flush: 100 queued private parts of 255 bytes each written through a bound
// route over a completed Noise session (per part: the receipt slot and its
// tracker, the framed encryption, the before-dispatch handoff, the reading
// of the stored row and the recording of the dispatch in its own
// transaction on the storage worker, with the outbox's currency asked of
// the loop between statements) against 100 framed encryptions of the same
// bodies on another session plus one SQLCipher update transaction per part,
// run as jobs on the same worker and connection. The parts are admitted
// untimed before each flush. Counters from bound_ratio.h: ratio is bound /
// ours, 1 at the bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app_bench_support.h"
#include "bitchat_private_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bitchat_private_outbox_bench {

using namespace ulvox::bitchat;
using namespace ulvox::bitchat_private_bench;

constexpr std::size_t kParts = 100;
const std::string kAccount = "bench-account";
const std::string kOwner(64, 'a');

// The bound's job per part: one update transaction of its row.
struct SingleRowUpdate {
    std::string id;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        database
            .prepare(
                "UPDATE bitchat_private_messages SET attempts = attempts + 1, state = 1 WHERE account = ?1 AND "
                "message_id = ?2")
            .bindAll(kAccount, id)
            .run();
        transaction.commit();
    }
};

struct BenchOutbox {
    BenchOutbox() {
        folder = std::filesystem::temp_directory_path() / ("ulvox-bitchat-outbox-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(Bytes(32, 3))));
        bench::runOnLoop(database->open());
        features = std::make_shared<FeatureStore>(*database);
        room->store = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *database,
                                                            "00000000000000ff");
        cycle = fixedPersonaCycle(pair.localKey);
        bench::runOnLoop(awaited(cycle->maintain()));
        const auto generation = cycle->active();

        BitchatPrivateConsentSetup consentSetup;
        consentSetup.account = kOwner;
        consentSetup.channel = pair.channel;
        consentSetup.current = [] { return true; };
        consentSetup.persona = [generation]() -> std::shared_ptr<const void> { return generation->snapshot(); };
        consentSetup.snapshot = {generation->snapshot(), pair.localKey->publicKey};
        consentSetup.store = BitchatConsentStore::over(features);
        consent = BitchatPrivateConsent::create(std::move(consentSetup));
        bench::runOnLoop(awaited(consent->ready()));
        bench::runOnLoop(
            awaited(consent->decide(true, std::make_shared<BitchatConsentAction>([] { return true; }))));

        BitchatPrivateOutboxSetup setup;
        setup.mode = BitchatOutboxMode{kAccount, kOwner, database.get(), [] { return true; }, [] { return true; }};
        setup.changed = [] {};
        setup.ownerCurrent = [] { return true; };
        setup.cycle = cycle;
        setup.remoteNoise = hexEncode(crypto::sha256(pair.peerKey->publicKey));
        setup.generation = generation;
        setup.room = room;
        outbox = BitchatPrivateOutbox::create(std::move(setup));
        bench::runOnLoop(awaited(outbox->ready()));

        BitchatOutboxRoute route;
        route.routeAvailable = [this] { return routeUp; };
        route.allowMessage = [] { return true; };
        route.consent = consent;
        route.readFrameBytes = []() -> QCoro::Task<std::int64_t> { co_return 512; };
        route.link = std::make_shared<int>(1);
        route.writeText = [this](ByteView bytes, const std::function<bool()>&, const std::function<bool()>& before) {
            if (before()) written += bytes.size();
        };
        route.writeFile = route.writeText;
        bench::runOnLoop(awaited(outbox->bind(std::move(route))));
    }
    ~BenchOutbox() {
        bench::runOnLoop(awaited(outbox->close()));
        bench::runOnLoop(awaited(consent->close()));
        bench::runOnLoop(awaited(room->moderation->close()));
        bench::runOnLoop(awaited(room->store->close()));
        bench::runOnLoop(awaited(cycle->close()));
        bench::runOnLoop(database->closeAndWait());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // 100 parts of 255 bytes, queued while the route is down.
    void queue() {
        database->database().execute("UPDATE bitchat_private_messages SET state = 2");
        routeUp = false;
        bench::runOnLoop(awaited(outbox->send(plan(), std::make_shared<SocialProfileAction>([] { return true; }))));
        routeUp = true;
    }
    // The longest words that still plan into 100 parts: each part up to
    // 255 bytes with its numbering.
    static BitchatTextPlan plan() {
        for (std::size_t word = 250; word > 200; --word) {
            std::string text;
            for (std::size_t part = 0; part < kParts; ++part) {
                if (!text.empty()) text += ' ';
                text += std::string(word, static_cast<char>('a' + part % 26));
            }
            auto planned = BitchatTextPlan::privateMessage(text);
            if (planned.parts().size() == kParts) return planned;
        }
        throw StateError("no plan of 100 parts");
    }

    std::filesystem::path folder;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> features;
    ChannelPair pair{0x11};
    ChannelPair boundPair{0x51};
    std::shared_ptr<BenchRoom> room = std::make_shared<BenchRoom>();
    std::shared_ptr<BitchatPersonaCycle> cycle;
    std::shared_ptr<BitchatPrivateConsent> consent;
    std::shared_ptr<BitchatPrivateOutbox> outbox;
    bool routeUp = true;
    std::size_t written = 0;
};

std::unique_ptr<BenchOutbox>& outboxSlot() {
    static std::unique_ptr<BenchOutbox> instance;
    return instance;
}

void BM_Flush_AgainstFramedEncryptionsAndRowUpdates(benchmark::State& state) {
    if (!outboxSlot()) outboxSlot() = std::make_unique<BenchOutbox>();
    auto& bed = *outboxSlot();
    std::vector<std::string> bodies;
    std::vector<std::string> ids;
    auto setup = [&](bool ours) {
        if (ours) {
            bed.queue();
            return;
        }
        // The bound updates rows that exist, one per part.
        ids.clear();
        bodies.clear();
        auto select = bed.database->database().prepare(
            "SELECT message_id, body FROM bitchat_private_messages ORDER BY sequence DESC LIMIT 100");
        while (select.step()) {
            ids.push_back(select.text(0));
            bodies.push_back(select.text(1));
        }
    };
    std::size_t partBytes = 0;
    const auto planned = BenchOutbox::plan();
    for (const auto& part : planned.parts()) partBytes += part.text.size();
    const auto ours = [&] {
        const std::size_t before = bed.written;
        bench::runOnLoop(awaited(bed.outbox->flush()));
        if (bed.written - before < partBytes) state.SkipWithError("the flush did not write every part");
    };
    const auto bound = [&] {
        std::vector<QCoro::Task<void>> jobs;
        for (std::size_t part = 0; part < ids.size(); ++part) {
            benchmark::DoNotOptimize(bed.boundPair.channel->sendMessage(bodies[part], ids[part]));
            jobs.push_back(bed.database->run(SingleRowUpdate{ids[part]}));
        }
        for (auto& job : jobs) bench::runOnLoop(std::move(job));
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    state.counters["parts"] = static_cast<double>(kParts);
    state.counters["part_bytes"] = static_cast<double>(partBytes) / static_cast<double>(kParts);
}
BENCHMARK(BM_Flush_AgainstFramedEncryptionsAndRowUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::bitchat_private_outbox_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv,
                                       [] { ulvox::bitchat_private_outbox_bench::outboxSlot().reset(); });
}
