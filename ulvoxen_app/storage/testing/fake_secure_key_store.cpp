/*
 * Keeps secrets as text in a map and plays the faults a test has switched on. Each operation
 * awaits answer() before it checks its refusal flags, so a flag set while the caller waits still
 * counts.
 */
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"

#include <chrono>

#include <QCoroTimer>

namespace ulvox::test {

QCoro::Task<std::optional<SecretBytes>> FakeSecureKeyStore::read(std::string key) {
    // Counted before the wait, so refused and held reads count too; writes and removals count once
    // they are accepted.
    ++reads;
    co_await answer();
    if (readGate) {
        // Awaits a copy, so the test may reset readGate while this read is held.
        auto gate = *readGate;
        co_await gate;
    }
    refuseWhenLocked();
    const auto found = entries.find(key);
    // An unreadable entry looks absent here, while containsKey still answers true for it.
    if (found == entries.end() || unreadable.contains(key)) co_return std::nullopt;
    co_return SecretBytes(asBytes(found->second));
}

QCoro::Task<void> FakeSecureKeyStore::write(std::string key, SecretBytes value) {
    co_await answer();
    refuseWhenLocked();
    ++writes;
    auto text = toString(value.view());
    entries[key] = onWrite ? onWrite(text) : text;
    co_return;
}

QCoro::Task<bool> FakeSecureKeyStore::containsKey(std::string key) {
    co_await answer();
    if (failing) throw SecureKeyStoreUnavailable();
    co_return entries.contains(key);
}

QCoro::Task<void> FakeSecureKeyStore::remove(std::string key) {
    co_await answer();
    refuseWhenLocked();
    ++removals;
    if (!keptAfterRemoval.contains(key)) entries.erase(key);
    co_return;
}

QCoro::Task<std::vector<std::string>> FakeSecureKeyStore::readAllNames() {
    co_await answer();
    refuseWhenLocked();
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    co_return names;
}

QCoro::Task<void> FakeSecureKeyStore::removeAll() {
    co_await answer();
    refuseWhenLocked();
    ++removals;
    std::erase_if(entries, [this](const auto& entry) { return !keptAfterRemoval.contains(entry.first); });
    co_return;
}

QCoro::Task<void> FakeSecureKeyStore::answer() const {
    // A sleep of 0 ms still goes through a timer, so the caller resumes from the event loop.
    if (answersLater) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

void FakeSecureKeyStore::refuseWhenLocked() const {
    if (locked || failing) throw SecureKeyStoreUnavailable();
}

}  // namespace ulvox::test
