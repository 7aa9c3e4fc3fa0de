// The public inventory exchange of two mesh routers that meet, each holding
// 128 public posts the other lacks: each offers 24 (alerts first), the other
// asks for all 24, and each answers over that link alone; every post that
// arrives is verified, parsed and retained, evicting the oldest beyond 128.
// The routers run on one event loop, on the real clock, joined by an
// in-memory link that hands each frame over from the event loop.
//
// The side that greets first takes all 24 posts offered; the other side's
// offer then leads with the alerts it has just taken (the newest it keeps),
// so the first side asks only for the 8 posts it lacks: 32 posts move.
//
// Its bound (bench/bound_ratio.h), timed in the same run, is the raw
// signature verifications the exchange needs: two inventories, two requests
// and the 32 posts, so 36 Ed25519 verifications of bodies of the posts' size.
// Counters: ours_us, bound_us, ratio, and posts_moved per exchange.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox::area_inventory_bench {

using namespace std::chrono_literals;

constexpr std::size_t kPosts = 128;
constexpr std::size_t kOffered = 24;
// The second side greets first and takes all 24 offered posts; its own offer
// then leads with the alerts it just took (the newest kept), so the first side
// asks only for the 8 it lacks.
constexpr std::size_t kMoved = kOffered + 8;

class NullStore final : public GuardedMeshStore {
public:
    QCoro::Task<std::vector<std::string>> load() override { co_return std::vector<std::string>{}; }
    QCoro::Task<void> put(std::string, std::string) override { co_return; }
    QCoro::Task<void> remove(std::string) override { co_return; }
    QCoro::Task<void> removeText(std::string) override { co_return; }
    QCoro::Task<void> clear() override { co_return; }
    QCoro::Task<bool> commitGuarded(MeshFrameUpserts, MeshFrameRemovals, MeshCommitGuard canCommit) override {
        co_return !canCommit || canCommit();
    }
    QCoro::Task<bool> putGuarded(std::string, std::string, MeshCommitGuard canCommit, MeshFrameRemovals) override {
        co_return !canCommit || canCommit();
    }
};

template <typename T>
T runOnLoop(QCoro::Task<T> task) {
    QEventLoop loop;
    std::exception_ptr error;
    std::optional<T> value;
    auto drive = [&](QCoro::Task<T> inner) -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(inner));
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    auto driving = drive(std::move(task));
    if (!value && !error) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

void runOnLoop(QCoro::Task<void> task) {
    runOnLoop([](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
}

// Signed post frames of distinct authors (the ingress paces each author).
struct Posts {
    std::vector<std::shared_ptr<const MeshIdentity>> authors;
    std::vector<ValueMap> frames;
    std::vector<std::string> ids;
    Bytes sampleBody;

    explicit Posts(char prefix) {
        for (std::size_t n = 0; n < kPosts; ++n) {
            auto author = std::make_shared<const MeshIdentity>(MeshIdentity::create());
            std::string id = std::string(1, prefix) + std::to_string(n);
            id.insert(0, 24 - id.size(), 'q');
            ValueMap body{{"version", 4},
                          {"kind", "public"},
                          {"id", id},
                          {"profile", ValueMap{{"id", author->id()}, {"name", "author"},
                                               {"identity", author->publicKeys()}}},
                          {"text", std::string(160, 't')},
                          {"alert", n % 8 == 0},
                          {"reach", n % 8 == 0 ? 7 : 3},
                          {"lifetimeMs", 3600000}};
            frames.push_back(MeshWire::sign(body, *author));
            ids.push_back(id);
            authors.push_back(std::move(author));
        }
        sampleBody = base64Decode(frames.front().get("_canonicalBody").asText());
    }
};

struct Pair {
    SystemTimerFactory timers;
    ProtocolClock clock = makeProtocolClock(timers);
    std::vector<std::unique_ptr<MeshRouter>> routers;
    TaskOwner deliveries;

    Pair(const Posts& first, const Posts& second) {
        for (const auto* posts : {&first, &second}) {
            MeshRouterStores stores;
            stores.queue = std::make_shared<NullStore>();
            stores.publicPosts = std::make_shared<NullStore>();
            stores.updates = std::make_shared<NullStore>();
            MeshRouterCallbacks callbacks;
            callbacks.now = [this] { return clock.now(); };
            routers.push_back(std::make_unique<MeshRouter>(
                std::make_shared<const MeshIdentity>(MeshIdentity::create()), stores, std::move(callbacks), timers));
            auto& router = *routers.back();
            runOnLoop(router.start());
            for (std::size_t n = 0; n < kPosts; ++n) {
                const MeshFrameKey key{posts->authors[n]->id(), posts->ids[n]};
                router.frames().expiry().insert_or_assign(key, clock.now() + 1h);
                router.frames().markSeen(key, clock.now());
                if (!runOnLoop(router.publicArea().retainPublic(posts->ids[n], posts->frames[n], key, false))) {
                    std::abort();
                }
            }
        }
    }
    ~Pair() {
        for (auto& router : routers) runOnLoop(router->dispose());
        deliveries.cancel();
        runOnLoop(deliveries.close());
    }

    void link(std::size_t from, std::size_t to) {
        MeshLinkWriters writers;
        auto* target = routers[to].get();
        const auto arriving = "lan:" + std::to_string(from);
        writers.plain = [this, target, arriving](Bytes bytes) -> QCoro::Task<void> {
            deliveries.start(
                [target, arriving, bytes = std::move(bytes)]() mutable -> QCoro::Task<void> {
                    try {
                        auto receiving = target->receive(arriving, std::move(bytes));
                        co_await receiving;
                    } catch (const std::exception&) {
                    }
                },
                "bench delivery");
            co_return;
        };
        // Named as the transport names a link's authenticated peer: only
        // then does a presence over it make a direct route.
        MeshLinkOptions options;
        options.peer = routers[to]->identity().id();
        runOnLoop(routers[from]->addLink("lan:" + std::to_string(to), writers, std::move(options)));
    }

    static std::size_t held(const MeshRouter& router, const Posts& posts) {
        std::size_t count = 0;
        for (const auto& id : posts.ids) count += router.publicArea().retains(id) ? 1u : 0u;
        return count;
    }
    bool exchanged(const Posts& first, const Posts& second) const {
        return held(*routers[0], second) + held(*routers[1], first) >= kMoved;
    }

    // Meets and runs the loop until both sides took what they asked for.
    void exchange(const Posts& first, const Posts& second) {
        link(0, 1);
        link(1, 0);
        // The first side's presence went out before the second side had its
        // link: announcing again lets both greet.
        runOnLoop(routers[0]->announce());
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (exchanged(first, second)) loop.quit();
        });
        poll.start(0);
        loop.exec();
    }
};

void BM_InventoryExchange(benchmark::State& state) {
    const Posts first('a');
    const Posts second('b');
    const auto verifier = MeshIdentity::create();
    const auto signature = verifier.signBytes(first.sampleBody);
    std::unique_ptr<Pair> pair;
    std::size_t moved = 0;
    std::size_t exchanges = 0;
    bench::runAgainstBoundWithSetup(
        state,
        [&](bool isOurs) {
            if (isOurs) {
                pair.reset();
                pair = std::make_unique<Pair>(first, second);
            }
        },
        [&] {
            pair->exchange(first, second);
            moved += Pair::held(*pair->routers[0], second) + Pair::held(*pair->routers[1], first);
            ++exchanges;
        },
        [&] {
            for (std::size_t n = 0; n < 4 + kMoved; ++n) {
                if (!MeshIdentity::verifyBytes(first.sampleBody, signature, verifier.publicKeys())) std::abort();
            }
        });
    pair.reset();
    state.counters["posts_moved"] = exchanges == 0 ? 0.0 : static_cast<double>(moved) / static_cast<double>(exchanges);
}
BENCHMARK(BM_InventoryExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::area_inventory_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
