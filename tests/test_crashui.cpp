/*
 * Exercises the crash-report interface: the comment dialog, the hook that rewrites the mail
 * options before a send, the offer of pending reports, and delivery to a local SMTP sink.
 * ModalDriver installs an application-wide event filter and answers each modal window with a
 * scripted step as it appears, so tests can call exec() and the code paths that open dialogs with
 * no user present. Each test builds a reporter over a temporary reports folder and saves reports.
 * It then scripts the dialogs it expects and calls the hook, SendReport or
 * OfferPendingCrashReports. Finally it checks the options, the received messages and which report
 * files remain. The sink is one static instance shared by every test, so a test counts its
 * messages first and reads only the ones it added.
 */
#include "crash/gui/commentdialog.h"
#include "crash/gui/crashui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "i18n/messagetable.h"
#include "platform/ansi.h"
#include "tests/support/eventloop.h"
#include "tests/support/screens.h"
#include "tests/support/smtpsink.h"
#include "tests/support/temphome.h"

// posix_spawn takes the environment explicitly; passing environ gives the helper the test's own
// environment.
extern char** environ;

using namespace corvessa;

namespace {

// Answers the modal dialogs that come up, in the order given: each time a
// modal window is shown, its step runs from the event loop (inside the
// dialog's own loop). A dialog nobody expected is closed at once and
// recorded.
class ModalDriver final : public QObject {
public:
    using Action = std::function<void(QWidget*)>;

    // The filter is installed on the application object, so it sees Show events for every object.
    // A QCoreApplication must therefore already exist, which main ensures before any test runs.
    ModalDriver()
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    // Removing the filter pairs with the constructor, so a driver from one test does not answer
    // dialogs shown by a later one.
    ~ModalDriver() override
    {
        QCoreApplication::instance()->removeEventFilter(this);
    }
    // Steps are taken strictly in the order added. A window matches only the first remaining step,
    // compared by objectName against name.
    void expect(const char* name, Action action)
    {
        m_steps.append({QLatin1String(name), std::move(action)});
    }
    bool done() const
    {
        return m_steps.isEmpty();
    }
    // Waits through test::ProcessUntil until every step has been taken, for at most the given
    // milliseconds (20 s by default), and returns its result.
    bool waitDone(int milliseconds = 20000) const
    {
        return test::ProcessUntil([this] { return done(); }, milliseconds);
    }
    // Object names of the modal windows that did not match the next step. Each was dismissed by
    // answer().
    QStringList unexpected;
    // Gets one entry per step taken: the thread answer() ran on. Tests use it to check that
    // dialogs are answered on the interface thread.
    QList<QThread*> threads; // where each dialog was answered

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Spontaneous show events from the window system are skipped, so one show() leads to
        // exactly one answer.
        if (event->type() == QEvent::Show && !event->spontaneous() && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow() && widget->isModal()) {
                QPointer<QWidget> shown(widget);
                // The step is deferred by a zero timer so it runs from the event loop the dialog's
                // exec() has started, not from inside the show. The QPointer and the visibility
                // check skip a window that was deleted or hidden in the meantime.
                QTimer::singleShot(0, this, [this, shown] {
                    if (shown && shown->isVisible())
                        answer(shown);
                });
            }
        }
        // The show event is never consumed; the window appears as usual.
        return false;
    }

private:
    struct Step {
        QString name;
        Action action;
    };
    // A mismatch leaves the queued step in place, so a later correctly named window can still take
    // it.
    void answer(QWidget* widget)
    {
        if (!m_steps.isEmpty() && widget->objectName() == m_steps.first().name) {
            // The step is removed before its action runs. A dialog opened from within the action
            // therefore matches the following step, not this one again.
            const Step step = m_steps.takeFirst();
            threads.append(QThread::currentThread());
            step.action(widget);
            return;
        }
        unexpected.append(widget->objectName());
        // A stray dialog is rejected, which ends its exec() loop, and any other window is closed,
        // so an unexpected modal cannot block the test.
        if (auto* dialog = qobject_cast<QDialog*>(widget))
            dialog->reject();
        else
            widget->close();
    }

    QList<Step> m_steps;
};

// Finds the push button by object name anywhere among the dialog's children. ASSERT_NE fails the
// test and returns without clicking when it is missing.
void click(QWidget* dialog, const char* button)
{
    QPushButton* found = dialog->findChild<QPushButton*>(QLatin1String(button));
    ASSERT_NE(found, nullptr) << button;
    found->click();
}

// Builds a step for the comment dialog: it fills the text box, then clicks OK when confirm is true
// and the cancel button otherwise.
ModalDriver::Action comment(const QString& text, bool confirm = true)
{
    return [text, confirm](QWidget* widget) {
        auto* dialog = qobject_cast<TfrmEurekaDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        dialog->meMsg()->setPlainText(text);
        (confirm ? dialog->btOk() : dialog->btAnnulla())->click();
    };
}

// The first text part of a received message: the body as the user wrote it.
QByteArray firstPart(const QByteArray& message)
{
    const QByteArray marker = "Content-Transfer-Encoding: 8bit\r\n\r\n";
    const qsizetype start = message.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype from = start + marker.size();
    const qsizetype end = message.indexOf("\r\n--", from);
    return message.mid(from, end < 0 ? -1 : end - from);
}

// Looks up the index of the language code and loads that language from the shipped file into the
// global message table. Returns whether the load succeeded.
bool loadLanguage(const char* code)
{
    return LoadLanguageFile(LanguageIndexOf(code), test::shippedLanguageFile(), Messages());
}

// Runs the helper with the reports folder and a mode, then waits for it. It returns the helper's
// pid only when the helper was ended by a signal, and -1 when spawning fails or the helper exits
// normally. The pid is later matched against the report's Process line.
pid_t crashHelper(const QString& folder, const char* mode)
{
    const QByteArray program = CORVESSA_CRASH_HELPER;
    const QByteArray folderArg = QFile::encodeName(folder);
    // posix_spawn wants non-const char pointers. The QByteArrays that own the strings outlive the
    // call.
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(folderArg.constData()),
        const_cast<char*>(mode), nullptr};
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not through -1 and errno.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? pid : -1;
}

class CrashUiTest : public ::testing::Test {
protected:
    // Every test starts in English, even when an earlier test loaded another language.
    void SetUp() override
    {
        ASSERT_TRUE(loadLanguage("eng"));
    }
    // A test that installs its reporter owns it through a unique_ptr that dies with the test, so
    // the installation is cleared here.
    void TearDown() override
    {
        CrashReporter::SetInstalled(nullptr);
    }

    // A reporter that mails through `mailHost` to the support mailbox,
    // with the agent's hook and dialogs.
    std::unique_ptr<CrashReporter> makeReporter(
        const QByteArray& mailHost, const QByteArray& mailbox = "support@example.test")
    {
        // The reports folder lies under the per-test temporary directory. The resolver answers
        // every lookup with an empty optional. The connect and overall time-outs keep a stuck send
        // from hanging a test.
        CrashReporterSettings settings;
        settings.reportsFolder = m_dir.path() + QStringLiteral("/CrashReports");
        settings.versionText = "4.01";
        settings.supportMailbox = mailbox;
        settings.makerMailHost = mailHost;
        settings.resolver = [](const QByteArray&) { return std::optional<QList<MxRecord>>(); };
        settings.smtp.connectTimeoutMs = 3000;
        settings.smtp.timeoutMs = 15000;
        auto reporter = std::make_unique<CrashReporter>(std::move(settings));
        ConnectCrashReporter(*reporter);
        ApplyCrashMailSettings(*reporter);
        return reporter;
    }
    // Saves a report with fixed version, pid and stack and the current UTC time. The returned copy
    // is what tests later pass to SendReport and whose fileName they check.
    CrashReport savedReport(CrashReporter& reporter, const QByteArray& error)
    {
        CrashReport report;
        report.error = error;
        report.version = "4.01";
        report.time = QDateTime::currentDateTimeUtc();
        report.processId = 77;
        report.stack = "a frame\n";
        EXPECT_TRUE(reporter.store().save(report));
        return report;
    }
    static test::SmtpSink& sink()
    {
        static test::SmtpSink instance(QStringLiteral("127.0.0.1"));
        return instance;
    }

    // A fresh directory per test, removed with the fixture.
    QTemporaryDir m_dir;
};

} // namespace

// The title and size stay the same in every language, while the cancel text and the label follow
// the loaded messages. The cases run in order. The third expects a failed load to leave the
// built-in texts, not the Italian ones loaded by the case before.
TEST_F(CrashUiTest, CommentDialogTexts)
{
    struct Case {
        const char* name;
        const char* language; // nullptr: no language file
        QString cancel;
        QString label;
    };
    const Case cases[] = {
        {"english", "eng", QStringLiteral("Cancel"),
            QStringLiteral("Please describe the steps that led to the problem. Thank you.")},
        {"italian", "ita", QStringLiteral("Annulla"),
            QStringLiteral("Descrivi i passaggi che hanno portato al problema. Grazie.")},
        {"no messages", nullptr, QStringLiteral("Cancel"),
            QStringLiteral("Please report the steps required to reproduce the problem. Thank you.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.language)
            ASSERT_TRUE(loadLanguage(c.language));
        else
            ASSERT_FALSE(LoadLanguageFile(0, m_dir.path() + QStringLiteral("/missing.txt"), Messages()));
        TfrmEurekaDialog dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Bug Report"));
        EXPECT_EQ(dialog.btAnnulla()->text(), c.cancel);
        EXPECT_EQ(dialog.lbMessaggio()->text(), c.label);
        EXPECT_EQ(dialog.size(), QSize(426, 210));
    }
}

// Confirmed starts true on purpose: each exec() must clear it when the dialog is shown, and only
// the OK button may set it again.
TEST_F(CrashUiTest, ConfirmedOnlyAfterOkEveryTimeItIsShown)
{
    TfrmEurekaDialog dialog;
    dialog.Confirmed = true;
    bool confirmedWhenShown = true;
    bool centred = false;
    ModalDriver driver;
    // The step records Confirmed and the centring at the moment the dialog appears, then performs
    // act. The outer lambda is called once per exec(), so each run gets its own step.
    auto checkThen = [&](void (*act)(TfrmEurekaDialog*)) {
        return [&, act](QWidget* widget) {
            auto* shown = qobject_cast<TfrmEurekaDialog*>(widget);
            confirmedWhenShown = shown->Confirmed;
            centred = test::CentredOnScreen(*shown);
            act(shown);
        };
    };
    driver.expect("TfrmEurekaDialog", checkThen([](TfrmEurekaDialog* d) { d->btOk()->click(); }));
    dialog.exec();
    EXPECT_FALSE(confirmedWhenShown);
    EXPECT_TRUE(centred);
    EXPECT_TRUE(dialog.Confirmed);

    driver.expect("TfrmEurekaDialog", checkThen([](TfrmEurekaDialog* d) { d->btAnnulla()->click(); }));
    dialog.exec();
    EXPECT_FALSE(confirmedWhenShown);
    EXPECT_FALSE(dialog.Confirmed);

    // Closed by the window's own button.
    dialog.Confirmed = true;
    driver.expect("TfrmEurekaDialog", checkThen([](TfrmEurekaDialog* d) { d->close(); }));
    dialog.exec();
    EXPECT_FALSE(dialog.Confirmed);
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.unexpected.isEmpty());
}

// None of these action values may open a dialog or change anything, whatever execute held on
// entry. The listed values are tried with both true and false.
TEST_F(CrashUiTest, HookLeavesEveryOtherActionAlone)
{
    auto reporter = makeReporter("relay.example.test");
    reporter->Options().mailHost = "kept.example.test";
    reporter->CrashReportExtraInfo = "kept";
    ModalDriver driver; // no dialog may come up
    for (const int action : {0, 1, 2, 3, 5, 6, 100}) {
        for (const bool before : {true, false}) {
            SCOPED_TRACE(action);
            bool execute = before;
            CrashReportHook(*reporter, CrashReport(), action, execute);
            EXPECT_EQ(execute, before);
        }
    }
    // Gives a dialog posted for later the time to appear, so the driver would catch it.
    test::QuietPeriod(std::chrono::milliseconds(50));
    EXPECT_TRUE(driver.unexpected.isEmpty()) << driver.unexpected.join(u',').toStdString();
    EXPECT_EQ(reporter->Options().mailHost, "kept.example.test");
    EXPECT_EQ(reporter->Options().body, GetLangString(295));
    EXPECT_EQ(reporter->Options().sendMethod, 0);
    EXPECT_EQ(reporter->CrashReportExtraInfo, "kept");
}

// The body is the comment with each "\n" turned into "\r\n", then "\r\nExtra info : " plus the
// extra text, then "\r\nLanguage=" plus the code. An empty comment and extra give "\r\nExtra info
// : \r\nLanguage=eng". OK also sets send method 3, the maker host with its port, an empty sender,
// the support mailbox as the only recipient and the versioned subject. The extra info is consumed.
TEST_F(CrashUiTest, HookWithOkRewritesTheMailFields)
{
    struct Case {
        const char* name;
        const char* language;
        QString comment;
        QByteArray extra;
        QByteArray body;
    };
    // The expected bytes carry each accented letter as a single byte. The literal is split after
    // \xed because a following "a" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"empty comment", "eng", QString(), "", "\r\nExtra info : \r\nLanguage=eng"},
        {"spanish, two lines", "spa", QStringLiteral("Imprim\u00eda\ny se cerr\u00f3"), "printer=Office",
            "Imprim\xed"
            "a\r\ny se cerr\xf3\r\nExtra info : printer=Office\r\nLanguage=spa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reporter is built after the language is loaded, for each case.
        ASSERT_TRUE(loadLanguage(c.language));
        auto reporter = makeReporter("relay.example.test:2525");
        reporter->Options().senderAddress = "someone@example.test";
        reporter->CrashReportExtraInfo = c.extra;
        ModalDriver driver;
        driver.expect("TfrmEurekaDialog", comment(c.comment));
        bool execute = true;
        CrashReportHook(*reporter, CrashReport(), CrashActionBeforeSendMail, execute);
        EXPECT_TRUE(execute);
        const CrashMailOptions& options = reporter->Options();
        EXPECT_EQ(options.body, c.body);
        EXPECT_TRUE(options.body.endsWith("\r\nLanguage=" + QByteArray(c.language)));
        EXPECT_EQ(options.sendMethod, 3);
        EXPECT_EQ(options.mailHost, "relay.example.test:2525");
        EXPECT_EQ(options.senderAddress, "");
        EXPECT_EQ(options.recipients, QByteArrayList{"support@example.test"});
        EXPECT_EQ(options.subject, "Bug Report Corvessa Printer Monitor 4.01");
        EXPECT_EQ(reporter->CrashReportExtraInfo, "");
        EXPECT_TRUE(driver.unexpected.isEmpty());
    }
}

// Cancel turns execute off and clears the mail host and the extra info, leaving the body and the
// empty recipient list as they were.
TEST_F(CrashUiTest, HookWithCancelSendsNothingAndEmptiesTheMailHost)
{
    auto reporter = makeReporter("relay.example.test");
    reporter->Options().mailHost = "relay.example.test";
    reporter->CrashReportExtraInfo = "x";
    ModalDriver driver;
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("not sent"), false));
    bool execute = true;
    CrashReportHook(*reporter, CrashReport(), CrashActionBeforeSendMail, execute);
    EXPECT_FALSE(execute);
    EXPECT_EQ(reporter->Options().mailHost, "");
    EXPECT_EQ(reporter->Options().body, GetLangString(295));
    EXPECT_TRUE(reporter->Options().recipients.isEmpty());
    EXPECT_EQ(reporter->CrashReportExtraInfo, "");
}

// Covers the whole path of one send: the comment dialog, SMTP delivery to the sink and removal of
// the report file.
TEST_F(CrashUiTest, SentReportReachesTheMailboxAndLeavesTheDisk)
{
    ASSERT_EQ(sink().error(), QString());
    // The sink is shared, so only the messages added after this count are this test's.
    const int before = int(sink().messages().size());
    auto reporter = makeReporter(sink().mailHost());
    const CrashReport report = savedReport(*reporter, "exception: the report to send");
    ModalDriver driver;
    // The second line starts with a dot, to check that it survives the SMTP transfer unchanged.
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("I was printing.\n.A line with a dot")));
    QByteArray error;
    EXPECT_EQ(reporter->SendReport(report, &error), CrashReporter::SendResult::Sent) << error.constData();
    ASSERT_TRUE(sink().waitForMessages(before + 1));
    const QByteArray message = sink().messages().at(before);
    EXPECT_EQ(firstPart(message), "I was printing.\r\n.A line with a dot\r\nExtra info : \r\nLanguage=eng");
    EXPECT_TRUE(message.contains("\r\nSubject: Bug Report Corvessa Printer Monitor 4.01\r\n"));
    EXPECT_TRUE(message.contains("Error: exception: the report to send\r\n"));
    // The envelope has an empty sender and the support mailbox as the only recipient.
    EXPECT_EQ(sink().envelope(before), "MAIL FROM:<>\nRCPT TO:<support@example.test>\n");
    EXPECT_FALSE(QFile::exists(report.fileName));
    EXPECT_TRUE(reporter->store().pending().isEmpty());
}

// With no maker mail host, the mailbox's domain is looked up and mail goes straight to the
// exchanger returned. The resolver points at the sink's host, and directPort sends the connection
// to the sink's port.
TEST_F(CrashUiTest, DirectDeliveryGoesToTheDomainsExchanger)
{
    ASSERT_EQ(sink().error(), QString());
    const int before = int(sink().messages().size());
    CrashReporterSettings settings;
    settings.reportsFolder = m_dir.path() + QStringLiteral("/CrashReports");
    settings.versionText = "4.01";
    settings.supportMailbox = "Support <support@example.test>";
    QByteArrayList asked;
    settings.resolver = [&asked](const QByteArray& domain) -> std::optional<QList<MxRecord>> {
        asked.append(domain);
        return QList<MxRecord>{{10, sink().host()}};
    };
    settings.directPort = sink().port();
    CrashReporter reporter(settings);
    ConnectCrashReporter(reporter);
    ApplyCrashMailSettings(reporter);
    const CrashReport report = savedReport(reporter, "direct");
    ModalDriver driver;
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("direct")));
    QByteArray error;
    EXPECT_EQ(reporter.SendReport(report, &error), CrashReporter::SendResult::Sent) << error.constData();
    // Exactly one lookup is made, for the part after the "@", without the display name or the
    // angle brackets.
    EXPECT_EQ(asked, QByteArrayList{"example.test"});
    EXPECT_EQ(reporter.Options().sendMethod, 3);
    ASSERT_TRUE(sink().waitForMessages(before + 1));
    EXPECT_EQ(firstPart(sink().messages().at(before)), "direct\r\nExtra info : \r\nLanguage=eng");
}

// The first offer answers the report dialog with Send and the comment dialog with Cancel. The
// declined report must move to the Declined folder and not be pending again.
TEST_F(CrashUiTest, CancelSendsNothingAndTheReportIsNotOfferedAgain)
{
    ASSERT_EQ(sink().error(), QString());
    const int before = int(sink().messages().size());
    auto reporter = makeReporter(sink().mailHost());
    const CrashReport report = savedReport(*reporter, "declined");
    ModalDriver driver;
    driver.expect(CrashReportDialogName, [](QWidget* w) { click(w, "btSend"); });
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("no"), false));
    OfferPendingCrashReports(*reporter);
    EXPECT_TRUE(driver.done());
    // SendReport returned before any transfer could start.
    EXPECT_EQ(sink().messages().size(), before);
    EXPECT_TRUE(reporter->store().pending().isEmpty());
    // The declined file keeps its name under the Declined subfolder.
    EXPECT_TRUE(QFile::exists(
        reporter->store().folder() + QStringLiteral("/Declined/") + QFileInfo(report.fileName).fileName()));
    // The next report shows the comment dialog again, unconfirmed.
    const CrashReport next = savedReport(*reporter, "next");
    bool confirmedWhenShown = true;
    driver.expect(CrashReportDialogName, [](QWidget* w) { click(w, "btSend"); });
    driver.expect("TfrmEurekaDialog", [&](QWidget* w) {
        confirmedWhenShown = qobject_cast<TfrmEurekaDialog*>(w)->Confirmed;
        // Reuses the comment step builder, applying it at once to the shown dialog.
        comment(QString(), false)(w);
    });
    OfferPendingCrashReports(*reporter);
    EXPECT_TRUE(driver.done());
    EXPECT_FALSE(confirmedWhenShown);
    EXPECT_TRUE(driver.unexpected.isEmpty()) << driver.unexpected.join(u',').toStdString();
}

TEST_F(CrashUiTest, AReportThatCannotBeSentStaysForTheNextStart)
{
    // A port held bound but not listening: refused, and no other test can take it meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port zero, so the system picks a free port and getsockname reads it back.
    // Without listen() a connection to it is refused.
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The guard closes the socket on every exit, including a failed ASSERT.
    const auto closeHeld = qScopeGuard([held] { ::close(held); });
    auto reporter = makeReporter("127.0.0.1:" + QByteArray::number(ntohs(address.sin_port)));
    savedReport(*reporter, "first");
    savedReport(*reporter, "second");
    ModalDriver driver;
    QString failure;
    driver.expect(CrashReportDialogName, [](QWidget* w) { click(w, "btSend"); });
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("will fail")));
    // The failure message box is accepted so the offer can finish. Its text is kept for the check
    // below.
    driver.expect(CrashSendFailedName, [&failure](QWidget* w) {
        failure = qobject_cast<QMessageBox*>(w)->text();
        qobject_cast<QMessageBox*>(w)->accept();
    });
    bool over = false;
    // The third argument is called when the offer has finished. The wait below runs on that signal
    // because the send is not over when the call returns.
    OfferPendingCrashReports(*reporter, nullptr, [&over] { over = true; });
    ASSERT_TRUE(test::ProcessUntil([&] { return over; }, 20000));
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(failure.contains(QStringLiteral("next start"))) << failure.toStdString();
    // The second was not offered once the first could not go; both wait.
    EXPECT_TRUE(driver.unexpected.isEmpty()) << driver.unexpected.join(u',').toStdString();
    EXPECT_EQ(reporter->store().pending().size(), 2);
}

// The offer returns once its dialogs are answered: the mail goes out on a
// thread of its own, and nothing waits for it in an event loop of its own.
TEST_F(CrashUiTest, TheOfferDoesNotWaitForTheMail)
{
    // A mail host that accepts and never says a word: the send lasts until
    // its time-out.
    QTcpServer silent;
    // The server listens on a free localhost port and never accepts into a reply, so the client
    // waits for its own time-out.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    CrashReporterSettings settings;
    settings.reportsFolder = m_dir.path() + QStringLiteral("/CrashReports");
    settings.versionText = "4.01";
    settings.supportMailbox = "support@example.test";
    settings.makerMailHost = "127.0.0.1:" + QByteArray::number(silent.serverPort());
    settings.resolver = [](const QByteArray&) { return std::optional<QList<MxRecord>>(); };
    settings.smtp.connectTimeoutMs = 3000;
    // The 1.5 s overall time-out is what the elapsed-time checks below are measured against.
    settings.smtp.timeoutMs = 1500;
    CrashReporter reporter(settings);
    ConnectCrashReporter(reporter);
    ApplyCrashMailSettings(reporter);
    savedReport(reporter, "slow");
    ModalDriver driver;
    driver.expect(CrashReportDialogName, [](QWidget* w) { click(w, "btSend"); });
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("slow mail")));
    driver.expect(CrashSendFailedName, [](QWidget* w) { qobject_cast<QMessageBox*>(w)->accept(); });

    bool over = false;
    QElapsedTimer took;
    took.start();
    OfferPendingCrashReports(reporter, nullptr, [&over] { over = true; });
    // Right after the call the mail is still in flight, and the report is still pending.
    EXPECT_FALSE(over) << "the offer waited for the mail";
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_EQ(reporter.store().pending().size(), 1);
    ASSERT_TRUE(test::ProcessUntil([&] { return over; }, 20000));
    // The end arrives only after the 1.5 s time-out has run out.
    EXPECT_GE(took.elapsed(), 1500);
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.unexpected.isEmpty()) << driver.unexpected.join(u',').toStdString();
    EXPECT_EQ(reporter.store().pending().size(), 1) << "a report that could not go waits for the next start";
}

// An empty support mailbox leaves the report on disk with no dialog, and a direct send returns
// NotConfigured.
TEST_F(CrashUiTest, WithoutAMailboxReportsStayOnDiskUnoffered)
{
    auto reporter = makeReporter("relay.example.test", QByteArray());
    savedReport(*reporter, "kept");
    ModalDriver driver;
    OfferPendingCrashReports(*reporter);
    test::QuietPeriod(std::chrono::milliseconds(50));
    EXPECT_TRUE(driver.unexpected.isEmpty());
    EXPECT_EQ(reporter->store().pending().size(), 1);
    QByteArray error;
    EXPECT_EQ(
        reporter->SendReport(reporter->store().pending().first(), &error), CrashReporter::SendResult::NotConfigured);
}

TEST_F(CrashUiTest, ExceptionOnAWorkerThreadReachesTheDialogOnTheInterfaceThread)
{
    ASSERT_EQ(sink().error(), QString());
    const int before = int(sink().messages().size());
    auto reporter = makeReporter(sink().mailHost());
    QList<QThread*> hookThreads;
    // The replacement hook records its thread, then does exactly what the standard hook does.
    reporter->SetHook([&](const CrashReport& report, int action, bool& execute) {
        hookThreads.append(QThread::currentThread());
        CrashReportHook(*reporter, report, action, execute);
    });
    QString shownText;
    ModalDriver driver;
    driver.expect(CrashReportDialogName, [&shownText](QWidget* w) {
        shownText = qobject_cast<QMessageBox*>(w)->text();
        click(w, "btSend");
    });
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("from the worker")));
    std::thread worker(
        [&reporter] { reporter->RunReportingExceptions([] { throw std::runtime_error("worker boom"); }); });
    // The worker is joined before any events are processed here. The test therefore requires
    // RunReportingExceptions to return without waiting for the dialogs, which can only run once
    // this thread reaches the event loop.
    worker.join();
    ASSERT_TRUE(driver.waitDone());
    ASSERT_TRUE(sink().waitForMessages(before + 1));
    EXPECT_TRUE(shownText.contains(QStringLiteral("exception: worker boom"))) << shownText.toStdString();
    ASSERT_EQ(hookThreads.size(), 1);
    EXPECT_EQ(hookThreads.first(), QCoreApplication::instance()->thread());
    // Each dialog must have been answered on the application's thread, not on the worker.
    for (QThread* thread : driver.threads)
        EXPECT_EQ(thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(firstPart(sink().messages().at(before)), "from the worker\r\nExtra info : \r\nLanguage=eng");
}

// Here the worker's SendReport waits until it returns Sent. This thread must process events
// meanwhile so the hook and the comment dialog can run, so ProcessUntil comes before join.
TEST_F(CrashUiTest, ASendAskedFromAWorkerThreadRunsTheHookOnTheInterfaceThread)
{
    ASSERT_EQ(sink().error(), QString());
    auto reporter = makeReporter(sink().mailHost());
    const CrashReport report = savedReport(*reporter, "sent from a worker");
    QThread* hookThread = nullptr;
    reporter->SetHook([&](const CrashReport& r, int action, bool& execute) {
        hookThread = QThread::currentThread();
        CrashReportHook(*reporter, r, action, execute);
    });
    ModalDriver driver;
    driver.expect("TfrmEurekaDialog", comment(QStringLiteral("worker send")));
    // Atomic because the worker writes it while this thread polls it. result is read only after
    // join.
    std::atomic<bool> finished{false};
    CrashReporter::SendResult result = CrashReporter::SendResult::Failed;
    std::thread worker([&] {
        result = reporter->SendReport(report);
        finished = true;
    });
    const bool done = test::ProcessUntil([&] { return finished.load(); }, 20000);
    worker.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(result, CrashReporter::SendResult::Sent);
    EXPECT_EQ(hookThread, QCoreApplication::instance()->thread());
}

namespace {
// Throws from event delivery on a User event, to raise an exception inside the event loop.
class Thrower final : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            throw std::runtime_error("ui boom");
        return QObject::event(event);
    }
};
} // namespace

// With the reporter installed, an exception thrown while an event is handled must bring up the
// report dialog. Closing it without sending sets the report aside in Declined.
TEST_F(CrashUiTest, ExceptionInAnEventHandlerShowsTheDialogAtOnce)
{
    auto reporter = makeReporter("relay.example.test");
    CrashReporter::SetInstalled(reporter.get());
    Thrower thrower;
    QString shownText;
    ModalDriver driver;
    driver.expect(CrashReportDialogName, [&shownText](QWidget* w) {
        shownText = qobject_cast<QMessageBox*>(w)->text();
        click(w, "btClose");
    });
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    ASSERT_TRUE(driver.waitDone(10000));
    EXPECT_TRUE(shownText.contains(QStringLiteral("exception: ui boom"))) << shownText.toStdString();
    // Closed without sending: kept aside, not offered again.
    EXPECT_TRUE(reporter->store().pending().isEmpty());
    EXPECT_EQ(QDir(reporter->store().folder() + QStringLiteral("/Declined")).entryList(QDir::Files).size(), 1);
}

// Only one report dialog may be open. Failures raised while it is shown are saved but not offered,
// and stay pending for the next start.
TEST_F(CrashUiTest, FailuresWhileAReportIsShownWaitForTheNextStart)
{
    auto reporter = makeReporter("relay.example.test");
    CrashReporter::SetInstalled(reporter.get());
    Thrower thrower;
    QStringList shown;
    ModalDriver driver;
    driver.expect(CrashReportDialogName, [&](QWidget* w) {
        shown.append(qobject_cast<QMessageBox*>(w)->text());
        // Two more failures while this dialog is open.
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        // Closing is delayed 100 ms so the two posted events are delivered while the dialog is
        // still open.
        QTimer::singleShot(100, w, [w] { click(w, "btClose"); });
    });
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    ASSERT_TRUE(driver.waitDone(10000));
    // The result is not asserted here; the checks below report the count. The quiet period then
    // lets any late dialog appear before counting.
    test::ProcessUntil([&] { return reporter->store().pending().size() >= 2; }, 5000);
    test::QuietPeriod(std::chrono::milliseconds(100));
    EXPECT_EQ(shown.size(), 1);
    EXPECT_TRUE(driver.unexpected.isEmpty()) << driver.unexpected.join(u',').toStdString();
    // The one shown was closed (set aside); the two others wait on disk.
    EXPECT_EQ(reporter->store().pending().size(), 2);
}

// What a crash leaves behind is offered at the next start and, with the
// user's comment, delivered.
TEST_F(CrashUiTest, ACrashedProcessLeavesAReportThatTheNextStartSends)
{
    ASSERT_EQ(sink().error(), QString());
    const int before = int(sink().messages().size());
    auto reporter = makeReporter(sink().mailHost());
    // Each helper run must die by its signal and leave one report in the folder.
    const pid_t segv = crashHelper(reporter->store().folder(), "segv");
    const pid_t abrt = crashHelper(reporter->store().folder(), "abort");
    ASSERT_GT(segv, 0);
    ASSERT_GT(abrt, 0);
    ASSERT_EQ(reporter->store().pending().size(), 2);

    QStringList shown;
    ModalDriver driver;
    // Each report needs two steps, Send then the comment, so the four steps alternate. The reports
    // are offered in no fixed order, and the first shown text decides which came first.
    for (const char* words : {"It crashed while I printed", "And again"}) {
        driver.expect(CrashReportDialogName, [&shown](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            shown.append(box->text() + QLatin1Char('\n') + box->detailedText());
            click(w, "btSend");
        });
        driver.expect("TfrmEurekaDialog", comment(QLatin1String(words)));
    }
    bool over = false;
    OfferPendingCrashReports(*reporter, nullptr, [&over] { over = true; });
    ASSERT_TRUE(test::ProcessUntil([&] { return over; }, 30000));
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.unexpected.isEmpty()) << driver.unexpected.join(u',').toStdString();
    ASSERT_EQ(shown.size(), 2);
    const bool segvFirst = shown[0].contains(QStringLiteral("SIGSEGV"));
    EXPECT_TRUE(shown[segvFirst ? 1 : 0].contains(QStringLiteral("SIGABRT")));
    // The detailed text of the first report must name the helper program.
    EXPECT_TRUE(shown[0].contains(QStringLiteral("crash_helper"))) << shown[0].toStdString();

    ASSERT_TRUE(sink().waitForMessages(before + 2));
    const QList<QByteArray> messages = sink().messages();
    const QByteArray& first = messages.at(before);
    EXPECT_EQ(firstPart(first), "It crashed while I printed\r\nExtra info : \r\nLanguage=eng");
    // The error line must match whichever signal's report was sent first, and the Process line
    // must carry that helper's pid.
    EXPECT_TRUE(
        first.contains(segvFirst ? "Error: signal 11 (SIGSEGV) at address 0x10\r\n" : "Error: signal 6 (SIGABRT)\r\n"));
    EXPECT_TRUE(first.contains("Process: " + QByteArray::number(segvFirst ? segv : abrt) + "\r\n"));
    EXPECT_EQ(firstPart(messages.at(before + 1)), "And again\r\nExtra info : \r\nLanguage=eng");
    EXPECT_TRUE(reporter->store().pending().isEmpty());
}

// The offscreen platform is used unless one is already set, so the tests run without a display.
// The variable must be set before the application is constructed. The application must exist
// before the tests run, because ModalDriver and the event loops need it.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    CrashGuardedApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
