// The message cache of large incoming files: one lookup while blocks flow,
// none answered from the cache once any message mutation ran or while one
// runs, at most two entries, and only incoming large files still receiving.
#include "ulvoxen_app/files/transfer/incoming/incoming_file_message_cache.h"
#include "ulvoxen_app/storage/history/message_rows.h"

#include <gtest/gtest.h>

#include <map>

#include "ulvoxen_app/files/tests/incoming_file_test_support.h"

namespace ulvox {
namespace {

class IncomingFileMessageCacheTest : public test::IncomingFileTest {
protected:
    void SetUp() override {
        IncomingFileTest::SetUp();
        m_cache = std::make_unique<IncomingFileMessageCache>(
            *m_service,
            [this](std::string uniqueId) -> QCoro::Task<std::optional<Message>> {
                // Counted before the search, so lookups that find nothing count as well.
                ++m_lookups;
                const auto found = m_messages.find(uniqueId);
                if (found == m_messages.end()) co_return std::nullopt;
                // Copied before the hook runs: the answer is the message as it was when the lookup
                // began, whatever changes during the wait.
                std::optional<Message> message = found->second;
                if (m_duringLookup) {
                    auto during = m_duringLookup();
                    co_await during;
                }
                co_return message;
            },
            [this](const Message& message) { return !m_refused.contains(message.uniqueId); });
    }

    // An incoming large file still receiving.
    void addLarge(const std::string& uniqueId) {
        Message message;
        message.uniqueId = uniqueId;
        message.fromDeviceId = "device-peer";
        message.toDeviceId = "device-me";
        message.messageType = MessageType::file;
        // Above the size limit for files kept in memory; the cache holds nothing at or below that
        // limit.
        message.fileSize = test::kLargeFileBytes;
        message.status = MessageStatus::downloading;
        m_messages[uniqueId] = message;
    }

    // Reads twice and answers how many lookups the second read made.
    int lookupsOfSecondRead(const std::string& uniqueId) {
        // Gives the cache its chance to keep the message. The result is then 0 if it did and 1 if
        // the second read had to look it up again.
        test::runTask(m_cache->readMessage(uniqueId));
        const int before = m_lookups;
        test::runTask(m_cache->readMessage(uniqueId));
        return m_lookups - before;
    }

    std::map<std::string, Message> m_messages;
    std::set<std::string> m_refused;
    std::function<QCoro::Task<void>()> m_duringLookup;
    int m_lookups = 0;
    std::unique_ptr<IncomingFileMessageCache> m_cache;
};

TEST_F(IncomingFileMessageCacheTest, ALargeFileStillReceivingIsLookedUpOnce) {
    addLarge("f1");
    EXPECT_EQ(test::runTask(m_cache->readMessage("f1"))->uniqueId, "f1");
    EXPECT_EQ(test::runTask(m_cache->readMessage("f1"))->uniqueId, "f1");
    EXPECT_EQ(m_lookups, 1);
    EXPECT_FALSE(test::runTask(m_cache->readMessage("missing")));
    // Only f1 is held: an id without a message leaves no entry behind, so it would be looked up
    // each time.
    EXPECT_EQ(m_cache->size(), 1u);
}

TEST_F(IncomingFileMessageCacheTest, OnlyIncomingLargeFilesStillReceivingAreKept) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
    };
    const Case cases[] = {
        {"outgoing", [](Message& message) { message.sent = true; }},
        {"not a file", [](Message& message) { message.messageType = MessageType::text; }},
        {"stored", [](Message& message) { message.filePath = "/files/f"; }},
        {"cancelled", [](Message& message) { message.status = MessageStatus::cancelled; }},
        {"small", [](Message& message) { message.fileSize = kMaxMemoryTransferBytes; }},
        {"no size", [](Message& message) { message.fileSize.reset(); }},
    };
    // The name doubles as the unique id, so no case meets an entry of another. Each change spoils
    // one condition of a message that would otherwise be kept; "small" sits exactly on the limit,
    // which therefore still counts as small.
    for (const auto& [name, change] : cases) {
        addLarge(name);
        change(m_messages[name]);
        EXPECT_EQ(lookupsOfSecondRead(name), 1) << name;
    }
    addLarge("refused");
    m_refused.insert("refused");
    EXPECT_EQ(lookupsOfSecondRead("refused"), 1);
    EXPECT_EQ(m_cache->size(), 0u);
}

TEST_F(IncomingFileMessageCacheTest, AnEntryNoLongerValidatedIsReadAgain) {
    addLarge("f1");
    test::runTask(m_cache->readMessage("f1"));
    // The entry is already held. The check runs on a hit as well, so a refusal that comes later
    // drops it.
    m_refused.insert("f1");
    EXPECT_EQ(lookupsOfSecondRead("f1"), 1);
    EXPECT_EQ(m_cache->size(), 0u);
}

TEST_F(IncomingFileMessageCacheTest, AnyMessageMutationInvalidatesEveryEntry) {
    addLarge("f1");
    addLarge("f2");
    test::runTask(m_cache->readMessage("f1"));
    test::runTask(m_cache->readMessage("f2"));
    // Concerns neither f1 nor f2. Entries are not matched with the message that changed: any
    // mutation makes both of them stale.
    test::runTask(MessageRows(*m_service).updateRetryCount("unrelated", 1));
    const int before = m_lookups;
    test::runTask(m_cache->readMessage("f1"));
    test::runTask(m_cache->readMessage("f2"));
    EXPECT_EQ(m_lookups - before, 2);
    // The reads after the mutation filled the cache again, so it is not switched off for good.
    EXPECT_EQ(lookupsOfSecondRead("f1"), 0);
}

TEST_F(IncomingFileMessageCacheTest, NothingIsAnsweredFromTheCacheOrKeptWhileAMutationRuns) {
    addLarge("f1");
    test::runTask(m_cache->readMessage("f1"));
    m_service->withMessageMutation([&] {
        // Both reads go to the lookup, and the entry made before the mutation is dropped rather
        // than set aside.
        EXPECT_EQ(lookupsOfSecondRead("f1"), 1);
        EXPECT_EQ(m_cache->size(), 0u);
    });
    // A mutation that ran while the message was read: answered, not kept.
    m_duringLookup = [this] { return MessageRows(*m_service).updateRetryCount("unrelated", 1); };
    EXPECT_TRUE(test::runTask(m_cache->readMessage("f1")));
    EXPECT_EQ(m_cache->size(), 0u);
    // Without the hook the first read is kept again and the second needs no lookup.
    m_duringLookup = nullptr;
    EXPECT_EQ(lookupsOfSecondRead("f1"), 0);
}

TEST_F(IncomingFileMessageCacheTest, KeepsTheTwoNewestEntries) {
    for (const char* id : {"f1", "f2", "f3"}) {
        addLarge(id);
        test::runTask(m_cache->readMessage(id));
    }
    EXPECT_EQ(m_cache->size(), 2u);
    const int before = m_lookups;
    // The two entries that should be left are read first: reading f1 makes a new entry and would
    // push one of them out.
    test::runTask(m_cache->readMessage("f2"));
    test::runTask(m_cache->readMessage("f3"));
    EXPECT_EQ(m_lookups, before);
    test::runTask(m_cache->readMessage("f1"));
    EXPECT_EQ(m_lookups, before + 1);
}

TEST_F(IncomingFileMessageCacheTest, AClosedServiceAnswersEveryReadFromTheLookup) {
    addLarge("f1");
    test::runTask(m_cache->readMessage("f1"));
    m_service->close();
    // The lookup here reads a plain map and works on after the close, so the reads are answered,
    // but none from the cache.
    EXPECT_EQ(lookupsOfSecondRead("f1"), 1);
}

}  // namespace
}  // namespace ulvox
