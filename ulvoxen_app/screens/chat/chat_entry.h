// ChatEntry: one delegate's hold on its bubble. The conversation's list
// delegate makes one per row; it owns the row's ChatBubbleController (or
// ContactCardBubbleController for a contact card) and fills it from the
// screen whenever the row's revision changes, so a bubble follows its
// message without a QObject per row in the model.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/screens/chat/chat_controller.h"

namespace ulvox {

class ChatBubbleController;
class ContactCardBubbleController;

class ChatEntry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ulvox::ChatController* chat READ chat WRITE setChat NOTIFY changed)
    Q_PROPERTY(QString uniqueId READ uniqueId WRITE setUniqueId NOTIFY changed)
    Q_PROPERTY(int revision READ revision WRITE setRevision NOTIFY changed)
    Q_PROPERTY(QObject* bubble READ bubble CONSTANT)
    Q_PROPERTY(QObject* card READ card CONSTANT)
public:
    explicit ChatEntry(QObject* parent = nullptr);
    ~ChatEntry() override;

    ChatController* chat() const { return m_chat; }
    void setChat(ChatController* chat);
    QString uniqueId() const { return m_uniqueId; }
    void setUniqueId(const QString& uniqueId);
    int revision() const { return m_revision; }
    void setRevision(int revision);
    QObject* bubble();
    QObject* card();
    ChatBubbleController* bubbleController() { return m_bubble.get(); }
    ContactCardBubbleController* cardController() { return m_card.get(); }

Q_SIGNALS:
    void changed();

private:
    void refill();

    QPointer<ChatController> m_chat;
    QString m_uniqueId;
    int m_revision = 0;
    std::unique_ptr<ChatBubbleController> m_bubble;
    std::unique_ptr<ContactCardBubbleController> m_card;
    bool m_bubbleAttached = false;
    bool m_cardAttached = false;
};

}  // namespace ulvox
