// The listener's baby-monitor alarms, the markers the monitor screens are
// told which permission or capability is missing with, and whether the
// baby monitor may be offered for a contact at all.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace ulvox {

// The order fixes each alarm's notification identifier.
enum class BabyMonitorAlarm : std::uint8_t { noise, linkLost, lowBattery, criticalBattery };

// "BabyMonitorAlarm." and the value's name.
std::string babyMonitorAlarmText(BabyMonitorAlarm alarm);

// Markers without fields: the screen tells the user what is missing.
struct BabyMonitorVideoUnavailable : std::exception {
    const char* what() const noexcept override { return "BabyMonitorVideoUnavailable"; }
};
struct BabyMonitorNotificationRequired : std::exception {
    const char* what() const noexcept override { return "BabyMonitorNotificationRequired"; }
};
struct BabyMonitorMicrophoneRequired : std::exception {
    const char* what() const noexcept override { return "BabyMonitorMicrophoneRequired"; }
};
struct BabyMonitorCameraRequired : std::exception {
    const char* what() const noexcept override { return "BabyMonitorCameraRequired"; }
};

// What the baby monitor's entry asks of the account and the transport, in
// the order it asks.
class BabyMonitorEntryPort {
public:
    virtual ~BabyMonitorEntryPort() = default;
    virtual bool loginClosed() = 0;
    virtual bool canCommunicate() = 0;
    virtual bool contactsRestricted() = 0;
    virtual bool transportClosed() = 0;
    virtual bool transportContactsRestricted() = 0;
    virtual bool hasConversationConsent(const std::string& peer) = 0;
    virtual bool hasVerifiedIdentity(const std::string& peer) = 0;
};

// True on every system this application is built for.
bool babyMonitorPlatformSupported();

// The baby monitor may be offered for `peer`: the platform supports it, the
// account may communicate, contacts are not restricted, the transport is
// open, the contact consented to a conversation and its identity is
// verified.
bool babyMonitorEntryAvailable(BabyMonitorEntryPort& port, const std::string& peer);

// This system asks no runtime permission for the monitor's camera.
bool prepareMonitorCameraPermission();

}  // namespace ulvox
