#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QString>

class QThread;

#include "crash/crashreport.h"
#include "crash/mailsender.h"

namespace corvessa {

// The hook's action codes; the hook acts only on the e-mail send.
enum CrashAction : int {
    CrashActionShowDialog = 1,
    CrashActionSaveReport = 2,
    CrashActionBeforeSendMail = 4,
};

// How reports are mailed: what the agent may rewrite before each send.
struct CrashMailOptions {
    int dialogStyle = 1; // 3: the full dialog with the error details
    QByteArray subject;
    QByteArray body;
    int sendMethod = 0; // 3: direct delivery (or the mail host, when one is given)
    QByteArray mailHost; // host or host:port
    QByteArray senderAddress;
    QByteArrayList recipients;
};

inline constexpr int DirectDeliveryMethod = 3;
inline constexpr int DetailedDialogStyle = 3;

// "Bug Report Corvessa Printer Monitor " followed by the version text.
QByteArray CrashReportSubject(const QByteArray& versionText);
// The comment the user is asked for, and the body until one is written.
inline constexpr int CrashCommentMessage = 295;
// The mailed body: the comment's lines joined by CR LF, a line
// "Extra info : " + extraInfo, and a last line "Language=" + the code.
QByteArray ComposeCrashBody(const QByteArray& comment, const QByteArray& extraInfo, const QByteArray& languageCode);

struct CrashReporterSettings {
    // Where reports wait; fatal errors are written here too.
    QString reportsFolder;
    QByteArray versionText;
    // The maker's addresses; an empty mailbox: reports stay on disk.
    QByteArray supportMailbox;
    QByteArray makerMailHost;
    // Direct delivery's look-up and port; tests give their own.
    MxResolver resolver = LookupMx;
    quint16 directPort = 25;
    SmtpSettings smtp;
};

// Our crash reporter: it saves reports of errors, hands them to the user
// interface and mails the ones the user sends. The fatal path (signals,
// std::terminate) is InstallFatalErrorHandlers; this object covers what
// the running agent can still do something about.
class CrashReporter final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CrashReporter)

public:
    // report, action, execute: the hook may clear execute to stop the action.
    using Hook = std::function<void(const CrashReport& report, int action, bool& execute)>;

    explicit CrashReporter(CrashReporterSettings settings, QObject* parent = nullptr);
    ~CrashReporter() override;

    const CrashReporterSettings& settings() const
    {
        return m_settings;
    }
    const CrashReportStore& store() const
    {
        return m_store;
    }
    // Read and written on the user-interface thread (the hook runs there).
    CrashMailOptions& Options()
    {
        return m_options;
    }
    // Appended to the next report's body after "Extra info : "; emptied
    // after every comment dialog.
    QByteArray CrashReportExtraInfo;

    // The hook always runs on the thread of this object (the user
    // interface's), whichever thread asks for the action.
    void SetHook(Hook hook)
    {
        m_hook = std::move(hook);
    }
    // Runs the hook for `action`; true when it left execute set.
    bool CallHook(const CrashReport& report, int action);

    // From any thread: saves a report of `error` and announces it with
    // ReportSaved, which reaches the interface through its event loop.
    CrashReport ReportException(const QByteArray& error);
    // Runs `work`, reporting an exception that escapes it instead of
    // letting it end the thread's caller. True when it ran through.
    bool RunReportingExceptions(const std::function<void()>& work);

    enum class SendResult { Sent, Declined, NotConfigured, Failed };
    // Asks the hook (action 4), then mails the report with the options as
    // the hook left them. Sent: the report's file is gone. Declined: moved
    // aside, not offered again. NotConfigured, Failed: it stays and is
    // offered again at the next start. The calling thread waits while the
    // mail goes out: for a worker thread, or a caller that may block.
    SendResult SendReport(const CrashReport& report, QByteArray* error = nullptr);
    // The same on the interface's thread without waiting: the hook runs now,
    // the mail goes out on a thread of its own, and `done` is told the
    // result from the event loop (at once when there is nothing to mail).
    using SendDone = std::function<void(SendResult result, const QByteArray& error)>;
    void SendReportAside(const CrashReport& report, SendDone done);
    // The user closed the report without sending it: kept aside.
    void Decline(const CrashReport& report);
    bool CanSend() const
    {
        return !m_settings.supportMailbox.isEmpty();
    }

    // The reporter main() installed, for the main window's settings step;
    // null when none (tests of the window).
    static CrashReporter* Installed();
    static void SetInstalled(CrashReporter* reporter);

signals:
    void ReportSaved(const corvessa::CrashReport& report);

private:
    // The report's mail once the hook has had its say, to run on any
    // thread; or, when nothing is to be mailed, the result at once.
    struct PreparedSend {
        std::optional<SendResult> result;
        QByteArray error;
        std::function<SendOutcome()> mail;
    };
    PreparedSend prepareSend(const CrashReport& report);
    SendResult finishSend(const CrashReport& report, const SendOutcome& outcome, QByteArray* error);

    CrashReporterSettings m_settings;
    CrashReportStore m_store;
    CrashMailOptions m_options;
    Hook m_hook;
    // Mails on their way; waited for when the reporter goes.
    QList<QThread*> m_sending;
};

// The agent's start: the subject with the running version and the default
// body (message 295, replaced by the comment before any send).
void ApplyCrashMailSettings(CrashReporter& reporter);

} // namespace corvessa

Q_DECLARE_METATYPE(corvessa::CrashReport)
