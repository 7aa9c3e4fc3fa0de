/*
 * Runs QML pages in a real window for tests and turns what the engine reports into test results. A
 * message handler sorts engine warnings into process-wide lists, which expectNoBindingFaults and
 * closeSeen empty. loadRoot builds window, engine and application root in that order, load pushes
 * a page through the navigator, and dropWindow takes them down again. Input helpers find their
 * target by objectName, send real window events and end in settleScreen, which runs pending work,
 * renders and checks accessible names. Animated tests replace the animation clock with one that
 * moves when stepFrames is called.
 */
#include "ulvoxen_app/screens/testing/screen_fixture.h"

#include <utility>

#include <QAbstractAnimation>
#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/home/app_root.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/window_images.h"
#include "ulvoxen_app/screens/kit/interface_font.h"
#include "ulvoxen_app/l10n/locale_resolution.h"

namespace ulvox::test {

namespace {

// A binding loop means the engine dropped an evaluation, and a value of the
// wrong type ("Unable to assign") that it kept the old one: either way the
// page may show a stale value (a row laid out for another width, a dot in
// no colour). Every page test fails on one, with the QML engine's message.
std::vector<std::string>& bindingFaults() {
    // Shared by all tests in the process, so a fault left here would be blamed on a later test.
    static std::vector<std::string> faults;
    return faults;
}

// What the engine reported as a TypeError (a binding or handler that read
// a property of null), for the tests that look for them.
std::vector<std::string>& typeErrors() {
    static std::vector<std::string> errors;
    return errors;
}

// Null until SetUpTestSuite installs the handler below, which passes each message on to it so that
// logging still works.
QtMessageHandler previousHandler = nullptr;

void recordBindingFaults(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("Binding loop detected")) || message.contains(QStringLiteral("Unable to assign")))
        bindingFaults().push_back(message.toStdString());
    // Kept apart from the binding faults: a TypeError alone fails no test here, and closeSeen
    // hands the list to its caller.
    if (message.contains(QStringLiteral("TypeError"))) typeErrors().push_back(message.toStdString());
    if (previousHandler != nullptr) previousHandler(type, context, message);
}

// Searches depth first: the object itself, its object children, then its visual children. The
// first match wins when a name occurs twice. A null object gives null, so callers may pass a root
// that was not made.
QObject* findIn(QObject* object, const QString& name) {
    if (object == nullptr) return nullptr;
    if (object->objectName() == name) return object;
    for (QObject* child : object->children()) {
        if (QObject* found = findIn(child, name)) return found;
    }
    // A visual child can have another object parent, as an item moved into a popup's overlay has,
    // so the object tree alone would miss it.
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        for (QQuickItem* child : item->childItems()) {
            // A visual child that is also an object child was searched
            // above: walking it twice doubles the work at every level of a
            // deep page.
            if (child->parent() == object) continue;
            if (QObject* found = findIn(child, name)) return found;
        }
    }
    return nullptr;
}

// The roles a user operates and which therefore need a name. Any other role, such as plain text,
// passes the check unnamed.
bool interactive(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::Slider:
        case QAccessible::SpinBox:
        case QAccessible::Link:
        case QAccessible::PageTab:
            return true;
        default:
            return false;
    }
}

// Walks the accessibility tree and adds a line for each control whose name is empty or only
// spaces. The depth limit of 64 ends the walk if the tree is extremely deep or loops.
void collectUnnamed(QAccessibleInterface* node, std::vector<std::string>& out, int depth) {
    if (node == nullptr || depth > 64) return;
    const QAccessible::State state = node->state();
    // Returns before the children are visited, so everything below a hidden or offscreen node is
    // skipped too.
    if (state.invisible || state.offscreen) return;
    if (interactive(node->role()) && node->text(QAccessible::Name).trimmed().isEmpty()) {
        const QRect where = node->rect();
        // The role is printed as its enum number and the position is in screen coordinates: a
        // button (43) at x 12, y 40 with objectName "send" gives "43 at 12,40 (send)".
        QString label = QString::number(node->role()) + QStringLiteral(" at ") + QString::number(where.x()) +
                        u',' + QString::number(where.y());
        if (QObject* object = node->object()) label += QStringLiteral(" (") + object->objectName() + u')';
        out.push_back(label.toStdString());
    }
    for (int i = 0; i < node->childCount(); ++i) collectUnnamed(node->child(i), out, depth + 1);
}

}  // namespace

void ScreenFixture::SetUpTestSuite() {
    // The style has to be chosen before any QML that imports the controls is loaded. Later suites
    // in the same process find it set and leave it alone.
    if (QQuickStyle::name() != QStringLiteral("Material")) QQuickStyle::setStyle(QStringLiteral("Material"));
    installInterfaceFont();
    // The static makes this run once per process, though each suite calls SetUpTestSuite. A second
    // installation would return recordBindingFaults as its own previous handler, and the first
    // message would then recurse without end.
    static const bool installed = [] {
        previousHandler = qInstallMessageHandler(recordBindingFaults);
        return true;
    }();
    (void)installed;
}

ScreenFixture::ScreenFixture() {
    m_graph = std::make_shared<AppServices>();
    m_ui = m_graph->registerService(std::make_shared<AppUi>());
    m_root = &attachScreensRoot(*m_ui, &timers);
    // The binding is one instance for the whole process, so this undoes a state that an earlier
    // test set with setLifecycle.
    AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    QObject::connect(&m_root->navigator(), &Navigator::pushed, [this](quint64, int, const QUrl& source, const QVariantMap&) {
        // Only the file name is kept, so a push of qrc:/a/b/Home.qml is recorded as "push
        // Home.qml". A pop carries the route's id instead, as in "pop 3".
        routes.push_back("push " + source.fileName().toStdString());
    });
    QObject::connect(&m_root->navigator(), &Navigator::popped,
                     [this](quint64 id, int) { routes.push_back("pop " + std::to_string(id)); });
    QObject::connect(&m_root->messenger(), &UiMessenger::messageRequested,
                     [this](const QString& title, const QString& text, const QVariant&, const QVariant&, int) {
                         messages.push_back((title + u'|' + text).toStdString());
                     });
}

// Animations on a clock the test steps, not on real time.
class SteppedAnimations : public QAnimationDriver {
public:
    // The time is raised before advance(), because advancing makes the running animations read
    // elapsed().
    void step(qint64 ms) {
        m_elapsed += ms;
        advance();
    }
    qint64 elapsed() const override { return m_elapsed; }

private:
    qint64 m_elapsed = 0;
};

// Defined here because the unique_ptr members need complete types to delete what they own, and the
// header only declares those types.
ScreenFixture::~ScreenFixture() = default;

void ScreenFixture::expectNoBindingFaults() {
    for (const std::string& fault : bindingFaults()) ADD_FAILURE() << fault;
    // Cleared once reported, so the call in TearDown doesn't report the same fault again.
    bindingFaults().clear();
}

void ScreenFixture::TearDown() {
    expectNoBindingFaults();
    // The tree goes while the graph, the theme and the animation driver still live, since its
    // items may use them until they are destroyed. The graph is reset after that, and the base
    // class is torn down last.
    dropWindow();
    if (m_animations) {
        m_animations->uninstall();
        m_animations.reset();
    }
    // The layout direction belongs to the application, not the fixture, so a right-to-left look
    // would otherwise carry over into the next test.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    run(awaitResult(m_graph->reset()));
    AsyncTest::TearDown();
}

AppUi& ScreenFixture::ui() { return *m_ui; }

const std::vector<ScreenFixture::ScreenshotLook>& ScreenFixture::screenshotLooks() {
    // Each look after the first differs from "narrow" in one thing: size, darkness, text scale or
    // language. A difference between two pictures then has one cause.
    static const std::vector<ScreenshotLook> looks{
        {"narrow", {360, 640}, false, 1, "en"}, {"wide", {1280, 800}, false, 1, "en"},
        {"dark", {360, 640}, true, 1, "en"},    {"scale2", {360, 640}, false, 2, "en"},
        {"arabic", {360, 640}, false, 1, "ar"},
    };
    return looks;
}

// Sets all four values each time, so nothing remains from the look before. The look's size is not
// applied here: the caller passes it to load.
void ScreenFixture::applyLook(const ScreenshotLook& look) {
    const QString locale = QString::fromLatin1(look.locale);
    ui().setLocale(LocaleCode::parse(locale));
    QGuiApplication::setLayoutDirection(catalogueLayoutDirection(locale));
    theme().setSystemDark(look.dark);
    theme().setTextScale(look.scale);
}

// Waits 200 ms of real time while events are handled, so work finished on other threads can still
// reach the window.
void ScreenFixture::settleFrames() {
    // A change (a loaded image, an animation's step, a new layout) asks the
    // window for its own frame. Forcing one every turn as well drew the
    // whole window again each time for nothing, and under software GL a
    // frame of a tall window is most of a shot's cost; the grab draws the
    // last one itself.
    QTest::qWait(200);
}

// Needs a window from load, loadRoot or showWindow. An existing picture of the same name is
// overwritten, and a failed save fails the test without ending it.
void ScreenFixture::saveScreenshot(const QString& name) {
    settleFrames();
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + u'/' + name + QStringLiteral(".png");
    EXPECT_TRUE(m_window->grabWindow().save(path)) << "could not save " << path.toStdString();
}

Navigator& ScreenFixture::navigator() { return m_root->navigator(); }

AppThemeController& ScreenFixture::theme() {
    // Made on first use and kept for the rest of the test, so what applyLook sets before a load
    // still holds for the engine that the load creates.
    if (!m_theme) m_theme = std::make_unique<AppThemeController>(nullptr, m_ui.get());
    return *m_theme;
}

QUrl ScreenFixture::moduleUrl(const char* module, const char* file) {
    return QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/") + QString::fromLatin1(module) + u'/' +
                QString::fromLatin1(file));
}

// The items are destroyed before the engine that runs their bindings, and both before the window
// that shows them. Calling it with nothing loaded is harmless, as each step accepts an empty
// pointer.
void ScreenFixture::dropWindow() {
    m_appRoot.reset();
    m_engine.reset();
    // Runs the deletions that deleteLater() left pending, so those objects are gone before the
    // images are released and the window is destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The images the trees showed stay cached past them: their textures
    // must go while the window's scene graph still lives.
    if (m_window) releaseUnusedImages(*m_window, ImageRelease::now);
    m_window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QQuickWindow& ScreenFixture::replaceWindow(QSize size) {
    // A second window replaces the first and its tree whole.
    dropWindow();
    m_window = std::make_unique<QQuickWindow>();
    m_window->resize(size);
    return *m_window;
}

// No engine or application root exists after this, so appRoot() and page() give null and find
// searches the window's content item alone.
QQuickWindow& ScreenFixture::showWindow(QSize size) {
    replaceWindow(size);
    m_window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    return *m_window;
}

QQuickItem* ScreenFixture::loadRoot(QSize size, const QVariantMap& rootProperties) {
    // The lambda may hold the map by reference because it is called before this function returns.
    return loadRoot(size, [&rootProperties](QQuickWindow&) { return rootProperties; });
}

QQuickItem* ScreenFixture::loadRoot(QSize size, const std::function<QVariantMap(QQuickWindow&)>& rootProperties) {
    replaceWindow(size);
    m_engine = std::make_unique<QQmlEngine>();
    installAppTheme(*m_engine, theme());
    // The previous AppGraph is destroyed here, after replaceWindow has already destroyed the
    // engine it was installed on.
    m_appGraph = std::make_unique<AppGraph>(m_graph);
    AppGraph::install(*m_engine, *m_appGraph);
    QQmlComponent component(m_engine.get(), appRootUrl());
    // A component with a QML error is not ready. The test fails with the engine's text and the
    // caller gets null, which load passes on.
    if (!component.isReady()) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    // The caller's function sees a window that exists but is not shown yet. The navigator and
    // messenger are inserted afterwards and replace any the caller gave, while "animated" is only
    // filled in when absent.
    QVariantMap properties = rootProperties(*m_window);
    properties.insert(QStringLiteral("navigator"), QVariant::fromValue<QObject*>(&m_root->navigator()));
    properties.insert(QStringLiteral("messenger"), QVariant::fromValue<QObject*>(&m_root->messenger()));
    if (!properties.contains(QStringLiteral("animated"))) properties.insert(QStringLiteral("animated"), false);
    // Initial properties are set before creation completes, so the root's first bindings already
    // see them. If the result is not an item, this pointer destroys it on return.
    std::unique_ptr<QObject> created(component.createWithInitialProperties(properties));
    auto* root = qobject_cast<QQuickItem*>(created.get());
    EXPECT_NE(root, nullptr) << component.errorString().toStdString();
    if (root == nullptr) return nullptr;
    created.release();
    // Ownership passes to m_appRoot. setParentItem below sets the visual parent only, so the
    // window doesn't delete the root.
    m_appRoot.reset(root);
    root->setParentItem(m_window->contentItem());
    // Sized before the window is shown, so the first frame is already laid out at the requested
    // size.
    root->setSize(size);
    m_window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    return root;
}

QQuickItem* ScreenFixture::load(const QUrl& page, QSize size, const QVariantMap& properties) {
    if (loadRoot(size) == nullptr) return nullptr;
    navigator().push(RouteKind::page, page, properties);
    // The push may need several turns of the event loop before the stack has its item, so page()
    // is read after settling.
    settleScreen();
    EXPECT_NE(this->page(), nullptr) << page.toString().toStdString() << " could not be created";
    return this->page();
}

// Reads the current item of the stack named "rootStack". Gives null without an application root,
// without that stack or while the stack is empty.
QQuickItem* ScreenFixture::page() const {
    if (!m_appRoot) return nullptr;
    QObject* stack = findIn(m_appRoot.get(), QStringLiteral("rootStack"));
    return stack != nullptr ? qvariant_cast<QQuickItem*>(stack->property("currentItem")) : nullptr;
}

QObject* ScreenFixture::find(const QString& name) const {
    if (!m_window) return nullptr;
    // The application root comes first, so its match wins over one elsewhere in the window. The
    // content item then covers popups and trees that a test placed there itself.
    if (QObject* found = findIn(m_appRoot.get(), name)) return found;
    return findIn(m_window->contentItem(), name);
}

QQuickItem* ScreenFixture::item(const QString& name) const { return qobject_cast<QQuickItem*>(find(name)); }

bool ScreenFixture::shows(const QString& name) const {
    QQuickItem* found = item(name);
    // An object that is not an item, such as a popup, has no isVisible() to call, so its "visible"
    // property decides.
    if (found == nullptr) {
        QObject* object = find(name);
        return object != nullptr && object->property("visible").toBool();
    }
    // isVisible() already takes hidden ancestors into account, while the opacity is the item's
    // own.
    return found->isVisible() && found->opacity() > 0;
}

// Empty both when the object is missing and when it has no text, so an empty result doesn't show
// that the object exists.
QString ScreenFixture::textOf(const QString& name) const {
    QObject* object = find(name);
    return object != nullptr ? object->property("text").toString() : QString();
}

void ScreenFixture::tap(const QString& name) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name.toStdString();
    ASSERT_TRUE(target->isVisible()) << name.toStdString() << " is not shown";
    // An item of 100 by 40 whose corner is at 20,300 in the scene is clicked at 70,320. The event
    // goes to the window, so whatever lies on top at that point receives it, as with a real tap.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settleScreen();
}

void ScreenFixture::typeInto(const QString& name, const QString& text) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name.toStdString();
    // A composite field can expose its inner editor as "input", and that editor must have the
    // focus to receive keys. Without such a property the item itself is focused. Text already
    // there is not cleared.
    if (QVariant input = target->property("input"); input.isValid()) {
        if (auto* inner = qvariant_cast<QQuickItem*>(input)) target = inner;
    }
    target->forceActiveFocus();
    // One key per character, each carrying its text, so that any script
    // (Persian or Thai digits) is typed as it is.
    for (const QChar character : text) {
        QTest::sendKeyEvent(QTest::Click, m_window.get(), Qt::Key_unknown, QString(character), Qt::NoModifier);
    }
    settleScreen();
}

void ScreenFixture::setLifecycle(AppLifecycleState state) {
    AppLifecycleBinding::instance().setState(state);
    settleScreen();
}

void ScreenFixture::settleScreen() {
    // One turn can start work for the next, such as a binding that creates an item or an item that
    // deletes itself, so the loop runs four times.
    for (int turn = 0; turn < 4; ++turn) {
        settle();
        if (m_window) {
            m_window->update();
            QCoreApplication::processEvents();
        }
        // Deferred deletions are requested explicitly, because processEvents() doesn't deliver
        // those posted outside a running event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (m_window) {
        // Polishes the layouts and renders, so positions are final.
        (void)m_window->grabWindow();
        // Checked after the grab, when visibility and positions are up to date. The failure is not
        // fatal, so the test goes on.
        const std::vector<std::string> unnamed = unnamedControls();
        EXPECT_TRUE(unnamed.empty()) << "controls without an accessible name: " << ::testing::PrintToString(unnamed);
    }
}

std::vector<std::string> ScreenFixture::unnamedControls() const {
    std::vector<std::string> out;
    if (m_window) collectUnnamed(QAccessible::queryAccessibleInterface(m_window.get()), out, 0);
    return out;
}

QQuickItem* ScreenFixture::loadAnimatedRoot(QSize size) {
    QQuickItem* root = loadRoot(size, QVariantMap{{QStringLiteral("animated"), true}});
    // Installed once per test and removed in TearDown. From then on animations move only when
    // stepFrames advances the clock, even if the root is loaded again.
    if (!m_animations) {
        m_animations = std::make_unique<SteppedAnimations>();
        m_animations->install();
    }
    return root;
}

void ScreenFixture::stepFrames(int frames) {
    for (int frame = 0; frame < frames; ++frame) {
        // One frame is 16 ms, so ten frames move animations by 160 ms. Without loadAnimatedRoot
        // there is no driver, and the call only settles the screen.
        if (m_animations) m_animations->step(16);
        settleScreen();
    }
}

ScreenFixture::ClosingSeen ScreenFixture::closeSeen(const QString& viewName, const std::function<void()>& close) {
    ClosingSeen seen;
    QObject* view = find(viewName);
    EXPECT_NE(view, nullptr) << viewName.toStdString() << " is not shown";
    if (view == nullptr) return seen;
    // QPointers turn null when their objects are destroyed, which lets the loop below notice the
    // deletion without touching a dead object.
    const QPointer<QObject> controller = view->property("controller").value<QObject*>();
    EXPECT_FALSE(controller.isNull()) << viewName.toStdString() << " has no controller";
    const QPointer<QObject> shown = view;
    // Drops errors from before the closing, so the result holds only those reported from here on.
    typeErrors().clear();
    close();
    // A transition takes a few hundred milliseconds; two seconds bound it.
    for (int frame = 0; frame < 125 && !shown.isNull(); ++frame) {
        stepFrames(1);
        // Counts frames in which the view outlived its controller. If the controller goes in frame
        // 3 and the view in frame 10, frames 3 to 9 count and the result is 7.
        if (!shown.isNull() && controller.isNull()) ++seen.framesWithoutController;
    }
    // Still false if the view outlasted all 125 frames. It is the caller who decides whether that
    // fails the test.
    seen.viewGone = shown.isNull();
    seen.controllerGone = controller.isNull();
    seen.typeErrors = std::exchange(typeErrors(), {});
    return seen;
}

}  // namespace ulvox::test
