// BitchatFeedbackSurface: the content wrapper of a short feedback message (a
// snack bar) on a Bitchat page. While it exists it registers the enclosing
// snack bar's rectangle with AppUi as a Bitchat occlusion, so the test of
// uncovered text (what marks a message read or a photo displayed) leaves out
// what the message hides. Its children show unchanged.
#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

class BitchatFeedbackSurface : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit BitchatFeedbackSurface(QQuickItem* parent = nullptr);
    ~BitchatFeedbackSurface() override;

    // The AppUi to register with; without one, the one the graph of the
    // surface's engine holds.
    void setUi(std::shared_ptr<AppUi> ui);
    // The AppUi it is registered with; null before.
    AppUi* registeredUi() const { return m_registered.lock().get(); }

    // The rectangle it covers in screen coordinates: the enclosing snack
    // bar's whole box, while it is shown on the current route; nothing
    // otherwise.
    std::optional<ScreenRect> bounds() const;

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Registers with the AppUi it should use now, leaving the former one.
    void registerOcclusion();
    // Tells AppUi the rectangle may have moved (a snack bar shown or hidden).
    void announce();
    QQuickItem* snackBar() const;
    void watchSnackBar();

    std::shared_ptr<AppUi> m_ui;
    std::weak_ptr<AppUi> m_registered;
    // The identity AppUi keeps the occlusion under.
    const UiOwner m_owner = std::make_shared<int>(0);
    QPointer<QQuickItem> m_watched;
};

// Whether the item is one of the kit's snack bars.
bool isSnackBar(const QQuickItem* item);

}  // namespace ulvox
