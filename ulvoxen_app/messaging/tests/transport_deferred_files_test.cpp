// The transport's deferred side of outgoing files over a recording outbox:
// which file offers are reserved for a contact and with what metadata, when
// a file may be offered to an absent contact, and how long a retry of such a
// file stays lent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using transport::DeferredCheck;
using transport::DeferredFileReservation;
using transport::TransportDeferredDelivery;

// Appears both in the envelope and in the metadata expected from it.
const std::string kReservedFileHash(64, 'a');

// Stands in for the outbox behind the deferred delivery. It records what reserveFile receives and
// answers the other calls with fixed values or from the flags below, so a test controls whether a
// lot exists and whether a withdrawal succeeds.
class FileRecordingOutbox final : public transport::DeferredTextOutbox {
public:
    QCoro::Task<bool> hasAcceptedLot() override { co_return true; }
    QCoro::Task<void> acceptLot(Bytes, DeferredCheck, ValueMap) override { co_return; }
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserve(DeferredCheck, DeferredCheck, ValueMap,
                                                                             std::string, Bytes) override {
        co_return std::shared_ptr<transport::DeferredTextReservation>();
    }
    QCoro::Task<void> withdraw(std::optional<std::string>) override {
        // Thrown inside a coroutine, so the failure is carried by the returned task and not raised
        // at the call itself.
        if (withdrawalFails) throw StateError("Vault refused");
        co_return;
    }
    QCoro::Task<DeferredCheck> captureTextLifetime(std::string) override {
        co_return DeferredCheck([] { return true; });
    }
    QCoro::Task<bool> expired(std::string) override { co_return false; }
    QCoro::Task<bool> fileExpired(std::string) override { co_return false; }
    QCoro::Task<void> discardExpired() override { co_return; }
    QCoro::Task<void> recoverFiles() override { co_return; }
    QCoro::Task<void> close() override { co_return; }

    // Evaluates both checks at once and stores their results, so a test sees what they said at the
    // moment of reservation. The public id in the result is computed from the contact keys that
    // the delivery passed in.
    QCoro::Task<std::optional<DeferredFileReservation>> reserveFile(DeferredCheck ordinaryRoute, Bytes frame,
                                                                    DeferredCheck current,
                                                                    DeferredFileMetadata metadata,
                                                                    ValueMap contactKeys) override {
        reserved.push_back(metadata);
        ordinary = ordinaryRoute();
        wasCurrent = current();
        frames.push_back(std::string(frame.begin(), frame.end()));
        co_return DeferredFileReservation{metadata, MeshIdentity::publicId(contactKeys), {}, Bytes{1, 2}};
    }
    // Only the id "active" counts as a file already under way, whichever contact is asked about.
    QCoro::Task<bool> hasActiveFile(std::string uniqueId, std::string) override { co_return uniqueId == "active"; }
    QCoro::Task<bool> hasFileLot(std::string) override { co_return lot; }

    std::vector<DeferredFileMetadata> reserved;
    std::vector<std::string> frames;
    // This flag and the next hold the results of the latest reservation only.
    bool ordinary = false;
    bool wasCurrent = false;
    bool lot = false;
    bool withdrawalFails = false;
};

class TransportDeferredFilesTest : public test::AsyncTest {
protected:
    // The hooks read the fixture's fields whenever they are called, so a test changes the
    // situation by assigning a field after this has run.
    void SetUp() override {
        deferred = std::make_unique<TransportDeferredDelivery>(vault);
        TransportDeferredDelivery::Hooks hooks;
        hooks.closing = [this] { return closing; };
        hooks.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return device; };
        hooks.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
            // Only "bob" has a fingerprint and identity keys. Any other name, such as "carol", is
            // a contact without keys.
            if (contactId != "bob") return std::nullopt;
            return bobFingerprint;
        };
        hooks.identityKeysOf = [this](const std::string& contactId) -> std::optional<ValueMap> {
            if (contactId != "bob") return std::nullopt;
            return bobKeys;
        };
        hooks.contactRevision = [this](const std::string&) { return revision; };
        // Answers alike for every contact, so what is refused to "carol" is due to her missing
        // keys.
        hooks.contactAllowed = [this](const std::string&) { return allowed; };
        hooks.canCommunicate = [this] { return mayCommunicate; };
        // An envelope must name this profile as its sender: "me" is accepted below and "someone"
        // is refused.
        hooks.ownProfileId = [] { return std::string("me"); };
        hooks.encodeApplication = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
        // Hands out the fixture's own outbox whatever the arguments, so the test can inspect the
        // object that the delivery uses.
        hooks.stores.textOutbox = [this](ProtocolClockFunction, std::shared_ptr<const MeshIdentity>,
                                         DeferredPrekeyStorage*) {
            return std::static_pointer_cast<transport::DeferredTextOutbox>(outbox);
        };
        deferred->bind(std::move(hooks));
        // The clock given here stands still, so no time passes for the delivery during a test.
        run(deferred->restore([] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); }, true));
    }
    void TearDown() override {
        run(deferred->close());
        AsyncTest::TearDown();
    }

    // Builds the file offer as JSON around the two ids. The quote just before each closing
    // parenthesis of a raw string belongs to the JSON. The ids are inserted without escaping, so
    // they must be plain text. The id f1, the size 5 and the hash must match the metadata that the
    // first test expects.
    static std::string envelope(const std::string& from, const std::string& to) {
        return R"({"type":"file","payload":{"uniqueId":"f1","fromDeviceId":")" + from + R"(","toDeviceId":")" + to +
               R"(","messageType":"file","fileName":"notes.txt","fileSize":5,"fileHash":")" + kReservedFileHash + R"("}})";
    }

    std::shared_ptr<test::CountingPrekeyVault> vault = std::make_shared<test::CountingPrekeyVault>();
    std::shared_ptr<FileRecordingOutbox> outbox = std::make_shared<FileRecordingOutbox>();
    std::shared_ptr<const MeshIdentity> device = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    ValueMap bobKeys = MeshIdentity::create().publicKeys();
    // Computed from bobKeys, which must stay declared above it because members are initialised in
    // declaration order.
    std::string bobFingerprint = MeshIdentity::publicId(bobKeys);
    std::int64_t revision = 0;
    bool allowed = true;
    bool mayCommunicate = true;
    bool closing = false;
    // Declared last and so destroyed first, while the fields that its hooks refer to still exist.
    std::unique_ptr<TransportDeferredDelivery> deferred;
};

TEST_F(TransportDeferredFilesTest, AFileOfferIsReservedFromItsEnvelopeForAKnownContact) {
    // The first check is the caller's word on the ordinary route and says no, so a yes seen by the
    // outbox was added by the delivery.
    const auto reservation =
        run(deferred->reserveFile("bob", envelope("me", "bob"), [] { return false; }, [] { return true; }));
    ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->offer, (Bytes{1, 2}));
    ASSERT_EQ(outbox->reserved.size(), 1U);
    EXPECT_EQ(outbox->reserved.front(), (DeferredFileMetadata{"f1", 5, kReservedFileHash}));
    // The frame holds the whole envelope, unchanged by the encoding hook.
    EXPECT_EQ(outbox->frames.front(), envelope("me", "bob"));
    // No prekey inbox is open here, so the contact's answer could not come
    // the deferred way: the file goes the ordinary way.
    EXPECT_TRUE(outbox->ordinary);
    EXPECT_TRUE(outbox->wasCurrent);

    // Another contact's file or a stranger's: refused before any lot is used.
    test::expectTaskError<FormatError>(
        deferred->reserveFile("bob", envelope("someone", "bob"), [] { return false; }, {}),
        "Invalid protected file offer");
    // A contact without keys yields an empty reservation and not an error, unlike the wrong sender
    // above.
    EXPECT_FALSE(run(deferred->reserveFile("carol", envelope("me", "carol"), [] { return false; }, {})));
    // Still the one from the start, so neither refusal reached the outbox.
    EXPECT_EQ(outbox->reserved.size(), 1U);

    allowed = false;
    // The caller passes no check of its own here, so the false seen by the outbox comes from the
    // permission hook alone.
    static_cast<void>(run(deferred->reserveFile("bob", envelope("me", "bob"), [] { return false; }, {})));
    EXPECT_FALSE(outbox->wasCurrent) << "a contact no longer allowed ends the reservation";
}

TEST_F(TransportDeferredFilesTest, AFileMayGoToAnAbsentContactWithALotOrItsActiveFile) {
    struct Case {
        const char* name;
        std::string contact;
        std::string uniqueId;
        bool lot;
        bool holds;
    };
    // A lot or an active file is enough by itself. The last row has both, yet fails because
    // "carol" has no identity keys.
    const Case cases[] = {
        {"a lot", "bob", "new", true, true},
        {"its active file", "bob", "active", false, true},
        {"neither", "bob", "new", false, false},
        {"no identity keys", "carol", "active", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outbox->lot = c.lot;
        EXPECT_EQ(run(deferred->holdsFile(c.contact, c.uniqueId)), c.holds);
    }
    // Where holdsFile merely answers no, borrowing for the same contact throws.
    EXPECT_THROW(run(deferred->borrowFile("carol", DeferredFileMetadata{"f1", 5, kReservedFileHash}, {})),
                 MessageAdmissionCancelled);
}

TEST_F(TransportDeferredFilesTest, AFileRetryIsLentOnlyWhileItsContactStaysCurrent) {
    EXPECT_EQ(deferred->borrowFileRetry("carol"), std::nullopt) << "no identity keys";
    struct Case {
        const char* name;
        std::function<void()> change;
        // Whether the contact as it now is may have a new retry.
        bool lentAgain;
    };
    // The withdrawal stays pending for good, so it comes last.
    const Case cases[] = {
        {"the service closing", [this] { closing = true; }, false},
        {"the user may not communicate", [this] { mayCommunicate = false; }, false},
        {"the contact no longer permitted", [this] { allowed = false; }, false},
        {"the contact's revision changed", [this] { ++revision; }, true},
        {"the contact's fingerprint changed", [this] { bobFingerprint = std::string(64, 'f'); }, false},
        {"a withdrawal of its prekeys pending",
         [this] {
             // With the outbox refusing, the withdrawal cannot complete and the contact stays
             // listed as withdrawn. The task is not awaited for its result; settle gives the
             // failure time to take effect.
             outbox->withdrawalFails = true;
             static_cast<void>(deferred->withdraw(MeshIdentity::publicId(bobKeys)));
             settle();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the change of the case before. The revision is left as it is, since a retry is
        // tied to the revision at the time it was lent: the old one ends, and a new one can be
        // lent under the new number.
        closing = false;
        mayCommunicate = true;
        allowed = true;
        bobFingerprint = MeshIdentity::publicId(bobKeys);
        const auto retry = deferred->borrowFileRetry("bob");
        ASSERT_TRUE(retry);
        // Shows that the retry was valid before the change, so the change is what ends it.
        EXPECT_TRUE((*retry)());
        c.change();
        EXPECT_FALSE((*retry)()) << "a retry lent before ends";
        // A new revision ends only the earlier retry. The other changes still hold when this is
        // asked, so they also prevent a new one; the altered fingerprint, for instance, no longer
        // matches the public id of bobKeys.
        EXPECT_EQ(deferred->borrowFileRetry("bob").has_value(), c.lentAgain);
    }
    // The refused withdrawal is remembered under the public id, which is why no further retry is
    // lent.
    EXPECT_TRUE(deferred->withdrawnContacts().contains(MeshIdentity::publicId(bobKeys)));
}

}  // namespace
}  // namespace ulvox
