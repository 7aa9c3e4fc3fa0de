// A beacon configuration is made only with a name its contacts can be
// shown and contacts that can be named on the wire: each case starts from a
// valid configuration and breaks one rule, which the constructor refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/beacon_configuration.h"

namespace ulvox {
namespace {

// The two contacts differ in both fingerprint and peer. The pairing test depends on that: it
// crosses one contact's fingerprint with the other's peer and expects no match.
const BeaconContact kBeaconOwner{std::string(64, 'a'), "owner-phone"};
const BeaconContact kOtherAdult{std::string(64, 'b'), "other-adult"};

// The defaults form a valid configuration, so a refusal comes from the change a case makes. The
// owner is held apart from the contact list, which lets a case drop the owner from the list while
// still naming it as owner.
struct BeaconDraft {
    std::vector<BeaconContact> contacts{kBeaconOwner, kOtherAdult};
    std::string name = "Lena's phone";
    BeaconContact owner = kBeaconOwner;
};

TEST(BeaconConfigurationTest, RefusesANameOrContactsItCouldNotShowOrSend) {
    struct Case {
        const char* name;
        std::function<void(BeaconDraft&)> change;
        bool valid;
    };
    // Cases that add a third contact leave the owner and the other adult in place, so the added
    // entry is what gets refused. The name limit is tested from both sides: 40 units pass, 41 do
    // not.
    const std::vector<Case> cases = {
        {"as set up", [](BeaconDraft&) {}, true},
        {"the owner alone", [](BeaconDraft& d) { d.contacts = {kBeaconOwner}; }, true},
        {"a name of 40 code units", [](BeaconDraft& d) { d.name = std::string(40, 'n'); }, true},
        {"no name", [](BeaconDraft& d) { d.name.clear(); }, false},
        {"a name of 41 code units", [](BeaconDraft& d) { d.name = std::string(41, 'n'); }, false},
        {"a name not yet cleaned", [](BeaconDraft& d) { d.name = "Lena's  phone "; }, false},
        {"an owner not among the contacts", [](BeaconDraft& d) { d.contacts = {kOtherAdult}; }, false},
        {"two contacts with one peer",
         [](BeaconDraft& d) { d.contacts.push_back({std::string(64, 'c'), kOtherAdult.peer}); }, false},
        {"an empty peer",
         [](BeaconDraft& d) { d.contacts.push_back({std::string(64, 'c'), ""}); }, false},
        {"a peer of 129 characters",
         [](BeaconDraft& d) { d.contacts.push_back({std::string(64, 'c'), std::string(129, 'p')}); }, false},
        {"a peer with a control character",
         [](BeaconDraft& d) { d.contacts.push_back({std::string(64, 'c'), "tab\tbed"}); }, false},
        {"an upper-case fingerprint",
         [](BeaconDraft& d) { d.contacts.push_back({std::string(64, 'C'), "third"}); }, false},
        {"a short fingerprint",
         [](BeaconDraft& d) { d.contacts.push_back({std::string(63, 'c'), "third"}); }, false},
        {"1001 contacts",
         [](BeaconDraft& d) {
             // The draft already holds two contacts, so 999 more make 1001. Numbering the peers
             // keeps them distinct; otherwise the rule against a repeated peer would refuse the
             // draft and the count would go untested.
             for (int i = 0; i < 999; ++i) d.contacts.push_back({std::string(64, 'c'), "adult-" + std::to_string(i)});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeaconDraft draft;
        c.change(draft);
        if (c.valid) {
            const BeaconConfiguration made(draft.contacts, draft.name, draft.owner);
            EXPECT_EQ(made.name(), draft.name);
            EXPECT_EQ(made.owner(), draft.owner);
            EXPECT_EQ(made.contacts(), draft.contacts);
        } else {
            // The refusals share one message, so it cannot tell which rule was hit. A new case
            // must therefore break a single rule, and its trace name is what identifies a failure.
            test::expectError<FormatError>([&] { (void)BeaconConfiguration(draft.contacts, draft.name, draft.owner); },
                                           BeaconConfiguration::kInvalid);
        }
    }
}

TEST(BeaconConfigurationTest, AllowsOnlyAConfiguredPairOfFingerprintAndPeer) {
    const BeaconConfiguration configuration({kBeaconOwner, kOtherAdult}, "Beacon", kBeaconOwner);
    EXPECT_TRUE(configuration.allows(kBeaconOwner.fingerprint, kBeaconOwner.peer));
    EXPECT_TRUE(configuration.allows(kOtherAdult.fingerprint, kOtherAdult.peer));
    // Both values are configured here, but for different contacts. Looking up the fingerprint and
    // the peer separately would wrongly accept this.
    EXPECT_FALSE(configuration.allows(kOtherAdult.fingerprint, kBeaconOwner.peer));
    EXPECT_FALSE(configuration.allows(kBeaconOwner.fingerprint, "stranger"));
}

}  // namespace
}  // namespace ulvox
