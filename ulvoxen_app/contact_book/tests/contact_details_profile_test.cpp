// The user's own contact details: the empty first load, the revision a save
// needs, the stored record read as outside input, retirement when the local
// device id changes, and closing behind a save in flight.
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/local_contact_details_record.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

// The tests use this name space and the key "local" to reach the stored record directly, past the
// profile.
const std::string kNameSpace = "contact_details_v1:device-me";
const char* const kCancelled = "FeatureAdmissionCancelled";

// Written on purpose in a form that is not the stored one: spaces around the name and inside the
// phone number, capitals in the mail domain and a CRLF in the note. Saving and reading back shows
// what each becomes.
ContactDetails ann() {
    return ContactDetails({.displayName = " Ann ",
                           .givenName = "Ann",
                           .familyName = "Lee",
                           .phones = {"+44 20 7946 0000"},
                           .emails = {"ann@Example.ORG"},
                           .organization = "Harbour",
                           .note = "line one\r\nline two"});
}

class ContactDetailsProfileTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        m_store = std::make_shared<FeatureStore>(*m_service);
        m_profile = makeProfile();
    }

    // The profile closes while the database fixture still stands. One test has closed the profile
    // itself by then, so onClose() has to bear a second call.
    void TearDown() override {
        test::runTask(m_profile->onClose());
        StorageTest::TearDown();
    }

    // The owner check reads the flag each time it is asked, so a test can change the device id
    // under a living profile.
    std::unique_ptr<ContactDetailsProfile> makeProfile() {
        return std::make_unique<ContactDetailsProfile>(
            test::kMe, [this] { return m_ownerMatches; }, m_store);
    }

    LoadedContactDetails load() { return test::runTask(test::awaitResult(m_profile->load())); }

    // Saves for a caller that agrees at each ask. The result is the revision the next save needs;
    // the one passed in is used up on success.
    ContactDetailsRevision save(const ContactDetails& details, ContactDetailsRevision revision) {
        return test::runTask(test::awaitResult(m_profile->save(
            details, [] { return true; }, revision)));
    }

    std::optional<std::string> stored() { return test::runTask(m_store->read(kNameSpace, "local")); }

    // The order matters: members are destroyed from the last to the first, so the profile goes
    // before the store and the store before the service it was built on.
    std::unique_ptr<DatabaseService> m_service;
    std::shared_ptr<FeatureStore> m_store;
    bool m_ownerMatches = true;
    std::unique_ptr<ContactDetailsProfile> m_profile;
};

// An absent record is no failure: the load gives empty details and a revision that a first save
// can use. Loading twice gives the same revision, and reading writes nothing.
TEST_F(ContactDetailsProfileTest, LoadsEmptyDetailsWithTheCurrentRevisionWhenNothingIsStored) {
    const auto loaded = load();
    EXPECT_EQ(loaded.details, ContactDetails());
    EXPECT_TRUE(loaded.details.isEmpty());
    EXPECT_TRUE(m_profile->ownsRevision(loaded.revision));
    EXPECT_EQ(load().revision, loaded.revision);
    EXPECT_FALSE(stored());
}

TEST_F(ContactDetailsProfileTest, SavesTheEightElementRecordAndReadsItBack) {
    const auto first = load().revision;
    const auto second = save(ann(), first);
    EXPECT_NE(second, first);
    // The elements are the version, three names, phones, emails, organisation and note. " Ann "
    // lost its spaces, the phone number its inner ones, the mail domain its capitals, and CRLF
    // became a single line feed.
    EXPECT_EQ(stored(),
              R"([1,"Ann","Ann","Lee",["+442079460000"],["ann@example.org"],"Harbour","line one\nline two"])");
    const auto loaded = load();
    // ann() is built from the raw fields and still equals what the normalised record gives.
    EXPECT_EQ(loaded.details, ann());
    EXPECT_EQ(loaded.revision, second);
    // Another profile of the same owner reads the same record, under tokens of its own.
    auto other = makeProfile();
    const auto seen = test::runTask(test::awaitResult(other->load()));
    EXPECT_EQ(seen.details, ann());
    EXPECT_NE(seen.revision, second);
    EXPECT_FALSE(m_profile->ownsRevision(seen.revision));
    test::runTask(other->onClose());
}

// A successful save replaces the revision, so a second writer that still holds the old one is
// turned away and cannot overwrite what it has not seen.
TEST_F(ContactDetailsProfileTest, TheSameTokenSavesOnlyOnce) {
    const auto token = load().revision;
    const auto next = save(ann(), token);
    EXPECT_FALSE(m_profile->ownsRevision(token));
    test::expectTaskError<FeatureAdmissionCancelled>(
        test::awaitResult(m_profile->save(
            ContactDetails({.displayName = "Bob"}), [] { return true; }, token)),
        kCancelled);
    EXPECT_EQ(load().details, ann());
    // The token of the save that went through saves again.
    save(ContactDetails({.displayName = "Bob"}), next);
    EXPECT_EQ(load().details.displayName(), "Bob");
}

TEST_F(ContactDetailsProfileTest, ARefusingCallerWritesNothing) {
    const auto token = load().revision;
    // Asked before the step, then by the guard before and after the write.
    for (std::size_t refusal = 0; refusal < 3; ++refusal) {
        std::size_t calls = 0;
        // The caller refuses at one chosen ask. With refusal at 2 it agrees twice and says no
        // after the write, yet nothing is stored, so the write is undone. The failed save does not
        // use up the token, which is why one token serves all three rounds.
        test::expectTaskError<FeatureAdmissionCancelled>(test::awaitResult(m_profile->save(
                                                             ann(), [&] { return calls++ != refusal; }, token)),
                                                         kCancelled);
        EXPECT_EQ(calls, refusal + 1);
        EXPECT_FALSE(stored());
        EXPECT_TRUE(m_profile->ownsRevision(token));
    }
}

TEST_F(ContactDetailsProfileTest, ARecordOfAnotherShapeFailsTheLoadAndStaysAsItIs) {
    // Each record breaks one rule: element count, version, the type of an element, the outer
    // shape, text after the end, limits on the values, or nesting depth. The version must be the
    // integer 1, so 1.0 and "1" fail too. The record with the control character is not a raw
    // string, since its escape has to be decoded.
    const std::vector<std::string> records = {
        R"([1,"Ann","","",[],[],""])",                           // 7 elements
        R"([1,"Ann","","",[],[],"","",""])",                     // 9 elements
        R"([2,"Ann","","",[],[],"",""])",                        // version 2
        R"([1,"Ann","","",["+441234567",441234567],[],"",""])",  // a number among the phones
        R"([1.0,"Ann","","",[],[],"",""])",
        R"(["1","Ann","","",[],[],"",""])",
        R"([1,null,"","",[],[],"",""])",
        R"([1,"Ann","","","+441234567",[],"",""])",
        R"([1,"Ann","","",[],[],"",7])",
        R"({"0":1})",
        R"([1,"Ann","","",[],[],"",""] trailing)",
        "",
        R"([1,"Ann","","",["1","2","3","4","5","6"],[],"",""])",  // more than five phones
        R"([1,"Ann","","",[],["not an address"],"",""])",
        "[1,\"Ann\x07\",\"\",\"\",[],[],\"\",\"\"]",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record);
        test::runTask(m_store->put(kNameSpace, "local", record));
        test::expectTaskError<FormatError>(test::awaitResult(m_profile->load()), kInvalidLocalContactDetails);
        EXPECT_EQ(stored(), record);
        // A bad record fails the load but does not retire the profile, and the record is left for
        // later.
        EXPECT_TRUE(m_profile->current());
    }
}

TEST_F(ContactDetailsProfileTest, AChangedDeviceIdRetiresTheProfileForGood) {
    const auto token = load().revision;
    m_ownerMatches = false;
    // The profile learns of the change when it asks the owner check, and this call makes it ask.
    // From then on the answer is kept, so the flag going back to true does not revive it.
    EXPECT_FALSE(m_profile->current());
    m_ownerMatches = true;
    EXPECT_FALSE(m_profile->current());
    EXPECT_FALSE(m_profile->ownsRevision(token));
    test::expectTaskError<FeatureAdmissionCancelled>(test::awaitResult(m_profile->load()), kCancelled);
    test::expectTaskError<FeatureAdmissionCancelled>(test::awaitResult(m_profile->save(
                                                         ann(), [] { return true; }, token)),
                                                     kCancelled);
    EXPECT_FALSE(stored());
}

TEST_F(ContactDetailsProfileTest, ADeviceIdChangeDuringTheReadFailsTheLoad) {
    test::runTask(m_store->put(kNameSpace, "local", encodeLocalContactDetails(ann())));
    // The owner is asked as the step starts and again once the record was read.
    std::size_t asked = 0;
    // The check agrees the first time and refuses from the second on, which puts the change
    // between the start of the step and the end of the read. The number of asks is compared before
    // current() is called.
    auto profile = std::make_unique<ContactDetailsProfile>(
        test::kMe, [&asked] { return ++asked == 1; }, m_store);
    test::expectTaskError<FeatureAdmissionCancelled>(test::awaitResult(profile->load()), kCancelled);
    EXPECT_EQ(asked, 2u);
    EXPECT_FALSE(profile->current());
    test::runTask(profile->onClose());
}

// Here the owner still matches; the closed database alone is enough to retire the profile.
TEST_F(ContactDetailsProfileTest, AClosedDatabaseRetiresTheProfile) {
    m_service->close();
    EXPECT_FALSE(m_profile->current());
    test::expectTaskError<FeatureAdmissionCancelled>(test::awaitResult(m_profile->load()), kCancelled);
}

TEST_F(ContactDetailsProfileTest, ClosingWaitsForTheSaveInFlight) {
    const auto token = load().revision;
    std::optional<SharedResult<void>> closing;
    std::optional<SharedResult<ContactDetailsRevision>> saving;
    bool saveEndedBeforeClose = false;
    std::size_t calls = 0;
    // The guard's ask before the write starts the close while the save runs.
    saving = m_profile->save(
        ann(),
        [&] {
            // The second ask comes from inside the running save, so the close that starts here
            // finds a save to wait for and cannot be finished yet.
            if (++calls == 2) {
                closing = SharedResult<void>::fromTask(m_profile->onClose());
                EXPECT_FALSE(closing->isFinished());
            }
            return true;
        },
        token);
    // The save is awaited first and its cancellation swallowed, because the question is the order:
    // when the save has ended, the close must still be open. The lambda is a temporary that lives
    // until runTask() returns, so its captures outlast the coroutine.
    test::runTask([&]() -> QCoro::Task<void> {
        try {
            co_await *saving;
        } catch (const FeatureAdmissionCancelled&) {
        }
        // Without a started close there is nothing to await; the ASSERT below reports that case.
        if (!closing) co_return;
        saveEndedBeforeClose = !closing->isFinished();
        co_await *closing;
    }());
    ASSERT_TRUE(closing);
    EXPECT_TRUE(saveEndedBeforeClose);
    EXPECT_TRUE(m_profile->isClosed());
    // Closing retired the profile before the guard's ask after the write.
    EXPECT_EQ(calls, 2u);
    EXPECT_TRUE(saving->isFailed());
    // The write had begun under an agreeing guard, but the profile was retired by its end, so the
    // save failed and left no record.
    EXPECT_FALSE(stored());
    test::expectTaskError<FeatureAdmissionCancelled>(test::awaitResult(m_profile->load()), kCancelled);
}

}  // namespace
}  // namespace ulvox
