// Test doubles of the baby monitor's installation: a graph of one device
// whose every answer is a field the test sets (its contact port scripted, or
// a real transport's), the monitor screen's hooks, a battery and a silent
// microphone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/app/baby_monitor_feature_installation.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"

namespace ulvox::test {

// A battery whose reading the test sets.
class BabyMonitorTestBattery final : public BatterySource {
public:
    QCoro::Task<BatteryReading> read() override { co_return reading; }
    QCoro::Task<void> dispose() override { co_return; }
    BatteryReading reading{80, false};
};

// A microphone that is granted and records nothing; when `streams`, its PCM
// stream is the test's to fill.
class SilentRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        if (streams) stream = std::make_shared<AudioByteStream>();
        co_return streams ? stream : std::shared_ptr<AudioByteStream>();
    }
    bool streams = false;
    std::shared_ptr<AudioByteStream> stream;
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The monitor screen's hooks, in front until the test says otherwise.
class BabyMonitorTestScreen final : public BabyMonitorScreenHooks {
public:
    bool foreground() override { return inFront; }
    QCoro::Task<void> closeVideoOutput() override {
        ++videoCloses;
        co_return;
    }
    void receivedTrack(const LocalAudioTrack&, Check) override { ++tracks; }

    bool inFront = true;
    int videoCloses = 0;
    int tracks = 0;
};

// The graph of one device: every answer is a field the test sets, and the
// first read of it can run a step of the test.
class BabyMonitorTestGraph final : public BabyMonitorFeatureGraph {
public:
    static constexpr const char* kContact = "contact-identity";
    static constexpr const char* kOwnAlias = "own-alias";
    static constexpr const char* kContactAlias = "contact-alias";

    bool loginClosed() override { return read(false); }
    std::string account() override { return read(accountName); }
    bool canCommunicate() override { return read(communicate); }
    bool contactsRestricted() override { return read(restricted); }
    bool transportClosed() override { return read(false); }
    bool transportContactsRestricted() override { return read(false); }
    bool hasConversationConsent(const std::string& peer) override { return read(peer == contact && consent); }
    bool hasVerifiedIdentity(const std::string& peer) override { return read(peer == contact && verified); }
    std::shared_ptr<LocalMediaIndicators> indicators() override { return read(mediaIndicators); }
    std::shared_ptr<LocalAudioSdk> audioSdk() override { return read(sdk); }
    std::shared_ptr<BatterySource> battery() override { return read(batterySource); }
    std::shared_ptr<AudioRecordingService> microphones() override { return read(microphoneService); }
    std::shared_ptr<MonitorRecordingStore> recordingStore() override { return read(store); }
    std::string ownIdentity() override { return read(ownAlias); }
    std::optional<std::string> resolveDiscovery(const std::string& from) override {
        return read(from == contactAlias ? std::optional<std::string>(contact) : std::nullopt);
    }
    transport::BabyMonitorPort babyMonitorPort(const std::string& peer, const std::string& session) override {
        sessions.push_back(session);
        if (transportPort) return read(transportPort(peer, session));
        transport::BabyMonitorPort port;
        port.signals.listen = [this](std::function<void(const BabyMonitorSignal&)> onSignal, std::function<void()>) {
            deliver = std::move(onSignal);
            return std::make_shared<transport::FeatureSubscription>();
        };
        port.send = [this](BabyMonitorSignal signal, transport::BabyMonitorPort::Check) -> QCoro::Task<void> {
            sent.push_back(signal.method());
            outbox.push_back(signal);
            co_return;
        };
        port.allowed = [this] { return portAllowed; };
        port.directOutputAvailable = [this] { return direct; };
        port.reserveOutput = [] { return std::optional<transport::BabyMonitorOutputPort>(); };
        return read(port);
    }
    QCoro::Task<bool> prepareNotifications() override { co_return true; }
    QCoro::Task<bool> prepareAlerts() override { co_return true; }
    QCoro::Task<bool> showAlarm(BabyMonitorAlarm alarm, std::function<bool()>, std::string) override {
        alarms.push_back(alarm);
        co_return true;
    }
    QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm>, std::string) override { co_return; }
    std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() override { return nullptr; }
    PlatformChannels& channels() override { return *platformChannels; }
    TimerFactory& timers() override { return *timerFactory; }
    // The timers' clock, moved on by `clock`.
    std::chrono::microseconds now() override {
        return (timerFactory ? std::chrono::duration_cast<std::chrono::microseconds>(timerFactory->now())
                             : std::chrono::microseconds{0}) +
               clock;
    }

    std::string accountName = "account-1";
    std::string contact = kContact;
    std::string contactAlias = kContactAlias;
    std::string ownAlias = kOwnAlias;
    // What the session sent, and where the contact's signals arrive.
    std::vector<BabyMonitorSignal> outbox;
    std::function<void(const BabyMonitorSignal&)> deliver;
    bool communicate = true;
    bool restricted = false;
    bool consent = true;
    bool verified = true;
    bool portAllowed = true;
    bool direct = true;
    std::shared_ptr<LocalMediaIndicators> mediaIndicators;
    std::shared_ptr<LocalAudioSdk> sdk;
    std::shared_ptr<BatterySource> batterySource = std::make_shared<BabyMonitorTestBattery>();
    std::shared_ptr<AudioRecordingService> microphoneService;
    std::shared_ptr<MonitorRecordingStore> store;
    PlatformChannels* platformChannels = nullptr;
    TimerFactory* timerFactory = nullptr;
    std::chrono::microseconds clock{0};
    std::vector<std::string> sessions;
    std::vector<BabyMonitorMethod> sent;
    std::vector<BabyMonitorAlarm> alarms;
    // When set, the contact's port comes from here (a real transport's).
    std::function<transport::BabyMonitorPort(const std::string& contact, const std::string& session)> transportPort;
    // Runs once, at the graph's first read.
    std::function<void()> onFirstRead;

private:
    template <typename T>
    T read(T value) {
        if (auto first = std::move(onFirstRead)) {
            onFirstRead = nullptr;
            first();
        }
        return value;
    }
};

}  // namespace ulvox::test
