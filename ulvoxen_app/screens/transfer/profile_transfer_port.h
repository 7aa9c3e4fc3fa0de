// What the profile transfer page drives of a transfer between two devices:
// the application's flow that prepares, receives and moves the profile, the
// link to the other device with its attached peer and secure session, the
// channel over the verified session and the receiving journal. The wire
// objects and the receiving journal are not part of this tree yet; the
// application registers a ProfileTransferFlow where it can transfer a
// profile, and the page offers nothing without one.
//
// Every operation that waits takes the page's `current` check, asks it
// between its steps and gives up once it turns false (StateError
// "Profile transfer withdrawn"). `admitMove` is asked once, at the moment the
// profile is committed to move.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/profile_migration_port.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"

namespace ulvox {

inline constexpr const char* kProfileTransferWithdrawn = "Profile transfer withdrawn";
inline constexpr const char* kTransferCodeNotConfirmed = "Transfer code not confirmed";
inline constexpr const char* kTransferCodePrefix = "ulvox-profile-transfer:";

// A stream of values with its listeners. A listener hears the stream while
// its subscription is held; dropping the subscription cancels it.
template <typename T>
class ProfileTransferStream {
public:
    using Subscription = std::shared_ptr<void>;

    Subscription listen(std::function<void(const T&)> onValue, std::function<void(std::exception_ptr)> onError = {}) {
        auto entry = std::make_shared<Entry>(Entry{std::move(onValue), std::move(onError)});
        m_entries.push_back(entry);
        return entry;
    }
    void publish(const T& value) {
        for (const auto& entry : live()) {
            if (entry->onValue) entry->onValue(value);
        }
    }
    void fail(std::exception_ptr error) {
        for (const auto& entry : live()) {
            if (entry->onError) entry->onError(error);
        }
    }
    std::size_t listeners() {
        std::erase_if(m_entries, [](const std::weak_ptr<Entry>& entry) { return entry.expired(); });
        return m_entries.size();
    }

private:
    struct Entry {
        std::function<void(const T&)> onValue;
        std::function<void(std::exception_ptr)> onError;
    };
    std::vector<std::shared_ptr<Entry>> live() {
        std::vector<std::shared_ptr<Entry>> entries;
        for (const auto& weak : m_entries) {
            if (auto entry = weak.lock()) entries.push_back(std::move(entry));
        }
        return entries;
    }
    std::vector<std::weak_ptr<Entry>> m_entries;
};

// The secure session's states as the page sees them.
enum class ProfileTransferSessionState { pending, verified, closed };

// One frame of a transfer. The page tells only the activation proof, the
// last frame a receiving device accepts, from the others.
struct ProfileTransferFrame {
    enum class Kind { offer, profile, contact, message, file, prepared, retirement, proof };
    Kind kind = Kind::offer;
    Bytes body;
};

// The other device, attached over the link with a pending secure session.
class ProfileTransferPeer {
public:
    virtual ~ProfileTransferPeer() = default;
    // The session's six-digit comparison code, once known.
    virtual std::optional<QString> code() const = 0;
    // Both users confirmed: the session is verified.
    virtual bool confirmed() const = 0;
    // The fingerprint of the other device's keys, once confirmed.
    virtual std::optional<Bytes> fingerprint() const = 0;
    virtual ProfileTransferStream<ProfileTransferSessionState>& states() = 0;
    // Approves (match) or declines the pending session.
    virtual SharedResult<void> compareCode(bool match) = 0;
};

// A temporary LAN link of this device for one transfer.
class ProfileTransferLink {
public:
    virtual ~ProfileTransferLink() = default;
    // Connects to the device whose transfer code this is; FormatError for a
    // code that does not begin with kTransferCodePrefix.
    virtual SharedResult<std::shared_ptr<ProfileTransferPeer>> scan(std::string code) = 0;
    // One transfer code per local address of this device.
    virtual SharedResult<std::vector<std::string>> showCodes() = 0;
    // The peers that connect to this link.
    virtual ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>>& peers() = 0;
    virtual SharedResult<void> close() = 0;
};

// The transfer's channel over a verified session; closing it closes its peer.
class ProfileTransferChannel : public ProfileMigrationChannelHandle {
public:
    virtual SharedResult<void> close() = 0;
};

struct ProfileTransferChannelCallbacks {
    // Each incoming frame before the channel acknowledges it; a failure
    // refuses the frame.
    std::function<SharedResult<void>(const ProfileTransferFrame&)> incoming;
    std::function<void(std::exception_ptr)> failed;
    // Each frame once the channel accepted it.
    std::function<void(const ProfileTransferFrame&)> accepted;
};

// The receiving journal of one transfer.
class ProfileTransferReceiver {
public:
    virtual ~ProfileTransferReceiver() = default;
    virtual SharedResult<void> receive(const ProfileTransferFrame& frame) = 0;
    virtual SharedResult<void> close() = 0;
};

class ProfileTransferFlow {
public:
    using Check = std::function<bool()>;
    using Endpoint = std::shared_ptr<ProfileMigrationEndpointHandle>;
    using Channel = std::shared_ptr<ProfileTransferChannel>;
    using Prepared = ProfileMigrationPreparedFrame;

    virtual ~ProfileTransferFlow() = default;

    // The account's migration mode.
    virtual ProfileMigrationMode migrationMode() const = 0;
    // A fresh identity for a receiving device.
    virtual SharedResult<Endpoint> receiverEndpoint() = 0;
    virtual SharedResult<std::shared_ptr<ProfileTransferReceiver>> receive(Endpoint endpoint, Check admitMove,
                                                                         Check current) = 0;
    // A fresh identity for a source device.
    virtual SharedResult<Endpoint> createEndpoint() = 0;
    virtual SharedResult<std::shared_ptr<ProfileTransferLink>> openLink(Endpoint endpoint, Check current) = 0;
    // StateError kTransferCodeNotConfirmed unless the peer is confirmed.
    virtual Channel openChannel(std::shared_ptr<ProfileTransferPeer> peer, ProfileTransferChannelCallbacks callbacks) = 0;
    // Sends the profile, its contacts and, as asked, its conversations and
    // their documents; `progress` hears the records sent so far.
    virtual SharedResult<Prepared> prepareSource(Channel channel, Check current, bool includeDocuments,
                                                 bool includeHistory, std::function<void(int)> progress) = 0;
    virtual SharedResult<void> moveSource(Prepared prepared, Channel channel, Bytes receiverFingerprint,
                                          Check admitMove, Check current) = 0;
    // Completes an earlier move of this device that was not finished.
    virtual SharedResult<void> finishRetiredSource(Channel channel, Check current) = 0;
    // Forgets a prepared frame the page no longer holds.
    virtual void releaseSource(const Prepared& prepared) = 0;
};

// Where the page reads a transfer code from a picture.
enum class ProfileTransferPictureSource { camera, gallery };

class ProfileTransferPicker {
public:
    virtual ~ProfileTransferPicker() = default;
    // A camera can take the picture here.
    virtual bool cameraAvailable() const = 0;
    // The picked picture's file; none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> pick(ProfileTransferPictureSource source) = 0;
};

}  // namespace ulvox
