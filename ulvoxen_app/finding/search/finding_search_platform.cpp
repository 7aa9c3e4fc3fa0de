/*
 * Connects the finding logic to the Bluetooth transport and the native finding host by wrapping
 * their leases in the small interfaces that logic expects. A request goes through a ports object
 * to the transport or host, and the lease that comes back is put in an adapter that forwards later
 * calls to it. A null lease is passed on as a null pointer, so an adapter made here holds a real
 * lease and its methods don't check for one. The host is held weakly and locked anew for each
 * call, so once it is gone the queries answer false or empty.
 */
#include "ulvoxen_app/finding/search/finding_search_platform.h"

#include <utility>

#include "ulvoxen_app/finding/native/finding_native_lost.h"
#include "ulvoxen_app/finding/native/finding_native_uwb.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"

namespace ulvox::finding {

namespace {

// Keeps its share of the lease until the adapter itself is destroyed; close() ends the lease's
// work but doesn't drop the pointer, so calls made after a close still reach a live lease object.
class BleSignal final : public FindingSeekerSignal {
public:
    explicit BleSignal(std::shared_ptr<BleFindingSignalLease> lease) : m_lease(std::move(lease)) {}
    bool renew(const MeshDirectIngress& ingress) override { return m_lease->renew(ingress); }
    std::optional<FindingSignalReading> reading() override { return m_lease->reading(); }
    void close() override { m_lease->close(); }

private:
    std::shared_ptr<BleFindingSignalLease> m_lease;
};

// One template serves both the scan and the role lease, because the session needs nothing from
// either but close().
template <typename Lease>
class BleRadio final : public FindingSeekerRadio {
public:
    explicit BleRadio(std::shared_ptr<Lease> lease) : m_lease(std::move(lease)) {}
    void close() override { m_lease->close(); }

private:
    std::shared_ptr<Lease> m_lease;
};

// A native lease's close, and whether it reports itself closed afterwards.
template <typename Lease>
QCoro::Task<bool> closeLease(std::shared_ptr<Lease> lease) {
    // The lease is a by-value parameter and so lives in the coroutine frame: the adapter that
    // started the close may be destroyed while this waits. The answer is read after the wait,
    // since it is the state after closing that the caller wants.
    co_await lease->close();
    co_return lease->closed();
}

// retire() returns at once with no result, while close() has to be awaited and tells whether the
// lease then reports itself closed. The other host adapters below keep the same split.
class HostSearch final : public FindingSearchNative {
public:
    explicit HostSearch(std::shared_ptr<NativeFindingSearch> lease) : m_lease(std::move(lease)) {}
    bool current() override { return m_lease->current(); }
    SharedResult<void> prepare() override { return m_lease->prepare(); }
    SharedResult<void> renew() override { return m_lease->renew(); }
    void retire() override { m_lease->retire(); }
    QCoro::Task<bool> close() override { return closeLease(m_lease); }

private:
    std::shared_ptr<NativeFindingSearch> m_lease;
};

class HostFeedback final : public FindingFeedbackNative {
public:
    explicit HostFeedback(std::shared_ptr<NativeFindingFeedback> lease) : m_lease(std::move(lease)) {}
    SharedResult<void> update() override { return m_lease->update(); }
    void retire() override { m_lease->retire(); }
    QCoro::Task<bool> close() override { return closeLease(m_lease); }

private:
    std::shared_ptr<NativeFindingFeedback> m_lease;
};

class HostUwb final : public FindingUwbNative {
public:
    explicit HostUwb(std::shared_ptr<NativeFindingUwb> lease) : m_lease(std::move(lease)) {}
    bool current() override { return m_lease->current(); }
    SharedResult<Bytes> prepare() override {
        // The prepared result is handed over as a parameter rather than captured. The lambda is a
        // temporary that is gone after this statement, so a capture would dangle once the
        // coroutine resumes from its wait, while a parameter is kept in the coroutine frame.
        return SharedResult<Bytes>::fromTask([](SharedResult<NativeFindingUwb::LocalParameters> prepared)
                                                 -> QCoro::Task<Bytes> {
            const auto parameters = co_await prepared;
            // A prepare that yields no parameters ends as an empty byte string, not as an error,
            // so callers have to test for emptiness.
            if (!parameters) co_return Bytes{};
            const auto view = parameters->view();
            // Copies the bytes out, because the local that holds the parameters ends with this
            // coroutine.
            co_return Bytes(view.begin(), view.end());
        }(m_lease->prepare()));
    }
    SharedResult<void> start(std::optional<Bytes> answer) override { return m_lease->start(std::move(answer)); }
    SharedResult<void> renew() override { return m_lease->renew(); }
    std::optional<FindingUwbReading> reading() override { return m_lease->reading(); }
    void onChange(std::function<void()> listener) override { m_lease->onChange(std::move(listener)); }
    void retire() override { m_lease->retire(); }
    QCoro::Task<bool> close() override { return closeLease(m_lease); }

private:
    std::shared_ptr<NativeFindingUwb> m_lease;
};

class HostUwbPermission final : public FindingUwbPermissionPrompt {
public:
    explicit HostUwbPermission(std::shared_ptr<NativeFindingUwbPermission> lease) : m_lease(std::move(lease)) {}
    SharedResult<bool> request() override { return m_lease->request(); }
    void retire() override { m_lease->retire(); }
    QCoro::Task<bool> close() override { return closeLease(m_lease); }

private:
    std::shared_ptr<NativeFindingUwbPermission> m_lease;
};

// Turns a plain function into the task-returning callback the host takes. The body waits for
// nothing, so the function has run by the time the task finishes; an empty function gives a
// callback that does nothing.
FindingNativeCallback callbackOf(std::function<void()> ended) {
    return [ended = std::move(ended)]() -> QCoro::Task<void> {
        if (ended) ended();
        co_return;
    };
}

// Reads a caller's check so that doubt counts as no: an unset function and one that throws both
// give false. The queries below can therefore use it in a condition without handling exceptions.
bool holds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- the seeker's radio ----

TransportSeekerPorts::TransportSeekerPorts(transport::TransportFinding& finding,
                                           transport::TransportFindingPresence& presence,
                                           std::function<bool()> profileCurrent)
    : m_finding(finding), m_presence(presence), m_profileCurrent(std::move(profileCurrent)) {}

bool TransportSeekerPorts::profileCurrent() { return holds(m_profileCurrent); }

FindingAccessRevision TransportSeekerPorts::accessRevision(const std::string& peer) {
    return m_finding.findingAccessRevision(peer);
}

std::shared_ptr<FindingSeekerSignal> TransportSeekerPorts::captureSignal(const FindingContactPort& port,
                                                                         std::function<bool()> authorized) {
    auto lease = m_finding.captureFindingSignal(port, std::move(authorized));
    // A null here must stay null. Wrapped in an adapter it would look like a captured signal to
    // the client, and the first renew() or reading() would go through a null pointer.
    if (!lease) return nullptr;
    return std::make_shared<BleSignal>(std::move(lease));
}

std::shared_ptr<FindingSeekerRadio> TransportSeekerPorts::openScan(std::function<bool()> condition) {
    auto lease = m_presence.openFindingScan(std::move(condition));
    if (!lease) return nullptr;
    return std::make_shared<BleRadio<BleFindingScanLease>>(std::move(lease));
}

std::shared_ptr<FindingSeekerRadio> TransportSeekerPorts::openRole(const FindingContactPort& port,
                                                                   std::function<bool()> condition) {
    auto lease = m_presence.openFindingRole(port, true, std::move(condition));
    if (!lease) return nullptr;
    return std::make_shared<BleRadio<BleFindingRoleLease>>(std::move(lease));
}

std::function<void()> TransportSeekerPorts::watchSignals(std::function<void()> changed) {
    return m_presence.findingSignalChanges(std::move(changed));
}

// ---- the searched side ----

HostSearchReceiverPorts::HostSearchReceiverPorts(std::shared_ptr<FindingNativeHost> host, Hooks hooks)
    : m_host(host), m_hooks(std::move(hooks)) {}

// Asks the host alone and leaves the runtime check out, so it can still be true when canSearch()
// is already false.
bool HostSearchReceiverPorts::ownershipHeld() {
    const auto host = m_host.lock();
    return host && host->profileHeld();
}

bool HostSearchReceiverPorts::canSearch() {
    const auto host = m_host.lock();
    // The order matters: the host pointer is tested before it is used, and the host's own state is
    // asked only while the runtime check holds.
    return host && holds(m_hooks.runtimeCurrent) && host->available() && host->searchCapable();
}

FindingAccessRevision HostSearchReceiverPorts::accessRevision(const std::string& peer) {
    // Unlike the presentation, withdrawn and openRole hooks, this one has no fallback for being
    // unset, so it has to be supplied.
    return m_hooks.accessRevision(peer);
}

std::shared_ptr<FindingSearchNative> HostSearchReceiverPorts::reserveSearch(std::shared_ptr<FindingSearchWork> work,
                                                                            std::function<void()> ended) {
    const auto host = m_host.lock();
    // A missing host is an error here, whereas the feedback, ultra-wideband and permission
    // reservations answer null for it. A null from this method therefore means that the host
    // itself gave no lease.
    if (!host) throw StateError(kFindingNativeHostClosed);
    FindingPresentation presentation;
    // Has to run before the work is moved into the host below; without the hook a default
    // presentation is used.
    if (m_hooks.presentation) presentation = m_hooks.presentation(*work);
    // Copies `ended`, because the plain end callback needs it too, and reads the permission now,
    // because `work` is moved away in the next statement. On a withdrawal the hook hears of the
    // permission first and `ended` runs second; swallowing the hook's exception is what guarantees
    // that second step.
    auto withdraw = [ended, withdrawn = m_hooks.withdrawn, permission = work->permission().permission()] {
        if (withdrawn) {
            try {
                withdrawn(permission);
            } catch (...) {
                // The search ends all the same.
            }
        }
        if (ended) ended();
    };
    // The first callback reports a plain end, the second an end by withdrawal. Both lead to
    // `ended`, but only the second tells the withdrawn hook.
    auto lease = host->reserveSearch(std::move(work), std::move(presentation), callbackOf(ended),
                                     callbackOf(std::move(withdraw)));
    if (!lease) return nullptr;
    return std::make_shared<HostSearch>(std::move(lease));
}

std::shared_ptr<FindingSeekerRadio> HostSearchReceiverPorts::openRole(const FindingContactPort& port,
                                                                      std::function<bool()> held) {
    // Without the hook there is no role to hold, which the caller sees as null, just as when a
    // transport has none to give.
    if (!m_hooks.openRole) return nullptr;
    return m_hooks.openRole(port, std::move(held));
}

// ---- feedback ----

HostFeedbackPorts::HostFeedbackPorts(std::shared_ptr<FindingNativeHost> host, std::function<bool()> runtimeCurrent)
    : m_host(host), m_runtimeCurrent(std::move(runtimeCurrent)) {}

bool HostFeedbackPorts::canFeedback() {
    const auto host = m_host.lock();
    return host && holds(m_runtimeCurrent) && host->canFeedback();
}

QCoro::Task<void> HostFeedbackPorts::refreshHost() {
    const auto host = m_host.lock();
    if (!host) co_return;
    // The local `host` is a strong reference kept in the coroutine frame, so the host outlives the
    // refresh even if its owner lets go meanwhile.
    co_await host->refresh();
}

std::shared_ptr<FindingFeedbackNative> HostFeedbackPorts::reserveFeedback(std::shared_ptr<FindingFeedbackWork> work,
                                                                          std::function<void()> ended) {
    const auto host = m_host.lock();
    if (!host) return nullptr;
    auto lease = host->reserveFeedback(std::move(work), callbackOf(std::move(ended)));
    if (!lease) return nullptr;
    return std::make_shared<HostFeedback>(std::move(lease));
}

// ---- ultra-wideband ----

HostUwbPorts::HostUwbPorts(std::shared_ptr<FindingNativeHost> host, std::function<bool()> runtimeCurrent,
                           std::function<std::vector<std::shared_ptr<FindingSearchWork>>()> activeSearches,
                           std::function<std::optional<std::string>(const FindingSearchWork&)> preciseBody)
    : m_host(host),
      m_runtimeCurrent(std::move(runtimeCurrent)),
      m_activeSearches(std::move(activeSearches)),
      m_preciseBody(std::move(preciseBody)) {}

bool HostUwbPorts::profileCurrent() {
    const auto host = m_host.lock();
    // Needs both the runtime check and the host's own hold on the profile; either one failing
    // makes the profile not current.
    return host && holds(m_runtimeCurrent) && host->profileHeld();
}

std::optional<FindingUwbLocal> HostUwbPorts::localCapability() {
    const auto host = m_host.lock();
    if (!host || !host->uwbRevision()) return std::nullopt;
    // One answer fills both flags. With revision 3 and canUwb() false the result is still present,
    // with both flags false and revision 3; nothing is returned only when the host is gone or has
    // no revision.
    const bool uwb = host->canUwb();
    return FindingUwbLocal{{FindingUwbFamily::fira, uwb, uwb}, *host->uwbRevision()};
}

std::vector<std::shared_ptr<FindingSearchWork>> HostUwbPorts::activeSearches() {
    return m_activeSearches ? m_activeSearches() : std::vector<std::shared_ptr<FindingSearchWork>>{};
}

std::shared_ptr<FindingUwbNative> HostUwbPorts::reserveUwb(std::shared_ptr<FindingUwbWork> work,
                                                           std::optional<Bytes> offer,
                                                           std::optional<std::string> preciseBody) {
    const auto host = m_host.lock();
    if (!host) return nullptr;
    // The clock is handed to the host along with the reservation. A strong pointer inside it could
    // let the host keep itself alive through its own lease, so it captures a weak one.
    std::weak_ptr<FindingNativeHost> weak = host;
    auto clock = [weak] {
        const auto held = weak.lock();
        // Takes the host's elapsed count as microseconds. Once the host is gone it reads zero, so
        // time from this clock can jump back and zero must not be taken for a fresh start.
        return std::chrono::microseconds(held ? held->elapsedNow() : 0);
    };
    auto lease = host->reserveUwb(std::move(work), std::move(clock), std::move(offer), std::move(preciseBody));
    if (!lease) return nullptr;
    return std::make_shared<HostUwb>(std::move(lease));
}

std::optional<std::string> HostUwbPorts::preciseBody(const FindingSearchWork& work) {
    // An unset function means there is no precise body, the same answer the function itself may
    // give.
    return m_preciseBody ? m_preciseBody(work) : std::nullopt;
}

bool HostUwbPorts::canAsk() {
    const auto host = m_host.lock();
    return host && host->canRequestUwbPermission();
}

bool HostUwbPorts::canUwb() {
    const auto host = m_host.lock();
    return host && host->canUwb();
}

QCoro::Task<bool> HostUwbPorts::configure(bool enabled) {
    const auto host = m_host.lock();
    // False also covers a host that is gone, so it doesn't by itself say that the host refused the
    // setting.
    if (!host) co_return false;
    co_return co_await host->configureUwb(enabled);
}

std::shared_ptr<FindingUwbPermissionPrompt> HostUwbPorts::reservePermission(std::function<bool()> valid) {
    const auto host = m_host.lock();
    if (!host) return nullptr;
    // The validity check goes to the host unevaluated; nothing here asks it before the prompt is
    // reserved.
    auto lease = host->reserveUwbPermission(std::move(valid));
    if (!lease) return nullptr;
    return std::make_shared<HostUwbPermission>(std::move(lease));
}

}  // namespace ulvox::finding
