// The save-file dialog of exports over Qt Quick Dialogs, offscreen: what the
// asking code hands over reaches the dialog the user sees, and each of the
// user's answers comes back once; it mirrors right to left.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"

namespace ulvox {
namespace {

using Answer = std::optional<std::string>;

class SaveFileDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QQuickStyle::setStyle(u"Material"_qs);
    }

    void SetUp() override {
        window = std::make_unique<QQuickWindow>();
        window->resize(640, 480);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        dialog = std::make_unique<QuickSaveFileDialog>(engine, *window);
        dialog->setFolder(folderPath());
    }

    void TearDown() override {
        dialog.reset();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString folderPath() const { return QString::fromStdString(folder.path().string()); }
    std::string inFolder(const std::string& name) const { return folder.file(name); }

    // The form the user sees and answers: the dialog's Qt Quick
    // implementation, a popup of the window.
    QObject* shown() const {
        if (dialog->openDialog() == nullptr) return nullptr;
        for (QObject* child : window->findChildren<QObject*>()) {
            if (child->inherits("QQuickFileDialogImpl") && child->property("visible").toBool()) return child;
        }
        return nullptr;
    }

    // Asks for a path, lets `user` act on the shown form, and answers what
    // the request completed with.
    Answer ask(const std::string& suggestedName, const std::function<void(QObject&)>& user) {
        auto choosing = dialog->chooseSavePath("Save File", suggestedName);
        QObject* form = shown();
        EXPECT_NE(form, nullptr);
        if (form != nullptr) user(*form);
        return test::runTask(std::move(choosing));
    }

    static void accept(QObject& form) { QMetaObject::invokeMethod(&form, "accept"); }
    static void reject(QObject& form) { QMetaObject::invokeMethod(&form, "reject"); }

    test::TemporaryFolder folder;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QuickSaveFileDialog> dialog;
};

TEST_F(SaveFileDialogTest, TitleFolderNameAndFiltersReachTheShownDialog) {
    const auto answer = ask("photo.jpg", [&](QObject& form) {
        QObject* open = dialog->openDialog();
        EXPECT_EQ(open->property("title").toString(), u"Save File"_qs);
        EXPECT_EQ(form.property("title").toString(), u"Save File"_qs);
        EXPECT_EQ(form.property("currentFolder").toUrl(), QUrl::fromLocalFile(folderPath()));
        EXPECT_EQ(form.property("selectedFile").toUrl(),
                  QUrl::fromLocalFile(QString::fromStdString(inFolder("photo.jpg"))));
        const auto filters = form.property("nameFilters").toStringList();
        ASSERT_EQ(filters.size(), 2);
        EXPECT_TRUE(filters[0].endsWith(u" (*.jpg)"_qs)) << filters[0].toStdString();
        EXPECT_EQ(filters[1], u"All files (*)"_qs);
        EXPECT_EQ(open->property("defaultSuffix").toString(), u"jpg"_qs);
        accept(form);
    });
    EXPECT_EQ(answer, Answer(inFolder("photo.jpg")));
    EXPECT_EQ(dialog->openDialog(), nullptr);
}

// Qt's own form shows "Open" on its accept button in save mode too.
TEST_F(SaveFileDialogTest, TheShownAcceptButtonReadsTheSaveAction) {
    QStringList buttons;
    const auto answer = ask("notes.txt", [&](QObject& form) {
        for (QObject* child : form.findChildren<QObject*>()) {
            if (child->inherits("QQuickAbstractButton") && child->property("visible").toBool()) {
                buttons.push_back(child->property("text").toString());
            }
        }
        reject(form);
    });
    EXPECT_EQ(answer, Answer());
    const QString save = systemLocalizations().saveFile();
    EXPECT_FALSE(save.isEmpty());
    EXPECT_TRUE(buttons.contains(save)) << buttons.join(u", "_qs).toStdString();
    EXPECT_FALSE(buttons.contains(u"Open"_qs)) << buttons.join(u", "_qs).toStdString();
}

TEST_F(SaveFileDialogTest, TheUsersAnswerComesBackOnce) {
    struct Case {
        const char* name;
        std::function<void(QObject&)> user;
        Answer expected;
    };
    const std::string elsewhere = inFolder("renamed.txt");
    const std::vector<Case> cases{
        {"accepted as suggested", accept, inFolder("photo.jpg")},
        {"another file chosen",
         [&](QObject& form) {
             form.setProperty("selectedFile", QUrl::fromLocalFile(QString::fromStdString(elsewhere)));
             accept(form);
         },
         elsewhere},
        {"cancelled", reject, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask("photo.jpg", c.user), c.expected);
        // The next request opens a dialog of its own.
        EXPECT_EQ(dialog->openDialog(), nullptr);
    }
}

TEST_F(SaveFileDialogTest, SuggestedNamesStayOneFileInTheFolder) {
    struct Case {
        std::string suggested;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"notes.txt", "notes.txt"},
        {"../../.bashrc", ".._.._.bashrc"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b", "a_b"},
        {"line\nbreak.txt", "line_break.txt"},
        {"..", "export"},
        {".", "export"},
        {"", "export"},
        {"\xC3\xA9t\xC3\xA9.png", "\xC3\xA9t\xC3\xA9.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(ask(c.suggested, accept), Answer(inFolder(c.shown)));
    }
}

TEST_F(SaveFileDialogTest, FiltersOnlyForAPlainExtension) {
    struct Case {
        QString name;
        qsizetype filters;
    };
    for (const auto& c : {Case{u"clip.mp4"_qs, 2}, Case{u"archive.tar.gz"_qs, 2}, Case{u"README"_qs, 1},
                          Case{u"odd.a b)"_qs, 1}, Case{u"long.abcdefghijklmnopq"_qs, 1}, Case{u"x.UNKNOWNEXT"_qs, 2}}) {
        SCOPED_TRACE(c.name.toStdString());
        const auto filters = QuickSaveFileDialog::nameFiltersFor(c.name);
        ASSERT_EQ(filters.size(), c.filters);
        EXPECT_EQ(filters.back(), u"All files (*)"_qs);
        if (c.filters == 2) {
            const auto extension = c.name.section(u'.', -1);
            EXPECT_TRUE(filters.front().endsWith(u" (*."_qs + extension + u')')) << filters.front().toStdString();
            EXPECT_EQ(filters.front().count(u'('), 1);
        }
    }
}

// The dialog's colour bindings run in the kit's own QML: a name the file
// cannot see (the theme without the kit's import) is only a warning at run
// time, and the dialog then shows in the style's own colours.
std::vector<QString>* g_warnings = nullptr;

void collectWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (g_warnings != nullptr && type != QtDebugMsg && type != QtInfoMsg) g_warnings->push_back(message);
}

TEST_F(SaveFileDialogTest, TheShownDialogTakesTheApplicationsColoursWithoutAScriptError) {
    std::vector<QString> warnings;
    g_warnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(collectWarning);
    const auto answer = ask("notes.txt", accept);
    qInstallMessageHandler(previous);
    g_warnings = nullptr;
    EXPECT_EQ(answer, Answer(inFolder("notes.txt")));
    for (const auto& warning : warnings) ADD_FAILURE() << warning.toStdString();
}

// The form is a popup in the window's overlay, which the application root's
// mirroring does not reach: it stayed left to right in Arabic.
TEST_F(SaveFileDialogTest, TheShownDialogMirrorsInARightToLeftLayout) {
    for (const Qt::LayoutDirection direction : {Qt::RightToLeft, Qt::LeftToRight}) {
        SCOPED_TRACE(direction == Qt::RightToLeft ? "right to left" : "left to right");
        QGuiApplication::setLayoutDirection(direction);
        std::optional<bool> mirrored;
        const auto answer = ask("notes.txt", [&](QObject& form) {
            mirrored = form.property("mirrored").toBool();
            reject(form);
        });
        EXPECT_EQ(answer, Answer());
        EXPECT_EQ(mirrored, std::optional<bool>(direction == Qt::RightToLeft));
    }
}

TEST_F(SaveFileDialogTest, OneRequestAtATimeAndAGoneDialogCancels) {
    auto first = dialog->chooseSavePath("Save File", "a.txt");
    ASSERT_NE(shown(), nullptr);
    test::expectTaskError<StateError>(dialog->chooseSavePath("Save File", "b.txt"), "Save dialog already open");
    dialog.reset();
    EXPECT_EQ(test::runTask(std::move(first)), std::nullopt);
}

TEST_F(SaveFileDialogTest, ARemoteChoiceIsRefused) {
    auto choosing = dialog->chooseSavePath("Save File", "a.txt");
    QObject* form = shown();
    ASSERT_NE(form, nullptr);
    // As a dialog that answers a URL of another machine would, its form
    // closed with the answer: a form left shown keeps the textures of its
    // icons until a later frame of the window, which the test never draws.
    form->setProperty("selectedFile", QUrl(u"sftp://example.org/a.txt"_qs));
    accept(*form);
    test::expectTaskError<StateError>(std::move(choosing), "Save location is not a local file");
}

}  // namespace
}  // namespace ulvox
