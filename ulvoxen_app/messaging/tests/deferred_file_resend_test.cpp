// The user's retry of a file whose deferred delivery to an absent contact
// expired: the old deferred file is retired through the transport and the
// same prepared copy goes again as a new file message, without being
// prepared again; the expired message stays. A copy that no longer matches
// its digest, a record of another preparation, a contact that may no longer
// be retried, or a message that is delivered or cancelled meanwhile leaves
// everything as it was, and one resend runs per file at a time.
#include <gtest/gtest.h>

#include "portable_file_test_support.h"

namespace ulvox::test {
namespace {

PrivateRetryOptions byUser() {
    PrivateRetryOptions options;
    options.userInitiated = true;
    return options;
}

class DeferredFileResendTest : public PortableFileTest {
protected:
    void SetUp() override {
        PortableFileTest::SetUp();
        startFiles();
    }
    // A pending outgoing file whose deferred delivery expired.
    Message expiredFile(const std::string& uniqueId, const Bytes& bytes) {
        const auto message = storeFile(uniqueId, bytes, "plan.pdf", true);
        transport->expiredFiles.insert(uniqueId);
        return message;
    }
    void retry(const Message& message) { runTask(service->retryMessage(message, byUser())); }
    // The ids of the file messages the stream was handed.
    std::vector<std::string> streamedIds() const {
        std::vector<std::string> ids;
        for (const auto& each : streamed) ids.push_back(each.message.uniqueId);
        return ids;
    }
};

TEST_F(DeferredFileResendTest, AnExpiredFileGoesAgainAsANewMessageFromItsPreparedCopy) {
    const auto bytes = documentBytes(3000);
    const auto expired = expiredFile("file-old", bytes);
    wallClock += std::chrono::hours(25);

    retry(expired);

    EXPECT_EQ(retiredFiles, std::vector<std::string>{"file-old"});
    ASSERT_EQ(streamed.size(), 1u);
    const auto fresh = stored(streamedIds()[0]).value();
    EXPECT_NE(fresh.uniqueId, expired.uniqueId);
    EXPECT_TRUE(fresh.sent);
    EXPECT_EQ(fresh.messageType, MessageType::file);
    EXPECT_EQ(fresh.fileName, std::optional<std::string>("plan.pdf"));
    EXPECT_EQ(fresh.fileSize, std::optional<std::int64_t>(3000));
    EXPECT_EQ(fresh.fileHash, std::optional(sha256Hex(bytes)));
    EXPECT_EQ(fresh.fromDeviceId, kMe);
    EXPECT_EQ(fresh.fromDisplayName, expired.fromDisplayName);
    EXPECT_EQ(fresh.toDeviceId, kTextPeer);
    EXPECT_EQ(fresh.toDisplayName, "Peer");
    EXPECT_GT(fresh.dateTime, expired.dateTime);
    // The prepared copy is reused, not prepared again.
    EXPECT_TRUE(preparations.empty());
    // The expired message is left as it was.
    const auto old = stored(expired.uniqueId).value();
    EXPECT_EQ(old.status, expired.status);
    EXPECT_EQ(old.filePath, expired.filePath);
}

TEST_F(DeferredFileResendTest, AFileThatIsNotExpiredIsAttemptedAsItself) {
    const auto message = storeFile("file-live", documentBytes(100));
    retry(message);
    EXPECT_TRUE(retiredFiles.empty());
    EXPECT_EQ(streamedIds(), std::vector<std::string>{"file-live"});
}

TEST_F(DeferredFileResendTest, AnyChangeSinceTheExpiryLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const Message&)> change;
        bool retires;
    };
    const std::vector<Case> cases{
        {"the stored copy no longer matches its digest",
         [this](const Message& m) { store->files[*m.filePath].bytes = documentBytes(2999); }, false},
        {"the stored copy was replaced by other bytes of the same length",
         [this](const Message& m) { store->files[*m.filePath].bytes.back() ^= 1; }, false},
        {"the outbox record holds another preparation",
         [this](const Message& m) {
             editRecord(m.uniqueId, [](ValueMap& members) {
                 members.set(Value(file_keys::kPreparedFileHash), Value(std::string(64, 'e')));
             });
         },
         false},
        {"the outbox record is gone",
         [this](const Message& m) { runTask(FeatureStore(*database).remove(PrivateOutbox::kNamespace, m.uniqueId)); },
         false},
        {"the contact may no longer be retried", [this](const Message&) { deferredRetry = false; }, false},
        {"the message was delivered",
         [this](const Message& m) {
             runTask(MessageRows(*database).updateMessageByUniqueId(m.uniqueId, MessageStatus::delivered));
         },
         false},
        {"the message was cancelled",
         [this](const Message& m) { runTask(repository->updateMessageStatus(m.uniqueId, MessageStatus::cancelled)); },
         false},
        {"the message was delivered while its deferred file was retired",
         [this](const Message&) {
             afterRetire = [this](const std::string& uniqueId) {
                 runTask(MessageRows(*database).updateMessageByUniqueId(uniqueId, MessageStatus::delivered));
             };
         },
         true},
    };
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        deferredRetry = true;
        afterRetire = nullptr;
        retiredFiles.clear();
        streamed.clear();
        const auto message = expiredFile("file-" + std::to_string(index++), documentBytes(3000));
        row.change(message);
        retry(message);
        EXPECT_EQ(retiredFiles.size(), row.retires ? 1u : 0u);
        EXPECT_TRUE(streamed.empty());
    }
}

TEST_F(DeferredFileResendTest, ALargeFileIsCheckedInPlaceAndAChangedOneIsNotResent) {
    const std::int64_t size = 33'554'433;
    const std::string path = "/attachments/file-large/big.bin";
    store->files[path] = MemoryFileStore::Held{{}, size, std::string(64, 'd')};
    const auto message = saveFile("file-large", "big.bin", path, size, std::string(64, 'c'), std::nullopt);
    transport->expiredFiles.insert("file-large");
    retry(message);
    EXPECT_TRUE(retiredFiles.empty());
    EXPECT_TRUE(streamed.empty());
}

TEST_F(DeferredFileResendTest, OneResendRunsPerFileAndASecondRequestReturnsAtOnce) {
    const auto expired = expiredFile("file-once", documentBytes(500));
    streamHold = SharedResult<void>();
    auto first = service->retryMessage(expired, byUser());
    run(awaitResult(streamReached));

    retry(expired);
    EXPECT_EQ(retiredFiles.size(), 1u);

    streamHold->complete();
    runTask(std::move(first));
    EXPECT_EQ(streamed.size(), 1u);
    // Once the first resend ended, the file may be resent again.
    streamHold.reset();
    retry(expired);
    EXPECT_EQ(retiredFiles.size(), 2u);
}

}  // namespace
}  // namespace ulvox::test
