/*
 * Puts the kit's own accessible object in place for items that carry the kit mark. adopt() sets
 * the mark, moves the kit's factory to the front and drops an object made earlier, so the next
 * query reaches kitButtonFactory(), which answers for marked items and leaves the rest to Qt
 * Quick. The object keeps no copy of what it reports: queries read the item, or the attached
 * object that attached() finds, at that moment.
 */
#include "ulvoxen_app/screens/kit/kit_button_accessible.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

namespace ulvox {
namespace {

constexpr const char* kKitButtonMark = "ulvoxKitButton";

QAccessibleInterface* kitButtonFactory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    // An unmarked item has no such property, which reads as an invalid variant and so as false.
    // The null answer lets Qt ask the next factory.
    if (item == nullptr || !item->property(kKitButtonMark).toBool()) return nullptr;
    return new KitButtonAccessible(item);
}

}  // namespace

KitButtonAccessible::KitButtonAccessible(QQuickItem* button) : QAccessibleObject(button) {}

// Null once the item is destroyed, as QAccessibleObject tracks it weakly. The cast needs no check
// because the constructor takes only a QQuickItem.
QQuickItem* KitButtonAccessible::button() const { return static_cast<QQuickItem*>(object()); }

QObject* KitButtonAccessible::attached() const {
    QQuickItem* item = button();
    if (item == nullptr) return nullptr;
    // An attached object is a child of the object it is attached to.
    for (QObject* child : item->children()) {
        // The attached type is private to Qt Quick, so its class name is compared. Without a
        // match, the name and description are empty, the role is Button and a press does nothing.
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) return child;
    }
    return nullptr;
}

QAccessibleInterface* KitButtonAccessible::parent() const {
    QQuickItem* item = button();
    if (item == nullptr) return nullptr;
    QQuickWindow* shownIn = item->window();
    // The nearest ancestor that lists the button among its accessible
    // children, as Qt Quick's own objects find theirs; else the window.
    for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
        if (shownIn != nullptr && up == shownIn->contentItem()) break;
        QAccessibleInterface* candidate = QAccessible::queryAccessibleInterface(up);
        if (candidate != nullptr && candidate->indexOfChild(this) >= 0) return candidate;
    }
    return shownIn != nullptr ? QAccessible::queryAccessibleInterface(shownIn) : nullptr;
}

// The label, icon and progress mark inside are the button's own drawing.
QAccessibleInterface* KitButtonAccessible::child(int) const { return nullptr; }

int KitButtonAccessible::childCount() const { return 0; }

int KitButtonAccessible::indexOfChild(const QAccessibleInterface*) const { return -1; }

QWindow* KitButtonAccessible::window() const {
    QQuickItem* item = button();
    return item != nullptr ? item->window() : nullptr;
}

QString KitButtonAccessible::text(QAccessible::Text kind) const {
    QObject* set = attached();
    if (set == nullptr) return {};
    if (kind == QAccessible::Name) return set->property("name").toString();
    if (kind == QAccessible::Description) return set->property("description").toString();
    return {};
}

QRect KitButtonAccessible::rect() const {
    QQuickItem* item = button();
    if (item == nullptr || item->window() == nullptr) return {};
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QPoint topLeft = item->window()->mapToGlobal(scene.topLeft().toPoint());
    return {topLeft, scene.size().toSize()};
}

QAccessible::Role KitButtonAccessible::role() const {
    QObject* set = attached();
    const int chosen = set != nullptr ? set->property("role").toInt() : 0;
    // NoRole is 0, so a role that QML never set ends up as Button too.
    return chosen != 0 ? static_cast<QAccessible::Role>(chosen) : QAccessible::Button;
}

QAccessible::State KitButtonAccessible::state() const {
    QAccessible::State state;
    QQuickItem* item = button();
    if (item == nullptr) {
        state.invalid = true;
        return state;
    }
    const QQuickWindow* shownIn = item->window();
    if (shownIn == nullptr || !shownIn->isVisible() || !item->isVisible() || qFuzzyIsNull(item->opacity())) {
        state.invisible = true;
    }
    state.focusable = item->activeFocusOnTab();
    state.focused = item->hasActiveFocus();
    state.pressed = item->property("pressed").toBool();
    // Has to come after focusable was set from activeFocusOnTab(), because it overrides it: a
    // resting button may still be a tab stop in QML.
    if (!item->isEnabled()) {
        state.disabled = true;
        state.focusable = false;
    }
    return state;
}

void* KitButtonAccessible::interface_cast(QAccessible::InterfaceType type) {
    // The result is a void pointer, so the conversion to the second base must happen here: that
    // base lies at another address than the QAccessibleObject part, and the caller reads the
    // pointer as an action interface.
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return QAccessibleObject::interface_cast(type);
}

QStringList KitButtonAccessible::actionNames() const { return {pressAction()}; }

void KitButtonAccessible::doAction(const QString& action) {
    QQuickItem* item = button();
    QObject* set = attached();
    if (action != pressAction() || item == nullptr || !item->isEnabled() || set == nullptr) return;
    // The button's own handler (Accessible.onPressAction) presses it.
    QMetaObject::invokeMethod(set, "pressAction");
}

QStringList KitButtonAccessible::keyBindingsForAction(const QString&) const { return {}; }

void KitAccessibility::adopt(QQuickItem* button) {
    if (button == nullptr) return;
    // The mark comes before the query below, because the factory reads it: unmarked, the item
    // would get Qt Quick's object again.
    button->setProperty(kKitButtonMark, true);
    // Factories are asked last installed first: Qt Quick installs its own
    // when its types are registered, so the kit's goes in again after it.
    QAccessible::removeFactory(kitButtonFactory);
    QAccessible::installFactory(kitButtonFactory);
    // Qt Quick makes an item's object while the item is built, before it
    // completes.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(button);
    // With nothing cached, the query itself already ran the kit's factory, and its object is kept.
    // Only an object of another type is deleted, which also clears it from Qt's cache.
    if (existing != nullptr && dynamic_cast<KitButtonAccessible*>(existing) == nullptr) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
}

}  // namespace ulvox
