/*
 * Checks where TranslationPreferences keeps the source language of a conversation. Automatic
 * sources go through FeatureStore into the database, under a name that contains the account;
 * manual sources stay in memory. The fixture hands over the account as a callback, so a test
 * switches accounts by assigning m_account between calls.
 */
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/translation/translation_errors.h"
#include "ulvoxen_app/translation/translation_preferences.h"

namespace ulvox {
namespace {

using test::expectError;
using test::runTask;

class TranslationPreferencesTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        m_store = std::make_shared<FeatureStore>(*m_service);
        // The account is read anew at each call; an empty string means there is none.
        m_preferences = std::make_shared<TranslationPreferences>(m_store, [this] { return m_account; });
    }
    void TearDown() override {
        // Preferences are closed while the database service still exists.
        runTask(m_preferences->onClose());
        m_service.reset();
        StorageTest::TearDown();
    }

    std::unique_ptr<DatabaseService> m_service;
    std::shared_ptr<FeatureStore> m_store;
    std::shared_ptr<TranslationPreferences> m_preferences;
    std::string m_account = "device-a";
    // A check that never withdraws the work.
    const TranslationPreferences::Check always = [] { return true; };
    const TranslationConversationKey peer{"device-b", TranslationConversationKind::privateConversation};
    const TranslationConversationKey group{"group-1", TranslationConversationKind::group};
};

TEST_F(TranslationPreferencesTest, AutomaticSourcesAreStoredPerAccountAndConversation) {
    runTask(m_preferences->setAutomaticSource(peer, "fr", always));
    runTask(m_preferences->setAutomaticSource(group, "es", always));
    EXPECT_EQ(runTask(m_preferences->automaticSource(peer)), "fr");
    EXPECT_EQ(runTask(m_preferences->automaticSource(group)), "es");
    // Reads the stored row directly: the account is part of the store name, and the key starts
    // with the conversation kind, which keeps a private chat and a group with equal ids apart.
    EXPECT_EQ(runTask(m_store->read("translation.preferences.device-a", "private:device-b")), "fr");
    EXPECT_EQ(runTask(m_store->read("translation.preferences.device-a", "group:group-1")), "es");
    m_account = "device-z";
    EXPECT_FALSE(runTask(m_preferences->automaticSource(peer)));
    m_account = "device-a";
    // Setting no source removes the stored row, as the direct read below confirms.
    runTask(m_preferences->setAutomaticSource(peer, std::nullopt, always));
    EXPECT_FALSE(runTask(m_preferences->automaticSource(peer)));
    EXPECT_FALSE(runTask(m_store->read("translation.preferences.device-a", "private:device-b")));
}

TEST_F(TranslationPreferencesTest, WritesThatAreNotCurrentAreRefused) {
    expectError<ArgumentError>([&] { runTask(m_preferences->setAutomaticSource(peer, "english", always)); },
                               "source");
    EXPECT_THROW(runTask(m_preferences->setAutomaticSource(peer, "fr", [] { return false; })),
                 TranslationWorkWithdrawn);
    m_account.clear();
    // Without an account a write is refused with an error, while the read below just finds
    // nothing.
    EXPECT_THROW(runTask(m_preferences->setAutomaticSource(peer, "fr", always)), TranslationWorkWithdrawn);
    EXPECT_FALSE(runTask(m_preferences->automaticSource(peer)));
    // A stored text that is no language tag is no source.
    m_account = "device-a";
    // Written past the preferences, which would have refused "French" themselves.
    runTask(m_store->put("translation.preferences.device-a", "private:device-b", "French"));
    EXPECT_FALSE(runTask(m_preferences->automaticSource(peer)));
}

TEST_F(TranslationPreferencesTest, ManualSourcesLiveInMemoryForOneAccount) {
    m_preferences->rememberManualSource(peer, "de");
    EXPECT_EQ(m_preferences->lastManualSource(peer), "de");
    EXPECT_FALSE(m_preferences->lastManualSource(group));
    m_account = "device-z";
    // This lookup under another account is what drops the remembered source, so switching back
    // does not restore it.
    EXPECT_FALSE(m_preferences->lastManualSource(peer));
    m_account = "device-a";
    EXPECT_FALSE(m_preferences->lastManualSource(peer));  // forgotten with the change
    m_account.clear();
    // With no account there is nobody to remember it for, so the call has no effect.
    m_preferences->rememberManualSource(peer, "de");
    EXPECT_FALSE(m_preferences->lastManualSource(peer));
    // Nothing was written to the database by any of the calls above.
    EXPECT_TRUE(runTask(m_store->list("translation.preferences.device-a")).empty());
}

TEST_F(TranslationPreferencesTest, AfterClosingNothingIsReadOrWritten) {
    m_preferences->rememberManualSource(peer, "de");
    // TearDown closes again, so onClose() has to tolerate a second call.
    runTask(m_preferences->onClose());
    EXPECT_FALSE(m_preferences->lastManualSource(peer));
    EXPECT_FALSE(runTask(m_preferences->automaticSource(peer)));
    // After closing, reads come back empty but a write throws, so the caller learns that nothing
    // was saved.
    EXPECT_THROW(runTask(m_preferences->setAutomaticSource(peer, "fr", always)), TranslationWorkWithdrawn);
}

}  // namespace
}  // namespace ulvox
