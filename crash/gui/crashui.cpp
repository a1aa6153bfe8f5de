/*
 * Presents crash reports to the user and sends them. AskToSend shows the report in a message box,
 * or logs it for a scripted run, and returns the user's choice. OfferCrashReport turns that choice
 * into either Decline or an asynchronous SendReportAside, whose callback restores the cursor,
 * warns on failure and passes the result to `done`. offerFrom chains pending reports through those
 * callbacks, so each is offered only after the one before it is settled. ConnectCrashReporter
 * installs the comment hook and queues an offer for each saved report, allowing one at a time,
 * while CrashGuardedApplication turns exceptions escaping event handlers into reports.
 */
#include "crash/gui/crashui.h"

#include <memory>
#include <utility>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "common/product.h"
#include "crash/gui/commentdialog.h"
#include "forms/messagedialogs.h"
#include "platform/ansi.h"

namespace corvessa {

namespace {

// Shows the report and tells whether the user asked to send it.
bool AskToSend(CrashReporter& reporter, const CrashReport& report, QWidget* parent)
{
    const QString error = DecodeAnsi(report.error);
    // In a scripted run no box appears: the scripted answer counts only when the reporter can send
    // at all.
    if (MessageDialogs::LogForScript("crash", QLatin1String(DisplayName), error))
        return reporter.CanSend() && MessageDialogs::ScriptAnswersYes();
    QMessageBox box(parent);
    box.setObjectName(QLatin1String(CrashReportDialogName));
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QLatin1String(DisplayName));
    box.setText(QStringLiteral("Corvessa Printer Monitor ran into an error:\n%1").arg(error));
    if (reporter.Options().dialogStyle == DetailedDialogStyle)
        box.setDetailedText(DecodeAnsi(FormatCrashReport(report)));
    // Stays null when sending is impossible, so no Send button exists and the function returns
    // false.
    QPushButton* send = nullptr;
    if (reporter.CanSend()) {
        box.setInformativeText(QStringLiteral("Please send the report to the maker."));
        send = box.addButton(QStringLiteral("Send Report"), QMessageBox::AcceptRole);
        send->setObjectName(QStringLiteral("btSend"));
    } else if (!report.fileName.isEmpty()) {
        box.setInformativeText(
            QStringLiteral("The report is kept in %1.").arg(QDir::toNativeSeparators(report.fileName)));
    }
    QPushButton* close = box.addButton(QStringLiteral("Close"), QMessageBox::RejectRole);
    close->setObjectName(QStringLiteral("btClose"));
    box.setDefaultButton(send ? send : close);
    box.exec();
    // Escape, Close or closing the window all leave clickedButton different from send, which
    // counts as not sending.
    return send && box.clickedButton() == send;
}

void TellSendFailed(const QByteArray& error, QWidget* parent)
{
    const QString text
        = QStringLiteral("The report could not be sent (%1). It is kept and will be offered again at the next start.")
              .arg(DecodeAnsi(error));
    if (MessageDialogs::LogForScript("notice", QLatin1String(DisplayName), text))
        return;
    QMessageBox failed(QMessageBox::Warning, QLatin1String(DisplayName), text, QMessageBox::Ok, parent);
    failed.setObjectName(QLatin1String(CrashSendFailedName));
    failed.exec();
}

} // namespace

void OfferCrashReport(CrashReporter& reporter, const CrashReport& report, QWidget* parent,
    std::function<void(CrashReporter::SendResult result)> done)
{
    // `done` may be empty; calling an empty std::function would throw, so every result goes
    // through this guard.
    const auto tell = [&done](CrashReporter::SendResult result) {
        if (done)
            done(result);
    };
    const bool send = AskToSend(reporter, report, parent);
    // Checked after the dialog, whatever was answered: without a way to send, the report is
    // neither declined nor sent.
    if (!reporter.CanSend())
        return tell(CrashReporter::SendResult::NotConfigured);
    if (!send) {
        reporter.Decline(report);
        return tell(CrashReporter::SendResult::Declined);
    }
    // The mail goes out while the event loop runs on; the hourglass says so
    // until the result is known.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The parent is held as a QPointer so that a widget destroyed before the mail is done becomes
    // null rather than dangling. `done` is moved into the callback because this function returns
    // before the callback runs.
    reporter.SendReportAside(report,
        [parent = QPointer<QWidget>(parent), done = std::move(done)](
            CrashReporter::SendResult result, const QByteArray& error) {
            // Pairs with the setOverrideCursor above; each override must be undone exactly once,
            // whatever the result.
            QApplication::restoreOverrideCursor();
            if (result == CrashReporter::SendResult::Failed)
                TellSendFailed(error, parent);
            if (done)
                done(result);
        });
}

namespace {

// Offers reports[next] and, once it is settled, the ones after it.
void offerFrom(CrashReporter& reporter, const QList<CrashReport>& reports, qsizetype next,
    const QPointer<QWidget>& parent, const std::function<void()>& done)
{
    // Past the last report, every one is settled, so `done` runs once and the chain ends.
    if (next >= reports.size()) {
        if (done)
            done();
        return;
    }
    // Everything except the reporter is captured by value, because the callback can run after this
    // call has returned; the reporter must outlive the chain. A report declined in the dialog
    // calls back before OfferCrashReport returns, so the next offer starts inside this call.
    OfferCrashReport(
        reporter, reports[next], parent, [&reporter, reports, next, parent, done](CrashReporter::SendResult result) {
            // One that cannot go keeps the rest with it for the next start.
            if (result == CrashReporter::SendResult::Failed) {
                if (done)
                    done();
                return;
            }
            // For example, with three pending reports where the first is declined and the second
            // sent, offers go to indexes 0, 1 and 2, and then `done` runs.
            offerFrom(reporter, reports, next + 1, parent, done);
        });
}

} // namespace

void OfferPendingCrashReports(CrashReporter& reporter, QWidget* parent, const std::function<void()>& done)
{
    if (!reporter.CanSend()) {
        if (done)
            done();
        return;
    }
    offerFrom(reporter, reporter.store().pending(), 0, parent, done);
}

void ConnectCrashReporter(CrashReporter& reporter)
{
    reporter.Options().dialogStyle = DetailedDialogStyle;
    reporter.SetHook([&reporter](const CrashReport& report, int action, bool& execute) {
        CrashReportHook(reporter, report, action, execute);
    });
    // One report dialog at a time: a handler that keeps failing (a timer's,
    // say) would otherwise stack dialogs inside each other's loops. Reports
    // that come meanwhile wait on disk for the next start.
    auto offering = std::make_shared<bool>(false);
    // Queued, so the offer runs later from the event loop of the reporter's thread, not inside the
    // code that saved the report. The shared flag lives as long as both this lambda and any
    // offer's callback still in flight.
    QObject::connect(
        &reporter, &CrashReporter::ReportSaved, &reporter,
        [&reporter, offering](const CrashReport& report) {
            if (*offering)
                return;
            *offering = true;
            // The flag clears only when the result arrives, which after a send is asynchronous;
            // reports saved before then are skipped.
            OfferCrashReport(reporter, report, nullptr, [offering](CrashReporter::SendResult) { *offering = false; });
        },
        Qt::QueuedConnection);
}

CrashGuardedApplication::CrashGuardedApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool CrashGuardedApplication::notify(QObject* receiver, QEvent* event)
{
    QByteArray error;
    // Exceptions from any event handler are caught here instead of unwinding through Qt's event
    // loop.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        error = QByteArray("exception: ") + exception.what();
    } catch (...) {
        error = "exception of an unknown type";
    }
    if (CrashReporter* reporter = CrashReporter::Installed())
        reporter->ReportException(error);
    else
        qWarning("CorvessaPrinterMonitor: an event handler failed: %s", error.constData());
    // The event counts as not handled once its handler has thrown.
    return false;
}

} // namespace corvessa
