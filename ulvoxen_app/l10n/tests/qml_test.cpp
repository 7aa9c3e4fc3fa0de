// The catalogue in QML, offscreen and without a window: bindings to plain
// texts and to messages follow a change of locale, and an engine without an
// installed catalogue answers null.
#include <gtest/gtest.h>

#include <memory>

#include <QQmlComponent>
#include <QQmlEngine>

#include "ulvoxen_app/l10n/tests/sample_localizations_qml.h"

namespace ulvox {
namespace {

// The sample catalogue is named in full: a unity batch joins this file with
// others that mean the application's catalogue by the same class name.
constexpr const char* kUri = "Ulvoxen.L10n.Sample";

// findPerson and messageCount are called through current, which is null while no catalogue is
// installed. The conditional in front of them turns that into "none", where a call on null would
// raise a type error in the binding. greeting and localeName are read from AppLocalizations itself
// and need no such guard.
const QByteArray kPage = R"(
import QtQml
import Ulvoxen.L10n.Sample

QtObject {
    property string name: "Kiwi"
    property string greeting: AppLocalizations.greeting
    property string found: AppLocalizations.current ? AppLocalizations.current.findPerson(name) : "none"
    property string count: AppLocalizations.current ? AppLocalizations.current.messageCount(1234) : "none"
    property string locale: AppLocalizations.localeName
    property bool installed: AppLocalizations.current !== null
}
)";

class QmlCatalogue : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Has to run before an engine loads kPage, because its import is resolved against the
        // registered modules. The suite hook comes ahead of the first SetUp.
        sample::AppLocalizationsQml::registerType(kUri, 1, 0);
    }

    void SetUp() override {
        QQmlComponent component(&m_engine);
        component.setData(kPage, QUrl(u"qrc:/catalogue_test.qml"_qs));
        m_page.reset(component.create());
        ASSERT_TRUE(m_page) << component.errorString().toStdString();
    }

    QString read(const char* property) const { return m_page->property(property).toString(); }

    // Declared before m_page so that it is destroyed after it: members go in reverse order, and
    // the page's bindings live in this engine.
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_page;
};

TEST_F(QmlCatalogue, AnEngineWithoutACatalogueAnswersNull) {
    EXPECT_FALSE(m_page->property("installed").toBool());
    EXPECT_EQ(read("found"), u"none"_qs);
    EXPECT_EQ(read("greeting"), QString());
    EXPECT_FALSE(sample::AppLocalizations::of(m_page.get()).has_value());
    EXPECT_FALSE(sample::AppLocalizations::of(nullptr).has_value());
    // Created in C++ and tied to no engine, so there is no catalogue to reach from it.
    QObject outsideQml;
    EXPECT_FALSE(sample::AppLocalizations::of(&outsideQml).has_value());
}

TEST_F(QmlCatalogue, BoundTextsFollowALocaleChange) {
    sample::AppLocalizationsQml* scope = sample::AppLocalizationsQml::forEngine(m_engine);
    ASSERT_NE(scope, nullptr);
    scope->setLocale(LocaleCode::parse(u"de"));
    EXPECT_TRUE(m_page->property("installed").toBool());
    EXPECT_EQ(read("greeting"), u"Hallo"_qs);
    EXPECT_EQ(read("found"), u"Kiwi finden"_qs);
    EXPECT_EQ(read("count"), u"1.234 Nachrichten"_qs);
    EXPECT_EQ(read("locale"), u"de"_qs);
    EXPECT_EQ(sample::AppLocalizations::of(m_page.get())->localeName(), u"de"_qs);

    // A regional code is answered with the French texts, and localeName reports fr, not fr_CA.
    scope->setLocale(LocaleCode::parse(u"fr_CA"));
    EXPECT_EQ(read("greeting"), u"Bonjour"_qs);
    EXPECT_EQ(read("found"), u"Trouver Kiwi"_qs);
    // French groups thousands with U+202F, a narrow no-break space, where German has a point.
    EXPECT_EQ(read("count"), QString::fromUtf16(u"1\u202F234 messages"));
    EXPECT_EQ(read("locale"), u"fr"_qs);

    // The argument changes here and the locale does not: found depends on both, so its binding is
    // evaluated again.
    m_page->setProperty("name", u"Mango"_qs);
    EXPECT_EQ(read("found"), u"Trouver Mango"_qs);

    // Taking the catalogue away notifies the bindings too, which brings back the state before
    // setLocale.
    scope->setCatalogue(std::nullopt);
    EXPECT_FALSE(m_page->property("installed").toBool());
    EXPECT_EQ(read("found"), u"none"_qs);
    EXPECT_FALSE(sample::AppLocalizations::of(m_page.get()).has_value());
}

TEST_F(QmlCatalogue, EachEngineHasItsOwnCatalogue) {
    QQmlEngine other;
    sample::AppLocalizationsQml::forEngine(other)->setLocale(LocaleCode::parse(u"he"));
    EXPECT_FALSE(m_page->property("installed").toBool());
    EXPECT_EQ(sample::AppLocalizationsQml::forEngine(other)->catalogue()->localeName(), u"he"_qs);
}

}  // namespace
}  // namespace ulvox
