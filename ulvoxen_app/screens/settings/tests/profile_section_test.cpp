// The settings tab's profile card: nickname checks, the save check, and the
// two privacy switches, stored the moment they flip so that a restart reads
// them back, with the storage message when the store refuses.
#include "ulvoxen_app/screens/settings/profile_section_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// Keeps every message as a title and text pair instead of showing it, so the tests can count
// messages and compare their wording.
class MessagesUi final : public AppUi {
public:
    using AppUi::AppUi;
    void message(const std::string& title, const std::string& text, std::optional<std::uint32_t>,
                 std::optional<std::uint32_t>) override {
        messages.emplace_back(title, text);
    }
    std::vector<std::pair<std::string, std::string>> messages;
};

TEST(ProfileSectionRulesTest, NicknameChecks) {
    struct Case {
        const char* typed;
        const char* age;
        ProfileNicknameError error;
        bool saveAllowed;
    };
    // An error and a refused save are separate results: "Jo" gives no error yet cannot be saved,
    // while "Joe" can. An empty age is accepted; 0, 121 and "abc" block the save without changing
    // the nickname's error, and 120 still passes.
    const Case cases[] = {
        {"   ", "", ProfileNicknameError::empty, false},
        {"Jo", "", ProfileNicknameError::none, false},
        {"Jo@home", "", ProfileNicknameError::characterNotAllowed, false},
        {"Jo|e", "", ProfileNicknameError::characterNotAllowed, false},
        {"Joe", "", ProfileNicknameError::none, true},
        {"Joe", "0", ProfileNicknameError::none, false},
        {"Joe", "121", ProfileNicknameError::none, false},
        {"Joe", "abc", ProfileNicknameError::none, false},
        {"Joe", "120", ProfileNicknameError::none, true},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, since all rows share the same two expectations.
        SCOPED_TRACE(std::string(c.typed) + " / " + c.age);
        EXPECT_EQ(profileNicknameError(QString::fromUtf8(c.typed)), c.error);
        EXPECT_EQ(profileSaveAllowed(QString::fromUtf8(c.typed), QString::fromUtf8(c.age)), c.saveAllowed);
    }
}

class ProfileSectionTest : public test::AsyncTest {
protected:
    // The services go first and are awaited, while the preferences and the binding they were built
    // with still exist. The base class comes last because run() is still needed here.
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        binding.reset();
        test::AsyncTest::TearDown();
    }

    // Registers a login over the fixture's preferences and waits until it is ready, so a card
    // attached afterwards finds the stored profile. A second call after services.reset() plays the
    // part of the next app start.
    std::shared_ptr<LoginController> openLogin() {
        auto login = services.registerService(
            std::make_shared<LoginController>(services, preferences, ProfileMigrationMode::ordinary));
        run(test::awaitResult(login->ready()));
        return login;
    }

    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    AppServices services;
    // The initialiser uses both binding and services, so it must stay declared below them.
    std::shared_ptr<MessagesUi> ui = services.registerService<AppUi>(std::make_shared<MessagesUi>(&binding));
    // There is no "share_gender" entry, which is why that switch starts off in the tests.
    test::MemoryPreferencesStore preferences{{{"username", std::string("Mira")}, {"discoverable", true}}};
};

TEST_F(ProfileSectionTest, BothSwitchesAreStoredAtOnceAndReadBackAfterARestart) {
    auto login = openLogin();
    {
        // The inner scope destroys the card before the restart, so the values read later cannot
        // come from it.
        ProfileSectionController card;
        card.attach(services);
        EXPECT_TRUE(card.visibleOn());
        EXPECT_FALSE(card.shareGender());
        card.setVisible(false);
        card.setGenderShared(true);
        // The setters start the writes; settle() lets them finish before the results are checked.
        settle();
        EXPECT_FALSE(card.visibleOn());
        EXPECT_TRUE(card.shareGender());
        // No "Save Changes" pressed.
    }
    EXPECT_EQ(preferences.stored.at("discoverable"), PreferenceValue(false));
    EXPECT_EQ(preferences.stored.at("share_gender"), PreferenceValue(true));

    // Emptying the services also drops the registered MessagesUi, so a new one has to be
    // registered before the login is opened again. The preferences object stays, as stored data
    // would.
    run(test::awaitResult(services.reset()));
    ui = services.registerService<AppUi>(std::make_shared<MessagesUi>(&binding));
    openLogin();
    ProfileSectionController restarted;
    restarted.attach(services);
    EXPECT_FALSE(restarted.visibleOn());
    EXPECT_TRUE(restarted.shareGender());
    EXPECT_TRUE(ui->messages.empty());
}

TEST_F(ProfileSectionTest, ARefusedSwitchKeepsTheStoredValueAndSaysSo) {
    openLogin();
    ProfileSectionController card;
    card.attach(services);
    // Refusal starts after the login and the card have loaded, so the failure under test is the
    // switch's own write.
    preferences.refuseWrites = true;
    card.setGenderShared(true);
    settle();
    EXPECT_FALSE(card.shareGender());
    // Stops the test here if nothing was reported, because the next line reads element 0.
    ASSERT_EQ(ui->messages.size(), 1u);
    EXPECT_EQ(ui->messages[0], std::make_pair(std::string("Settings"),
                                              std::string("Your local data cannot be read or saved right now. "
                                                          "Please try again.")));
}

TEST_F(ProfileSectionTest, SavingStoresTheNicknameAndGender) {
    auto login = openLogin();
    ProfileSectionController card;
    card.attach(services);
    EXPECT_EQ(card.nickname(), QStringLiteral("Mira"));
    // The outer spaces are trimmed and the inner run shrinks to one space, so "Mira B" is what
    // reaches the store.
    card.setNickname(QStringLiteral("  Mira   B "));
    card.setGender(QStringLiteral("F"));
    ASSERT_TRUE(card.canSave());
    card.save();
    settle();
    EXPECT_EQ(preferences.stored.at("username"), PreferenceValue(std::string("Mira B")));
    EXPECT_EQ(preferences.stored.at("gender"), PreferenceValue(std::string("F")));
    ASSERT_EQ(ui->messages.size(), 1u);
    EXPECT_EQ(ui->messages[0].first, "Profile updated successfully");
}

}  // namespace
}  // namespace ulvox
