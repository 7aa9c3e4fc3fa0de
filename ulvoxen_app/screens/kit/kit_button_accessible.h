// What screen readers hear of a kit button. Qt Quick 6.4 reports every item
// as enabled to assistive technologies (its accessible object never sets
// the disabled state, and the Accessible attached type has no such
// property), so a button that rests still reads as one to press. The kit
// stands its own accessible object in for Qt Quick's for each KitButton:
// the same role, name, description, place and press action, with the
// disabled state (and no focus) while the button rests.
#pragma once

#include <QAccessibleObject>
#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class KitButtonAccessible final : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit KitButtonAccessible(QQuickItem* button);

    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QWindow* window() const override;
    QString text(QAccessible::Text kind) const override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& action) override;
    QStringList keyBindingsForAction(const QString& action) const override;

private:
    QQuickItem* button() const;
    // The item's Accessible attached object, which holds what QML set.
    QObject* attached() const;
};

// KitAccessibility.adopt(button), from each KitButton as it completes.
class KitAccessibility : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    // Marks the item as a kit button, puts the kit's accessible factory
    // ahead of Qt Quick's, and drops an accessible object Qt Quick made for
    // the item already, so that the next query makes the kit's.
    Q_INVOKABLE void adopt(QQuickItem* button);
};

}  // namespace ulvox
