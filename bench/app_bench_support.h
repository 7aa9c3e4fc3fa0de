// What the benchmarks of the application layers share: running a task to its
// end on a nested event loop, pseudo-random content, an attachment store
// over its own encrypted history and vault in a temporary folder, the ratio
// of a path to its bound measured in the same run, and a main that creates
// the QCoreApplication their event loop needs.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "bench/bench_main.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::bench {

// Runs a task to its end on a nested event loop.
template <typename T>
T runOnLoop(QCoro::Task<T> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto drive = [&](QCoro::Task<T> inner) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                value.emplace(true);
            } else {
                value.emplace(co_await std::move(inner));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto driver = drive(std::move(task));
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Times the items of one benchmark run by the wall clock, from construction
// to report(): the measure a ratio to the bound is taken from.
class ItemTimer {
public:
    ItemTimer() : m_start(std::chrono::steady_clock::now()) {}
    // Seconds per item over the run.
    double secondsPerItem(std::int64_t items) const {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_start;
        return items > 0 ? elapsed.count() / static_cast<double>(items) : 0.0;
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

// CPU seconds the calling thread has used.
inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The ratio of a path to its bound, both measured in this run (the bound is
// registered, and so runs, first). "vs_bound" is ours/bound in throughput,
// so 0.8 means 80% of the bound's rate; the label gives the time ratio too.
// "cpu_vs_bound" compares the CPU time the two spent per item, on whichever
// thread did the work: on a loaded machine it varies far less than wall
// time.
class BoundRatios {
public:
    static void recordBound(const std::string& pair, const ItemTimer& timer, std::int64_t items) {
        bounds()[pair] = timer.secondsPerItem(items);
    }
    static void recordBoundCpu(const std::string& pair, double cpuSeconds, std::int64_t items) {
        if (items > 0) cpuBounds()[pair] = cpuSeconds / static_cast<double>(items);
    }
    static void reportOursCpu(benchmark::State& state, const std::string& pair, double cpuSeconds, std::int64_t items) {
        const auto bound = cpuBounds().find(pair);
        if (bound == cpuBounds().end() || items <= 0 || cpuSeconds <= 0.0) return;
        state.counters["cpu_vs_bound"] = bound->second / (cpuSeconds / static_cast<double>(items));
    }
    static void reportOurs(benchmark::State& state, const std::string& pair, const ItemTimer& timer,
                           std::int64_t items) {
        const double ours = timer.secondsPerItem(items);
        const auto bound = bounds().find(pair);
        if (bound == bounds().end() || ours <= 0.0) {
            state.SetLabel("bound not run");
            return;
        }
        state.counters["vs_bound"] = bound->second / ours;
        char label[96];
        std::snprintf(label, sizeof label, "vs bound: time x%.2f, rate %.2f", ours / bound->second,
                      bound->second / ours);
        state.SetLabel(label);
    }

private:
    static std::map<std::string, double>& bounds() {
        static std::map<std::string, double> measured;
        return measured;
    }
    static std::map<std::string, double>& cpuBounds() {
        static std::map<std::string, double> measured;
        return measured;
    }
};

// The same bytes on every run, with no pattern compression could exploit.
inline Bytes pseudoRandomContent(std::size_t size) {
    Bytes content(size);
    std::uint32_t state = 7;
    for (auto& byte : content) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return content;
}

class MemoryKeyStore : public SecureKeyStore {
public:
    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override {
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) co_return std::nullopt;
        co_return SecretBytes(asBytes(found->second));
    }
    QCoro::Task<void> write(std::string key, SecretBytes value) override {
        m_entries[key] = toString(value.view());
        co_return;
    }
    QCoro::Task<bool> containsKey(std::string key) override { co_return m_entries.contains(key); }
    QCoro::Task<void> remove(std::string key) override {
        m_entries.erase(key);
        co_return;
    }
    QCoro::Task<std::vector<std::string>> readAllNames() override {
        std::vector<std::string> names;
        for (const auto& entry : m_entries) names.push_back(entry.first);
        co_return names;
    }
    QCoro::Task<void> removeAll() override {
        m_entries.clear();
        co_return;
    }

private:
    std::map<std::string, std::string> m_entries;
};

// A temporary folder of its own, removed again with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// One instance of T for the whole program, made on first use; `release`
// drops it from the benchmarks' main while the application, whose event loop
// closing runs on, still exists. T befriends this class to keep its
// constructor private.
template <typename T>
class ProgramInstance {
public:
    static T& get() {
        if (!held()) held().reset(new T);
        return *held();
    }
    static void release() { held().reset(); }

private:
    static std::unique_ptr<T>& held() {
        static std::unique_ptr<T> instance;
        return instance;
    }
};

// A temporary folder with an encrypted history database, its feature store,
// the local file vault and the attachment store over them; all removed again.
class AttachmentStoreFixture {
public:
    explicit AttachmentStoreFixture(const std::string& folderPrefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (folderPrefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder + "/history.db", SecretBytes(Bytes(32, 3))));
        runOnLoop(database->open());
        features = std::make_unique<FeatureStore>(*database);
        vault = std::make_unique<LocalFileVault>(*features, keyStore);
        AttachmentStoreOptions options;
        options.documents = [documents = folder]() -> QCoro::Task<std::string> { co_return std::string(documents); };
        store = std::make_unique<PlatformAttachmentStore>(*vault, std::move(options));
    }
    AttachmentStoreFixture(const AttachmentStoreFixture&) = delete;
    AttachmentStoreFixture& operator=(const AttachmentStoreFixture&) = delete;
    // Closing runs on the event loop: destroy before the application goes.
    ~AttachmentStoreFixture() {
        runOnLoop(store->onClose());
        runOnLoop(vault->onClose());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<FeatureStore> features;
    MemoryKeyStore keyStore;
    std::unique_ptr<LocalFileVault> vault;
    std::unique_ptr<PlatformAttachmentStore> store;
};

// Runs the loop until the condition holds, waking as soon as an event comes
// (a socket, the storage worker, a worker's result); false past the limit.
// Benchmarks that wait this way run with a heartbeat (see runBenchmarks),
// which wakes the wait when nothing else does.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace ulvox::bench
