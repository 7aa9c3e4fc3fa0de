/*
 * Makes a persona's two key pairs once, publishes their public halves as an immutable snapshot,
 * and destroys the secrets when it is closed. prepare fills the key slots and then the snapshot;
 * sign registers a Borrow, runs check around its wait and uses the key in the slot. close seals
 * first, waits for the preparation and the borrows, then releases the keys. Sealing cannot be
 * undone and drops the snapshot, which makes readyKey refuse from then on. The coroutines hold a
 * shared_ptr to the persona, so it outlives their suspensions.
 */
#include "ulvox_transport/bitchat/bitchat_persona.h"

#include <algorithm>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kRetiredPersona = "Retired Bitchat persona";
constexpr const char* kNotReady = "Bitchat persona not ready";

}  // namespace

BitchatPersona::Borrow::~Borrow() {
    // The borrow does not keep the persona alive; if it is already gone, nobody is left to notify.
    const auto persona = m_persona.lock();
    if (!persona) return;
    const auto found = persona->m_borrows.find(m_id);
    if (found == persona->m_borrows.end()) return;
    // Copied out before the erase destroys the entry, and completed only after it, so that a close
    // resumed by this result finds the borrow gone from the map.
    const SharedResult<void> ended = found->second;
    persona->m_borrows.erase(found);
    ended.complete();
}

BitchatPersona::BitchatPersona(std::function<bool()> isCurrent, KeyFactory noiseKeyFactory,
                               KeyFactory signingKeyFactory)
    : m_isCurrent(std::move(isCurrent)),
      m_noiseKeyFactory(std::move(noiseKeyFactory)),
      m_signingKeyFactory(std::move(signingKeyFactory)) {}

std::shared_ptr<BitchatPersona> BitchatPersona::withKeyFactories(std::function<bool()> isCurrent,
                                                                 KeyFactory noiseKeyFactory,
                                                                 KeyFactory signingKeyFactory) {
    // The constructor is private, which rules out make_shared; shared ownership itself is
    // required, because prepare, sign and close call shared_from_this.
    return std::shared_ptr<BitchatPersona>(
        new BitchatPersona(std::move(isCurrent), std::move(noiseKeyFactory), std::move(signingKeyFactory)));
}

BitchatPersona::KeyFactory BitchatPersona::x25519Factory() {
    return []() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return BitchatKeyPair::generateX25519(); };
}

BitchatPersona::KeyFactory BitchatPersona::ed25519Factory() {
    return []() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return BitchatKeyPair::generateEd25519(); };
}

// Leaves the key slots alone: a use in flight may still need its pair, and releaseKeys destroys
// them later.
void BitchatPersona::seal() {
    m_sealed = true;
    m_snapshot.reset();
}

// A check that fails also seals, so a persona found stale once stays retired even if the owner's
// callback would later say yes. A missing callback counts as not current, and one that throws
// seals before its own exception goes on.
void BitchatPersona::check() {
    if (m_sealed) throw StateError(kRetiredPersona);
    bool current = false;
    try {
        current = m_isCurrent && m_isCurrent();
    } catch (...) {
        seal();
        throw;
    }
    // m_sealed is read again because the callback may itself have sealed the persona.
    if (!current || m_sealed) {
        seal();
        throw StateError(kRetiredPersona);
    }
}

// Not a plain getter: it runs check, which can seal the persona, and turns the failure into null.
std::shared_ptr<const BitchatPersonaSnapshot> BitchatPersona::snapshot() {
    if (!m_snapshot) return nullptr;
    try {
        check();
    } catch (...) {
        return nullptr;
    }
    return m_snapshot;
}

Bytes BitchatPersona::publicOf(const BitchatKeyPair& key, BitchatKeyPair::Kind kind) {
    // A destroyed pair is not asked for its public key; the empty bytes fail the size test and
    // give the same FormatError.
    Bytes publicKey = key.destroyed() ? Bytes{} : key.publicKey();
    if (key.kind() != kind || publicKey.size() != 32) throw FormatError("Invalid Bitchat persona public key");
    return publicKey;
}

SharedResult<void> BitchatPersona::prepare() {
    if (m_preparing) return *m_preparing;
    // Once the run has ended, m_preparing is empty and the answer comes from the persona's state,
    // so the factories are not run a second time.
    if (m_prepareStarted) {
        try {
            check();
            if (!m_snapshot) throw StateError("Bitchat persona did not prepare");
            return SharedResult<void>::completed();
        } catch (...) {
            return SharedResult<void>::failed(std::current_exception());
        }
    }
    m_prepareStarted = true;
    SharedResult<void> result;
    // Set before the coroutine starts: it runs at once up to its first suspension and may even
    // finish there, clearing m_preparing. Storing the result afterwards would leave an old run
    // looking active.
    m_preparing = result;
    runPrepare(shared_from_this(), result);
    return result;
}

QCoro::Task<void> BitchatPersona::runPrepare(std::shared_ptr<BitchatPersona> self, SharedResult<void> result) {
    std::exception_ptr error;
    try {
        self->check();
        // Stored in its slot before it is validated, so that releaseKeys can destroy it if a later
        // step fails. The checks after each wait catch a persona sealed while the key was being
        // made.
        self->m_noiseKeyPair = co_await self->m_noiseKeyFactory();
        self->check();
        if (!self->m_noiseKeyPair) throw FormatError("Invalid Bitchat persona public key");
        Bytes noiseKey = publicOf(*self->m_noiseKeyPair, BitchatKeyPair::Kind::x25519);
        self->check();
        self->m_signingKeyPair = co_await self->m_signingKeyFactory();
        self->check();
        if (!self->m_signingKeyPair) throw FormatError("Invalid Bitchat persona public key");
        Bytes signingKey = publicOf(*self->m_signingKeyPair, BitchatKeyPair::Kind::ed25519);
        self->check();
        Bytes peerId = bitchatPeerId(noiseKey);
        // Set last, when both slots hold valid pairs; readyKey relies on this and takes a snapshot
        // as proof of readiness.
        self->m_snapshot = std::make_shared<const BitchatPersonaSnapshot>(
            BitchatPersonaSnapshot{std::move(noiseKey), std::move(signingKey), std::move(peerId)});
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        self->seal();
        // A failure to destroy is only logged, so that callers get the error that stopped the
        // preparation. The pair concerned stays in its slot for close.
        try {
            self->releaseKeys();
        } catch (...) {
            qCWarning(lcBitchat) << "persona keys not destroyed after a failed preparation:"
                                 << describeException(std::current_exception()).c_str();
        }
    }
    // Cleared before the result settles, so that a waiter calling prepare again gets an answer
    // from the state and not this run.
    self->m_preparing.reset();
    if (error) {
        result.fail(error);
    } else {
        result.complete();
    }
}

std::unique_ptr<BitchatPersona::Borrow> BitchatPersona::borrow() {
    const std::uint64_t id = m_nextBorrow++;
    m_borrows.emplace(id, SharedResult<void>());
    return std::make_unique<Borrow>(weak_from_this(), id);
}

// Does not ask the owner whether the persona is current; callers run check first.
std::shared_ptr<BitchatKeyPair> BitchatPersona::readyKey(const std::shared_ptr<BitchatKeyPair>& key) const {
    if (!m_snapshot || !key || key->destroyed()) throw StateError(kNotReady);
    return key;
}

QCoro::Task<BitchatFrame> BitchatPersona::sign(BitchatFrame frame, std::function<bool()> isCurrent) {
    const std::shared_ptr<BitchatPersona> self = shared_from_this();
    const std::shared_ptr<const BitchatPersonaSnapshot> snapshot = self->m_snapshot;
    if (!snapshot) throw StateError(kNotReady);
    if (!frame.canAttachSignature() || !std::ranges::equal(frame.sender(), snapshot->peerId)) {
        throw ArgumentError("Frame does not belong to this Bitchat persona");
    }
    // Registered before the key is taken and held until the coroutine ends, so close cannot
    // destroy the key during the wait below. If a check throws, the destructor ends the borrow.
    const std::unique_ptr<Borrow> use = self->borrow();
    self->check();
    const std::shared_ptr<BitchatKeyPair> key = self->readyKey(self->m_signingKeyPair);
    // The signing purpose holds while both the persona and the caller do.
    const auto purposeCurrent = [&self, &isCurrent] {
        // Checked on both sides of the caller's callback, since running it can seal the persona.
        // An empty callback counts as not current.
        self->check();
        const bool current = isCurrent && isCurrent();
        self->check();
        return current;
    };
    const auto requirePurpose = [&purposeCurrent] {
        if (!purposeCurrent()) throw StateError("Retired Bitchat signing purpose");
    };
    requirePurpose();
    if (!frame.canAttachSignature()) throw StateError("Bitchat frame is not signable");
    if (key->kind() != BitchatKeyPair::Kind::ed25519 || key->publicKey().size() != 32) {
        throw ArgumentError("Expected a Bitchat Ed25519 key");
    }
    requirePurpose();
    Bytes preimage = frame.signaturePreimage();
    const Bytes signature = co_await key->sign(std::move(preimage));
    // A signature finished after the persona or the caller retired is discarded here and never
    // reaches a frame.
    requirePurpose();
    co_return frame.withSignature(signature);
}

SharedResult<void> BitchatPersona::close() {
    if (m_closing) return *m_closing;
    SharedResult<void> result;
    // Stored before the run starts, because a run that fails straight away clears it again; the
    // other order would keep the failed result and block the next attempt.
    m_closing = result;
    runClose(shared_from_this(), result);
    return result;
}

QCoro::Task<void> BitchatPersona::runClose(std::shared_ptr<BitchatPersona> self, SharedResult<void> result) {
    // Sealed before any wait: a use that starts later fails in check and ends its borrow at once,
    // so the loop below can run dry.
    self->seal();
    if (self->m_preparing) {
        // Waiting matters because a factory still running would put a key into a slot after the
        // release. The local copy is needed since runPrepare clears m_preparing.
        const SharedResult<void> preparing = *self->m_preparing;
        try {
            co_await preparing;
        } catch (...) {
            qCDebug(lcBitchat) << "persona closed after a failed preparation:"
                               << describeException(std::current_exception()).c_str();
        }
    }
    // The map is read afresh after each wait. With borrows 0 and 1 open, it waits for 0; if 1
    // ended meanwhile, the map is empty and the loop stops.
    while (!self->m_borrows.empty()) {
        const SharedResult<void> use = self->m_borrows.begin()->second;
        co_await use;
    }
    try {
        self->releaseKeys();
    } catch (...) {
        // Forgotten, so that the next close destroys what is left.
        self->m_closing.reset();
        result.fail(std::current_exception());
        co_return;
    }
    result.complete();
}

// Tries both slots even if the first fails, and rethrows the first error. A slot is cleared only
// once its pair reports itself destroyed, so a repeated call skips finished slots and works on
// what is left.
void BitchatPersona::releaseKeys() {
    std::exception_ptr first;
    for (std::shared_ptr<BitchatKeyPair>* slot : {&m_noiseKeyPair, &m_signingKeyPair}) {
        try {
            if (*slot && !(*slot)->destroyed()) {
                (*slot)->destroy();
                if (!(*slot)->destroyed()) throw StateError("Bitchat key destruction not confirmed");
            }
            slot->reset();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox::bitchat
