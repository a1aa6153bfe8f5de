// The administrators' console over HTTP: nothing answers without a session,
// forged forms are refused, failed sign-ins slow down, every page and data
// endpoint answers on both stores, bad requests get clear answers, the live
// stream carries new reports, and HTTPS sets secure cookies.
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/accounting/departments.h"
#include "server/audit/auditlog.h"
#include "server/console/consoledata.h"
#include "server/console/consoleservice.h"
#include "server/console/livefeed.h"
#include "server/console/sessions.h"
#include "server/console/storepool.h"
#include "server/csvexport.h"
#include "server/database.h"
#include "server/httpserver.h"
#include "server/passwords.h"
#include "tests/support/consolefixture.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace std::chrono_literals;
using Status = Storage::Status;

using namespace corvessa::test;

// Parameterised by store kind through ConsoleFixture, which provides start, get, signIn, signedIn,
// port, clock and db. Tests add data to db before start where they need it.
class ConsoleTest : public ConsoleFixture { };

TEST_P(ConsoleTest, NothingAnswersWithoutASession)
{
    start();
    // A 43-character token, the length SessionStore gives, that belongs to no session. It must be
    // treated exactly like having no cookie at all.
    const Browser forged{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}};
    for (const HttpHeaders& who : {HttpHeaders{}, forged.headers()}) {
        for (const char* page : {"/console/overview", "/console/reports", "/console/people", "/console/agents"}) {
            SCOPED_TRACE(page);
            const Reply reply = get(page, who);
            // Pages redirect to sign-in with 303 and carry no CSRF token. Data endpoints answer
            // 401 with JSON instead of a redirect.
            EXPECT_EQ(reply.status, 303);
            EXPECT_EQ(reply.header("location"), "/console/signin");
            EXPECT_FALSE(reply.body.contains("csrf-token"));
        }
        for (const char* data : {"/console/api/session", "/console/api/overview", "/console/api/reports",
                 "/console/api/reports.csv", "/console/api/people", "/console/api/agents", "/console/api/live"}) {
            SCOPED_TRACE(data);
            const Reply reply = get(data, who);
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(reply.header("content-type"), "application/json");
        }
        // A write without a session is refused, and the people list stays empty below.
        const Reply added
            = Request(port, "POST", "/console/api/people", who, R"({"host":"PC-X","name":"Eve","lastName":""})");
        EXPECT_EQ(added.status, 401);
    }
    QList<Person> people;
    ASSERT_EQ(db->people(people), Status::Ok);
    EXPECT_TRUE(people.isEmpty());
    // The sign-in page and the assets answer to anyone.
    EXPECT_EQ(get("/console/signin").status, 200);
    const Reply script = get("/console/assets/console.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/console/assets/chart.min.js").status, 200);
    EXPECT_EQ(get("/").header("location"), "/console/");
    EXPECT_EQ(get("/favicon.ico").status, 404);
}

// A wrong password and an unknown account get the same redirect, so the answer does not show
// whether the account exists.
TEST_P(ConsoleTest, SignInGivesAStrictCookieAndSignOutEndsTheSession)
{
    start();
    const Reply wrong = signIn(QStringLiteral("admin"), QStringLiteral("wrong password"));
    EXPECT_EQ(wrong.header("location"), "/console/signin?error=credentials");
    EXPECT_FALSE(wrong.cookie("corvessa_session").has_value());
    const Reply unknown = signIn(QStringLiteral("nobody"), AdminPassword);
    EXPECT_EQ(unknown.header("location"), "/console/signin?error=credentials");

    // The account name matches regardless of case: "ADMIN" signs in and the session reports the
    // stored name "Admin".
    const Reply right = signIn(QStringLiteral("ADMIN"), AdminPassword);
    EXPECT_EQ(right.header("location"), "/console/overview");
    QByteArray line;
    // Picks the session cookie's Set-Cookie line among all the cookies set.
    for (const QByteArray& set : right.cookies())
        if (set.startsWith("corvessa_session="))
            line = set;
    EXPECT_TRUE(line.contains("; HttpOnly") && line.contains("; SameSite=Strict") && line.contains("Path=/console/"))
        << line.constData();
    EXPECT_FALSE(line.contains("Secure")) << "plain HTTP cannot keep a Secure cookie";

    Browser browser = signedIn();
    EXPECT_EQ(get("/console/api/session", browser.headers()).json().value(QStringLiteral("name")).toString(),
        QStringLiteral("Admin"));
    // A sign-out without the page's token is another site's doing.
    const Reply forged = Request(port, "POST", "/console/signout", browser.headers("application/x-www-form-urlencoded"),
        "csrf=" + QByteArray(43, 'A'));
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(get("/console/api/session", browser.headers()).status, 200);

    const Reply out = Request(
        port, "POST", "/console/signout", browser.headers("application/x-www-form-urlencoded"), "csrf=" + browser.csrf);
    EXPECT_EQ(out.header("location"), "/console/signin?signedout=1");
    EXPECT_EQ(out.cookie("corvessa_session"), QByteArray());
    EXPECT_EQ(get("/console/api/session", browser.headers()).status, 401);
    EXPECT_EQ(get("/console/overview", browser.headers()).status, 303);
}

TEST_P(ConsoleTest, ForgedFormsAndForeignPagesAreRefused)
{
    start();
    // Sign-in without the form's cookie, or with a token of another form.
    const Reply noCookie = Request(port, "POST", "/console/signin",
        {{"Content-Type", "application/x-www-form-urlencoded"}},
        FormEncode(
            {{"name", QStringLiteral("admin")}, {"password", AdminPassword}, {"csrf", QString(43, QLatin1Char('A'))}}));
    EXPECT_EQ(noCookie.header("location"), "/console/signin?error=expired");
    const Reply mismatch = Request(port, "POST", "/console/signin",
        {{"Cookie", "corvessa_signin=" + QByteArray(43, 'B')}, {"Content-Type", "application/x-www-form-urlencoded"}},
        FormEncode(
            {{"name", QStringLiteral("admin")}, {"password", AdminPassword}, {"csrf", QString(43, QLatin1Char('A'))}}));
    EXPECT_EQ(mismatch.header("location"), "/console/signin?error=expired");
    EXPECT_FALSE(mismatch.cookie("corvessa_session").has_value());

    Browser browser = signedIn();
    const QByteArray person = R"({"host":"PC-NEW","name":"Dario","lastName":"Neri"})";
    // Every case carries a valid session. Each one is refused: a wrong or missing token, or a
    // foreign Origin header, gives 403. Only the exact type application/json is accepted, so a
    // form post, "application/jsonx" and a "+json" type get 415.
    struct Case {
        const char* name;
        HttpHeaders headers;
        int status;
    };
    Browser forged = browser;
    forged.csrf = QByteArray(43, 'A');
    Browser none = browser;
    none.csrf.clear();
    HttpHeaders foreign = browser.headers("application/json");
    foreign.append(qMakePair(QByteArray("Origin"), QByteArray("http://evil.example")));
    const Case cases[] = {
        {"forged token", forged.headers("application/json"), 403},
        {"no token", none.headers("application/json"), 403},
        {"a page of another site", foreign, 403},
        {"a form post, not JSON", browser.headers("application/x-www-form-urlencoded"), 415},
        {"a type that only begins as JSON's", browser.headers("application/jsonx"), 415},
        {"JSON's type with a suffix", browser.headers("application/json-patch+json"), 415},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Request(port, "POST", "/console/api/people", c.headers, person).status, c.status);
    }
    QList<Person> people;
    ASSERT_EQ(db->people(people), Status::Ok);
    EXPECT_TRUE(people.isEmpty()) << "no refused request stored anything";
    // The same request with the right token, type and origin is stored with 201.
    const Reply added = Request(port, "POST", "/console/api/people", browser.headers("application/json"), person);
    EXPECT_EQ(added.status, 201);
    ASSERT_EQ(db->people(people), Status::Ok);
    EXPECT_EQ(people.size(), 1);
}

// Three free failures per account and per address, and a first pause of 10 s. The fixture's manual
// clock drives the pauses.
TEST_P(ConsoleTest, AFloodOfWrongPasswordsIsSlowedPerAddressAndPerAccount)
{
    ConsoleOptions options;
    options.throttle.freeFailures = 3;
    options.throttle.freeFailuresPerAddress = 3;
    options.throttle.firstPause = 10s;
    start(options);
    const QHostAddress attacker(QStringLiteral("127.0.0.2"));
    const QHostAddress colleague(QStringLiteral("127.0.0.3"));
    // The first three wrong passwords only get the credentials error.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(signIn(QStringLiteral("admin"), QStringLiteral("guess %1").arg(i), attacker).header("location"),
            "/console/signin?error=credentials");
    // The fourth failure starts a pause of 10 s, then 20, 40, ...
    EXPECT_EQ(signIn(QStringLiteral("admin"), QStringLiteral("guess 3"), attacker).header("location"),
        "/console/signin?error=credentials");
    // After the fourth failure even the right password is held, with retry=10, a Retry-After of 10
    // and no session cookie.
    const Reply held = signIn(QStringLiteral("admin"), AdminPassword, attacker);
    EXPECT_EQ(held.header("location"), "/console/signin?error=throttled&retry=10") << "even the right password waits";
    EXPECT_EQ(held.header("retry-after"), "10");
    EXPECT_FALSE(held.cookie("corvessa_session").has_value());
    // The account is held from any address; the address for any account.
    EXPECT_EQ(signIn(QStringLiteral("admin"), AdminPassword, colleague).header("location"),
        "/console/signin?error=throttled&retry=10");
    EXPECT_EQ(signIn(QStringLiteral("other"), QStringLiteral("x"), attacker).header("location"),
        "/console/signin?error=throttled&retry=10");

    // After 10 s the pause is over. The fifth failure gives a plain credentials error but doubles
    // the pause to 20 s for the account and the address.
    clock.at += 10s;
    EXPECT_EQ(signIn(QStringLiteral("admin"), QStringLiteral("guess 4"), attacker).header("location"),
        "/console/signin?error=credentials");
    EXPECT_EQ(signIn(QStringLiteral("admin"), AdminPassword, colleague).header("location"),
        "/console/signin?error=throttled&retry=20")
        << "each failure beyond the free ones doubles the pause";
    // Once 20 s have passed, the right password from the other address signs in.
    clock.at += 20s;
    const Reply in = signIn(QStringLiteral("admin"), AdminPassword, colleague);
    EXPECT_EQ(in.header("location"), "/console/overview");
    EXPECT_TRUE(in.cookie("corvessa_session").has_value());
}

// Two users and four reports, one in November. The dates are chosen to test local days, weeks and
// months.
TEST_P(ConsoleTest, EveryPageAndDataEndpointAnswers)
{
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    const qint64 bruno = addUser(QStringLiteral("PC-2"), QStringLiteral("Bruno"), QStringLiteral("Bianchi"));
    // Rome is UTC+1 in December: 23:30 UTC on the 12th is the 13th there.
    addReport(anna, QStringLiteral("2026-12-12T23:30:00.000Z"), QStringLiteral("HP"), 4, false, QStringLiteral("=1+1"));
    addReport(bruno, QStringLiteral("2026-12-13T05:00:00.000Z"), QStringLiteral("Canon"), 6, true,
        QStringLiteral("<script>alert(1)</script>"));
    // Sunday the 6th: the week began on Monday the 7th.
    addReport(anna, QStringLiteral("2026-12-06T10:00:00.000Z"), QStringLiteral("HP"), 10, false, QStringLiteral("Sun"));
    addReport(
        anna, QStringLiteral("2026-11-20T10:00:00.000Z"), QStringLiteral("HP"), 100, false, QStringLiteral("Old"));
    Registration seen{402, QStringLiteral("PC-1"), QStringLiteral("10.0.0.1"), QStringLiteral("2"),
        QStringLiteral("10.0.0.1"), QStringLiteral("2026-12-13T08:00:00.000Z")};
    ASSERT_EQ(db->addRegistration(seen), Status::Ok);
    start();
    const Browser browser = signedIn();

    // Every page is HTML with a script-src 'self' policy and nosniff. None keeps a "{{"
    // placeholder, and each embeds the session's CSRF token. None holds a <script> tag, not even
    // the stored document text that contains one.
    for (const char* page : {"/console/overview", "/console/reports", "/console/people", "/console/agents"}) {
        SCOPED_TRACE(page);
        const Reply reply = get(page, browser.headers());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
        EXPECT_TRUE(reply.header("content-security-policy").contains("script-src 'self'"));
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(reply.body.contains("{{"));
        EXPECT_TRUE(reply.body.contains("id=\"signout\"")) << "the shared top bar is in";
        EXPECT_TRUE(reply.body.contains(browser.csrf));
        EXPECT_FALSE(reply.body.contains("<script>")) << "no inline script";
    }

    // Worked numbers: 23:30 UTC on the 12th is 00:30 on the 13th in Rome, so today is 4+6=10
    // pages. The week from Monday the 7th also gives 10. December gives 4+6+10=20. Colour is 6,
    // and mono is 4+10+100=114, the November report included.
    const QJsonObject overview = get("/console/api/overview", browser.headers()).json();
    EXPECT_EQ(overview[QStringLiteral("today")][QStringLiteral("pages")].toInt(), 10) << "both on the 13th in Rome";
    EXPECT_EQ(overview[QStringLiteral("week")][QStringLiteral("pages")].toInt(), 10);
    EXPECT_EQ(overview[QStringLiteral("month")][QStringLiteral("pages")].toInt(), 20);
    EXPECT_EQ(overview[QStringLiteral("colorPages")].toInt(), 6);
    EXPECT_EQ(overview[QStringLiteral("monoPages")].toInt(), 114);
    EXPECT_EQ(overview[QStringLiteral("days")].toArray().size(), 30);
    EXPECT_EQ(overview[QStringLiteral("days")].toArray().last()[QStringLiteral("date")].toString(),
        QStringLiteral("2026-12-13"));
    EXPECT_EQ(overview[QStringLiteral("topUsers")].toArray().first()[QStringLiteral("user")].toString(),
        QStringLiteral("Anna Rossi"));

    // The printer filter ignores case ("hp"). Three reports match, sorted by pages ascending so
    // the 4-page one is first, and totalPages sums the filtered rows: 4+10+100=114.
    const QJsonObject reports
        = get("/console/api/reports?printer=hp&sort=pages&dir=asc&size=10", browser.headers()).json();
    EXPECT_EQ(reports[QStringLiteral("total")].toInt(), 3);
    EXPECT_EQ(reports[QStringLiteral("totalPages")].toInt(), 114);
    const QJsonArray rows = reports[QStringLiteral("rows")].toArray();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0][QStringLiteral("pages")].toInt(), 4);
    EXPECT_EQ(rows[0][QStringLiteral("document")].toString(), QStringLiteral("=1+1"));
    // `from` and `to` are local dates and both inclusive, so the 13th also takes the report sent
    // at 23:30 UTC on the 12th.
    const QJsonObject day = get("/console/api/reports?from=2026-12-13&to=2026-12-13", browser.headers()).json();
    EXPECT_EQ(day[QStringLiteral("total")].toInt(), 2) << "local dates";

    // The CSV must equal ReportsCsv over the same reports in the order received. The document
    // "=1+1" appears as "'=1+1", so a spreadsheet does not read it as a formula.
    const Reply csv = get("/console/api/reports.csv?printer=HP", browser.headers());
    EXPECT_EQ(csv.status, 200);
    EXPECT_TRUE(csv.header("content-disposition").startsWith("attachment; filename=\"reports-"));
    ReportFilter hp;
    hp.printer = QStringLiteral("HP");
    QList<StoredReport> expected;
    // Reads up to 100 matching reports, from id 0 onward.
    ASSERT_EQ(db->reportsAfter(hp, 0, 100, expected), Status::Ok);
    // In the order received.
    std::sort(expected.begin(), expected.end(),
        [](const StoredReport& a, const StoredReport& b) { return a.received < b.received; });
    EXPECT_EQ(csv.body, ReportsCsv(expected));
    EXPECT_TRUE(csv.body.contains(",'=1+1,")) << csv.body.constData();

    const QJsonArray people = get("/console/api/people", browser.headers()).json()[QStringLiteral("people")].toArray();
    ASSERT_EQ(people.size(), 2);
    // The first person listed has three reports.
    EXPECT_EQ(people[0][QStringLiteral("reports")].toInt(), 3);
    const QJsonArray agents = get("/console/api/agents", browser.headers()).json()[QStringLiteral("agents")].toArray();
    ASSERT_EQ(agents.size(), 1);
    // The registered agent's version comes back as a number.
    EXPECT_EQ(agents[0][QStringLiteral("version")].toInt(), 402);
}

// The billed person has one report. The cases run in order, so each depends on the state the
// earlier ones left.
TEST_P(ConsoleTest, PeopleAreAddedEditedAndRemovedThroughTheApi)
{
    const qint64 billed = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    addReport(billed, QStringLiteral("2026-12-13T08:00:00.000Z"), QStringLiteral("HP"), 1, false, QStringLiteral("x"));
    start();
    const Browser browser = signedIn();
    const HttpHeaders headers = browser.headers("application/json");
    const Reply added
        = Request(port, "POST", "/console/api/people", headers, R"({"host":"PC-2","name":"Bruno","lastName":""})");
    ASSERT_EQ(added.status, 201);
    const QByteArray id = QByteArray::number(added.json()[QStringLiteral("id")].toInteger());
    // A host clash is found regardless of case and gives 409. A blank name, text that is not JSON,
    // a JSON list and a 1025-character name give 400. An unknown or malformed id gives 404.
    // Removing a person who has reports gives 409, and removing someone twice gives 404 the second
    // time.
    const ApiCase cases[] = {
        {"the same computer again", "POST", "/console/api/people", R"({"host":"pc-2","name":"Other"})", 409},
        {"no name", "POST", "/console/api/people", R"({"host":"PC-3","name":"  "})", 400},
        {"not JSON", "POST", "/console/api/people", "host=PC-3", 400},
        {"a JSON list", "POST", "/console/api/people", "[1,2]", 400},
        {"a name too long", "POST", "/console/api/people",
            "{\"host\":\"PC-3\",\"name\":\"" + QByteArray(1025, 'n') + "\"}", 400},
        {"edited", "PUT", "/console/api/people/" + id, R"({"host":"PC-2","name":"Bruno","lastName":"Bianchi"})", 200},
        {"onto a taken computer", "PUT", "/console/api/people/" + id, R"({"host":"PC-1","name":"Bruno"})", 409},
        {"an unknown entry", "PUT", "/console/api/people/999", R"({"host":"PC-9","name":"X"})", 404},
        {"a malformed id", "PUT", "/console/api/people/abc", R"({"host":"PC-9","name":"X"})", 404},
        {"billed", "DELETE", "/console/api/people/" + QByteArray::number(billed), {}, 409},
        {"removed", "DELETE", "/console/api/people/" + id, {}, 200},
        {"removed again", "DELETE", "/console/api/people/" + id, {}, 404},
    };
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Request(port, c.method, c.target, headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.constData();
        // Every refusal carries a non-empty JSON error text.
        if (c.status >= 400) {
            EXPECT_FALSE(reply.json()[QStringLiteral("error")].toString().isEmpty());
        }
    }
    // Only the billed person remains: the added person was edited, then removed.
    QList<Person> people;
    ASSERT_EQ(db->people(people), Status::Ok);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].name, QStringLiteral("Anna"));
}

// An auditor reads every page and export and changes nothing: the server
// refuses the change whatever a page shows, and a role taken away holds
// from the next change of a session already open.
TEST_P(ConsoleTest, AnAuditorReadsEverythingAndChangesNothing)
{
    // An auditor account is stored directly with a hashed password, next to the fixture's
    // administrator.
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    addReport(anna, QStringLiteral("2026-12-13T08:00:00.000Z"), QStringLiteral("HP"), 2, false, QStringLiteral("x"));
    const QString stamp = QStringLiteral("2026-12-13T00:00:00Z");
    Admin fin{-1, QStringLiteral("Fin"), HashPassword(AdminPassword), stamp, stamp, AdminRole::Auditor};
    ASSERT_EQ(db->addAdmin(fin), Status::Ok) << db->lastError().toStdString();
    start();
    const Browser auditor = signedIn(QStringLiteral("Fin"));
    EXPECT_EQ(get("/console/api/session", auditor.headers()).json()[QStringLiteral("role")].toString(),
        QStringLiteral("auditor"));
    const Browser admin = signedIn();
    EXPECT_EQ(get("/console/api/session", admin.headers()).json()[QStringLiteral("role")].toString(),
        QStringLiteral("administrator"));

    // Every read, the money pages and exports included, answers 200 to the auditor.
    for (const QByteArray& path : {QByteArray("/console/overview"), QByteArray("/console/people"),
             QByteArray("/console/api/overview"), QByteArray("/console/api/reports"),
             QByteArray("/console/api/reports.csv"), QByteArray("/console/api/people"),
             QByteArray("/console/api/agents"), QByteArray("/console/api/money/prices"),
             QByteArray("/console/api/money/departments"), QByteArray("/console/api/money/statement.csv?month=2026-11"),
             QByteArray("/console/api/money/drill?kind=person&id=") + QByteArray::number(anna)}) {
        SCOPED_TRACE(path.constData());
        EXPECT_EQ(get(path, auditor.headers()).status, 200);
    }
    // Each change is refused with 403, and the error text names the auditor role.
    const ApiCase changes[] = {
        {"add a person", "POST", "/console/api/people", R"({"host":"PC-2","name":"Bruno"})", 403},
        {"rename a person", "PUT", "/console/api/people/" + QByteArray::number(anna), R"({"host":"PC-1","name":"X"})",
            403},
        {"remove a person", "DELETE", "/console/api/people/" + QByteArray::number(anna), {}, 403},
        {"set a price", "POST", "/console/api/money/prices",
            R"({"kind":"mono","validFrom":"2026-12-01","minorUnits":5})", 403},
        {"set the currency", "PUT", "/console/api/money/currency", R"({"currency":"CHF"})", 403},
        {"add a department", "POST", "/console/api/money/departments", R"({"name":"Finance"})", 403},
        {"import people", "POST", "/console/api/money/import", R"({"csv":"host,name,last_name\nPC-9,Z,Z\n"})", 403},
    };
    for (const ApiCase& c : changes) {
        SCOPED_TRACE(c.name);
        const Reply reply = Request(port, c.method, c.target, auditor.headers("application/json"), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.constData();
        EXPECT_TRUE(reply.json()[QStringLiteral("error")].toString().contains(QLatin1String("auditor")))
            << reply.body.constData();
    }
    // Nothing was stored: one person and no departments.
    QList<Person> people;
    ASSERT_EQ(db->people(people), Status::Ok);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].name, QStringLiteral("Anna"));
    QList<accounting::Department> departments;
    ASSERT_EQ(accounting::Departments(*db, departments), Status::Ok);
    EXPECT_TRUE(departments.isEmpty());

    // The administrator's session, once its account is made an auditor,
    // changes nothing more.
    const HttpHeaders headers = admin.headers("application/json");
    // The administrator's session can still change things before the swap.
    ASSERT_EQ(Request(port, "POST", "/console/api/people", headers, R"({"host":"PC-2","name":"Bruno"})").status, 201);
    // Roles are swapped in the store while both sessions stay open. The next change from the old
    // administrator gets 403 and the new one's gets 201, so the role is read at each request
    // rather than kept from sign-in.
    ASSERT_EQ(db->setAdminRole(QStringLiteral("Fin"), AdminRole::Administrator), Status::Ok);
    ASSERT_EQ(db->setAdminRole(QStringLiteral("Admin"), AdminRole::Auditor), Status::Ok);
    EXPECT_EQ(Request(port, "POST", "/console/api/people", headers, R"({"host":"PC-3","name":"Carla"})").status, 403);
    EXPECT_EQ(Request(port, "POST", "/console/api/people", auditor.headers("application/json"),
                  R"({"host":"PC-3","name":"Carla"})")
                  .status,
        201);
}

// Who signed in or failed to, and every change of people, with the address
// and the values before and after, in the audit log.
TEST_P(ConsoleTest, SignInsAndChangesOfPeopleAreInTheAuditLog)
{
    // One failed sign-in, a sign-in, then an add, a change, a refused duplicate and a removal.
    start();
    EXPECT_EQ(signIn(QStringLiteral("admin"), QStringLiteral("not the password")).header("location"),
        "/console/signin?error=credentials");
    const Browser browser = signedIn();
    const HttpHeaders headers = browser.headers("application/json");
    const Reply added
        = Request(port, "POST", "/console/api/people", headers, R"({"host":"PC-2","name":"Bruno","lastName":""})");
    ASSERT_EQ(added.status, 201);
    const QByteArray id = QByteArray::number(added.json()[QStringLiteral("id")].toInteger());
    ASSERT_EQ(Request(port, "PUT", "/console/api/people/" + id, headers,
                  R"({"host":"PC-2","name":"Bruno","lastName":"Bianchi"})")
                  .status,
        200);
    ASSERT_EQ(Request(port, "POST", "/console/api/people", headers, R"({"host":"pc-2","name":"Again"})").status, 409);
    ASSERT_EQ(Request(port, "DELETE", "/console/api/people/" + id, headers, {}).status, 200);

    QList<audit::AuditEntry> entries;
    qint64 total = 0;
    ASSERT_EQ(audit::ReadAudit(*db, {}, entries, total), Status::Ok) << db->lastError().toStdString();
    // ReadAudit returns newest first. Reversing gives the order of events.
    std::reverse(entries.begin(), entries.end());
    QStringList seen;
    for (const audit::AuditEntry& entry : std::as_const(entries))
        seen << QStringList{entry.actor, entry.address, entry.action, entry.subject, entry.before, entry.after}.join(
            QLatin1Char('|'));
    // Before and after values are compact JSON with their keys in alphabetical order. The failed
    // sign-in typed "admin" but is recorded under the stored name "Admin". The 409 leaves no
    // entry, so there are five entries in all.
    const QString bruno = QStringLiteral(R"({"host":"PC-2","lastName":"","name":"Bruno"})");
    const QString bianchi = QStringLiteral(R"({"host":"PC-2","lastName":"Bianchi","name":"Bruno"})");
    EXPECT_EQ(seen,
        (QStringList{QStringLiteral("Admin|127.0.0.1|signin.failed|Admin||"),
            QStringLiteral("Admin|127.0.0.1|signin|Admin||"),
            QStringLiteral("Admin|127.0.0.1|person.add|PC-2||") + bruno,
            QStringLiteral("Admin|127.0.0.1|person.change|PC-2|") + bruno + QLatin1Char('|') + bianchi,
            QStringLiteral("Admin|127.0.0.1|person.remove|PC-2|") + bianchi + QLatin1Char('|')}));
    audit::ChainCheck check;
    // Entries written through the console keep the chain intact.
    ASSERT_EQ(audit::CheckAuditChain(*db, check), Status::Ok);
    EXPECT_TRUE(check.intact());
}

// Each bad request gets its own status. A body of about 70,000 bytes exceeds 64 KiB and gets 413.
// Impossible dates, dates with a time, an unlisted sort or direction, page 0 and an unknown colour
// get 400. An unknown route, an encoded "../" out of the asset folder, an HTML file under assets
// and a bare ".js" get 404. A wrong method gets 405.
TEST_P(ConsoleTest, OversizedAndMalformedRequestsGetClearAnswers)
{
    start();
    const Browser browser = signedIn();
    const ApiCase cases[] = {
        {"a body beyond 64 KiB", "POST", "/console/api/people", "{\"host\":\"" + QByteArray(70000, 'a') + "\"}", 413},
        {"a date that is none", "GET", "/console/api/reports?from=2026-13-45", {}, 400},
        {"a date with a time", "GET", "/console/api/reports?to=2026-12-01T00:00", {}, 400},
        {"an unknown sort", "GET", "/console/api/reports?sort=password_hash", {}, 400},
        {"an unknown direction", "GET", "/console/api/reports?dir=sideways", {}, 400},
        {"page zero", "GET", "/console/api/reports?page=0", {}, 400},
        {"colour of another kind", "GET", "/console/api/reports?color=sepia", {}, 400},
        {"unknown data", "GET", "/console/api/secrets", {}, 404},
        {"a page that is none", "GET", "/console/admins", {}, 404},
        {"an asset outside the folder", "GET", "/console/assets/%2e%2e%2fsignin.html", {}, 404},
        {"an asset of another kind", "GET", "/console/assets/overview.html", {}, 404},
        {"a hidden name", "GET", "/console/assets/.js", {}, 404},
        {"writing to a page", "POST", "/console/overview", {}, 405},
        {"writing to reports", "DELETE", "/console/api/reports", {}, 405},
    };
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Request(port, c.method, c.target, browser.headers("application/json"), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.left(200).constData();
    }
    // A huge page size is cut to the largest one.
    const QJsonObject big = get("/console/api/reports?size=1000000", browser.headers()).json();
    EXPECT_EQ(big[QStringLiteral("size")].toInt(), MaximumPageSize);
}

// One report exists before the stream opens.
TEST_P(ConsoleTest, TheLiveStreamCarriesNewReportsAndEndsWithTheSession)
{
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    addReport(anna, QStringLiteral("2026-12-13T08:00:00.000Z"), QStringLiteral("HP"), 1, false, QStringLiteral("old"));
    start();
    const Browser browser = signedIn();
    LiveStreamClient stream;
    // The stream opens with the session's cookie as an event stream, and it must not replay the
    // report that was already there.
    ASSERT_TRUE(stream.open(port, browser.session)) << stream.seen.constData();
    EXPECT_TRUE(stream.seen.contains("Content-Type: text/event-stream"));
    EXPECT_FALSE(stream.seen.contains("old")) << "a new page hears of new reports only";

    // Stored by this server: it says so; stored by another: found within the second.
    addReport(anna, QStringLiteral("2026-12-13T09:00:00.000Z"), QStringLiteral("HP"), 2, false,
        QStringLiteral("<b>woken</b>"));
    console->reportStored();
    EXPECT_TRUE(stream.waitFor("\\u003cb>woken") || stream.waitFor("<b>woken")) << stream.seen.constData();
    EXPECT_TRUE(stream.seen.contains("event: report\ndata: {"));
    // This report is added without calling reportStored(), so only the feed's own checking can
    // find it. Lines starting with ':' are event-stream comments, which browsers ignore.
    addReport(anna, QStringLiteral("2026-12-13T09:01:00.000Z"), QStringLiteral("HP"), 3, false,
        QStringLiteral("found by looking"));
    EXPECT_TRUE(stream.waitFor("found by looking")) << stream.seen.constData();
    EXPECT_TRUE(stream.waitFor(": still here")) << "a quiet stream says so at each heartbeat";

    // Signed out elsewhere: the stream ends at its next word.
    Request(
        port, "POST", "/console/signout", browser.headers("application/x-www-form-urlencoded"), "csrf=" + browser.csrf);
    // Signing out elsewhere ends the stream.
    EXPECT_TRUE(stream.ended());
}

// Idle time of 30 min. Each request resets it: use after 29 min and again after 29 more keeps the
// session, but 31 min without use ends it.
TEST_P(ConsoleTest, AnUnusedSessionExpires)
{
    ConsoleOptions options;
    options.sessions.idle = 30min;
    start(options);
    const Browser browser = signedIn();
    clock.at += 29min;
    EXPECT_EQ(get("/console/api/session", browser.headers()).status, 200);
    clock.at += 29min;
    EXPECT_EQ(get("/console/api/session", browser.headers()).status, 200) << "use keeps it";
    clock.at += 31min;
    EXPECT_EQ(get("/console/api/session", browser.headers()).status, 401);
}

INSTANTIATE_TEST_SUITE_P(Stores, ConsoleTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

// The feed alone over a SQLite file. Reports stored while nobody is subscribed are not delivered
// to the next subscriber, because subscribe returns the position that next reads from.
TEST(LiveFeedTest, WhatWasStoredWhileNobodyListenedIsNoNewsToTheNextListener)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("server.db"));
    Database store;
    ASSERT_TRUE(store.open(target)) << store.lastError().toStdString();
    User user{-1, QStringLiteral("PC-1"), QStringLiteral("Anna"), QString()};
    ASSERT_EQ(store.addUser(user), Status::Ok);
    int job = 0;
    // Each added report takes the next job id.
    const auto add = [&](const QString& document) {
        Report report;
        report.userId = user.id;
        report.jobId = ++job;
        report.printer = QStringLiteral("HP");
        report.host = QStringLiteral("PC-1");
        report.document = document;
        report.received = QStringLiteral("2026-12-13T10:00:00.000Z");
        ASSERT_EQ(store.addReport(report), Status::Ok);
    };
    // A pool of two store connections over the same file feeds the LiveFeed.
    StorePool pool(StorageKind::Sqlite, target, 2);
    LiveFeed feed(pool, 1h);
    (void)feed.subscribe();
    feed.unsubscribe();
    // Nobody listens while these are stored.
    add(QStringLiteral("before 1"));
    add(QStringLiteral("before 2"));
    // Subscribing after the two earlier reports gives a position past them, so next returns true
    // with no reports.
    qint64 seen = feed.subscribe();
    QList<QByteArray> reports;
    ASSERT_TRUE(feed.next(seen, reports, 300ms));
    EXPECT_TRUE(reports.isEmpty()) << reports.value(0).constData();
    add(QStringLiteral("after"));
    // wake() prompts the feed to look, and next returns just the report stored after subscribing.
    feed.wake();
    ASSERT_TRUE(feed.next(seen, reports, 5000ms));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains("\"document\":\"after\"")) << reports[0].constData();
    feed.unsubscribe();
    // Once stopped, next returns false instead of waiting out its 5 s.
    feed.stop();
    EXPECT_FALSE(feed.next(seen, reports, 5000ms)) << "stopped: no more waiting";
}

// ---- HTTPS ----------------------------------------------------------------

TEST(ConsoleTlsTest, HttpsServesTheConsoleWithSecureCookies)
{
    // A certificate and key made in a temporary folder. The server listens on port 0, any free
    // port, and reports itself secure.
    QTemporaryDir dir;
    QString cert;
    QString key;
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(dir, cert, key));

    const QString store = dir.filePath(QStringLiteral("server.db"));
    ConsoleOptions options;
    options.target = store;
    ConsoleService console(options);
    HttpOptions httpOptions;
    httpOptions.tlsCertificateFile = cert;
    httpOptions.tlsKeyFile = key;
    HttpServer http(httpOptions);
    console.install(http);
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0)) << http.errorString().toStdString();
    EXPECT_TRUE(http.isSecure());

    QSslSocket socket;
    // Over TLS the signin cookie carries Secure. The Strict-Transport-Security max-age of 31536000
    // s is 365 days.
    const Reply form = Request(http.serverPort(), "GET", "/console/signin", {}, {}, QHostAddress::LocalHost, &socket);
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(form.cookies().value(0).contains("; Secure")) << form.cookies().value(0).constData();
    EXPECT_EQ(form.header("strict-transport-security"), "max-age=31536000") << "browsers keep to HTTPS";
    // Plain HTTP on the HTTPS port gets nothing of the console.
    const Reply plain = Request(http.serverPort(), "GET", "/console/signin");
    EXPECT_NE(plain.status, 200);

    // A key file that does not exist makes listen fail, with an error that names TLS.
    HttpOptions broken;
    broken.tlsCertificateFile = cert;
    broken.tlsKeyFile = dir.filePath(QStringLiteral("missing.pem"));
    HttpServer refused(broken);
    EXPECT_FALSE(refused.listen(QHostAddress::LocalHost, 0));
    EXPECT_TRUE(refused.errorString().contains(QStringLiteral("TLS"))) << refused.errorString().toStdString();
}

// FullName joins the two parts with a space, leaving out an empty part and its space. A part
// holding a direction control (U+202E, U+200F) is wrapped in U+2068…U+2069 isolates, so it cannot
// reorder the rest of the line.
TEST(FullNameTest, APartWithADirectionControlIsIsolated)
{
    const QChar override(0x202E);
    const QChar isolate(0x2068);
    const QChar pop(0x2069);
    struct Case {
        QString name;
        QString lastName;
        QString full;
    };
    const Case cases[] = {
        {QStringLiteral("Anna"), QStringLiteral("Rossi"), QStringLiteral("Anna Rossi")},
        {QStringLiteral("PC-NEW"), QString(), QStringLiteral("PC-NEW")},
        {QString(), QStringLiteral("Rossi"), QStringLiteral("Rossi")},
        {QStringLiteral("Ren") + override + QStringLiteral("ee"), QStringLiteral("Costa"),
            isolate + QStringLiteral("Ren") + override + QStringLiteral("ee") + pop + QStringLiteral(" Costa")},
        {QStringLiteral("Anna"), QChar(0x200F) + QStringLiteral("Rossi"),
            QStringLiteral("Anna ") + isolate + QChar(0x200F) + QStringLiteral("Rossi") + pop},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FullName(c.name, c.lastName), c.full) << c.full.toStdString();
}

// ---- sessions and throttling alone ------------------------------------------

TEST(SignInThrottleTest, PausesGrowAreCappedAndAreForgotten)
{
    // Two free failures per account and per address. Pauses start at 1 s, double up to 8 s, and
    // are forgotten after an hour, with at most three entries remembered.
    ManualClock clock;
    SignInThrottle::Options options;
    options.freeFailures = 2;
    options.freeFailuresPerAddress = 2;
    options.firstPause = 1s;
    options.longestPause = 8s;
    options.memory = 1h;
    options.maxEntries = 3;
    SignInThrottle throttle(options, clock.function());
    const QString a = QStringLiteral("10.0.0.1");
    std::vector<long> pauses;
    // Worked example: failures 1 and 2 are free (0 s), then 1, 2, 4 and 8 s, and the seventh stays
    // capped at 8. The account here differs, so the address alone gives the pause.
    for (int i = 0; i < 7; ++i) {
        throttle.failed(a, QStringLiteral("admin"));
        pauses.push_back(long(throttle.wait(a, QStringLiteral("someone")).count()));
    }
    EXPECT_EQ(pauses, (std::vector<long>{0, 0, 1, 2, 4, 8, 8}));
    // The account "admin" is held from another address too, and its name folds case.
    EXPECT_EQ(throttle.wait(QStringLiteral("10.0.0.9"), QStringLiteral("ADMIN")).count(), 8) << "accounts fold case";
    clock.at += 1h;
    EXPECT_EQ(throttle.wait(a, QStringLiteral("admin")).count(), 0) << "an hour later all is forgotten";

    // Beyond the bound, the stalest entries go: memory stays bounded under a flood of names.
    for (int i = 0; i < 10; ++i) {
        clock.at += 1s;
        for (int n = 0; n < 3; ++n)
            throttle.failed(QStringLiteral("10.1.0.%1").arg(i), QStringLiteral("name%1").arg(i));
    }
    EXPECT_EQ(throttle.wait(QStringLiteral("10.1.0.9"), QStringLiteral("x")).count(), 1);
    EXPECT_EQ(throttle.wait(QStringLiteral("10.1.0.0"), QStringLiteral("x")).count(), 0);
}

// Sessions end after 10 min unused or 1 h in all, whichever comes first.
TEST(SessionStoreTest, TokensAreRandomAndSessionsEndAtTheirLifetime)
{
    ManualClock clock;
    SessionStore::Options options;
    options.idle = 10min;
    options.lifetime = 1h;
    SessionStore sessions(options, clock.function());
    ConsoleSession first;
    // Tokens are 43 characters, differ for each open, and differ from the session's CSRF token.
    const QByteArray token = sessions.open(QStringLiteral("admin"), &first);
    EXPECT_EQ(token.size(), 43);
    EXPECT_NE(first.csrf, token);
    EXPECT_NE(sessions.open(QStringLiteral("admin")), token);
    // Six uses 9 min apart keep the session up to 54 min.
    for (int i = 0; i < 6; ++i) {
        clock.at += 9min;
        ASSERT_TRUE(sessions.find(token).has_value()) << i;
    }
    // At 63 min the idle time is only 9 min, yet the one-hour lifetime has passed, so the session
    // is closed.
    clock.at += 9min;
    EXPECT_TRUE(sessions.isOpen(token) == false) << "used all along, it still ends after an hour";
    EXPECT_FALSE(sessions.find(token).has_value());
    // Empty secrets never match, not even each other. Two equal tokens do.
    EXPECT_FALSE(SameSecret(token, QByteArray()));
    EXPECT_FALSE(SameSecret(QByteArray(), QByteArray()));
    EXPECT_TRUE(SameSecret(token, QByteArray(token)));
}

} // namespace
