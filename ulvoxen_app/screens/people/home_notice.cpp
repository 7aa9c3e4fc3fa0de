/*
 * Picks the single notice for a set of inputs by testing the conditions from most to least urgent
 * and returning at the first that holds. The notice's key is built from the same inputs that
 * selected it, so a changed situation gives a different key. The slot remembers dismissed keys and
 * compares them with the key of the notice just chosen, so it needs no events to know when to show
 * one again.
 */
#include "ulvoxen_app/screens/people/home_notice.h"


namespace ulvox {

namespace {

const char* powerModeName(NoticePowerMode mode) {
    switch (mode) {
    case NoticePowerMode::performance:
        return "RuntimePowerMode.performance";
    case NoticePowerMode::balanced:
        return "RuntimePowerMode.balanced";
    case NoticePowerMode::powerSaver:
        return "RuntimePowerMode.powerSaver";
    case NoticePowerMode::ultraLowPower:
        break;
    }
    return "RuntimePowerMode.ultraLowPower";
}

// The battery title in the controller searches the key for "critical", so that word has to stay in
// this one name and out of the power mode names.
const char* bandName(NoticeBatteryBand band) {
    switch (band) {
    case NoticeBatteryBand::unknown:
        return "BatteryBand.unknown";
    case NoticeBatteryBand::normal:
        return "BatteryBand.normal";
    case NoticeBatteryBand::low:
        return "BatteryBand.low";
    case NoticeBatteryBand::critical:
        break;
    }
    return "BatteryBand.critical";
}

// The pending SOS messages' identifiers in their order, as one key.
std::string pendingKey(const std::vector<std::string>& ids) {
    // Each identifier is preceded by its length, so identifiers holding ':' or '=' cannot make two
    // different lists look alike: "ab" and "c" give "sos-pending:2=ab:1=c".
    std::string key = "sos-pending";
    for (const auto& id : ids) {
        key += ':';
        key += std::to_string(id.size());
        key += '=';
        key += id;
    }
    return key;
}

}  // namespace

bool batteryNoticeShown(std::optional<NoticePowerMode> mode, NoticeBatteryBand band) {
    if (!mode) return false;
    const bool saving = *mode == NoticePowerMode::powerSaver || *mode == NoticePowerMode::ultraLowPower;
    const bool lowBand = band == NoticeBatteryBand::low || band == NoticeBatteryBand::critical;
    return saving && lowBand;
}

HomeNotice chooseHomeNotice(const HomeNoticeInputs& inputs) {
    if (inputs.sosFeedback) return {HomeNoticeKind::sosDelivery, "sos-feedback:" + *inputs.sosFeedback, false};
    if (!inputs.pendingSos.empty() || inputs.sosStorageTrouble || inputs.unreadableSos > 0) {
        std::string key = pendingKey(inputs.pendingSos);
        // New trouble alters the key, so a pending notice dismissed earlier comes back. With
        // nothing pending, trouble and two unreadable messages give
        // "sos-pending:trouble:unreadable=2".
        if (inputs.sosStorageTrouble) key += ":trouble";
        if (inputs.unreadableSos > 0) key += ":unreadable=" + std::to_string(inputs.unreadableSos);
        return {HomeNoticeKind::sosPending, key, true};
    }
    if (!inputs.identityStored) return {HomeNoticeKind::temporaryIdentity, "temporary-identity", true};
    if (inputs.needsNormalChoice) return {HomeNoticeKind::normalModeOffer, "normal-choice", true};
    if (inputs.safetyNotice) return {HomeNoticeKind::safetyStatus, "safety:" + *inputs.safetyNotice, true};
    if (batteryNoticeShown(inputs.powerMode, inputs.band)) {
        return {HomeNoticeKind::battery,
                std::string("battery:") + powerModeName(*inputs.powerMode) + ":" + bandName(inputs.band), true};
    }
    return {};
}

HomeNotice HomeNoticeSlot::shown(const HomeNoticeInputs& inputs) const {
    HomeNotice notice = chooseHomeNotice(inputs);
    // A dismissed notice still occupies the slot: less urgent ones are not tried in its place.
    if (notice.kind != HomeNoticeKind::none && m_dismissed.count(notice.key) != 0) return {};
    return notice;
}

void HomeNoticeSlot::dismiss(const HomeNotice& notice) {
    if (notice.kind == HomeNoticeKind::none || !notice.dismissible) return;
    m_dismissed.insert(notice.key);
}

}  // namespace ulvox
