// The requesting side of one profile-photo fetch: it asks which photo a
// peer offers, adopts the offered descriptor, asks for the missing blocks at
// most eight at a time, checks each block against the descriptor and hands
// back the photo once every block is in and the whole digest matches. Blocks
// already held survive a new attempt for the same photo.
//
// It sends nothing and starts no timer: each attempt's 90-second deadline is
// compared with the clock on every use, and a clock that goes back, a
// failing validity check or a passed deadline closes the pull for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class ProfilePhotoPull {
public:
    static constexpr std::chrono::microseconds kDeadline = std::chrono::seconds(90);

    ProfilePhotoPull(std::function<bool()> valid, ProtocolClockFunction now);

    // Closes the pull when it finds it stale.
    bool active();
    // Starts an attempt; StateError "Profile photo pull retired" when not
    // active.
    ProfilePhotoControl query(const std::string& id);
    // The first block request for an offer of this attempt; FormatError
    // "Conflicting profile photo descriptor" when an adopted photo of the
    // same digest disagrees.
    std::optional<ProfilePhotoControl> offer(const ReceivedProfilePhotoControl& control);
    std::optional<ProfilePhotoControl> nextRequest();
    // True when the block was taken; FormatError "Profile photo block
    // integrity failed" for an asked-for block of the wrong length or digest.
    bool block(const ReceivedProfilePhotoControl& control);
    bool complete();
    // FormatError "Profile photo incomplete" before every byte is in, and
    // "Incomplete or corrupted file" when the whole digest differs.
    Bytes finish();
    void suspendAttempt();
    void close();

    const std::optional<ProfilePhotoDescriptor>& descriptor() const { return m_descriptor; }
    const std::optional<std::string>& id() const { return m_id; }

private:
    bool matches(const ReceivedProfilePhotoControl& control);

    std::function<bool()> m_valid;
    ProtocolClockFunction m_now;
    std::optional<ProfilePhotoDescriptor> m_descriptor;
    Bytes m_buffer;
    std::int64_t m_receivedBytes = 0;
    std::set<std::int64_t> m_received;
    std::set<std::int64_t> m_outstanding;
    std::optional<std::string> m_id;
    std::optional<ProtocolTime> m_startedAt;
    std::optional<ProtocolTime> m_expiresAt;
    bool m_closed = false;
};

}  // namespace ulvox
