/*
 * Sends, answers and relays signed self-test probes that show over which media and in how many
 * hops another device is reached. The packet id is computed from sender, token, sequence, medium
 * and reply flag, so a receiver can recompute it, and one table of remembered ids stops repeats of
 * own and received tests alike. An outgoing test is validated, rate-limited, signed and remembered
 * before it is flooded. A received one is checked, reported through selfTestEvent if it concerns
 * this device, and passed on while its hop limit allows. Receiving never answers by itself: a
 * reply starts when replyToSelfTest is called with the reported event.
 */
#include "ulvox_transport/mesh/mesh_self_test_frames.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"

namespace ulvox {

namespace {

// The largest value a std::uint32_t holds, so the cast in receive loses nothing.
constexpr std::int64_t kSelfTestSequenceLimit = 4294967295LL;

// The bits are meant to be combined with a test's medium mask. A medium that maps to 0 matches no
// mask, so such a link neither covers an outgoing test nor lets an incoming one through.
int selfTestLinkBit(MeshLinkMedium medium) {
    switch (medium) {
        case MeshLinkMedium::bluetooth: return 1;
        case MeshLinkMedium::localNetwork: return 2;
        case MeshLinkMedium::unspecified:
        case MeshLinkMedium::accelerator: return 0;
    }
    return 0;
}

// Accepts exactly 64 lowercase digits; uppercase is refused, so an id has a single spelling.
bool selfTestIsLowerHex(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Both bounds are included, and a value that is not an integer fails, which lets callers
// dereference integer() afterwards.
bool selfTestIntegerWithin(const Value& value, std::int64_t low, std::int64_t high) {
    const auto* number = value.integer();
    return number != nullptr && *number >= low && *number <= high;
}

}  // namespace

MeshSelfTestFrames::MeshSelfTestFrames(MeshRouterContext& context, MeshLinks& links, MeshRoutes& routes,
                                       MeshAdmissions& admissions, MeshFrameTables& frames, MeshFlooding& flooding)
    : m_context(context),
      m_links(links),
      m_routes(routes),
      m_admissions(admissions),
      m_frames(frames),
      m_flooding(flooding) {}

MeshSelfTestFrames::~MeshSelfTestFrames() = default;

std::vector<std::string> MeshSelfTestFrames::directLinkIds(const std::string& peer) const {
    const auto ids = m_routes.directLinkIds(peer);
    return {ids.begin(), ids.end()};
}

ProtocolTime MeshSelfTestFrames::now() const { return m_context.now(); }

std::string MeshSelfTestFrames::identityId() const { return m_context.ownId(); }

void MeshSelfTestFrames::prune() {
    const auto at = m_context.now();
    // An entry that expires exactly now is already dropped.
    m_remembered.eraseIf([&](const auto& entry) { return !(entry.second > at); });
}

// Erasing before assigning puts a renewed id at the back, so the limit below discards the ids
// remembered longest ago.
void MeshSelfTestFrames::remember(const std::string& packetId, ProtocolTime until) {
    prune();
    m_remembered.erase(packetId);
    m_remembered.assign(packetId, until);
    while (m_remembered.size() > kRememberedLimit) m_remembered.popFront();
}

// Bad arguments throw ArgumentError; a disposed router, no matching link, a repeat or a spent rate
// gives false. True means the flood was carried out, not that anyone received the test.
QCoro::Task<bool> MeshSelfTestFrames::sendSelfTest(int capabilities, SelfTestMedium medium, bool relay,
                                                   std::uint32_t sequence, std::string token,
                                                   std::optional<MeshSelfTestEvent> respondingTo) {
    // A mixed test needs a relay because one hop crosses only one medium; receive likewise drops a
    // mixed test that does not allow two hops.
    if (!MeshSelfTestPolicy::validToken(token) || capabilities < 0 || capabilities > 3 ||
        (medium == SelfTestMedium::mixed && !relay)) {
        throw ArgumentError(kInvalidProbe);
    }
    const int mask = selfTestMediumMask(medium);
    bool covered = false;
    for (const auto& [linkId, generation] : m_links.linkIdsInAttachOrder()) {
        const auto options = m_links.options(linkId);
        // One attached link inside the mask is enough, even when the mask names more than one
        // medium.
        if (options && (selfTestLinkBit(options->medium) & mask) != 0) covered = true;
    }
    if (m_context.isDisposed() || !covered) co_return false;
    // Only a probe may be answered, or replies would answer replies without end. Token, sequence
    // and medium must be the probe's own, so that its origin can match the reply to it.
    if (respondingTo && (respondingTo->reply || respondingTo->token != token || respondingTo->sequence != sequence ||
                         respondingTo->medium != medium)) {
        throw ArgumentError(kInvalidResponse);
    }
    // Taken once, so that packet id, profile, signature and frame key name the same alias.
    const auto identity = m_context.sharedIdentity();
    const auto packetId =
        MeshSelfTestPolicy::packetId(identity->id(), token, sequence, medium, respondingTo.has_value());
    prune();
    // Repeats are refused before the rate is claimed, so they use up none of the local allowance.
    if (m_remembered.contains(packetId)) co_return false;
    if (!m_admissions.claimRate(m_admissions.selfTestRates(), "local", false, kLocalRate)) co_return false;

    const int testHops = relay ? 2 : 1;
    ValueMap test;
    test.append("token", token);
    test.append("sequence", static_cast<std::int64_t>(sequence));
    test.append("medium", mask);
    test.append("reply", respondingTo.has_value());
    test.append("capabilities", capabilities);
    if (respondingTo) {
        // Tells the origin how its probe arrived; a path that could not be established is sent as
        // 0.
        test.append("probeHops", respondingTo->hops);
        test.append("probePath", respondingTo->testPath ? selfTestMediumMask(*respondingTo->testPath) : 0);
    }
    ValueMap body;
    body.append("version", 4);
    body.append("kind", "selfTest");
    body.append("id", packetId);
    body.append("profile",
                ValueMap{{"id", identity->id()}, {"name", mesh_seal::kPublicName}, {"identity", identity->publicKeys()}});
    body.append("lifetimeMs", kLifetimeMs);
    body.append("testHops", testHops);
    if (respondingTo) body.append("to", respondingTo->origin);
    body.append("selfTest", std::move(test));
    MeshFrame frame;
    frame.map = MeshWire::sign(body, *identity);
    // Set after signing, so the signature does not cover these three. The signed testHops stays as
    // the ceiling against which receive checks hopLimit.
    frame.map.set("hopLimit", testHops);
    frame.map.set("testPath", 0);
    frame.map.set("testSteps", 0);
    frame.key = MeshFrameKey{identity->id(), packetId};
    if (m_context.isDisposed()) co_return false;
    const auto until = m_context.now() + std::chrono::milliseconds(kLifetimeMs);
    m_frames.expiry().insert_or_assign(frame.key, until);
    // Must precede the flood: when a neighbour passes the own frame back, receive finds its id
    // here and drops it.
    remember(packetId, until);
    MeshFloodOptions options;
    options.waitForAllLinks = false;
    auto flooding = m_flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
    co_return true;
}

QCoro::Task<bool> MeshSelfTestFrames::replyToSelfTest(MeshSelfTestEvent event, int capabilities) {
    // The fields are read out before the event is moved into the call, since the order in which
    // arguments are evaluated is not fixed. A probe with testHops 2 gets a reply that may be
    // relayed too.
    const auto medium = event.medium;
    const auto sequence = event.sequence;
    auto token = event.token;
    const bool relay = event.testHops > 1;
    auto sending = sendSelfTest(capabilities, medium, relay, sequence, std::move(token), std::move(event));
    co_return co_await sending;
}

// A frame that fails a check is dropped silently, neither reported nor forwarded. The arguments
// are held by value, so the pointers into `body` stay valid across the await.
QCoro::Task<void> MeshSelfTestFrames::receive(std::string linkId, ValueMap outer, ValueMap body, std::string sender,
                                              std::int64_t hops, std::int64_t hopLimit) {
    const auto* test = body.get("selfTest").map();
    const auto* testHops = body.get("testHops").integer();
    // A hop limit above the signed testHops is refused: testHops 1 with hopLimit 2 ends here.
    if (test == nullptr || testHops == nullptr || *testHops < 1 || *testHops > 2 || *testHops < hopLimit) co_return;
    const auto* maskValue = test->get("medium").integer();
    const auto medium = maskValue == nullptr ? std::nullopt : selfTestMediumFromMask(*maskValue);
    const auto linkOptions = m_links.options(linkId);
    if (!medium || !linkOptions) co_return;
    const int mask = selfTestMediumMask(*medium);
    const int linkBit = selfTestLinkBit(linkOptions->medium);
    // The arrival link must belong to the tested media; a link bit of 1 against a mask of 2 gives
    // 0 and the frame is dropped.
    if ((linkBit & mask) == 0) co_return;
    const auto* token = test->get("token").text();
    const auto* reply = test->get("reply").boolean();
    if (token == nullptr || !MeshSelfTestPolicy::validToken(*token) ||
        !selfTestIntegerWithin(test->get("sequence"), 0, kSelfTestSequenceLimit) || reply == nullptr ||
        !selfTestIntegerWithin(test->get("capabilities"), 0, 3)) {
        co_return;
    }
    if (*medium == SelfTestMedium::mixed && *testHops != 2) co_return;
    const auto* to = body.get("to").text();
    // A reply must name its recipient and a probe hop count from 1 to testHops. A probe is for
    // everyone and may not carry a recipient at all.
    if (*reply) {
        if (!selfTestIntegerWithin(test->get("probeHops"), 1, *testHops) || to == nullptr ||
            !selfTestIsLowerHex(*to)) {
            co_return;
        }
    } else if (body.contains("to")) {
        co_return;
    }
    const auto sequence = static_cast<std::uint32_t>(*test->get("sequence").integer());
    const auto packetId = MeshSelfTestPolicy::packetId(sender, *token, sequence, *medium, *reply);
    // Ties the id to the signed fields, so the same test cannot pass the repeat check under
    // another id.
    if (body.get("id") != Value(packetId)) co_return;
    prune();
    if (m_remembered.contains(packetId)) co_return;
    auto& rates = m_admissions.selfTestRates();
    // The sender's rate comes first, so a sender over its limit costs the link nothing. The id is
    // remembered only after both claims, so a copy refused here does not block a later one.
    if (!m_admissions.claimRate(rates, "alias:" + sender, false, kAliasRate)) co_return;
    if (!m_admissions.claimRate(rates, "link:" + linkId, false, kLinkRate)) co_return;
    const MeshFrameKey key{sender, packetId};
    remember(packetId, m_frames.expiryOf(key).value_or(m_context.now() + std::chrono::milliseconds(kLifetimeMs)));

    std::optional<SelfTestMedium> path;
    const auto* steps = outer.get("testSteps").integer();
    const auto* pathValue = outer.get("testPath").integer();
    // The path counts only if every leg recorded itself: hops 0 needs testSteps 1, hops 1 needs 2.
    // It must also include the arrival link's medium and none outside the mask; otherwise it stays
    // unknown and the event is still sent.
    if (steps != nullptr && *steps == hops + 1 && pathValue != nullptr) {
        const auto crossed = selfTestMediumFromMask(*pathValue);
        if (crossed && (selfTestMediumMask(*crossed) & linkBit) != 0 && (selfTestMediumMask(*crossed) & ~mask) == 0) {
            path = crossed;
        }
    }
    // `to` is read for replies only, where it was checked above. A reply meant for another device
    // is not reported but may still be forwarded.
    if (!*reply || m_context.isLocalRecipient(*to)) {
        MeshSelfTestEvent event;
        event.origin = sender;
        event.token = *token;
        event.sequence = sequence;
        event.hops = static_cast<int>(hops + 1);
        event.testHops = static_cast<int>(*testHops);
        event.capabilities = static_cast<int>(*test->get("capabilities").integer());
        event.medium = *medium;
        event.reply = *reply;
        event.testPath = path;
        if (*reply) {
            event.probeHops = static_cast<int>(*test->get("probeHops").integer());
            if (const auto* probePath = test->get("probePath").integer()) {
                event.probePath = selfTestMediumFromMask(*probePath);
            }
        }
        Q_EMIT selfTestEvent(event);
    }
    // Disposal is asked again because a directly connected slot runs inside the emit and may end
    // the router. With hopLimit 2, a frame at hops 0 goes on with hops 1, and the next receiver
    // stops it as 2 < 2 fails.
    if (hops + 1 < hopLimit && !m_context.isDisposed()) {
        MeshFrame forwarded;
        // `steps` and `pathValue` point into `outer` and must not be read after this move.
        forwarded.map = std::move(outer);
        forwarded.map.set("hops", hops + 1);
        forwarded.key = key;
        MeshFloodOptions options;
        options.except = linkId;
        auto flooding = m_flooding.flood(std::move(forwarded), std::move(options));
        co_await flooding;
    }
}

}  // namespace ulvox
