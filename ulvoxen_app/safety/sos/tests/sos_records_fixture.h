// The SOS records the tests start from: valid records of each kind, built
// by their writers, and edits of their JSON in place, so a refusal case
// names only what it breaks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox::test::sos_records {

using namespace std::chrono_literals;

// A token: the name padded to 24 characters.
inline std::string tokenNamed(std::string_view name) {
    std::string token(name);
    // A longer name is cut to 24 characters, and names that differ only in trailing zeros give the
    // same token. "bo" becomes "bo" and 22 zeros.
    token.resize(24, '0');
    return token;
}

// The offset counts from 10:00 UTC of a fixed day, not from midnight, so at(2h) is 12:00. Being
// fixed, two calls with the same offset compare equal.
inline ProtocolTime at(std::chrono::microseconds sinceDay = 0us) {
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 29} + 10h + sinceDay;
}

inline const SharedLocation kHere{485'840'000, 22'945'000, 12};
inline const std::string kText = "Fell on the trail, ankle broken";
inline const std::string kAuthor = "Ana";
// The parentheses matter: they give 64 times 'a', while braces would make a string of two
// characters.
inline const std::string kEngineDigest(64, 'a');

// Uses the same text, author, time and location as batch(), which is what lets the writer leave
// them out of each job's JSON.
inline PendingSos job(std::string_view name, PrivateTarget target) {
    return PendingSos{tokenNamed(name), kText, kAuthor, std::move(target), at(), kHere, false};
}

// Every contact is shown as "Bo"; jobs are told apart by the target id, which is the name passed
// in.
inline PendingSos contactJob(std::string_view name) { return job(name, PrivateTarget(std::string(name), "Bo")); }
inline PendingSos groupJob(std::string_view name) { return job(name, PrivateTarget(std::string(name), "Hikers", 3)); }

// A batch to two contacts and a group, with a public copy.
inline SosBatch batch() {
    SosBatch batch;
    batch.id = tokenNamed("batch");
    batch.text = kText;
    batch.authorName = kAuthor;
    batch.created = at();
    batch.location = kHere;
    // The order is relied on: tests index bo, cy and the group as 0, 1 and 2, and drop the group
    // with pop_back.
    batch.jobs = {contactJob("bo"), contactJob("cy"), groupJob("hikers")};
    for (const auto& job : batch.jobs) {
        // A contact job is referred to by its id, a group job by digest, colon and id: 64 + 1 + 24
        // = 89 characters, within the limit of 128.
        batch.references.emplace_back(job.id, job.target.isGroup() ? kEngineDigest + ":" + job.id : job.id);
    }
    batch.publicId = tokenNamed("public");
    batch.alias = "mesh-alias";
    return batch;
}

inline SosBatchClosure closureOf(const SosBatch& batch) {
    SosBatchClosure closure;
    closure.status = AuthorUpdateStatus::resolved;
    closure.text = "Found, all well";
    closure.created = at(2h);
    // Covers every job, the group too, as the reader demands. The token for bo is "endbo" padded
    // with zeros, so it differs from the job's id.
    for (const auto& job : batch.jobs) closure.tokens.emplace_back(job.id, tokenNamed("end" + job.target.id()));
    closure.publicId = batch.publicId ? std::optional(tokenNamed("endpublic")) : std::nullopt;
    return closure;
}

inline SosBatchPoint pointOf(const SosBatch& batch) {
    SosBatchPoint point;
    point.id = tokenNamed("point");
    point.location = SharedLocation(485'850'000, 22'950'000);
    // The location has to be set first, because its uri becomes the second line of the text.
    point.text = kText + "\n" + point.location.uri();
    point.created = at(1h);
    for (const auto& job : batch.jobs) {
        // Groups are skipped, as the reader refuses an update that names a group job. The uid
        // depends on the batch, point and job ids, so it must be built after point.id is set.
        if (!job.target.isGroup())
            point.tokens.emplace_back(job.id, sosPointUid("own-mesh-id", batch.id, point.id, job.id));
    }
    return point;
}

inline BeaconSosScope scopeFor(const std::vector<PendingSos>& jobs) {
    BeaconSosScope scope;
    scope.beaconId = tokenNamed("beacon");
    // Counts up per recipient, so the first grant has revision 0 and the second 1. Recipients are
    // keyed by the target id, not by the job id.
    std::int64_t revision = 0;
    for (const auto& job : jobs) {
        scope.recipients.emplace_back(
            job.target.id(), BeaconSosGrant{std::string(64, 'b'), revision++, tokenNamed("grant" + job.target.id())});
    }
    return scope;
}

// A beacon batch: contacts only, no public copy.
inline SosBatch beaconBatch() {
    SosBatch beacon = batch();
    beacon.jobs.pop_back();
    beacon.references.pop_back();
    beacon.publicId.reset();
    beacon.alias.reset();
    // Must follow the removal of the group job, since the scope has to list exactly the contacts
    // of the jobs that remain.
    beacon.beacon = scopeFor(beacon.jobs);
    beacon.beaconAttempts = {{beacon.jobs[0].id, 2}};
    return beacon;
}

// Edits of a JSON value in place.
using Edit = std::function<void(Value&)>;

inline ValueMap& mapOf(Value& value) { return *value.map(); }
// The key must be present, as the result of find is dereferenced unchecked. The reference points
// into the value, so changes made through it land in place.
inline Value& member(Value& value, std::string_view key) { return *mapOf(value).find(key); }
inline Edit setKey(std::string key, Value entry) {
    return [key = std::move(key), entry = std::move(entry)](Value& value) { mapOf(value).set(Value(key), entry); };
}
inline Edit eraseKey(std::string key) {
    return [key = std::move(key)](Value& value) { mapOf(value).erase(key); };
}
// The edit applied to the value under `key`.
inline Edit inKey(std::string key, Edit edit) {
    return [key = std::move(key), edit = std::move(edit)](Value& value) { edit(member(value, key)); };
}
// The edit applied to element `index` of a list.
inline Edit inElement(std::size_t index, Edit edit) {
    return [index, edit = std::move(edit)](Value& value) { edit((*value.list())[index]); };
}
// The second edit sees what the first one left, and calls nest when a case needs three edits.
inline Edit both(Edit first, Edit second) {
    return [first = std::move(first), second = std::move(second)](Value& value) {
        first(value);
        second(value);
    };
}

// Hands the changed value back, so an altered record can be built inside a table row.
inline Value edited(Value value, const Edit& edit) {
    edit(value);
    return value;
}

}  // namespace ulvox::test::sos_records
