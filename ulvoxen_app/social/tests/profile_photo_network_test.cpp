/*
 * Joins two profile-photo networks on one virtual clock and checks downloads, serving, limits,
 * draining and closing. A link's send turns each control into its payload form and back, then
 * passes it to the other network within the same call, so a whole exchange runs without a
 * transport. Tests can hold the sends on a gate to look at work in flight, corrupt blocks, or play
 * the client by giving the server network hand-made queries and requests. Results are read from
 * the recorded methods of each side and the networks' own counters.
 */
#include "ulvoxen_app/social/profile_photo_network.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {
namespace {

using std::chrono::seconds;
constexpr std::int64_t kBlock = ProfilePhotoDescriptor::kBlockBytes;

// A JPEG as far as the thumbnail check reads it, of exactly `size` bytes.
Bytes jpegOf(std::size_t size) {
    // Fifteen header bytes, filler, then two closing bytes. For a size of 6144 the loop runs from
    // 15 to 6141 and adds 6127 bytes, and 15 + 6127 + 2 = 6144. A size under 17 would still give
    // 17 bytes. Equal sizes give equal bytes, and another size gives another photo.
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x40, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00};
    for (std::size_t i = bytes.size(); i + 2 < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    return bytes;
}

// Turns the control into its payload and reads it again, so the receiver gets what decoding
// yields. The control must be readable, since the result is dereferenced unchecked.
ReceivedProfilePhotoControl readBack(const ProfilePhotoControl& control) {
    return *ProfilePhotoControl::readPayload(control.toPayload());
}

// A send that waits until the test opens its gate.
QCoro::Task<void> heldSend(SharedResult<void> gate) { co_await gate; }

// Two devices, each with its own network, on one virtual clock; each side's
// link to the other hands every control straight to the other's network.
class ProfilePhotoNetworkTest : public ::testing::Test {
protected:
    struct Side {
        std::shared_ptr<ProfilePhotoNetwork> network;
        ProfilePhotoLink link;  // to the other side
        // Methods in the order this side sent them, including those that are held and not
        // delivered.
        std::vector<ProfilePhotoMethod> sent;
        std::optional<ProfileThumbnail> photo;
        bool current = true;
    };

    ProfilePhotoNetworkTest() {
        for (Side* side : {&server, &client}) {
            ProfilePhotoNetwork::Hooks hooks;
            hooks.now = [this] { return now(); };
            hooks.timers = timers;
            // Looks at the photo on each call, so a test can set or replace it between queries.
            hooks.contactSource = [side](const ProfilePhotoLink&) -> std::optional<ProfilePhotoSource> {
                if (!side->photo) return std::nullopt;
                return ProfilePhotoSource{*side->photo, [] { return true; }};
            };
            side->network = std::make_shared<ProfilePhotoNetwork>(hooks);
        }
        server.link = linkTo(client, server, "client");
        client.link = linkTo(server, client, "server");
    }

    // A test may end with sends it holds still waiting: they end and both
    // networks close before the fixture goes, or each waiting send would
    // keep its network alive for good.
    void TearDown() override {
        // A test may already have opened this gate through its own copy, so completing it twice
        // has to be allowed; closing a network a second time has to be allowed too.
        if (hold) hold->complete();
        for (Side* side : {&server, &client}) test::runTask(side->network->close());
    }

    ProtocolTime now() const {
        return ProtocolTime(seconds(1'000'000)) + std::chrono::duration_cast<std::chrono::microseconds>(timers->now());
    }

    ProfilePhotoLink linkTo(Side& peer, Side& self, std::string deviceId) {
        ProfilePhotoLink link;
        link.deviceId = std::move(deviceId);
        link.scope = std::make_shared<ProfilePhotoScope>();
        link.purpose = ProfilePhotoPurpose::consentedContact;
        link.current = [&self] { return self.current; };
        link.send = [this, &peer, &self](ProfilePhotoControl control,
                                         std::function<bool()> stillWanted) -> QCoro::Task<void> {
            if (!stillWanted()) throw ProfilePhotoCancelled();
            self.sent.push_back(control.method());
            // A held control is recorded but not delivered, not even once the gate opens: the gate
            // ends the send and nothing more.
            if (hold) return heldSend(*hold);
            auto received = readBack(control);
            // One bit is changed after decoding, so the control itself stays well formed and the
            // fault can show up only in the check of the block's content.
            if (corruptBlocks && received.method == ProfilePhotoMethod::block) received.blockBytes[0] ^= 1;
            peer.network->receive(peer.link, received);
            return heldSend(SharedResult<void>::completed());
        };
        return link;
    }

    // A query from the client's side that the test controls.
    void queryServer(const std::string& token, const std::string& device = "client") {
        // A copy of the server's link with another device id, which lets one client stand for many
        // devices when limits are tested. Scope, admission and send are shared with the original,
        // so replies are still recorded under the server.
        ProfilePhotoLink from = server.link;
        from.deviceId = device;
        server.network->receive(from, readBack(ProfilePhotoControl::query(token)));
        VirtualTimerFactory::settle();
    }
    // Takes block indexes and turns them into byte offsets, so {0, 2} becomes 0 and 12,288. The
    // server must have a photo, because the digest and size of the request come from it.
    void requestBlocks(const std::string& token, std::vector<std::int64_t> blocks) {
        for (auto& block : blocks) block *= kBlock;
        const auto descriptor = ProfilePhotoDescriptor::fromBytes(server.photo->bytes());
        const auto wanted =
            FileChunkInventory::fromOffsets(descriptor.digest(), blocks, descriptor.size(), {.blockBytes = kBlock});
        server.network->receive(server.link, readBack(ProfilePhotoControl::request(token, wanted)));
        VirtualTimerFactory::settle();
    }
    std::size_t sentOf(const Side& side, ProfilePhotoMethod method) const {
        return static_cast<std::size_t>(std::count(side.sent.begin(), side.sent.end(), method));
    }

    std::shared_ptr<VirtualTimerFactory> timers = std::make_shared<VirtualTimerFactory>();
    Side server;
    Side client;
    std::optional<SharedResult<void>> hold;
    bool corruptBlocks = false;
};

TEST_F(ProfilePhotoNetworkTest, DownloadsAPhotoOfOneOrMoreBlocks) {
    struct Case {
        std::size_t size;
        std::size_t blocks;
    };
    // One full block; one byte over, which needs a second block; 18,422 bytes, whose third block
    // is 6,134 long; and 262,144 bytes, which is 42 full blocks and a last one of 4,096.
    for (const Case c : {Case{6144, 1}, Case{6145, 2}, Case{3 * 6144 - 10, 3}, Case{262144, 43}}) {
        SCOPED_TRACE(c.size);
        server.photo = ProfileThumbnail::make(jpegOf(c.size));
        // The block count below is for one photo, so the earlier cases' sends are dropped.
        server.sent.clear();
        auto download = client.network->open(client.link, [] { return true; });
        const auto photo = test::runTask(download->request([] { return true; }));
        ASSERT_TRUE(photo);
        EXPECT_EQ(photo->hash(), server.photo->hash());
        EXPECT_EQ(sentOf(server, ProfilePhotoMethod::block), c.blocks);
        VirtualTimerFactory::settle();
        // The last block served retires the offer.
        EXPECT_EQ(server.network->liveOffers(), 0u);
        // Gives up the download's place. A network refuses a third open download, and this loop
        // opens four.
        download->close();
    }
}

TEST_F(ProfilePhotoNetworkTest, AnAbsentPhotoGivesNothingAndACorruptedBlockFails) {
    auto download = client.network->open(client.link, [] { return true; });
    // A missing photo is a normal answer with no value, not an error.
    EXPECT_FALSE(test::runTask(download->request([] { return true; })));
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 1u);

    server.photo = ProfileThumbnail::make(jpegOf(2 * kBlock));
    corruptBlocks = true;
    test::expectTaskError<FormatError>(download->request([] { return true; }), "Profile photo block integrity failed");
    // The download stays open and may ask again.
    corruptBlocks = false;
    EXPECT_TRUE(test::runTask(download->request([] { return true; })));
}

TEST_F(ProfilePhotoNetworkTest, ServesEachAskedBlockOnceAndRetiresAfterTheLast) {
    server.photo = ProfileThumbnail::make(jpegOf(3 * kBlock - 1));
    const std::string token = newToken();
    queryServer(token);
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::offer), 1u);
    // Three blocks are on offer, the last one byte short. Blocks 0 and 2 are served, the repeat of
    // 0 is ignored, and block 1 completes the set and retires the offer, so asking for 1 again
    // finds nothing.
    requestBlocks(token, {0, 2});
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::block), 2u);
    requestBlocks(token, {0});
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::block), 2u);
    EXPECT_EQ(server.network->liveOffers(), 1u);
    requestBlocks(token, {1});
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::block), 3u);
    EXPECT_EQ(server.network->liveOffers(), 0u);
    requestBlocks(token, {1});
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::block), 3u);
}

TEST_F(ProfilePhotoNetworkTest, ARequestForAnotherPhotoGetsNothing) {
    server.photo = ProfileThumbnail::make(jpegOf(2 * kBlock));
    const std::string token = newToken();
    queryServer(token);
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(server.photo->bytes());
    // One byte longer, so both its digest and its size differ. Each case below borrows one of the
    // two and keeps the other right, which shows that both are compared.
    const auto other = ProfilePhotoDescriptor::fromBytes(jpegOf(2 * kBlock + 1));
    struct Case {
        const char* name;
        std::string digest;
        std::int64_t size;
    };
    const Case cases[] = {{"another size", descriptor.digest(), 2 * kBlock + 1},
                          {"another hash", other.digest(), 2 * kBlock}};
    for (const auto& c : cases) {
        // Offset 0 is valid for either size, so the refusal does not come from the offset.
        const std::vector<std::int64_t> first{0};
        const auto wanted = FileChunkInventory::fromOffsets(c.digest, first, c.size, {.blockBytes = kBlock});
        server.network->receive(server.link, readBack(ProfilePhotoControl::request(token, wanted)));
        VirtualTimerFactory::settle();
        EXPECT_EQ(sentOf(server, ProfilePhotoMethod::block), 0u) << c.name;
    }
}

TEST_F(ProfilePhotoNetworkTest, AQuiescingDrainWaitsForTheSendsOnAClosedAdmission) {
    server.photo = ProfileThumbnail::make(jpegOf(kBlock));
    server.link.admission = std::make_shared<ProfilePhotoAdmission>();
    const SharedResult<void> gate;
    // Set before the query, so the offer itself is the send that stays in flight.
    hold = gate;
    const std::string token = newToken();
    queryServer(token);
    ASSERT_EQ(server.network->sendsInFlight(), 1u);
    // The quiescing drain refuses an open admission, so the close has to come first.
    server.link.admission->close();
    auto draining = SharedResult<void>::fromTask(server.network->drainQuiescing(server.link));
    VirtualTimerFactory::settle();
    EXPECT_FALSE(draining.isFinished());
    // The drain has not dropped the offer yet, as the send that carries it is still waiting.
    EXPECT_EQ(server.network->liveOffers(), 1u);
    gate.complete();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(draining.isFinished());
    EXPECT_EQ(server.network->liveOffers(), 0u);
}

TEST_F(ProfilePhotoNetworkTest, LimitsQueriesByRepeatLiveOffersAndRollingBudget) {
    // No photo: each query is answered with absent at once.
    const std::string repeated = newToken();
    queryServer(repeated);
    // The same token within 20 seconds of the first is ignored. It is answered again once the 20
    // seconds have passed.
    queryServer(repeated);
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 1u);
    timers->advance(seconds(20));
    queryServer(repeated);
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 2u);

    // Ten per device in 60 seconds, thirty in all.
    for (int i = 0; i < 9; ++i) queryServer(newToken());
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 10u);
    queryServer(newToken());
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 10u);
    // Ten each for two more devices bring the total from 10 to 30. Device "d" is then refused
    // although it has asked for nothing yet, which shows the limit shared by all devices.
    for (const char* device : {"b", "c"}) {
        for (int i = 0; i < 10; ++i) queryServer(newToken(), device);
    }
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 30u);
    queryServer(newToken(), "d");
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 30u);
    // The window rolls: 60 seconds later the earlier claims no longer count.
    timers->advance(seconds(60));
    queryServer(newToken(), "d");
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::absent), 31u);

    // Two live offers; a third query gets nothing.
    server.photo = ProfileThumbnail::make(jpegOf(kBlock));
    // Nobody requests blocks from these offers, so they stay live. With "d" this makes four
    // queries in the new window, far below both budgets, so "g" is turned away by the number of
    // live offers alone.
    queryServer(newToken(), "e");
    queryServer(newToken(), "f");
    queryServer(newToken(), "g");
    EXPECT_EQ(sentOf(server, ProfilePhotoMethod::offer), 2u);
    EXPECT_EQ(server.network->liveOffers(), 2u);
    // An offer lives less than 90 seconds.
    timers->advance(seconds(90));
    // The limit is exclusive: at exactly 90 seconds the offers are gone.
    EXPECT_EQ(server.network->liveOffers(), 0u);
}

TEST_F(ProfilePhotoNetworkTest, KeepsAtMostSixteenSendsInFlight) {
    server.photo = ProfileThumbnail::make(jpegOf(8 * kBlock));
    const SharedResult<void> gate;
    hold = gate;
    const std::string first = newToken();
    const std::string second = newToken();
    // Both offers are held, so two sends are in flight before a block is asked for.
    queryServer(first, "a");
    queryServer(second, "b");
    ProfilePhotoLink fromA = server.link;
    fromA.deviceId = "a";
    ProfilePhotoLink fromB = server.link;
    fromB.deviceId = "b";
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(server.photo->bytes());
    std::vector<std::int64_t> all;
    for (std::int64_t i = 0; i < 8; ++i) all.push_back(i * kBlock);
    const auto wanted =
        FileChunkInventory::fromOffsets(descriptor.digest(), all, descriptor.size(), {.blockBytes = kBlock});
    server.network->receive(fromA, readBack(ProfilePhotoControl::request(first, wanted)));
    // Two offers and the eight blocks for "a". The sends are counted as soon as receive returns,
    // so no settling is needed.
    EXPECT_EQ(server.network->sendsInFlight(), 10u);
    // Six places are left, so six blocks for "b" start and the seventh is refused. That ends the
    // offer for "b" and leaves the one for "a".
    server.network->receive(fromB, readBack(ProfilePhotoControl::request(second, wanted)));
    EXPECT_EQ(server.network->sendsInFlight(), 16u);
    // The refused send retired its offer.
    EXPECT_EQ(server.network->liveOffers(), 1u);
    gate.complete();
    VirtualTimerFactory::settle();
    EXPECT_EQ(server.network->sendsInFlight(), 0u);
}

TEST_F(ProfilePhotoNetworkTest, BoundsDownloadsAndRequests) {
    const auto wanted = [] { return true; };
    auto first = client.network->open(client.link, wanted);
    auto second = client.network->open(client.link, wanted);
    // Two open downloads are the limit, even though neither has asked for anything yet.
    test::expectError<ProfilePhotoBusy>([&] { (void)client.network->open(client.link, wanted); }, "Profile photo busy");
    // Nothing answers while the server's sends are held.
    hold = SharedResult<void>();
    server.photo = ProfileThumbnail::make(jpegOf(kBlock));
    // The query waits on the client's own link and does not reach the server, so this request
    // stays pending until the download expires.
    auto running = SharedResult<std::optional<ProfileThumbnail>>::fromTask(first->request(wanted));
    // A download runs one request at a time; the second is refused and leaves the first running.
    test::expectTaskError<ProfilePhotoBusy>(first->request(wanted), "Profile photo busy");
    // A download lives less than 90 seconds: its running request is cancelled.
    timers->advance(seconds(90));
    EXPECT_FALSE(first->current());
    EXPECT_EQ(client.network->runningDownloads(), 0u);
    test::expectTaskError<ProfilePhotoCancelled>(
        [](SharedResult<std::optional<ProfileThumbnail>> result) -> QCoro::Task<void> {
            (void)co_await result;
        }(running),
        "Profile photo cancelled");
    // Expiry is final: a later request on the same download is cancelled too, rather than starting
    // afresh.
    test::expectTaskError<ProfilePhotoCancelled>(first->request(wanted), "Profile photo cancelled");
    (void)second;
}

TEST_F(ProfilePhotoNetworkTest, DrainsAndCloses) {
    // Draining a retired link requires that the link is no longer current, and this one still is.
    test::expectTaskError<StateError>(client.network->drainRetired(client.link), "Photo scope is still active");
    ProfilePhotoLink admitted = client.link;
    // A new admission starts open, so the quiescing drain refuses it.
    admitted.admission = std::make_shared<ProfilePhotoAdmission>();
    test::expectTaskError<StateError>(client.network->drainQuiescing(admitted), "Photo admission is still open");

    auto download = client.network->open(client.link, [] { return true; });
    // The link stops being current while a download is open on it; the drain then ends that
    // download without a call to close it.
    client.current = false;
    test::runTask(client.network->drainRetired(client.link));
    EXPECT_EQ(client.network->runningDownloads(), 0u);
    client.current = true;

    server.photo = ProfileThumbnail::make(jpegOf(kBlock));
    test::runTask(server.network->close());
    // A second close completes like the first instead of failing or hanging.
    test::runTask(server.network->close());
    queryServer(newToken());
    // A photo is set, so an open network would have sent an offer; a closed one does not even
    // answer with absent.
    EXPECT_TRUE(server.sent.empty());
    test::expectError<ProfilePhotoCancelled>([&] { (void)server.network->open(server.link, [] { return true; }); },
                                             "Profile photo cancelled");
}

}  // namespace
}  // namespace ulvox
