// The private internet objects the transport service builds when private
// internet starts: the route catalog, the agreements, NIP-44 with the gift
// wrap, the event store, the gateway with its inbox, the reminders and the
// packets, over the history's feature store, the timers and the secure
// random source the application hands in.
#pragma once

#include <functional>
#include <set>

#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"

namespace ulvox {
class FeatureStore;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::private_internet {

class NostrGiftWrap;

struct PrivateInternetGround {
    // The feature store, once the history exists.
    std::function<FeatureStore*()> store;
    TimerFactory* timers = nullptr;
    RandomSource random;
    // The reminders' pending notifications, where the platform lists them.
    std::function<std::set<std::int64_t>()> pendingReminders;
};

transport::PrivateInternetFactories makePrivateInternetFactories(PrivateInternetGround ground);

// The gift wrap behind a port made by these factories, or null.
std::shared_ptr<const NostrGiftWrap> giftWrapOf(const std::shared_ptr<transport::NostrGiftWrap>& port);

}  // namespace ulvox::private_internet
