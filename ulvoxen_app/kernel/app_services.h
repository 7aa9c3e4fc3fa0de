// AppServices: the typed service registry of one service graph. The graph
// builder registers one instance per type in a fixed order; everything else
// reads them by type; a retiring graph closes them in the reverse order.
//
//  - registerService<T>(instance[, dispose]) registers the instance as T
//    (found only under T, not under its own class) and, when it is an
//    AppLifecycle seen for the first time, calls its onInit without waiting;
//  - read<T>() / contains<T>() / remove<T>();
//  - reset(): closes every life-cycle object, newest first, then disposes
//    the registrations, newest first. Single-flight: a call while a reset
//    runs gets the same result. A failing onClose or dispose callback ends
//    the reset with that failure and leaves what is left for the next reset;
//  - runFileOperation / retireFileOperations: file operations (pickers,
//    image reads, scans) that a retiring graph waits for, whose late results
//    it drops.
//
// All calls come from the event loop. The registry's state is shared with
// its running operations, so a reset or a file operation in flight never
// resumes into a destroyed registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

namespace detail {

struct AppServicesState;

// What a file operation of result R hands back: R when R is already
// optional, std::optional<R> otherwise.
template <typename R>
struct FileOperationResult {
    using Type = std::optional<R>;
};
template <typename R>
struct FileOperationResult<std::optional<R>> {
    using Type = std::optional<R>;
};

}  // namespace detail

class AppServices {
public:
    // Runs a registration's dispose callback.
    using Disposer = std::function<QCoro::Task<void>()>;

    AppServices();
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // Registers `instance` as T (T defaults to the instance's own class) and
    // answers the instance. Fails with ArgumentError naming T when T is
    // already registered; then nothing else happens.
    template <typename T = void, typename Instance>
    std::shared_ptr<Instance> registerService(std::shared_ptr<Instance> instance) {
        using Key = std::conditional_t<std::is_void_v<T>, Instance, T>;
        static_assert(std::is_convertible_v<Instance*, Key*>, "the instance must be a Key");
        add(typeid(Key), std::static_pointer_cast<void>(std::shared_ptr<Key>(instance)), lifecycleOf(instance), {});
        return instance;
    }

    // As above, with a dispose callback that reset() and remove() call with
    // the instance (as T&); it answers void or QCoro::Task<void>.
    template <typename T = void, typename Instance, typename Dispose>
    std::shared_ptr<Instance> registerService(std::shared_ptr<Instance> instance, Dispose dispose) {
        using Key = std::conditional_t<std::is_void_v<T>, Instance, T>;
        static_assert(std::is_convertible_v<Instance*, Key*>, "the instance must be a Key");
        std::shared_ptr<Key> keyed(instance);
        Disposer disposer = [dispose = std::move(dispose), keyed]() { return runDispose<Key>(dispose, keyed); };
        add(typeid(Key), std::static_pointer_cast<void>(keyed), lifecycleOf(instance), std::move(disposer));
        return instance;
    }

    // The instance registered as T; StateError naming T when there is none.
    template <typename T>
    std::shared_ptr<T> read() const {
        return std::static_pointer_cast<T>(find(typeid(T), true));
    }

    template <typename T>
    bool contains() const {
        return find(typeid(T), false) != nullptr;
    }

    // Closes the instance registered as T when it is a life-cycle object,
    // then unregisters T and awaits its dispose callback. Nothing happens
    // when T is not registered.
    template <typename T>
    QCoro::Task<void> remove() {
        return removeKey(m_state, typeid(T));
    }

    SharedResult<void> reset();

    // Runs `operation` () -> QCoro::Task<R> as a file operation and answers
    // its result, or nothing when the file operations were retired before it
    // started (it does not run then) or while it ran. Its failure passes
    // through, after its marker was released.
    template <typename Operation>
    QCoro::Task<typename detail::FileOperationResult<detail::OperationResultT<Operation>>::Type> runFileOperation(
        Operation operation) {
        using R = detail::OperationResultT<Operation>;
        static_assert(!std::is_void_v<R>, "a file operation hands back a result");
        return runTicketed<R>(beginFileOperation(), std::move(operation));
    }

    // Retires the file operations for good, then completes when every file
    // operation in flight at this moment has ended. Never fails.
    QCoro::Task<void> retireFileOperations();

    // The life-cycle objects in registration order.
    std::vector<std::shared_ptr<AppLifecycle>> lifecycles() const;

    // Changes whenever a service is registered or removed.
    std::uint64_t registrationRevision() const;

private:
    // The mark of one file operation in flight, released when it is dropped.
    class FileOperationTicket {
    public:
        FileOperationTicket(std::shared_ptr<detail::AppServicesState> state, std::uint64_t id);
        FileOperationTicket(FileOperationTicket&& other) noexcept;
        FileOperationTicket& operator=(FileOperationTicket&&) = delete;
        FileOperationTicket(const FileOperationTicket&) = delete;
        ~FileOperationTicket();
        bool retired() const;

    private:
        std::shared_ptr<detail::AppServicesState> m_state;
        std::uint64_t m_id;
    };

    template <typename Instance>
    static std::shared_ptr<AppLifecycle> lifecycleOf(const std::shared_ptr<Instance>& instance) {
        if constexpr (std::is_base_of_v<AppLifecycle, Instance>) {
            return instance;
        } else if constexpr (std::is_polymorphic_v<Instance>) {
            return std::dynamic_pointer_cast<AppLifecycle>(instance);
        } else {
            return nullptr;
        }
    }

    template <typename Key, typename Dispose>
    static QCoro::Task<void> runDispose(Dispose dispose, std::shared_ptr<Key> instance) {
        if constexpr (std::is_void_v<std::invoke_result_t<Dispose&, Key&>>) {
            dispose(*instance);
        } else {
            auto disposing = dispose(*instance);
            co_await disposing;
        }
        co_return;
    }

    template <typename R, typename Operation>
    static QCoro::Task<typename detail::FileOperationResult<R>::Type> runTicketed(
        std::optional<FileOperationTicket> ticket, Operation operation) {
        typename detail::FileOperationResult<R>::Type result;
        if (!ticket) co_return result;
        auto running = operation();
        R value = co_await running;
        const bool retired = ticket->retired();
        ticket.reset();
        if (!retired) result = std::move(value);
        co_return result;
    }

    void add(std::type_index key, std::shared_ptr<void> instance, std::shared_ptr<AppLifecycle> lifecycle,
             Disposer dispose);
    // The instance registered under the key; null (or, when `required`, a
    // StateError naming the type) when there is none.
    std::shared_ptr<void> find(std::type_index key, bool required) const;
    std::optional<FileOperationTicket> beginFileOperation();

    static QCoro::Task<void> removeKey(std::shared_ptr<detail::AppServicesState> state, std::type_index key);

    std::shared_ptr<detail::AppServicesState> m_state;
};

// The instance registered as T, looked up again only when the registrations
// changed: hot predicates read it without a registry look-up, and still see a
// service registered (or removed) later. Null while none is registered.
template <typename T>
class CachedService {
public:
    explicit CachedService(const AppServices& services) : m_services(&services) {}

    T* get() const {
        const std::uint64_t revision = m_services->registrationRevision();
        if (!m_resolved || revision != m_revision) {
            m_instance = m_services->contains<T>() ? m_services->read<T>().get() : nullptr;
            m_revision = revision;
            m_resolved = true;
        }
        return m_instance;
    }

private:
    const AppServices* m_services;
    mutable T* m_instance = nullptr;
    mutable std::uint64_t m_revision = 0;
    mutable bool m_resolved = false;
};

}  // namespace ulvox
