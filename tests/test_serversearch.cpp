// The network search: its two forms, the scan notice, and probes of
// loopback computers, one of which runs the reference server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/hosts.h"
#include "common/userdialogs.h"
#include "forms/browsedialog.h"
#include "forms/searchdialog.h"
#include "forms/serversearch.h"
#include "i18n/messagetable.h"
#include "net/serverexchange.h"
#include "platform/ansi.h"
#include "platform/process.h"
#include "server/database.h"
#include "tests/support/eventloop.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

using Names = QList<QByteArray>;

// Path of the reference server binary, fixed when the tests are built.
const QString ServerPath = QStringLiteral(CORVESSA_SERVER_PATH);

// Returns the first visible top-level widget of type Form, or nullptr; tests use it to see which
// dialog is up at a given moment.
template <typename Form> Form* visibleForm()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget* widget : widgets)
        if (auto* form = qobject_cast<Form*>(widget); form && form->isVisible())
            return form;
    return nullptr;
}

// Notices are recorded, with whether the search dialog was up already.
class RecordingDialogs final : public UserDialogs {
public:
    void showMessage(const QByteArray& text) override
    {
        messages.append(text);
        // Recorded with each message so a test can tell whether it came while TfrmCercaServer was
        // shown.
        dialogWasUp.append(visibleForm<TfrmCercaServer>() != nullptr);
    }
    bool askYesNo(const QByteArray&, Kind) override
    {
        // Any question fails the test, yet the search still gets a defined answer.
        ADD_FAILURE() << "the search asks nothing";
        return false;
    }
    Names messages;
    QList<bool> dialogWasUp;
};

// The browse output of one domain holding these computers.
NetworkBrowser cannedBrowser(const Names& computers)
{
    // The command decides the reply: one ending in " /DOMAIN" gets a single domain, WORKGROUP; any
    // other gets a listing with one line per computer, its name after two backslashes, between the
    // header and the closing line.
    return NetworkBrowser(QStringLiteral("/opt/corvessa/corvessa-netview"), [computers](const QByteArray& command) {
        if (command.endsWith(" /DOMAIN"))
            return QByteArray("Domain\r\n\r\n------\r\nWORKGROUP\r\nThe command completed successfully.\r\n");
        QByteArray listing = "Server Name            Remark\r\n\r\n------\r\n";
        for (const QByteArray& computer : computers)
            listing += "\\\\" + computer + "                 test peer\r\n";
        return listing + "The command completed successfully.\r\n";
    });
}

// A listener whose backlog is full: a connection to it neither succeeds
// nor fails, its SYNs simply go unanswered.
class HangingListener {
public:
    // On any failure the constructor returns early and ok() stays false, so callers must check it.
    HangingListener(const QByteArray& address, quint16 port)
    {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, address.constData(), &where.sin_addr);
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
            || ::listen(m_listener, 0) != 0)
            return;
        // Backlog 0 takes one connection that is never accepted.
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // The filler's connection takes the only place in the queue, so later connections to this
        // address hang.
        m_ok = m_filler >= 0 && ::connect(m_filler, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    // Closes only what was opened; -1 marks a socket that never was.
    ~HangingListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    // A copy would close the same descriptors twice.
    HangingListener(const HangingListener&) = delete;
    HangingListener& operator=(const HangingListener&) = delete;
    bool ok() const
    {
        return m_ok;
    }

private:
    int m_listener = -1;
    int m_filler = -1;
    bool m_ok = false;
};

class ServerSearchTest : public ::testing::Test {
protected:
    // The message tables belong to the process: the forms' own tests below
    // expect them as a fresh agent has them, untranslated.
    void TearDown() override
    {
        Messages().sourceStrings = {};
        Messages().componentStrings.clear();
        Messages().dialogTexts = {};
        Messages().emptyGridText.clear();
        Messages().currentLanguage = 0;
    }

    void SetUp() override
    {
        // The shipped language file supplies the texts that trying() and the notices are compared
        // with.
        home.installLanguageFile(test::shippedLanguageFile());
        ASSERT_TRUE(LoadLanguage(1));
        // The persistent connection's handler, as the main window has it.
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [this] {
            // connects counts successful connections; the client notice sent here is what the
            // server later records.
            ++connects;
            SendFramed(socket, ClientConnectedBody(GetLocalHostName(), ResolveHostIP(GetLocalHostName())));
        });
        // What the dialog says whenever a probe starts.
        QObject::connect(&socket, &QAbstractSocket::stateChanged, &socket, [this](QAbstractSocket::SocketState state) {
            // Only the start of a connection attempt counts as a probe.
            if (state != QAbstractSocket::ConnectingState)
                return;
            if (TfrmCercaServer* form = visibleForm<TfrmCercaServer>()) {
                statuses.append(form->lbStato()->text());
                // With five computers and a server on the third, these read 1, 2, 3 with maximum
                // 5.
                positions.append(form->pbProgress()->value());
                maximum = form->pbProgress()->maximum();
                // Hook a test sets to act on the dialog at the moment a probe starts.
                if (onProbe)
                    onProbe(*form);
            }
        });
    }

    QString db() const
    {
        // The server's store lives in the temporary directory, so each test starts with an empty
        // one.
        return dir.filePath(QStringLiteral("reports.db"));
    }
    QList<server::ClientNotice> notices()
    {
        server::Database database;
        QList<server::ClientNotice> result;
        // A store that cannot be opened yet reads as no notices, which ProcessUntil keeps polling
        // past.
        if (database.open(db()))
            database.clientNotices(result);
        return result;
    }
    QString trying(const char* computer) const
    {
        // Entry 262 holds the marker XXX, replaced by the computer name in double quotes.
        QByteArray text = GetLangString(262);
        text.replace("XXX", QByteArray("\"") + computer + '"');
        return DecodeAnsi(text);
    }

    test::TempHome home;
    QTemporaryDir dir;
    QTcpSocket socket;
    QTimer timer;
    RecordingDialogs dialogs;
    int connects = 0;
    QStringList statuses;
    QList<int> positions;
    int maximum = -1;
    // Empty unless a test sets it; the stateChanged handler calls it only when set.
    std::function<void(TfrmCercaServer&)> onProbe;
};

TEST_F(ServerSearchTest, TheFirstComputerThatAcceptsIsTakenAndHearsTheClientNotice)
{
    test::ServerProcess server(ServerPath);
    ASSERT_TRUE(server.start(db(), {}, QStringLiteral("127.0.0.4:9393")))
        << "127.0.0.4:9393 must be free for this test";
    const Names computers{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};

    // Probes the listed computers in order and stops at the first that accepts.
    const QByteArray found = SearchServer(socket, timer, cannedBrowser(computers), dialogs);

    EXPECT_EQ(found, QByteArray("127.0.0.4"));
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(socket.peerAddress().toString(), QStringLiteral("127.0.0.4"));
    EXPECT_EQ(socket.peerPort(), 9393);
    EXPECT_EQ(connects, 1);
    // Probing stopped at the third computer; the two after it were never tried.
    EXPECT_EQ(statuses, QStringList({trying("127.0.0.2"), trying("127.0.0.3"), trying("127.0.0.4")}));
    EXPECT_EQ(positions, QList<int>({1, 2, 3}));
    EXPECT_EQ(maximum, 5);
    // The search is expected to leave the shared timer with this interval.
    EXPECT_EQ(timer.interval(), 2000);
    // One message, entry 260, shown while no search dialog was visible.
    EXPECT_EQ(dialogs.messages, Names({GetLangString(260)}));
    EXPECT_EQ(dialogs.dialogWasUp, QList<bool>({false}));
    EXPECT_EQ(visibleForm<TfrmCercaServer>(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // The client notice reaches the server's store later than the connection, hence the wait.
    ASSERT_TRUE(test::ProcessUntil([&] { return !notices().isEmpty(); }, 10000)) << "no client notice recorded";
    const QList<server::ClientNotice> recorded = notices();
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].hostName, DecodeAnsi(GetLocalHostName()));
    EXPECT_EQ(recorded[0].ip, DecodeAnsi(ResolveHostIP(GetLocalHostName())));
    EXPECT_EQ(recorded[0].clientType, QStringLiteral("2"));
}

class HangingProbeTest : public ServerSearchTest {
protected:
    void SetUp() override
    {
        ServerSearchTest::SetUp();
        ASSERT_TRUE(server.start(db(), {}, QStringLiteral("127.0.93.2:0")));
        hanging = std::make_unique<HangingListener>("127.0.93.1", server.port);
        ASSERT_TRUE(hanging->ok());
        settings.port = server.port;
        // Each probe gets 400 ms, keeping the hanging attempt short.
        settings.probeMs = 400;
    }

    test::ServerProcess server{ServerPath};
    std::unique_ptr<HangingListener> hanging;
    SearchSettings settings;
};

TEST_F(HangingProbeTest, AnAttemptStillPendingIsNotCreditedToTheNextComputer)
{
    const QByteArray found
        = SearchServer(socket, timer, cannedBrowser({"127.0.93.1", "127.0.93.2"}), dialogs, nullptr, settings);
    EXPECT_EQ(found, QByteArray("127.0.93.2"));
    EXPECT_EQ(socket.peerAddress().toString(), QStringLiteral("127.0.93.2"));
    EXPECT_EQ(statuses, QStringList({trying("127.0.93.1"), trying("127.0.93.2")}));
    // Exactly one notice: only one connection reached the server.
    EXPECT_TRUE(test::ProcessUntil([&] { return notices().size() == 1; }, 10000));
}

TEST_F(HangingProbeTest, CancelDuringAProbeEndsTheSearchOnceThatProbeIsOver)
{
    // Cancel 100 ms into the first probe, before its 400 ms are up.
    onProbe = [](TfrmCercaServer& form) { QTimer::singleShot(100, &form, [&form] { form.btAnnulla()->click(); }); };
    const QByteArray found
        = SearchServer(socket, timer, cannedBrowser({"127.0.93.1", "127.0.93.2"}), dialogs, nullptr, settings);
    EXPECT_EQ(found, QByteArray());
    // The computer with the server was never tried, and nothing is left
    // trying to connect.
    EXPECT_EQ(statuses, QStringList({trying("127.0.93.1")}));
    // The hanging attempt was aborted, not left in progress.
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(notices().isEmpty());
    EXPECT_EQ(visibleForm<TfrmCercaServer>(), nullptr);
}

TEST_F(HangingProbeTest, CancelDuringAProbeThatConnectsStillReturnsItsComputer)
{
    // Cancel is clicked as the first probe starts, yet that probe goes to the server and connects.
    onProbe = [](TfrmCercaServer& form) { form.btAnnulla()->click(); };
    const QByteArray found
        = SearchServer(socket, timer, cannedBrowser({"127.0.93.2", "127.0.93.1"}), dialogs, nullptr, settings);
    EXPECT_EQ(found, QByteArray("127.0.93.2"));
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    // Only that one probe ran.
    EXPECT_EQ(statuses.size(), 1);
}

// SIGTERM asks the application to quit while a probe waits: event loops no
// longer run from then on, so the probe's timer never fires. The search
// must end there instead of spinning on the dead loop for ever.
TEST_F(HangingProbeTest, TheAgentEndingDuringAProbeEndsTheSearch)
{
    // Quit 50 ms into the first probe, while it waits on the hanging listener.
    onProbe = [](TfrmCercaServer& form) { QTimer::singleShot(50, &form, [] { QCoreApplication::exit(0); }); };
    // A search that hangs never returns to fail an assertion: a watchdog
    // ends the process instead.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Runs on its own thread because the main thread may never come back from SearchServer.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            std::fputs("the search did not end within 10 s of the quit request\n", stderr);
            // _Exit ends the process at once without destructors or atexit handlers, so a hung
            // search cannot hang the whole run.
            std::_Exit(1);
        }
    });
    const QByteArray found = SearchServer(
        socket, timer, cannedBrowser({"127.0.93.1", "127.0.93.1", "127.0.93.2"}), dialogs, nullptr, settings);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so the watchdog's predicate sees it.
        done = true;
    }
    ended.notify_one();
    watchdog.join();
    EXPECT_EQ(found, QByteArray());
    // Only the first probe started: the search ended with it.
    EXPECT_EQ(statuses, QStringList({trying("127.0.93.1")}));
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(connects, 0);
    test::TakeQuitRequest();
}

TEST_F(ServerSearchTest, AnEmptyListEndsAtOnceWithoutProbing)
{
    // No computers: the search returns empty without a single connection attempt.
    const QByteArray found = SearchServer(socket, timer, cannedBrowser({}), dialogs);
    EXPECT_EQ(found, QByteArray());
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
    // The one message is still shown.
    EXPECT_EQ(dialogs.messages.size(), 1);
}

TEST_F(ServerSearchTest, TheScanNoticeIsUpWhileTheNetworkIsScanned)
{
    bool noticeUp = false;
    bool hourglass = false;
    QString noticeText;
    // The fake browser notes on every call whether the scan notice is visible and the wait cursor
    // is set.
    const NetworkBrowser browser(QStringLiteral("/opt/corvessa/corvessa-netview"), [&](const QByteArray& command) {
        if (TfrmEsploraRete* notice = visibleForm<TfrmEsploraRete>()) {
            noticeUp = true;
            noticeText = notice->lbTitolo()->text();
        }
        hourglass = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        // Two domain lines, and every listing names PC1.
        return command.endsWith("/DOMAIN") ? QByteArray("A\r\nB\r\n") : QByteArray("\\\\PC1\r\n");
    });
    // Starts with a stale entry to show the list is replaced, not appended to.
    Names list{"stale"};
    GetServerList(list, browser);
    // PC1 twice, one per domain listing, with the backslashes removed.
    EXPECT_EQ(list, Names({"PC1", "PC1"}));
    EXPECT_TRUE(noticeUp);
    // Translated at creation: the shipped language file, English current.
    EXPECT_EQ(noticeText, QStringLiteral("Scanning the network..."));
    EXPECT_TRUE(hourglass);
    // Afterwards the notice is gone and the cursor restored.
    EXPECT_EQ(visibleForm<TfrmEsploraRete>(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(DiscoveryFormsTest, TheSearchDialogHasItsComponentsAndCancels)
{
    TfrmCercaServer form;
    EXPECT_EQ(form.objectName(), QStringLiteral("TfrmCercaServer"));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Ricerca del server nella rete"));
    EXPECT_EQ(form.lbStato()->objectName(), QStringLiteral("lbStato"));
    EXPECT_EQ(form.lbStato()->text(), QStringLiteral("Ricerca in corso..."));
    EXPECT_EQ(form.pbProgress()->objectName(), QStringLiteral("pbProgress"));
    EXPECT_EQ(form.btAnnulla()->objectName(), QStringLiteral("btAnnulla"));
    EXPECT_EQ(form.btAnnulla()->text(), QStringLiteral("Annulla"));
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMinMaxButtonsHint));

    // Set before show() so the clearing can be seen.
    form.Cancelled = true;
    form.show();
    EXPECT_FALSE(form.Cancelled) << "showing clears it";
    form.btAnnulla()->click();
    EXPECT_TRUE(form.Cancelled);
    form.hide();
    form.show();
    // Showing again clears the flag.
    EXPECT_FALSE(form.Cancelled);
    // Escape asks for the end as the button does, and the dialog stays.
    form.reject();
    // reject() sets Cancelled like the button and leaves the dialog open.
    EXPECT_TRUE(form.Cancelled);
    EXPECT_TRUE(form.isVisible());
}

TEST(DiscoveryFormsTest, TheScanNoticeHasItsTitle)
{
    TfrmEsploraRete notice;
    EXPECT_EQ(notice.objectName(), QStringLiteral("TfrmEsploraRete"));
    EXPECT_EQ(notice.windowTitle(), QStringLiteral("Scansione della rete"));
    EXPECT_EQ(notice.lbTitolo()->objectName(), QStringLiteral("lbTitolo"));
    EXPECT_FALSE(notice.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    notice.show();
    // reject() leaves the scan notice open as well.
    notice.reject();
    EXPECT_TRUE(notice.isVisible());
}

// The helper as shipped next to the agent, with no LAN tools on the path:
// it names this computer, and a server on this computer is found by that
// name.
TEST_F(ServerSearchTest, TheShippedHelperLeadsToAServerOnThisComputer)
{
    QTemporaryDir bin;
    // Links just these tools into a private directory, so the helper's PATH holds nothing else.
    for (const char* tool : {"awk", "tr", "uname", "getent", "timeout", "cat"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(tool));
        ASSERT_FALSE(path.isEmpty()) << tool;
        ASSERT_TRUE(QFile::link(path, bin.filePath(QLatin1String(tool))));
    }
    const QString helper = BrowseHelperPath(QStringLiteral(CORVESSA_BIN_DIR));
    ASSERT_TRUE(QFile::exists(helper));
    // Placed before every command, the assignment sets PATH for that command alone.
    const QByteArray path = "PATH=" + ShellQuote(bin.path().toLocal8Bit()) + ' ';
    const NetworkBrowser browser(helper, [&](const QByteArray& command) { return RunCommandCapture(path + command); });
    Names listed;
    // The helper is expected to name exactly one computer, this one.
    browser.ListDomainComputers(listed);
    ASSERT_EQ(listed.size(), 1);
    const QByteArray address = ResolveHostIP(listed[0]);
    // The rest of the test needs that name to resolve to a loopback address; otherwise it is
    // skipped.
    if (!address.startsWith("127."))
        GTEST_SKIP() << listed[0].toStdString() << " resolves to " << address.toStdString() << ", not loopback";

    test::ServerProcess server(ServerPath);
    // The server listens on exactly the address the name resolves to, on any free port.
    ASSERT_TRUE(server.start(db(), {}, DecodeAnsi(address) + QStringLiteral(":0")));
    SearchSettings settings;
    settings.port = server.port;
    // Found under the name the helper listed, not under its address.
    EXPECT_EQ(SearchServer(socket, timer, browser, dialogs, nullptr, settings), listed[0]);
    EXPECT_TRUE(test::ProcessUntil([&] { return notices().size() == 1; }, 10000));
}

} // namespace
