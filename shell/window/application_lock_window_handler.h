// The Linux shell's answers on "com.ulvoxen/application_lock_window", for
// the one QQuickWindow that shows the application:
//   "identity"      a token naming the window (a replaced window gets a new
//                   one), or null without a window;
//   "setProtected"  {"window": identity, "enabled": boolean}: records the
//                   state and answers true for the current window, false for
//                   another. Linux cannot keep other programs from capturing
//                   a window; the lock surface covering the content is the
//                   protection, so screenshots are never reported blocked;
//   "paintTicket"   a fresh ticket, or null without a window;
//   "painted"       the ticket text: true once a frame synchronized after the
//                   ticket was handed out has been swapped to the screen,
//                   false for a ticket not handed out or already reported.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"

namespace ulvox {

class PlatformChannels;
class QuickApplicationLockWindow;

class ApplicationLockWindowHandler {
public:
    explicit ApplicationLockWindowHandler(std::shared_ptr<QuickApplicationLockWindow> window);

    // Answers the channel on `channels` through this handler, which must
    // outlive the registration.
    void install(PlatformChannels& channels);

    // One call. PlatformException "invalid-arguments" for arguments of the
    // wrong kind; MissingPluginException for an unknown method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

private:
    std::shared_ptr<QuickApplicationLockWindow> m_window;
};

}  // namespace ulvox
