/*
 * Exercises TranslationTransfers, which recognises packs and pack requests in messages, sends them
 * and installs received ones. A real TranslationRuntime sits between the transfers and a small
 * recording platform, while a fake messaging layer supplies stored messages and file bytes and
 * logs what is sent. The fixture's single pack serves as catalogue entry, received file and
 * requested pack at once, so each test changes one property and checks that recognition or the
 * operation fails.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/tests/translation_test_support.h"
#include "ulvoxen_app/translation/translation_messaging.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {
namespace {

using test::runTask;

// Stands in for the conversation store and the sender. Its public fields decide which peers may
// exchange packs, which message is stored or hidden and how a send ends.
class FakeMessaging final : public TranslationMessaging {
public:
    bool canExchangeTranslationPack(const std::string& peer) const override { return allowed.count(peer) > 0; }
    QCoro::Task<std::optional<Message>> sendTranslationRequest(std::string text, std::string peer, std::string,
                                                               TranslationRequest request, Check canAdmit) override {
        // Leaves no log entry when the check refuses, so the log holds admitted sends only.
        if (!canAdmit()) co_return std::nullopt;
        log.push_back("request " + request.source + ">" + request.target + " " + std::to_string(request.version) +
                      " to " + peer + ": " + text);
        Message sent;
        // The status is what the transfers read as the outcome: with sent a request reports true,
        // with failed it reports false.
        sent.status = answer;
        co_return sent;
    }
    QCoro::Task<std::optional<Message>> sendPackFile(std::string path, std::string fileName, std::string peer,
                                                     std::string, Check canAdmit) override {
        if (!canAdmit()) co_return std::nullopt;
        log.push_back("file " + fileName + " from " + path + " to " + peer);
        Message sent;
        sent.status = answer;
        co_return sent;
    }
    QCoro::Task<void> withReceivedTranslationPack(Message message, Check canAdmit, Consumer consume) override {
        log.push_back("read " + *message.fileName);
        // The stream lives in this coroutine's frame, so the consumer may read from it only until
        // its task finishes.
        MemoryByteStream stream(content);
        auto consuming = consume(stream, canAdmit);
        co_await consuming;
    }
    QCoro::Task<std::optional<Message>> storedPrivateMessage(std::string, std::string uniqueId) override {
        // Found only under its own unique id. An empty result plays the part of a message that is
        // no longer stored.
        if (!stored || stored->uniqueId != uniqueId) co_return std::nullopt;
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::optional<Message>(stored);
    }
    bool showsPrivateMessage(const Message& message) const override { return !hidden.count(message.uniqueId); }

    std::set<std::string> allowed{"peer-b"};
    std::set<std::string> hidden;
    std::optional<Message> stored;
    MessageStatus answer = MessageStatus::sent;
    Bytes content;
    std::vector<std::string> log;
};

// Installs by really verifying the bytes, unlike a fake that merely records the call, so damaged
// content fails here as a digest mismatch.
class RecordingPlatform final : public LocalTranslationPlatform {
public:
    QCoro::Task<bool> isAvailable() override { co_return true; }
    bool contains(const TranslationPack& pack) const override { return installed.count(pack.id()) > 0; }
    QCoro::Task<void> install(TranslationPack pack, ByteStream& stream, Check isCurrent) override {
        // Verification comes before the insert. If it throws, contains keeps answering false for
        // the pack.
        co_await pack.data.verify(stream, isCurrent);
        installed.insert(pack.id());
    }
    void remove(const TranslationPack&) override {}
    QCoro::Task<std::string> translate(TranslationPack, std::string text) override { co_return text; }
    QCoro::Task<bool> withVerifiedShare(TranslationPack pack, Check, Use use) override {
        auto using_ = use("/packs/" + pack.fileName());
        const bool result = co_await using_;
        co_return result;
    }
    std::unique_ptr<TranslationDownload> openDownload(TranslationPack) override { return nullptr; }
    QCoro::Task<void> close() override { co_return; }
    std::set<std::string> installed;
};

class TranslationTransfersTest : public ::testing::Test {
protected:
    // Version 3 gives the id fr_es_3 and leaves room for requests with a lower version. The fake's
    // content is the pack's own file, so a received file verifies unless a test alters it.
    TranslationTransfersTest()
        : made(test::makePack("fr", "es", {Bytes(10, 'm'), Bytes(10, 's'), Bytes(10, 'v')}, 3)),
          messaging(std::make_shared<FakeMessaging>()), platform(std::make_shared<RecordingPlatform>()),
          runtime(std::make_shared<TranslationRuntime>(TranslationCatalogue({made.pack}), platform)),
          transfers(runtime, messaging) {
        messaging->content = made.file;
    }

    // A delivered file from the allowed peer. Name, size and digest are parameters because these
    // are what recognition compares with the catalogue.
    Message receivedFile(const std::string& name, std::optional<std::int64_t> size, std::string digest) const {
        Message message;
        message.sent = false;
        message.fromDeviceId = "peer-b";
        message.messageType = MessageType::file;
        message.status = MessageStatus::delivered;
        message.fileName = name;
        message.filePath = "/received/" + name;
        message.fileSize = size;
        message.fileHash = std::move(digest);
        message.uniqueId = "file-1";
        return message;
    }
    Message receivedRequest(std::int64_t version) const {
        Message message;
        message.sent = false;
        message.fromDeviceId = "peer-b";
        message.messageType = MessageType::text;
        message.message = "Could you send me French to Spanish?";
        message.requestedTranslation = TranslationRequest{"fr", "es", version};
        message.uniqueId = "request-1";
        return message;
    }

    test::MadePack made;
    std::shared_ptr<FakeMessaging> messaging;
    std::shared_ptr<RecordingPlatform> platform;
    std::shared_ptr<TranslationRuntime> runtime;
    // Declared after the runtime and the messaging it is built from, since members are initialised
    // in declaration order.
    TranslationTransfers transfers;
    const TranslationTransfers::Check always = [] { return true; };
};

// A file is known when name, size and digest all match. It is mismatched when the name belongs to
// a catalogue pack but the size or digest does not, and a missing size counts as a mismatch. An
// unlisted name such as fr_es_2.uvxlang is neither.
TEST_F(TranslationTransfersTest, AttachmentsAreKnownOnlyWithTheExactNameSizeAndDigest) {
    const auto& pack = made.pack;
    const auto size = pack.data.bytes();
    auto otherDigest = pack.data.sha256();
    // Replaces the first digit with a different one that is still valid hex, so the digest stays
    // well formed but is wrong.
    otherDigest[0] = otherDigest[0] == 'a' ? 'b' : 'a';
    // This message and the next two carry the wrong digest on purpose. They would count as
    // mismatched if direction, status and peer were ignored, so a false answer shows that those
    // are looked at first.
    auto sentByMe = receivedFile(pack.fileName(), size, otherDigest);
    sentByMe.sent = true;
    auto cancelled = receivedFile(pack.fileName(), size, otherDigest);
    cancelled.status = MessageStatus::cancelled;
    auto stranger = receivedFile(pack.fileName(), size, otherDigest);
    stranger.fromDeviceId = "peer-x";
    const struct {
        const char* name;
        Message message;
        bool known;
        bool mismatched;
    } cases[] = {
        {"the pack", receivedFile(pack.fileName(), size, pack.data.sha256()), true, false},
        {"another digest", receivedFile(pack.fileName(), size, otherDigest), false, true},
        {"another size", receivedFile(pack.fileName(), size + 1, pack.data.sha256()), false, true},
        {"no size", receivedFile(pack.fileName(), std::nullopt, pack.data.sha256()), false, true},
        {"another name", receivedFile("fr_es_2.uvxlang", size, otherDigest), false, false},
        {"sent by this device", sentByMe, false, false},
        {"cancelled", cancelled, false, false},
        {"from a peer that may not exchange", stranger, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transfers.knownAttachment(c.message).has_value(), c.known);
        EXPECT_EQ(transfers.isMismatchedAttachment(c.message), c.mismatched);
    }
}

// The catalogue has version 3, so a request for version 2 of the same direction is not recognised.
// Nor is one that this device sent itself.
TEST_F(TranslationTransfersTest, RequestsAreKnownOnlyForTheCataloguesVersion) {
    EXPECT_EQ(transfers.knownRequest(receivedRequest(3)), made.pack);
    EXPECT_FALSE(transfers.knownRequest(receivedRequest(2)));
    auto mine = receivedRequest(3);
    mine.sent = true;
    EXPECT_FALSE(transfers.knownRequest(mine));
}

TEST_F(TranslationTransfersTest, ARequestIsATextCarryingThePackRequest) {
    EXPECT_TRUE(runTask(transfers.request(made.pack, "Bea", "Please", always, "peer-b")));
    EXPECT_EQ(messaging->log, std::vector<std::string>{"request fr>es 3 to peer-b: Please"});
    messaging->answer = MessageStatus::failed;
    EXPECT_FALSE(runTask(transfers.request(made.pack, "Bea", "Please", always, "peer-b")));
    // A peer that may not exchange packs and a check that answers false both end in an exception,
    // whereas a send that failed returns false.
    EXPECT_THROW(runTask(transfers.request(made.pack, "Xe", "Please", always, "peer-x")), TranslationWorkWithdrawn);
    EXPECT_THROW(runTask(transfers.request(made.pack, "Bea", "Please", [] { return false; }, "peer-b")),
                 TranslationWorkWithdrawn);
}

// An answer to a request depends on the stored message, looked up again by its id, and not just on
// the copy passed in. The share is withdrawn if that message is hidden or gone.
TEST_F(TranslationTransfersTest, ShareAnswersOnlyARequestStillShownFromThatPeer) {
    messaging->stored = receivedRequest(3);
    EXPECT_TRUE(runTask(transfers.share(made.pack, "Bea", always, "peer-b", receivedRequest(3))));
    EXPECT_EQ(messaging->log, std::vector<std::string>{"file fr_es_3.uvxlang from /packs/fr_es_3.uvxlang to peer-b"});
    // The request is still stored but no longer shown, which alone is enough to withdraw the
    // share.
    messaging->hidden = {"request-1"};
    EXPECT_THROW(runTask(transfers.share(made.pack, "Bea", always, "peer-b", receivedRequest(3))),
                 TranslationWorkWithdrawn);
    messaging->hidden.clear();
    messaging->stored.reset();
    EXPECT_THROW(runTask(transfers.share(made.pack, "Bea", always, "peer-b", receivedRequest(3))),
                 TranslationWorkWithdrawn);
    // Without a request, to anyone who may exchange packs.
    EXPECT_TRUE(runTask(transfers.share(made.pack, "Bea", always, "peer-b", std::nullopt)));
}

TEST_F(TranslationTransfersTest, AReceivedPackIsVerifiedWhileItInstalls) {
    const auto message = receivedFile(made.pack.fileName(), made.pack.data.bytes(), made.pack.data.sha256());
    runTask(transfers.install(message, always));
    EXPECT_TRUE(runtime->contains(made.pack));
    platform->installed.clear();
    // Flips one bit of the last byte. The length stays right, so the damage comes to light only
    // when the digest is compared at the end.
    messaging->content.back() ^= 1;  // the stored file changed under its message
    EXPECT_THROW(runTask(transfers.install(message, always)), TranslationDataMismatch);
    EXPECT_FALSE(runtime->contains(made.pack));
    auto forged = message;
    // Well formed as a digest, but not the one the catalogue lists for this file name.
    forged.fileHash = std::string(64, 'a');
    EXPECT_THROW(runTask(transfers.install(forged, always)), TranslationDataMismatch);
}

}  // namespace
}  // namespace ulvox
