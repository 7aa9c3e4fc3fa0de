// The SOS notices' rules: receipts counted by contacts' messages and groups'
// member statuses (a missing group, a group without its post, a recipient
// reached twice), the card's lines, Retry's rule and the refresh gate that
// lets a receipt outrank a read in flight.
#include <gtest/gtest.h>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/sos_notices.h"

namespace ulvox {
namespace {

const std::string kMe = "me";

// A queue entry for one target, waiting unless failed is given. Its id is what a receipt is later
// matched by.
PendingSos job(const std::string& id, PrivateTarget target, bool failed = false) {
    PendingSos entry{id, "SOS", "Ada", std::move(target), {}, std::nullopt, failed};
    return entry;
}

// An SOS of our own to one device. Id and addressee both have to fit a job for its delivery to
// count, so the two can be set apart here.
Message sent(const std::string& uniqueId, const std::string& to, bool delivered) {
    Message message;
    message.uniqueId = uniqueId;
    message.toDeviceId = to;
    message.fromDeviceId = kMe;
    message.sent = true;
    message.sos = true;
    message.isDelivered = delivered;
    return message;
}

// A group with `me`, Ben, Cy and Di on its roster, all joined, and its SOS
// post with the given member statuses (none: no post).
std::shared_ptr<const PrivateGroup> group(const std::string& id, std::optional<ValueMap> statuses,
                                          std::int64_t epoch = 1) {
    // The epoch goes into the manifest, where it can agree or disagree with the epoch a target was
    // chosen at.
    const std::string manifest = R"({"id":")" + id + R"(","name":"Hikers","owner":"me","epoch":)" +
                                 std::to_string(epoch) +
                                 R"(,"members":[{"id":"me","name":"Me"},{"id":"ben","name":"Ben"},)"
                                 R"({"id":"cy","name":"Cy"},{"id":"di","name":"Di"}]})";
    auto made = std::make_shared<PrivateGroup>(manifest, "sig");
    made->accepted = true;
    made->joined = {"me", "ben", "cy", "di"};
    // No statuses means no post at all, which is different from a post whose status map is empty.
    if (statuses) {
        ValueMap post;
        // The post's id ends in the job's id: the job "post-token" finds the post
        // "public-me:post-token".
        post.append("id", "public-me:post-token");
        post.append("author", kMe);
        post.append("sos", true);
        post.append("status", Value(*statuses));
        made->messages.push_back(std::make_shared<const ValueMap>(std::move(post)));
    }
    return made;
}

TEST(SosNoticesTest, ReceiptsAreCountedByRecipient) {
    const PrivateTarget ada("ada", "Ada");
    const PrivateTarget bo("bo", "Bo");
    // The third argument is the epoch at which the group was chosen. It equals the default of
    // group(), so only the case with epoch 2 disagrees.
    const PrivateTarget hikers("g1", "Hikers", 1);
    // Of the four entries only Ben's counts. "sent" and an empty status are no receipt, and our
    // own "read" is left out, which gives 1 received of 3 others.
    const ValueMap statuses{{Value("ben"), Value("read")}, {Value("cy"), Value("sent")}, {Value("di"), Value("")},
                            {Value(kMe), Value("read")}};
    const struct {
        const char* name;
        std::vector<PendingSos> jobs;
        std::vector<Message> messages;
        std::vector<std::shared_ptr<const PrivateGroup>> groups;
        std::size_t received;
        // Empty when the number of recipients cannot be told. A missing group gives no roster, and
        // a group at another epoch may have a different one than the SOS was sent to. At the same
        // epoch the roster still gives 3, even without the post.
        std::optional<std::size_t> total;
    } cases[] = {
        {"one contact, delivered", {job("m1", ada)}, {sent("m1", "ada", true)}, {}, 1, 1},
        {"a message to another contact does not count", {job("m1", ada)}, {sent("m1", "bo", true)}, {}, 0, 1},
        {"two contacts, one delivered", {job("m1", ada), job("m2", bo)}, {sent("m1", "ada", true),
                                                                          sent("m2", "bo", false)}, {}, 1, 2},
        {"a group's status map", {job("post-token", hikers)}, {}, {group("g1", statuses)}, 1, 3},
        {"a missing group", {job("post-token", hikers)}, {}, {}, 0, std::nullopt},
        {"a group without its post, same epoch", {job("post-token", hikers)}, {}, {group("g1", std::nullopt)}, 0, 3},
        {"a group without its post, another epoch",
         {job("post-token", hikers)}, {}, {group("g1", std::nullopt, 2)}, 0, std::nullopt},
        {"one recipient counted once",
         {job("m1", PrivateTarget("ben", "Ben")), job("post-token", hikers)},
         {sent("m1", "ben", true)},
         {group("g1", statuses)},
         1,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no job carries over. In the last case Ben is reached by his
        // own message and through the group, yet he counts once: 1 of 3, not 2 of 4.
        SosDispatchFeedback feedback;
        feedback.jobs = c.jobs;
        const SosReceiptCounts counts = sosReceiptCounts(c.messages, feedback, c.groups, kMe);
        EXPECT_EQ(counts.received.size(), c.received);
        EXPECT_EQ(counts.total(), c.total);
    }
}

// Covers which lines the card gets and their order. People nearby are reported by relays, chosen
// recipients by receipts, and trouble is told below the receipts.
TEST(SosNoticesTest, TheCardSaysWhatBecameOfTheSos) {
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    SosDispatchFeedback nearbyOnly;
    nearbyOnly.publicId = "pub";
    // An SOS with no jobs has no receipt line, and a relay count that is not there yet is shown as
    // 0.
    EXPECT_EQ(sosDeliveryLines(nearbyOnly, {}, std::nullopt, false, texts),
              QStringList{texts.areaRelayCount(0)});
    SosDispatchFeedback toAda;
    toAda.jobs = {job("m1", PrivateTarget("ada", "Ada"))};
    toAda.unsettled = true;
    SosReceiptCounts one;
    one.received = {"ada"};
    one.expected = {"ada"};
    // With one of one received, an unsettled dispatch and the problem flag set, the receipt line
    // still comes first and the two sentences of trouble follow it.
    EXPECT_EQ(sosDeliveryLines(toAda, one, std::nullopt, true, texts),
              (QStringList{QStringLiteral("Received by 1 of 1 contact"), texts.sosPartialFailure(),
                           texts.error_generic()}));
    // Once the expected recipients are not fully known, the line drops the "of 1" and says only
    // how many received the SOS.
    one.complete = false;
    EXPECT_EQ(sosDeliveryLines(toAda, one, std::nullopt, false, texts).front(), texts.sosReceivedCount(1));
}

// Retry needs two things: no dispatch under way, and either a storage problem or at least one
// entry that has not failed. The last case has both reasons to retry and is still refused, because
// a dispatch is running.
TEST(SosNoticesTest, RetryWaitsForADispatchAndNeedsSomethingToRetry) {
    const PrivateTarget ada("ada", "Ada");
    const struct {
        const char* name;
        bool dispatching;
        bool retryNeeded;
        std::vector<PendingSos> pending;
        bool enabled;
    } cases[] = {
        {"a pending entry", false, false, {job("a", ada)}, true},
        {"all failed", false, false, {job("a", ada, true)}, false},
        {"nothing pending", false, false, {}, false},
        {"a storage problem with nothing pending", false, true, {}, true},
        {"while dispatching", true, true, {job("a", ada)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sosRetryEnabled(c.dispatching, c.retryNeeded, c.pending), c.enabled);
    }
}

// Each begin() makes the tokens before it stale, so a slow older read cannot overwrite a newer
// one. supersede() does the same without starting a read, so a result read before the receipt is
// dropped.
TEST(SosNoticesTest, AReceiptDuringARefreshWins) {
    SosRefreshGate gate;
    const auto first = gate.begin();
    const auto second = gate.begin();
    EXPECT_FALSE(gate.current(first));
    EXPECT_TRUE(gate.current(second));
    gate.supersede();  // a receipt arrived while the second read ran
    EXPECT_FALSE(gate.current(second));
}

}  // namespace
}  // namespace ulvox
