// The records the area voice transfer and service share with screens: a
// block proof that holds only while its pull still owns it, over its own copy
// of the bytes, and a listening scope whose context and closing raise its
// generation and drop its uses at the service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_voice_block_proof.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvox_transport/tests/area_post_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A pull as the proof sees it: active or not, its epoch and the offsets it
// is receiving.
class FakePull final : public AreaVoiceBlockOwner {
public:
    // All three conditions must hold. The epochs are compared as pointers, so two epochs match
    // only when they are the same object, whatever value it holds.
    bool owns(const AreaVoiceBlockProof& proof) const override {
        return active && proof.epoch() == epoch && receiving.contains(proof.offset());
    }
    bool active = true;
    std::shared_ptr<const void> epoch = std::make_shared<int>(0);
    // The offsets lie one block of 6144 bytes apart. The cases below use the second and the orphan
    // proof uses the first.
    std::set<std::int64_t> receiving{0, 6144};
};

TEST(AreaVoiceBlockProofTest, HoldsOnlyWhileItsPullOwnsIt) {
    struct Case {
        const char* name;
        void (*change)(FakePull&);
    };
    const Case cases[] = {
        {"the pull stopped", [](FakePull& pull) { pull.active = false; }},
        {"a new epoch of equal value", [](FakePull& pull) { pull.epoch = std::make_shared<int>(0); }},
        {"the offset no longer received", [](FakePull& pull) { pull.receiving.erase(6144); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh pull, because its change is never undone and would make the next
        // case fail before its own change.
        auto pull = std::make_shared<FakePull>();
        Bytes block(10, 4);
        const AreaVoiceBlockProof proof(pull, pull->epoch, 6144, block);
        // Writing to the source after the proof is made shows whether the proof shares its
        // storage. The bytes must still read as ten fours.
        block[0] = 9;
        EXPECT_EQ(proof.bytes(), Bytes(10, 4)) << "a copy taken when made";
        EXPECT_TRUE(proof.current());
        c.change(*pull);
        EXPECT_FALSE(proof.current());
    }
    auto pull = std::make_shared<FakePull>();
    const AreaVoiceBlockProof orphan(pull, pull->epoch, 0, Bytes(1, 1));
    // This drops the test's only strong reference. Offset 0 is still in the pull's set, so the
    // proof can turn stale only by noticing that its owner no longer exists.
    pull.reset();
    EXPECT_FALSE(orphan.current()) << "the pull is gone";
}

class FakeScopeService final : public AreaVoiceScopeService {
public:
    void removeUses(const AreaVoiceListeningScope&) override { ++removals; }
    QCoro::Task<std::optional<LocalAacClip>> request(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                      AreaPost post) override {
        requested.push_back(post.id);
        EXPECT_TRUE(scope);
        co_return LocalAacClip::inspect(clip);
    }
    void forgetScope(const AreaVoiceListeningScope&) override { ++forgotten; }

    int removals = 0;
    int forgotten = 0;
    std::vector<std::string> requested;
    // A clip GStreamer made (testdata/aac, README there).
    Bytes clip = readAacClip("mono_16000_16_frames.m4a");
};

class AreaVoiceListeningScopeTest : public AsyncTest {
protected:
    // Declared before the scope, since members are initialised in declaration order and the
    // scope's constructor takes the service.
    std::shared_ptr<FakeScopeService> service = std::make_shared<FakeScopeService>();
    std::shared_ptr<AreaVoiceListeningScope> scope = std::make_shared<AreaVoiceListeningScope>(service);
};

TEST_F(AreaVoiceListeningScopeTest, LeavingTheContextOrClosingRetiresItsUses) {
    EXPECT_TRUE(scope->autoplay());
    // The generation is already 0 here, so a matching number is not enough: the scope must also be
    // in context.
    EXPECT_FALSE(scope->holds(0)) << "not in context yet";
    scope->context(true);
    EXPECT_TRUE(scope->holds(0));
    scope->context(true);
    EXPECT_EQ(scope->generation(), 0) << "unchanged";

    scope->context(false);
    EXPECT_EQ(scope->generation(), 1);
    EXPECT_EQ(service->removals, 1);
    scope->context(false);
    EXPECT_EQ(service->removals, 1) << "unchanged";
    // Coming back into context leaves the generation at 1. Only leaving and closing raise it,
    // which is why a use numbered 0 stays retired while 1 holds.
    scope->context(true);
    EXPECT_FALSE(scope->holds(0)) << "a use of the earlier generation";
    EXPECT_TRUE(scope->holds(1));

    // Closed while in context, the scope goes from generation 1 to 2 and asks once more for its
    // uses to be removed, as leaving does.
    scope->close();
    EXPECT_TRUE(scope->closed());
    EXPECT_FALSE(scope->inContext());
    EXPECT_EQ(scope->generation(), 2);
    EXPECT_EQ(service->removals, 2);
    EXPECT_EQ(service->forgotten, 1);
    scope->close();
    // A closed scope cannot be entered again: holds(2) stays false although 2 is its current
    // generation.
    scope->context(true);
    EXPECT_EQ(service->forgotten, 1) << "closed once";
    EXPECT_FALSE(scope->inContext());
    EXPECT_FALSE(scope->holds(2));
}

TEST_F(AreaVoiceListeningScopeTest, RequestsGoToTheServiceWhileItLives) {
    const auto author = std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4)));
    const auto now = ProtocolTime(std::chrono::seconds(1767225600));
    const auto post = AreaPost::parse(areaPublicPostBody(*author, "post_id-0123456789abcdef"), now, now + 1h);
    const auto clip = run(scope->request(post));
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(Bytes(clip->bytes().begin(), clip->bytes().end()), service->clip);
    EXPECT_EQ(service->requested, std::vector<std::string>{post.id});
    // The fixture held the service's last strong reference, so a request must now come back empty.
    // The close that follows must also cope without a service.
    service.reset();
    EXPECT_EQ(run(scope->request(post)), std::nullopt);
    scope->close();
}

}  // namespace
}  // namespace ulvox::test
