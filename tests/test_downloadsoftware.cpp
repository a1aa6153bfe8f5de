// The download dialog against a scripted HTTP peer on loopback: success,
// error status, a broken connection, a disk error, Annulla during the
// transfer and a stalled transfer, each with the message the user sees and
// what is left on disk.
#include <csignal>

#include <sys/resource.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "common/folders.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "maintenance/update/gui/downloaddialog.h"
#include "tests/support/eventloop.h"
#include "tests/support/screens.h"
#include "tests/support/scriptedhttp.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Keeps every message in order, so a test can compare the full list with what it expects. It
// answers No to every yes/no question.
class RecordingDialogs final : public UserDialogs {
public:
    QList<QByteArray> messages;
    void showMessage(const QByteArray& text) override
    {
        messages.append(text);
    }
    bool askYesNo(const QByteArray&, Kind) override
    {
        return false;
    }
};

// Builds a reproducible body of the given size. The i/251 term shifts the byte pattern every 251
// bytes, so the content does not repeat every 256 bytes. For example, i = 251 gives (1757 + 1) &
// 0xFF = 222.
QByteArray installer(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class DownloadSoftwareTest : public ::testing::Test {
protected:
    // Each test starts with English texts loaded, a listening peer, and an empty downloads folder
    // in the temporary home. A failed ASSERT here stops the test before it runs.
    void SetUp() override
    {
        // As in the agent, which lives in the tray.
        QApplication::setQuitOnLastWindowClosed(false);
        home.installLanguageFile(test::shippedLanguageFile());
        ASSERT_TRUE(LoadLanguage(LanguageEnglish));
        // This must succeed before makeDialog builds the URL from hostPort.
        ASSERT_TRUE(http.listen());
        target = QDir(home.root()).filePath(QStringLiteral("downloads/CorvessaPrinterMonitor402.exe"));
        QDir().mkpath(QFileInfo(target).absolutePath());
    }

    // The save-path hook records each path it is offered and answers with chosenPath. Tests
    // therefore set chosenPath and inactivityMs before calling run. The endAgent hook only counts
    // its calls.
    std::unique_ptr<TfrmDownloadSoftware> makeDialog()
    {
        DownloadOptions options;
        options.chooseSavePath = [this](QWidget*, const QString& proposed) {
            proposedPaths.append(proposed);
            return chosenPath;
        };
        options.inactivity = std::chrono::milliseconds(inactivityMs);
        options.endAgent = [this] { ++ended; };
        auto dialog = std::make_unique<TfrmDownloadSoftware>(dialogs, std::move(options));
        // A prepare callback passed to run can still replace this URL, because run calls prepare
        // after makeDialog.
        dialog->DownloadUrl = "http://" + http.hostPort() + "/dl/CorvessaPrinterMonitor402.exe";
        return dialog;
    }

    // Offered, shown and run as the start-up offer does.
    void run(const std::function<void(TfrmDownloadSoftware&)>& prepare = {})
    {
        auto dialog = makeDialog();
        // Prepare runs before show and Aggiorna, so any signal connections are in place before the
        // first byte arrives.
        if (prepare)
            prepare(*dialog);
        dialog->show();
        // Centring is measured after show and before the transfer starts.
        centred = test::CentredOnScreen(*dialog);
        // The fields below are read once this returns. Every test checks the outcome right after
        // run, so the download has ended by then.
        dialog->Aggiorna();
        cancelled = dialog->Cancelled;
        visibleAfter = dialog->isVisible();
        transferringAfter = dialog->Transferring();
    }

    // No file of ours in the folder but the ones named.
    QStringList folderEntries() const
    {
        // Hidden files are listed too, so a hidden partial file left behind would also fail the
        // checks.
        return QDir(QFileInfo(target).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Gives the text of a numbered message in the loaded language. Expected messages are built
    // from it, such as saved(65) + ' ' + folder.
    QByteArray saved(int number) const
    {
        return GetLangString(number);
    }

    test::TempHome home;
    test::ScriptedHttpServer http;
    RecordingDialogs dialogs;
    QString target;
    // An empty value stands for the user cancelling the save dialog.
    QString chosenPath = QStringLiteral("unset");
    QStringList proposedPaths;
    // This 30000 ms default is the interval the design test expects from TimerTimeout.
    int inactivityMs = 30000;
    int ended = 0;
    // The run method overwrites this and the three flags below on every call.
    bool cancelled = false;
    bool visibleAfter = true;
    bool centred = false;
    bool transferringAfter = true;
};

// The timer must exist with its interval set but stay inactive until a transfer starts.
TEST_F(DownloadSoftwareTest, TheFormHasItsDesignedComponentsTranslated)
{
    auto dialog = makeDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Software Update"));
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("LabelStato"));
    auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("pbProgress"));
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("btAnnulla"));
    ASSERT_TRUE(label && bar && cancel);
    EXPECT_EQ(label->text(), QStringLiteral("Downloading..."));
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(dialog->size(), QSize(224, 80));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(dialog->TimerTimeout().interval(), 30000);
    EXPECT_FALSE(dialog->TimerTimeout().isActive());
}

TEST_F(DownloadSoftwareTest, SuccessReplacesTheFileMovesTheBarAndEndsTheAgent)
{
    const QByteArray body = installer(200000);
    // The body goes out in several parts with a pause between them, so progress is reported more
    // than once.
    http.answerOk(body, 8, 20);
    // The old file is shorter than the body but must be replaced whole, not appended to. The exact
    // read-back checks that.
    test::writeFile(target, "an older file of the same name");
    chosenPath = target;
    QList<qint64> received;
    int maximum = -1;
    int value = -1;
    QString status;
    run([&](TfrmDownloadSoftware& dialog) {
        auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("pbProgress"));
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("LabelStato"));
        // The lambda samples the bar and label at every progress signal, so the checks below see
        // the values from the last signal.
        QObject::connect(&dialog, &TfrmDownloadSoftware::progressed, &dialog, [&, bar, label](qint64 got, qint64) {
            received.append(got);
            maximum = bar->maximum();
            value = bar->value();
            status = label->text();
        });
    });
    EXPECT_TRUE(centred);

    EXPECT_EQ(test::readFile(target), body);
    EXPECT_EQ(folderEntries(), QStringList{QFileInfo(target).fileName()});
    const QByteArray folder = QFileInfo(target).absolutePath().toUtf8() + '/';
    // Message 65 is followed by the folder path with a trailing slash.
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(65) + ' ' + folder});
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(cancelled);
    EXPECT_FALSE(visibleAfter);
    EXPECT_FALSE(transferringAfter);
    // At least two reports are needed. They must be in ascending order, and the first must fall
    // short of the 200000 bytes, which shows the bar moved during the transfer and not only at its
    // end.
    ASSERT_GE(received.size(), 2) << "the bar moves while the bytes arrive";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_LT(received.front(), body.size());
    EXPECT_EQ(received.back(), body.size());
    EXPECT_EQ(maximum, body.size());
    EXPECT_EQ(value, body.size());
    EXPECT_EQ(status, QStringLiteral("Downloading..."));
    // The request head must carry these exact request-line and header texts.
    EXPECT_TRUE(http.requestHead.startsWith("GET /dl/CorvessaPrinterMonitor402.exe HTTP/1.1\r\n"));
    EXPECT_TRUE(http.requestHead.contains("Accept: text/html, */*\r\n")) << http.requestHead.constData();
    EXPECT_TRUE(http.requestHead.contains("Accept-Encoding: identity\r\n")) << http.requestHead.constData();
    EXPECT_TRUE(http.requestHead.contains("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"))
        << http.requestHead.constData();
}

TEST_F(DownloadSoftwareTest, ProposesTheFileNameOnTheDesktop)
{
    // With an empty chosen path, no request reaches the peer. The save path is therefore asked for
    // before connecting.
    chosenPath.clear(); // the user cancels the save dialog
    run();
    const QString desktop = GetSpecialFolder(FolderDesktop);
    ASSERT_FALSE(desktop.isEmpty());
    EXPECT_TRUE(desktop.startsWith(home.root())) << desktop.toStdString();
    // The proposal is the desktop folder joined with the file name from the URL's last segment.
    EXPECT_EQ(proposedPaths, QStringList{desktop + QStringLiteral("/CorvessaPrinterMonitor402.exe")});
    EXPECT_TRUE(dialogs.messages.isEmpty()) << "a cancelled save dialog says nothing";
    EXPECT_EQ(http.requests, 0);
    EXPECT_EQ(ended, 0);
}

// Every failure leaves no partial file and keeps a file that was there, and
// tells the user with message 67.
TEST_F(DownloadSoftwareTest, FailuresLeaveNothingAndSay67)
{
    using End = test::ScriptedHttpServer::End;
    // The existing field says whether a file already sits at the target before the case runs.
    struct Case {
        const char* name;
        QList<test::ScriptedHttpServer::Step> script;
        End end;
        bool existing;
    };
    const QByteArray page = "<html>404 NOT FOUND</html>";
    // In the broken cases the head promises 100000 bytes. The peer then sends 31000 bytes and
    // closes, or sends 30000 and aborts the connection.
    const Case cases[] = {
        {"error status", {{0, test::ScriptedHttpServer::head(404, page.size(), "text/html") + page}}, End::Close,
            false},
        {"error status over an existing file",
            {{0, test::ScriptedHttpServer::head(500, page.size(), "text/html") + page}}, End::Close, true},
        {"connection broken mid-transfer",
            {{0, test::ScriptedHttpServer::head(200, 100000) + installer(30000)}, {30, installer(1000)}}, End::Close,
            true},
        {"connection reset mid-transfer", {{0, test::ScriptedHttpServer::head(200, 100000) + installer(30000)}},
            End::Abort, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared across loop passes, so each case first clears the file and the
        // messages left by the previous one.
        QFile::remove(target);
        if (c.existing)
            test::writeFile(target, "kept");
        dialogs.messages.clear();
        http.script = c.script;
        http.end = c.end;
        chosenPath = target;
        run();
        EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(67)});
        EXPECT_EQ(ended, 0);
        EXPECT_FALSE(cancelled);
        if (c.existing) {
            EXPECT_EQ(test::readFile(target), QByteArray("kept"));
            EXPECT_EQ(folderEntries(), QStringList{QFileInfo(target).fileName()});
        } else {
            EXPECT_FALSE(QFileInfo::exists(target));
            EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(QLatin1Char(' ')).toStdString();
        }
    }
}

TEST_F(DownloadSoftwareTest, NoServerOrAnUnwritableFolderSays67)
{
    chosenPath = target;
    // Port 1 on loopback is used where nothing is expected to listen, so the connection fails.
    run([](TfrmDownloadSoftware& dialog) { dialog.DownloadUrl = "http://127.0.0.1:1/CorvessaPrinterMonitor402.exe"; });
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(67)});

    dialogs.messages.clear();
    http.answerOk(installer(1000));
    // The folder does not exist, and the dialog must not create it.
    chosenPath = QDir(home.root()).filePath(QStringLiteral("no such folder/CorvessaPrinterMonitor402.exe"));
    run();
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(67)});
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(chosenPath).absolutePath()));

    dialogs.messages.clear();
    chosenPath = target;
    // A file URL must also end in message 67 and leave no target file.
    run([](TfrmDownloadSoftware& dialog) { dialog.DownloadUrl = "file:///etc/hostname"; });
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(67)});
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(ended, 0);
}

// The disk fills up during the transfer: a file size limit makes every write
// past it fail, as a full disk would.
TEST_F(DownloadSoftwareTest, ADiskErrorDuringTheTransferLeavesNothingAndSays67)
{
    const QByteArray body = installer(400000);
    http.answerOk(body, 10, 10);
    test::writeFile(target, "kept");
    chosenPath = target;
    // Writes past 100000 bytes fail, while the body is 400000. SIGXFSZ is ignored so that an
    // over-limit write returns an error instead of ending the test process.
    struct rlimit before = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    run();
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The previous limit is already restored, so the fixture's cleanup and later tests write
    // without it.
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(67)});
    EXPECT_EQ(test::readFile(target), QByteArray("kept"));
    EXPECT_EQ(folderEntries(), QStringList{QFileInfo(target).fileName()});
    EXPECT_EQ(ended, 0);
}

TEST_F(DownloadSoftwareTest, CancelDuringTheTransferDeletesThePartialFileAndSays71Only)
{
    // Part of the file, then the server waits: the transfer is under way.
    http.script = {{0, test::ScriptedHttpServer::head(200, 100000) + installer(20000)}};
    // Keeping the connection open after 20000 of the 100000 bytes leaves the transfer in progress
    // until the click.
    http.end = test::ScriptedHttpServer::End::StayOpen;
    chosenPath = target;
    bool clickedWhileTransferring = false;
    run([&](TfrmDownloadSoftware& dialog) {
        // The click happens only on the first progress signal. It records whether the dialog
        // reported a transfer in progress at that moment.
        QObject::connect(&dialog, &TfrmDownloadSoftware::progressed, &dialog, [&dialog, &clickedWhileTransferring] {
            if (clickedWhileTransferring)
                return;
            clickedWhileTransferring = dialog.Transferring();
            dialog.findChild<QPushButton*>(QStringLiteral("btAnnulla"))->click();
        });
    });
    EXPECT_TRUE(clickedWhileTransferring);
    // Message 71 with a period appended is the only message; no 67 follows the cancel.
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(71) + '.'});
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(visibleAfter);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(folderEntries().isEmpty());
    EXPECT_EQ(ended, 0);
    // The peer must see its connection closed within 5000 ms.
    EXPECT_TRUE(test::ProcessUntil([this] { return http.peerClosed; }, 5000)) << "the connection is broken";
}

TEST_F(DownloadSoftwareTest, AStalledTransferEndsWith70)
{
    using End = test::ScriptedHttpServer::End;
    struct Case {
        const char* name;
        QList<test::ScriptedHttpServer::Step> script;
    };
    // The stall comes after part of the body, before any answer, or after the head alone. The
    // inactivity timer must fire in every case.
    const Case cases[] = {
        {"stalls after some bytes", {{0, test::ScriptedHttpServer::head(200, 100000) + installer(20000)}}},
        {"never answers", {}},
        {"stalls after the head", {{0, test::ScriptedHttpServer::head(200, 100000)}}},
    };
    // A short limit keeps each stalled case brief.
    inactivityMs = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.messages.clear();
        http.script = c.script;
        http.end = End::StayOpen;
        chosenPath = target;
        run();
        EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(70) + '.'});
        EXPECT_TRUE(cancelled);
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_TRUE(folderEntries().isEmpty());
        EXPECT_EQ(ended, 0);
        EXPECT_FALSE(transferringAfter);
    }
}

// Closed by its frame the dialog cannot be cancelled any more: a stall must
// still end the transfer, or the start of the agent would wait for ever.
TEST_F(DownloadSoftwareTest, AStallAfterTheFrameWasClosedStillEnds)
{
    http.script = {{0, test::ScriptedHttpServer::head(200, 100000) + installer(20000)}};
    http.end = test::ScriptedHttpServer::End::StayOpen;
    inactivityMs = 300;
    chosenPath = target;
    run([](TfrmDownloadSoftware& dialog) {
        // The frame is closed on every progress signal. Only the inactivity limit can still end
        // the transfer.
        QObject::connect(&dialog, &TfrmDownloadSoftware::progressed, &dialog, [&dialog] { dialog.close(); });
    });
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(70) + '.'});
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(ended, 0);
}

TEST_F(DownloadSoftwareTest, ProgressKeepsASlowTransferAlive)
{
    // Chunks 150 ms apart under a 400 ms inactivity limit: 1.2 s in all,
    // far beyond the limit, yet never silent for that long.
    inactivityMs = 400;
    const QByteArray body = installer(40000);
    // Eight parts 150 ms apart make up the 1.2 s transfer.
    http.answerOk(body, 8, 150);
    chosenPath = target;
    run();
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{saved(65) + ' ' + QFileInfo(target).absolutePath().toUtf8() + '/'});
    EXPECT_EQ(test::readFile(target), body);
    EXPECT_EQ(ended, 1);
}

TEST_F(DownloadSoftwareTest, ClosingTheFrameHidesButTheTransferGoesOn)
{
    const QByteArray body = installer(50000);
    http.answerOk(body, 5, 30);
    chosenPath = target;
    bool closed = false;
    run([&](TfrmDownloadSoftware& dialog) {
        // The frame is closed once, on the first progress signal. The rest of the body must still
        // arrive and be saved.
        QObject::connect(&dialog, &TfrmDownloadSoftware::progressed, &dialog, [&dialog, &closed] {
            if (!closed) {
                closed = true;
                dialog.close();
            }
        });
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(test::readFile(target), body);
    EXPECT_EQ(ended, 1);
    // Closing the frame does not count as a cancel.
    EXPECT_FALSE(cancelled);
}

} // namespace
