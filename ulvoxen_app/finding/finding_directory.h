// What the finding stores read of a contact on the transport: the verified
// fingerprint it stands under while finding may reach it, and its access
// revision, which changes whenever its finding access may have changed.
// TransportFindingDirectory reads both from the transport's finding part;
// tests bind their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox::finding {

using transport::FindingAccessRevision;
using transport::FindingContactPort;

class FindingContactDirectory {
public:
    virtual ~FindingContactDirectory() = default;
    // None unless the contact is verified, not blocked and authorized; fails
    // while the verified directory is unavailable.
    virtual std::optional<std::string> standingFingerprint(const std::string& peer) = 0;
    virtual FindingAccessRevision accessRevision(const std::string& peer) = 0;
};

class TransportFindingDirectory final : public FindingContactDirectory {
public:
    explicit TransportFindingDirectory(transport::TransportFinding& finding) : m_finding(finding) {}
    std::optional<std::string> standingFingerprint(const std::string& peer) override {
        return m_finding.findingStandingFingerprint(peer);
    }
    FindingAccessRevision accessRevision(const std::string& peer) override {
        return m_finding.findingAccessRevision(peer);
    }

private:
    transport::TransportFinding& m_finding;
};

// A check that is missing or fails reads as a refusal.
inline bool checkHolds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// The access revision as the protocol's search state and tickets compare it.
std::string findingAccessStamp(const FindingAccessRevision& revision);

}  // namespace ulvox::finding
