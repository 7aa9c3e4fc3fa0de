// GroupPollFormModel: the sheet in which a member writes a poll. It checks
// every limit while the user types, so that send is enabled only for a poll
// the group engine will take, and hands the host its own currency check
// with the poll: once the sheet's route was left, the application went to
// the background or the group surface changed, the host refuses to post.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <map>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/group_poll_rules.h"

namespace ulvox {

class GroupPollFormModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString question READ question WRITE setQuestion NOTIFY changed)
    Q_PROPERTY(int optionCount READ optionCount NOTIFY changed)
    // The option fields' identities, in order: a field keeps its identity
    // when another one is removed.
    Q_PROPERTY(QVariantList optionIds READ optionIds NOTIFY changed)
    Q_PROPERTY(bool multiple READ multiple WRITE setMultiple NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
    Q_PROPERTY(bool canRemove READ canRemove NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString questionLabel READ questionLabel CONSTANT)
    Q_PROPERTY(QString addLabel READ addLabel CONSTANT)
    Q_PROPERTY(QString multipleLabel READ multipleLabel CONSTANT)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
public:
    using Submit = std::function<QCoro::Task<void>(std::string question, GroupPoll poll, std::function<bool()> current)>;

    struct Host {
        std::function<bool()> available;
        std::function<bool()> current;
        Submit submit;
        // The engine's size check; none: every poll fits.
        std::shared_ptr<const GroupPollFitness> fitness;
        // The application is resumed.
        std::function<bool()> resumed;
    };

    explicit GroupPollFormModel(QObject* parent = nullptr);
    ~GroupPollFormModel() override;
    void bind(Host host, AppLocalizations texts);

    QString question() const { return m_question; }
    void setQuestion(const QString& question);
    int optionCount() const { return static_cast<int>(m_options.size()); }
    QVariantList optionIds() const;
    bool multiple() const { return m_multiple; }
    void setMultiple(bool multiple);
    bool sending() const { return m_sending; }
    bool sendEnabled() const { return state().sendEnabled; }
    bool canAdd() const { return m_options.size() < GroupPollLimits::kMaxOptions && !m_sending; }
    bool canRemove() const { return m_options.size() > GroupPollLimits::kMinOptions && !m_sending; }
    QString notice() const;
    QString title() const { return m_texts ? m_texts->groupPollTitle() : QString(); }
    QString questionLabel() const { return m_texts ? m_texts->groupPollQuestion() : QString(); }
    QString addLabel() const { return m_texts ? m_texts->groupPollAddOption() : QString(); }
    QString multipleLabel() const { return m_texts ? m_texts->groupPollMultiple() : QString(); }
    QString sendLabel() const;

    Q_INVOKABLE QString optionText(int index) const;
    // The text as the field keeps it: cut at 100 grapheme clusters.
    Q_INVOKABLE QString setOptionText(int index, const QString& text);
    Q_INVOKABLE QString optionLabel(int index) const;
    Q_INVOKABLE QString removeLabel(int index) const;
    Q_INVOKABLE void addOption();
    Q_INVOKABLE void removeOption(int index);
    Q_INVOKABLE void submit();
    // The route's "is current" as the navigator reports it; once left after
    // having been current, the form stays unusable.
    Q_INVOKABLE void setRouteCurrent(bool current);

    GroupPollFormState state() const;
    bool currentCheck() const;
    bool routeLeft() const { return m_left; }

Q_SIGNALS:
    void changed();
    // The form's work is done: the host closes it.
    void closeRequested();

private:
    QCoro::Task<void> submitSteps();

    Host m_host;
    std::optional<AppLocalizations> m_texts;
    QString m_question;
    struct Option {
        int id;
        QString text;
    };
    std::vector<Option> m_options;
    int m_nextId = 0;
    bool m_multiple = false;
    bool m_sending = false;
    bool m_failed = false;
    bool m_routeCurrent = false;
    bool m_routeSeen = false;
    bool m_left = false;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

// GroupPollCardModel: a poll in a post: the member's choices and the votes
// per option, counted from the voters' bit masks; one vote at a time.
class GroupPollCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString question READ question NOTIFY changed)
    Q_PROPERTY(bool questionRightToLeft READ questionRightToLeft NOTIFY changed)
    Q_PROPERTY(bool closed READ closed NOTIFY changed)
    Q_PROPERTY(bool multiple READ multiple NOTIFY changed)
    Q_PROPERTY(bool canVote READ canVote NOTIFY changed)
    Q_PROPERTY(QVariantList choices READ choices NOTIFY changed)
    Q_PROPERTY(QString closedText READ closedText NOTIFY changed)
public:
    using Vote = std::function<QCoro::Task<void>(int option)>;

    explicit GroupPollCardModel(QObject* parent = nullptr);
    ~GroupPollCardModel() override;

    void bind(QString question, GroupPoll poll, bool closed, std::map<std::string, std::uint64_t> votes,
              std::string localMember, std::optional<Vote> vote, std::function<void(int)> showVoters,
              AppLocalizations texts);

    QString question() const { return m_question; }
    bool questionRightToLeft() const;
    bool closed() const { return m_closed; }
    bool multiple() const { return m_poll && m_poll->multiple(); }
    bool canVote() const { return m_vote.has_value() && !m_closed && !m_voting; }
    // [{text, selected, count, countText, rightToLeft, votersLabel}]
    QVariantList choices() const;
    QString closedText() const { return m_texts ? m_texts->groupPollClosed() : QString(); }
    bool voting() const { return m_voting; }

    Q_INVOKABLE void vote(int option);
    Q_INVOKABLE void showVoters(int option);

Q_SIGNALS:
    void changed();

private:
    QString m_question;
    std::optional<GroupPoll> m_poll;
    bool m_closed = false;
    std::map<std::string, std::uint64_t> m_votes;
    std::string m_localMember;
    std::optional<Vote> m_vote;
    std::function<void(int)> m_showVoters;
    std::optional<AppLocalizations> m_texts;
    bool m_voting = false;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
