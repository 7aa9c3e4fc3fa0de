// LanAdvertiser: the one DNS-SD announcement of this device while it hosts
// LAN sessions. Its owner hands it the wanted service description (or none
// to withdraw it) as often as it likes; the advertiser runs one broadcast
// at a time, applies the latest wish once the current change has finished,
// and replaces the running broadcast only when the announcement really
// changed (by its key: name, type, port and the attributes in key order).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/lan/dns_sd_broadcaster.h"

namespace ulvox {

// One running announcement as the advertiser drives it.
class LanBroadcast {
public:
    virtual ~LanBroadcast();
    virtual QCoro::Task<void> start() = 0;
    virtual QCoro::Task<void> stop() = 0;
};

// A broadcast of the platform broadcaster: initialised, marked started,
// then started; stopped only when it was marked started.
class BonjourBroadcast final : public LanBroadcast {
public:
    explicit BonjourBroadcast(std::unique_ptr<DnsSdBroadcast> platform);
    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    bool started() const { return m_started; }

private:
    std::unique_ptr<DnsSdBroadcast> m_platform;
    bool m_started = false;
};

class LanAdvertiser {
public:
    using CreateBroadcast = std::function<std::unique_ptr<LanBroadcast>(const DnsSdService&)>;

    static constexpr const char* kServiceType = "_ulvoxen._tcp";
    static constexpr const char* kNamePrefix = "Ulvoxen-";

    // Broadcasts through the platform broadcaster, which must outlive it.
    explicit LanAdvertiser(DnsSdBroadcaster& broadcaster);
    explicit LanAdvertiser(CreateBroadcast createBroadcast);
    LanAdvertiser(const LanAdvertiser&) = delete;
    LanAdvertiser& operator=(const LanAdvertiser&) = delete;
    ~LanAdvertiser();

    // The description of this device's host: "Ulvoxen-" and the first 10
    // characters of the public discovery identifier, the service type, the
    // port, and the profile's TXT attributes plus "liveVideo" with the room
    // of a public live video this device hosts. StateError "Discovery TXT
    // exceeds its budget" when the profile's attributes do not fit.
    static DnsSdService describe(const PeerProfile& publicProfile, std::uint16_t port,
                                 const std::optional<std::string>& liveVideoRoom = std::nullopt);
    // The JSON text of [name, type, port, attributes by key].
    static std::string announcementKey(const DnsSdService& service);

    // Completes once the wanted state is reached, including wishes made
    // meanwhile; fails when starting a broadcast fails. After close() only
    // a withdrawal does anything.
    SharedResult<void> publish(std::optional<DnsSdService> service);
    // Withdraws the announcement for good.
    SharedResult<void> close();

    bool isClosed() const { return m_closed; }
    // The key of the running broadcast once it has started.
    const std::optional<std::string>& activeKey() const { return m_activeKey; }

private:
    QCoro::Task<void> drain();
    QCoro::Task<void> runDrain(SharedResult<void> result);
    bool needsUpdate() const;

    CreateBroadcast m_createBroadcast;
    std::optional<DnsSdService> m_desired;
    std::optional<std::string> m_desiredKey;
    std::unique_ptr<LanBroadcast> m_active;
    std::optional<std::string> m_activeKey;
    std::optional<SharedResult<void>> m_run;
    bool m_closed = false;
    // Last: destroyed first, so a run unwinds while the rest exists.
    TaskOwner m_tasks;
};

}  // namespace ulvox
