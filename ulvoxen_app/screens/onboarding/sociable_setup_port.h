// What the first run's setup step reads of sociable mode and of the public
// profile photo, and the few changes it asks of them. The sociable runtime
// registers a SociableSetupPort in the graph; without one, the setup step
// offers nothing that needs sociable mode.
//
// Every change runs under a SetupAction: the action carries the live check
// of whoever started it, and once retired (the page changed, the user went
// back, the application left the foreground) it no longer passes, so the
// service behind the port must not commit a choice made under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class LoginController;

class SetupAction {
public:
    explicit SetupAction(std::function<bool()> check) : m_check(std::move(check)) {}

    // True while not retired and its owner's check still holds.
    bool live() const { return !m_retired && (!m_check || m_check()); }
    bool retired() const { return m_retired; }
    void retire() { m_retired = true; }

private:
    std::function<bool()> m_check;
    bool m_retired = false;
};

// The public profile photo's approval owner, as the setup step sees it.
class SetupPublicPhoto {
public:
    virtual ~SetupPublicPhoto() = default;

    // False once the runtime closed or its account changed.
    virtual bool current() const = 0;
    // The account is current, contacts are not restricted, the age is
    // settled and over 17.
    virtual bool adultChoicePermitted() const = 0;
    // The owner has read the stored approval.
    virtual bool known() const = 0;
    virtual bool approved() const = 0;
    virtual bool lastApprovalFailed() const = 0;

    virtual SharedResult<void> ready() = 0;
    // Takes the photo back from everyone.
    virtual SharedResult<void> withdraw() = 0;
    // Saves the local social profile with the photo visible to everyone.
    virtual SharedResult<void> approve(std::shared_ptr<SetupAction> action) = 0;
};

// The sociable mode service of the registered sociable runtime.
class SociableSetupPort {
public:
    virtual ~SociableSetupPort() = default;

    // The controller this runtime was made for.
    virtual const LoginController* login() const = 0;
    // False once the runtime closed or its account changed.
    virtual bool current() const = 0;
    // Whether the account may use sociable mode (its age band); may throw
    // while the age gate cannot answer.
    virtual bool eligible() const = 0;

    // The stored choice was read for the current account.
    virtual bool loaded() const = 0;
    virtual bool enabled() const = 0;
    virtual bool reading() const = 0;
    // A write of the choice has not finished; writeFailed tells whether it
    // ended in a failure.
    virtual bool writePending() const = 0;
    virtual bool writeFailed() const = 0;
    // The last read or write failed.
    virtual bool lastOperationFailed() const = 0;
    // Raised at every read, retry and change, so a view can tell whether a
    // failure it saw belongs to the latest attempt.
    virtual std::uint64_t attempt() const { return 0; }

    virtual SharedResult<void> ready() = 0;
    // Reads the stored choice again.
    virtual SharedResult<void> retryRead() = 0;
    virtual SharedResult<void> setEnabled(bool enabled, std::shared_ptr<SetupAction> action) = 0;

    // Null when the runtime has no public photos.
    virtual SetupPublicPhoto* publicPhoto() = 0;

    // Adds a listener of every change of what the getters answer; it is
    // dropped once its owner is gone. The setup step and its sociable mode
    // card both listen.
    void listen(QObject* owner, std::function<void()> listener) {
        m_listeners.push_back({QPointer<QObject>(owner), std::move(listener)});
    }
    // Tells every listener whose owner is still there.
    void notifyChanged() {
        std::erase_if(m_listeners, [](const Listener& listener) { return listener.owner.isNull(); });
        const std::vector<Listener> listeners = m_listeners;
        for (const Listener& listener : listeners) {
            if (listener.owner) listener.call();
        }
    }

private:
    struct Listener {
        QPointer<QObject> owner;
        std::function<void()> call;
    };
    std::vector<Listener> m_listeners;
};

}  // namespace ulvox
