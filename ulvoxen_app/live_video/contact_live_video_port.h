// ContactLiveVideoPort: what a conversation with a contact asks of the
// private live video: whether a live video with the contact can open now,
// whether the contact invited to one, whether an expired consent may be
// renewed for it, and the changes of the received invitations. The
// composition root answers it over the transport's registered private live
// video; a conversation without it shows no live video.
#pragma once

#include <functional>
#include <string>

#include <QProperty>

namespace ulvox {

class ContactLiveVideoPort {
public:
    virtual ~ContactLiveVideoPort() = default;

    // A live video with the contact can open over a current session.
    virtual bool liveVideoAllowed(const std::string& contactId) const = 0;
    // The contact's invitation is pending and its session current.
    virtual bool liveVideoOffered(const std::string& contactId) const = 0;
    // The contact's conversation consent expired and may be renewed.
    virtual bool canRenewLiveVideo(const std::string& contactId) const = 0;
    // Calls `changed` whenever an invitation is stored or withdrawn, for as
    // long as the notifier lives; an empty one when there is nothing to watch.
    virtual QPropertyNotifier watchOffers(std::function<void()> changed) const = 0;
};

}  // namespace ulvox
