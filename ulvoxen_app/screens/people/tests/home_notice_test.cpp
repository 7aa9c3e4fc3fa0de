// The home notice slot: which notice wins, its key, and how long a
// dismissal lasts.
#include "ulvoxen_app/screens/people/home_notice.h"

#include <gtest/gtest.h>

namespace ulvox {
namespace {

// The cases walk down the priority order. The first one has every input asking for a notice, and
// each later step takes away the input that just won, so the next kind can win only because
// nothing above it is left. The order of the steps is part of the test: moving one changes the
// inputs of all cases after it.
TEST(HomeNoticeTest, PriorityAndKeys) {
    struct Case {
        const char* name;
        HomeNoticeInputs inputs;
        HomeNoticeKind kind;
        std::string key;
        bool dismissible;
    };
    HomeNoticeInputs everything;
    everything.sosFeedback = "f1";
    everything.pendingSos = {"s1"};
    everything.identityStored = false;
    everything.needsNormalChoice = true;
    everything.safetyNotice = "n1";
    everything.powerMode = NoticePowerMode::powerSaver;
    everything.band = NoticeBatteryBand::low;

    // Each case stores its own copy of the inputs, so later changes to step do not reach the cases
    // already added.
    std::vector<Case> cases;
    cases.push_back({"SOS feedback first, never dismissible", everything, HomeNoticeKind::sosDelivery,
                     "sos-feedback:f1", false});
    HomeNoticeInputs step = everything;
    step.sosFeedback.reset();
    cases.push_back({"pending SOS", step, HomeNoticeKind::sosPending, "sos-pending:2=s1", true});
    step.pendingSos.clear();
    // The pending list is already empty here, so the kind comes from the unreadable count alone,
    // and that count goes into the key: 2 gives "unreadable=2".
    step.unreadableSos = 2;
    cases.push_back({"unreadable SOS records", step, HomeNoticeKind::sosPending, "sos-pending:unreadable=2", true});
    step.unreadableSos = 0;
    cases.push_back({"temporary identity over the offer and the safety notice", step,
                     HomeNoticeKind::temporaryIdentity, "temporary-identity", true});
    step.identityStored = true;
    cases.push_back({"the normal-mode offer", step, HomeNoticeKind::normalModeOffer, "normal-choice", true});
    step.needsNormalChoice = false;
    cases.push_back({"safety status", step, HomeNoticeKind::safetyStatus, "safety:n1", true});
    step.safetyNotice.reset();
    cases.push_back({"battery", step, HomeNoticeKind::battery,
                     "battery:RuntimePowerMode.powerSaver:BatteryBand.low", true});
    // A battery notice needs both the mode and the band. Power saver with a normal band gives
    // nothing, and so does a critical band in balanced mode. The last case keeps the critical band
    // but has no mode at all.
    step.band = NoticeBatteryBand::normal;
    cases.push_back({"power saver on a normal band: nothing", step, HomeNoticeKind::none, "", false});
    step.band = NoticeBatteryBand::critical;
    step.powerMode = NoticePowerMode::balanced;
    cases.push_back({"a critical band in balanced mode: nothing", step, HomeNoticeKind::none, "", false});
    step.powerMode.reset();
    cases.push_back({"no battery service: nothing", step, HomeNoticeKind::none, "", false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HomeNotice notice = chooseHomeNotice(c.inputs);
        EXPECT_EQ(notice.kind, c.kind);
        EXPECT_EQ(notice.key, c.key);
        EXPECT_EQ(notice.dismissible, c.dismissible);
    }
}

TEST(HomeNoticeTest, ADismissalLastsWhileTheSituationStays) {
    struct Case {
        const char* name;
        HomeNoticeInputs before;
        HomeNoticeInputs after;
        bool shownAgain;
    };
    HomeNoticeInputs pending;
    pending.pendingSos = {"s1"};
    HomeNoticeInputs more = pending;
    more.pendingSos = {"s1", "s2"};
    HomeNoticeInputs low;
    low.powerMode = NoticePowerMode::powerSaver;
    low.band = NoticeBatteryBand::low;
    HomeNoticeInputs critical = low;
    // Copied from low, so the power mode is the same and only the band differs. The band is part
    // of the battery key, which makes this a new situation for the slot.
    critical.band = NoticeBatteryBand::critical;
    HomeNoticeInputs offer;
    offer.needsNormalChoice = true;
    HomeNoticeInputs feedback;
    feedback.sosFeedback = "f";
    const Case cases[] = {
        {"another SOS queued", pending, more, true},
        {"the same SOS still pending", pending, pending, false},
        {"the band became critical", low, critical, true},
        {"the offer stays hidden", offer, offer, false},
        {"the SOS feedback cannot be dismissed", feedback, feedback, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new slot for each row, so that a dismissal from one row cannot hide a notice in the
        // next.
        HomeNoticeSlot slot;
        slot.dismiss(slot.shown(c.before));
        EXPECT_EQ(slot.shown(c.after).kind != HomeNoticeKind::none, c.shownAgain);
    }
}

}  // namespace
}  // namespace ulvox
