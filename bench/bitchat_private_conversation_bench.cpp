// A private Bitchat conversation receiving texts against what it cannot
// avoid.
//
// receive: 1,000 private texts received over an established channel into
// the conversation (per text: the framed decryption, the inbox's checks,
// the stored-row lookup, the recording and the read-back, each in its own
// transaction on the storage worker with the conversation's currency asked
// of the loop between statements, the consent's take and a delivered
// receipt encrypted for the peer) against 1,000 framed decryptions on
// another session plus recordPrivate alone, awaited one after the other on
// the same worker and connection. The ciphertexts are made untimed before
// each run. Counters from bound_ratio.h: ratio is bound / ours, 1 at the
// bound.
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
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::bitchat_private_conversation_bench {

using namespace ulvox::bitchat;
using namespace ulvox::bitchat_private_bench;

constexpr std::size_t kTexts = 1000;
const std::string kAccount = "bench-account";
const std::string kOwner(64, 'a');

struct BenchConversation {
    BenchConversation() {
        folder = std::filesystem::temp_directory_path() /
                 ("ulvox-bitchat-conversation-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(Bytes(32, 3))));
        bench::runOnLoop(database->open());
        room->store = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *database,
                                                            "00000000000000ff");
        bound = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *database, "00000000000000fe");
        cycle = fixedPersonaCycle(pair.localKey);
        bench::runOnLoop(awaited(cycle->maintain()));

        BitchatPrivateConversationSetup setup;
        setup.mode = BitchatOutboxMode{kAccount, kOwner, database.get(), [] { return true; }, [] { return true; }};
        const BitchatInboxAdmission admit = [](BitchatChannelEvent, bool) -> QCoro::Task<std::function<bool()>> {
            co_return std::function<bool()>([] { return true; });
        };
        setup.admitText = admit;
        setup.admitImage = admit;
        setup.admitVoice = admit;
        setup.sendRoute = [] { return true; };
        setup.changed = [] {};
        setup.channel = pair.channel;
        setup.allowMessage = [] { return true; };
        setup.receiveRoute = [] { return true; };
        setup.generation = cycle->active();
        setup.room = room;
        setup.write = [this](Bytes bytes, std::function<bool()> still) -> QCoro::Task<void> {
            if (still()) receipts += bytes.size() > 0 ? 1 : 0;
            co_return;
        };
        conversation = BitchatPrivateConversation::create(std::move(setup));
        bench::runOnLoop(awaited(conversation->ready()));
        bench::runOnLoop(
            awaited(conversation->decide(true, std::make_shared<BitchatConsentAction>([] { return true; }))));
        fingerprint = hexEncode(crypto::sha256(pair.peerKey->publicKey));
    }
    ~BenchConversation() {
        bench::runOnLoop(awaited(conversation->close()));
        bench::runOnLoop(awaited(bound->close()));
        bench::runOnLoop(awaited(room->moderation->close()));
        bench::runOnLoop(awaited(room->store->close()));
        bench::runOnLoop(awaited(cycle->close()));
        bench::runOnLoop(database->closeAndWait());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // The peer's next 1,000 texts on one of the two sessions.
    std::vector<Bytes> texts(ChannelPair& on) {
        std::vector<Bytes> made;
        for (std::size_t text = 0; text < kTexts; ++text) {
            made.push_back(on.peerChannel->sendMessage("a private text of a usual length, about fifty bytes",
                                                       "m" + std::to_string(next++)));
        }
        return made;
    }

    std::filesystem::path folder;
    std::unique_ptr<DatabaseService> database;
    ChannelPair pair{0x11};
    ChannelPair boundPair{0x51};
    std::shared_ptr<BenchRoom> room = std::make_shared<BenchRoom>();
    std::shared_ptr<BitchatHistoryStore> bound;
    std::shared_ptr<BitchatPersonaCycle> cycle;
    std::shared_ptr<BitchatPrivateConversation> conversation;
    std::string fingerprint;
    std::size_t next = 0;
    std::size_t receipts = 0;
};

std::unique_ptr<BenchConversation>& conversationSlot() {
    static std::unique_ptr<BenchConversation> instance;
    return instance;
}

void BM_Receive_AgainstFramedDecryptionsAndRecordPrivate(benchmark::State& state) {
    if (!conversationSlot()) conversationSlot() = std::make_unique<BenchConversation>();
    auto& bed = *conversationSlot();
    std::vector<Bytes> ciphertexts;
    auto setup = [&](bool ours) { ciphertexts = bed.texts(ours ? bed.pair : bed.boundPair); };
    const BitchatPeerChannel::Gate yes = [] { return true; };
    const auto ours = [&] {
        const std::size_t before = bed.receipts;
        for (const auto& ciphertext : ciphertexts) {
            auto event = bed.pair.channel->receive(ciphertext, yes);
            if (!event) {
                state.SkipWithError("a text did not open");
                return;
            }
            benchmark::DoNotOptimize(bench::runOnLoop(awaited(bed.conversation->receive(*event, yes))));
        }
        if (bed.receipts - before != kTexts) state.SkipWithError("a text earned no delivered receipt");
    };
    const auto boundRun = [&] {
        for (const auto& ciphertext : ciphertexts) {
            auto event = bed.boundPair.channel->receive(ciphertext, yes);
            if (!event || !event->message) {
                state.SkipWithError("a text did not open");
                return;
            }
            benchmark::DoNotOptimize(bench::runOnLoop(awaited(bed.bound->recordPrivate(
                event->message->body(), [] { return true; }, event->message->messageId(), bed.fingerprint))));
        }
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, boundRun);
    state.counters["texts"] = static_cast<double>(kTexts);
}
BENCHMARK(BM_Receive_AgainstFramedDecryptionsAndRecordPrivate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::bitchat_private_conversation_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv,
                                       [] { ulvox::bitchat_private_conversation_bench::conversationSlot().reset(); });
}
