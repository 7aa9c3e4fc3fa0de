// MeshSelfTestFrames: the mesh router's side of the device self-test, the
// MeshSelfTestRouter through which a MeshSelfTestSession reaches the router.
// It builds, signs and floods probes and answers only over links of the
// media under test, and checks, rate-limits and de-duplicates the ones that
// arrive; each valid one becomes a self-test event. Self-test frames are
// never queued, stored or retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"

namespace ulvox {

class MeshAdmissions;
class MeshFlooding;
class MeshFrameTables;
class MeshLinks;
class MeshRouterContext;
class MeshRoutes;

class MeshSelfTestFrames final : public MeshSelfTestRouter {
    Q_OBJECT
public:
    static constexpr std::int64_t kLifetimeMs = 30000;
    static constexpr std::size_t kRememberedLimit = 512;
    static constexpr std::size_t kLocalRate = 4;
    static constexpr std::size_t kAliasRate = 4;
    static constexpr std::size_t kLinkRate = 8;
    static constexpr const char* kInvalidProbe = "Invalid self-test probe";
    static constexpr const char* kInvalidResponse = "Invalid self-test response";

    MeshSelfTestFrames(MeshRouterContext& context, MeshLinks& links, MeshRoutes& routes, MeshAdmissions& admissions,
                       MeshFrameTables& frames, MeshFlooding& flooding);
    ~MeshSelfTestFrames() override;

    QCoro::Task<bool> sendSelfTest(int capabilities, SelfTestMedium medium, bool relay, std::uint32_t sequence,
                                   std::string token, std::optional<MeshSelfTestEvent> respondingTo) override;
    QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent event, int capabilities) override;
    std::vector<std::string> directLinkIds(const std::string& peer) const override;
    ProtocolTime now() const override;
    std::string identityId() const override;

    // A verified "selfTest" frame from ingress.
    QCoro::Task<void> receive(std::string linkId, ValueMap outer, ValueMap body, std::string sender,
                              std::int64_t hops, std::int64_t hopLimit);
    // Drops remembered packets whose frames ended.
    void prune();
    const MeshOrderedMap<std::string, ProtocolTime>& remembered() const { return m_remembered; }

private:
    void remember(const std::string& packetId, ProtocolTime until);

    MeshRouterContext& m_context;
    MeshLinks& m_links;
    MeshRoutes& m_routes;
    MeshAdmissions& m_admissions;
    MeshFrameTables& m_frames;
    MeshFlooding& m_flooding;
    MeshOrderedMap<std::string, ProtocolTime> m_remembered;
};

}  // namespace ulvox
