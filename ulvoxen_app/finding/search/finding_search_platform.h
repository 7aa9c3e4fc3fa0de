// Where the search parts meet the transport and the native finding host:
// the seeker's Bluetooth leases from the transport's finding presence, and
// the native search, feedback and UWB resources of the host, each behind
// the small port each of them declares.
//
// On a platform without a native finding service (Linux among them) the
// host never claims its channel, so every host-backed port reports its
// resource unavailable; UnavailableUwbPlatform is the explicit form for a
// build that has no host at all: no UWB capability, no hardware to ask, a
// configuration that is never accepted and no permission prompt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/search/finding_feedback_controller.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"
#include "ulvoxen_app/finding/search/finding_search_receiver.h"
#include "ulvoxen_app/finding/search/finding_uwb_coordinator.h"
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"

namespace ulvox::transport {
class TransportFindingPresence;
}

namespace ulvox::finding {

// The seeker's radio over the transport: signal capture on the port's own
// ingress, the finding scan, the seeker's finding role, and the signal
// change notifications.
class TransportSeekerPorts final : public FindingSeekerPorts {
public:
    TransportSeekerPorts(transport::TransportFinding& finding, transport::TransportFindingPresence& presence,
                         std::function<bool()> profileCurrent);

    bool profileCurrent() override;
    FindingAccessRevision accessRevision(const std::string& peer) override;
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort& port,
                                                       std::function<bool()> authorized) override;
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()> condition) override;
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort& port,
                                                 std::function<bool()> condition) override;
    std::function<void()> watchSignals(std::function<void()> changed) override;

private:
    transport::TransportFinding& m_finding;
    transport::TransportFindingPresence& m_presence;
    std::function<bool()> m_profileCurrent;
};

// What the search receiver needs of the host and the transport. `runtime`
// is the runtime's own currency; `presentation` the texts of the native
// notice of an incoming search; `openRole` the transport's finding role for
// the searched side (none in a test bed without Bluetooth).
class HostSearchReceiverPorts final : public FindingSearchReceiverPorts {
public:
    struct Hooks {
        std::function<bool()> runtimeCurrent;
        std::function<FindingAccessRevision(const std::string&)> accessRevision;
        std::function<FindingPresentation(const FindingSearchWork&)> presentation;
        std::function<std::shared_ptr<FindingSeekerRadio>(const FindingContactPort&, std::function<bool()>)> openRole;
        // The searched user withdrew the permission from the native notice:
        // the runtime withdraws it; the search itself ends either way.
        std::function<void(const LocalFindingPermission&)> withdrawn;
    };

    HostSearchReceiverPorts(std::shared_ptr<FindingNativeHost> host, Hooks hooks);

    bool ownershipHeld() override;
    bool canSearch() override;
    FindingAccessRevision accessRevision(const std::string& peer) override;
    std::shared_ptr<FindingSearchNative> reserveSearch(std::shared_ptr<FindingSearchWork> work,
                                                       std::function<void()> ended) override;
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort& port,
                                                 std::function<bool()> held) override;

private:
    std::weak_ptr<FindingNativeHost> m_host;
    Hooks m_hooks;
};

class HostFeedbackPorts final : public FindingFeedbackPorts {
public:
    HostFeedbackPorts(std::shared_ptr<FindingNativeHost> host, std::function<bool()> runtimeCurrent);

    bool canFeedback() override;
    QCoro::Task<void> refreshHost() override;
    std::shared_ptr<FindingFeedbackNative> reserveFeedback(std::shared_ptr<FindingFeedbackWork> work,
                                                           std::function<void()> ended) override;

private:
    std::weak_ptr<FindingNativeHost> m_host;
    std::function<bool()> m_runtimeCurrent;
};

class HostUwbPorts final : public FindingUwbPorts, public FindingUwbPreferencePorts {
public:
    HostUwbPorts(std::shared_ptr<FindingNativeHost> host, std::function<bool()> runtimeCurrent,
                 std::function<std::vector<std::shared_ptr<FindingSearchWork>>()> activeSearches,
                 std::function<std::optional<std::string>(const FindingSearchWork&)> preciseBody);

    bool profileCurrent() override;
    std::optional<FindingUwbLocal> localCapability() override;
    std::vector<std::shared_ptr<FindingSearchWork>> activeSearches() override;
    std::shared_ptr<FindingUwbNative> reserveUwb(std::shared_ptr<FindingUwbWork> work, std::optional<Bytes> offer,
                                                 std::optional<std::string> preciseBody) override;
    std::optional<std::string> preciseBody(const FindingSearchWork& work) override;

    bool canAsk() override;
    bool canUwb() override;
    QCoro::Task<bool> configure(bool enabled) override;
    std::shared_ptr<FindingUwbPermissionPrompt> reservePermission(std::function<bool()> valid) override;

private:
    std::weak_ptr<FindingNativeHost> m_host;
    std::function<bool()> m_runtimeCurrent;
    std::function<std::vector<std::shared_ptr<FindingSearchWork>>()> m_activeSearches;
    std::function<std::optional<std::string>(const FindingSearchWork&)> m_preciseBody;
};

// No ultra-wideband here.
class UnavailableUwbPlatform final : public FindingUwbPorts, public FindingUwbPreferencePorts {
public:
    explicit UnavailableUwbPlatform(std::function<bool()> runtimeCurrent)
        : m_runtimeCurrent(std::move(runtimeCurrent)) {}

    bool profileCurrent() override { return m_runtimeCurrent && m_runtimeCurrent(); }
    std::optional<FindingUwbLocal> localCapability() override { return std::nullopt; }
    std::vector<std::shared_ptr<FindingSearchWork>> activeSearches() override { return {}; }
    std::shared_ptr<FindingUwbNative> reserveUwb(std::shared_ptr<FindingUwbWork>, std::optional<Bytes>,
                                                 std::optional<std::string>) override {
        return nullptr;
    }
    std::optional<std::string> preciseBody(const FindingSearchWork&) override { return std::nullopt; }
    bool canAsk() override { return false; }
    bool canUwb() override { return false; }
    QCoro::Task<bool> configure(bool) override { co_return false; }
    std::shared_ptr<FindingUwbPermissionPrompt> reservePermission(std::function<bool()>) override { return nullptr; }

private:
    std::function<bool()> m_runtimeCurrent;
};

}  // namespace ulvox::finding
