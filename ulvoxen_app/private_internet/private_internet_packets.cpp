/*
 * Seals and opens the parcels two contacts exchange, tying each to an ordered pair of proposal
 * ids. seal() and open() both build that pair with binding() and run type() on the plain frame, so
 * a frame that classifyParcelFrame() refuses is neither sealed nor handed on.
 */
#include "ulvoxen_app/private_internet/private_internet_packets.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_sealed_packet.h"

namespace ulvox::private_internet {

// Order matters: a device with proposal a sealing for b uses "internet:a:b", and the receiver,
// passing the sender's a first, gets the same text. A reply uses "internet:b:a".
std::string PrivateInternetPackets::binding(const std::string& sending, const std::string& receiving) {
    if (!isNostrHex(sending, 32) || !isNostrHex(receiving, 32)) throw FormatError(kInvalidNostrHex);
    if (sending == receiving) throw FormatError(kDirectionNotDistinct);
    return "internet:" + sending + ":" + receiving;
}

transport::PrivateInternetPacketKind PrivateInternetPackets::type(const Bytes& packet) const {
    return classifyParcelFrame(packet) == ParcelFrame::text ? transport::PrivateInternetPacketKind::text
                                                            : transport::PrivateInternetPacketKind::receipt;
}

// Refuses an unfit frame before the identity is looked at; type() is called for its exception, not
// its result.
QCoro::Task<Bytes> PrivateInternetPackets::seal(PeerProfile sender, std::string senderProposalId,
                                                std::shared_ptr<const MeshIdentity> identity, Bytes packet,
                                                PeerProfile recipient, std::string recipientProposalId,
                                                std::string senderAliasId) {
    (void)type(packet);
    if (!identity) throw StateError("Missing private identity");
    // Only id, name and identity come from the sender's profile; fixed values replace its age,
    // gender and visibility.
    PeerProfile own;
    own.id = sender.id;
    own.name = sender.name;
    own.identity = sender.identity;
    own.age = 0;
    own.gender = "unspecified";
    own.visible = true;
    co_return PrivateSealedPacket::sealForTunnel(binding(senderProposalId, recipientProposalId), *identity, packet,
                                                 recipient, own, senderAliasId);
}

QCoro::Task<Bytes> PrivateInternetPackets::open(PeerProfile sender, std::string senderProposalId,
                                                std::shared_ptr<const MeshIdentity> identity, Bytes sealed,
                                                std::string ownId, std::string ownProposalId) {
    if (!identity) throw StateError("Missing private identity");
    Bytes frame = PrivateSealedPacket::openForTunnel(binding(senderProposalId, ownProposalId), *identity, sender,
                                                     sealed, ownId);
    (void)type(frame);
    // Reached only when the opened frame is a text or a receipt; otherwise type() has thrown.
    co_return frame;
}

}  // namespace ulvox::private_internet
