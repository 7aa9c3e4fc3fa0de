// The report dialog as the conversations open it: for a received message,
// its group message or a profile, over whatever the interface shows.
#pragma once

#include <memory>
#include <string>

#include <QVariantMap>

#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"

namespace ulvox {

class AppUi;

inline constexpr const char* kContentReportDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Area/ContentReportDialog.qml";

// What the dialog reports: the content, its kind ("area", "private",
// "group", "profile", "liveVideo") and the author id to mute.
QVariantMap reportedContentMap(const ReportedContent& content, const std::string& kind, const std::string& authorId,
                               bool anonymous = false);

std::shared_ptr<ContentReporter> makeContentReporter(std::weak_ptr<AppUi> ui);

}  // namespace ulvox
