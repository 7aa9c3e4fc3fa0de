// The wave-photo read permit and the registry of pending wave work.
#include "ulvox_transport/session/wave_photo.h"

#include <utility>
#include <vector>

#include <QLoggingCategory>

#include <QCoroTask>

#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_wave_photos.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

// --- read permit -----------------------------------------------------------

WavePhotoReadPermit::WavePhotoReadPermit(SecureSession* session, const SessionWavePhotos* photos,
                                         std::function<bool()> current)
    : m_session(session), m_photos(photos), m_current(std::move(current)) {}

// One failed check closes the permit for good, even if the condition would hold again later. An
// exception counts as a failure.
bool WavePhotoReadPermit::current() {
    if (m_closed) return false;
    bool holds = false;
    try {
        // The session is tested first, so m_photos is not touched once the session pointer is
        // null.
        holds = m_session && m_photos->admitsReader(this) && (!m_current || m_current());
    } catch (const std::exception& error) {
        qCDebug(lcSecureSession) << "wave photo read permit check failed:" << error.what();
    }
    if (!holds) close();
    return holds;
}

void WavePhotoReadPermit::close() {
    m_closed = true;
    m_photoId.reset();
}

// --- pending wave work -----------------------------------------------------

struct PendingWaveWork::Registration::State {
    struct Entry {
        SharedResult<void> done;
        std::shared_ptr<WavePhotoReadPermit> owner;
    };
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t nextId = 0;
};

// Leaves the source without a state, so its destructor does not end work that now belongs to the
// new registration.
PendingWaveWork::Registration::Registration(Registration&& other) noexcept
    : m_state(std::exchange(other.m_state, {})), m_id(other.m_id) {}

PendingWaveWork::Registration::~Registration() {
    // The registration holds the state only weakly and may outlive its registry; then there is
    // nothing to end.
    const auto state = m_state.lock();
    if (!state) return;
    const auto found = state->entries.find(m_id);
    if (found == state->entries.end()) return;
    // The result is copied out and the entry erased before completing, so a waiter that resumes at
    // once no longer finds this work in the map.
    const SharedResult<void> done = found->second.done;
    state->entries.erase(found);
    done.complete();
}

PendingWaveWork::PendingWaveWork() : m_state(std::make_shared<Registration::State>()) {}

PendingWaveWork::Registration PendingWaveWork::add(std::shared_ptr<WavePhotoReadPermit> owner) {
    // Ids only count up, so a late registration cannot erase a newer entry.
    const auto id = m_state->nextId++;
    m_state->entries.emplace(id, Registration::State::Entry{SharedResult<void>(), std::move(owner)});
    return Registration(m_state, id);
}

bool PendingWaveWork::empty() const { return m_state->entries.empty(); }

bool PendingWaveWork::ownedBy(const WavePhotoReadPermit* permit) const {
    // Work added without an owner stores null, so a null permit would otherwise match it.
    if (!permit) return false;
    for (const auto& [id, entry] : m_state->entries) {
        if (entry.owner.get() == permit) return true;
    }
    return false;
}

QCoro::Task<void> PendingWaveWork::drained(CancellationToken token) const {
    // Keeps the state alive across the waits, even if the registry goes away meanwhile.
    const auto state = m_state;
    // Work may be added during a wait. If entries 0 and 1 are awaited and 2 joins meanwhile, a
    // second pass waits for 2.
    while (!state->entries.empty()) {
        // Results are copied first because the map can change while this is suspended, which would
        // break a loop over it.
        std::vector<SharedResult<void>> pending;
        pending.reserve(state->entries.size());
        for (const auto& [id, entry] : state->entries) pending.push_back(entry.done);
        // Registrations only ever complete their result.
        for (const auto& done : pending) co_await done.wait(token);
    }
}

}  // namespace ulvox
