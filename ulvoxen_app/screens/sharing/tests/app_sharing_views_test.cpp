// The app sharing views: the Wi-Fi step shows the network as a QR code whose
// text, escaped for the code, reads back with zbarimg as a table of names
// and passwords; a network the hotspot rules refuse shows no code; the QR
// side follows the viewport; the network step's states.
#include "ulvoxen_app/screens/sharing/app_sharing_views.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

TEST(AppSharingQrSideTest, TheViewportLess32WithinZeroAnd320) {
    struct Case {
        double viewport;
        double side;
    };
    // A viewport of 640 leaves 608 and is cut to 320, 352 meets the limit exactly, 300 gives 268,
    // and 10 would give minus 22 and is raised to 0.
    for (const Case& c : {Case{640, 320}, Case{352, 320}, Case{300, 268}, Case{32, 0}, Case{10, 0}}) {
        EXPECT_DOUBLE_EQ(appSharingQrSide(c.viewport), c.side) << c.viewport;
    }
}

class AppSharingViewsPageTest : public test::ScreenFixture {
protected:
    // A page holding the Wi-Fi step of the network.
    QQuickItem* wifiPage(const QString& name, const QString& password) {
        // The process id in the name keeps test programs running at the same time from overwriting
        // each other's page.
        const QString file = QDir::temp().filePath(
            QStringLiteral("ulvoxen-sharing-wifi-%1.qml").arg(QCoreApplication::applicationPid()));
        QFile page(file);
        EXPECT_TRUE(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The aliases expose the view's two properties on the page itself, because load sets its
        // initial values on the root item.
        page.write(R"(import QtQuick
import QtQuick.Controls
import Ulvoxen.Sharing
Page {
    title: "Wi-Fi"
    Accessible.name: title
    property alias networkName: wifi.networkName
    property alias networkPassword: wifi.networkPassword
    AppSharingWifiView {
        id: wifi
        objectName: "wifiView"
        width: parent.width
    }
})");
        page.close();
        return load(QUrl::fromLocalFile(file), {360, 800},
                    {{QStringLiteral("networkName"), name}, {QStringLiteral("networkPassword"), password}});
    }
    std::string zbarRead() {
        const QString file =
            QDir::temp().filePath(QStringLiteral("ulvoxen-sharing-wifi-%1.png").arg(QCoreApplication::applicationPid()));
        // The whole window is saved; zbarimg finds the code in it by itself.
        EXPECT_TRUE(window().grabWindow().save(file));
        QProcess zbar;
        // With --raw the output is the bare text without the name of the code type, and -q keeps
        // the summary out.
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        EXPECT_TRUE(zbar.waitForFinished(30'000)) << "zbarimg (Debian's zbar-tools) is needed";
        QFile::remove(file);
        // Trimming removes the line end that zbarimg prints after the text. It would also hide
        // spaces at either end of a text.
        return zbar.readAllStandardOutput().trimmed().toStdString();
    }
};

TEST_F(AppSharingViewsPageTest, TheWifiCodeReadsBackAsItsEscapedText) {
    struct Case {
        const char* name;
        const char* password;
    };
    const Case cases[] = {
        {"Ulvoxen-Ana", "correct horse"},
        {"caf;e", "pa:ss,wo\"rd"},
        {"CAFE42", "deadbeef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppSharingViewsController views;
        views.setNetworkName(QString::fromUtf8(c.name));
        views.setNetworkPassword(QString::fromUtf8(c.password));
        QQuickItem* shown = wifiPage(views.networkName(), views.networkPassword());
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(shows(QStringLiteral("app-share-wifi-qr")));
        // Checks the drawing against the controller's own text, so wrong escaping would pass here;
        // the literal texts are pinned in AppSharingWifiTextTest.
        EXPECT_EQ(zbarRead(), views.wifiQrText().toStdString());
        EXPECT_TRUE(shows(QStringLiteral("app-share-wifi-continue")));
    }
}

TEST_F(AppSharingViewsPageTest, ARefusedNetworkShowsNoCode) {
    // Five characters are fewer than the eight a WPA passphrase needs, so the network is refused.
    ASSERT_NE(wifiPage(QStringLiteral("Ulvoxen-Ana"), QStringLiteral("short")), nullptr);
    EXPECT_FALSE(shows(QStringLiteral("app-share-wifi-qr")));
}

TEST(AppSharingWifiTextTest, EscapedForTheCodeAndQuotedWhenAllHex) {
    AppSharingViewsController views;
    struct Case {
        const char* name;
        const char* password;
        const char* text;  // empty: refused
    };
    // A backslash goes before each of ; : , " and the backslash itself. A value made up of hex
    // digits alone is put in quotes so that readers do not take it for raw hex: 12345678 and
    // CAFE42 are quoted, Ulvoxen-Ana is not.
    const Case cases[] = {
        {"Ulvoxen-Ana", "correct horse", "WIFI:T:WPA;S:Ulvoxen-Ana;P:correct horse;;"},
        {"caf;e", "pa:ss,wo\"rd", "WIFI:T:WPA;S:caf\\;e;P:pa\\:ss\\,wo\\\"rd;;"},
        {"back\\slash", "12345678", "WIFI:T:WPA;S:back\\\\slash;P:\"12345678\";;"},
        {"CAFE42", "deadbeef", "WIFI:T:WPA;S:\"CAFE42\";P:\"deadbeef\";;"},
        {"", "correct horse", ""},
        {"Ulvoxen-Ana", "short", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller serves every case, so both values are set each time, and a refused
        // network must not leave the text of the case before.
        views.setNetworkName(QString::fromUtf8(c.name));
        views.setNetworkPassword(QString::fromUtf8(c.password));
        EXPECT_EQ(views.wifiQrText().toStdString(), c.text);
        // Validity and text go together: a network is valid exactly when there is a text to draw.
        EXPECT_EQ(views.wifiValid(), std::string(c.text).size() > 0);
    }
}

}  // namespace
}  // namespace ulvox
