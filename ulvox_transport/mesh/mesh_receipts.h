// MeshReceipts: how the mesh router answers data frames delivered to this
// device: an ordinary receipt flooded back to the sender, and, at a relay,
// the replay of a receipt it already forwarded when the same data frame comes
// again (its sender never saw the receipt).
//
// The acknowledged frame is named by its sender and id throughout: a receipt
// for a forged frame under a genuine id is addressed to the forger and never
// counts for the genuine sender.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshRouterContext;

class MeshReceipts {
public:
    static constexpr std::int64_t kReceiptLifetimeMs = 60000;
    static constexpr std::chrono::seconds kReplayInterval{1};

    MeshReceipts(MeshRouterContext& context, MeshFrameTables& frames, MeshFlooding& flooding);

    // Floods a receipt for the frame to its sender, signed by the answering
    // identity; a live-only frame gets a live-only receipt (`current` given).
    // Nothing is sent when the limited mode changed since ingress.
    QCoro::Task<void> sendReceipt(MeshFrameKey acknowledged, std::shared_ptr<const MeshIdentity> answering,
                                  MeshCurrency current, MeshLimitedOwner ownerAtIngress);
    // Writes the receipt relayed for the frame to the link again, at most
    // once a second, when the repeated frame has the recorded sender and addressee.
    QCoro::Task<void> replayForwardedReceipt(std::string linkId, MeshFrameKey acknowledged, std::string to);

private:
    MeshRouterContext& m_context;
    MeshFrameTables& m_frames;
    MeshFlooding& m_flooding;
};

}  // namespace ulvox
