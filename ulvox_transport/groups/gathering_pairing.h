// GatheringPairing: the session purpose of a person arriving with a scanned
// gathering code. The joining side holds the scanned code and starts the
// session; the host side holds the invitation behind the code it shows and
// admits only a peer whose session policy repeats the code's token and open
// flag while the invitation is current.
//
// Session policy payloads: the joining side sends [1, group, token, open],
// the host answers [1].
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_transport/groups/gathering_currency.h"
#include "ulvox_transport/session/gathering_session_purpose.h"

namespace ulvox {

class GatheringInvitation;

class GatheringPairing final : public GatheringSessionPurpose {
public:
    // The joining side, with the code it scanned.
    GatheringPairing(GatheringQr join, std::function<bool()> currentCheck);
    // The host side: StateError "Gathering invitation ended" unless the
    // invitation is current; the code is the invitation's.
    static std::shared_ptr<GatheringPairing> organize(std::shared_ptr<GatheringInvitation> invitation,
                                                      std::function<bool()> currentCheck);

    // The joining side starts the handshake, at the user's request.
    bool initiator() const override { return !m_invitation; }
    bool requiresUserRequest() const override { return !m_invitation; }
    std::string revealType() const override { return "gathering"; }
    bool current() override;
    void retire() override { m_currency.retire(); }

    bool acceptsLocal(const MeshIdentity& deviceIdentity, const PeerProfile& publicProfile) override;
    bool acceptsPublicPeer(const PeerProfile& peer) override;
    bool acceptsStablePeer(const PeerProfile& peer) override;

    // The joining side's policy carries the token the host must check, so it
    // goes first; the host answers once it accepted it.
    bool sendsPolicyFirst() const override { return !m_invitation; }
    // StateError "Gathering pairing retired" once retired.
    QCoro::Task<Value> sessionPolicy(std::string transcript) override;
    // Never raises: false for anything but the other side's form.
    QCoro::Task<bool> acceptsSessionPolicy(Value payload, std::string transcript) override;
    // The same check, answered at once (it waits for nothing).
    bool checkSessionPolicy(const Value& payload);

    Value gatheringId() const override { return m_join.group(); }

    const GatheringQr& join() const { return m_join; }
    const std::shared_ptr<GatheringInvitation>& invitation() const { return m_invitation; }

private:
    GatheringPairing(GatheringQr join, std::shared_ptr<GatheringInvitation> invitation,
                     std::function<bool()> currentCheck);

    GatheringQr m_join;
    std::shared_ptr<GatheringInvitation> m_invitation;
    std::function<bool()> m_currentCheck;
    GatheringCurrency m_currency;
};

}  // namespace ulvox
