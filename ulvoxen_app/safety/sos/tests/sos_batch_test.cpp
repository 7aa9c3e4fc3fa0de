// The SOS batch record: the refusals of each reading step with their exact
// errors (and that the steps come in their order), its JSON form read back
// with its end notice, location update and beacon scope, and the limits
// that differ with and without a public copy.
#include <gtest/gtest.h>

#include "test_support/text_and_values.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"
#include "ulvoxen_app/safety/sos/tests/sos_refusal_table.h"

namespace ulvox {
namespace {

using namespace test::sos_records;
using test::repeat;

// Each message marks the reading step that refused: kWork comes from reading a single job, kBatch
// and the rest from checks over the whole batch. A row that expects one of them therefore also
// pins which check ran first.
constexpr const char* kWork = "Invalid SOS work";
constexpr const char* kBatch = "Invalid SOS batch";
constexpr const char* kAutomatic = "Invalid automatic SOS audience";
constexpr const char* kBeacon = "Invalid beacon SOS batch";
constexpr const char* kPointTargets = "Invalid SOS point targets";
constexpr const char* kClosureTargets = "Invalid SOS closure targets";

// Edits nest from the outside in: first the jobs list, then the element at index, which must exist
// in the batch the edit is applied to.
Edit inJob(std::size_t index, Edit edit) { return inKey("jobs", inElement(index, std::move(edit))); }

// The lambda is not mutable, so push_back copies the captured entry and the edit can be applied
// more than once. The key must already hold a list.
Edit appendTo(std::string key, Value entry) {
    return
        [key = std::move(key), entry = std::move(entry)](Value& value) { member(value, key).list()->push_back(entry); };
}

// The batch without public copy and with contact jobs only.
SosBatch contactBatch() {
    // The group job stands last in batch(), so one pop_back on each list removes the job and its
    // reference together. The public id and alias also go as a pair, since either one alone is
    // refused.
    SosBatch contacts = batch();
    contacts.jobs.pop_back();
    contacts.references.pop_back();
    contacts.publicId.reset();
    contacts.alias.reset();
    return contacts;
}

SosBatch batchWithPublicOnly() {
    SosBatch publicOnly = batch();
    // The references must name exactly the jobs, so both lists are emptied together; the public id
    // and alias stay.
    publicOnly.jobs.clear();
    publicOnly.references.clear();
    return publicOnly;
}

// Builds distinct ids and distinct targets, because two jobs sharing either would be refused with
// the same message as too many jobs, and the count would no longer be what is tested.
Value manyJobs(std::size_t count) {
    ValueList jobs;
    for (std::size_t index = 0; index < count; ++index) {
        // The "x" closes the name before tokenNamed pads it with zeros. Without it, names such as
        // "job1" and "job10" would both pad to "job1" followed by twenty zeros and collide.
        const auto id = tokenNamed(test::numbered("job", index) + "x");
        jobs.push_back(
            Value(ValueMap{{Value("id"), Value(id)}, {Value("target"), PrivateTarget(id, "Contact").toJson()}}));
    }
    return Value(std::move(jobs));
}

TEST(SosBatchTest, RefusesBrokenBatchFields) {
    const SosBatch valid = batch();
    const std::string bo = valid.jobs[0].id;
    const std::string cy = valid.jobs[1].id;
    // Rows with Kind::type expect a wrong-type error, the others a refusal by message. In the
    // second row of 1001 jobs the elements are integers, so reading even one first would give
    // "Expected map, got integer"; kBatch shows that the count is checked earlier. In the row of
    // the shared job, bo is the second entry of failed, so comparing only first entries would not
    // catch it.
    const std::vector<Refusal> table = {
        {"not a map", [](Value& value) { value = Value("batch"); }, "Expected map, got text", Kind::type},
        {"jobs missing", eraseKey("jobs"), "Expected list, got null", Kind::type},
        {"a job that is no map", inKey("jobs", inElement(0, [](Value& job) { job = Value(1); })),
         "Expected map, got integer", Kind::type},
        {"references a list", setKey("references", Value(ValueList{})), "Expected map, got list", Kind::type},
        {"a reference that is no text", inKey("references", setKey(bo, Value(1))), "Expected text, got integer",
         Kind::type},
        {"admitted holding a number", setKey("admitted", test::list({Value(1)})), "Expected text, got integer",
         Kind::type},
        {"failed missing", eraseKey("failed"), "Expected list, got null", Kind::type},
        {"id missing", eraseKey("id"), "Expected text, got null", Kind::type},

        // Each job is read first, with what the batch carries.
        {"a job with a bad id", inJob(0, setKey("id", Value("short"))), kWork},
        {"a job with a bad target", inJob(1, eraseKey("target")), kWork},
        {"a blank text, carried into the jobs", setKey("text", Value("   ")), kWork},
        {"an author name of 257, carried into the jobs", setKey("authorName", Value(repeat("n", 257))), kWork},
        {"a bad location, carried into the jobs", setKey("location", Value(ValueMap{})), kWork},
        {"created not a time, carried into the jobs", setKey("created", Value("soon")), kWork},
        {"a public text of 2049 bytes, too long for the group job", setKey("text", Value(repeat("a", 2049))), kWork},

        {"an id of another form", setKey("id", Value(std::string(24, '+'))), kBatch},
        {"1001 jobs", setKey("jobs", manyJobs(1001)), kBatch},
        // The count is checked before any job is read.
        {"1001 jobs that are no maps", setKey("jobs", Value(ValueList(1001, Value(1)))), kBatch},
        {"two jobs of one id", inJob(1, setKey("id", Value(bo))), kBatch},
        {"two jobs to one target", inJob(1, setKey("target", valid.jobs[0].target.toJson())), kBatch},
        {"an empty author name", setKey("authorName", Value("")), kBatch},
        {"a public id of another form", setKey("publicId", Value("public")), kBatch},
        {"a public id without alias", eraseKey("alias"), kBatch},
        {"an empty alias", setKey("alias", Value("")), kBatch},
        {"an alias of 129 characters", setKey("alias", Value(repeat("a", 129))), kBatch},
        {"an alias that is no text", setKey("alias", Value(7)), kBatch},
        {"an alias without public id", eraseKey("publicId"), kBatch},
        {"references lacking a job", inKey("references", eraseKey(cy)), kBatch},
        {"a reference of another job", inKey("references", setKey(tokenNamed("stranger"), Value("x"))), kBatch},
        {"an empty reference", inKey("references", setKey(bo, Value(""))), kBatch},
        {"a reference of 129 characters", inKey("references", setKey(bo, Value(repeat("r", 129)))), kBatch},
        {"admitted naming no job", setKey("admitted", test::list({Value(tokenNamed("stranger"))})), kBatch},
        {"failed naming no job", setKey("failed", test::list({Value("x")})), kBatch},
        {"admitted and failed sharing a job",
         both(setKey("admitted", test::list({Value(bo)})), setKey("failed", test::list({Value(cy), Value(bo)}))),
         kBatch},
        {"publicAdmitted missing", eraseKey("publicAdmitted"), kBatch},
        {"publicFailed a text", setKey("publicFailed", Value("false")), kBatch},

        // The end notice, location update and beacon scope, each with its own error.
        {"an end notice with status info",
         setKey("closure", edited(closureOf(valid).toJson(), setKey("status", Value("info")))), "Invalid SOS closure"},
        {"a location update of version 2",
         setKey("pointUpdate", edited(pointOf(valid).toJson(), setKey("version", Value(2)))),
         "Invalid SOS point intent"},
        {"a beacon scope that is a map", setKey("beacon", Value(ValueMap{})), "Invalid beacon SOS scope"},
        {"beacon attempts as a list", setKey("beaconAttempts", Value(ValueList{})), "Expected map, got list",
         Kind::type},
        {"a beacon attempt that is no integer", setKey("beaconAttempts", Value(ValueMap{{Value(bo), Value("1")}})),
         "Expected integer, got text", Kind::type},
        {"a beacon attempt without beacon scope", setKey("beaconAttempts", Value(ValueMap{{Value(bo), Value(1)}})),
         kBeacon},
    };
    expectRefusals<SosBatch>(valid.toJson(), table);
}

TEST(SosBatchTest, RefusesAutomaticAudiencesOutsideTheirRule) {
    SosBatch automatic = contactBatch();
    // A batch with an automatic audience may carry no location, public id, beacon scope or group
    // job. Starting from contacts only and clearing the location leaves a base that reads.
    automatic.location.reset();
    automatic.automaticAudience = SosAutomaticAudience::verifiedContacts;
    // Some rows break a batch rule as well: a public id without alias, or a group job without a
    // reference, would alone give kBatch. Expecting kAutomatic shows that the audience rule is
    // checked before those.
    const std::vector<Refusal> table = {
        {"an unknown rule", setKey("automaticAudience", Value("everyone")), kAutomatic},
        {"the rule's enum text", setKey("automaticAudience", Value("SosAutomaticAudience.contacts")), kAutomatic},
        {"a rule that is no text", setKey("automaticAudience", Value(1)), kAutomatic},
        {"a rule with a public id", setKey("publicId", Value(tokenNamed("public"))), kAutomatic},
        {"a rule with a beacon scope", setKey("beacon", scopeFor(automatic.jobs).toJson()), kAutomatic},
        {"a rule with a location", setKey("location", kHere.toJson()), kAutomatic},
        {"a rule with a group job",
         appendTo("jobs", Value(ValueMap{{Value("id"), Value(tokenNamed("hikers"))},
                                         {Value("target"), groupJob("hikers").target.toJson()}})),
         kAutomatic},
        // The rule is checked before the batch's own fields.
        {"a rule and a bad id", both(setKey("id", Value("x")), setKey("automaticAudience", Value("all"))), kAutomatic},
    };
    expectRefusals<SosBatch>(automatic.toJson(), table);
    // The unedited batch has to read back, otherwise the refusals above could come from the base
    // and not from the edits.
    EXPECT_EQ(readBack(automatic), automatic);
    automatic.automaticAudience = SosAutomaticAudience::contacts;
    // The rule is written as its bare name; the table above refuses the same name with the enum
    // type in front.
    EXPECT_EQ(toJsonText(automatic.toJson().map()->get("automaticAudience")), "\"contacts\"");
    EXPECT_EQ(readBack(automatic), automatic);
}

TEST(SosBatchTest, RefusesBeaconBatchesOutsideTheirScope) {
    const SosBatch beacon = beaconBatch();
    const std::string bo = beacon.jobs[0].id;
    // Copies the valid scope, lets the change work on the copy and turns it into JSON at once. The
    // returned edit owns that JSON and keeps no reference to the local scope.
    const auto otherScope = [&](auto change) {
        BeaconSosScope scope = *beacon.beacon;
        change(scope);
        return setKey("beacon", scope.toJson());
    };
    // Attempt counts run from 1 to 8: 0 and 9 are refused here and 8 is read back below. With
    // "dee" added there are three recipients for two jobs, so the scope must match the jobs
    // exactly and not merely include their contacts.
    const std::vector<Refusal> table = {
        {"an attempt count of 9", setKey("beaconAttempts", Value(ValueMap{{Value(bo), Value(9)}})), kBeacon},
        {"an attempt count of 0", setKey("beaconAttempts", Value(ValueMap{{Value(bo), Value(0)}})), kBeacon},
        {"an attempt of unknown work", setKey("beaconAttempts", Value(ValueMap{{Value(tokenNamed("x")), Value(1)}})),
         kBeacon},
        {"a public copy", both(setKey("publicId", Value(tokenNamed("public"))), setKey("alias", Value("a"))), kBeacon},
        {"a job whose contact is no recipient",
         otherScope([](BeaconSosScope& scope) { scope.recipients[0].first = "stranger"; }), kBeacon},
        {"more recipients than jobs",
         otherScope([](BeaconSosScope& scope) { scope.recipients.emplace_back("dee", scope.recipients[0].second); }),
         kBeacon},
        {"a group job",
         both(appendTo("jobs", Value(ValueMap{{Value("id"), Value(tokenNamed("hikers"))},
                                              {Value("target"), groupJob("hikers").target.toJson()}})),
              both(inKey("references", setKey(tokenNamed("hikers"), Value("g"))), otherScope([](BeaconSosScope& scope) {
                       // The group job also gets a reference and a recipient, which makes three of
                       // each. The counts and names then agree, and only the group target is left
                       // to refuse.
                       scope.recipients.emplace_back("hikers", scope.recipients[0].second);
                   }))),
         kBeacon},
    };
    expectRefusals<SosBatch>(beacon.toJson(), table);

    // Attempts may also count the work of a location update and of an end
    // notice, by their uids and tokens.
    SosBatch withPoint = beacon;
    withPoint.pointUpdate = pointOf(withPoint);
    // Each token entry pairs a job id with the uid of that job's update, so tokens[1].second is
    // the uid for cy. The 8 for bo is the highest count that reads.
    withPoint.beaconAttempts = {{bo, 8}, {withPoint.pointUpdate->tokens[1].second, 1}};
    EXPECT_EQ(readBack(withPoint), withPoint);
    SosBatch ended = beacon;
    ended.closure = closureOf(ended);
    // The attempts copied from the beacon batch are replaced, so the map names no job id at all,
    // only the notice's token for bo. Such an entry has to be enough by itself.
    ended.beaconAttempts = {{ended.closure->tokens[0].second, 3}};
    EXPECT_EQ(readBack(ended), ended);
}

TEST(SosBatchTest, RefusesLocationUpdatesAndEndNoticesOfOtherTargets) {
    SosBatch withPoint = batch();
    withPoint.pointUpdate = pointOf(withPoint);
    const std::string group = withPoint.jobs[2].id;
    const std::string bo = withPoint.jobs[0].id;
    // Works on a copy of the valid update, so each row changes one thing and the other rows still
    // start from the unchanged one.
    const auto pointWith = [&](auto change) {
        SosBatchPoint point = *withPoint.pointUpdate;
        change(point);
        return setKey("pointUpdate", point.toJson());
    };
    // An update and an end notice exclude each other, even when both are valid by themselves. An
    // update's tokens may name only contact jobs of this batch, here bo and cy.
    expectRefusals<SosBatch>(
        withPoint.toJson(),
        {
            {"an update with an end notice", setKey("closure", closureOf(withPoint).toJson()), kPointTargets},
            {"an update to the group job",
             pointWith([&](SosBatchPoint& point) { point.tokens.emplace_back(group, std::string(64, 'c')); }),
             kPointTargets},
            {"an update to no job",
             pointWith([&](SosBatchPoint& point) { point.tokens[0].first = tokenNamed("stranger"); }), kPointTargets},
        });

    SosBatch ended = batch();
    ended.closure = closureOf(ended);
    const auto closureWith = [&](auto change) {
        SosBatchClosure closure = *ended.closure;
        change(closure);
        return setKey("closure", closure.toJson());
    };
    // Unlike a location update, an end notice needs a token for every job, the group included:
    // three here. Its public id must be present exactly when the batch has one, and its outcome
    // lists may name only jobs of the batch.
    expectRefusals<SosBatch>(
        ended.toJson(), {
                            {"tokens lacking a job",
                             closureWith([](SosBatchClosure& closure) { closure.tokens.pop_back(); }), kClosureTargets},
                            {"a token of no job", closureWith([](SosBatchClosure& closure) {
                                 // Renaming an entry keeps the count at three, so comparing sizes
                                 // alone would let this pass; the names have to be matched too.
                                 closure.tokens[0].first = tokenNamed("stranger");
                             }),
                             kClosureTargets},
                            {"no public id with the batch's",
                             closureWith([](SosBatchClosure& closure) { closure.publicId.reset(); }), kClosureTargets},
                            {"admitted naming no job",
                             closureWith([](SosBatchClosure& closure) { closure.admitted = {tokenNamed("stranger")}; }),
                             kClosureTargets},
                            {"admitted and unavailable sharing a job", closureWith([&](SosBatchClosure& closure) {
                                 // The id was taken from the other batch above, but both come from
                                 // batch() and so have the same job ids. Each list would be valid
                                 // alone; only the overlap is refused.
                                 closure.admitted = {bo};
                                 closure.unavailable = {bo};
                             }),
                             kClosureTargets},
                        });
    SosBatch privateEnded = contactBatch();
    // closureOf leaves out the public id when the batch has none, so this base is valid and the
    // row below adds the id through the JSON.
    privateEnded.closure = closureOf(privateEnded);
    expectRefusals<SosBatch>(
        privateEnded.toJson(),
        {{"a public id without the batch's",
          setKey("closure", edited(privateEnded.closure->toJson(), setKey("publicId", Value(tokenNamed("p"))))),
          kClosureTargets}});
}

TEST(SosBatchTest, BoundsJobsAndPublicCopies) {
    // No jobs with a public id is a batch (its location is its own then);
    // no jobs and no public id is not.
    const SosBatch publicOnly = batchWithPublicOnly();
    // Reads with empty jobs and references, which shows that a public copy alone is enough content
    // for a batch.
    EXPECT_EQ(readBack(publicOnly), publicOnly);
    // With no job to carry them, the text, location and created time are checked by the batch
    // itself, so faults that give kWork in a batch with jobs give kBatch here. The last text is
    // 1024 times two bytes plus one, 2049 bytes but only 1025 characters, so the limit counts
    // bytes.
    expectRefusals<SosBatch>(publicOnly.toJson(),
                             {{"no public id either", both(eraseKey("publicId"), eraseKey("alias")), kBatch},
                              {"a bad location", setKey("location", Value("here")), kBatch},
                              {"a blank text", setKey("text", Value("\t")), kBatch},
                              {"created not a time", setKey("created", Value("soon")), kBatch},
                              {"an empty author name", setKey("authorName", Value("")), kBatch},
                              {"a public text of 2049 bytes", setKey("text", Value(repeat("é", 1024) + "!")), kBatch}});

    // The same long text is valid without the public copy, up to a JSON size
    // of 12000 bytes.
    SosBatch contacts = contactBatch();
    contacts.text = repeat("é", 1024) + "!";
    // Each job holds its own copy of the text, and a job that differs from its batch is written
    // with a text of its own. Setting them alike keeps the long text the one that is shared and
    // read.
    for (auto& job : contacts.jobs) job.text = contacts.text;
    EXPECT_EQ(readBack(contacts), contacts);
    // Newlines alone are blank text. Escaped they take 2 * 5999 = 11998 bytes, the same as the
    // accepted text below, so size is not the reason for this refusal.
    contacts.text = repeat("\n", 5'999);
    for (auto& job : contacts.jobs) job.text = contacts.text;
    test::expectError<FormatError>([&] { SosBatch::parse(contacts.toJson()); }, kWork);
    // Two plain characters and 5998 escaped newlines make 2 + 11996 = 11998 bytes, and the two
    // quotes bring it to exactly 12000. The two visible characters keep the text from being blank.
    contacts.text = "!!" + repeat("\n", 5'998);
    for (auto& job : contacts.jobs) job.text = contacts.text;
    EXPECT_EQ(readBack(contacts), contacts);

    // A full batch of 1000 jobs reads.
    Value full = contactBatch().toJson();
    mapOf(full).set(Value("jobs"), manyJobs(1000));
    ValueMap references;
    // The references are rebuilt because the old ones name bo and cy, which are gone. Each new job
    // is referred to by its own id, a text of 24 characters and so within the limit of 128.
    for (const auto& job : *member(full, "jobs").list()) references.append(job["id"], job["id"]);
    mapOf(full).set(Value("references"), Value(std::move(references)));
    EXPECT_EQ(SosBatch::parse(full).jobs.size(), 1000u);
}

TEST(SosBatchTest, WritesEveryPartAndReadsItBack) {
    SosBatch ended = batch();
    // The ids are deliberately not in job order: the written list is expected as cy, then bo, so
    // it must keep the order given and not be sorted.
    ended.admitted = {ended.jobs[1].id, ended.jobs[0].id};
    ended.failed = {ended.jobs[2].id};
    ended.publicAdmitted = true;
    ended.closure = closureOf(ended);
    // The two outcome sets name different jobs, bo and the group, because a job in both would be
    // refused on reading.
    ended.closure = ended.closure->copy(
        {.admitted = sos::TextSet{ended.jobs[0].id}, .unavailable = sos::TextSet{ended.jobs[2].id}});
    EXPECT_EQ(readBack(ended), ended);

    SosBatch moving = batch();
    // A location update needs a batch of its own here, as it may not stand beside the end notice
    // of the batch above.
    moving.pointUpdate = pointOf(moving);
    moving.publicFailed = true;
    EXPECT_EQ(readBack(moving), moving);

    const SosBatch beacon = beaconBatch();
    EXPECT_EQ(readBack(beacon), beacon);

    // The keys in their order, jobs without what the batch carries.
    const Value written = ended.toJson();
    // Collected in the order of the map, so the comparison fails on a moved key as well as on a
    // missing or extra one. Parts that are not set, such as the location update and beacon scope,
    // must leave no key.
    std::vector<std::string> keys;
    for (const auto& [key, value] : *written.map()) keys.push_back(*key.text());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "authorName", "created", "publicId", "alias", "location",
                                              "jobs", "references", "admitted", "failed", "publicAdmitted",
                                              "publicFailed", "closure"}));
    // Text, author name, created time and location equal the batch's and are left out of the
    // element; reading fills them in again from the batch.
    EXPECT_EQ(toJsonText(written["jobs"].asList()[0]),
              "{\"id\":\"bo0000000000000000000000\",\"target\":{\"id\":\"bo\",\"name\":\"Bo\"}}");
    EXPECT_EQ(toJsonText(written["admitted"]), "[\"cy0000000000000000000000\",\"bo0000000000000000000000\"]");
    EXPECT_TRUE(beacon.toJson().map()->contains("beaconAttempts"));
    EXPECT_FALSE(batch().toJson().map()->contains("beaconAttempts"));
}

TEST(SosBatchTest, JobsKeepWhatTheirElementsSay) {
    // Keys of a job element win over the batch's; the writer keeps them so
    // the job reads back the same.
    Value value = contactBatch().toJson();
    member(value, "jobs").list()->at(0).map()->set(Value("authorName"), Value("Ana B."));
    // The batch's "failed" is a list of job ids, while this key is a flag of the one job. Setting
    // it leaves the batch's list empty.
    member(value, "jobs").list()->at(1).map()->set(Value("failed"), Value(true));
    const SosBatch read = SosBatch::parse(value);
    EXPECT_EQ(read.jobs[0].authorName, "Ana B.");
    // Only the author name was overridden in this element, so its text and location still come
    // from the batch.
    EXPECT_EQ(read.jobs[0].text, kText);
    EXPECT_EQ(read.jobs[0].location, kHere);
    EXPECT_TRUE(read.jobs[1].failed);
    EXPECT_EQ(readBack(read), read);
}

TEST(SosBatchTest, TokenIsTrueOnlyForTheTokenForm) {
    EXPECT_TRUE(SosBatch::token(Value(tokenNamed("aZ09_-"))));
    // Lengths 23 and 25 miss the form by one on each side. The "=" case has the right length and
    // fails on its character alone. Values that are not text, null among them, must give false and
    // not throw.
    for (const Value& other :
         {Value(std::string(23, 'a')), Value(std::string(25, 'a')), Value(std::string(23, 'a') + "="),
          Value(std::string(23, 'a') + "é"), Value(24), Value(), test::list({Value(tokenNamed("a"))})}) {
        SCOPED_TRACE(other.debugString());
        EXPECT_FALSE(SosBatch::token(other));
    }
}

}  // namespace
}  // namespace ulvox
