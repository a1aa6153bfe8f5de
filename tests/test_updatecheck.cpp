// The update service's client: its address, the request it sends, how it
// reads replies, the version comparison and the check as a whole against a
// scripted HTTP peer on loopback.
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "maintenance/update/updatecheck.h"
#include "tests/support/scriptedhttp.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Stands in for UserDialogs without any user: every shown message is kept in order and every
// yes/no question is counted and answered no, so a test can compare exactly what the check
// displayed.
class RecordingDialogs final : public UserDialogs {
public:
    // Tests compare the whole list, so a duplicate or an extra message fails them, e.g. anything
    // other than a single GetLangString(437).
    QList<QByteArray> messages;
    int questions = 0;
    void showMessage(const QByteArray& text) override
    {
        messages.append(text);
    }
    bool askYesNo(const QByteArray&, Kind) override
    {
        ++questions;
        return false;
    }
};

// Wraps a body in a SOAP 1.1 envelope; the xsi prefix is declared so that a body can use xsi:nil,
// as the nil case below does.
QByteArray envelope(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>"
        + body + "</soap:Body></soap:Envelope>";
}

// Builds a service reply with the result before the address, both in the tempuri default
// namespace; the values are pasted in unescaped, so "&a;" reaches the parser as an entity
// reference.
QByteArray response(const QByteArray& result, const QByteArray& address)
{
    return envelope("<UrlUpdateFileResponse xmlns=\"http://tempuri.org/\"><UrlUpdateFileResult>" + result
        + "</UrlUpdateFileResult><urlUpdateFilename>" + address + "</urlUpdateFilename></UrlUpdateFileResponse>");
}

// The head carries body.size() as the length, so the peer sends the whole reply; a shorter
// declared length or a cut body needs head() called directly.
QByteArray httpReply(int status, const QByteArray& body)
{
    return test::ScriptedHttpServer::head(status, body.size(), "text/xml; charset=utf-8") + body;
}

// Accepted hosts come back with the port written out, 80 when none is given, surrounding spaces
// trimmed, and IPv6 in brackets; anything with an empty, zero, signed, non-digit or above-65535
// port, inner spaces, a user part, a path, a scheme, or bad brackets yields no URL.
TEST(UsersServicesUrlTest, HostOrHostAndPort)
{
    struct Case {
        const char* host;
        const char* url; // "" when refused
    };
    const Case cases[] = {
        {"updates.example.org", "http://updates.example.org:80/UsersServices/UsersServices.asmx"},
        {"127.0.0.1:8093", "http://127.0.0.1:8093/UsersServices/UsersServices.asmx"},
        {"[::1]:81", "http://[::1]:81/UsersServices/UsersServices.asmx"},
        {"[::1]", "http://[::1]:80/UsersServices/UsersServices.asmx"},
        {" maker_host ", "http://maker_host:80/UsersServices/UsersServices.asmx"},
        {"", ""},
        {"host:", ""},
        {"host:0", ""},
        {"host:65536", ""},
        {"host:8o", ""},
        {"host:+80", ""},
        {"ho st", ""},
        {"user@host", ""},
        {"host/path", ""},
        {"http://host", ""},
        {"[::1", ""},
        {"[nothing]:80", ""},
        {"[::1]x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const auto url = UsersServicesUrl(c.host);
        // An empty expected text, tested by its first character being 0, means the host must be
        // refused.
        if (*c.url == 0) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            // Comparing the whole string also checks that the default port is spelled out, e.g.
            // "updates.example.org" becomes "...:80/UsersServices/...".
            EXPECT_EQ(url->toString(), QLatin1String(c.url));
        }
    }
}

TEST(UrlUpdateFileRequestTest, DocumentLiteralFieldsInOrder)
{
    // The check run with version 401 sends exactly this body built with 4, as CheckReplyTest
    // compares.
    const QByteArray body = UrlUpdateFileRequest("CorvessaPrinterMonitor", 4);
    QXmlStreamReader xml(body);
    QStringList path;
    QList<QPair<QString, QString>> fields;
    // Envelope, Body, the operation, then its fields.
    while (path.size() < 3 && xml.readNextStartElement())
        path.append(xml.namespaceUri().toString() + QLatin1Char('|') + xml.name().toString());
    // Each remaining start element is one field; readElementText consumes up to its end tag, so
    // the loop moves from sibling to sibling and stops at the end of the operation.
    while (xml.readNextStartElement()) {
        EXPECT_EQ(xml.namespaceUri(), QStringLiteral("http://tempuri.org/"));
        fields.append({xml.name().toString(), xml.readElementText()});
    }
    // Parse errors are asserted before the path, so a malformed body reports the reader's message
    // rather than a short path.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    ASSERT_GE(path.size(), 3);
    EXPECT_EQ(path[0], QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/|Envelope"));
    EXPECT_EQ(path[1], QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/|Body"));
    EXPECT_EQ(path[2], QStringLiteral("http://tempuri.org/|UrlUpdateFile"));
    // The address field is sent empty; a null QString compares equal to the empty text
    // readElementText returns.
    const QList<QPair<QString, QString>> expected
        = {{QStringLiteral("nomeProgramma"), QStringLiteral("CorvessaPrinterMonitor")},
            {QStringLiteral("versione"), QStringLiteral("4")}, {QStringLiteral("urlUpdateFilename"), QString()}};
    EXPECT_EQ(fields, expected);
    // The request's declaration is checked literally with "UTF-8" in upper case, unlike the
    // lower-case declaration the helpers put on replies.
    EXPECT_TRUE(body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << body.left(60).constData();
}

// Accepted replies give the result and the address, treat nil or absent values as empty, skip a
// header and any prefixes, and turn UTF-8 text into Windows-1252 bytes (c3 a8 becomes e8). Faults,
// a foreign namespace, a missing body, truncation, trailing content, child elements in a value, a
// DOCTYPE and empty input are refused.
TEST(ParseUrlUpdateFileReplyTest, Cases)
{
    struct Case {
        const char* name;
        QByteArray xml;
        bool ok;
        QByteArray result;
        QByteArray address;
    };
    const Case cases[] = {
        {"address", response("", "http://h/setup402.exe"), true, "", "http://h/setup402.exe"},
        {"message", response("Servizio sospeso", "http://h/x.exe"), true, "Servizio sospeso", "http://h/x.exe"},
        {"nil and absent values are empty",
            envelope("<UrlUpdateFileResponse xmlns=\"http://tempuri.org/\"><UrlUpdateFileResult xsi:nil=\"true\"/>"
                     "</UrlUpdateFileResponse>"),
            true, "", ""},
        {"a header is ignored",
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header><x/></s:Header><s:Body>"
            "<r:UrlUpdateFileResponse xmlns:r=\"http://tempuri.org/\"><r:urlUpdateFilename>http://h/a402.exe"
            "</r:urlUpdateFilename></r:UrlUpdateFileResponse></s:Body></s:Envelope>",
            true, "", "http://h/a402.exe"},
        {"non-ASCII message in Windows-1252", response("Non c\xC3\xA8", ""), true, "Non c\xE8", ""},
        {"fault",
            envelope("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>boom</faultstring></soap:Fault>"),
            false, "", ""},
        {"response in another namespace",
            envelope("<UrlUpdateFileResponse xmlns=\"http://example.org/\"><UrlUpdateFileResult/>"
                     "</UrlUpdateFileResponse>"),
            false, "", ""},
        {"no body", "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", false, "", ""},
        {"not an envelope", "<html><body>It works</body></html>", false, "", ""},
        {"cut short", response("", "http://h/setup402.exe").left(150), false, "", ""},
        {"garbage after the envelope", response("", "") + "<more/>", false, "", ""},
        {"nested element in a value",
            envelope("<UrlUpdateFileResponse xmlns=\"http://tempuri.org/\"><UrlUpdateFileResult><b>x</b>"
                     "</UrlUpdateFileResult></UrlUpdateFileResponse>"),
            false, "", ""},
        {"document type", "<!DOCTYPE x [<!ENTITY a \"aaaaaaaa\">]>" + response("&a;", ""), false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const auto reply = ParseUrlUpdateFileReply(c.xml, &error);
        // On a mismatch the parser's error text is printed to show why the reply was taken or
        // refused.
        ASSERT_EQ(reply.has_value(), c.ok) << error.toStdString();
        if (reply) {
            EXPECT_EQ(reply->result, c.result);
            EXPECT_EQ(reply->urlUpdateFilename, c.address);
        } else {
            // Every refusal must also leave a non-empty error message.
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

// Worked cases: version 401 reads as "4.01" and setup410 as "4.10", and byte '1' beats '0', so it
// is newer; against 410, setup402 gives "4.02" < "4.10", so it is not; an empty name is never
// newer.
TEST(IsNewerVersionTest, ByteStringComparisonOfTheDisplayTexts)
{
    struct Case {
        int version;
        const char* name;
        bool newer;
    };
    const Case cases[] = {
        {401, "CorvessaPrinterMonitor402.exe", true}, {401, "setup410.exe", true},
        {401, "setup400.exe", false}, // 4.0 is a prefix of 4.01
        {401, "setup500.exe", true}, {401, "setup401.exe", false}, {401, "setup399.exe", false}, {401, "", false},
        {410, "setup402.exe", false}, {401, "setup1000.exe", false}, // 0.00: the three characters before the dot
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsNewerVersion(c.version, c.name), c.newer);
    }
}

// Each test gets the English message table, so GetLangString texts exist, and a scripted peer
// listening on loopback that updateHost points to.
class CheckForUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.installLanguageFile(test::shippedLanguageFile());
        ASSERT_TRUE(LoadLanguage(LanguageEnglish));
        ASSERT_TRUE(http.listen());
        options.updateHost = http.hostPort();
        options.dialogs = &dialogs;
        options.timeout = std::chrono::milliseconds(2000);
        // Each busy notification is recorded in order; a full request must produce exactly true
        // then false.
        options.busy = [this](bool busy) { busyCalls.append(busy); };
    }
    // Runs the whole check as the program at version 401 by default; newer and address are outputs
    // that every case inspects.
    bool check(bool silent, int version = 401)
    {
        return CheckForUpdate(options, silent, "CorvessaPrinterMonitor", version, newer, address);
    }

    test::TempHome home;
    test::ScriptedHttpServer http;
    RecordingDialogs dialogs;
    UpdateCheckOptions options;
    QList<bool> busyCalls;
    // Both start with values no check should leave behind, so the tests see that each path
    // overwrites them: failures must give false and an empty address.
    bool newer = true;
    QByteArray address = "stale";
};

// One answer of the service and what the check makes of it. Every case
// sends the same request and shows the busy state around it.
struct ReplyCase {
    const char* name;
    QByteArray result; // the service's message
    QByteArray address; // the installer it names
    bool silent;
    // What CheckForUpdate returns.
    bool succeeds;
    bool newer;
    // The address after the check: the named installer even when it is not offered, empty when a
    // service message ends the check.
    QByteArray keptAddress;
    // Messages the dialogs showed; a service message appears verbatim.
    QList<QByteArray> shown;
};

class CheckReplyTest : public CheckForUpdateTest, public ::testing::WithParamInterface<ReplyCase> { };

TEST_P(CheckReplyTest, SendsTheProgramAndTheWholeVersionAndReadsTheReply)
{
    const ReplyCase& c = GetParam();
    // A single scripted step whose data is the complete HTTP reply, head and body.
    http.script = {{0, httpReply(200, response(c.result, c.address))}};
    EXPECT_EQ(check(c.silent), c.succeeds);
    EXPECT_EQ(newer, c.newer);
    EXPECT_EQ(address, c.keptAddress);
    EXPECT_EQ(dialogs.messages, c.shown);
    // The busy state is switched on and off exactly once around the request, even when a service
    // message ends the check.
    EXPECT_EQ(busyCalls, (QList<bool>{true, false}));

    // Exactly one request reached the peer, and its head and body were captured for the checks
    // below.
    ASSERT_EQ(http.requests, 1);
    const QByteArray head = http.requestHead;
    EXPECT_TRUE(head.startsWith("POST /UsersServices/UsersServices.asmx HTTP/1.1\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("SOAPAction: \"http://tempuri.org/UrlUpdateFile\"\r\n")) << head.constData();
    // The head is lowered so the header name matches in any case; the value must still be exactly
    // text/xml; charset=utf-8.
    EXPECT_TRUE(head.toLower().contains("content-type: text/xml; charset=utf-8\r\n")) << head.constData();
    // Version 401 goes out as 4 in the request body.
    EXPECT_EQ(http.requestBody, UrlUpdateFileRequest("CorvessaPrinterMonitor", 4));
}

// The agent is version 4.01.
INSTANTIATE_TEST_SUITE_P(Replies, CheckReplyTest,
    ::testing::Values(ReplyCase{"a newer installer", "", "http://127.0.0.1:1/dl/CorvessaPrinterMonitor402.exe", true,
                          true, true, "http://127.0.0.1:1/dl/CorvessaPrinterMonitor402.exe", {}},
        ReplyCase{"no address: nothing newer", "", "", false, true, false, "", {}},
        ReplyCase{"an older installer", "", "http://h/CorvessaPrinterMonitor400.exe", true, true, false,
            "http://h/CorvessaPrinterMonitor400.exe", {}},
        // Only an address the agent can fetch is offered.
        ReplyCase{"a file address", "", "file:///etc/CorvessaPrinterMonitor402.exe", true, true, false,
            "file:///etc/CorvessaPrinterMonitor402.exe", {}},
        ReplyCase{"an ftp address", "", "ftp://h/CorvessaPrinterMonitor402.exe", true, true, false,
            "ftp://h/CorvessaPrinterMonitor402.exe", {}},
        ReplyCase{"a bare file name", "", "CorvessaPrinterMonitor402.exe", true, true, false,
            "CorvessaPrinterMonitor402.exe", {}},
        // A message of the service ends the check; it is shown unless silent.
        ReplyCase{"a service message, silent", "Servizio in manutenzione", "http://h/CorvessaPrinterMonitor402.exe",
            true, false, false, "", {}},
        ReplyCase{"a service message, shown", "Servizio in manutenzione", "http://h/CorvessaPrinterMonitor402.exe",
            false, false, false, "", {"Servizio in manutenzione"}}),
    test::caseName<ReplyCase>);

// Faults with any status, error statuses even with a good body, malformed or cut replies, replies
// beyond MaxServiceReplyBytes, silence past the timeout and redirects all make the check fail.
// Silently, it clears newer and address and shows nothing; otherwise it shows message 437 alone.
TEST_F(CheckForUpdateTest, FailuresAreSilentOrMessage437)
{
    struct Case {
        const char* name;
        QList<test::ScriptedHttpServer::Step> script;
        test::ScriptedHttpServer::End end;
    };
    const QByteArray fault
        = envelope("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>down</faultstring></soap:Fault>");
    // Ten bytes beyond the reply limit.
    const QByteArray huge(MaxServiceReplyBytes + 10, 'x');
    const Case cases[] = {
        {"fault with status 500", {{0, httpReply(500, fault)}}, test::ScriptedHttpServer::End::Close},
        {"fault with status 200", {{0, httpReply(200, fault)}}, test::ScriptedHttpServer::End::Close},
        {"error status with a good body", {{0, httpReply(503, response("", "http://h/a402.exe"))}},
            test::ScriptedHttpServer::End::Close},
        {"malformed reply", {{0, httpReply(200, "<soap:Envelope")}}, test::ScriptedHttpServer::End::Close},
        {"connection closed early", {{0, test::ScriptedHttpServer::head(200, 500) + "<soap"}},
            test::ScriptedHttpServer::End::Close},
        {"oversized reply", {{0, httpReply(200, huge)}}, test::ScriptedHttpServer::End::Close},
        {"no answer within the time limit", {}, test::ScriptedHttpServer::End::StayOpen},
        {"redirect", {{0, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"}},
            test::ScriptedHttpServer::End::Close},
    };
    // Shortens the wait so that the case where the peer never answers ends quickly; that case runs
    // twice.
    options.timeout = std::chrono::milliseconds(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.script = c.script;
        http.end = c.end;
        // The fixture is shared by all cases, so outputs and recorded messages are reset each
        // round.
        dialogs.messages.clear();
        newer = true;
        address = "stale";
        EXPECT_FALSE(check(true));
        EXPECT_FALSE(newer);
        EXPECT_TRUE(address.isEmpty());
        EXPECT_TRUE(dialogs.messages.isEmpty());
        // The same failure without silence must produce exactly one message, 437.
        EXPECT_FALSE(check(false));
        EXPECT_EQ(dialogs.messages, QList<QByteArray>{GetLangString(437)});
    }
}

// Port 1 on loopback has no listener, a host with a space is refused by UsersServicesUrl, and an
// empty host is refused too; each case fails with message 437.
TEST_F(CheckForUpdateTest, NoServiceAtTheAddressOrNoUsableHost)
{
    // A good reply is scripted so that any request reaching the peer would succeed; the final
    // count of zero proves none did.
    http.script = {{0, httpReply(200, response("", "http://h/a402.exe"))}};
    for (const QByteArray& host : {QByteArray("127.0.0.1:1"), QByteArray("bad host"), QByteArray()}) {
        SCOPED_TRACE(host.constData());
        options.updateHost = host;
        dialogs.messages.clear();
        EXPECT_FALSE(check(false));
        EXPECT_FALSE(newer);
        EXPECT_EQ(dialogs.messages, QList<QByteArray>{GetLangString(437)});
    }
    EXPECT_EQ(http.requests, 0);
}

} // namespace
