// The start-up offer of a new version, through the main window's creation:
// against the reference server's HTTP side for the real offer and download,
// and a scripted service for what the reference server never says.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "maintenance/update/updatecheck.h"
#include "server/httpserver.h"
#include "server/updateservice.h"
#include "tests/support/scriptedhttp.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Records every question and message in order, plus the override cursor shape at each question,
// and answers every question with answer.
class RecordingDialogs final : public UserDialogs {
public:
    QList<QByteArray> questions;
    QList<QByteArray> messages;
    // The cursor shape at each question; -1: the default (no override).
    QList<int> cursorsAsked;
    bool answer = false;
    void showMessage(const QByteArray& text) override
    {
        messages.append(text);
    }
    bool askYesNo(const QByteArray& text, Kind) override
    {
        questions.append(text);
        // overrideCursor gives null when no override is set; that is recorded as -1.
        const QCursor* cursor = QApplication::overrideCursor();
        cursorsAsked.append(cursor ? int(cursor->shape()) : -1);
        return answer;
    }
};

// Host facts fixed for the test: a constant name, empty lookups, and a connection flag; with
// connected false, no request reaches the service.
class FakeHostInfo final : public HostInfoSource {
public:
    bool connected = true;
    QByteArray computerName() const override
    {
        return "PC1";
    }
    bool isInternetConnected() const override
    {
        return connected;
    }
    QByteArray lookupIPv4(const QByteArray&) const override
    {
        return {};
    }
    QByteArray reverseLookupIPv4(const QByteArray&) const override
    {
        return {};
    }
};

// Runs the reference HTTP server with its update service, which serves installers from updates;
// each served request is recorded as "METHOD target" together with the override cursor at that
// moment.
class UpdateOfferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.installLanguageFile(test::shippedLanguageFile());
        updates = QDir(home.root()).filePath(QStringLiteral("updates"));
        downloads = QDir(home.root()).filePath(QStringLiteral("downloads"));
        QDir().mkpath(updates);
        QDir().mkpath(downloads);
        // Listening on port 0 takes any free port; serviceHost reads the actual one back.
        service = std::make_unique<server::HttpServer>(server::HttpOptions{});
        server::InstallUpdateService(*service, updates);
        ASSERT_TRUE(service->listen(QHostAddress::LocalHost, 0));
        // The server itself is the context object, so the recording lambda cannot outlive the
        // server.
        QObject::connect(service.get(), &server::HttpServer::requestServed, service.get(),
            [this](const QString& method, const QString& target, int) {
                served.append(method + QLatin1Char(' ') + target);
                const QCursor* cursor = QApplication::overrideCursor();
                cursorsServed.append(cursor ? int(cursor->shape()) : -1);
            });
    }

    // The agent's ini file under the temporary home's config folder, rewritten by configure.
    QString iniPath() const
    {
        return home.config()
            + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini");
    }
    // Writes a minimal ini with CRLF lines; an empty UpdateHost leaves the agent without an update
    // host, so no request is made.
    void configure(const QByteArray& updateHost) const
    {
        test::writeFile(iniPath(),
            "[Misc]\r\nServer=\r\nAutoRun=0\r\nLanguage=eng\r\n[Maker]\r\nUpdateHost=" + updateHost + "\r\n");
    }
    QByteArray serviceHost() const
    {
        return "127.0.0.1:" + QByteArray::number(service->serverPort());
    }
    // The save dialog is replaced: the proposed path is recorded and its file name is saved into
    // downloads; ending the agent only counts calls.
    UpdateEnvironment environment()
    {
        UpdateEnvironment env;
        env.hostInfo = &hostInfo;
        env.checkTimeout = std::chrono::milliseconds(3000);
        env.download.chooseSavePath = [this](QWidget*, const QString& proposed) {
            proposedPaths.append(proposed);
            return QDir(downloads).filePath(QFileInfo(proposed).fileName());
        };
        env.download.endAgent = [this] { ++ended; };
        return env;
    }
    // The main window as the agent creates it; its creation runs the offer.
    bool createWindow()
    {
        // The window lives only inside this call; the caption is copied before it is destroyed.
        AgentConfig config;
        const TimeFormats formats;
        TfrmPrinterMonitor window(config, formats, dialogs, nullptr, environment());
        caption = window.windowTitle();
        return window.UpdateEndsAgent();
    }
    // Message 63, the version and message 64 joined by spaces, e.g. "A new version is available:
    // 4.02 Do you want to download it now?".
    QByteArray question(const QByteArray& version) const
    {
        return GetLangString(63) + ' ' + version + ' ' + GetLangString(64);
    }

    test::TempHome home;
    QString updates;
    QString downloads;
    std::unique_ptr<server::HttpServer> service;
    QStringList served;
    QList<int> cursorsServed;
    FakeHostInfo hostInfo;
    RecordingDialogs dialogs;
    QStringList proposedPaths;
    QString caption;
    int ended = 0;
};

TEST_F(UpdateOfferTest, ANewerInstallerIsOfferedAndDownloadedAndTheAgentEnds)
{
    // The downloaded file is compared byte for byte with this content.
    const QByteArray installer(500000, 'n');
    test::writeFile(QDir(updates).filePath(QStringLiteral("CorvessaPrinterMonitor401.exe")), "same");
    test::writeFile(QDir(updates).filePath(QStringLiteral("CorvessaPrinterMonitor402.exe")), installer);
    configure(serviceHost());
    dialogs.answer = true;

    // With 401 and 402 on offer, the service names 402; after the yes, the installer is saved and
    // the agent is ended once.
    EXPECT_TRUE(createWindow());
    EXPECT_EQ(caption, QStringLiteral("Corvessa Printer Monitor 4.01")) << "the caption is set before the offer";
    EXPECT_EQ(dialogs.questions, QList<QByteArray>{question("4.02")});
    EXPECT_EQ(
        dialogs.questions.front(), QByteArray("A new version is available: 4.02 Do you want to download it now?"));
    const QString saved = QDir(downloads).filePath(QStringLiteral("CorvessaPrinterMonitor402.exe"));
    EXPECT_EQ(test::readFile(saved), installer);
    // Message 65 followed by the downloads folder with a trailing slash.
    EXPECT_EQ(dialogs.messages, QList<QByteArray>{GetLangString(65) + ' ' + downloads.toUtf8() + '/'});
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(served,
        (QStringList{QStringLiteral("POST /UsersServices/UsersServices.asmx"),
            QStringLiteral("GET /updates/CorvessaPrinterMonitor402.exe")}));
    ASSERT_EQ(proposedPaths.size(), 1);
    EXPECT_TRUE(proposedPaths.front().endsWith(QStringLiteral("/CorvessaPrinterMonitor402.exe")));
}

// Once the update ends the agent, StartUp returns false without calling the exchange, no engine is
// created and no further dialog appears.
TEST_F(UpdateOfferTest, TheAgentEndsBeforeContactingItsServer)
{
    test::writeFile(QDir(updates).filePath(QStringLiteral("CorvessaPrinterMonitor402.exe")), "new");
    configure(serviceHost());
    dialogs.answer = true;
    AgentConfig config;
    const TimeFormats formats;
    TfrmPrinterMonitor window(config, formats, dialogs, nullptr, environment());
    ASSERT_TRUE(window.UpdateEndsAgent());
    // Dialogs from the offer are counted here so that only later ones are compared.
    const qsizetype before = dialogs.messages.size() + dialogs.questions.size();
    // A server that would answer: only the update stops the start.
    EngineServices services;
    bool asked = false;
    // An exchange that would answer OK at once; asked staying false shows it was never called.
    services.exchange = [&asked](const QByteArray&, const QByteArray&, QObject*, const ReplyHandler& done) {
        asked = true;
        done(EngineServices::Reply{"Esito=OK", false});
    };
    EXPECT_FALSE(window.StartUp(std::move(services)));
    EXPECT_FALSE(asked);
    EXPECT_EQ(window.Engine(), nullptr);
    EXPECT_EQ(dialogs.messages.size() + dialogs.questions.size(), before) << "no server search, no notice";
}

// Answering no downloads nothing and keeps the agent running; the cursor is the wait cursor while
// the service answers, none at the question, and none afterwards.
TEST_F(UpdateOfferTest, NoIsNothingMore)
{
    test::writeFile(QDir(updates).filePath(QStringLiteral("CorvessaPrinterMonitor410.exe")), "new");
    configure(serviceHost());
    dialogs.answer = false;
    // The hourglass while the service is asked; afterwards the default
    // cursor, not the one shown before the check.
    QApplication::setOverrideCursor(Qt::CrossCursor);
    EXPECT_FALSE(createWindow());
    // One entry: the single POST was served while the wait cursor was set.
    EXPECT_EQ(cursorsServed, QList<int>{int(Qt::WaitCursor)});
    EXPECT_EQ(dialogs.cursorsAsked, QList<int>{-1});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(dialogs.questions, QList<QByteArray>{question("4.10")});
    EXPECT_TRUE(dialogs.messages.isEmpty());
    EXPECT_TRUE(proposedPaths.isEmpty());
    EXPECT_EQ(served, QStringList{QStringLiteral("POST /UsersServices/UsersServices.asmx")});
    EXPECT_EQ(ended, 0);
}

// Same or older installers, an empty address, no configured host and no connection each give no
// question and no message; only the first three reach the service, and the caption is set in every
// case.
TEST_F(UpdateOfferTest, NothingIsOfferedWithoutANewerVersionOrAWayToAsk)
{
    struct Case {
        const char* name;
        QStringList files;
        bool configured;
        bool connected;
        int requests;
    };
    const Case cases[] = {
        {"same version", {QStringLiteral("CorvessaPrinterMonitor401.exe")}, true, true, 1},
        {"older version (4.0 sorts first)", {QStringLiteral("CorvessaPrinterMonitor400.exe")}, true, true, 1},
        {"no installer: empty address", {}, true, true, 1},
        {"no update host configured", {QStringLiteral("CorvessaPrinterMonitor402.exe")}, false, true, 0},
        {"no connection reported", {QStringLiteral("CorvessaPrinterMonitor402.exe")}, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The updates folder is rebuilt so each case serves only its own files.
        QDir(updates).removeRecursively();
        QDir().mkpath(updates);
        for (const QString& file : c.files)
            test::writeFile(QDir(updates).filePath(file), "x");
        configure(c.configured ? serviceHost() : QByteArray());
        hostInfo.connected = c.connected;
        served.clear();
        dialogs.answer = true;
        EXPECT_FALSE(createWindow());
        EXPECT_TRUE(dialogs.questions.isEmpty());
        EXPECT_TRUE(dialogs.messages.isEmpty());
        EXPECT_EQ(served.size(), c.requests);
        EXPECT_EQ(caption, QStringLiteral("Corvessa Printer Monitor 4.01"));
    }
}

TEST_F(UpdateOfferTest, AtStartUpTheServiceIsNeverHeardFrom)
{
    // A service message, a fault and no service at all: the start goes on silently.
    test::ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.listen());
    const QByteArray message
        = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
          "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><UrlUpdateFileResponse "
          "xmlns=\"http://tempuri.org/\"><UrlUpdateFileResult>Licenza scaduta</UrlUpdateFileResult>"
          "<urlUpdateFilename>http://127.0.0.1:1/CorvessaPrinterMonitor402.exe</urlUpdateFilename>"
          "</UrlUpdateFileResponse></soap:Body></soap:Envelope>";
    const QByteArray fault = "<?xml version=\"1.0\"?><soap:Envelope "
                             "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
                             "<faultcode>soap:Server</faultcode><faultstring>x</faultstring></soap:Fault>"
                             "</soap:Body></soap:Envelope>";
    struct Case {
        const char* name;
        QByteArray reply;
        QByteArray host;
    };
    const Case cases[] = {
        {"service message", test::ScriptedHttpServer::head(200, message.size(), "text/xml") + message,
            scripted.hostPort()},
        {"fault", test::ScriptedHttpServer::head(500, fault.size(), "text/xml") + fault, scripted.hostPort()},
        {"nobody listening", {}, "127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted.script = {{0, c.reply}};
        // The scripted server is shared across cases, so its request count is read before each
        // one.
        const int before = scripted.requests;
        configure(c.host);
        dialogs.answer = true;
        EXPECT_FALSE(createWindow());
        EXPECT_TRUE(dialogs.questions.isEmpty());
        EXPECT_TRUE(dialogs.messages.isEmpty());
        // The port-1 case has no reply scripted and never reaches the scripted server, so the
        // request count is checked only for the other two cases.
        if (!c.reply.isEmpty()) {
            EXPECT_EQ(scripted.requests, before + 1) << "the service was asked";
        }
    }
}

} // namespace
