// The people radar: who is near this device by the strength of their
// Bluetooth signal, contacts in the upper half of a circular chart and
// everybody else in the lower half. The geometry (layout choice, rings,
// positions and placement) is pure; PeopleRadarController holds the
// transport's people-signal lease only while the radar may present (its
// route current, the application resumed, the content visible, the
// transport open), retires it at once when any of those stops, and lets
// readings run out on the injected timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointF>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

class Timer;
class TimerFactory;

enum class SignalBand : std::uint8_t { cold, warm, hot };

struct SignalReading {
    SignalBand band = SignalBand::cold;
    // Since the last signal sample.
    std::chrono::milliseconds age{0};
};

// Readings are valid for this long after their last sample.
inline constexpr std::chrono::milliseconds kRadarReadingLifetime{20000};

// The chart's side for a width, or none below 304 (the compact list).
std::optional<double> radarChartSide(double width);

struct RadarRings {
    double cold = 0;
    double warm = 0;
    double hot = 0;

    double radius(SignalBand band) const;
};
RadarRings radarRings(double side);

// The top-left corner of a person's 48 x 48 button at position 0 to 5.
QPointF radarButtonOrigin(double side, double radius, int position, bool contact);

// When the expiry timer fires: the lifetime less the oldest reading's age.
std::optional<std::chrono::milliseconds> radarExpiryDelay(const std::vector<SignalReading>& readings);

// The positions of the people drawn, per half; a person keeps a position
// until the positions are cleared.
class RadarPositions {
public:
    explicit RadarPositions(std::size_t salt) : m_salt(salt) {}

    // The person's position; a new person takes the first free one from
    // the base (the salted hash of the identifier, modulo 6) on, wrapping
    // from 5 to 0. With all six taken the base is shared.
    int positionOf(bool contact, const std::string& id);
    // Drops the positions of people no longer among `present`.
    void keepOnly(const std::vector<std::pair<bool, std::string>>& present);
    void clear() { m_positions.clear(); }
    std::size_t salt() const { return m_salt; }
    static int base(std::size_t salt, const std::string& id);

private:
    std::size_t m_salt;
    std::map<std::pair<bool, std::string>, int> m_positions;
};

// The transport's claim on the Bluetooth people signals.
class RadarLease {
public:
    struct Entry {
        std::function<bool()> current;
        SignalReading reading;
    };
    virtual ~RadarLease() = default;
    virtual void close() = 0;
    virtual bool current() const = 0;
    virtual std::map<std::string, Entry> readings() const = 0;
};

// What the radar needs of the transport service.
class PeopleRadarPort {
public:
    virtual ~PeopleRadarPort() = default;
    // None without a Bluetooth transport or while contacts are restricted.
    // `mayLook` answers whether the radar may still look.
    virtual std::unique_ptr<RadarLease> openPeopleRadar(std::function<bool()> mayLook) = 0;
    virtual bool hasKnownIdentity(const std::string& id) const = 0;
    virtual bool closed() const = 0;
};

class PeopleRadarController : public QObject {
    Q_OBJECT
public:
    struct Person {
        Device device;
        bool contact = false;
        RadarLease::Entry signal;
        int position = 0;
    };

    PeopleRadarController(PeopleRadarPort& port, TimerFactory& timers, std::size_t salt, QObject* parent = nullptr);
    ~PeopleRadarController() override;

    // The people the list would show, in order.
    void setPeople(std::vector<Device> people);
    // What decides whether the radar may present.
    void setRouteCurrent(bool current);
    void setResumed(bool resumed);
    void setContentVisible(bool visible);
    // The transport's people signals changed.
    void signalsChanged();

    bool mayPresent() const;
    bool holdsLease() const { return m_lease != nullptr; }
    // The entries of the last refresh, in the order of the people.
    const std::vector<Person>& entries() const { return m_entries; }
    bool expiryPending() const;

    // A tap: the person's entry when the radar may present, the reading
    // still holds and the person is still listed with the same endpoint.
    std::optional<Person> personForTap(const std::string& id) const;

    // Runs a merged refresh now (the end of the frame in the view).
    void refreshNow();

Q_SIGNALS:
    void changed();

private:
    void visibilityChanged();
    void requestRefresh();
    void retire();
    void rebuildEntries();

    PeopleRadarPort& m_port;
    TimerFactory& m_timers;
    RadarPositions m_positions;
    std::vector<Device> m_people;
    std::map<std::string, RadarLease::Entry> m_readings;
    std::vector<Person> m_entries;
    std::unique_ptr<RadarLease> m_lease;
    std::unique_ptr<Timer> m_expiry;
    std::shared_ptr<int> m_generation;
    bool m_routeCurrent = true;
    bool m_resumed = true;
    bool m_contentVisible = true;
    bool m_refreshScheduled = false;
};

}  // namespace ulvox
