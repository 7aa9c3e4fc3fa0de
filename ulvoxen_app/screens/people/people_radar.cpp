/*
 * Turns signal readings into people placed on a chart. Changes of visibility or signals ask for a
 * queued refresh, which merges the requests, renews the lease if needed, copies its readings,
 * restarts the expiry timer and rebuilds the entries. A person gets an entry only when both listed
 * and covered by a reading. Losing visibility drops lease, readings, positions and timer at once,
 * while the entries stay until the queued refresh.
 */
#include "ulvoxen_app/screens/people/people_radar.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QMetaObject>
#include <QPointer>

#include "ulvox_async/timer_factory.h"

namespace ulvox {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kPositions = 6;

}  // namespace

std::optional<double> radarChartSide(double width) {
    // The negated test also turns NaN away, which a plain "width < 304" would let through. 304
    // gives 304, 350 gives 350 and 500 gives 384.
    if (!(width >= 304.0)) return std::nullopt;
    return std::min(width, 384.0);
}

double RadarRings::radius(SignalBand band) const {
    switch (band) {
    case SignalBand::hot:
        return hot;
    case SignalBand::warm:
        return warm;
    case SignalBand::cold:
        break;
    }
    return cold;
}

RadarRings radarRings(double side) {
    // Dividing by the cosine of 15 degrees, the angle of position 0, puts the right edge of a 48
    // wide button there exactly on the chart's edge. For side 304 this is 128 / 0.966, about
    // 132.5; the step is 8, so the warm ring lies at 124.5 and the hot one at 116.5.
    const double outer = (side / 2.0 - 24.0) / std::cos(15.0 * kPi / 180.0);
    const double step = (side - 304.0) / 10.0 + 8.0;
    return RadarRings{outer, outer - step, outer - 2.0 * step};
}

QPointF radarButtonOrigin(double side, double radius, int position, bool contact) {
    // Positions sit at 15, 45, 75, 105, 135 and 165 degrees, so none lies on the line between the
    // halves. Y grows downwards, hence the minus for contacts. Side 304, radius 132.5 and position
    // 0 give x = 152 + 128 - 24 = 256.
    const double angle = (position + 0.5) * 30.0 * kPi / 180.0;
    const double centre = side / 2.0;
    const double x = centre + radius * std::cos(angle) - 24.0;
    const double y = contact ? centre - radius * std::sin(angle) - 24.0 : centre + radius * std::sin(angle) - 24.0;
    return {x, y};
}

std::optional<std::chrono::milliseconds> radarExpiryDelay(const std::vector<SignalReading>& readings) {
    if (readings.empty()) return std::nullopt;
    std::chrono::milliseconds oldest{0};
    for (const auto& reading : readings) oldest = std::max(oldest, reading.age);
    // Ages of 5000 and 12000 ms leave 8000 ms; an age past the lifetime gives 0 instead of a
    // negative delay.
    return std::max(std::chrono::milliseconds(0), kRadarReadingLifetime - oldest);
}

int RadarPositions::base(std::size_t salt, const std::string& id) {
    // A combined hash of the salt and the identifier, never negative.
    std::size_t hash = std::hash<std::string>{}(id);
    hash ^= salt + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return static_cast<int>(hash % kPositions);
}

int RadarPositions::positionOf(bool contact, const std::string& id) {
    const auto key = std::make_pair(contact, id);
    if (const auto found = m_positions.find(key); found != m_positions.end()) return found->second;
    std::set<int> taken;
    for (const auto& [held, position] : m_positions) {
        if (held.first == contact) taken.insert(position);
    }
    const int start = base(m_salt, id);
    int chosen = start;
    // With base 4 and positions 4 and 5 taken, the candidates run 4, 5, 0, and 0 is chosen if
    // free. When the loop finds none, chosen is still the base.
    for (int step = 0; step < kPositions; ++step) {
        const int candidate = (start + step) % kPositions;
        if (taken.count(candidate) == 0) {
            chosen = candidate;
            break;
        }
    }
    m_positions.emplace(key, chosen);
    return chosen;
}

// The half is part of the key, so someone who becomes a contact loses the old position and is
// given one in the other half.
void RadarPositions::keepOnly(const std::vector<std::pair<bool, std::string>>& present) {
    const std::set<std::pair<bool, std::string>> kept(present.begin(), present.end());
    for (auto it = m_positions.begin(); it != m_positions.end();) {
        it = kept.count(it->first) != 0 ? std::next(it) : m_positions.erase(it);
    }
}

PeopleRadarController::PeopleRadarController(PeopleRadarPort& port, TimerFactory& timers, std::size_t salt,
                                             QObject* parent)
    : QObject(parent), m_port(port), m_timers(timers), m_positions(salt), m_generation(std::make_shared<int>(0)) {}

PeopleRadarController::~PeopleRadarController() { retire(); }

void PeopleRadarController::setPeople(std::vector<Device> people) {
    m_people = std::move(people);
    rebuildEntries();
    Q_EMIT changed();
}

void PeopleRadarController::setRouteCurrent(bool current) {
    if (current == m_routeCurrent) return;
    m_routeCurrent = current;
    visibilityChanged();
}

void PeopleRadarController::setResumed(bool resumed) {
    if (resumed == m_resumed) return;
    m_resumed = resumed;
    visibilityChanged();
}

void PeopleRadarController::setContentVisible(bool visible) {
    if (visible == m_contentVisible) return;
    m_contentVisible = visible;
    visibilityChanged();
}

void PeopleRadarController::signalsChanged() { requestRefresh(); }

bool PeopleRadarController::mayPresent() const {
    return m_routeCurrent && m_resumed && m_contentVisible && !m_port.closed();
}

bool PeopleRadarController::expiryPending() const { return m_expiry && m_expiry->isActive(); }

void PeopleRadarController::visibilityChanged() {
    // The lease goes at once, not at the end of the frame: the signals are
    // held only while the radar is really in front of the user.
    if (!mayPresent()) retire();
    requestRefresh();
}

void PeopleRadarController::requestRefresh() {
    if (m_refreshScheduled) return;
    m_refreshScheduled = true;
    const QPointer<PeopleRadarController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self]() {
            // refreshNow() clears the flag, so a queued call does nothing when a direct refresh
            // has already served the request.
            if (self && self->m_refreshScheduled) self->refreshNow();
        },
        Qt::QueuedConnection);
}

void PeopleRadarController::refreshNow() {
    m_refreshScheduled = false;
    if (!mayPresent()) {
        retire();
        // The readings are gone after retire(), so this empties the entries.
        rebuildEntries();
        Q_EMIT changed();
        return;
    }
    // A lease that is no longer current is replaced within the same pass; the positions are chosen
    // anew with it.
    if (m_lease && !m_lease->current()) retire();
    if (!m_lease) {
        const std::weak_ptr<int> generation = m_generation;
        const QPointer<PeopleRadarController> self(this);
        // retire() puts a new token into m_generation, so the callback given to an earlier lease
        // answers false even when the radar may present again.
        m_lease = m_port.openPeopleRadar([self, generation]() {
            const auto held = generation.lock();
            return self && held && held == self->m_generation && self->mayPresent();
        });
    }
    m_readings = m_lease ? m_lease->readings() : std::map<std::string, RadarLease::Entry>{};
    if (m_expiry) m_expiry->stop();
    std::vector<SignalReading> readings;
    readings.reserve(m_readings.size());
    for (const auto& [id, entry] : m_readings) readings.push_back(entry.reading);
    if (const auto delay = radarExpiryDelay(readings)) {
        if (!m_expiry) {
            m_expiry = m_timers.createSingleShot(*delay);
            // Connected once per timer; later refreshes only restart it. The refresh is queued, so
            // the timer is not destroyed while it is still emitting fired.
            connect(m_expiry.get(), &Timer::fired, this, [this] { requestRefresh(); });
        }
        m_expiry->start(*delay);
    }
    rebuildEntries();
    Q_EMIT changed();
}

void PeopleRadarController::retire() {
    if (m_lease) {
        m_lease->close();
        m_lease.reset();
    }
    m_generation = std::make_shared<int>(0);
    m_readings.clear();
    m_positions.clear();
    m_expiry.reset();
}

void PeopleRadarController::rebuildEntries() {
    m_entries.clear();
    std::vector<std::pair<bool, std::string>> present;
    for (const auto& device : m_people) {
        const auto reading = m_readings.find(device.id);
        if (reading == m_readings.end()) continue;
        const bool contact = m_port.hasKnownIdentity(device.id);
        present.emplace_back(contact, device.id);
        m_entries.push_back(Person{device, contact, reading->second, 0});
    }
    // Positions of people who left are freed before new ones are chosen, so a newcomer can take
    // one in the same pass.
    m_positions.keepOnly(present);
    for (auto& person : m_entries) person.position = m_positions.positionOf(person.contact, person.device.id);
}

std::optional<PeopleRadarController::Person> PeopleRadarController::personForTap(const std::string& id) const {
    // Needed because the entries outlive retire() until the next rebuild.
    if (!mayPresent()) return std::nullopt;
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&id](const Person& person) { return person.device.id == id; });
    if (entry == m_entries.end()) return std::nullopt;
    if (!entry->signal.current || !entry->signal.current()) return std::nullopt;
    // The same person under the same link: a record that was replaced by
    // another device of that id is not the one tapped.
    const bool listed = std::any_of(m_people.begin(), m_people.end(), [&entry](const Device& d) {
        return d.id == entry->device.id && d.endpointId == entry->device.endpointId;
    });
    if (!listed) return std::nullopt;
    return *entry;
}

}  // namespace ulvox
