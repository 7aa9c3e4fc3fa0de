// The profile photo network of one social runtime: it answers a peer's query
// on a link with an offer describing the link's photo (or with absent),
// sends the blocks the peer asks for, and runs downloads that query a peer,
// ask for the missing blocks and assemble the thumbnail.
//
// Everything a peer can make it hold is bounded: at most 2 live offers and 2
// running downloads, 16 sends in flight, 30 served queries in any 60 seconds
// and 10 of them per device, one answer per (device, token) in 20 seconds,
// and offers and downloads live less than 90 seconds. Time is the injected
// protocol clock and the 90-second timers come from the injected factory.
//
// The methods stay virtual so that a test of the links above it can put a
// recording stand-in in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/social/profile_photo_link.h"

namespace ulvox {

class TimerFactory;

// One read of a peer's photo.
class ProfilePhotoDownload {
public:
    virtual ~ProfilePhotoDownload() = default;
    // The thumbnail, or none when the peer has no photo. ProfilePhotoBusy
    // while a request runs, ProfilePhotoCancelled when not current.
    virtual QCoro::Task<std::optional<ProfileThumbnail>> request(std::function<bool()> stillWanted) = 0;
    virtual bool current() = 0;
    virtual void close() = 0;
};

class ProfilePhotoNetwork : public std::enable_shared_from_this<ProfilePhotoNetwork> {
public:
    using SourceLookup = std::function<std::optional<ProfilePhotoSource>(const ProfilePhotoLink&)>;

    static constexpr std::size_t kMaxOffers = 2;
    static constexpr std::size_t kMaxDownloads = 2;
    static constexpr std::size_t kMaxSends = 16;
    static constexpr std::chrono::seconds kLife{90};
    static constexpr std::chrono::seconds kRepeatedQuery{20};

    struct Hooks {
        ProtocolClockFunction now;
        SourceLookup contactSource;
        SourceLookup waveSource;
        SourceLookup publicSource;
        // The 90-second timers; the system's timers when none is given.
        std::shared_ptr<TimerFactory> timers;
    };

    ProfilePhotoNetwork();
    explicit ProfilePhotoNetwork(Hooks hooks);
    virtual ~ProfilePhotoNetwork();
    ProfilePhotoNetwork(const ProfilePhotoNetwork&) = delete;
    ProfilePhotoNetwork& operator=(const ProfilePhotoNetwork&) = delete;

    // ProfilePhotoCancelled when the network is closed, the link is not
    // admitted or `wanted` answers false; ProfilePhotoBusy with two running.
    // The network must be owned by a shared pointer.
    virtual std::shared_ptr<ProfilePhotoDownload> open(ProfilePhotoLink link, std::function<bool()> wanted);
    // A control the peer sent on the link: queries and requests are served
    // from the link's source, the rest feed the download on the link.
    virtual void receive(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control);
    // StateError "Photo scope is still active" while the link is current;
    // else ends its work and completes when its sends are done.
    virtual QCoro::Task<void> drainRetired(ProfilePhotoLink link);
    // StateError "Photo admission is still open" unless the link's admission
    // is closed; else completes once its sends are done, then ends its work.
    virtual QCoro::Task<void> drainQuiescing(ProfilePhotoLink link);
    // drainRetired on every public-profile link that still has work.
    virtual QCoro::Task<void> drainRetiredPurpose();
    // Single: every later call awaits the first one's result.
    virtual QCoro::Task<void> close();

    // The lookup the social profile runtime installs for wave links, when it
    // was not given at construction.
    SourceLookup waveSource;

    std::size_t liveOffers() const { return m_offers.size(); }
    std::size_t runningDownloads() const { return m_downloads.size(); }
    std::size_t sendsInFlight() const { return m_sending.size(); }

private:
    class RunningDownload;
    struct PhotoOffer;
    struct Sending {
        ProfilePhotoLink link;
        SharedResult<void> done;
    };
    using Failed = std::function<void(std::exception_ptr)>;
    using Finished = std::function<void()>;

    void query(const ProfilePhotoLink& link, const std::string& token);
    void request(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control);
    void feedDownload(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control);
    void send(const ProfilePhotoLink& link, ProfilePhotoControl control, std::function<bool()> stillWanted,
              Failed failed, Finished finished);
    static QCoro::Task<void> runSend(std::shared_ptr<ProfilePhotoNetwork> self, std::uint64_t id, ProfilePhotoLink link,
                                     ProfilePhotoControl control, std::function<bool()> stillWanted, Failed failed,
                                     Finished finished);
    void sendOffer(const std::shared_ptr<PhotoOffer>& offer, ProfilePhotoControl control);
    void sendDownload(const std::shared_ptr<RunningDownload>& download, ProfilePhotoControl control);
    bool offerCurrent(const std::shared_ptr<PhotoOffer>& offer);
    void retire(const std::shared_ptr<PhotoOffer>& offer);
    void endWorkOn(const ProfilePhotoLink& link);
    std::vector<SharedResult<void>> sendsOn(const ProfilePhotoLink* link) const;
    std::shared_ptr<PhotoOffer> liveOffer(const ProfilePhotoLink& link, const std::string& token) const;
    void forget(const RunningDownload* download);

    ProtocolClockFunction m_now;
    SourceLookup m_contactSource;
    SourceLookup m_publicSource;
    std::shared_ptr<TimerFactory> m_timers;
    NoiseSessionPolicy m_queryPolicy;
    std::vector<std::shared_ptr<RunningDownload>> m_downloads;
    std::vector<std::shared_ptr<PhotoOffer>> m_offers;
    std::map<std::uint64_t, Sending> m_sending;
    std::uint64_t m_nextSend = 1;
    std::map<std::pair<std::string, std::string>, ProtocolTime> m_recentQueries;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox
