// TalkieLive: a live push-to-talk mode of a private talkie room (the
// peer-to-peer one or the Bluetooth one). The room controller selects at
// most one of them at a time, lets only the selected one listen, and closes
// both when the room closes; the screen and the controls read its state and
// send the user's presses to it while it can speak. changed() tells that
// any of its members may answer otherwise now.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <QObject>

#include "ulvox_async/shared_result.h"
// TalkieLiveMethod: the methods of a live talkie signal, in wire order.
#include "ulvox_protocol/media/talkie_live_signal.h"

namespace ulvox {

class TalkieLive : public QObject {
    Q_OBJECT
public:
    ~TalkieLive() override = default;

    // The mode can be used now.
    virtual bool available() const = 0;
    // A live talk, own or received, is in progress or still ending.
    virtual bool busy() const = 0;
    virtual bool sending() const = 0;
    virtual bool receiving() const = 0;
    // The live audio path of the talk is up.
    virtual bool connected() const = 0;
    // The own talk is ending.
    virtual bool stopping() const = 0;
    // The own talk runs hands-free.
    virtual bool locked() const = 0;
    virtual bool canSpeak() const = 0;
    virtual bool canListen() const = 0;
    virtual bool listening() const = 0;
    virtual std::chrono::microseconds elapsed() const = 0;
    virtual std::optional<std::string> speakerName() const = 0;
    virtual std::exception_ptr lastError() const = 0;

    // True when the own talk started.
    virtual SharedResult<bool> start(bool locked) = 0;
    virtual void lock() = 0;
    // End of a hold; end and keep; end and discard.
    virtual SharedResult<void> release() = 0;
    virtual SharedResult<void> finish() = 0;
    virtual SharedResult<void> cancel() = 0;
    // Clears the failure and binds to the contact again.
    virtual SharedResult<void> retry() = 0;
    virtual void setListening(bool listening) = 0;
    // Re-evaluates the binding to the contact.
    virtual void synchronize() = 0;
    virtual SharedResult<void> close() = 0;

Q_SIGNALS:
    void changed();
};

}  // namespace ulvox
