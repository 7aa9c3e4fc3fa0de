// Helpers for the fast-lane tests: a scripted backend whose preparations the
// test gates, fails and inspects, and an "air" that pairs the preparations
// of two scripted backends with the same token over an in-memory link.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"
#include "ulvox_transport/link/in_memory_frame_link.h"

namespace ulvox::test {

// Scripts one side of a fast-lane negotiation. The backend logs each call; its prepare can then
// wait on a gate, raise a scripted error, or build a lane and hand it to the shared air, if there
// is one. The air parks lanes by token, and the second arrival completes both lanes' pending link
// results with the two ends of one in-memory pair. Without an air, a lane's link stays pending
// until the test settles it or the lane is closed.
class ScriptedPreparedLane final : public PreparedFastLane {
public:
    ValueMap published;
    SharedResult<std::shared_ptr<FastLaneLink>> link;
    int closes = 0;

    ScriptedPreparedLane() { link.future(); }
    const ValueMap& parameters() const override { return published; }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return link; }
    QCoro::Task<void> close() override {
        // Counted before the result fails, so whoever wakes on the failure already sees the new
        // count.
        ++closes;
        link.fail(std::make_exception_ptr(StateError("Scripted lane closed")));
        co_return;
    }
};

// Pairs the two sides' preparations of one token.
struct ScriptedAir {
    // While false, lanes only gather. Turning it on later does not connect two that are already
    // waiting.
    bool linksComeUp = true;
    std::map<std::string, std::vector<std::shared_ptr<ScriptedPreparedLane>>> waiting;
    // Ends sit side by side in pairing order: 0 and 1 for the first pair, 2 and 3 for the next.
    std::vector<std::shared_ptr<InMemoryFrameLink>> links;
    // Set on both links as they come up, when given.
    InMemoryFrameLink::Hook outgoingHook;

    void arrive(const std::string& token, const std::shared_ptr<ScriptedPreparedLane>& lane) {
        auto& sides = waiting[token];
        sides.push_back(lane);
        // Entries stay after pairing, so a token connects once: a third lane makes the size 3 and
        // is left pending.
        if (sides.size() != 2 || !linksComeUp) return;
        auto [first, second] = InMemoryFrameLink::createPair();
        std::shared_ptr<InMemoryFrameLink> a(std::move(first));
        std::shared_ptr<InMemoryFrameLink> b(std::move(second));
        // Hooks go on before either lane learns of its link, so no frame can slip past them.
        if (outgoingHook) {
            a->setOutgoingHook(outgoingHook);
            b->setOutgoingHook(outgoingHook);
        }
        links.push_back(a);
        links.push_back(b);
        sides[0]->link.complete(std::static_pointer_cast<FastLaneLink>(a));
        sides[1]->link.complete(std::static_pointer_cast<FastLaneLink>(b));
    }
};

class ScriptedFastLaneBackend final : public NegotiatingFastLaneBackend {
public:
    explicit ScriptedFastLaneBackend(FastLaneCapabilities offered, ScriptedAir* sharedAir = nullptr)
        : caps(std::move(offered)), air(sharedAir) {}

    FastLaneCapabilities caps;
    // Not owned: a given air must outlive the backend's prepares.
    ScriptedAir* air;
    bool capabilitiesFail = false;
    // While set and pending, prepare waits for it.
    std::optional<SharedResult<void>> gate;
    // Raised by the next prepares, per medium.
    std::map<FastLaneMedium, std::exception_ptr> prepareErrors;
    ValueMap offerParameters;
    std::vector<std::string> calls;
    std::vector<FastLanePreparation> preparations;
    std::shared_ptr<ScriptedPreparedLane> last;

    QCoro::Task<FastLaneCapabilities> capabilities() override {
        calls.push_back("capabilities");
        if (capabilitiesFail) throw StateError("Radio state unknown");
        FastLaneCapabilities answer = caps;
        co_return answer;
    }
    QCoro::Task<ValueMap> createOfferParameters(FastLaneMedium medium) override {
        calls.push_back(std::string("offer:") + fastLaneMediumName(medium));
        ValueMap answer = offerParameters;
        co_return answer;
    }
    QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) override {
        calls.push_back("prepare:" + preparation.token);
        preparations.push_back(preparation);
        if (gate) {
            // A copy, so the test may reset or replace the gate while this call is suspended.
            auto waiting = *gate;
            co_await waiting;
        }
        // Looked up after the gate, so an error scripted during the wait still counts. The entry
        // is not used up; a null one means success.
        if (auto found = prepareErrors.find(preparation.medium); found != prepareErrors.end() && found->second) {
            std::rethrow_exception(found->second);
        }
        auto lane = std::make_shared<ScriptedPreparedLane>();
        last = lane;
        if (air) air->arrive(preparation.token, lane);
        co_return lane;
    }
    QCoro::Task<void> cancel(std::string token) override {
        calls.push_back("cancel:" + token);
        co_return;
    }
    QCoro::Task<void> close() override {
        calls.push_back("close");
        co_return;
    }

    // Matches only at the start of a logged call: "prepare:a" counts "prepare:a" and "prepare:ab",
    // but not "cancel:a".
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& call : calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

inline FastLanePreparation scriptedPreparation(const std::string& token, FastLaneMedium medium) {
    FastLanePreparation preparation;
    preparation.token = token;
    preparation.medium = medium;
    return preparation;
}

}  // namespace ulvox::test
