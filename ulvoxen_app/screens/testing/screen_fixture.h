// ScreenFixture: the frame of every page test. It builds a test graph (the
// user interface with its root navigator and messenger on virtual time),
// loads a page by its qrc URL as the root route of the application root in a
// sized offscreen window, and then finds items by objectName in the object,
// visual and popup trees, taps and types as a user does, drives the life
// cycle through AppLifecycleBinding and records the routes pushed and popped
// and the messages shown. Loading a page, tapping and settling fail the
// test when a visible control has no accessible name, as a screen reader
// would find it, and on every binding loop the QML engine reports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace ulvox {

class AppServices;
class AppThemeController;
class AppUi;
class AppGraph;
class Navigator;
class ScreensRoot;

namespace test {

class SteppedAnimations;

class ScreenFixture : public AsyncTest {
protected:
    static void SetUpTestSuite();
    ScreenFixture();
    ~ScreenFixture() override;
    void TearDown() override;
    // Fails the test for each binding loop or value of the wrong type the
    // QML engine reported since the last call (TearDown calls it too), with
    // the engine's message.
    void expectNoBindingFaults();

    // The graph the pages reach; it holds AppUi with the screens root.
    AppServices& graph() { return *m_graph; }
    const std::shared_ptr<AppServices>& sharedGraph() const { return m_graph; }
    AppUi& ui();
    Navigator& navigator();
    AppThemeController& theme();

    // Shows the window at the size and pushes the page as the first route.
    QQuickItem* load(const QUrl& page, QSize size = {480, 800}, const QVariantMap& properties = {});
    // Shows the window at the size with the application root alone, given
    // the root's own properties besides its navigator and messenger (the
    // lock surface); no route is pushed.
    QQuickItem* loadRoot(QSize size = {480, 800}, const QVariantMap& rootProperties = {});
    // The same, with the root's properties made once the window exists and
    // before the root does (a lock surface that talks to the window).
    QQuickItem* loadRoot(QSize size, const std::function<QVariantMap(QQuickWindow&)>& rootProperties);
    // Shows an empty window at the size, for a test that puts its own tree
    // on it (the shell's screens); finding, tapping and the name check work
    // on whatever the window holds.
    QQuickWindow& showWindow(QSize size = {480, 800});
    // The application root that load or loadRoot made; null otherwise.
    QQuickItem* appRoot() const { return m_appRoot.get(); }
    // The page's url in a module: qrc:/qt-project.org/imports/Ulvoxen/<module>/<file>.
    static QUrl moduleUrl(const char* module, const char* file);
    QQuickWindow& window() { return *m_window; }
    QQuickItem* page() const;

    // By objectName in the page's object tree, the window's visual tree and
    // the popups; null when none.
    QObject* find(const QString& name) const;
    QQuickItem* item(const QString& name) const;
    bool shows(const QString& name) const;
    QString textOf(const QString& name) const;
    // Taps the middle of the visible item; fails the test when it is not shown.
    void tap(const QString& name);
    // Focuses the item (a text field or its input) and types the text.
    void typeInto(const QString& name, const QString& text);
    void setLifecycle(AppLifecycleState state);
    // Turns the event loop, lays the window out and checks the names.
    void settleScreen();

    // A look a page's screenshots are taken in. The locale is a catalogue
    // code (a file still being written included); a right-to-left script
    // (Arabic, Persian, Hebrew, Urdu, Shahmukhi) also turns the layout.
    struct ScreenshotLook {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
        const char* locale;
    };
    // Phone and desktop width, dark, text scale 2 and right to left: what a
    // page is looked at in before it is called done.
    static const std::vector<ScreenshotLook>& screenshotLooks();
    // Sets the look's locale, layout direction, theme and text scale; the
    // next load draws in it. TearDown turns the direction back.
    void applyLook(const ScreenshotLook& look);
    // Lets the window draw its frames, then saves it as <name>.png in the
    // build's screenshot folder.
    void saveScreenshot(const QString& name);
    // Gives images, fonts and animations the time they take to settle
    // before a grab, while the window draws the frames it asks for.
    void settleFrames();

    // Routes closed as the application closes them, with its transitions
    // on a clock the test steps. loadAnimatedRoot shows the root so (and
    // the test pushes what it needs over it); stepFrames steps the clock a
    // frame at a time; closeSeen finds the shown route's item by name, reads
    // its controller, runs `close` and steps until the item is gone.
    struct ClosingSeen {
        bool viewGone = false;
        bool controllerGone = false;
        // Frames the item still showed after its controller had gone.
        int framesWithoutController = 0;
        // What the QML engine reported as a TypeError meanwhile.
        std::vector<std::string> typeErrors;
    };
    QQuickItem* loadAnimatedRoot(QSize size = {480, 800});
    void stepFrames(int frames);
    ClosingSeen closeSeen(const QString& viewName, const std::function<void()>& close);

    // The visible controls without an accessible name ("role at x,y").
    std::vector<std::string> unnamedControls() const;

    // "push <url>", "pop <id>" in order.
    std::vector<std::string> routes;
    // "<title>|<text>" in order.
    std::vector<std::string> messages;

private:
    // Drops the tree, its engine and then the window.
    void dropWindow();
    // Drops the window, its engine and tree, and makes a new window of that size, not shown.
    QQuickWindow& replaceWindow(QSize size);
    std::shared_ptr<AppServices> m_graph;
    std::shared_ptr<AppUi> m_ui;
    ScreensRoot* m_root = nullptr;
    std::unique_ptr<AppThemeController> m_theme;
    std::unique_ptr<AppGraph> m_appGraph;
    std::unique_ptr<QQuickWindow> m_window;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickItem> m_appRoot;
    std::unique_ptr<SteppedAnimations> m_animations;
};

}  // namespace test
}  // namespace ulvox
