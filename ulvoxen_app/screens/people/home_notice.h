// The one notice slot of the conversation list: the most urgent notice of
// the moment, each with a key that stands for its situation, and the set of
// keys the user dismissed. A dismissed notice stays hidden until its key
// changes (another set of pending SOS messages, another safety notice,
// another power mode or battery band); the SOS delivery feedback cannot be
// dismissed. Nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ulvox {

enum class HomeNoticeKind : std::uint8_t {
    none,
    sosDelivery,
    sosPending,
    temporaryIdentity,
    normalModeOffer,
    safetyStatus,
    battery,
};

enum class NoticePowerMode : std::uint8_t { performance, balanced, powerSaver, ultraLowPower };
enum class NoticeBatteryBand : std::uint8_t { unknown, normal, low, critical };

struct HomeNoticeInputs {
    // An identity of the SOS dispatch feedback, when there is one.
    std::optional<std::string> sosFeedback;
    std::vector<std::string> pendingSos;
    bool sosStorageTrouble = false;
    int unreadableSos = 0;
    bool identityStored = true;
    bool needsNormalChoice = false;
    // An identity of the current safety notice, when there is one.
    std::optional<std::string> safetyNotice;
    // None when no battery mode service is registered.
    std::optional<NoticePowerMode> powerMode;
    NoticeBatteryBand band = NoticeBatteryBand::unknown;
};

struct HomeNotice {
    HomeNoticeKind kind = HomeNoticeKind::none;
    std::string key;
    bool dismissible = false;
};

// The battery notice applies: a power-saving mode on a low or critical band.
bool batteryNoticeShown(std::optional<NoticePowerMode> mode, NoticeBatteryBand band);

// The first notice that applies, with its key.
HomeNotice chooseHomeNotice(const HomeNoticeInputs& inputs);

class HomeNoticeSlot {
public:
    // The notice to show now: none when its key was dismissed.
    HomeNotice shown(const HomeNoticeInputs& inputs) const;
    // Hides the notice until its key changes; the SOS feedback stays.
    void dismiss(const HomeNotice& notice);

private:
    std::set<std::string> m_dismissed;
};

}  // namespace ulvox
