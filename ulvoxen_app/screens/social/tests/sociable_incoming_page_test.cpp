// "Hello received" on screen over a scripted hello: the answers and "Show
// photo" while it is present, the photo once read, only "Retry" while a
// report is owed after the block; and the page's screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <QBuffer>
#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/sociable_incoming_controller.h"
#include "ulvoxen_app/screens/social/tests/sociable_incoming_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;
using namespace social_test;

// Drives the real QML page through a controller built on the scripted port, tapping items by name
// and checking what is shown, enabled and placed. A test sets up the port first, then calls
// showPage, which disposes an earlier controller, builds a new one and hands it to the page. After
// a tap the screen has to settle before anything is checked, because the answers run as
// coroutines. The small encoded image made here plays the part of the sender's photo.
QByteArray jpeg() {
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(QColor(0x2e, 0x7d, 0x32));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

class SociableIncomingPageTest : public test::ScreenFixture {
protected:
    // Disposal runs here, while the port and the base fixture still exist, since a derived
    // destructor's body runs before members and bases are destroyed.
    ~SociableIncomingPageTest() override { close(); }
    void close() {
        if (controller) test::runTask(controller->dispose());
    }
    // The controller takes the port as it is now, so a test that replaces the port has to do so
    // before this call.
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 1000}) {
        close();
        controller = std::make_unique<SociableIncomingController>(port, texts);
        QQuickItem* shown = load(moduleUrl("Social", "SociableIncomingPage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        return shown;
    }

    std::shared_ptr<ScriptedIncomingPort> port = std::make_shared<ScriptedIncomingPort>();
    std::unique_ptr<SociableIncomingController> controller;
};

TEST_F(SociableIncomingPageTest, ThePhotoIsReadOnTapAndTheAnswersStayUsableWhileItLoads) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_EQ(textOf(u"incoming-wave-name"_s).isEmpty(), false);
    for (const auto* name :
         {u"incoming-wave-photo", u"incoming-wave-accept", u"incoming-wave-ignore", u"incoming-wave-block-report"}) {
        SCOPED_TRACE(QString::fromUtf16(name).toStdString());
        EXPECT_TRUE(shows(QString::fromUtf16(name)));
        EXPECT_TRUE(item(QString::fromUtf16(name))->isEnabled());
    }
    EXPECT_FALSE(shows(u"incoming-wave-report-retry"_s));
    tap(u"incoming-wave-photo"_s);
    settleScreen();
    EXPECT_TRUE(shows(u"incoming-wave-waiting"_s));
    EXPECT_FALSE(item(u"incoming-wave-photo"_s)->isEnabled());
    EXPECT_TRUE(item(u"incoming-wave-accept"_s)->isEnabled());
    // The read exists only because the tap opened it. Until this line its request stays suspended,
    // which is what keeps the waiting state on screen for the checks above.
    port->reads.front()->answer.complete(jpeg());
    settleScreen();
    EXPECT_TRUE(shows(u"incoming-wave-photo-view"_s));
    EXPECT_FALSE(shows(u"incoming-wave-photo"_s));
    EXPECT_FALSE(shows(u"incoming-wave-waiting"_s));
    // The photo takes its place in the column: under the name, above the
    // answers, as wide as the column allows up to 448.
    const auto top = [this](const QString& key) { return item(key)->mapToScene(QPointF(0, 0)).y(); };
    QQuickItem* photo = item(u"incoming-wave-photo-view"_s);
    QQuickItem* name = item(u"incoming-wave-name"_s);
    EXPECT_GE(top(u"incoming-wave-photo-view"_s), top(u"incoming-wave-name"_s) + name->height());
    EXPECT_GE(top(u"incoming-wave-accept"_s), top(u"incoming-wave-photo-view"_s) + photo->height());
    // A column 600 wide would give a photo of 448, and one 432 wide a photo of 432.
    EXPECT_EQ(photo->width(), std::min(448.0, photo->parentItem()->width()));

    // A spy counts only signals sent after it is made, so it has to come before the tap. The
    // default gate answers "not failed" at once, so accepting closes the page without further
    // help.
    QSignalSpy closing(controller.get(), &SociableIncomingController::closeRequested);
    tap(u"incoming-wave-accept"_s);
    settleScreen();
    EXPECT_EQ(closing.count(), 1);
}

TEST_F(SociableIncomingPageTest, AfterABlockWhoseReportFailedOnlyRetryShows) {
    port->reportFailures = 1;
    // Confirmed in advance, so the tap on block runs straight through to the report, which fails
    // once.
    port->confirmation = SharedResult<std::optional<bool>>::completed(std::optional<bool>(true));
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    tap(u"incoming-wave-block-report"_s);
    settleScreen();
    EXPECT_FALSE(shows(u"incoming-wave-accept"_s));
    EXPECT_FALSE(shows(u"incoming-wave-photo"_s));
    EXPECT_TRUE(shows(u"incoming-wave-report-retry"_s));
    EXPECT_EQ(textOf(u"incoming-wave-message"_s),
              u"This person is blocked. The report couldn't be saved. Try again."_s);
    // Made after the failed report, so the one close counted belongs to the retry. The single
    // scripted failure is used up by then and the second report succeeds.
    QSignalSpy closing(controller.get(), &SociableIncomingController::closeRequested);
    tap(u"incoming-wave-report-retry"_s);
    settleScreen();
    EXPECT_EQ(closing.count(), 1);
}

TEST_F(SociableIncomingPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // A locale that cannot be parsed or looked up throws, and the picture is then taken with
        // English texts instead of ending the test.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // A fresh port for each look, so no flags or reads carry over from the page before.
        port = std::make_shared<ScriptedIncomingPort>();
        ASSERT_NE(showPage(texts, look.size), nullptr);
        saveScreenshot(u"sociable_incoming_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
