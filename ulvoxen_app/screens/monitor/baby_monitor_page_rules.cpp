/*
 * Turns plain facts about a monitoring session into what the page displays: error texts, the panel
 * to build, labels, icons and flags for which controls appear or are enabled. The functions keep
 * no state between calls, so the same facts and texts give the same result and there is no
 * required call order. Most of them start from a default-constructed view and fill in just the
 * parts that apply, so an untouched field means its default. Failures arrive as exception pointers
 * and are first reduced to a page error, which the listening and closed views then narrow further.
 */
#include "ulvoxen_app/screens/monitor/baby_monitor_page_rules.h"

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/monitor/calming_sound_label.h"

namespace ulvox {

QString babyMonitorErrorText(BabyMonitorPageError error, const AppLocalizations& texts) {
    switch (error) {
    case BabyMonitorPageError::invalidCode: return texts.babyMonitorInvalidCode();
    case BabyMonitorPageError::notification: return texts.babyMonitorNotifications();
    case BabyMonitorPageError::microphone: return texts.error_permission();
    case BabyMonitorPageError::camera: return texts.babyMonitorCameraPermission();
    case BabyMonitorPageError::video: return texts.babyMonitorVideoLocal();
    // Shares the return after the switch, which also gives a value outside the listed cases a
    // text. With no default label, compilers that warn about unhandled enumerators can point here
    // when one is added.
    case BabyMonitorPageError::generic: break;
    }
    return texts.error_generic();
}

// Finds the kind of failure by rethrowing the stored exception and letting the catch clauses match
// its type. The final catch-all swallows everything else, so an unknown exception becomes generic
// instead of escaping into the caller.
BabyMonitorPageError babyMonitorStartError(const std::exception_ptr& failure) {
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so an empty failure skips the
        // throw and ends as generic.
        if (failure) std::rethrow_exception(failure);
    } catch (const BabyMonitorNotificationRequired&) {
        return BabyMonitorPageError::notification;
    } catch (const BabyMonitorMicrophoneRequired&) {
        return BabyMonitorPageError::microphone;
    } catch (const BabyMonitorCameraRequired&) {
        return BabyMonitorPageError::camera;
    } catch (const BabyMonitorVideoUnavailable&) {
        return BabyMonitorPageError::video;
    } catch (...) {
    }
    return BabyMonitorPageError::generic;
}

// Keeps only the notification case from the start classification. A microphone, camera or video
// failure is reported as generic here, so a listener is not shown a text about capture
// permissions.
BabyMonitorPageError babyMonitorListenError(const std::exception_ptr& failure) {
    const BabyMonitorPageError kind = babyMonitorStartError(failure);
    return kind == BabyMonitorPageError::notification ? kind : BabyMonitorPageError::generic;
}

// The order of the checks is the priority. Without a runtime the stage is not consulted at all;
// with one, closed beats calibration, and calibration beats active. For example, stage active with
// awaitingCalibration set gives the calibration panel.
BabyMonitorPanel babyMonitorPanel(const BabyMonitorPanelFacts& facts) {
    if (!facts.runtime) {
        return facts.role == BabyMonitorRole::listener ? BabyMonitorPanel::joining : BabyMonitorPanel::roleChoice;
    }
    if (facts.stage == BabyMonitorStage::closed) return BabyMonitorPanel::closed;
    if (facts.awaitingCalibration) return BabyMonitorPanel::calibration;
    if (facts.stage == BabyMonitorStage::active) return BabyMonitorPanel::active;
    return BabyMonitorPanel::waiting;
}

QString babyMonitorPanelName(BabyMonitorPanel panel) {
    switch (panel) {
    case BabyMonitorPanel::roleChoice: return QStringLiteral("roleChoice");
    case BabyMonitorPanel::joining: return QStringLiteral("joining");
    case BabyMonitorPanel::closed: return QStringLiteral("closed");
    case BabyMonitorPanel::calibration: return QStringLiteral("calibration");
    case BabyMonitorPanel::active: return QStringLiteral("active");
    case BabyMonitorPanel::waiting: break;
    }
    return QStringLiteral("waiting");
}

BabyMonitorStopBar babyMonitorStopBar(const BabyMonitorStopBarFacts& facts, const AppLocalizations& texts) {
    BabyMonitorStopBar bar;
    // With no runtime, or once it is released, there is nothing left to stop, so the bar goes back
    // without a label or the shown flag being set.
    if (!facts.runtime || facts.released) return bar;
    bar.shown = true;
    switch (facts.stage) {
    case BabyMonitorStage::waiting:
    case BabyMonitorStage::ready: bar.label = texts.cancel(); break;
    case BabyMonitorStage::starting:
    case BabyMonitorStage::active: bar.label = texts.talkieLiveStop(); break;
    case BabyMonitorStage::closed: bar.label = texts.retryAction(); break;
    }
    // Must come after the switch, because it replaces the label chosen by stage. Stage active with
    // stopping set gives the stopping text on a filled but disabled button, which prevents a
    // second press while the stop is under way.
    if (facts.stopping) bar.label = texts.babyMonitorStopping();
    bar.filled = facts.stage == BabyMonitorStage::active || facts.stage == BabyMonitorStage::closed;
    bar.enabled = !facts.stopping;
    return bar;
}

BabyMonitorClosedView babyMonitorClosedView(const BabyMonitorClosedFacts& facts, const AppLocalizations& texts) {
    BabyMonitorClosedView view;
    if (facts.failure) {
        // Only a missing notification permission gets its own text; each other kind, including
        // microphone and camera, collapses to the generic one.
        view.failure = babyMonitorStartError(facts.failure) == BabyMonitorPageError::notification
                           ? texts.babyMonitorNotifications()
                           : texts.error_generic();
    }
    // Release is tested first, so a finished stop wins over stopping flags that are still set.
    // Only then does the end reason matter: expired and routeLost read as a lost link, any other
    // end as stopped.
    if (facts.released) {
        const bool lost = facts.end == BabyMonitorEnd::expired || facts.end == BabyMonitorEnd::routeLost;
        view.status = {QStringLiteral("stop_circle"), lost ? texts.babyMonitorLinkLost() : texts.babyMonitorStopped()};
    } else if (facts.controllerStopping || facts.screenStopping) {
        view.status = {QStringLiteral("mic"), texts.babyMonitorStopping()};
    } else {
        // Stopped without this screen asking, and not released: the stop failed.
        view.status = {QStringLiteral("mic"), texts.error_generic()};
    }
    return view;
}

BabyMonitorStatusCard babyMonitorActiveStatus(const BabyMonitorActiveFacts& facts, const AppLocalizations& texts) {
    const bool monitor = facts.role == BabyMonitorRole::monitor;
    BabyMonitorStatusCard card;
    // Icon and text are chosen separately, and paused wins in both. They can differ otherwise: a
    // monitor sending video with noiseAlerts delivery gets the camera icon beside the noise-only
    // text.
    if (facts.paused) {
        card.icon = QStringLiteral("pause");
    } else if (monitor && facts.sendingVideo) {
        card.icon = QStringLiteral("photo_camera");
    } else {
        card.icon = monitor ? QStringLiteral("mic") : QStringLiteral("hearing");
    }
    if (facts.paused) {
        card.text = texts.babyMonitorNoisePaused();
    } else if (facts.delivery == BabyMonitorDelivery::noiseAlerts) {
        card.text = texts.babyMonitorNoiseOnly();
    } else if (monitor) {
        card.text = facts.sendingVideo ? texts.babyMonitorCameraActive() : texts.babyMonitorMicrophone();
    } else {
        card.text = texts.babyMonitorListening();
    }
    return card;
}

BabyMonitorWaitingAction babyMonitorWaitingAction(BabyMonitorRole role, bool canRequestListening, bool canStart) {
    if (role == BabyMonitorRole::listener && canRequestListening) return BabyMonitorWaitingAction::listen;
    if (role == BabyMonitorRole::monitor && canStart) return BabyMonitorWaitingAction::start;
    return BabyMonitorWaitingAction::waiting;
}

BabyMonitorVideoView babyMonitorVideoView(const BabyMonitorVideoFacts& facts, const AppLocalizations& texts) {
    BabyMonitorVideoView view;
    // Testing confirmed against false here and true below means a value that is neither does not
    // count as paused, yet also keeps the picture hidden. If video is wanted, the text is then the
    // waiting one.
    const bool paused =
        facts.ended || facts.stale || facts.outputFailed || facts.confirmed == false || facts.changeFailed;
    const bool unconfirmed = facts.suspensionUnconfirmed;
    view.showing = facts.imagesWanted && facts.confirmed == true && facts.hasImage && facts.fresh && !facts.outputFailed;
    if (!view.showing && (facts.wanted || paused || unconfirmed)) {
        if (unconfirmed) {
            view.text = texts.babyMonitorVideoStopUnconfirmed();
        } else if (paused) {
            view.text = texts.babyMonitorVideoPaused();
        } else {
            view.text = texts.babyMonitorVideoWaiting();
        }
    }
    if (!facts.ended) {
        view.toggleShown = true;
        // An unconfirmed suspension takes over both the text and the toggle, so the button offers
        // a retry before show or hide is considered.
        if (unconfirmed) {
            view.toggleIcon = QStringLiteral("refresh");
            view.toggleLabel = texts.retryAction();
        } else if (!facts.hasState || !facts.wanted) {
            view.toggleIcon = QStringLiteral("videocam");
            view.toggleLabel = texts.babyMonitorShowVideo();
        } else {
            view.toggleIcon = QStringLiteral("videocam_off");
            view.toggleLabel = texts.babyMonitorHideVideo();
        }
    }
    if (facts.pending) view.pendingText = texts.pairingWaiting();
    view.brightenShown = view.showing;
    return view;
}

BabyMonitorOutputView babyMonitorOutputView(const BabyMonitorOutputFacts& facts, const AppLocalizations& texts) {
    BabyMonitorOutputView view;
    const bool monitor = facts.role == BabyMonitorRole::monitor;
    if (facts.hasOutput) {
        // Stopping outranks what is being played. The sound is checked before it is dereferenced
        // for its label.
        if (facts.stopped) {
            view.status = texts.babyMonitorStopping();
        } else if (!facts.voice && facts.sound) {
            view.status = facts.soundPlaying ? calmingSoundLabel(texts, facts.sound->sound)
                                             : texts.babyMonitorSoundPreparing();
        } else if (!monitor) {
            view.status = facts.voiceConnected ? texts.babyMonitorReturnSpeaking() : texts.babyMonitorReturnPreparing();
        } else {
            view.status = facts.voiceConnected ? texts.babyMonitorReturnReceiving() : texts.pairingWaiting();
        }
        view.statusIcon = facts.voice ? QStringLiteral("hearing") : QStringLiteral("music_note");
    }
    if (facts.voiceAvailable || facts.soundAvailable || facts.hasOutput) {
        // A listener's hold button stays while voice output exists, even if voiceAvailable has
        // turned false. That listener gets no stop label below, so this button is the control left
        // for the running voice.
        view.holdButton = facts.voiceAvailable || (!monitor && facts.hasOutput && facts.voice);
        view.holdEnabled = facts.canTalk;
        view.soundButton = facts.soundAvailable && !facts.hasOutput;
        view.soundEnabled = facts.canChooseSound;
        if (facts.hasOutput && (monitor || !facts.voice)) {
            view.stopLabel = facts.voice ? texts.babyMonitorReturnStop() : texts.babyMonitorSoundStop();
        }
    }
    if (facts.failed) view.failure = texts.babyMonitorOutputError();
    return view;
}

BabyMonitorRecordingView babyMonitorRecordingView(const BabyMonitorRecordingFacts& facts, const AppLocalizations& texts) {
    BabyMonitorRecordingView view;
    if (facts.peerRecording) view.indicator = texts.babyMonitorRecording();
    // The peer's indicator is set before this return, so it appears even without a local session.
    if (!facts.session) return view;
    const bool active = facts.state == BabyMonitorCaptureState::active;
    const bool preparing = facts.beginTask || facts.state == BabyMonitorCaptureState::starting;
    const bool stopping = facts.finishTask || facts.state == BabyMonitorCaptureState::stopping;
    // An operation still running after capture has closed counts as verifying. It takes the first
    // progress text and hides the stop button.
    const bool verifying = facts.operationInFlight && facts.state == BabyMonitorCaptureState::closed;
    if (active || preparing || stopping || verifying) {
        if (verifying) {
            view.progress = texts.babyMonitorRecordVerifying();
        } else if (stopping) {
            view.progress = texts.babyMonitorStopping();
        } else if (preparing) {
            view.progress = texts.babyMonitorRecordPreparing();
        } else {
            view.progress = texts.babyMonitorRecording();
        }
        // These flags can overlap: state active with finishTask set shows the stopping text, the
        // elapsed time and the progress bar together, with the stop button visible but disabled.
        view.showsTime = active;
        view.progressBar = preparing || stopping || verifying;
        view.stopShown = !verifying;
        view.stopEnabled = !facts.finishTask;
    }
    if (facts.failed) {
        view.failure =
            facts.canKeepInterrupted ? texts.babyMonitorRecordInterrupted() : texts.babyMonitorRecordError();
        view.failureActions = facts.attempt && !facts.operationInFlight;
        // Builds on failureActions, so keeping an interrupted recording is offered only when there
        // is an attempt and no operation is in flight.
        view.keepInterrupted = view.failureActions && facts.canKeepInterrupted;
    }
    if (facts.completed) {
        view.card = true;
        if (facts.limitReached) view.limit = texts.babyMonitorRecordLimitReached();
        view.cardKeep = facts.completed == MonitorRecordingState::ready;
    }
    // A completed recording in any state but retained withholds the record buttons, leaving just
    // its card.
    if (!facts.completed || facts.completed == MonitorRecordingState::retained) {
        view.recordAudio = facts.canStartAudio;
        view.recordVideo = facts.canStartVideo;
    }
    view.actionsEnabled = !facts.actionBusy;
    view.recordEnabled = !facts.dialogOpen && !facts.actionBusy;
    return view;
}

bool babyMonitorRecordingsShown(bool store, bool runtime, bool released, BabyMonitorStage stage) {
    // Recordings need a store, and are hidden while an unreleased runtime is in any stage other
    // than active, such as waiting or starting.
    return store && (!runtime || released || stage == BabyMonitorStage::active);
}

QString babyMonitorActivityText(const std::optional<BabyMonitorAlarm>& alarm, const AppLocalizations& texts) {
    // No alarm means normal listening, and this check also guards the dereference in the switch.
    if (!alarm) return texts.babyMonitorListening();
    switch (*alarm) {
    case BabyMonitorAlarm::noise: return texts.babyMonitorDetected();
    case BabyMonitorAlarm::linkLost: return texts.babyMonitorLinkLost();
    case BabyMonitorAlarm::lowBattery: return texts.babyMonitorBatteryLow();
    case BabyMonitorAlarm::criticalBattery: break;
    }
    return texts.babyMonitorBatteryCritical();
}

}  // namespace ulvox
