/*
 * Saves, offers and mails crash reports. ReportException captures the stack, saves a report
 * through the store and emits ReportSaved. SendReport and SendReportAside share two steps:
 * prepareSend runs the hook on this object's thread, copies the options as the hook left them and
 * builds the mail text, and finishSend deletes the report's file only after a successful send.
 * SendReportAside runs the mail on its own QThread, listed in m_sending until it finishes or the
 * destructor waits for it.
 */
#include "crash/crashreporter.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QUuid>

#include "i18n/messagetable.h"
#include "platform/stacktrace.h"

namespace corvessa {
namespace {

// Atomic so that Installed and SetInstalled may be called from any thread.
std::atomic<CrashReporter*> installedReporter{nullptr};

} // namespace

QByteArray CrashReportSubject(const QByteArray& versionText)
{
    return "Bug Report Corvessa Printer Monitor " + versionText;
}

QByteArray ComposeCrashBody(const QByteArray& comment, const QByteArray& extraInfo, const QByteArray& languageCode)
{
    // Comment lines may end in LF or CR LF: each is cut at LF and a trailing CR dropped, so
    // "a\r\nb" and "a\nb" both give "a\r\nb".
    QByteArrayList lines = comment.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines.join("\r\n") + "\r\nExtra info : " + extraInfo + "\r\nLanguage=" + languageCode;
}

CrashReporter::CrashReporter(CrashReporterSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_store(m_settings.reportsFolder)
{
    qRegisterMetaType<CrashReport>();
    // Once, while only this thread runs.
    InitMailTransport();
}

CrashReporter::~CrashReporter()
{
    // A mail still on its way is let finish (its SMTP time-outs bound it):
    // its thread must not outlive the reporter.
    for (QThread* thread : std::as_const(m_sending)) {
        thread->wait();
        delete thread;
    }
    CrashReporter* self = this;
    // Clears the installed pointer only if it still points here, so another reporter set by
    // SetInstalled stays.
    installedReporter.compare_exchange_strong(self, nullptr);
}

CrashReporter* CrashReporter::Installed()
{
    return installedReporter.load();
}

void CrashReporter::SetInstalled(CrashReporter* reporter)
{
    installedReporter = reporter;
}

bool CrashReporter::CallHook(const CrashReport& report, int action)
{
    bool execute = true;
    if (!m_hook)
        return execute;
    // A blocking queued call from the object's own thread would deadlock, so that case calls the
    // hook directly; in the other case execute may be captured by reference because invokeMethod
    // returns only after the hook ran.
    if (QThread::currentThread() == thread()) {
        m_hook(report, action, execute);
    } else {
        // The hook shows a window: only the interface's thread may.
        QMetaObject::invokeMethod(
            this, [&] { m_hook(report, action, execute); }, Qt::BlockingQueuedConnection);
    }
    return execute;
}

CrashReport CrashReporter::ReportException(const QByteArray& error)
{
    CrashReport report;
    report.error = error;
    report.version = m_settings.versionText;
    report.time = QDateTime::currentDateTimeUtc();
    report.processId = QCoreApplication::applicationPid();
    report.stack = CurrentStack();
    if (!m_store.save(report))
        qWarning("CorvessaPrinterMonitor: cannot save an error report in %s", qPrintable(m_store.folder()));
    emit ReportSaved(report);
    return report;
}

bool CrashReporter::RunReportingExceptions(const std::function<void()>& work)
{
    try {
        work();
        return true;
    } catch (const std::exception& error) {
        ReportException(QByteArray("exception: ") + error.what());
    } catch (...) {
        ReportException("exception of an unknown type");
    }
    return false;
}

CrashReporter::PreparedSend CrashReporter::prepareSend(const CrashReport& report)
{
    PreparedSend prepared;
    auto fail = [&prepared](SendResult result, const QByteArray& why) {
        prepared.result = result;
        prepared.error = why;
        return prepared;
    };
    // No mailbox ends before the hook is asked; a hook that clears execute makes the report move
    // aside, with no error text.
    if (!CanSend())
        return fail(SendResult::NotConfigured, "no support mailbox is configured");
    if (!CallHook(report, CrashActionBeforeSendMail)) {
        Decline(report);
        prepared.result = SendResult::Declined;
        return prepared;
    }
    // The fields as the hook left them.
    const CrashMailOptions options = m_options;
    if (options.recipients.isEmpty())
        return fail(SendResult::Failed, "no recipient");
    QList<SmtpEndpoint> route;
    // A mail host gives a one-hop route through that relay; without one the route stays empty and
    // the closure below delivers directly.
    if (!options.mailHost.isEmpty()) {
        const std::optional<SmtpEndpoint> relay = ParseMailHost(options.mailHost);
        if (!relay)
            return fail(SendResult::Failed, "the mail host \"" + options.mailHost + "\" is not host or host:port");
        route.append(*relay);
    }
    MailMessage message;
    message.from = options.senderAddress;
    message.recipients = options.recipients;
    message.subject = options.subject;
    message.body = options.body;
    message.attachmentName = "ErrorReport.txt";
    message.attachment = FormatCrashReport(report);
    // The attachment's lines end in CR LF, as in the mail; the file on disk keeps LF.
    message.attachment.replace("\n", "\r\n");
    const QByteArray boundary = "=_" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QByteArray text = FormatMailMessage(message, QDateTime::currentDateTimeUtc(), boundary);

    // Everything the closure needs is captured by value, so it holds no reference to this object
    // and can run on another thread after prepareSend returns.
    const CrashReporterSettings settings = m_settings;
    prepared.mail = [route, options, text, settings] {
        if (!route.isEmpty())
            return SendMail(route, options.senderAddress, options.recipients, text, settings.smtp);
        // Direct delivery: each recipient through its own domain's exchangers.
        for (const QByteArray& recipient : options.recipients) {
            const QByteArray domain = MailDomain(recipient);
            const std::optional<QList<SmtpEndpoint>> direct
                = DirectRoute(domain, settings.resolver, settings.directPort);
            // Recipients go one at a time; the first failure is returned at once and later
            // recipients are not tried.
            SendOutcome one = direct ? SendMail(*direct, options.senderAddress, {recipient}, text, settings.smtp)
                                     : SendOutcome{false, "no mail exchanger found for \"" + domain + "\""};
            if (!one.sent)
                return one;
        }
        return SendOutcome{true, {}};
    };
    return prepared;
}

CrashReporter::SendResult CrashReporter::finishSend(
    const CrashReport& report, const SendOutcome& outcome, QByteArray* error)
{
    if (!outcome.sent) {
        if (error)
            *error = outcome.error;
        return SendResult::Failed;
    }
    // Only a successful send deletes the file; a failed one leaves it for the next pending().
    m_store.remove(report);
    return SendResult::Sent;
}

CrashReporter::SendResult CrashReporter::SendReport(const CrashReport& report, QByteArray* error)
{
    const PreparedSend prepared = prepareSend(report);
    // A set result means prepareSend stopped early; error is written only when there is a reason,
    // so a Declined result leaves it untouched.
    if (prepared.result) {
        if (error && !prepared.error.isEmpty())
            *error = prepared.error;
        return *prepared.result;
    }
    return finishSend(report, prepared.mail(), error);
}

void CrashReporter::SendReportAside(const CrashReport& report, SendDone done)
{
    PreparedSend prepared = prepareSend(report);
    if (prepared.result) {
        if (done)
            done(*prepared.result, prepared.error);
        return;
    }
    auto outcome = std::make_shared<SendOutcome>();
    // outcome is shared: the worker writes it and the finished handler reads it after the worker
    // ends.
    QThread* thread = QThread::create([outcome, mail = std::move(prepared.mail)] { *outcome = mail(); });
    m_sending.append(thread);
    // Told on this object's thread, from the event loop.
    connect(thread, &QThread::finished, this, [this, thread, report, outcome, done = std::move(done)] {
        m_sending.removeOne(thread);
        // Ensures run has fully returned before the QThread is scheduled for deletion.
        thread->wait();
        thread->deleteLater();
        QByteArray error;
        const SendResult result = finishSend(report, *outcome, &error);
        if (done)
            done(result, error);
    });
    thread->start();
}

void CrashReporter::Decline(const CrashReport& report)
{
    m_store.setAside(report);
}

void ApplyCrashMailSettings(CrashReporter& reporter)
{
    reporter.Options().subject = CrashReportSubject(reporter.settings().versionText);
    reporter.Options().body = GetLangString(CrashCommentMessage);
}

} // namespace corvessa
