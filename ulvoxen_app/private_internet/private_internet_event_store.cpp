/*
 * Remembers, per account, which wrapped events were published and which parcels were taken in, as
 * JSON records in the feature store. outgoing() stores an event under a "publish:" id before
 * handing it out, and recordDeposit() later marks it. For incoming parcels, stage() writes a
 * "seen:" and a "receive:" record, and finish() turns the "seen:" one to finished. Records carry
 * an expiry in seconds, by which discardExpired() removes them.
 */
#include "ulvoxen_app/private_internet/private_internet_event_store.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::private_internet {

namespace {

// An empty check is refused just like one that answers false.
void check(const transport::PrivateInternetCheck& current) {
    if (!current || !current()) throw FeatureAdmissionCancelled();
}

// `data` must hold a map, or map() gives nothing to search; readRecord() lets only maps through.
// The pointer leads into `data` and is good only as long as that lives.
const Value* field(const Value& data, const char* key) { return data.map()->find(key); }

// Ties a record to a pair of proposals, not just to a contact, so that matches() can tell it from
// one made under an earlier route.
std::string pairData(const transport::PrivateInternetRoute& route, std::int64_t expires) {
    ValueMap data;
    data.append("local", route.own.id);
    data.append("remote", route.peer.id);
    data.append("expires", expires);
    data.append("finished", false);
    return toJsonText(Value(std::move(data)));
}

}  // namespace

PrivateInternetEventStore::PrivateInternetEventStore(FeatureStore& store, ProtocolClockFunction clock,
                                                     std::string account, std::size_t maximumContent)
    : m_store(store),
      m_clock(std::move(clock)),
      m_nameSpace(kEventsNamespacePrefix + account),
      m_maximumContent(maximumContent) {}

std::int64_t PrivateInternetEventStore::nowSeconds() const { return epochSeconds(m_clock()); }

// A missing record, broken JSON and JSON that isn't a map all come back as nullopt, so callers
// can't tell them apart.
QCoro::Task<std::optional<Value>> PrivateInternetEventStore::readRecord(std::string id) {
    auto reading = m_store.read(m_nameSpace, std::move(id));
    const std::optional<std::string> text = co_await reading;
    if (!text) co_return std::nullopt;
    try {
        Value value = parseJson(*text);
        if (!value.isMap()) co_return std::nullopt;
        co_return value;
    } catch (const FormatError&) {
        co_return std::nullopt;
    }
}

bool PrivateInternetEventStore::matches(const Value& data, const transport::PrivateInternetRoute& route) const {
    const Value* local = field(data, "local");
    const Value* remote = field(data, "remote");
    return local && remote && local->text() && remote->text() && *local->text() == route.own.id &&
           *remote->text() == route.peer.id;
}

// The expiry second itself is already too late: with expires 100, a record is live at 99 and
// expired at 100. discardExpired() draws the same line.
bool PrivateInternetEventStore::unexpired(const Value& data) const {
    const Value* expires = field(data, "expires");
    return expires && expires->integer() && nowSeconds() < *expires->integer();
}

// The wrap must be addressed to the peer's receiving key and carry exactly the expiry asked for,
// so the stored expiry and the event's own can't differ.
bool PrivateInternetEventStore::addressed(const NostrEvent& event, const transport::PrivateInternetRoute& route,
                                          std::int64_t expires) const {
    const std::optional<NostrWrapAddress> address = NostrGiftWrap::address(event);
    return address && address->recipient == route.peer.receivingKey && address->expiration == expires;
}

// Returns the same event for the same contact and key on each retry: `build` runs only when no
// readable record exists. The flag in the result tells whether that event was already deposited.
QCoro::Task<transport::PrivateInternetOutgoing> PrivateInternetEventStore::outgoing(
    transport::PrivateInternetCheck current, std::int64_t expires, Prepare build, std::string key,
    transport::PrivateInternetRouteRef route) {
    if (!route) throw FeatureAdmissionCancelled();
    const std::string id = "publish:" + route->contactKey + ":" + key;
    // The whole read, build and commit runs through m_publications, which close() drains.
    auto running = m_publications.run([this, current, expires, build, id,
                                       route]() -> QCoro::Task<transport::PrivateInternetOutgoing> {
        check(current);
        auto reading = readRecord(id);
        const std::optional<Value> stored = co_await reading;
        // `current` is asked again after the waits, because the route can end while the store or
        // `build` is busy.
        check(current);
        if (!stored) {
            auto building = build();
            NostrEvent event = co_await building;
            check(current);
            // Tested before the commit, so a wrongly addressed event is never stored and later
            // repeated.
            if (!addressed(event, *route, expires)) throw FormatError(kWrongPublicationAddress);
            ValueMap data;
            data.append("local", route->own.id);
            data.append("remote", route->peer.id);
            data.append("expires", expires);
            data.append("event", event.toJson());
            auto committing = m_store.commitVerified(m_nameSpace, id, toJsonText(Value(std::move(data))), current);
            co_await committing;
            // If the check lapses here the call fails although the record is stored; a later call
            // then finds that event and doesn't build another.
            check(current);
            co_return transport::PrivateInternetOutgoing{false, std::move(event)};
        }
        const Value* eventValue = field(*stored, "event");
        if (eventValue == nullptr) throw FormatError(kInvalidNostrWrap);
        NostrEvent event = NostrEvent::fromJson(*eventValue, kGiftWrapKind, m_maximumContent, 2, true);
        const Value* storedExpires = field(*stored, "expires");
        // A stored event is never rebuilt to fit. If it was stored with expires 500 and the caller
        // now asks for 600, or the route's ids have changed, the call is refused.
        if (!matches(*stored, *route) || !storedExpires || storedExpires->integer() == nullptr ||
            *storedExpires->integer() != expires || !addressed(event, *route, expires)) {
            throw FeatureAdmissionCancelled();
        }
        // The field is absent until recordDeposit() adds it, which counts as not deposited.
        const Value* deposited = field(*stored, "deposited");
        co_return transport::PrivateInternetOutgoing{deposited && deposited->isTrue(), std::move(event)};
    });
    co_return co_await running;
}

QCoro::Task<void> PrivateInternetEventStore::recordDeposit(transport::PrivateInternetRouteRef route, std::string key,
                                                           NostrEvent event, transport::PrivateInternetCheck current) {
    check(current);
    if (!route) throw FeatureAdmissionCancelled();
    const std::string id = "publish:" + route->contactKey + ":" + key;
    auto reading = readRecord(id);
    std::optional<Value> stored = co_await reading;
    check(current);
    const Value* eventValue = stored ? field(*stored, "event") : nullptr;
    const Value* storedId = eventValue && eventValue->map() ? eventValue->map()->find("id") : nullptr;
    // Only the very event that was stored can be marked: route, expiry and event id must all fit,
    // so a late report about another event is refused.
    if (!stored || !matches(*stored, *route) || !unexpired(*stored) || !storedId || !storedId->text() ||
        *storedId->text() != event.id()) {
        throw FeatureAdmissionCancelled();
    }
    // The whole map is copied and one field set, so the event and the route ids stay in the
    // record.
    ValueMap data = *stored->map();
    data.set("deposited", true);
    auto committing = m_store.commitVerified(m_nameSpace, id, toJsonText(Value(std::move(data))), current);
    co_await committing;
}

// Looks for the id that outgoing() forms from a key starting with "text:". Key "text:42" is stored
// under "publish:", the contact key and ":text:42", which uniqueId "42" finds here.
QCoro::Task<bool> PrivateInternetEventStore::publishedMessage(transport::PrivateInternetRouteRef route,
                                                              std::string uniqueId) {
    if (!route) co_return false;
    auto reading = readRecord("publish:" + route->contactKey + ":text:" + uniqueId);
    const std::optional<Value> stored = co_await reading;
    co_return stored && matches(*stored, *route) && unexpired(*stored);
}

QCoro::Task<std::optional<std::int64_t>> PrivateInternetEventStore::receivedExpiration(
    transport::PrivateInternetRouteRef route, std::string uniqueId) {
    if (!route) co_return std::nullopt;
    auto reading = readRecord("receive:" + route->contactKey + ":" + uniqueId);
    const std::optional<Value> stored = co_await reading;
    if (!stored || !matches(*stored, *route) || !unexpired(*stored)) co_return std::nullopt;
    // Needs no null test, since unexpired() has just shown that the field is there and is an
    // integer.
    co_return *field(*stored, "expires")->integer();
}

// Shared by stage() and stageIn(); it neither opens nor commits a transaction, so the caller
// decides what the two records are saved with.
void PrivateInternetEventStore::stageInJob(SqlDatabase& database, const std::string& nameSpace,
                                           const std::string& contact, const std::string& local,
                                           const std::string& remote, const std::string& eventId,
                                           const std::string& uniqueId, std::int64_t expires, std::int64_t updated) {
    transport::PrivateInternetRoute route;
    route.own.id = local;
    route.peer.id = remote;
    const std::string data = pairData(route, expires);
    for (const std::string& id : {"seen:" + eventId, "receive:" + contact + ":" + uniqueId}) {
        // Existing records are left alone, so a parcel that comes again can't set a finished
        // "seen:" record back to unfinished or change the first expiry.
        if (!FeatureStore::readInJob(database, nameSpace, id)) FeatureStore::putInJob(database, nameSpace, id, data, updated);
    }
}

QCoro::Task<void> PrivateInternetEventStore::stage(transport::PrivateInternetRouteRef route,
                                                   transport::PrivateInternetParcel parcel, std::string uniqueId,
                                                   transport::PrivateInternetCheck current) {
    check(current);
    if (!route) throw FeatureAdmissionCancelled();
    // The update time is in milliseconds, unlike the expiry, which is in seconds.
    const std::int64_t updated = epochMilliseconds(m_clock());
    // The job gets copies of the values it needs and takes nothing from `this`, the route or the
    // parcel.
    auto running = m_store.service().run([nameSpace = m_nameSpace, contact = route->contactKey, local = route->own.id,
                                          remote = route->peer.id, eventId = parcel.eventId, uniqueId,
                                          expires = parcel.expiration, updated](SqlDatabase& database) {
        // One transaction covers both records, so neither "seen:" nor "receive:" is saved without
        // the other.
        SqlTransaction transaction(database);
        stageInJob(database, nameSpace, contact, local, remote, eventId, uniqueId, expires, updated);
        transaction.commit();
    });
    co_await running;
    // A check that lapsed during the job makes the call fail, but the records stay committed.
    check(current);
}

// Writes into the caller's open transaction, so the records are saved or rolled back with the
// caller's other changes.
void PrivateInternetEventStore::stageIn(SqlTransaction& transaction, const transport::PrivateInternetRoute& route,
                                        const transport::PrivateInternetParcel& parcel, const std::string& uniqueId,
                                        std::int64_t updatedMilliseconds) const {
    stageInJob(transaction.database(), m_nameSpace, route.contactKey, route.own.id, route.peer.id, parcel.eventId,
               uniqueId, parcel.expiration, updatedMilliseconds);
}

// True only when a record says finished is false. An unknown parcel gives false both here and in
// admitted(), so the two together tell new, staged and finished apart.
QCoro::Task<bool> PrivateInternetEventStore::staged(transport::PrivateInternetParcel parcel) {
    auto reading = readRecord("seen:" + parcel.eventId);
    const std::optional<Value> stored = co_await reading;
    const Value* finished = stored ? field(*stored, "finished") : nullptr;
    co_return finished && finished->boolean() && !*finished->boolean();
}

QCoro::Task<bool> PrivateInternetEventStore::admitted(transport::PrivateInternetParcel parcel) {
    auto reading = readRecord("seen:" + parcel.eventId);
    const std::optional<Value> stored = co_await reading;
    const Value* finished = stored ? field(*stored, "finished") : nullptr;
    co_return finished && finished->isTrue();
}

QCoro::Task<void> PrivateInternetEventStore::finish(transport::PrivateInternetParcel parcel,
                                                    transport::PrivateInternetCheck current) {
    // The route ids are left out, because staged() and admitted() read only `finished`, and
    // discardExpired() only `expires`.
    ValueMap data;
    data.append("finished", true);
    data.append("expires", parcel.expiration);
    auto committing =
        m_store.commitVerified(m_nameSpace, "seen:" + parcel.eventId, toJsonText(Value(std::move(data))), current);
    co_await committing;
}

QCoro::Task<void> PrivateInternetEventStore::discardExpired() {
    auto listing = m_store.list(m_nameSpace);
    const std::vector<FeatureRecord> records = co_await listing;
    // The time is taken once, so all records are judged against the same second.
    const std::int64_t now = nowSeconds();
    FeatureDeletes expired;
    for (const FeatureRecord& record : records) {
        std::optional<Value> data;
        try {
            data = parseJson(record.data);
        } catch (const FormatError&) {
        }
        const Value* expires = data && data->isMap() ? field(*data, "expires") : nullptr;
        // At now 1000, expires 1000 goes and 1001 stays. Records that can't be parsed or have no
        // integer expiry are kept.
        if (expires && expires->integer() && *expires->integer() <= now) expired.push_back(record.id);
    }
    if (expired.empty()) co_return;
    auto committing = m_store.commit(m_nameSpace, {}, std::move(expired));
    co_await committing;
}

// Waits only for the publications started by outgoing(); other calls under way are not covered.
QCoro::Task<void> PrivateInternetEventStore::close() {
    const SharedResult<void> tail = m_publications.drained();
    co_await tail;
}

}  // namespace ulvox::private_internet
