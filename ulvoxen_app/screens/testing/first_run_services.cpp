/*
 * Joins the age gate, contact access, community policy and login services to stores kept in
 * memory, so that a test decides when a write finishes and whether it fails. A held write waits on
 * a SharedResult of which the store keeps a copy, and completing that copy lets the coroutine go
 * on. registerOn hands the stores to the services and waits until they are ready.
 */
#include "ulvoxen_app/screens/testing/first_run_services.h"

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"

namespace ulvox::test {

struct FirstRunServices::AgeRecords final : public AgeRecordStore {
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    QCoro::Task<std::optional<std::string>> read() override { co_return std::optional<std::string>(stored); }
    QCoro::Task<void> write(std::string text) override {
        // Counted before the gate and the failure, so ageWrites() gives attempts. After
        // failAgeWrites(2), three writes count 3: two throw and the third is stored.
        ++writes;
        if (hold) {
            SharedResult<void> gate;
            held = gate;
            co_await gate;
        }
        // Checked after the gate, so a held write can still fail once released. A failed write
        // leaves the stored text as it was.
        if (failures > 0) {
            --failures;
            throw StateError(kEligibilityNotSaved);
        }
        stored = std::move(text);
    }

    std::optional<std::string> stored;
    int failures = 0;
    int writes = 0;
    bool hold = false;
    std::optional<SharedResult<void>> held;
};

QCoro::Task<void> HeldPreferences::reload() {
    auto reloading = memory.reload();
    co_await std::move(reloading);
}

QCoro::Task<bool> HeldPreferences::remove(std::string key) {
    auto removing = memory.remove(std::move(key));
    const bool removed = co_await std::move(removing);
    co_return removed;
}

QCoro::Task<bool> HeldPreferences::write(std::string key, PreferenceValue value) {
    if (hold) {
        SharedResult<void> gate;
        m_held.push_back(gate);
        co_await gate;
    }
    auto writing = memory.write(std::move(key), std::move(value));
    const bool written = co_await std::move(writing);
    co_return written;
}

void HeldPreferences::release() {
    hold = false;
    // The list is emptied before the gates complete, so a write that starts meanwhile can't change
    // the vector being walked.
    for (auto& gate : std::exchange(m_held, {})) gate.complete();
}

FirstRunServices::FirstRunServices() : m_records(std::make_shared<AgeRecords>()) {}

FirstRunServices::~FirstRunServices() = default;

std::optional<std::string>& FirstRunServices::storedBirthDate() { return m_records->stored; }

void FirstRunServices::failAgeWrites(int count) { m_records->failures = count; }

void FirstRunServices::holdAgeWrites(bool hold) { m_records->hold = hold; }

// Leaves hold as it was, so a later write waits again unless holdAgeWrites(false) came first. Does
// nothing when no write is held.
void FirstRunServices::releaseAgeWrite() {
    if (auto write = std::exchange(m_records->held, std::nullopt)) write->complete();
}

int FirstRunServices::ageWrites() const { return m_records->writes; }

void FirstRunServices::registerOn(AppServices& graph, TimerFactory& timers) {
    // The clock reads now at each call, so a test moves time by setting it. It captures this,
    // which must outlive the gate's use of it.
    age = graph.registerService(
        std::make_shared<AgeGateService>(m_records, timers, [this] { return now; }));
    contacts = graph.registerService(std::make_shared<ContactAccessService>(held, age));
    community = graph.registerService(std::make_shared<CommunityPolicyService>(held, nullptr));
    login = graph.registerService(
        std::make_shared<LoginController>(graph, held, ProfileMigrationMode::ordinary));
    runTask(awaitResult(age->ready()));
    runTask(awaitResult(contacts->ready()));
    runTask(awaitResult(community->ready()));
    runTask(awaitResult(login->ready()));
}

}  // namespace ulvox::test
