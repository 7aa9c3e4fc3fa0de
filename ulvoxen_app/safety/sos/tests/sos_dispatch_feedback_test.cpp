// Whether a batch's home notice shows it as unsettled, over the states of
// its jobs, its public copy and its end notice.
#include <gtest/gtest.h>

#include "ulvoxen_app/safety/sos/sos_batch.h"
#include "ulvoxen_app/safety/sos/sos_dispatch_feedback.h"
#include "ulvoxen_app/safety/sos/tests/sos_records_fixture.h"

namespace ulvox {
namespace {

using namespace test::sos_records;

// Every job admitted, the public copy published.
SosBatch settled() {
    SosBatch settled = batch();
    // Admitting in job order matters to the cases below: erasing the first entry takes out bo, and
    // pop_back takes out the group job.
    for (const auto& job : settled.jobs) settled.admitted.push_back(job.id);
    settled.publicAdmitted = true;
    return settled;
}

TEST(SosDispatchFeedbackTest, UnsettledByJobsPublicCopyAndEndNotice) {
    // The lambdas in the table capture this by reference, so it must live as long as the table
    // does.
    const std::string bo = batch().jobs[0].id;
    struct Case {
        const char* name;
        std::function<void(SosBatch&)> change;
        bool unsettled;
    };
    // An admitted job is taken out before it is put in failed, since a batch naming it in both
    // does not read. An unset publicAdmitted counts only while there is a public id: the same
    // false is settled without one and unsettled with one. An end notice with nothing admitted yet
    // leaves the batch settled; only an unavailable part of it does not.
    const std::vector<Case> cases = {
        {"settled", [](SosBatch&) {}, false},
        {"without public copy", [](SosBatch& b) { b.publicId.reset(), b.alias.reset(), b.publicAdmitted = false; },
         false},
        {"a failed job", [&](SosBatch& b) { b.admitted.erase(b.admitted.begin()), b.failed = {bo}; }, true},
        {"a job marked failed", [](SosBatch& b) { b.jobs[1].failed = true; }, true},
        {"a job not admitted", [](SosBatch& b) { b.admitted.pop_back(); }, true},
        {"the public copy pending", [](SosBatch& b) { b.publicAdmitted = false; }, true},
        {"the public copy failed", [](SosBatch& b) { b.publicAdmitted = false, b.publicFailed = true; }, true},
        {"an end notice still pending", [](SosBatch& b) { b.closure = closureOf(b); }, false},
        {"an end notice with an unavailable job",
         [&](SosBatch& b) { b.closure = closureOf(b).copy({.unavailable = sos::TextSet{bo}}); }, true},
        {"an end notice whose public update is unavailable",
         [](SosBatch& b) { b.closure = closureOf(b).copy({.publicUnavailable = true}); }, true},
        {"a failed job and an end notice",
         [&](SosBatch& b) { b.admitted.erase(b.admitted.begin()), b.failed = {bo}, b.closure = closureOf(b); }, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Built anew for each case, so no change carries over into the next one.
        SosBatch changed = settled();
        testCase.change(changed);
        // Makes sure the case is a batch that could really be read. As an ASSERT it ends the whole
        // test on failure, so the cases after it do not run.
        ASSERT_NO_THROW(SosBatch::parse(changed.toJson()));
        const SosDispatchFeedback feedback = batchFeedback(changed);
        EXPECT_EQ(feedback.unsettled, testCase.unsettled);
        // Whatever the state, the feedback must pass on the batch's own jobs, ids and created time
        // unchanged.
        EXPECT_EQ(feedback.jobs, changed.jobs);
        EXPECT_EQ(feedback.batchId, changed.id);
        EXPECT_EQ(feedback.publicId, changed.publicId);
        EXPECT_EQ(feedback.created, changed.created);
    }
}

}  // namespace
}  // namespace ulvox
