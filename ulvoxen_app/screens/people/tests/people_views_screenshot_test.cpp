// Screenshots of the people views (written under Xvfb only, asserting
// nothing): the pairing card of a conversation and of a verification, the
// verification page, the connection panel, the introduction sheet, the
// temporary Wi-Fi dialog, the new-conversation sheet and the identity-change
// card, narrow and wide,
// dark, at text scale 2 and right to left with Arabic names, and at text
// scale 2 in Hungarian, Japanese, Burmese and Shahmukhi Punjabi.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/interface_font.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/connection_panel_controller.h"
#include "ulvoxen_app/screens/people/hotspot_dialog.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"

namespace ulvox {
namespace {

class PeopleViewsScreenshotTest : public test::ScreenFixture {
protected:
    std::shared_ptr<PeerConnectionRequest> request(const std::string& name, bool verification) {
        PeerConnectionRequest::Fields fields;
        fields.name = name;
        fields.code = "042137";
        fields.deviceId = "peer-1";
        fields.verificationOnly = verification;
        PeerConnectionRequest::Actions actions;
        actions.accept = []() -> QCoro::Task<void> { co_return; };
        actions.reject = []() -> QCoro::Task<void> { co_return; };
        return std::make_shared<PeerConnectionRequest>(fields, actions);
    }
    void shoot(const QString& name) { saveScreenshot(QStringLiteral("people_") + name); }
    void shootViews(const ScreenshotLook& variant);
    void resetLook() {
        theme().setTextScale(1);
        theme().setSystemDark(false);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }
};

TEST_F(PeopleViewsScreenshotTest, ScreenshotPeopleViews) {
    std::vector<ScreenshotLook> looks = screenshotLooks();
    for (const char* locale : {"hu", "ja", "my"}) looks.push_back({locale, {360, 720}, false, 2, locale});
    for (const ScreenshotLook& variant : looks) shootViews(variant);
    resetLook();
}

// Shahmukhi in its own process: the style keeps the font that was installed
// before its first page, so the Arabic-script font goes in first, as the
// application installs it for its language at start.
class PeopleViewsShahmukhiScreenshotTest : public PeopleViewsScreenshotTest {
protected:
    static void SetUpTestSuite() {
        PeopleViewsScreenshotTest::SetUpTestSuite();
        installInterfaceFont(u"pa_Arab");
    }
    static void TearDownTestSuite() { installInterfaceFont(); }
};

TEST_F(PeopleViewsShahmukhiScreenshotTest, ScreenshotPeopleViewsInShahmukhi) {
    shootViews({"pa_Arab", {360, 720}, false, 2, "pa_Arab"});
    resetLook();
}

void PeopleViewsScreenshotTest::shootViews(const ScreenshotLook& variant) {
    {
        applyLook(variant);
        const bool arabic = std::string(variant.locale) == "ar";
        const std::string person = arabic ? "ليلى" : "Ana";
        // Only the English catalogue exists yet: the right-to-left variant
        // mirrors the layout around Arabic names.
        const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
        const QString suffix = u'_' + QString::fromLatin1(variant.name);

        auto conversation = request(person, false);
        load(moduleUrl("People", "PairingCard.qml"), variant.size,
             {{QStringLiteral("request"), QVariant::fromValue<QObject*>(conversation.get())}});
        shoot(QStringLiteral("pairing_card") + suffix);

        auto verification = request(person, true);
        load(moduleUrl("People", "PairingCard.qml"), variant.size,
             {{QStringLiteral("request"), QVariant::fromValue<QObject*>(verification.get())}});
        shoot(QStringLiteral("pairing_card_verification") + suffix);

        load(moduleUrl("People", "VerificationPage.qml"), variant.size,
             {{QStringLiteral("request"), QVariant::fromValue<QObject*>(verification.get())}});
        shoot(QStringLiteral("verification_page") + suffix);

        ContactIdentityChangeCardController changed({}, texts, person);
        changed.setState(false, false, true);
        load(moduleUrl("People", "ContactIdentityChangeCard.qml"), variant.size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&changed)}});
        shoot(QStringLiteral("identity_change_card") + suffix);

        loadRoot(variant.size);
        showConnectionPanel(ui(), true);
        settleScreen();
        shoot(QStringLiteral("connection_panel") + suffix);

        loadRoot(variant.size);
        IntroductionSheetPorts ports;
        ports.choices = [arabic] {
            PeerProfile first;
            first.id = "b";
            first.name = arabic ? "سمير" : "Bo";
            PeerProfile second;
            second.id = "c";
            second.name = arabic ? "نور" : "Cem";
            return std::vector<PeerProfile>{first, second};
        };
        showContactIntroduction(ui(), texts, ports, person, "a");
        settleScreen();
        tap(QStringLiteral("introduction-choice-c"));
        settleScreen();
        shoot(QStringLiteral("introduction_sheet") + suffix);

        loadRoot(variant.size);
        HotspotDialogOptions hotspot;
        hotspot.name = QString::fromStdString(person);
        hotspot.size = QStringLiteral("2 MB");
        showHotspotNetworkDialog(
            ui(), texts, [] { return true; }, hotspot, AppLifecycleBinding::instance());
        settleScreen();
        shoot(QStringLiteral("hotspot_dialog") + suffix);

        loadRoot(variant.size);
        NewConversationPorts conversationPorts;
        conversationPorts.privateRooms = [] { return std::make_shared<const int>(1); };
        showNewConversationActions(ui(), texts, conversationPorts, [] { return true; });
        settleScreen();
        shoot(QStringLiteral("new_conversation") + suffix);
        loadRoot(variant.size);
    }
}

}  // namespace
}  // namespace ulvox
