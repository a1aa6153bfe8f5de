#include "crash/crashreporter.h"

#include <atomic>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QThread>
#include <QUuid>

#include "i18n/messagetable.h"

namespace corvessa {
namespace {

std::atomic<CrashReporter*> installedReporter{nullptr};

QByteArray currentStack()
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    QByteArray stack;
    for (int i = 0; symbols && i < count; ++i)
        stack += QByteArray(symbols[i]) + '\n';
    ::free(symbols);
    return stack;
}

// Runs `work` on a thread of its own while the caller's event loop keeps
// going (asleep until the work is done).
template <typename Work> void runAside(Work work)
{
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::unique_ptr<QThread> thread(QThread::create(std::move(work)));
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    thread->wait();
}

} // namespace

QByteArray CrashReportSubject(const QByteArray& versionText)
{
    return "Bug Report Corvessa Printer Monitor " + versionText;
}

QByteArray ComposeCrashBody(const QByteArray& comment, const QByteArray& extraInfo, const QByteArray& languageCode)
{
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
    CrashReporter* self = this;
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
    report.stack = currentStack();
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

CrashReporter::SendResult CrashReporter::SendReport(const CrashReport& report, QByteArray* error)
{
    auto fail = [error](SendResult result, const QByteArray& why) {
        if (error)
            *error = why;
        return result;
    };
    if (!CanSend())
        return fail(SendResult::NotConfigured, "no support mailbox is configured");
    if (!CallHook(report, CrashActionBeforeSendMail)) {
        Decline(report);
        return SendResult::Declined;
    }
    // The fields as the hook left them.
    const CrashMailOptions options = m_options;
    if (options.recipients.isEmpty())
        return fail(SendResult::Failed, "no recipient");
    QList<SmtpEndpoint> route;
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
    message.attachment.replace("\n", "\r\n");
    const QByteArray boundary = "=_" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QByteArray text = FormatMailMessage(message, QDateTime::currentDateTimeUtc(), boundary);

    SendOutcome outcome;
    const CrashReporterSettings settings = m_settings;
    runAside([&outcome, route, options, text, settings]() mutable {
        if (route.isEmpty()) {
            // Direct delivery: each recipient through its own domain's exchangers.
            outcome.sent = true;
            for (const QByteArray& recipient : options.recipients) {
                const QByteArray domain = MailDomain(recipient);
                const std::optional<QList<SmtpEndpoint>> direct
                    = DirectRoute(domain, settings.resolver, settings.directPort);
                SendOutcome one = direct ? SendMail(*direct, options.senderAddress, {recipient}, text, settings.smtp)
                                         : SendOutcome{false, "no mail exchanger found for \"" + domain + "\""};
                if (!one.sent) {
                    outcome = one;
                    return;
                }
            }
        } else {
            outcome = SendMail(route, options.senderAddress, options.recipients, text, settings.smtp);
        }
    });
    if (!outcome.sent)
        return fail(SendResult::Failed, outcome.error);
    m_store.remove(report);
    return SendResult::Sent;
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
