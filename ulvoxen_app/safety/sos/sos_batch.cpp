/*
 * Turns an SOS batch into its stored value and back, and maps automatic audiences to their stored
 * names. Writing leaves out of a job what equals the batch's own text, author name, time or
 * location, and reading fills those gaps from the batch before the job is parsed. Reading checks
 * the batch's fields first and then how beacon scope, location update and end notice fit the jobs,
 * so the later steps can rely on distinct job ids and targets. A refused value throws, so no
 * half-read batch reaches a caller.
 */
#include "ulvoxen_app/safety/sos/sos_batch.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// In the order of SosAutomaticAudience, because both lookups below use the enum value as index: 0
// is contacts, 1 is verifiedContacts. Reordering one side alone would give stored names another
// meaning.
constexpr std::array<std::string_view, 2> kAudienceNames{"contacts", "verifiedContacts"};
// These are the fields jobElement leaves out when they equal the batch's, and the two must stay in
// step, or a job loses a field on its way back. The key failed must not join them: in a batch it
// holds a list of job ids, in a job a plain true.
constexpr std::array<std::string_view, 4> kCarriedKeys{"text", "authorName", "created", "location"};

// The job element completed with what the batch carries (the element's own
// keys win).
Value completedJob(const Value& element, const ValueMap& batch) {
    ValueMap job = element.asMap();
    for (const auto key : kCarriedKeys) {
        if (job.contains(key)) continue;
        // A field missing from both stays missing, and PendingSos::parse judges the job without
        // it.
        if (const auto* carried = batch.find(key)) job.append(Value(key), *carried);
    }
    return Value(std::move(job));
}

// {"id", "target"} and whatever of the job differs from what the batch
// carries, so the element reads back as the same job.
Value jobElement(const PendingSos& job, const SosBatch& batch) {
    // A job that matches the batch and has not failed shrinks to these two keys; one whose text
    // alone differs gains just text.
    ValueMap map{{Value("id"), Value(job.id)}, {Value("target"), job.target.toJson()}};
    if (job.text != batch.text) map.append(Value("text"), Value(job.text));
    if (job.authorName != batch.authorName) map.append(Value("authorName"), Value(job.authorName));
    if (job.created != batch.created) map.append(Value("created"), sos::writeTime(job.created));
    if (job.location && job.location != batch.location) map.append(Value("location"), job.location->toJson());
    if (job.failed) map.append(Value("failed"), Value(true));
    return Value(std::move(map));
}

}  // namespace

std::string_view sosAutomaticAudienceName(SosAutomaticAudience audience) {
    // An enum value outside the names makes at throw std::out_of_range instead of reading past the
    // array.
    return kAudienceNames.at(static_cast<std::size_t>(audience));
}

// The match is exact. An unknown name gives nullopt, which parse refuses, so it cannot pass for a
// batch without an audience.
std::optional<SosAutomaticAudience> sosAutomaticAudienceFromName(std::string_view name) {
    for (std::size_t index = 0; index < kAudienceNames.size(); ++index) {
        if (kAudienceNames[index] == name) return static_cast<SosAutomaticAudience>(index);
    }
    return std::nullopt;
}

bool SosBatch::token(const Value& value) { return sos::isTokenValue(value); }

// Optional parts are written only when set, and parse takes their absence as unset. Nothing is
// checked here: a batch that breaks the rules is written all the same and refused when it is read
// back.
Value SosBatch::toJson() const {
    ValueMap map{{Value("id"), Value(id)},
                 {Value("text"), Value(text)},
                 {Value("authorName"), Value(authorName)},
                 {Value("created"), sos::writeTime(created)}};
    if (publicId) map.append(Value("publicId"), Value(*publicId));
    if (alias) map.append(Value("alias"), Value(*alias));
    if (location) map.append(Value("location"), location->toJson());
    ValueList jobList;
    jobList.reserve(jobs.size());
    for (const auto& job : jobs) jobList.push_back(jobElement(job, *this));
    map.append(Value("jobs"), Value(std::move(jobList)));
    map.append(Value("references"), sos::writeTextMap(references));
    map.append(Value("admitted"), sos::writeTextSet(admitted));
    map.append(Value("failed"), sos::writeTextSet(failed));
    map.append(Value("publicAdmitted"), Value(publicAdmitted));
    map.append(Value("publicFailed"), Value(publicFailed));
    if (closure) map.append(Value("closure"), closure->toJson());
    if (pointUpdate) map.append(Value("pointUpdate"), pointUpdate->toJson());
    if (beacon) map.append(Value("beacon"), beacon->toJson());
    if (automaticAudience) map.append(Value("automaticAudience"), Value(sosAutomaticAudienceName(*automaticAudience)));
    if (!beaconAttempts.empty()) {
        ValueMap attempts;
        attempts.reserve(beaconAttempts.size());
        for (const auto& [key, count] : beaconAttempts) attempts.append(Value(key), Value(count));
        map.append(Value("beaconAttempts"), Value(std::move(attempts)));
    }
    return Value(std::move(map));
}

// The first step that fails throws, so when several things are wrong the order of the steps
// decides which error the caller sees; a bad audience, for instance, is reported before a bad
// batch id.
SosBatch SosBatch::parse(const Value& value) {
    const auto& map = value.asMap();
    SosBatch batch;

    // 1. The jobs, each completed with what the batch carries, and the
    // collections' kinds. More jobs than a batch may hold are refused
    // before any is read, so a hostile record costs no more than a full one.
    const auto& jobList = map.get("jobs").asList();
    if (jobList.size() > kMaxJobs) throw FormatError(kInvalid);
    batch.jobs.reserve(jobList.size());
    for (const auto& element : jobList) batch.jobs.push_back(PendingSos::parse(completedJob(element, map)));
    batch.references = sos::readTextMap(map.get("references"), kInvalid);
    batch.admitted = sos::readTextSet(map.get("admitted"));
    batch.failed = sos::readTextSet(map.get("failed"));
    const bool anyGroupJob =
        std::any_of(batch.jobs.begin(), batch.jobs.end(), [](const PendingSos& job) { return job.target.isGroup(); });

    // 2. The automatic audience.
    if (const auto* audience = map.find("automaticAudience")) {
        const auto* name = audience->text();
        // A value that is no text and an unknown name both leave the audience unset, so the test
        // below refuses them alike.
        if (name != nullptr) batch.automaticAudience = sosAutomaticAudienceFromName(*name);
        if (!batch.automaticAudience || map.contains("publicId") || map.contains("beacon") ||
            map.contains("location") || anyGroupJob)
            throw FormatError(kInvalidAutomaticAudience);
    }

    // 3. The batch's own fields.
    batch.id = sos::requiredText(map, "id");
    batch.text = sos::requiredText(map, "text");
    batch.authorName = sos::requiredText(map, "authorName");
    const auto created = sos::readTime(sos::requiredText(map, "created"));
    const auto* publicId = map.find("publicId");
    const auto* alias = map.find("alias");
    // The results gather in valid instead of throwing one by one, so created may be empty until
    // valid has been tested. A batch without jobs passes only with a public copy, whose text must
    // also keep to a limit in plain bytes.
    bool valid = isToken(batch.id) && created.has_value() && (!batch.jobs.empty() || publicId != nullptr) &&
                 sos::hasContent(batch.text) && sos::jsonTextSize(batch.text) <= sos::kMaxTextJsonSize &&
                 (publicId == nullptr || batch.text.size() <= sos::kMaxShortTextBytes) &&
                 sos::lengthWithin(batch.authorName, 1, sos::kMaxNameLength);
    batch.location = sos::readLocation(map, "location", valid);
    // Public id and alias come as a pair; either one alone makes the batch invalid.
    if (publicId != nullptr) {
        const auto* aliasText = alias == nullptr ? nullptr : alias->text();
        valid = valid && sos::isTokenValue(*publicId) && aliasText != nullptr &&
                sos::lengthWithin(*aliasText, 1, kMaxAliasLength);
        if (valid) {
            batch.publicId = *publicId->text();
            batch.alias = *aliasText;
        }
    } else if (alias != nullptr) {
        valid = false;
    }
    sos::TextSet jobIds;
    jobIds.reserve(batch.jobs.size());
    std::unordered_set<std::string> seenIds;
    std::unordered_set<std::string> seenKeys;
    for (const auto& job : batch.jobs) {
        // A failed insert means a repeat. Two jobs for contact:a are refused even when their ids
        // differ.
        if (!seenIds.insert(job.id).second || !seenKeys.insert(job.target.key()).second) valid = false;
        jobIds.push_back(job.id);
    }
    // There must be as many references as jobs, each under a job's id. With jobs j1 and j2,
    // admitted {j1} and failed {j2} pass, j1 in both is refused, and a job in neither is still
    // waiting.
    valid =
        valid && batch.references.size() == jobIds.size() && sos::within(sos::keysOf(batch.references), jobIds) &&
        std::all_of(batch.references.begin(), batch.references.end(),
                    [](const auto& entry) { return sos::lengthWithin(entry.second, 1, sos::kMaxReferenceLength); }) &&
        sos::within(batch.admitted, jobIds) && sos::within(batch.failed, jobIds) &&
        !sos::sharesAny(batch.admitted, batch.failed);
    const auto& publicAdmitted = map.get("publicAdmitted");
    const auto& publicFailed = map.get("publicFailed");
    // Must come before created is dereferenced below.
    if (!valid || !publicAdmitted.isBool() || !publicFailed.isBool()) throw FormatError(kInvalid);
    batch.created = *created;
    batch.publicAdmitted = publicAdmitted.isTrue();
    batch.publicFailed = publicFailed.isTrue();

    // 4. The end notice, the location update and the beacon scope.
    if (const auto* closure = map.find("closure")) batch.closure = SosBatchClosure::parse(*closure);
    if (const auto* point = map.find("pointUpdate")) batch.pointUpdate = SosBatchPoint::parse(*point);
    if (const auto* beacon = map.find("beacon")) batch.beacon = BeaconSosScope::parse(*beacon);
    if (const auto* attempts = map.find("beaconAttempts")) {
        const auto& entries = attempts->asMap();
        batch.beaconAttempts.reserve(entries.size());
        std::unordered_set<std::string_view> seen;
        for (const auto& [key, count] : entries) {
            const auto& keyText = key.asText();
            // A repeated key would leave two counts for one piece of work.
            if (!seen.insert(keyText).second) throw FormatError(kInvalidBeacon);
            batch.beaconAttempts.emplace_back(keyText, count.asInteger());
        }
    }

    // 5. The beacon scope.
    if (!batch.beacon) {
        if (!batch.beaconAttempts.empty()) throw FormatError(kInvalidBeacon);
    } else {
        const auto& scope = *batch.beacon;
        // Holds views into batch.beacon, which must not change while the set is in use.
        std::unordered_set<std::string_view> recipients;
        for (const auto& entry : scope.recipients) recipients.insert(entry.first);
        const bool jobsFit = std::all_of(batch.jobs.begin(), batch.jobs.end(), [&](const PendingSos& job) {
            return !job.target.isGroup() && recipients.contains(job.target.id());
        });
        // Views again, into seenIds and the tokens held by the batch. Of each token pair the
        // second part is the work key; the first is just the job id, which is already in the set.
        std::unordered_set<std::string_view> workKeys(seenIds.begin(), seenIds.end());
        if (batch.pointUpdate) {
            for (const auto& entry : batch.pointUpdate->tokens) workKeys.insert(entry.second);
        }
        if (batch.closure) {
            for (const auto& entry : batch.closure->tokens) workKeys.insert(entry.second);
        }
        const bool attemptsFit =
            std::all_of(batch.beaconAttempts.begin(), batch.beaconAttempts.end(), [&](const auto& attempt) {
                // Counts of 1 and 8 pass, 0 and 9 do not; work that was never tried has no entry.
                return attempt.second >= 1 && attempt.second <= kMaxBeaconAttempts && workKeys.contains(attempt.first);
            });
        // The jobs' targets are distinct by now, so if every job's contact is a recipient and the
        // counts are equal, the two match one to one. Jobs for a and b with recipients a, b and c
        // fail on 3 against 2. As a public copy is ruled out, a beacon batch has at least one job.
        if (batch.publicId || !jobsFit || scope.recipients.size() != batch.jobs.size() || !attemptsFit)
            throw FormatError(kInvalidBeacon);
    }

    // 6. The location update goes to contact jobs of a batch not ended.
    if (batch.pointUpdate) {
        std::unordered_set<std::string_view> contactJobs;
        for (const auto& job : batch.jobs) {
            if (!job.target.isGroup()) contactJobs.insert(job.id);
        }
        const auto& tokens = batch.pointUpdate->tokens;
        const bool toContacts = std::all_of(tokens.begin(), tokens.end(),
                                            [&](const auto& entry) { return contactJobs.contains(entry.first); });
        // The update may cover only some of the contact jobs. It cannot stand beside an end
        // notice, so code that ends a batch has to drop the update, or the stored batch will not
        // read back.
        if (batch.closure || !toContacts) throw FormatError(kInvalidPointTargets);
    }

    // 7. The end notice covers exactly the jobs.
    if (batch.closure) {
        const auto& closure = *batch.closure;
        // A batch with only a public copy has no jobs, so its end notice has no tokens but does
        // have a public id. A job may be admitted or unavailable or neither yet, but not both.
        if (closure.tokens.size() != jobIds.size() || !sos::within(sos::keysOf(closure.tokens), jobIds) ||
            closure.publicId.has_value() != batch.publicId.has_value() || !sos::within(closure.admitted, jobIds) ||
            !sos::within(closure.unavailable, jobIds) || sos::sharesAny(closure.admitted, closure.unavailable))
            throw FormatError(kInvalidClosureTargets);
    }
    return batch;
}

}  // namespace ulvox
