// What the console's data API sends, on both stores: texts an agent sent
// of any length go out cut with a mark and whole for one report on request,
// while the store keeps them whole; every reply stays within its cap; the
// agents are paged, sorted and searched; a filter no store can compare is
// refused plainly, and a store's failure is told without its own words.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "server/console/consoledata.h"
#include "server/csvexport.h"
#include "tests/support/consolefixture.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;
using Status = Storage::Status;

// `count` characters of a pattern: ASCII letters, or a character outside
// the BMP (two UTF-16 units, one character to the stores).
QString text(qsizetype count, bool wide = false)
{
    // Each fox is one character to the stores but two UTF-16 units, so the returned QString has a
    // size of twice `count`.
    if (wide)
        return QString(QStringLiteral("\U0001F98A")).repeated(count);
    // Letters cycle a..z, so text(n) is always the start of text(m) for n < m. For example,
    // text(28) is the alphabet followed by "ab". The tests rely on this when comparing cut texts
    // with shorter ones.
    QString letters;
    letters.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        letters += QChar(char16_t(u'a' + i % 26));
    return letters;
}

// The first `count` characters of `whole`, counted as the stores count them.
QString firstCharacters(const QString& whole, qsizetype count)
{
    // toUcs4 turns each surrogate pair into one code point, so the count below is in characters,
    // not UTF-16 units.
    const QList<uint> all = whole.toUcs4();
    // std::min lets a text shorter than `count` come back whole instead of overrunning the list.
    const QList<uint> head = all.first(std::min(count, all.size()));
    // The uint code points are read as char32_t to build the string back from exactly
    // `head.size()` characters.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(head.constData()), head.size());
}

class ConsoleBoundsTest : public ConsoleFixture {
protected:
    // Finds a row by id with a linear search. A missing id records a non-fatal failure and returns
    // an empty object, so the caller's field checks fail readably instead of crashing.
    QJsonObject rowOf(const QJsonArray& rows, qint64 id)
    {
        for (const QJsonValue row : rows)
            if (row[QStringLiteral("id")].toInteger() == id)
                return row.toObject();
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    // Takes the id of the last report the store lists. It is called right after each addReport to
    // learn that report's id, and returns -1 when the store holds none.
    qint64 lastReportId()
    {
        QList<StoredReport> all;
        EXPECT_EQ(db->reports(all), Status::Ok);
        return all.isEmpty() ? -1 : all.last().id;
    }
    // An ASSERT inside a helper returns only from the helper. The failure is still recorded, but
    // the calling test goes on.
    void registration(const QString& host, const QString& ip, int version, const QString& received)
    {
        const Registration seen{version, host, ip, QStringLiteral("2"), ip, received};
        ASSERT_EQ(db->addRegistration(seen), Status::Ok) << db->lastError().toStdString();
    }
    // A notice carries no version. In the agents test it changes only an agent's latest address,
    // its latest time and its notice count.
    void notice(const QString& host, const QString& ip, const QString& received)
    {
        const ClientNotice seen{host, ip, QStringLiteral("2"), ip, received};
        ASSERT_EQ(db->addClientNotice(seen), Status::Ok) << db->lastError().toStdString();
    }
};

TEST_P(ConsoleBoundsTest, LongTextsGoOutCutWithAMarkAndWholeOneReportAtATime)
{
    // `cut` says whether the listed document and printer should carry their cut marks.
    struct Case {
        const char* name;
        qsizetype characters;
        bool wide;
        bool cut;
    };
    // The printer is as long, in letters, up to 2,000: PostgreSQL's index of
    // the reports refuses a printer name much longer than that.
    const Case cases[] = {
        {"short", 20, false, false},
        {"one under the length", ListedTextLength - 1, false, false},
        {"exactly the length", ListedTextLength, false, false},
        {"one over the length", ListedTextLength + 1, false, true},
        {"700,000 characters", 700000, false, true},
        {"the length outside the BMP", ListedTextLength, true, false},
        {"over the length outside the BMP", ListedTextLength + 5, true, true},
    };
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    QList<qint64> ids;
    // Each report gets its own minute, 08:00, 08:01 and so on, so ordering by received time
    // follows the order of the cases.
    int minute = 0;
    for (const Case& c : cases) {
        // The printer is capped at 2000 letters while the document keeps its full length.
        addReport(anna, QStringLiteral("2026-12-13T08:%1:00.000Z").arg(minute++, 2, 10, QLatin1Char('0')),
            text(std::min<qsizetype>(c.characters, 2000)), 1, false, text(c.characters, c.wide));
        ids.append(lastReportId());
    }
    start();
    const Browser browser = signedIn();
    // size=200 so all seven reports come back on one page.
    const Reply list = get("/console/api/reports?size=200", browser.headers());
    ASSERT_EQ(list.status, 200);
    const QJsonArray rows = list.json()[QStringLiteral("rows")].toArray();
    ASSERT_EQ(rows.size(), std::size(cases));

    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QString document = text(c.characters, c.wide);
        const QJsonObject row = rowOf(rows, ids[i]);
        const QString shown = row[QStringLiteral("document")].toString();
        // For texts at or under the length, firstCharacters returns them whole. For the wide case
        // "exactly the length", that is 2 × ListedTextLength UTF-16 units with no cut.
        EXPECT_EQ(shown, firstCharacters(document, ListedTextLength));
        // When nothing is cut, the mark is absent rather than false.
        EXPECT_EQ(row.contains(QStringLiteral("documentCut")), c.cut);
        if (c.cut) {
            EXPECT_EQ(row[QStringLiteral("documentCut")], QJsonValue(true));
        }
        // The printer has the same number of characters as the document, up to 2000, so its mark
        // follows the same cases.
        EXPECT_EQ(row.contains(QStringLiteral("printerCut")), c.cut);
        // A high surrogate at the end would mean a pair was split at the cut.
        EXPECT_FALSE(shown.isEmpty() || shown.back().isHighSurrogate()) << "no half character";
        // "PC-1" is far under the length, so the computer never carries a mark.
        EXPECT_FALSE(row.contains(QStringLiteral("computerCut")));

        // The whole texts of that one report, and the store keeps them whole.
        const Reply one = get("/console/api/reports/" + QByteArray::number(ids[i]), browser.headers());
        // The single-report endpoint is asked once per case, by the id recorded when the report
        // was added.
        ASSERT_EQ(one.status, 200);
        const QJsonObject whole = one.json()[QStringLiteral("report")].toObject();
        EXPECT_EQ(whole[QStringLiteral("document")].toString(), document);
        // The whole report carries no cut mark at all.
        EXPECT_FALSE(whole.contains(QStringLiteral("documentCut")));
        EXPECT_EQ(whole[QStringLiteral("printer")].toString(), text(std::min<qsizetype>(c.characters, 2000)));
        EXPECT_EQ(whole[QStringLiteral("id")].toInteger(), ids[i]);
    }
    QList<StoredReport> stored;
    ASSERT_EQ(db->reports(stored), Status::Ok);
    // Index 4 is the 700,000-character case, the fifth report added.
    EXPECT_EQ(stored[4].document.size(), 700000) << "the store keeps what the agent sent";

    // The CSV carries the whole texts, byte for byte as the export writes them.
    const Reply csv = get("/console/api/reports.csv", browser.headers());
    ASSERT_EQ(csv.status, 200);
    // ISO times in one fixed format sort as text in time order. The CSV is compared against
    // ReportsCsv over the same rows in that order.
    std::sort(stored.begin(), stored.end(),
        [](const StoredReport& a, const StoredReport& b) { return a.received < b.received; });
    EXPECT_TRUE(csv.body == ReportsCsv(stored)) << "the export differs";

    // An empty, non-numeric or negative id reads as no report (404), not as a bad request. Any
    // other method on a report is 405.
    const ApiCase missing[] = {
        {"an id no report has", "GET", "/console/api/reports/999999", {}, 404},
        {"no id", "GET", "/console/api/reports/", {}, 404},
        {"an id that is no number", "GET", "/console/api/reports/1x", {}, 404},
        {"a negative id", "GET", "/console/api/reports/-1", {}, 404},
        {"writing to a report", "DELETE", "/console/api/reports/1", {}, 405},
    };
    for (const ApiCase& c : missing) {
        SCOPED_TRACE(c.name);
        // The headers name a JSON body, so the DELETE is refused for its method and not for its
        // content type.
        EXPECT_EQ(Request(port, c.method, c.target, browser.headers("application/json")).status, c.status);
    }
}

TEST_P(ConsoleBoundsTest, EveryListStaysWithinItsCapWithAllItsRows)
{
    // Texts of control characters, each of which JSON writes as six bytes:
    // 200 such reports would be twice the cap at the listed length.
    const QString awkward = QString(2000, QChar(1));
    // The user's host is 1500 letters and both name parts are the awkward text.
    const qint64 anna = addUser(text(1500), awkward, awkward);
    // Times run i/60 minutes and i%60 seconds past 08:00. For example, i = 61 gives 08:01:01.000Z.
    for (int i = 0; i < 200; ++i)
        addReport(anna,
            QStringLiteral("2026-12-13T08:%1:%2.000Z")
                .arg(i / 60, 2, 10, QLatin1Char('0'))
                .arg(i % 60, 2, 10, QLatin1Char('0')),
            awkward, 1, false, awkward);
    // Each host is unique, "PC-i-" followed by awkward, so there are 200 separate agents with long
    // names.
    for (int i = 0; i < 200; ++i)
        registration(
            QStringLiteral("PC-%1-").arg(i) + awkward, awkward, 402, QStringLiteral("2026-12-13T08:00:00.000Z"));
    start();
    const Browser browser = signedIn();

    const Reply reports = get("/console/api/reports?size=200", browser.headers());
    ASSERT_EQ(reports.status, 200);
    EXPECT_LE(reports.body.size(), MaximumReplyBytes);
    const QJsonArray rows = reports.json()[QStringLiteral("rows")].toArray();
    // The cap is met by cutting texts shorter, never by dropping rows.
    ASSERT_EQ(rows.size(), 200) << "every row is there, its texts cut shorter";
    for (const char* field : {"document", "printer", "user"}) {
        SCOPED_TRACE(field);
        const QJsonObject row = rows[0].toObject();
        // Shorter than ListedTextLength shows the texts were cut below the usual length to fit the
        // cap.
        EXPECT_LT(row[QLatin1String(field)].toString().size(), ListedTextLength);
        EXPECT_EQ(row[QLatin1String(field) + QStringLiteral("Cut")], QJsonValue(true));
    }
    const Reply one = get(
        "/console/api/reports/" + QByteArray::number(rows[0][QStringLiteral("id")].toInteger()), browser.headers());
    // The single report is still whole, even though the list cut it.
    EXPECT_EQ(one.json()[QStringLiteral("report")][QStringLiteral("document")].toString(), awkward);

    const Reply agents = get("/console/api/agents?size=200", browser.headers());
    ASSERT_EQ(agents.status, 200);
    EXPECT_LE(agents.body.size(), MaximumReplyBytes);
    EXPECT_EQ(agents.json()[QStringLiteral("agents")].toArray().size(), 200);

    const Reply people = get("/console/api/people", browser.headers());
    ASSERT_EQ(people.status, 200);
    const QJsonObject person = people.json()[QStringLiteral("people")].toArray().first().toObject();
    // The host of 1500 letters is cut to 1024, the People page's own length.
    EXPECT_EQ(person[QStringLiteral("host")].toString(), text(1024)) << "the People page's longest";
    EXPECT_EQ(person[QStringLiteral("hostCut")], QJsonValue(true));
    EXPECT_EQ(person[QStringLiteral("nameCut")], QJsonValue(true));

    const Reply overview = get("/console/api/overview", browser.headers());
    ASSERT_EQ(overview.status, 200);
    // The overview is small, so its printer is cut only to the usual length and no further.
    const QJsonObject top = overview.json()[QStringLiteral("topPrinters")].toArray().first().toObject();
    EXPECT_EQ(top[QStringLiteral("printer")].toString().size(), ListedTextLength);
    EXPECT_EQ(top[QStringLiteral("printerCut")], QJsonValue(true));
}

TEST_P(ConsoleBoundsTest, TheLiveStreamSendsReportsCutAsTheListDoes)
{
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    start();
    const Browser browser = signedIn();
    LiveStreamClient stream;
    // The stream opens before the report is stored, so the event must arrive live.
    ASSERT_TRUE(stream.open(port, browser.session)) << stream.seen.left(400).constData();
    addReport(anna, QStringLiteral("2026-12-13T09:00:00.000Z"), QStringLiteral("HP"), 2, false, text(700000));
    // Tells the console a report was stored, which is what sends it down the stream.
    console->reportStored();
    ASSERT_TRUE(stream.waitFor("\"documentCut\":true")) << stream.seen.left(300).constData();
    // The event stays under 16 KiB for a 700,000-character document, so only the cut text went
    // out.
    EXPECT_LT(stream.seen.size(), 16 * 1024) << "the event carries the cut text only";
    // text(ListedTextLength) is the start of text(700000) because the letters cycle.
    EXPECT_TRUE(stream.seen.contains("\"document\":\"" + text(ListedTextLength).toLatin1() + "\""));
}

TEST_P(ConsoleBoundsTest, AgentsArePagedSortedAndSearched)
{
    // 25 computers: PC-00 .. PC-24, version 400 + i, last seen at minute i;
    // every fifth also sent a notice from another address.
    for (int i = 0; i < 25; ++i) {
        // Two-digit padding makes name order match number order, PC-00 before PC-10.
        const QString host = QStringLiteral("PC-%1").arg(i, 2, 10, QLatin1Char('0'));
        registration(host, QStringLiteral("10.0.0.%1").arg(i), 400 + i,
            QStringLiteral("2026-12-13T08:%1:00.000Z").arg(i, 2, 10, QLatin1Char('0')));
        // i = 0, 5, 10, 15, 20 send a notice 30 seconds later from 10.9.9.i, with the host in
        // lower case.
        if (i % 5 == 0)
            notice(host.toLower(), QStringLiteral("10.9.9.%1").arg(i),
                QStringLiteral("2026-12-13T08:%1:30.000Z").arg(i, 2, 10, QLatin1Char('0')));
    }
    // Version 399, first seen weeks before the rest, and its name holds '%' and '_'.
    registration(
        QStringLiteral("100%_SURE"), QStringLiteral("10.1.1.1"), 399, QStringLiteral("2026-12-01T00:00:00.000Z"));
    start();
    const Browser browser = signedIn();
    // Returns hosts in reply order and, when asked, the reply's total of all matches.
    const auto hostsOf = [&](const QByteArray& query, qint64* total = nullptr) {
        const Reply reply = get("/console/api/agents?" + query, browser.headers());
        EXPECT_EQ(reply.status, 200) << query.constData() << reply.body.left(200).constData();
        const QJsonObject body = reply.json();
        if (total)
            *total = body[QStringLiteral("total")].toInteger();
        QStringList hosts;
        for (const QJsonValue agent : body[QStringLiteral("agents")].toArray())
            hosts.append(agent[QStringLiteral("host")].toString());
        return hosts;
    };

    // Pages of ten, most recently seen first: each agent once.
    QStringList all;
    qint64 total = 0;
    // Three pages of ten hold all 26 agents, the last page holding six.
    for (int page = 1; page <= 3; ++page)
        all += hostsOf("size=10&page=" + QByteArray::number(page), &total);
    EXPECT_EQ(total, 26);
    ASSERT_EQ(all.size(), 26);
    EXPECT_EQ(all.first(), QStringLiteral("PC-24"));
    // PC-20's latest message is its notice from "pc-20", yet it is listed as "PC-20".
    EXPECT_EQ(all[4], QStringLiteral("PC-20")) << "named as its reports name it, whatever case its latest message used";
    EXPECT_EQ(all.last(), QStringLiteral("100%_SURE"));
    // 26 distinct names across pages shows no agent was repeated or skipped.
    EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 26);
    // A page past the end is empty, not an error.
    EXPECT_TRUE(hostsOf("size=10&page=4").isEmpty());

    struct Case {
        const char* name;
        QByteArray query;
        QList<const char*> first; // the first hosts, in order
        qint64 total;
    };
    const Case cases[] = {
        {"by name, ignoring case", "q=pc-1&sort=host&dir=asc", {"PC-10", "PC-11", "PC-12"}, 10},
        {"by the latest address", "q=10.9.9.&sort=host&dir=asc", {"PC-00", "PC-05", "PC-10"}, 5},
        {"by version as shown", "q=4.07", {"PC-07"}, 1},
        {"% and _ taken literally", "q=%25_", {"100%_SURE"}, 1},
        {"nothing found", "q=nowhere", {}, 0},
        {"by version, lowest first", "sort=version&dir=asc&size=10", {"100%_SURE", "PC-00", "PC-01"}, 26},
        {"by registrations, then name", "sort=registrations&size=10", {"100%_SURE", "PC-00", "PC-01"}, 26},
        {"by notices", "sort=notices&size=10", {"PC-00", "PC-05", "PC-10"}, 26},
        {"first seen, oldest first", "sort=firstSeen&dir=asc&size=10", {"100%_SURE", "PC-00", "PC-01"}, 26},
        {"by address, as text", "sort=ip&dir=desc&size=10", {"PC-05", "PC-20", "PC-15"}, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 found = -1;
        const QStringList hosts = hostsOf(c.query, &found);
        EXPECT_EQ(found, c.total);
        QStringList expected;
        for (const char* host : c.first)
            expected.append(QString::fromUtf8(host));
        // Only the leading hosts are compared; the totals check the rest.
        EXPECT_EQ(hosts.mid(0, expected.size()), expected);
    }
}

TEST_P(ConsoleBoundsTest, AFilterNoStoreCanCompareIsRefusedPlainly)
{
    // The name "n" is what the final user=n filter matches.
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("n"), QStringLiteral("Rossi"));
    addReport(anna, QStringLiteral("2026-12-13T08:00:00.000Z"), QStringLiteral("HP"), 1, false, QStringLiteral("ab"));
    start();
    const Browser browser = signedIn();
    // Every NUL filter and every unknown sort, direction, page or size is refused with 400.
    const ApiCase cases[] = {
        {"a NUL in the document search", "GET", "/console/api/reports?q=a%00b", {}, 400},
        {"a NUL in the user", "GET", "/console/api/reports?user=n%00zzz", {}, 400},
        {"a NUL in the computer", "GET", "/console/api/reports?computer=%00", {}, 400},
        {"a NUL in the printer", "GET", "/console/api/reports?printer=HP%00", {}, 400},
        {"a NUL in the export's filter", "GET", "/console/api/reports.csv?q=a%00b", {}, 400},
        {"a NUL in the agents' search", "GET", "/console/api/agents?q=PC%00", {}, 400},
        {"an unknown agents' sort", "GET", "/console/api/agents?sort=password_hash", {}, 400},
        {"an unknown agents' direction", "GET", "/console/api/agents?dir=up", {}, 400},
        {"agents' page zero", "GET", "/console/api/agents?page=0", {}, 400},
        {"an agents' size that is no number", "GET", "/console/api/agents?size=many", {}, 400},
    };
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Request(port, c.method, c.target, browser.headers());
        EXPECT_EQ(reply.status, c.status);
        // Errors are JSON too, with an explanation in "error".
        EXPECT_EQ(reply.header("content-type"), "application/json");
        const QString why = reply.json()[QStringLiteral("error")].toString();
        EXPECT_FALSE(why.isEmpty()) << reply.body.left(200).constData();
        // The explanation must not echo the store's wording about SQL or queries.
        EXPECT_FALSE(why.contains(QLatin1String("SQL"), Qt::CaseInsensitive) || why.contains(QLatin1String("query")))
            << why.toStdString();
    }
    // Without the NUL the same filters find the report.
    EXPECT_EQ(get("/console/api/reports?user=n&q=ab", browser.headers()).json()[QStringLiteral("total")].toInt(), 1);
}

TEST_P(ConsoleBoundsTest, AStoreFailureIsToldWithoutTheStoresOwnWords)
{
    const qint64 anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    addReport(anna, QStringLiteral("2026-12-13T08:00:00.000Z"), QStringLiteral("HP"), 1, false, QStringLiteral("ab"));
    start();
    const Browser browser = signedIn();
    // Tables gone under the server: every query of them fails inside the store.
    ASSERT_EQ(db->query("DROP TABLE report_totals", {}), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(db->query("DROP TABLE client_notices", {}), Status::Ok) << db->lastError().toStdString();
    for (const char* path : {"/console/api/overview", "/console/api/agents"}) {
        SCOPED_TRACE(path);
        const Reply reply = get(path, browser.headers());
        EXPECT_EQ(reply.status, 503);
        const QString why = reply.json()[QStringLiteral("error")].toString();
        EXPECT_FALSE(why.isEmpty());
        // Neither the table names nor the store's usual error phrases may reach the reply.
        for (const char* internal : {"report_totals", "client_notices", "table", "relation", "run a query"})
            EXPECT_FALSE(reply.body.contains(internal)) << reply.body.constData();
    }
}

// Each TEST_P runs once against SQLite and once against PostgreSQL; StoreName names each run.
INSTANTIATE_TEST_SUITE_P(
    Stores, ConsoleBoundsTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

// CutText counts code points. Length 0 leaves the text whole, and a lone high surrogate still
// counts as one character.
TEST(ConsoleTextTest, CutTextCountsCharactersAsTheStoresDo)
{
    struct Case {
        const char* name;
        QString text;
        int length;
        QString shown;
        bool cut;
    };
    const QString fox = QStringLiteral("\U0001F98A");
    const Case cases[] = {
        {"shorter", QStringLiteral("abc"), 5, QStringLiteral("abc"), false},
        {"as long", QStringLiteral("abcde"), 5, QStringLiteral("abcde"), false},
        {"longer", QStringLiteral("abcdef"), 5, QStringLiteral("abcde"), true},
        {"pairs count once", fox + fox + fox, 2, fox + fox, true},
        {"pairs as long", fox + fox, 2, fox + fox, false},
        {"no length is whole", QStringLiteral("abcdef"), 0, QStringLiteral("abcdef"), false},
        {"a lone high surrogate counts once", QString(QChar(0xD83E)) + QStringLiteral("ab"), 1, QString(QChar(0xD83E)),
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool cut = false;
        EXPECT_EQ(CutText(c.text, c.length, &cut), c.shown);
        EXPECT_EQ(cut, c.cut);
    }
}

TEST(ConsoleTextTest, BoundedJsonHalvesTheLengthUntilTheReplyFits)
{
    const QString long_ = QString(4000, QLatin1Char('x'));
    // The compact form of {"t":"…"} is the text plus 8 bytes, so a reply of length n is n + 8
    // bytes.
    const auto build = [&long_](int length) {
        bool cut = false;
        return QJsonObject{{QStringLiteral("t"), CutText(long_, length, &cut)}};
    };
    int used = -1;
    // 1024 + 8 bytes fits in 1 MiB, so the first length is kept.
    EXPECT_EQ(BoundedJson(build, 1024, 1 << 20, &used).size(), 1024 + 8);
    EXPECT_EQ(used, 1024) << "a reply that fits is not cut further";
    // With a cap of 300: 1032 is over, 520 is over, 264 fits, so the length used is 256.
    EXPECT_LE(BoundedJson(build, 1024, 300, &used).size(), 300);
    EXPECT_EQ(used, 256);
    // Even one character gives 9 bytes, over 5. Halving stops at 1 rather than reaching zero.
    BoundedJson(build, 1024, 5, &used);
    EXPECT_EQ(used, 1) << "it stops at one character";
}

} // namespace
