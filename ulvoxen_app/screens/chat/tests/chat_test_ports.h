// The conversation screen's test ports that beds over a real graph share
// with the screen's own tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/screens/chat/chat_ports.h"

namespace ulvox::test {

// A screen shown, current and focused throughout.
class ShownRoute final : public ChatRoutePort {
public:
    // Two ports for screens that run over a real graph: a route that answers yes to everything,
    // and a dialog port that hands each call to the graph's own. A bed derives from the second,
    // overrides the one question it wants to answer and leaves the rest to the graph.
    bool routeCurrent() const override { return true; }
    bool foregroundFocus() const override { return true; }
    bool contentVisible() const override { return true; }
    // The guard stays true for good, so work that checks it before showing a result is never
    // dropped on account of visibility.
    std::function<bool()> captureVisibleContent() override {
        return [] { return true; };
    }
};

// A graph's dialogs, with what a bed answers its own way overridden.
class ForwardingDialogs : public ChatDialogs {
public:
    // Shares ownership of the wrapped dialogs, so they live at least as long as this port. The
    // pointer must not be null, as every call goes through it unchecked.
    explicit ForwardingDialogs(std::shared_ptr<ChatDialogs> graph) : m_graph(std::move(graph)) {}

    void message(const QString& title, const QString& text) override { m_graph->message(title, text); }
    void snack(const QString& text) override { m_graph->snack(text); }
    void reactionFailed() override { m_graph->reactionFailed(); }
    QCoro::Task<bool> confirm(QString title, QString text, QString confirm) override {
        // Returns the graph's own task instead of awaiting it in a coroutine here, so waiting and
        // failure are those of the wrapped dialog.
        return m_graph->confirm(std::move(title), std::move(text), std::move(confirm));
    }
    bool quickMessagesOffered() const override { return m_graph->quickMessagesOffered(); }
    QCoro::Task<std::optional<ExpressMessage>> pickExpress(QString recipient) override {
        return m_graph->pickExpress(std::move(recipient));
    }
    bool meetingPointOffered() const override { return m_graph->meetingPointOffered(); }
    QCoro::Task<std::optional<std::pair<std::string, std::optional<SharedLocation>>>> meetingPoint(
        QString recipient) override {
        return m_graph->meetingPoint(std::move(recipient));
    }
    bool translationSourceOffered() const override { return m_graph->translationSourceOffered(); }
    QCoro::Task<std::optional<QString>> chooseTranslationSource(QStringList offered,
                                                                std::optional<QString> selected) override {
        return m_graph->chooseTranslationSource(std::move(offered), std::move(selected));
    }
    // The view is passed on as a plain pointer; nothing is kept here.
    void viewShown(QQuickItem* view) override { m_graph->viewShown(view); }

private:
    std::shared_ptr<ChatDialogs> m_graph;
};

}  // namespace ulvox::test
