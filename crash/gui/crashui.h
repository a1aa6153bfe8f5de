#pragma once

#include <functional>

#include <QApplication>

#include "crash/crashreporter.h"

class QWidget;

namespace corvessa {

// The reporter's own dialog for one report: what happened, the report
// itself as details (dialog style 3), and Send where a support mailbox is
// configured. Send goes through the hook (the comment dialog) and mails the
// report; a send that fails leaves it for the next start, and says so.
// Closing without sending keeps the report aside, never offered again.
// Returns once the dialogs are answered; the mail goes out meanwhile and
// `done` is told the result when it is known.
void OfferCrashReport(CrashReporter& reporter, const CrashReport& report, QWidget* parent = nullptr,
    std::function<void(CrashReporter::SendResult result)> done = {});

// At start: the reports a crash left behind, oldest first, each once the
// one before it is settled. Stops at the first that cannot be sent (the
// rest wait with it for the next start); `done` is told when it is over.
// Without a support mailbox nothing is offered: the reports stay on disk.
void OfferPendingCrashReports(
    CrashReporter& reporter, QWidget* parent = nullptr, const std::function<void()>& done = {});

// Makes `reporter` the agent's: the dialog style, the comment hook, and a
// report saved on any thread shown on the interface's thread right after
// the event being handled (one at a time: those saved while one is shown
// are offered at the next start).
void ConnectCrashReporter(CrashReporter& reporter);

// The agent's application object: an exception that escapes an event
// handler is reported (and offered at once) instead of unwinding through
// the event loop.
class CrashGuardedApplication final : public QApplication {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CrashGuardedApplication)

public:
    CrashGuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Scripted runs, as for the message dialogs: with CORVESSA_DIALOG_LOG set,
// the crash dialogs are appended to that file (kind, caption, text; UTF-8,
// tab-separated) instead of being shown. CORVESSA_DIALOG_ANSWER=yes sends
// the report, and CORVESSA_CRASH_COMMENT is the comment typed. True when
// the dialog was logged rather than to be shown.
// (MessageDialogs::LogForScript and MessageDialogs::ScriptAnswersYes.)

inline constexpr char CrashReportDialogName[] = "TCrashReportDialog";
inline constexpr char CrashSendFailedName[] = "TCrashSendFailed";

} // namespace corvessa
