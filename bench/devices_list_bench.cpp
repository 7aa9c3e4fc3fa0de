// The people list's rebuild with 2,000 devices against a plain copy and sort
// of the same 2,000 records.
//
// ours: DevicesController::refreshDisplayedList over 1,500 devices known from
// the history and 1,000 found nearby, 500 of them in both (2,000 listed
// before the filters): the merge in the known order, the community policy,
// the blacklist (5% of the devices each), the status of every device
// through the connection registry, and the name sort over cleaned,
// lower-cased nicknames (argument 1; argument 0 leaves the list unsorted).
// bound: the same 2,000 records copied into a new list and sorted by their
// stored name, nothing else. Counters from bound_ratio.h: ratio is
// bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "bound_ratio.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/ports/people_list_ports.h"

namespace ulvox::devices_bench {

constexpr int kKnown = 1500;
constexpr int kNearby = 1000;
constexpr int kBoth = 500;

class BenchRows final : public ConnectionRowStore {
public:
    QCoro::Task<void> saveConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> updateConnection(std::string, std::string, std::string) override { co_return; }
    QCoro::Task<void> removeConnection(std::string) override { co_return; }
};

class BenchPolicy final : public HiddenProfiles {
public:
    QBindable<std::vector<std::string>> hiddenContent() override {
        return QBindable<std::vector<std::string>>(&hiddenList);
    }
    QBindable<std::vector<std::string>> mutedAuthorList() override {
        return QBindable<std::vector<std::string>>(&mutedList);
    }
    bool showsProfile(const std::string& id) const override { return hidden.count("profile:" + id) == 0; }
    QProperty<std::vector<std::string>> hiddenList;
    QProperty<std::vector<std::string>> mutedList;
    std::set<std::string> hidden;
};

std::string benchId(int index) { return "device-" + std::to_string(100000 + index * 7919 % 100000); }

// Names in no particular order, some with capitals and invisible marks the
// sort cleans away.
std::string benchName(int index) {
    static const char* const kStems[] = {"Alma", "bruno", "Chloé", "dario", "Émile", "fatou", "Giulia", "hamid"};
    std::string name = kStems[(index * 5) % 8];
    if (index % 11 == 0) name = "\u200B" + name;
    return name + " " + std::to_string((index * 37) % 997);
}

struct BenchGraph {
    BenchGraph() {
        connections = std::make_shared<ConnectionService>(services, std::make_shared<BenchRows>());
        services.registerService<ConnectionService>(connections);
        blocked = services.registerService(std::make_shared<BlacklistService>(services));
        services.registerService<HiddenProfiles>(policy);
        services.registerService(std::make_shared<TrustedPeersService>(services));
        controller = std::make_shared<DevicesController>(services, timers);

        std::vector<Device> known;
        std::vector<Device> nearby;
        for (int index = 0; index < kKnown; ++index) {
            known.push_back(Device::fromNearby(18 + index % 60, {}, Gender::unspecified, benchId(index), false, {},
                                               benchName(index)));
        }
        for (int index = kKnown - kBoth; index < kKnown - kBoth + kNearby; ++index) {
            nearby.push_back(Device::fromNearby(18 + index % 50, "mesh:" + benchId(index), Gender::female,
                                                benchId(index), true, kMeshServiceId, benchName(index + 3)));
        }
        std::vector<std::string> blockedIds;
        for (int index = 0; index < kKnown - kBoth + kNearby; index += 20) {
            blockedIds.push_back(benchId(index));
            policy->hidden.insert("profile:" + benchId(index + 10));
        }
        for (int index = 0; index < kKnown; index += 9) {
            connections->cacheMapping("lan:" + benchId(index), benchId(index));
            connections->markDeviceAsReadyForHeartbeat(benchId(index));
        }
        blocked->blockedIds = blockedIds;
        controller->knownDevices = known;
        controller->nearbyDevices = nearby;

        // The same 2,000 records, once each.
        records = known;
        std::set<std::string> listed;
        for (const auto& device : known) listed.insert(device.id);
        for (const auto& device : nearby) {
            if (listed.insert(device.id).second) records.push_back(device);
        }
    }

    SystemTimerFactory timers;
    AppServices services;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<BlacklistService> blocked;
    std::shared_ptr<BenchPolicy> policy = std::make_shared<BenchPolicy>();
    std::shared_ptr<DevicesController> controller;
    std::vector<Device> records;
};

// Argument 1: the name sort, as the people screen offers it; 0: the list
// unsorted, which leaves the merge and the filters.
void BM_PeopleListRebuild(benchmark::State& state) {
    BenchGraph graph;
    graph.controller->sortCriteria = state.range(0) == 1 ? SortCriteria::nameAsc : SortCriteria::none;
    if (graph.records.size() != 2000) {
        state.SkipWithError("the lists do not hold 2,000 devices");
        return;
    }
    std::size_t shown = 0;
    std::size_t sorted = 0;
    bench::runAgainstBound(
        state,
        [&] {
            graph.controller->refreshDisplayedList();
            shown = graph.controller->displayedDevices.value().size();
            benchmark::DoNotOptimize(shown);
        },
        [&] {
            std::vector<Device> copy = graph.records;
            std::sort(copy.begin(), copy.end(),
                      [](const Device& a, const Device& b) { return a.username < b.username; });
            sorted = copy.size();
            benchmark::DoNotOptimize(copy.data());
        });
    state.counters["devices"] = static_cast<double>(sorted);
    state.counters["shown"] = static_cast<double>(shown);
}

BENCHMARK(BM_PeopleListRebuild)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace ulvox::devices_bench
