// FirstRunServices: the services the first run's pages read, on in-memory
// stores and a settable local clock, registered on a page test's graph: the
// age gate (its record store can refuse or hold writes), the contact
// access, the community policy and the login controller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QDateTime>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {

class AgeGateService;
class AppServices;
class CommunityPolicyService;
class ContactAccessService;
class LoginController;
class TimerFactory;

namespace test {

// The memory preferences, whose writes can be held until the test lets them
// through (a save that is still running).
class HeldPreferences final : public PreferencesStore {
public:
    QCoro::Task<void> reload() override;
    std::vector<std::string> keys() const override { return memory.keys(); }
    bool containsKey(const std::string& key) const override { return memory.containsKey(key); }
    QCoro::Task<bool> remove(std::string key) override;
    std::optional<PreferenceValue> value(const std::string& key) const override { return memory.value(key); }
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override;

    // Lets every held write through.
    void release();

    MemoryPreferencesStore memory;
    bool hold = false;

private:
    std::vector<SharedResult<void>> m_held;
};

class FirstRunServices {
public:
    // The age record: what is stored, how many writes fail next, and a gate
    // that holds each write until the test completes it.
    struct AgeRecords;

    FirstRunServices();
    ~FirstRunServices();

    // Registers the services on the graph and waits for their loads.
    void registerOn(AppServices& graph, TimerFactory& timers);

    std::optional<std::string>& storedBirthDate();
    // Makes the next `count` age record writes fail.
    void failAgeWrites(int count);
    // Holds the next age record write until released.
    void holdAgeWrites(bool hold);
    void releaseAgeWrite();
    int ageWrites() const;

    QDateTime now{QDate(2026, 6, 15), QTime(12, 0)};
    HeldPreferences held;
    // What the services store, and how it answers.
    MemoryPreferencesStore& preferences = held.memory;
    std::shared_ptr<AgeGateService> age;
    std::shared_ptr<ContactAccessService> contacts;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<LoginController> login;

private:
    std::shared_ptr<AgeRecords> m_records;
};

}  // namespace test
}  // namespace ulvox
