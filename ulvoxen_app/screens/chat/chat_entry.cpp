/*
 * Holds the controllers of one list row and refills them when the row's chat, message id or
 * revision changes. A controller is made on the first read of its property, so a row creates just
 * the kind it shows. Setters and getters all end in the same refill step, which attaches a new
 * controller to the chat before filling it.
 */
#include "ulvoxen_app/screens/chat/chat_entry.h"

#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"

namespace ulvox {

ChatEntry::ChatEntry(QObject* parent) : QObject(parent) {}

// Defined here because the unique_ptr members need both controller types complete to delete them.
ChatEntry::~ChatEntry() = default;

void ChatEntry::setChat(ChatController* chat) {
    if (chat == m_chat) return;
    m_chat = chat;
    Q_EMIT changed();
    refill();
}

void ChatEntry::setUniqueId(const QString& uniqueId) {
    if (uniqueId == m_uniqueId) return;
    m_uniqueId = uniqueId;
    Q_EMIT changed();
    refill();
}

void ChatEntry::setRevision(int revision) {
    if (revision == m_revision) return;
    m_revision = revision;
    Q_EMIT changed();
    refill();
}

QObject* ChatEntry::bubble() {
    if (!m_bubble) {
        m_bubble = std::make_unique<ChatBubbleController>();
        refill();
    }
    return m_bubble.get();
}

QObject* ChatEntry::card() {
    if (!m_card) {
        m_card = std::make_unique<ContactCardBubbleController>();
        refill();
    }
    return m_card.get();
}

void ChatEntry::refill() {
    // The chat and the id may be set in either order: the setter that completes the pair does the
    // filling.
    if (!m_chat || m_uniqueId.isEmpty()) return;
    const std::string id = m_uniqueId.toStdString();
    if (m_bubble) {
        if (!m_bubbleAttached) {
            m_chat->attachBubble(*m_bubble);
            m_bubbleAttached = true;
        }
        m_chat->fillBubble(*m_bubble, id);
    }
    if (m_card) {
        if (!m_cardAttached) {
            m_chat->attachCard(*m_card);
            m_cardAttached = true;
        }
        m_chat->fillCard(*m_card, id);
    }
}

}  // namespace ulvox
