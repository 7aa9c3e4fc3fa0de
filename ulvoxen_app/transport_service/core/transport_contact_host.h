// TransportContactHost: what the contact book asks of the transport service,
// answered from the service's own state: its closed mark and the mesh
// router's peers. The members whose subsystems are not built yet answer as
// a transport without them: no identity change is current, no direct
// session or recorder exists, and the revocations have nothing to revoke.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/contact_book/book/contact_book_ports.h"

namespace ulvox {

class MeshRouter;

namespace transport {

class TransportContactHost final : public ContactBookHost {
public:
    TransportContactHost(std::function<bool()> closed, std::function<MeshRouter*()> router);

    bool closed() const override;
    bool beaconRadioCurrent() const override { return radioCurrent && radioCurrent(); }
    std::optional<bool> beaconContactAllows(const std::string& contactId,
                                            const std::string& fingerprint) const override {
        if (!beaconContact) return std::nullopt;
        return beaconContact(contactId, fingerprint);
    }
    std::optional<PeerProfile> meshPeerProfile(const std::string& alias) const override;
    // Identity changes are the contact trust's (bound through the members
    // below), as are the introductions, prekeys, fast lanes, file access,
    // private mesh sessions and unsent history.
    // FIXME: the direct sessions, direct contact recorder, paired aliases,
    // network approvals and connection registration of a replaced contact
    // answer nothing until contact replacement reaches them.
    bool ownsIdentityChange(const std::string& contactId, const ContactIdentityChange& change) const override {
        return ownsChange && ownsChange(contactId, change);
    }
    bool identityChangeCurrent(const ContactIdentityChange& change) const override {
        return changeCurrent && changeCurrent(change);
    }
    void retireIdentityChange(ContactIdentityChange& change, bool close) override {
        if (retireChange) {
            retireChange(change, close);
        } else {
            change.session = nullptr;
        }
    }
    std::vector<ContactBookSession*> directSessions(const std::string&) override { return {}; }
    DirectContactRecorder directContactRecorder(const ContactBookSession&) override { return {}; }
    void forgetPairedAliases(const std::string&) override {}
    void revokeNetworkApprovals(const std::string&) override {}
    void withdrawIntroductions(const std::string& contactId) override {
        if (withdrawContactIntroductions) withdrawContactIntroductions(contactId);
    }
    void unregisterConnection(const std::string&) override {}
    QCoro::Task<void> withdrawDeferredPrekeys(std::string fingerprint) override;
    QCoro::Task<void> revokeFastLanes(std::string contactId) override;
    QCoro::Task<void> revokeFileAccess(std::string contactId) override;
    QCoro::Task<void> closePrivateMeshSession(std::string contactId, std::string reason) override;
    QCoro::Task<void> retainUnsentContactHistory(std::string contactId, std::function<bool()> wanted) override;

    // The identity changes: whether the contact's accepted change is this
    // one, whether it is current, and retiring it. Bound by the transport
    // service; absent, no change is current.
    std::function<bool(const std::string& contactId, const ContactIdentityChange& change)> ownsChange;
    std::function<bool(const ContactIdentityChange& change)> changeCurrent;
    std::function<void(ContactIdentityChange& change, bool close)> retireChange;

    // The beacon radio, and the contact check beacon Bluetooth was started
    // with (none without one). Bound by the transport service; absent, no
    // beacon radio runs.
    std::function<bool()> radioCurrent;
    std::function<std::optional<bool>(const std::string& contactId, const std::string& fingerprint)> beaconContact;

    // The mesh private send's closing of a contact's mesh Noise session.
    std::function<QCoro::Task<void>(std::string contactId, std::string reason)> closeMeshPrivate;

    // The contact introductions' withdrawal of those that concern a contact.
    std::function<void(const std::string& contactId)> withdrawContactIntroductions;

    // The file-transfer entries' revocation of a contact's file access.
    std::function<QCoro::Task<void>(std::string contactId)> revokeFiles;

private:
    std::function<bool()> m_closed;
    std::function<MeshRouter*()> m_router;
};

}  // namespace transport
}  // namespace ulvox
