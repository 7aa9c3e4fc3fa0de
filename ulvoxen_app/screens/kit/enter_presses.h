// EnterPresses: Enter (Return or the keypad's Enter) presses the focused
// button of a window as Space does, for every kind of button the screens
// use (the stock controls take Space only). A held key presses once: its
// repeats and its release are swallowed. Buttons that answer Enter
// themselves take it first; this sees only what no control took.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class EnterPresses : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
public:
    explicit EnterPresses(QObject* parent = nullptr);
    ~EnterPresses() override;

    QQuickWindow* window() const { return m_window.data(); }
    void setWindow(QQuickWindow* window);

Q_SIGNALS:
    void windowChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_watched;
};

}  // namespace ulvox
