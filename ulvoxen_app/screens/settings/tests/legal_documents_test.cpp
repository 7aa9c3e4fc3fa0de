// The legal documents: the shipped asset holds both languages, the three
// documents and every field; an asset that lacks one is refused naming it;
// links inside the documents and the publisher's page as tables; and the
// page itself: the language by locale, switching, links that stay on the
// page and those that nothing opens.
#include "ulvoxen_app/screens/settings/legal_documents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>

#include "test_support/expect_error.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/screens/settings/legal_documents_controller.h"
#include "ulvoxen_app/utils/qr/location_link.h"

namespace ulvox {
namespace {

// The asset as the application ships it. ADD_FAILURE is used because an ASSERT macro cannot return
// from a function with a result; the test goes on with empty bytes, which parse() refuses as not a
// JSON object.
QByteArray shippedAsset() {
    const auto bytes = ResourceAssetSource().load(QString::fromLatin1(kLegalDocumentsAsset));
    if (!bytes) ADD_FAILURE() << "no shipped legal documents";
    return bytes.value_or(QByteArray());
}

// Walks every language and document pair, so a text forgotten in one language fails with a trace
// such as "fr.privacy".
TEST(LegalDocumentsTest, TheShippedAssetHoldsBothLanguagesAndEveryDocumentInFull) {
    const LegalDocuments documents = LegalDocuments::parse(shippedAsset());
    for (const char* language : kLegalLanguages) {
        for (const char* key : kLegalDocumentKeys) {
            SCOPED_TRACE(std::string(language) + "." + key);
            const LegalDocument& document = documents.document(QString::fromLatin1(language), QString::fromLatin1(key));
            EXPECT_FALSE(document.title.isEmpty());
            EXPECT_FALSE(document.intro.isEmpty());
            // An assertion, since the loop below would pass without checking anything on an empty
            // list.
            ASSERT_FALSE(document.sections.empty());
            for (const LegalSection& section : document.sections) {
                EXPECT_FALSE(section.title.isEmpty());
                EXPECT_FALSE(section.paragraphs.isEmpty());
                for (const LegalLink& link : section.links) {
                    EXPECT_FALSE(link.label.isEmpty());
                    const LegalLinkTarget target = legalLinkTarget(link.url);
                    // A link is either one of the page's own documents or an https address. The
                    // order matters: std::get<QUrl> throws when the target holds a document key,
                    // so internal() is asked first.
                    EXPECT_TRUE(target.internal() || std::get<QUrl>(target.target).scheme() == u"https")
                        << link.url.toStdString();
                }
            }
        }
    }
    // The two languages say the same in the same shape.
    for (const char* key : kLegalDocumentKeys) {
        // Compares the number of sections only, not their wording, so a section added to one
        // language must be added to the other.
        EXPECT_EQ(documents.document(u"fr"_qs, QString::fromLatin1(key)).sections.size(),
                  documents.document(u"en"_qs, QString::fromLatin1(key)).sections.size());
    }
    // Checks an accented letter, which would come out wrong if the asset were not read as UTF-8.
    EXPECT_EQ(documents.document(u"fr"_qs, u"privacy"_qs).title.toStdString(), "Politique de confidentialit\u00e9");
}

// Each case damages one spot of the shipped asset and expects the error to give the path to it,
// with list positions counted from zero. Starting from the real asset means that the damaged spot
// is the only thing wrong.
TEST(LegalDocumentsTest, AnAssetMissingAFieldIsRefusedNamingIt) {
    const QJsonObject shipped = QJsonDocument::fromJson(shippedAsset()).object();
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> damage;
        const char* message;
    };
    // Edits one document object of the shipped asset.
    const auto inDocument = [](const char* language, const char* key, std::function<void(QJsonObject&)> edit) {
        // Captures by value, because the returned function runs after this call has ended and its
        // parameters are gone.
        return [=](QJsonObject& top) {
            // toObject() gives copies, so an edit is lost unless the document is put back into its
            // language and the language back into the top object, as the inserts below do.
            QJsonObject byKey = top.value(QLatin1String(language)).toObject();
            QJsonObject document = byKey.value(QLatin1String(key)).toObject();
            edit(document);
            byKey.insert(QLatin1String(key), document);
            top.insert(QLatin1String(language), byKey);
        };
    };
    const Case cases[] = {
        {"no English", [](QJsonObject& top) { top.remove(u"en"_qs); }, "Legal documents unreadable: en"},
        {"no French legal notice", inDocument("fr", "legal", [](QJsonObject& d) { d = {}; }),
         "Legal documents unreadable: fr.legal.title"},
        {"a missing document",
         [](QJsonObject& top) {
             // Same copy rule one level up: the language object is changed and then inserted
             // again.
             QJsonObject fr = top.value(u"fr"_qs).toObject();
             fr.remove(u"privacy"_qs);
             top.insert(u"fr"_qs, fr);
         },
         "Legal documents unreadable: fr.privacy"},
        {"an intro that is a number", inDocument("en", "terms", [](QJsonObject& d) { d.insert(u"intro"_qs, 3); }),
         "Legal documents unreadable: en.terms.intro"},
        {"a section without links",
         inDocument("en", "privacy",
                    [](QJsonObject& d) {
                        QJsonArray sections = d.value(u"sections"_qs).toArray();
                        QJsonObject second = sections.at(1).toObject();
                        // Removes the key itself, so a section has to carry its list of links. The
                        // second section is damaged, which makes the index in the expected path 1
                        // and shows that it is really counted.
                        second.remove(u"links"_qs);
                        sections.replace(1, second);
                        d.insert(u"sections"_qs, sections);
                    }),
         "Legal documents unreadable: en.privacy.sections[1].links"},
        {"a link without its address",
         inDocument("en", "terms",
                    [](QJsonObject& d) {
                        QJsonArray sections = d.value(u"sections"_qs).toArray();
                        QJsonObject second = sections.at(1).toObject();
                        // The list is replaced by a single link with a label but no address, so
                        // the path ends in links[0].url whatever the shipped section held.
                        second.insert(u"links"_qs, QJsonArray{QJsonObject{{u"label"_qs, u"Read"_qs}}});
                        sections.replace(1, second);
                        d.insert(u"sections"_qs, sections);
                    }),
         "Legal documents unreadable: en.terms.sections[1].links[0].url"},
        {"a paragraph that is not text",
         inDocument("fr", "terms",
                    [](QJsonObject& d) {
                        QJsonArray sections = d.value(u"sections"_qs).toArray();
                        QJsonObject first = sections.at(0).toObject();
                        // The first paragraph is valid and the second is a JSON null, so the error
                        // must name paragraphs[1] and not the list as a whole.
                        first.insert(u"paragraphs"_qs, QJsonArray{u"Un"_qs, QJsonValue()});
                        sections.replace(0, first);
                        d.insert(u"sections"_qs, sections);
                    }),
         "Legal documents unreadable: fr.terms.sections[0].paragraphs[1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case; damage done to it does not reach the shipped object or the
        // next case.
        QJsonObject damaged = shipped;
        c.damage(damaged);
        test::expectError<FormatError>([&] { LegalDocuments::parse(QJsonDocument(damaged).toJson()); }, c.message);
    }
    // Empty input, a list, cut-off JSON and a bare null all end in the same message, as none of
    // them yields an object at the top.
    for (const char* bytes : {"", "[]", "{\"fr\":", "null"}) {
        SCOPED_TRACE(bytes);
        test::expectError<FormatError>([&] { LegalDocuments::parse(QByteArray(bytes)); },
                                       "Legal documents unreadable: not a JSON object");
    }
}

// A path counts as internal only when it matches exactly, both slashes included: "/legal/" gives
// the key "legal", while "/legal", "legal/" and " /legal/" go to the system. An unknown name
// between slashes is not internal either.
TEST(LegalDocumentsTest, LinkTargetsAndThePublishersPages) {
    struct Case {
        const char* url;
        const char* internal;  // null: handed to the system
    };
    const Case cases[] = {
        {"/terms/", "terms"},
        {"/privacy/", "privacy"},
        {"/legal/", "legal"},
        {"/legal", nullptr},
        {"legal/", nullptr},
        {"/legal/x", nullptr},
        {" /legal/", nullptr},
        {"/other/", nullptr},
        {"https://ulvoxen.example/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const LegalLinkTarget target = legalLinkTarget(QString::fromLatin1(c.url));
        // An assertion, because reading the key below throws if the target holds an address.
        ASSERT_EQ(target.internal(), c.internal != nullptr);
        if (c.internal) EXPECT_EQ(std::get<QString>(target.target).toStdString(), c.internal);
    }
    // The address is built from the language first and the document key second.
    EXPECT_EQ(legalWebsite(u"fr"_qs, u"privacy"_qs).toString().toStdString(), "https://ulvoxen.example/fr/privacy/");
    EXPECT_EQ(legalWebsite(u"en"_qs, u"terms"_qs).toString().toStdString(), "https://ulvoxen.example/en/terms/");
    for (const auto& [locale, shown] : std::vector<std::pair<QString, QString>>{
             {u"fr"_qs, u"fr"_qs}, {u"de"_qs, u"en"_qs}, {u"en"_qs, u"en"_qs}, {u"ar"_qs, u"en"_qs}}) {
        // French is the only one of these locales that keeps its own language; German and Arabic
        // fall back to English.
        EXPECT_EQ(legalDefaultLanguage(locale), shown);
    }
}

// The system's opener: records what it was asked and answers `opens`.
class RecordingLauncher final : public UrlLauncher {
public:
    // Always willing, so whether an address opens depends on launch() alone.
    SharedResult<bool> canLaunch(const QUrl&) override { return SharedResult<bool>::completed(true); }
    SharedResult<bool> launch(const QUrl& url) override {
        // Recorded before the answer, so an address that is refused is still in the list.
        launched.push_back(url.toString().toStdString());
        return SharedResult<bool>::completed(opens);
    }
    std::vector<std::string> launched;
    // Read at each launch, so a test can switch between success and refusal while the page is
    // open.
    bool opens = true;
};

// Answers every asset name with a valid JSON object whose French part is empty. The failure
// therefore comes from a missing document and not from broken JSON.
class BrokenAssets final : public AssetSource {
public:
    std::optional<QByteArray> load(const QString&) const override { return QByteArray("{\"fr\": {}}"); }
    QStringList list() const override { return {}; }
};

// Loads the real page and attaches its controller by hand, so that each test chooses the locale,
// the first document and the asset source.
class LegalDocumentsPageTest : public test::ScreenFixture {
protected:
    // The default asset source is a temporary that lives until the end of the statement calling
    // open(), which covers both the attach and the settling inside it.
    LegalDocumentsController& open(const QString& locale, const QString& initial = u"terms"_qs,
                                   const AssetSource& assets = ResourceAssetSource()) {
        QQuickItem* shown = load(moduleUrl("Settings", "LegalDocumentsPage.qml"), {480, 800},
                                 {{u"initialDocument"_qs, initial}});
        // The page creates its own controller; the test takes it from the page's property rather
        // than making a second one that the page would not show.
        auto* controller = qobject_cast<LegalDocumentsController*>(shown->property("controller").value<QObject*>());
        // The interface texts are English whatever the locale, so messages can be compared in
        // English while the documents follow `locale`.
        controller->attach(assets, launcher, graph().read<AppUi>(), lookupAppLocalizations(LocaleCode::parse(u"en")),
                           locale);
        // Lets the page take up the new texts before a test reads them.
        settleScreen();
        return *controller;
    }
    QString shownTitle() const { return textOf(u"legal-document-title"_qs); }

    // Shared with the controller, so the test can read the launched addresses and change the
    // answer afterwards.
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

// Checks the fallback through the page: the controller's language, the visible title and the
// document item all have to agree.
TEST_F(LegalDocumentsPageTest, AGermanLocaleReadsEnglish) {
    LegalDocumentsController& german = open(u"de"_qs);
    EXPECT_EQ(german.language().toStdString(), "en");
    EXPECT_EQ(shownTitle().toStdString(), "Terms of use");
    EXPECT_TRUE(shows(u"legal-terms-en"_qs));
}

// The language picked by hand must survive a change of document; falling back to the locale at the
// switch would show the French title again.
TEST_F(LegalDocumentsPageTest, AFrenchLocaleThatPicksEnglishKeepsItWhileSwitchingDocuments) {
    LegalDocumentsController& french = open(u"fr"_qs);
    EXPECT_EQ(shownTitle().toStdString(), "Conditions d\u2019utilisation");
    tap(u"legal-language-en"_qs);
    tap(u"legal-chip-privacy"_qs);
    settleScreen();
    EXPECT_EQ(french.language().toStdString(), "en");
    EXPECT_EQ(shownTitle().toStdString(), "Privacy policy");
    EXPECT_TRUE(shows(u"legal-privacy-en"_qs));
    // Switching language or document happens within the page and hands nothing to the system.
    EXPECT_TRUE(launcher->launched.empty());
}

// Goes through three cases in order on one page: an internal link, a path that the system refuses,
// and the publisher's page.
TEST_F(LegalDocumentsPageTest, AnInternalLinkStaysOnThePageAndOthersGoToTheSystem) {
    LegalDocumentsController& legal = open(u"fr"_qs);
    legal.openLink(u"/legal/"_qs);
    settleScreen();
    EXPECT_EQ(legal.documentKey().toStdString(), "legal");
    EXPECT_EQ(shownTitle().toStdString(), "Mentions l\u00e9gales");
    EXPECT_TRUE(launcher->launched.empty());
    // Still a single route: the link changed the document in place and pushed no second page.
    EXPECT_EQ(routes.size(), 1u);

    // Without its final slash the path is not a document: the system gets
    // it, and nothing opens it.
    launcher->opens = false;
    legal.openLink(u"/legal"_qs);
    settle();
    // A refused launch gives exactly one message, and the check after it shows that the document
    // stayed as it was.
    EXPECT_EQ(messages, std::vector<std::string>{"|Something went wrong. Please try again."});
    EXPECT_EQ(legal.documentKey().toStdString(), "legal");

    launcher->opens = true;
    // Cleared so that the last check sees only messages from the website step, not the earlier
    // refusal.
    messages.clear();
    legal.selectDocument(u"privacy"_qs);
    // The address follows the page's state, French from the locale and privacy from the line
    // above, which gives /fr/privacy/.
    legal.openWebsite();
    settle();
    // The list is not cleared between the steps, so only the newest entry is compared.
    EXPECT_EQ(launcher->launched.back(), "https://ulvoxen.example/fr/privacy/");
    EXPECT_TRUE(messages.empty());
}

// The page stays up with an error text in place of the document, and the title item is absent
// rather than empty.
TEST_F(LegalDocumentsPageTest, AMalformedAssetShowsTheErrorUnderTheTitleBar) {
    // A named object that lives through the whole test, unlike the default source of open().
    BrokenAssets broken;
    LegalDocumentsController& legal = open(u"en"_qs, u"privacy"_qs, broken);
    EXPECT_TRUE(legal.failed());
    EXPECT_TRUE(shows(u"legal-error"_qs));
    EXPECT_EQ(textOf(u"legal-error"_qs).toStdString(), "Something went wrong. Please try again.");
    EXPECT_FALSE(shows(u"legal-document-title"_qs));
}

// Uses privacy because the fixture opens terms by default, so a page that ignored the given
// document would not pass by chance.
TEST_F(LegalDocumentsPageTest, ThePageOpensOnTheDocumentItWasGiven) {
    LegalDocumentsController& legal = open(u"en"_qs, u"privacy"_qs);
    EXPECT_EQ(legal.documentKey().toStdString(), "privacy");
    EXPECT_EQ(shownTitle().toStdString(), "Privacy policy");
}

}  // namespace
}  // namespace ulvox
