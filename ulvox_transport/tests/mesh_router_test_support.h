// Frames, identities and routers for the mesh router's tests: signed bodies
// of the kinds the tests need, a router over in-memory stores on virtual time,
// and a link whose writes the test completes by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"

namespace ulvox::test {

inline std::shared_ptr<const MeshIdentity> meshTestIdentity(std::uint8_t seed) {
    return std::make_shared<MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 1))));
}

inline ValueMap meshTestProfile(const MeshIdentity& identity) {
    return ValueMap{{"id", identity.id()}, {"name", "peer"}, {"identity", identity.publicKeys()}};
}

// A signed frame of that kind by the identity, with extra body keys.
inline MeshFrame meshTestFrame(const MeshIdentity& signer, const std::string& kind, const std::string& id,
                               std::int64_t lifetimeMs = 60000, ValueMap extra = {}) {
    ValueMap body{{"version", 4},
                  {"kind", kind},
                  {"id", id},
                  {"profile", meshTestProfile(signer)},
                  {"lifetimeMs", lifetimeMs}};
    for (const auto& [key, value] : extra) body.set(key, value);
    MeshFrame frame;
    frame.map = MeshWire::sign(body, signer);
    frame.key = MeshFrameKey{signer.id(), id};
    return frame;
}

// The options of a link whose own session is with that peer: only there do
// the peer's presences with hops 0 make a direct route.
inline MeshLinkOptions meshTestLinkOf(const std::string& peer, MeshLinkOptions options = {}) {
    options.peer = peer;
    return options;
}

// A data frame as the queue stores it, with its deadline.
inline std::string meshTestStoredData(const MeshIdentity& signer, const std::string& id, ProtocolTime deadline,
                                      std::optional<std::int64_t> queueOrder = std::nullopt,
                                      std::int64_t lifetimeMs = 3600000, ValueMap extra = {}) {
    extra.set("to", std::string(64, 'e'));
    auto frame = meshTestFrame(signer, "data", id, lifetimeMs, std::move(extra));
    frame.localDeadline = deadline;
    frame.queueOrder = queueOrder;
    return frame.storedText();
}

// A link whose writes the test completes: each write waits on a result the
// test settles, and every write is recorded. The router's own presence
// announcements are written at once and only counted, so that tests about
// other frames see just those.
struct ManualMeshLink {
    struct Write {
        Bytes bytes;
        std::optional<TransmissionPriority> priority;
        SharedResult<void> done;
    };
    std::shared_ptr<std::vector<Write>> writes = std::make_shared<std::vector<Write>>();
    std::shared_ptr<std::size_t> announcements = std::make_shared<std::size_t>(0);
    bool guarded = false;

    ManualMeshLink() = default;
    ManualMeshLink(const ManualMeshLink&) = delete;
    ManualMeshLink& operator=(const ManualMeshLink&) = delete;
    // A write still open when the test ends fails, so that no writer is left
    // suspended for ever. The failure wakes its writer through the event
    // loop, which runs no more once the test has ended: it runs here.
    ~ManualMeshLink() {
        for (auto& write : *writes) write.done.fail(std::make_exception_ptr(StateError("Manual link closed")));
        VirtualTimerFactory::settle();
    }

    static QCoro::Task<void> awaitWrite(SharedResult<void> done) { co_await done; }

    // Read from the packed frame and body: decoding a whole frame renders
    // its body as JSON text and parsing that again was most of what a test
    // that runs the router for hours of virtual time spent.
    static bool isAnnouncement(const Bytes& bytes) {
        try {
            if (!BinaryCodec::isBinary(bytes)) return false;
            const auto parsed = BinaryCodec::parse(bytes);
            if (!MeshWire::isEnvelopeType(parsed.type)) return false;
            const ValueMap payload = BinaryCodec::decodeMap(parsed.payload);
            const auto* body = payload.get("body").bytes();
            return body != nullptr && payload.get("hops") == Value(0) &&
                   BinaryCodec::decodeMap(*body).get("kind") == Value("presence");
        } catch (const Error&) {
            return false;
        }
    }
    static QCoro::Task<void> record(std::shared_ptr<std::vector<Write>> writes,
                                    std::shared_ptr<std::size_t> announcements, Bytes bytes,
                                    std::optional<TransmissionPriority> priority) {
        if (isAnnouncement(bytes)) {
            ++*announcements;
            co_return;
        }
        SharedResult<void> done;
        writes->push_back({std::move(bytes), priority, done});
        co_await done;
    }

    MeshLinkWriters writers() const {
        MeshLinkWriters made;
        made.plain = [writes = writes, announcements = announcements](Bytes bytes) {
            return record(writes, announcements, std::move(bytes), std::nullopt);
        };
        made.prioritized = [writes = writes, announcements = announcements](Bytes bytes, TransmissionPriority priority) {
            return record(writes, announcements, std::move(bytes), priority);
        };
        if (guarded) {
            made.guarded = [writes = writes, announcements = announcements](Bytes bytes, TransmissionPriority priority,
                                                                            MeshCurrency) {
                return record(writes, announcements, std::move(bytes), priority);
            };
        }
        return made;
    }
    void completeAll() {
        for (auto& write : *writes) write.done.complete();
    }
};

// One router over in-memory stores on the fixture's virtual time.
class MeshRouterTest : public AsyncTest {
protected:
    void SetUp() override { build(); }
    void TearDown() override {
        if (router && !router->isDisposed()) run(router->dispose());
        router.reset();
        AsyncTest::TearDown();
    }

    void build() {
        MeshRouterStores stores;
        stores.queue = queueStore;
        MeshRouterCallbacks callbacks;
        callbacks.now = [this] { return clock.now() + clockShift; };
        callbacks.onLinkFailed = [this](const std::string& linkId) { failedLinks.push_back(linkId); };
        callbacks.aliasRecipient = [this](const std::string& id) -> std::shared_ptr<const MeshIdentity> {
            for (const auto& alias : aliases) {
                if (alias->id() == id) return alias;
            }
            return nullptr;
        };
        callbacks.recognizedPeer = [this](const PeerProfile& profile) -> std::optional<std::string> {
            for (const auto& [peer, contact] : contacts) {
                if (peer == profile.id) return contact;
            }
            return std::nullopt;
        };
        callbacks.currentLimitedOwner = [this] { return limitedOwner; };
        callbacks.noticeRevision = [this] { return noticeRevision; };
        callbacks.addresses = [this] { return addresses; };
        callbacks.areaVoiceEnabled = [this] { return areaVoice; };
        router = std::make_unique<MeshRouter>(self, stores, std::move(callbacks), timers);
    }

    ProtocolTime now() const { return clock.now() + clockShift; }

    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::seconds(1767225600)); });
    // Moves the router's clock against virtual time (backwards, say).
    std::chrono::microseconds clockShift{0};
    std::shared_ptr<const MeshIdentity> self = meshTestIdentity(0x10);
    std::shared_ptr<InMemoryMeshStore> queueStore = std::make_shared<InMemoryMeshStore>();
    std::vector<std::shared_ptr<const MeshIdentity>> aliases;
    std::vector<std::pair<std::string, std::string>> contacts;
    MeshLimitedOwner limitedOwner;
    std::optional<std::int64_t> noticeRevision;
    std::vector<std::string> addresses;
    bool areaVoice = false;
    std::vector<std::string> failedLinks;
    std::unique_ptr<MeshRouter> router;
};

}  // namespace ulvox::test
