/*
 * Stores packet identities and announced keys in two map-and-list pairs that share Entry objects.
 * The public operations on them go through run(), which refuses nesting, has observe() check the
 * owner, read the clock and expire old entries, and then runs the action and checks the owner once
 * more. lookup() hands out reads that hold only weak references and later come back through
 * entryCheck() or absenceCheck() to learn whether their answer still stands. Any failure on the
 * way ends in retire(), which empties everything.
 */
#include "ulvox_transport/bitchat/bitchat_public_cache.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

BitchatPublicCache::BitchatPublicCache(ProtocolClockFunction clock, std::function<bool()> isCurrent)
    : m_clock(std::move(clock)), m_isCurrent(std::move(isCurrent)) {}

// The constructor is private, so make_shared could not call it. The object must be owned by a
// shared_ptr because lookup() relies on weak_from_this().
std::shared_ptr<BitchatPublicCache> BitchatPublicCache::create(ProtocolClockFunction clock,
                                                               std::function<bool()> isCurrent) {
    return std::shared_ptr<BitchatPublicCache>(new BitchatPublicCache(std::move(clock), std::move(isCurrent)));
}

std::string BitchatPublicCache::identity(const BitchatFrame& frame) {
    return hexEncode(crypto::sha256(frame.signaturePreimage()));
}

std::string BitchatPublicCache::identity(const BitchatPublicEvent& event) { return identity(event.frame); }

// Example: if event.current() inside remember() calls seen(), the inner run() finds m_busy set,
// retires the cache and returns false; the outer run() then fails its last owner() check and
// returns its fallback as well.
template <typename T, typename Action>
T BitchatPublicCache::run(T fallback, Action action) {
    if (m_retired) return fallback;
    if (m_busy) {
        // Entered again through a callback: the maps may be mid-change.
        retire();
        return fallback;
    }
    m_busy = true;
    // A destructor does the reset so that an action that throws does not leave m_busy set, which
    // would make the next call retire the cache.
    struct Finish {
        BitchatPublicCache& cache;
        ~Finish() {
            cache.m_operationTime.reset();
            cache.m_busy = false;
        }
    } finish{*this};
    const std::optional<ProtocolTime> now = observe();
    if (!now) return fallback;
    T result = action(*now);
    // The action's callbacks may have ended the owner, in which case the result is dropped and
    // retire() has cleared whatever the action stored.
    if (!owner()) return fallback;
    return result;
}

// Has its own flag beside m_busy, because it is called legitimately while an operation is running;
// only a check entered from inside the owner's callback retires the cache.
bool BitchatPublicCache::owner() {
    if (m_retired) return false;
    if (m_checkingOwner) {
        retire();
        return false;
    }
    m_checkingOwner = true;
    bool ok = false;
    try {
        ok = m_isCurrent && m_isCurrent();
    } catch (...) {
        ok = false;
    }
    m_checkingOwner = false;
    if (!ok || m_retired) {
        retire();
        return false;
    }
    return true;
}

std::optional<ProtocolTime> BitchatPublicCache::observe() {
    if (!owner()) return std::nullopt;
    ProtocolTime now;
    try {
        now = m_clock();
    } catch (...) {
        retire();
        return std::nullopt;
    }
    if (!owner()) return std::nullopt;
    if (m_lastObserved && now < *m_lastObserved) {
        // Expiry and the entry checks assume time only moves forward.
        retire();
        return std::nullopt;
    }
    // Read by the checks that run inside this operation, so that they judge expiry by the same
    // moment as the operation itself.
    m_operationTime = now;
    m_lastObserved = now;
    expire(now);
    if (m_retired) return std::nullopt;
    return now;
}

// Stops at the first entry young enough, which suffices because times in m_seenOrder never
// decrease. An entry stored at second 1000 is kept at 1300 and removed by the first operation
// after that.
void BitchatPublicCache::expire(ProtocolTime now) {
    while (!m_seenOrder.empty() && m_seenOrder.front()->time < now - kLifetime) remove(m_seenOrder.front());
}

void BitchatPublicCache::remove(const EntryPointer& entry) {
    entry->removed = true;
    const auto announced = m_announced.find(entry->sender);
    // Keys go only if this entry is still the sender's latest announcement; when an older,
    // superseded one expires, the newer keys stay.
    if (announced != m_announced.end() && announced->second.entry == entry) {
        replaceToken();
        m_announcedOrder.erase(announced->second.place);
        m_announced.erase(announced);
    }
    const auto found = m_seen.find(entry->identity);
    if (found != m_seen.end() && *found->second == entry) {
        // expire() and trim() pass a reference to the front element of this very list, so entry
        // must not be read after this erase.
        m_seenOrder.erase(found->second);
        m_seen.erase(found);
    }
}

// Callers have checked that the identity is not held yet; emplace would otherwise keep the old
// iterator and leave an extra list element. List iterators stay valid while other elements come
// and go, so m_seen can keep them.
void BitchatPublicCache::store(const EntryPointer& entry) {
    m_seenOrder.push_back(entry);
    m_seen.emplace(entry->identity, std::prev(m_seenOrder.end()));
    trim();
}

// The 1001st entry causes 251 removals, after which 250 more can be stored before the next trim.
// The newest is at the back and survives.
void BitchatPublicCache::trim() {
    if (m_seen.size() <= kMaximumEntries) return;
    while (m_seen.size() > kTrimmedEntries) remove(m_seenOrder.front());
}

bool BitchatPublicCache::remember(const BitchatPublicEvent& event) {
    return run(false, [this, &event](ProtocolTime now) {
        if (!event.current()) return false;
        const std::string id = identity(event);
        const std::string sender = hexEncode(event.frame.sender());
        if (!event.current()) return false;
        // A repeated packet ends here, so it does not extend its own lifetime or that of the keys
        // it announced.
        if (m_seen.contains(id)) return false;
        auto entry = std::make_shared<Entry>(Entry{id, sender, now, std::nullopt, std::nullopt, false});
        if (event.kind == BitchatPublicKind::announce && event.announcement) {
            const ByteView noise = event.announcement->noiseKey();
            const ByteView signing = event.announcement->signingKey();
            // The entry owns copies of the key bytes, so it does not depend on the event's storage
            // once this call returns.
            entry->noiseKey = Bytes(noise.begin(), noise.end());
            entry->signingKey = Bytes(signing.begin(), signing.end());
            // Ends the "no keys" answers given out so far, including those for other senders,
            // since one token serves them all.
            replaceToken();
            const auto announced = m_announced.find(sender);
            if (announced != m_announced.end()) {
                // The previous entry stays in m_seen to catch duplicates, but reads made from it
                // end because the sender now points to another entry.
                announced->second.entry = entry;
            } else {
                m_announcedOrder.push_back(sender);
                m_announced.emplace(sender, Announced{entry, std::prev(m_announcedOrder.end())});
            }
        } else if (event.kind == BitchatPublicKind::leave) {
            // A leave drops the keys but not the old announcement's identity, so a late copy of
            // that announcement is still a duplicate and does not bring the keys back.
            const auto announced = m_announced.find(sender);
            if (announced != m_announced.end()) {
                replaceToken();
                m_announcedOrder.erase(announced->second.place);
                m_announced.erase(announced);
            }
        }
        if (m_retired) return false;
        store(entry);
        return true;
    });
}

bool BitchatPublicCache::seen(const BitchatPublicEvent& event) {
    return run(false, [this, &event](ProtocolTime) {
        if (!event.current()) return false;
        const bool known = m_seen.contains(identity(event));
        return known && event.current();
    });
}

bool BitchatPublicCache::rememberSent(const BitchatPreparedPublic& prepared) {
    return run(false, [this, &prepared](ProtocolTime now) {
        const int type = prepared.frame.type();
        if (!prepared.scope || !prepared.scope->current()) return false;
        // Other types, such as announcements and leaves, are not recorded here and give false.
        if (type != static_cast<int>(BitchatType::message) && type != static_cast<int>(BitchatType::fileTransfer)) {
            return false;
        }
        const std::string id = identity(prepared.frame);
        if (!prepared.scope->current() || m_retired) return false;
        if (m_seen.contains(id)) return false;
        // Stored without keys and not entered in m_announced; when the echo arrives, seen()
        // answers true and remember() false.
        store(std::make_shared<Entry>(
            Entry{id, hexEncode(prepared.frame.sender()), now, std::nullopt, std::nullopt, false}));
        return true;
    });
}

// Compares entry pointers, not key bytes: a new announcement from the same sender ends earlier
// reads even if its keys are the same. owner() comes last because its callback may retire the
// cache and so invalidate the iterators used above.
bool BitchatPublicCache::entryHolds(const EntryPointer& entry, ProtocolTime now) {
    if (entry->removed) return false;
    const auto seen = m_seen.find(entry->identity);
    if (seen == m_seen.end() || *seen->second != entry) return false;
    const auto announced = m_announced.find(entry->sender);
    if (announced == m_announced.end() || announced->second.entry != entry) return false;
    if (entry->time < now - kLifetime) return false;
    return owner();
}

bool BitchatPublicCache::entryCheck(const std::weak_ptr<Entry>& weak) {
    const EntryPointer entry = weak.lock();
    if (!entry) return false;
    // Inside a running operation run() would retire the cache, so the check uses that operation's
    // time directly. Before the time has been taken, as during the clock call, the answer is
    // simply false.
    if (m_busy) return m_operationTime && entryHolds(entry, *m_operationTime);
    return run(false, [this, &entry](ProtocolTime now) { return entryHolds(entry, now); });
}

// Tokens are compared by address, as they all hold the same value. The read's closure keeps its
// token alive, so a later token cannot reuse that address.
bool BitchatPublicCache::absenceCheck(const Token& token) {
    if (m_busy) return m_operationTime && token == m_token && owner();
    return run(false, [this, &token](ProtocolTime) { return token == m_token && owner(); });
}

std::shared_ptr<BitchatPublicKeyRead> BitchatPublicCache::lookup(ByteView peerId) {
    // Thrown before run(), so a wrong length raises even on a retired cache.
    if (peerId.size() != kBitchatPeerIdSize) throw FormatError("Invalid original Bitchat public peer ID");
    // The fallback for a failed operation: no keys and never current, unlike the read for an
    // unknown sender, which is current until the token changes.
    auto never = std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return false; });
    return run(std::move(never), [this, peerId](ProtocolTime) {
        // The checks hold the cache weakly, so a read that is kept around does not keep the cache
        // alive and answers false once it is gone.
        const std::weak_ptr<BitchatPublicCache> cache = weak_from_this();
        const auto announced = m_announced.find(hexEncode(peerId));
        if (announced == m_announced.end()) {
            const Token token = m_token;
            return std::make_shared<BitchatPublicKeyRead>(nullptr, [cache, token] {
                const auto self = cache.lock();
                return self && self->absenceCheck(token);
            });
        }
        const EntryPointer& entry = announced->second.entry;
        const std::weak_ptr<Entry> weakEntry = entry;
        const std::function<bool()> check = [cache, weakEntry] {
            const auto self = cache.lock();
            return self && self->entryCheck(weakEntry);
        };
        // Both optionals are filled here: remember() sets the two keys before it enters an
        // announcement in m_announced.
        auto keys = std::make_shared<BitchatPublicKeys>(check, *entry->noiseKey, *entry->signingKey);
        return std::make_shared<BitchatPublicKeyRead>(std::move(keys), check);
    });
}

// Returns copies of the hexadecimal sender ids. A sender who left and announces again moves to the
// end.
std::vector<std::string> BitchatPublicCache::retainedHintAuthors() {
    return run(std::vector<std::string>{}, [this](ProtocolTime) {
        return std::vector<std::string>(m_announcedOrder.begin(), m_announcedOrder.end());
    });
}

// The action does nothing itself; the expiry happens in observe() before it runs.
bool BitchatPublicCache::maintain() {
    return run(false, [](ProtocolTime) { return true; });
}

void BitchatPublicCache::retire() {
    if (m_retired) return;
    m_retired = true;
    replaceToken();
    // A check in progress may hold an entry beyond the clearing below, so each is marked as
    // removed as well.
    for (const EntryPointer& entry : m_seenOrder) entry->removed = true;
    for (auto& item : m_announced) item.second.entry->removed = true;
    m_seenOrder.clear();
    m_seen.clear();
    m_announcedOrder.clear();
    m_announced.clear();
}

}  // namespace ulvox::bitchat
