/*
 * Keeps SOS records and hand-overs in memory so that tests can drive a sender service through
 * dispatch, failure, restart and resumption. The service is built over the fixture's records, host
 * and timers, and tests read the outcome from the containers those fakes fill. Records and host
 * outlive the service, so closing it and opening another acts as a restart over the same data. A
 * failure counter is spent one per call, before the call changes any stored state, so a failed
 * call can simply be repeated. Helpers that go through the service need open() to have run first.
 */
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {

QCoro::Task<std::vector<sos::StoredSosRecord>> MemorySosRecords::list(std::string nameSpace) {
    if (failLists > 0) {
        --failLists;
        throw StateError("list failed");
    }
    std::vector<std::pair<std::int64_t, sos::StoredSosRecord>> rows;
    // The map iterates by id, so the write sequence is carried along and sorted on to give oldest
    // write first. Putting b and then a lists b, a; putting b again gives it a newer sequence and
    // lists a, b.
    for (const auto& [id, row] : m_rows[nameSpace]) rows.push_back({row.sequence, {id, row.data}});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<sos::StoredSosRecord> listed;
    for (auto& row : rows) listed.push_back(std::move(row.second));
    co_return listed;
}

QCoro::Task<void> MemorySosRecords::commit(std::string nameSpace,
                                           std::vector<std::pair<std::string, std::string>> upserts,
                                           std::vector<std::string> deletes) {
    if (hold) {
        // The local copy keeps the awaited result alive even if the test resets hold while this
        // commit is suspended. The failure counter is looked at only after the wait, so it can
        // still be set while a commit is held.
        const SharedResult<void> waiting = *hold;
        co_await waiting;
    }
    if (failCommits > 0) {
        --failCommits;
        throw StateError("commit failed");
    }
    ++commits;
    // Deletes run before upserts, so an id named in both ends up stored. Erasing an id that is not
    // there does nothing.
    for (const std::string& id : deletes) m_rows[nameSpace].erase(id);
    for (auto& [id, data] : upserts) put(nameSpace, id, data);
    co_return;
}

QCoro::Task<void> MemorySosRecords::commitGuarded(std::string nameSpace,
                                                  std::vector<std::pair<std::string, std::string>> upserts,
                                                  std::vector<std::string> deletes, AdmissionCheck check) {
    // The check is asked once before anything is written and again after the commit, because
    // admission can be withdrawn while the commit is held.
    if (!check()) throw FeatureAdmissionCancelled();
    auto saved = m_rows;
    auto committing = commit(nameSpace, std::move(upserts), std::move(deletes));
    co_await committing;
    if (!check()) {
        // Restores the rows of all namespaces as they were before the commit. The commits counter
        // and m_sequence are not rolled back, so later writes still sort after the restored rows.
        m_rows = std::move(saved);
        throw FeatureAdmissionCancelled();
    }
}

void MemorySosRecords::put(const std::string& nameSpace, const std::string& id, const std::string& data) {
    // An overwrite takes a new sequence too, which moves the record to the end of the listing.
    m_rows[nameSpace][id] = Row{data, ++m_sequence};
}

std::optional<std::string> MemorySosRecords::get(const std::string& nameSpace, const std::string& id) const {
    // Uses find, since operator[] would create the namespace and cannot be called from a const
    // method.
    const auto space = m_rows.find(nameSpace);
    if (space == m_rows.end()) return std::nullopt;
    const auto row = space->second.find(id);
    if (row == space->second.end()) return std::nullopt;
    return row->second.data;
}

std::size_t MemorySosRecords::count(const std::string& nameSpace) const {
    const auto space = m_rows.find(nameSpace);
    return space == m_rows.end() ? 0 : space->second.size();
}

std::string FakeSosHost::newToken() {
    std::string token = "tok" + std::to_string(++tokens);
    // Pads to a fixed 24 characters, so the first token is tok1 followed by twenty A's. The
    // counter is at most ten digits long and is never cut off, which keeps tokens distinct.
    token.resize(24, 'A');
    return token;
}

std::vector<PrivateTarget> FakeSosHost::knownContacts() const { return contacts; }

std::optional<sos::SosGroupView> FakeSosHost::group(const std::string& id) const {
    const auto found = groupsById.find(id);
    if (found == groupsById.end()) return std::nullopt;
    return found->second.view;
}

std::vector<sos::SosGroupView> FakeSosHost::groups() const {
    std::vector<sos::SosGroupView> views;
    // Follows the order in which groups were added rather than id order. Each id in groupOrder
    // must have an entry in groupsById, or at() throws.
    for (const std::string& id : groupOrder) views.push_back(groupsById.at(id).view);
    return views;
}

bool FakeSosHost::groupHoldsPost(const std::string& groupId, const std::string& postId) const {
    const auto found = groupsById.find(groupId);
    return found != groupsById.end() && found->second.posts.contains(postId);
}

QCoro::Task<void> FakeSosHost::sendBeaconSos(Message message, SharedResult<void> cancelled, AdmissionCheck current,
                                             ProtocolTime expiresAt, std::string) {
    // An expiry equal to the clock already counts as expired.
    if (!admits(current) || !(expiresAt > clock)) throw MessageAdmissionCancelled();
    if (holdBeaconSends) {
        ++beaconSendsWaiting;
        // A held send never delivers: it waits for its cancellation and then throws. The counter
        // lets a test see that the send has reached this point.
        co_await cancelled;
        --beaconSendsWaiting;
        throw MessageAdmissionCancelled();
    }
    beaconSent.push_back(std::move(message));
}

QCoro::Task<void> FakeSosHost::queueControl(sos::SosControlMessage control) {
    if (failQueues > 0) {
        --failQueues;
        throw StateError("queue failed");
    }
    // Admission is asked before the duplicate check, so a repeat of a stored message can still be
    // refused.
    if (askAdmission && control.canAdmit && !control.canAdmit()) throw StateError("admission refused");
    Message stored = control.message;
    stored.status = MessageStatus::pending;
    // A repeated unique id succeeds without a second entry, so queued holds one control per
    // message. The pending status is set on the history copy only.
    if (history.contains(stored.uniqueId)) co_return;
    history[stored.uniqueId] = stored;
    queued.push_back(std::move(control));
}

QCoro::Task<void> FakeSosHost::recordActivity(std::string contactId, ProtocolTime at) {
    activity.emplace_back(std::move(contactId), at);
    co_return;
}

QCoro::Task<void> FakeSosHost::postGroup(sos::SosGroupPost post) {
    if (failPosts > 0) {
        --failPosts;
        throw StateError("post failed");
    }
    // The engine stores a post under its token, so a repeat is the same post.
    const std::string token = post.sosToken ? *post.sosToken : post.sosUpdateToken.value_or(std::string());
    // Posts match on group and token together, so one token may be used in two groups. Posts with
    // neither token compare as empty strings, so a second one in the same group is dropped.
    for (const sos::SosGroupPost& earlier : posts) {
        const std::string was = earlier.sosToken ? *earlier.sosToken : earlier.sosUpdateToken.value_or(std::string());
        if (earlier.groupId == post.groupId && was == token) co_return;
    }
    // Builds the post id as digest, colon, token, the same form makeBatch gives a group reference,
    // so groupHoldsPost can find it. Updates are not entered here.
    if (post.sosToken) groupsById[post.groupId].posts.insert(groupSigningDigest() + ":" + *post.sosToken);
    posts.push_back(std::move(post));
}

QCoro::Task<void> FakeSosHost::publishSos(sos::SosPublicCopy copy) {
    // From here on holdsOwnAreaPost answers true for this id. It is inserted first because the
    // next line moves the copy away.
    areaPosts.insert(copy.publicId);
    published.push_back(std::move(copy));
    co_return;
}

QCoro::Task<void> FakeSosHost::publishAreaUpdate(std::string postId, std::string, AuthorUpdateStatus, std::string) {
    areaUpdates.push_back(std::move(postId));
    co_return;
}

QCoro::Task<std::optional<Message>> FakeSosHost::readPrivateMessage(std::string uniqueId) {
    const auto found = history.find(uniqueId);
    if (found == history.end()) co_return std::nullopt;
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    co_return std::optional<Message>(found->second);
}

void FakeSosHost::addContact(const std::string& id, bool isVerified) {
    // Adding the same id twice lists the contact twice, while the sets below hold it once.
    contacts.emplace_back(id, "Name " + id);
    consented.insert(id);
    authorized.insert(id);
    if (isVerified) verified.insert(id);
}

void FakeSosHost::addGroup(const std::string& id, std::int64_t epoch, std::size_t others) {
    FakeGroup entry;
    entry.view.id = id;
    entry.view.name = "Group " + id;
    entry.view.epoch = epoch;
    // Sets every condition in the view that a test may later switch off one by one through
    // groupsById.
    entry.view.permitted = entry.view.accepted = entry.view.selfJoined = entry.view.selfInRoster = true;
    entry.view.otherJoined = entry.view.otherUnblockedJoined = others;
    groupsById[id] = entry;
    groupOrder.push_back(id);
}

void SosSenderTest::TearDown() {
    // The service goes first, because closing it still runs tasks and it was built over timers
    // that the base fixture may take down.
    close();
    AsyncTest::TearDown();
}

sos::SosSenderService& SosSenderTest::open() {
    // Replaces a service that is still open without running its onClose, which is why reopen()
    // closes first.
    service = std::make_unique<sos::SosSenderService>(host, records, timers);
    service->onInit();
    settle();
    return *service;
}

void SosSenderTest::close() {
    if (!service) return;
    run(service->onClose());
    service.reset();
    settle();
}

sos::SosSenderService& SosSenderTest::reopen() {
    close();
    return open();
}

sos::SosDispatchRequest SosSenderTest::request(std::vector<PrivateTarget> targets, bool nearby,
                                               std::string text) const {
    sos::SosDispatchRequest made;
    made.targets = std::move(targets);
    made.nearby = nearby;
    made.text = std::move(text);
    return made;
}

SosBatch SosSenderTest::dispatch(std::vector<PrivateTarget> targets, bool nearby) {
    // The batch is what dispatch returned, before the remaining work settles; use storedBatch() to
    // see later progress.
    SosBatch batch = run(service->dispatch(request(std::move(targets), nearby)));
    settle();
    return batch;
}

void SosSenderTest::resume() {
    run(awaitResult(service->resume()));
    settle();
}

void SosSenderTest::plantBatch(const SosBatch& batch, const std::string& owner) {
    // Writes straight into the store, so hold, failCommits and the commits count do not apply. The
    // default owner equals the host's publicId, while plantWork defaults to its device id.
    records.put(sos::kBatchNamespace, batch.id,
                toJsonText(Value(ValueMap{{Value("owner"), Value(owner)}, {Value("batch"), batch.toJson()}})));
}

void SosSenderTest::plantWork(const PendingSos& item, const std::string& owner) {
    records.put(sos::kPendingNamespace, item.id,
                toJsonText(Value(ValueMap{{Value("owner"), Value(owner)}, {Value("work"), item.toJson()}})));
}

PendingSos SosSenderTest::work(const std::string& id, PrivateTarget target, ProtocolTime created) const {
    return PendingSos{id, "SOS\nhelp", "Ada", std::move(target), created, std::nullopt};
}

std::optional<SosBatch> SosSenderTest::storedBatch(const std::string& id) const {
    const auto text = records.get(sos::kBatchNamespace, id);
    if (!text) return std::nullopt;
    return SosBatch::parse(parseJson(*text).asMap().get("batch"));
}

SosBatch SosSenderTest::makeBatch(std::vector<PrivateTarget> targets, ProtocolTime created, bool nearby) {
    SosBatch batch;
    batch.id = host.newToken();
    batch.text = "SOS\nhelp";
    batch.authorName = "Ada";
    batch.created = created;
    for (PrivateTarget& target : targets) {
        const std::string id = host.newToken();
        // A group job is referenced by digest, colon and id, a contact job by the bare id. This
        // must be worked out before the next line moves the target away.
        const std::string reference = target.isGroup() ? host.groupSigningDigest() + ":" + id : id;
        batch.jobs.push_back(PendingSos{id, batch.text, batch.authorName, std::move(target), created, std::nullopt});
        batch.references.emplace_back(id, reference);
    }
    if (nearby) {
        batch.publicId = host.newToken();
        batch.alias = "alias";
    }
    // The round trip through JSON returns the batch as a reload would read it, and runs it through
    // the same parsing as stored records.
    return SosBatch::parse(batch.toJson());
}

}  // namespace ulvox::test
