// PrivateInternetPackets: the sealed parcel inside a gift wrap. Only a
// deferred private text or a signed receipt may travel this way; each is
// sealed for the contact under the binding of the two proposals, so a parcel
// cannot be replayed over another route or in the other direction.
#pragma once

#include <memory>
#include <string>

#include "ulvoxen_app/private_internet/private_internet_parcel_frame.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"

namespace ulvox::private_internet {

inline constexpr const char* kDirectionNotDistinct = "Private Internet direction is not distinct";

class PrivateInternetPackets final : public transport::PrivateInternetPackets {
public:
    QCoro::Task<Bytes> seal(PeerProfile sender, std::string senderProposalId,
                            std::shared_ptr<const MeshIdentity> identity, Bytes packet, PeerProfile recipient,
                            std::string recipientProposalId, std::string senderAliasId) override;
    QCoro::Task<Bytes> open(PeerProfile sender, std::string senderProposalId,
                            std::shared_ptr<const MeshIdentity> identity, Bytes sealed, std::string ownId,
                            std::string ownProposalId) override;
    transport::PrivateInternetPacketKind type(const Bytes& packet) const override;

    // "internet:" + the sending side's proposal id + ":" + the receiving side's.
    static std::string binding(const std::string& sending, const std::string& receiving);
};

}  // namespace ulvox::private_internet
