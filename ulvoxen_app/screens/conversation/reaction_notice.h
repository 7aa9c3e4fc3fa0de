// The notice that a reaction could not be sent: a short message at the
// bottom of the screen, read out and not kept open.
#pragma once

namespace ulvox {

class AppUi;

void showReactionSendFailure(AppUi& ui);

}  // namespace ulvox
