// The hold of the hold-to-talk button (ReturnVoiceButton.qml): while it is
// held by touch, pointer or keyboard the parent's voice goes to the child's
// device, and letting go ends the turn. Space or Enter start a hold only
// when none runs and only the key that started it ends it; losing focus or
// leaving the screen ends it too. A refused start leaves the button idle
// and gives no haptic click.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

// What the button starts: the screen's return voice.
class ReturnVoiceStarter {
public:
    virtual ~ReturnVoiceStarter() = default;
    // The screen is in the foreground and its runtime is the current one.
    virtual bool canStartVoice() const = 0;
    // The release of the turn, or none when the outputs refused it.
    virtual std::function<void()> startVoice(std::function<bool()> holdCheck) = 0;
};

class ReturnVoiceHold : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the baby monitor screen")
    Q_PROPERTY(bool holding READ holding NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    // Bumped for each haptic selection click a hold gives.
    Q_PROPERTY(int clicks READ clicks NOTIFY changed)
public:
    explicit ReturnVoiceHold(ReturnVoiceStarter& starter, QObject* parent = nullptr);
    ~ReturnVoiceHold() override;

    bool holding() const { return m_token != nullptr; }
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    int clicks() const { return m_clicks; }

    // A key pressed while the button has focus; true when consumed (Space
    // and Enter always are).
    Q_INVOKABLE bool keyPressed(int key);
    Q_INVOKABLE bool keyReleased(int key);
    Q_INVOKABLE void longPressStarted();
    Q_INVOKABLE void longPressEnded();
    Q_INVOKABLE void focusLost();
    // The button left the screen: the turn ends after the current frame.
    Q_INVOKABLE void removed();

Q_SIGNALS:
    void changed();

private:
    struct Token {};
    void start();
    void release();

    ReturnVoiceStarter& m_starter;
    std::shared_ptr<Token> m_token;
    std::function<void()> m_release;
    std::optional<int> m_heldKey;
    bool m_enabled = false;
    bool m_onScreen = true;
    int m_clicks = 0;
};

}  // namespace ulvox
