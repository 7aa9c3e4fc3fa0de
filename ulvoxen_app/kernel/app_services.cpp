/*
 * Keeps the registrations in a shared state block, which running coroutines and file tickets hold
 * on to themselves. Registering stores the entry first and initializes a new life-cycle object
 * afterwards. Reset works in two passes, first closing the life-cycle objects and then disposing
 * the registrations, and drops each item only after its step succeeded. File operations are
 * tracked by tickets whose destruction completes a marker, and retiring waits on those markers.
 */
#include "ulvoxen_app/kernel/app_services.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace detail {

struct AppServicesRegistration {
    std::shared_ptr<void> instance;
    // The same object as the instance, kept separately because a void pointer cannot be cast back
    // to its life-cycle base. Null for other services.
    std::shared_ptr<AppLifecycle> lifecycle;
    AppServices::Disposer dispose;
    // Unique for each registration, so it gives the age and also tells a replacement under the
    // same type from the original.
    std::uint64_t sequence = 0;
};

struct AppServicesState {
    std::unordered_map<std::type_index, AppServicesRegistration> locator;
    std::uint64_t nextSequence = 1;
    // Raised on every registration and removal, so cached look-ups know when
    // to look again.
    std::uint64_t revision = 0;
    // One entry per object, even when it is registered under several types.
    std::vector<std::shared_ptr<AppLifecycle>> lifecycles;
    std::map<std::uint64_t, SharedResult<void>> fileOperations;
    std::uint64_t nextFileOperation = 1;
    bool fileOperationsRetired = false;
    SingleFlight<void> pendingReset;
};

}  // namespace detail

namespace {

std::string serviceTypeName(std::type_index key) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free. If it fails, the raw type
    // name is used.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(key.name(), nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(key.name());
}

void forgetLifecycle(detail::AppServicesState& state, const std::shared_ptr<AppLifecycle>& lifecycle) {
    const auto found = std::find(state.lifecycles.begin(), state.lifecycles.end(), lifecycle);
    if (found != state.lifecycles.end()) state.lifecycles.erase(found);
}

// The registration with the highest sequence number; the locator is not empty.
std::type_index newestRegistration(const detail::AppServicesState& state) {
    const auto newest = std::max_element(state.locator.begin(), state.locator.end(), [](const auto& a, const auto& b) {
        return a.second.sequence < b.second.sequence;
    });
    return newest->first;
}

QCoro::Task<void> resetSteps(std::shared_ptr<detail::AppServicesState> state) {
    // A copy, because the list shrinks while the loop waits. With a, b, c registered and b failing
    // to close, c is already gone and the next reset begins with b.
    const std::vector<std::shared_ptr<AppLifecycle>> closing(state->lifecycles.rbegin(), state->lifecycles.rend());
    for (const auto& lifecycle : closing) {
        auto closed = lifecycle->onClose();
        co_await closed;
        forgetLifecycle(*state, lifecycle);
    }
    // Newest first; each registration leaves once its dispose callback has
    // completed, so a failing one stays for the next reset with every older one.
    while (!state->locator.empty()) {
        // Looked up afresh in each round, since a callback may have changed the registrations
        // while it was awaited.
        const auto key = newestRegistration(*state);
        // Copied, not moved, so that a failing callback is still there for the next reset.
        const auto dispose = state->locator.at(key).dispose;
        if (dispose) {
            auto disposing = dispose();
            co_await disposing;
        }
        state->locator.erase(key);
        ++state->revision;
    }
}

}  // namespace

AppServices::AppServices() : m_state(std::make_shared<detail::AppServicesState>()) {}

AppServices::~AppServices() {
    // A registry dropped without a reset still lets its instances go newest
    // first, unless an operation in flight keeps the state alive.
    if (m_state.use_count() != 1) return;
    // This list also owns the objects. If it were not emptied first, erasing the registrations
    // would not release them in order.
    m_state->lifecycles.clear();
    while (!m_state->locator.empty()) m_state->locator.erase(newestRegistration(*m_state));
    ++m_state->revision;
}

void AppServices::add(std::type_index key, std::shared_ptr<void> instance, std::shared_ptr<AppLifecycle> lifecycle,
                      Disposer dispose) {
    auto& state = *m_state;
    if (state.locator.contains(key)) throw ArgumentError("Service " + serviceTypeName(key) + " is already registered");
    state.locator.emplace(key, detail::AppServicesRegistration{.instance = std::move(instance),
                                                               .lifecycle = lifecycle,
                                                               .dispose = std::move(dispose),
                                                               .sequence = state.nextSequence++});
    ++state.revision;
    if (!lifecycle) return;
    if (std::find(state.lifecycles.begin(), state.lifecycles.end(), lifecycle) != state.lifecycles.end()) return;
    state.lifecycles.push_back(lifecycle);
    // Comes last, so that onInit can already read its own service from the registry.
    lifecycle->onInit();
}

std::shared_ptr<void> AppServices::find(std::type_index key, bool required) const {
    const auto found = m_state->locator.find(key);
    if (found != m_state->locator.end()) return found->second.instance;
    if (required) throw StateError("Service " + serviceTypeName(key) + " is not registered");
    return nullptr;
}

std::uint64_t AppServices::registrationRevision() const { return m_state->revision; }

std::vector<std::shared_ptr<AppLifecycle>> AppServices::lifecycles() const { return m_state->lifecycles; }

QCoro::Task<void> AppServices::removeKey(std::shared_ptr<detail::AppServicesState> state, std::type_index key) {
    const auto found = state->locator.find(key);
    if (found == state->locator.end()) co_return;
    // Remembered because the wait for onClose may let another registration take this key.
    const auto sequence = found->second.sequence;
    if (const auto lifecycle = found->second.lifecycle) {
        auto closed = lifecycle->onClose();
        co_await closed;
        forgetLifecycle(*state, lifecycle);
    }
    // The same registration, unless somebody replaced it while it closed.
    const auto still = state->locator.find(key);
    if (still == state->locator.end() || still->second.sequence != sequence) co_return;
    // Moved out because the entry goes before the callback runs. Unlike in a reset, a failing
    // callback leaves the type unregistered.
    const auto dispose = std::move(still->second.dispose);
    state->locator.erase(still);
    ++state->revision;
    if (dispose) {
        auto disposing = dispose();
        co_await disposing;
    }
}

SharedResult<void> AppServices::reset() {
    auto state = m_state;
    return state->pendingReset.run([state] { return resetSteps(state); });
}

std::optional<AppServices::FileOperationTicket> AppServices::beginFileOperation() {
    auto& state = *m_state;
    if (state.fileOperationsRetired) return std::nullopt;
    const auto id = state.nextFileOperation++;
    state.fileOperations.emplace(id, SharedResult<void>());
    return FileOperationTicket(m_state, id);
}

QCoro::Task<void> AppServices::retireFileOperations() {
    const auto state = m_state;
    // Set before the markers are collected, so no operation can start afterwards and be missed.
    state->fileOperationsRetired = true;
    // Markers are copied because finishing operations erase their map entries while this loop
    // waits.
    std::vector<SharedResult<void>> inFlight;
    for (const auto& [id, marker] : state->fileOperations) inFlight.push_back(marker);
    for (const auto& marker : inFlight) co_await marker;
}

AppServices::FileOperationTicket::FileOperationTicket(std::shared_ptr<detail::AppServicesState> state,
                                                      std::uint64_t id)
    : m_state(std::move(state)), m_id(id) {}

// Leaves the source without a state, so its destructor does nothing and the marker completes only
// once.
AppServices::FileOperationTicket::FileOperationTicket(FileOperationTicket&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id) {}

AppServices::FileOperationTicket::~FileOperationTicket() {
    if (!m_state) return;
    const auto found = m_state->fileOperations.find(m_id);
    if (found == m_state->fileOperations.end()) return;
    const auto marker = found->second;
    // Erased before completing, so whoever wakes on the marker finds the operation gone.
    m_state->fileOperations.erase(found);
    marker.complete();
}

// Must not be asked of a ticket that was moved from, whose state is null.
bool AppServices::FileOperationTicket::retired() const { return m_state->fileOperationsRetired; }

}  // namespace ulvox
