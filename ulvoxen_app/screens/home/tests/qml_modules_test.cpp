// The screens' QML modules as a program sees them: every file of every
// module compiles in a fresh engine (its imports and the types it names
// resolve at load, where a page no test opens would otherwise fail only in
// front of a user), and the singletons serve what was installed on their
// engine, null on an engine without one.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QStringList>

#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"

namespace ulvox {
namespace {

const QString kModules = u":/qt-project.org/imports/Ulvoxen"_qs;

class QmlModulesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Once per process: later suites find the style set.
        if (QQuickStyle::name() != u"Material"_qs) QQuickStyle::setStyle(u"Material"_qs);
    }

    // The object a small QML document creates, or null with the errors.
    static std::unique_ptr<QObject> create(QQmlEngine& engine, const QByteArray& document) {
        QQmlComponent component(&engine);
        component.setData(document, QUrl(u"qrc:/qml_modules_test.qml"_qs));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        if (!component.isReady()) return nullptr;
        return std::unique_ptr<QObject>(component.create());
    }
};

TEST_F(QmlModulesTest, EveryFileOfEveryModuleCompiles) {
    std::set<QString> modules;
    QStringList files;
    QDirIterator found(kModules, {u"*.qml"_qs}, QDir::Files, QDirIterator::Subdirectories);
    while (found.hasNext()) {
        files.append(found.next());
        modules.insert(found.fileInfo().dir().dirName());
    }
    EXPECT_EQ(modules, (std::set<QString>{u"Area"_qs, u"Arrival"_qs, u"Bitchat"_qs, u"Bubbles"_qs, u"Chat"_qs, u"Community"_qs,
                                          u"Contacts"_qs, u"Conversation"_qs, u"Emergency"_qs, u"Finding"_qs, u"Groups"_qs,
                                          u"Guide"_qs, u"Home"_qs, u"Kit"_qs,
                                          u"LiveVideo"_qs,
                                          u"Lock"_qs, u"Monitor"_qs, u"Notices"_qs, u"Onboarding"_qs, u"People"_qs, u"Recordings"_qs, u"Rooms"_qs,
                                          u"Safety"_qs, u"Settings"_qs, u"SettingsTab"_qs, u"Sharing"_qs, u"Social"_qs, u"Startup"_qs,
                                          u"Talkie"_qs, u"Transfer"_qs}))
        << "a module whose files are missing was not linked";
    for (const QString& file : files) {
        QQmlEngine engine;
        QQmlComponent component(&engine, QUrl(u"qrc"_qs + file));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    }
}

TEST_F(QmlModulesTest, SingletonsServeWhatTheirEngineHasInstalled) {
    const QByteArray document = R"(
import QtQml
import Ulvoxen.Home
import Ulvoxen.Kit

QtObject {
    property QtObject theme: AppTheme
    property QtObject palette: AppPalette
    property QtObject graph: AppGraph
}
)";
    // An engine without a theme serves a light default of its own, so kit
    // controls never read a null theme; it has no graph.
    QQmlEngine bare;
    auto none = create(bare, document);
    ASSERT_NE(none, nullptr);
    auto* fallback = qobject_cast<AppThemeController*>(none->property("theme").value<QObject*>());
    ASSERT_NE(fallback, nullptr);
    EXPECT_FALSE(fallback->dark());
    EXPECT_FALSE(fallback->highContrast());
    EXPECT_EQ(fallback->parent(), &bare) << "owned by its engine";
    EXPECT_EQ(none->property("palette").value<QObject*>(), fallback->palette());
    EXPECT_EQ(none->property("graph").value<QObject*>(), nullptr);
    QQmlEngine other;
    auto second = create(other, document);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->property("theme").value<QObject*>(), fallback) << "one default per engine";

    AppThemeController theme(nullptr, nullptr);
    AppGraph graph(nullptr);
    QQmlEngine engine;
    installAppTheme(engine, theme);
    AppGraph::install(engine, graph);
    auto installed = create(engine, document);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->property("theme").value<QObject*>(), &theme);
    EXPECT_EQ(installed->property("palette").value<QObject*>(), theme.palette());
    EXPECT_EQ(installed->property("graph").value<QObject*>(), &graph);
}

}  // namespace
}  // namespace ulvox
