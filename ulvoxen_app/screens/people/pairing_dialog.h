// showPairingDialog: one pending connection request above everything else,
// kept current. A verification-only request opens the verification page;
// any other a dialog with the pairing card. The routes the card or page
// opens are remembered; once the request leaves the pending list, they
// close newest first and then the dialog or page itself, each once, also
// when pages were pushed above them meanwhile. Closing the dialog or leaving
// the page leaves the request pending.
#pragma once

#include <memory>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

class AppUi;

using PendingConnectionRequests = QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>>;

inline constexpr const char* kPairingDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/PairingDialog.qml";
inline constexpr const char* kVerificationPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/VerificationPage.qml";

// Completes when the dialog or page is closed, in any way. `pending` must
// outlive the call (the transport service's list).
QCoro::Task<void> showPairingDialog(AppUi& ui, PendingConnectionRequests& pending,
                                    std::shared_ptr<PeerConnectionRequest> request);

}  // namespace ulvox
