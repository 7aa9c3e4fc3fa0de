// A scripted arrival attention source for the banner's tests: the inbox's
// check-ins, the own trip, the right to communicate and the protocol clock
// are plain fields; changed() tells the banner as the services would.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/screens/arrival/arrival_attention_controller.h"

namespace ulvox::test {

class FakeArrivalAttentionSource final : public ArrivalAttentionSource {
public:
    std::vector<ArrivalAttentionEntry> arrivals() const override { return received; }
    std::optional<OutgoingArrival> currentPlan() const override { return plan; }
    bool canCommunicate() const override { return communicate; }
    ProtocolTime now() const override { return clock; }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto held = std::make_shared<std::function<void()>>(std::move(changed));
        m_listener = held;
        return held;
    }
    void openCheckIns() override { ++opened; }

    void changed() const {
        if (const auto listener = m_listener.lock()) (*listener)();
    }

    std::vector<ArrivalAttentionEntry> received;
    std::optional<OutgoingArrival> plan;
    bool communicate = true;
    ProtocolTime clock{std::chrono::seconds(1'700'000'000)};
    int opened = 0;

private:
    std::weak_ptr<std::function<void()>> m_listener;
};

// A check-in of `id` (a letter repeated to 24) received at `at`, due after `due`.
inline ArrivalAttentionEntry receivedArrival(char id, std::string name, ProtocolTime at, std::chrono::seconds due,
                                             ArrivalState state = ArrivalState::active) {
    const ArrivalCheckIn update(std::string(24, id), 0, state, state == ArrivalState::active ? due.count() : 0);
    ArrivalOrigin origin;
    origin.author = "author-" + std::string(1, id);
    origin.authorName = std::move(name);
    return {std::string(1, id), std::move(origin), ArrivalWatch::receive(update, at)};
}

inline OutgoingArrival ownTrip(ProtocolTime at, std::chrono::seconds due) {
    const ArrivalCheckIn update(std::string(24, 'T'), 0, ArrivalState::active, due.count());
    return OutgoingArrival(ArrivalWatch::receive(update, at), {PrivateTarget("peer", "Ann")});
}

}  // namespace ulvox::test
