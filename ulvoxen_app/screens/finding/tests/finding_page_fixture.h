// The frame of the finding screens' page tests: one device's finding runtime
// on the in-memory native service, registered in the screen's graph with
// the notifications the test scripts, the SOS side of lost mode kept in
// memory, the wait that turns the loop until a screen's controller changes
// (storage steps end on a worker, and every step of a screen ends in a
// change), and the closing that ends a lost session left running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/finding/lost/finding_lost_session.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/tests/finding_screen_runtime.h"
#include "ulvoxen_app/screens/finding/tests/memory_lost_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox::test {

// Notifications granted or refused as the test says. While `gate` is set
// the answer waits until the test lets it go, as a platform's dialog
// would; `dialog` says whether the platform shows one at all.
class ScriptedNotifications final : public FindingNotifications {
public:
    QCoro::Task<void> ready() override { co_await yieldToEventLoop(); }
    bool asksUser() override { return dialog; }
    QCoro::Task<bool> prepare(std::function<bool()> allowed) override {
        ++asked;
        if (gate) {
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        co_return granted && allowed();
    }
    void hold() { gate = SharedResult<void>(); }
    void release() {
        if (!gate) return;
        const SharedResult<void> open = *gate;
        gate.reset();
        open.complete();
    }
    bool granted = true;
    bool dialog = false;
    int asked = 0;
    std::optional<SharedResult<void>> gate;
};

class FindingPageFixture : public ScreenFixture {
protected:
    FindingPageFixture() { runTask(device.open()); }
    ~FindingPageFixture() override {
        endLostSession();
        if (runtime) runTask(graph().remove<finding::FindingRuntime>());
        runTask(lost->historyGuards.close());
    }

    // Registers the notifications and the SOS side, builds the runtime and
    // waits for its readiness, then allows each of `allowed` to find this
    // device. False when the runtime could not start (a case of its own).
    bool startRuntime(const std::vector<std::string>& allowed = {}) {
        graph().registerService<FindingNotifications>(notifications);
        lost->self = lost;
        graph().registerService<FindingLostServices>(lost);
        runtime = device.makeRuntime();
        graph().registerService<finding::FindingRuntime>(runtime);
        try {
            runTask(awaitResult(runtime->ready()));
        } catch (...) {
            settle();
            return false;
        }
        for (const std::string& peer : allowed) runTask(runtime->setAllowed(peer, true, [] { return true; }));
        settle();
        return true;
    }
    // Takes the runtime and the notifications off the graph, for a case
    // that starts again.
    void removeRuntime() {
        if (!runtime) return;
        runTask(graph().remove<finding::FindingRuntime>());
        runTask(graph().remove<FindingNotifications>());
        runTask(graph().remove<FindingLostServices>());
        runtime.reset();
    }
    // Ends the runtime's lost session, if one is left running.
    void endLostSession() {
        if (!runtime) return;
        const auto& session = runtime->lostSession();
        if (!session) return;
        session->retire();
        try {
            runTask(awaitResult(session->close()));
        } catch (...) {
            // A session that fails to close is a case's own concern.
        }
    }
    // Turns the loop until `done`, waiting on the changes of the controller
    // the page holds under `controller`.
    void waitForChange(const QString& controller, const std::function<bool()>& done) {
        settle();
        while (!done()) {
            QSignalSpy changes(find(controller), SIGNAL(changed()));
            ASSERT_TRUE(changes.wait(20000)) << "the screen never changed";
            settle();
        }
        settleScreen();
    }

    ScreenFindingDevice device{std::string(64, 'f'), timers};
    std::shared_ptr<finding::FindingRuntime> runtime;
    std::shared_ptr<ScriptedNotifications> notifications = std::make_shared<ScriptedNotifications>();
    std::shared_ptr<MemoryLostServices> lost =
        std::make_shared<MemoryLostServices>(static_cast<const void*>(&device), device.database());
};

}  // namespace ulvox::test
