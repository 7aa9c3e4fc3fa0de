// What the private room screens and the room rows of the conversation list
// take of the transport service: the account's room service, made on first
// use. The composition root registers the transport service's binding to it
// beside the service.
#pragma once

#include <memory>

namespace ulvox {

class PrivateRoomService;

class PrivateRoomScreensTransport {
public:
    virtual ~PrivateRoomScreensTransport() = default;

    // The account's room service while rooms may be used; none otherwise
    // (the screens then offer no room entries).
    virtual std::shared_ptr<PrivateRoomService> privateRooms() const = 0;
};

}  // namespace ulvox
