/*
 * Keeps the routes agreed with contacts in memory and as store records, with their private keys in
 * the vault. reserve() makes a pending route, confirm() turns it into the active one, and
 * discard(), withdraw() and maintain() take routes out through retire(). Store and vault work runs
 * as jobs in m_jobs, and conditions are tested again after waits, since the contact, the relays or
 * the catalog may have changed. Retirements that fail stay in m_retirements for maintain() to
 * repeat. restore() rebuilds active routes from the records.
 */
#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::private_internet {

namespace {

constexpr std::size_t kKeySize = 32;

// Differences gather in one byte, so the loop runs to the end wherever the first one lies: 0x12
// against 0x13 leaves 0x01 set. Different lengths answer at once.
bool sameBytes(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// Gives a map or nothing. textOf() and integerOf() use map() without a check, so they may take
// only a value that is known to be a map.
std::optional<Value> parsedData(const std::string& text) {
    try {
        Value value = parseJson(text);
        if (!value.isMap()) return std::nullopt;
        return value;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Null when the key is missing or holds no text, so callers can treat both as a record that does
// not qualify.
const std::string* textOf(const Value& data, const char* key) {
    const Value* value = data.map()->find(key);
    return value == nullptr ? nullptr : value->text();
}

const std::int64_t* integerOf(const Value& data, const char* key) {
    const Value* value = data.map()->find(key);
    return value == nullptr ? nullptr : value->integer();
}

// A well-formed signal that is not a proposal is refused with the same error as bad base64.
PrivateInternetProposal parseProposal(const std::string& base64, const PrivateInternetCurve& curve) {
    const std::optional<Bytes> bytes = tryBase64Decode(base64);
    if (!bytes) throw FormatError(kInvalidOriginalRelayProposal);
    ParsedPrivateInternetSignal signal = parsePrivateInternetSignal(*bytes, curve);
    PrivateInternetProposal* proposal = std::get_if<PrivateInternetProposal>(&signal);
    if (proposal == nullptr) throw FormatError(kInvalidOriginalRelayProposal);
    return std::move(*proposal);
}

}  // namespace

PrivateInternetRouteCatalog::PrivateInternetRouteCatalog(Setup setup)
    : m_setup(std::move(setup)), m_nameSpace(kRoutesNamespacePrefix + m_setup.account) {
    // contactCurrent and configuredRelay may be absent. Without contactCurrent no contact counts
    // as current, so owns() is false and reserve() is refused.
    if (!m_setup.store || !m_setup.vault || !m_setup.curve || !m_setup.clock || !m_setup.random) {
        throw ArgumentError("Private internet route catalog needs its store, vault, curve, clock and random source");
    }
}

PrivateInternetRouteCatalog::~PrivateInternetRouteCatalog() = default;

// The return type is deduced from the body, so this definition has to stand above the first call
// in the file.
template <typename Job>
auto PrivateInternetRouteCatalog::job(Job work) {
    return m_jobs.run(std::move(work));
}

// A proposal has two slots, ending in ":receive" and ":send". Writing, reading and removal all
// take the name from here; if they differed, a key would be left behind in the vault.
std::string PrivateInternetRouteCatalog::slot(const std::string& proposalId, bool receiving) const {
    return m_nameSpace + ":" + proposalId + (receiving ? ":receive" : ":send");
}

// --- queries ------------------------------------------------------------------------

bool PrivateInternetRouteCatalog::allowed(const std::string& relay) const {
    const auto& defaults = m_setup.defaultRelays;
    if (std::find(defaults.begin(), defaults.end(), relay) != defaults.end()) return true;
    // Asked anew when no default matches, so after the configured relay changes, routes that name
    // the old one stop being owned without further work.
    const std::optional<std::string> configured = m_setup.configuredRelay ? m_setup.configuredRelay() : std::nullopt;
    return configured && *configured == relay;
}

// An empty list counts as allowed, since all_of finds nothing to refuse.
bool PrivateInternetRouteCatalog::relaysAllowed(const std::vector<std::string>& relays) const {
    return std::all_of(relays.begin(), relays.end(), [this](const std::string& relay) { return allowed(relay); });
}

// Ownership is by object, not by content: once confirm() has put in a new route, a holder of the
// old pointer gets false. Relays, lifetime and contact are tested live, so a route may sit in
// m_active and yet not be owned, as an expired one does until maintain() runs.
bool PrivateInternetRouteCatalog::owns(const transport::PrivateInternetRouteRef& route) const {
    if (m_closed || !route) return false;
    const auto found = m_active.find(route->contactKey);
    if (found == m_active.end() || found->second.get() != route.get()) return false;
    const PrivateInternetRoute& own = *found->second;
    return relaysAllowed(own.local().relays()) && own.aliveAt(now()) && m_setup.contactCurrent &&
           m_setup.contactCurrent(own.contact());
}

// Finds the catalog's own pointer for a port reference, pending routes included. It says nothing
// about lifetime or contact; borrowKey() tests these with owns().
RouteRef PrivateInternetRouteCatalog::known(const transport::PrivateInternetRouteRef& route) const {
    if (!route) return nullptr;
    for (const auto* map : {&m_active, &m_pending}) {
        const auto found = map->find(route->contactKey);
        if (found != map->end() && found->second.get() == route.get()) return found->second;
    }
    return nullptr;
}

RouteRef PrivateInternetRouteCatalog::activeRoute(const std::string& contact) const {
    const auto found = m_active.find(contact);
    if (found == m_active.end() || !owns(found->second)) return nullptr;
    return found->second;
}

transport::PrivateInternetRouteRef PrivateInternetRouteCatalog::active(const std::string& contact) const {
    return activeRoute(contact);
}

RouteRef PrivateInternetRouteCatalog::pendingRoute(const std::string& contact) const {
    const auto found = m_pending.find(contact);
    return found == m_pending.end() ? nullptr : found->second;
}

// m_activeOrder keeps the order in which routes became active; the map alone would sort by
// contact. A contact whose route is replaced moves to the end.
std::vector<RouteRef> PrivateInternetRouteCatalog::activeRoutes() const {
    std::vector<RouteRef> routes;
    for (const std::string& contact : m_activeOrder) {
        const auto found = m_active.find(contact);
        if (found != m_active.end() && owns(found->second)) routes.push_back(found->second);
    }
    return routes;
}

std::vector<std::string> PrivateInternetRouteCatalog::offeredRelays() const {
    std::vector<std::string> relays = m_setup.defaultRelays;
    if (m_setup.configuredRelay) {
        if (const std::optional<std::string> configured = m_setup.configuredRelay()) {
            if (std::find(relays.begin(), relays.end(), *configured) == relays.end()) relays.push_back(*configured);
        }
    }
    return relays;
}

// Does not ask owns(), so expired routes count until maintain() removes them, and a contact whose
// active and pending routes both name the relay appears twice.
std::vector<std::string> PrivateInternetRouteCatalog::contactsOffering(const std::string& relay) const {
    std::vector<std::string> contacts;
    auto add = [&](const RouteRef& route) {
        const auto& relays = route->local().relays();
        if (std::find(relays.begin(), relays.end(), relay) != relays.end()) contacts.push_back(route->contact());
    };
    for (const std::string& contact : m_activeOrder) {
        if (const auto found = m_active.find(contact); found != m_active.end()) add(found->second);
    }
    for (const auto& [contact, route] : m_pending) add(route);
    return contacts;
}

// --- records and keys -------------------------------------------------------------------

std::string PrivateInternetRouteCatalog::record(const PrivateInternetRoute& route, const char* state) const {
    // Holds the proposals but no private key. The record is stored under the local proposal's id,
    // which decode() compares again.
    ValueMap data;
    data.append("state", state);
    data.append("contact", route.contact());
    data.append("scope", m_setup.vaultScope);
    data.append("created", epochMilliseconds(route.created()));
    data.append("expires", epochMilliseconds(route.expiresAt()));
    data.append("local", base64Encode(route.local().bytes()));
    if (route.remote()) data.append("remote", base64Encode(route.remote()->bytes()));
    return toJsonText(Value(std::move(data)));
}

// Rebuilds an active route and throws FormatError on a missing or inconsistent part. The record's
// expiry is not used: the route computes its own from the creation time.
RouteRef PrivateInternetRouteCatalog::decode(const std::string& id, const Value& data) const {
    const std::string* local = textOf(data, "local");
    if (local == nullptr) throw FormatError(kMissingOriginalRelayProposal);
    PrivateInternetProposal own = parseProposal(*local, *m_setup.curve);
    const std::string* contact = textOf(data, "contact");
    const std::int64_t* created = integerOf(data, "created");
    if (own.id() != id || contact == nullptr || created == nullptr) throw FormatError(kInvalidInternetRouteRecord);
    const std::string* remote = textOf(data, "remote");
    if (remote == nullptr) throw FormatError(kMissingOriginalRelayProposal);
    PrivateInternetProposal other = parseProposal(*remote, *m_setup.curve);
    // record() keeps whole milliseconds: a route made at 1234567 microseconds is stored as 1234
    // and comes back as 1234000 microseconds.
    const ProtocolTime moment{std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::milliseconds(*created))};
    return std::make_shared<const PrivateInternetRoute>(*contact, std::move(own), std::move(other), moment);
}

// The key is read back and compared, so a route is not used with a key the vault did not keep. The
// reference is held across waits: the caller must keep the key alive, as reserve() does by
// awaiting this in its own frame.
QCoro::Task<void> PrivateInternetRouteCatalog::storeKey(std::string slotName, const SecretBytes& key) {
    auto storing = m_setup.vault->storeSecret(slotName, key.copy());
    co_await storing;
    auto reading = m_setup.vault->readSecret(slotName);
    std::optional<SecretBytes> back = co_await reading;
    const bool same = back && sameBytes(back->view(), key.view());
    if (back) back->wipe();
    if (!same) throw FeatureRecordReadbackMismatch();
}

// Yields the key only if it derives the public key named in the proposal. A missing key, another
// length, a refusal by the curve and a foreign key all give nullopt, and the copies read are
// wiped.
QCoro::Task<std::optional<SecretBytes>> PrivateInternetRouteCatalog::readKey(std::string proposalId,
                                                                             std::string publicKey,
                                                                             bool receiving) {
    auto reading = m_setup.vault->readSecret(slot(proposalId, receiving));
    std::optional<SecretBytes> stored = co_await reading;
    if (!stored) co_return std::nullopt;
    SecretBytes key(stored->view());
    stored->wipe();
    bool matches = false;
    if (key.size() == kKeySize) {
        try {
            matches = nostrHex(m_setup.curve->publicKey(key.view())) == publicKey;
        } catch (const Error&) {
            matches = false;
        }
    }
    if (!matches) {
        key.wipe();
        co_return std::nullopt;
    }
    co_return std::optional<SecretBytes>(std::move(key));
}

// The second slot is tried even if the first fails; the first failure is then passed on, so
// retire() does not take the proposal as finished.
QCoro::Task<void> PrivateInternetRouteCatalog::removeKeys(std::string proposalId) {
    std::exception_ptr failure;
    for (const bool receiving : {true, false}) {
        try {
            auto removing = m_setup.vault->remove(slot(proposalId, receiving));
            co_await removing;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Marks the record, removes the keys, then deletes the record. A withdrawn route keeps its record
// without keys, so withdrawals() can still name it to the contact. Calling this again for the same
// route repeats the steps.
QCoro::Task<void> PrivateInternetRouteCatalog::retire(RouteRef route, bool withdrawn) {
    const std::string id = route->local().id();
    // Noted before the first wait and erased after the last step; a failure in between leaves the
    // entry for maintain().
    m_retirements[id] = Retirement{route, withdrawn};
    std::exception_ptr failure;
    try {
        // Written before the keys go: if the process ends in between, restore() finds a state
        // other than active and clears the rest. If the write fails, the keys are removed all the
        // same.
        auto writing = m_setup.store->put(m_nameSpace, id, record(*route, withdrawn ? "withdrawn" : "retired"));
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        auto removing = removeKeys(id);
        co_await removing;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (!withdrawn) {
        auto deleting = m_setup.store->remove(m_nameSpace, id);
        co_await deleting;
    }
    m_retirements.erase(id);
}

// --- jobs ------------------------------------------------------------------------------------

QCoro::Task<RouteRef> PrivateInternetRouteCatalog::reserve(std::string contact, Check current,
                                                           std::optional<std::vector<std::string>> relays) {
    auto running = job([this, contact, current, relays]() -> QCoro::Task<RouteRef> {
        // Chosen once, so a change of the configured relay during the job cannot alter the
        // proposal's list; admitted() cancels if a chosen relay is no longer allowed.
        const std::vector<std::string> chosen = relays ? *relays : offeredRelays();
        const Check admitted = [this, contact, current, chosen] {
            return !m_closed && m_setup.contactCurrent && m_setup.contactCurrent(contact) && relaysAllowed(chosen) &&
                   current && current();
        };
        // One pending route per contact: a second request is refused until the first has left
        // m_pending.
        if (!admitted() || m_pending.contains(contact)) throw FeatureAdmissionCancelled();
        SecretBytes receiveKey(kKeySize);
        SecretBytes sendKey(kKeySize);
        SecretBytes auxiliary(kKeySize);
        RouteRef route;
        bool committed = false;
        std::exception_ptr failure;
        try {
            m_setup.random(receiveKey.span());
            m_setup.random(sendKey.span());
            m_setup.random(auxiliary.span());
            const ProtocolTime moment = now();
            std::vector<NostrTag> tags;
            for (const std::string& relay : chosen) tags.push_back({"relay", relay});
            // The receive key signs the relay list, while the send key enters the proposal by its
            // public half. The auxiliary bytes serve the signature and are not stored.
            const Bytes receivePublic = m_setup.curve->publicKey(receiveKey.view());
            const NostrEvent relayList =
                NostrEvent::unsignedEvent(receivePublic, std::string(), epochSeconds(moment), kRelayListKind, tags)
                    .sign(*m_setup.curve, receiveKey.view(), auxiliary.view());
            const Bytes sendPublic = m_setup.curve->publicKey(sendKey.view());
            PrivateInternetProposal proposal(std::set<std::string>(chosen.begin(), chosen.end()), *m_setup.curve,
                                             relayList, sendPublic);
            route = std::make_shared<const PrivateInternetRoute>(contact, std::move(proposal), std::nullopt, moment);
            // The record comes before the keys: restore() finds key slots through records, so a
            // key stored first would be out of its reach if the process ended in between.
            auto committing = m_setup.store->commitVerified(m_nameSpace, route->local().id(),
                                                            record(*route, "pending"), admitted);
            co_await committing;
            // Tells the failure path that a record exists, so retire() must take it and the stored
            // keys away again.
            committed = true;
            if (!admitted()) throw FeatureAdmissionCancelled();
            auto storingReceive = storeKey(slot(route->local().id(), true), receiveKey);
            co_await storingReceive;
            if (!admitted()) throw FeatureAdmissionCancelled();
            auto storingSend = storeKey(slot(route->local().id(), false), sendKey);
            co_await storingSend;
            if (!admitted()) throw FeatureAdmissionCancelled();
            // Listed last, after both keys were read back, so confirm() does not meet a route with
            // a key missing.
            m_pending[contact] = route;
        } catch (...) {
            // co_await is not permitted inside a handler, so the failure is kept, the secrets are
            // wiped and the undoing follows below.
            failure = std::current_exception();
        }
        receiveKey.wipe();
        sendKey.wipe();
        auxiliary.wipe();
        if (failure) {
            if (committed) {
                // An error here gives way to the first one; retire() has already noted the route
                // for maintain().
                try {
                    auto retiring = retire(route, false);
                    co_await retiring;
                } catch (...) {
                }
            }
            std::rethrow_exception(failure);
        }
        co_return route;
    });
    co_return co_await running;
}

QCoro::Task<RouteRef> PrivateInternetRouteCatalog::confirm(RouteRef route, PrivateInternetProposal remote,
                                                           PrivateInternetConfirmation confirmation, Check current) {
    auto running = job([this, route, remote, confirmation, current]() -> QCoro::Task<RouteRef> {
        const std::string contact = route->contact();
        // Compares the pending entry by pointer, so a route discarded or replaced during a wait no
        // longer passes.
        const Check admitted = [this, route, contact, current] {
            const auto pending = m_pending.find(contact);
            return !m_closed && pending != m_pending.end() && pending->second == route && route->aliveAt(now()) &&
                   m_setup.contactCurrent && m_setup.contactCurrent(contact) && current && current();
        };
        if (!admitted()) throw FeatureAdmissionCancelled();
        const auto previousEntry = m_active.find(contact);
        const RouteRef previous = previousEntry == m_active.end() ? nullptr : previousEntry->second;
        // Two keys a side make four; a set of three means that one key serves twice, within a side
        // or across, and is refused.
        const std::vector<std::string> keys{route->local().senderKey(), route->local().recipientKey(),
                                            remote.senderKey(), remote.recipientKey()};
        if (std::set<std::string>(keys.begin(), keys.end()).size() != 4 ||
            !confirmation.confirms(route->local(), remote)) {
            throw FormatError(kInvalidRelationshipConfirmation);
        }
        // A new agreement must bring new keys on both sides: one key shared with the previous
        // route is enough to refuse it.
        if (previous) {
            std::vector<std::string> old{previous->local().senderKey(), previous->local().recipientKey()};
            if (previous->remote()) {
                old.push_back(previous->remote()->senderKey());
                old.push_back(previous->remote()->recipientKey());
            }
            for (const std::string& key : keys) {
                if (std::find(old.begin(), old.end(), key) != old.end()) {
                    throw FormatError(kInvalidRelationshipConfirmation);
                }
            }
        }
        const RouteRef agreed = route->confirmed(remote);
        // Both states go into one commit, the new route as active and the previous one as retired,
        // since restore() would otherwise find two active records for the contact.
        FeatureUpserts upserts{{agreed->local().id(), record(*agreed, "active")}};
        if (previous) upserts.emplace_back(previous->local().id(), record(*previous, "retired"));
        auto committing = m_setup.store->commitGuarded(m_nameSpace, std::move(upserts), {}, admitted);
        co_await committing;
        // Sampled before the pending entry is erased: admitted() needs that entry and would be
        // false after the next line.
        const bool held = admitted();
        m_pending.erase(contact);
        m_active.erase(contact);
        std::erase(m_activeOrder, contact);
        if (held) {
            m_active[contact] = agreed;
            m_activeOrder.push_back(contact);
        } else {
            // The commit has already written this route as active, so it is taken back instead of
            // being left for restore() to find.
            auto retiring = retire(agreed, false);
            co_await retiring;
        }
        // The previous route goes in both cases, as its record is already marked retired.
        if (previous) {
            auto retiring = retire(previous, false);
            co_await retiring;
        }
        if (!held) throw FeatureAdmissionCancelled();
        co_return agreed;
    });
    co_return co_await running;
}

QCoro::Task<void> PrivateInternetRouteCatalog::discard(RouteRef route) {
    // Acts on this very route; if the contact has a newer pending one, that stays.
    const auto pending = m_pending.find(route->contact());
    if (pending == m_pending.end() || pending->second != route) co_return;
    // Taken from the map before the job starts, so pendingRoute() stops giving it out at once.
    m_pending.erase(pending);
    auto running = job([this, route]() -> QCoro::Task<void> {
        auto retiring = retire(route, false);
        co_await retiring;
    });
    co_await running;
}

QCoro::Task<void> PrivateInternetRouteCatalog::withdraw(std::string contact) {
    auto withdrawing = withdraw(std::move(contact), std::nullopt);
    co_await withdrawing;
}

// Without remoteId this side withdraws: active and pending routes both go, and the active one's
// record stays as withdrawn. With remoteId the contact's withdrawal is applied: the active route
// goes and its record is deleted, while a pending one stays.
QCoro::Task<void> PrivateInternetRouteCatalog::withdraw(std::string contact, std::optional<std::string> remoteId) {
    const auto activeEntry = m_active.find(contact);
    const RouteRef active = activeEntry == m_active.end() ? nullptr : activeEntry->second;
    const RouteRef pending = pendingRoute(contact);
    // The id is that of the contact's proposal, which is the remote one here. A notice for an
    // earlier route does not match the current one and is ignored.
    if (remoteId && (!active || !active->remote() || active->remote()->id() != *remoteId)) co_return;
    // The maps change before the job is awaited, so owns() refuses the route while its keys are
    // still being removed.
    m_active.erase(contact);
    std::erase(m_activeOrder, contact);
    if (!remoteId) m_pending.erase(contact);
    const bool local = !remoteId;
    auto running = job([this, active, pending, local]() -> QCoro::Task<void> {
        if (active) {
            auto retiring = retire(active, local);
            co_await retiring;
        }
        if (local && pending) {
            auto retiring = retire(pending, false);
            co_await retiring;
        }
    });
    co_await running;
}

// Lists what this contact still has to be told, as ids of this device's proposals. Records that do
// not parse, belong to another vault scope or have expired are passed over.
QCoro::Task<std::vector<PrivateInternetWithdrawal>> PrivateInternetRouteCatalog::withdrawals(std::string contact) {
    auto running = job([this, contact]() -> QCoro::Task<std::vector<PrivateInternetWithdrawal>> {
        auto listing = m_setup.store->list(m_nameSpace);
        const std::vector<FeatureRecord> records = co_await listing;
        std::vector<PrivateInternetWithdrawal> out;
        if (m_closed) co_return out;
        const std::int64_t nowMs = epochMilliseconds(now());
        for (const FeatureRecord& entry : records) {
            const std::optional<Value> data = parsedData(entry.data);
            if (!data) continue;
            const std::string* owner = textOf(*data, "contact");
            const std::string* state = textOf(*data, "state");
            const std::string* scope = textOf(*data, "scope");
            const std::int64_t* expires = integerOf(*data, "expires");
            // With now at 5000, a record expiring at 5000 is left out and one at 5001 is listed;
            // maintain() deletes the former on the same limit.
            if (owner && *owner == contact && state && *state == "withdrawn" && scope &&
                *scope == m_setup.vaultScope && expires && *expires > nowMs && isNostrHex(entry.id, 32)) {
                out.emplace_back(entry.id);
            }
        }
        co_return out;
    });
    co_return co_await running;
}

QCoro::Task<void> PrivateInternetRouteCatalog::acknowledgeWithdrawal(PrivateInternetWithdrawal withdrawal) {
    const std::string id = withdrawal.proposalId();
    auto running = job([this, id]() -> QCoro::Task<void> {
        // While retire() is unfinished for this id the record stays, so keys that could not be
        // removed can still be found through it.
        if (m_closed || m_retirements.contains(id)) co_return;
        auto reading = m_setup.store->read(m_nameSpace, id);
        const std::optional<std::string> stored = co_await reading;
        const std::optional<Value> data = stored ? parsedData(*stored) : std::nullopt;
        const std::string* state = data ? textOf(*data, "state") : nullptr;
        // Other states are left alone: an acknowledgement that names an active route must not
        // delete its record.
        if (state && *state == "withdrawn") {
            auto deleting = m_setup.store->remove(m_nameSpace, id);
            co_await deleting;
        }
    });
    co_await running;
}

QCoro::Task<void> PrivateInternetRouteCatalog::maintain() {
    const ProtocolTime moment = now();
    for (auto* map : {&m_active, &m_pending}) {
        // A copy, because erasing from the map during the loop would invalidate the entry being
        // read.
        const std::map<std::string, RouteRef> snapshot = *map;
        for (const auto& [contact, route] : snapshot) {
            if (route->aliveAt(moment) && m_setup.contactCurrent && m_setup.contactCurrent(contact)) continue;
            map->erase(contact);
            if (map == &m_active) std::erase(m_activeOrder, contact);
            // try_emplace keeps an entry that is already there, and with it a withdrawn flag that
            // must not turn into false.
            m_retirements.try_emplace(route->local().id(), Retirement{route, false});
        }
    }
    const std::int64_t momentMs = epochMilliseconds(moment);
    auto running = job([this, momentMs]() -> QCoro::Task<void> {
        // retire() changes m_retirements, hence the copy. Retirements that failed earlier get
        // their next try here.
        const std::map<std::string, Retirement> snapshot = m_retirements;
        for (const auto& [id, retirement] : snapshot) {
            auto retiring = retire(retirement.route, retirement.withdrawn);
            co_await retiring;
        }
        auto listing = m_setup.store->list(m_nameSpace);
        const std::vector<FeatureRecord> records = co_await listing;
        for (const FeatureRecord& entry : records) {
            const std::optional<Value> data = parsedData(entry.data);
            const std::string* state = data ? textOf(*data, "state") : nullptr;
            const std::int64_t* expires = data ? integerOf(*data, "expires") : nullptr;
            if (state && *state == "withdrawn" && expires && *expires <= momentMs) {
                auto deleting = m_setup.store->remove(m_nameSpace, entry.id);
                co_await deleting;
            }
        }
    });
    co_await running;
}

// Records that are active, of this vault scope, decodable, usable and backed by both keys become
// routes again. The rest are cleared away, except withdrawn ones that have not expired. A pending
// route does not survive a restart.
QCoro::Task<void> PrivateInternetRouteCatalog::restore() {
    auto running = job([this]() -> QCoro::Task<void> {
        auto listing = m_setup.store->list(m_nameSpace);
        const std::vector<FeatureRecord> records = co_await listing;
        for (const FeatureRecord& entry : records) {
            if (m_closed) co_return;
            const std::optional<Value> data = parsedData(entry.data);
            const std::string* state = data ? textOf(*data, "state") : nullptr;
            const std::string* scope = data ? textOf(*data, "scope") : nullptr;
            RouteRef route;
            if (state && *state == "active" && scope && *scope == m_setup.vaultScope) {
                try {
                    route = decode(entry.id, *data);
                } catch (const FormatError&) {
                    route = nullptr;
                }
            }
            const auto usable = [this](const RouteRef& candidate) {
                return !m_closed && relaysAllowed(candidate->local().relays()) && candidate->aliveAt(now()) &&
                       m_setup.contactCurrent && m_setup.contactCurrent(candidate->contact());
            };
            bool keep = route && usable(route);
            if (keep) {
                // The keys are read to check them against the proposal and wiped at once;
                // borrowKey() fetches them again when needed.
                for (const bool receiving : {true, false}) {
                    const std::string& publicKey =
                        receiving ? route->local().recipientKey() : route->local().senderKey();
                    auto reading = readKey(entry.id, publicKey, receiving);
                    std::optional<SecretBytes> key = co_await reading;
                    if (key) key->wipe();
                    keep = keep && key.has_value();
                }
                // Asked again, as the route may have expired or its contact gone during the reads.
                keep = keep && usable(route);
            }
            if (keep) {
                // If two active records name one contact, the later in the list wins and the
                // contact keeps its one place in the order.
                if (!m_active.contains(route->contact())) m_activeOrder.push_back(route->contact());
                m_active[route->contact()] = route;
                continue;
            }
            auto removing = removeKeys(entry.id);
            try {
                co_await removing;
            } catch (...) {
            }
            const std::int64_t* expires = data ? integerOf(*data, "expires") : nullptr;
            // Uses the same expiry limit as withdrawals(), so a notice that can still be listed is
            // not deleted here.
            const bool owed = state && *state == "withdrawn" && expires && *expires > epochMilliseconds(now());
            if (!owed) {
                auto deleting = m_setup.store->remove(m_nameSpace, entry.id);
                co_await deleting;
            }
        }
    });
    co_await running;
}

// Lends a private key of an owned route; the caller gets its own copy and has to wipe it. A
// pending route passes known() but not owns(), so its keys are not lent.
QCoro::Task<std::optional<SecretBytes>> PrivateInternetRouteCatalog::borrowKey(
    transport::PrivateInternetRouteRef given, transport::PrivateInternetCheck current, bool receiving) {
    const RouteRef route = known(given);
    if (!route) co_return std::nullopt;
    auto running = job([this, route, current, receiving]() -> QCoro::Task<std::shared_ptr<SecretBytes>> {
        const auto lending = [&] { return owns(route) && current && current(); };
        if (!lending()) co_return std::shared_ptr<SecretBytes>();
        const std::string& publicKey = receiving ? route->local().recipientKey() : route->local().senderKey();
        auto reading = readKey(route->local().id(), publicKey, receiving);
        std::optional<SecretBytes> key = co_await reading;
        if (!key) co_return std::shared_ptr<SecretBytes>();
        // The route may have gone while the vault was read; then the key is wiped instead of
        // handed out.
        if (!lending()) {
            key->wipe();
            co_return std::shared_ptr<SecretBytes>();
        }
        co_return std::make_shared<SecretBytes>(std::move(*key));
    });
    const std::shared_ptr<SecretBytes> lent = co_await running;
    if (!lent) co_return std::nullopt;
    // Moved out of the shared holder, which is then wiped too, whatever the move left in it.
    std::optional<SecretBytes> out(std::move(*lent));
    lent->wipe();
    co_return out;
}

QCoro::Task<void> PrivateInternetRouteCatalog::close() {
    // Set before anything else, so jobs still running fail their next check and put no route back
    // into the cleared maps.
    m_closed = true;
    m_active.clear();
    m_activeOrder.clear();
    m_pending.clear();
    // Waits for the jobs already under way, retirements among them, so their store and vault work
    // is not cut off.
    const SharedResult<void> tail = m_jobs.drained();
    co_await tail;
}

}  // namespace ulvox::private_internet
