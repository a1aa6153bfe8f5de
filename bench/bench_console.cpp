// The administrators' console on a year of reports: what a reports page,
// the overview, a CSV export and the money pages (the Overview with its
// cost, a drill-down, a month's statement as PDF) cost on the SQLite file
// and on PostgreSQL, each next to its goal; and how fast reports are stored
// while a price changes. Both stores get the same generated reports,
// departments and prices first (--reports N, default 1,000,000), so their
// figures and results compare.
//
// Usage: bench_console [--reports N] [--runs N] [--plans] [--postgres-only]
//                      [--money-only] [--store-seconds N]
//   --runs           timed runs of each quick measure after the warm-up
//                    (default 21; slow measures get fewer)
//   --plans          the statements and query plans of every measure, not
//                    only of those that miss their goal
//   --postgres-only  PostgreSQL alone, for sizes the SQLite fill would take
//                    too long for
//   --money-only     the money measures alone, without the reports pages,
//                    the plain overview and the CSV exports
//   --store-seconds  how long reports are stored alone, during previews and
//                    during price changes, each (default 5, in turns of 1;
//                    0: not at all, as the price preview on ten million
//                    reports outlasts a turn)
//   --pg-set         a PostgreSQL setting other than its default, as
//                    shared_buffers=512MB; may be given more than once
//   --now            the instant the year of reports ends (ISO 8601), so
//                    that two runs generate the same reports
//   --hold           keeps the private PostgreSQL up so long after the
//                    measures, printing where it is
//   --connect        measures the PostgreSQL database at this URI as it is,
//                    filled by a run held with the same --reports and --now
#include <sqlite3.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include "bench/benchsupport.h"
#include "server/accounting/departments.h"
#include "server/accounting/drilldown.h"
#include "server/accounting/prices.h"
#include "server/accounting/statementpdf.h"
#include "server/accounting/statements.h"
#include "server/console/consoledata.h"
#include "server/csvexport.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"

using namespace corvessa;
using namespace corvessa::server;
using Clock = std::chrono::steady_clock;

namespace {

// One computer per user, so the 2000 hosts, the per-user job counters and the user cycle in
// StoreFor all depend on this count; user ids in both stores run from 1 to UserCount.
constexpr int UserCount = 2000;
// Must match the twelve entries of DepartmentCodes and the twelve weights of the department
// distribution in Generate; a department's printers are the indexes d * PrintersPerDepartment up
// to d * PrintersPerDepartment + 4.
constexpr int Departments = 12;
constexpr int PrintersPerDepartment = 5; // 60 printers
// Days of history; index HistoryDays - 1 in Generate's day tables is today, index 0 the oldest
// day.
constexpr int HistoryDays = 365;
// exportCsv asks for this many rows per call and stops at the first slice that comes back shorter.
constexpr int ExportSlice = 2000; // rows a CSV export reads at a time
// Goals are compared with the median of the timed runs, never with the p95 or the warm-up.
constexpr double PageGoalMs = 100;
constexpr double OverviewGoalMs = 300;
// MakeWorkload picks this goal or LargeMoneyGoalMs by whether more than 2,000,000 reports are
// generated.
constexpr double MoneyGoalMs = 300; // at 1,000,000 reports
constexpr double LargeMoneyGoalMs = 1000; // at 10,000,000

// Wall time in milliseconds since `start` on the steady clock, so changes to the system clock
// during a run do not bend the figures.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// The generated reports

struct Worker {
    // The computer name, as DepartmentCode-PC plus a four-digit number, and the host every report
    // of this user carries.
    QString host;
    QString name;
    QString lastName;
    // Unique per user, built from the department and the user's index; a report's peer is this
    // address plus a port.
    QByteArray address; // its computer's, for the peer
    int department = 0; // of DepartmentCodes
    // Both printer fields are indexes into DataSet::printers inside the user's own department
    // block; they are drawn independently and may be the same printer.
    int homePrinter = 0;
    int otherPrinter = 0;
};

// One report as both stores receive it, its texts already UTF-8, so the
// fill times the stores rather than the formatting.
struct Row {
    // UTC milliseconds since the epoch; the rows are sorted by it before ids, users and texts are
    // drawn, so the store's insertion order follows time.
    qint64 receivedMs = 0;
    int user = 0;
    int printer = 0;
    int jobId = 0;
    int pages = 0;
    bool color = false;
    // 0 is today in the data set's zone, HistoryDays - 1 the oldest day.
    int localDay = 0; // days before today
    int localSecond = 0; // of that day, when the job started
    // The UTC ISO text with milliseconds, which the stores receive as the report's received time
    // and which Checksum later slices by position.
    QByteArray received;
    // Local day as dd/MM/yyyy, and the start time as H:mm:ss with an unpadded hour, as both stores
    // receive them.
    QByteArray startDate;
    QByteArray startTime;
    QByteArray document;
    QByteArray peer;
};

// Everything both stores are filled from, plus the instant and zone the console's pages are later
// asked about.
struct DataSet {
    QDateTime now;
    QTimeZone zone;
    QList<Worker> users;
    QStringList printers;
    std::vector<Row> rows;
};

// The names include accented and non-Latin letters and apostrophes, so the stores and the
// user-name filter handle multi-byte UTF-8 and quotes.
const char* const FirstNames[] = {"Marco", "Giulia", "Luca", "Francesca", "Alessandro", "Chiara", "Andrea", "Sara",
    "Matteo", "Elena", "Davide", "Valentina", "Simone", "Martina", "Federico", "Laura", "Stefano", "Anna", "Paolo",
    "Silvia", "Roberto", "Paola", "Giorgio", "Elisa", "Nicola", "Federica", "Fabio", "Roberta", "Daniele", "Monica",
    "Michele", "Cristina", "Riccardo", "Barbara", "Emanuele", "Serena", "Lorenzo", "Alessia", "Filippo", "Ilaria",
    "Tommaso", "Beatrice", "Pietro", "Noemi", "Niccolò", "Zoë", "John", "Mary", "Peter", "Susan", "Ahmed", "Fatima",
    "Wei", "Olga", "José", "Ana", "Hans", "Ingrid", "Kevin", "Lucía"};
const char* const LastNames[] = {"Rossi", "Russo", "Ferrari", "Esposito", "Bianchi", "Romano", "Colombo", "Ricci",
    "Marino", "Greco", "Bruno", "Gallo", "Conti", "De Luca", "Mancini", "Costa", "Giordano", "Rizzo", "Lombardi",
    "Moretti", "Barbieri", "Fontana", "Santoro", "Mariani", "Rinaldi", "Caruso", "Ferrara", "Galli", "Martini", "Leone",
    "Longo", "Gentile", "Martinelli", "Vitale", "Lombardo", "Serra", "Coppola", "De Santis", "D'Angelo", "Marchetti",
    "Parisi", "Villa", "Conte", "Ferraro", "Ferri", "Fabbri", "Bianco", "Marini", "Grasso", "Valentini", "Messina",
    "Sala", "De Angelis", "Gatti", "Pellegrini", "Palumbo", "Sanna", "Farina", "Rizzi", "Monti", "Cattaneo", "Morelli",
    "Amato", "Silvestri", "Mazza", "Testa", "Grassi", "Pellegrino", "Carbone", "Giuliani", "Benedetti", "Barone",
    "Rossetti", "Caputo", "Montanari", "Guerra", "Palmieri", "Bernardi", "Martino", "Fiore", "De Rosa", "Ferretti",
    "Bellini", "Basile", "Riva", "Donati", "Piras", "Vitali", "Battaglia", "Sartori", "Neri", "Costantini", "Milani",
    "Pagano", "Ruggiero", "Sorrentino", "D'Amico", "Orlando", "Damico", "Negri", "Müller", "Smith", "O'Brien", "García",
    "Nowak", "Dubois", "Kowalski", "Nguyen", "Öztürk", "Schmidt"};
// Index order matters: it is the department index of Worker, the order of the weights in Generate
// and the order SetUpMoney adds departments in.
const char* const DepartmentCodes[Departments]
    = {"ACC", "SAL", "HR", "IT", "LEG", "MKT", "OPS", "PUR", "RND", "QA", "LOG", "ADM"};
const char* const Sites[] = {"MIL", "ROM", "TOR"};
// PrinterModels has eight entries; Generate picks one by (d * 3 + p) % 8.
const char* const PrinterModels[] = {"HP LaserJet M507", "HP Color LaserJet M479", "Kyocera TASKalfa 3252ci",
    "Brother HL-L6400", "Canon iR-ADV C5840i", "Ricoh IM 430", "Xerox B405", "Epson WF-C879R"};
// Shared words, so a text search finds some documents, not all or none.
const char* const Topics[]
    = {"Budget", "Sales report", "Forecast", "Inventory", "Payroll", "Contract", "Meeting minutes", "Travel expenses",
        "Quarterly report", "Offer", "Purchase order", "Delivery note", "Training plan", "Safety checklist",
        "Price list", "Timesheet", "Project plan", "Marketing brief", "Customer list", "Audit", "Tender", "Warranty",
        "Maintenance log", "Shift schedule", "Preventivo", "Verbale riunione", "Bolla di consegna", "Ordine",
        "Listino prezzi", "Budget review", "Organigramma", "Calendario ferie", "Report vendite", "Nota spese",
        "Certificato", "Presentazione", "Lettera", "Curriculum", "Manuale", "Procedura qualità"};
const char* const Qualifiers[] = {"2024", "2025", "Q1", "Q2", "Q3", "Q4", "final", "draft", "v2", "rev. 3", "north",
    "south", "Milano", "Roma", "(copy)", "gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio",
    "settembre", "ottobre", "novembre", "dicembre", "FINAL", "signed", "approved"};
// Some customer names hold commas and double quotes, which the CSV exports of document names must
// quote.
const char* const Customers[] = {"Rossi & Figli, S.p.A.", "Acme Srl", "Università di Pavia", "Caffè Centrale",
    "Bianchi Costruzioni", "Nordic \"Fjord\" AB", "Ospedale San Carlo", "Comune di Lodi", "Tecno, Inc.", "Müller GmbH"};
// pdf appears twice, so it is drawn twice as often as each other extension.
const char* const Extensions[] = {"pdf", "docx", "xlsx", "pdf", "pptx", "txt"};

// Uniform draw from any fixed-size array; the bounds 0 and N - 1 are both included.
template <typename T, std::size_t N> const T& pick(const T (&list)[N], std::mt19937_64& random)
{
    return list[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

// One document title, its kind chosen by a roll of 0 to 99 against cumulative percentages; every
// draw comes from `random`, so the same seed gives the same titles.
QByteArray documentName(std::mt19937_64& random, const QDate& day)
{
    std::uniform_int_distribution<int> number(1, 99999);
    const QByteArray topic = pick(Topics, random);
    const QByteArray qualifier = pick(Qualifiers, random);
    // Kinds of document, in percent: 30, 15, 10, 12, 8, 10, 8, 4, 3.
    static const int below[] = {30, 45, 55, 67, 75, 85, 93, 97, 100};
    const int roll = int(random() % 100);
    switch (std::upper_bound(std::begin(below), std::end(below), roll) - std::begin(below)) {
    case 0:
        return topic + ' ' + qualifier + '.' + pick(Extensions, random);
    case 1:
        return "Microsoft Word - " + topic + ' ' + qualifier + ".docx";
    case 2:
        return topic + " - " + QByteArray(pick(Customers, random)) + ".pdf";
    case 3:
        // Half the invoices use the Italian form with the qualifier after a slash.
        return random() % 2 ? "Invoice " + QByteArray::number(number(random)) + ".pdf"
                            : "Fattura n. " + QByteArray::number(number(random)) + '/' + qualifier + ".pdf";
    case 4:
        // The topic is lower-cased and its spaces turned into underscores before it goes into the
        // path.
        return "http://intranet.local/wiki/" + topic.toLower().replace(' ', '_') + '/'
            + QByteArray::number(number(random));
    case 5:
        return "Outlook - RE: " + topic + ' ' + qualifier;
    case 6:
        // Scans carry the report's local day, not the received day in UTC.
        return "Scan_" + day.toString(QStringLiteral("yyyyMMdd")).toLatin1() + '_' + QByteArray::number(number(random))
            + ".pdf";
    case 7:
        return random() % 2 ? QByteArray("Untitled - Notepad")
                            : QByteArray("Document") + QByteArray::number(random() % 9 + 1);
    default:
        return "Slides \"" + topic + "\" " + qualifier + ".pptx";
    }
}

// Reports over the last year up to `now`: most on working days and hours,
// a few users and printers busier than the rest, small jobs far more often
// than large ones. The ids follow the received times, as a live server's do.
DataSet Generate(qint64 count, const QDateTime& now, const QTimeZone& zone)
{
    DataSet data;
    data.now = now;
    data.zone = zone;
    // A fixed seed and a fixed order of draws: the same count, instant and zone give the same
    // rows, which lets two runs and the --connect mode compare.
    std::mt19937_64 random(0xC0FFEE);

    // Sixty names such as "ACC-MIL01 HP LaserJet M507" for d 0, p 0, or "SAL-ROM01 Brother
    // HL-L6400" for d 1, p 0: site by (d + p) % 3, model by (d * 3 + p) % 8.
    for (int d = 0; d < Departments; ++d)
        for (int p = 0; p < PrintersPerDepartment; ++p)
            data.printers.append(QStringLiteral("%1-%2%3 %4")
                                     .arg(QLatin1String(DepartmentCodes[d]), QLatin1String(Sites[(d + p) % 3]))
                                     .arg(p + 1, 2, 10, QLatin1Char('0'))
                                     .arg(QLatin1String(PrinterModels[(d * 3 + p) % 8])));
    // Departments of uneven size; each prints mostly on its own printers.
    std::discrete_distribution<int> department{10, 14, 3, 5, 4, 7, 20, 6, 12, 5, 9, 5};
    std::vector<double> userWeights;
    // A lognormal weight per user gives a long tail: most users print a little, a few far more.
    std::lognormal_distribution<double> activity(0, 0.9);
    for (int u = 0; u < UserCount; ++u) {
        const int d = department(random);
        Worker person;
        person.department = d;
        // For u 0 in ACC this gives "ACC-PC0001"; the number is the user index plus one, padded to
        // four digits.
        person.host
            = QStringLiteral("%1-PC%2").arg(QLatin1String(DepartmentCodes[d])).arg(u + 1, 4, 10, QLatin1Char('0'));
        person.name = QString::fromUtf8(pick(FirstNames, random));
        person.lastName = QString::fromUtf8(pick(LastNames, random));
        person.address = "10." + QByteArray::number(d + 1) + '.' + QByteArray::number(u / 250) + '.'
            + QByteArray::number(u % 250 + 2);
        std::uniform_int_distribution<int> own(0, PrintersPerDepartment - 1);
        person.homePrinter = d * PrintersPerDepartment + own(random);
        person.otherPrinter = d * PrintersPerDepartment + own(random);
        data.users.append(person);
        // Drawn after the person's fields inside the same loop, so the order of draws, and with it
        // every later row, stays fixed.
        userWeights.push_back(activity(random));
    }
    std::discrete_distribution<int> user(userWeights.begin(), userWeights.end());

    // The day boundaries, the weekday weights and the "today" cut are all taken in the data set's
    // zone, not in UTC.
    const QDateTime localNow = now.toTimeZone(zone);
    const QDate today = localNow.date();
    // Seconds since local midnight; it cuts today's weight and, below, keeps today's reports out
    // of the future.
    const int nowSecond = localNow.time().msecsSinceStartOfDay() / 1000;
    std::vector<double> dayWeights;
    // The day's date at 00:00 UTC, not local midnight: adding the local second and subtracting the
    // day's offset gives the UTC instant, e.g. 09:00 at UTC+1 becomes 08:00 UTC.
    std::vector<qint64> dayStartMs; // local midnight, UTC milliseconds
    std::vector<int> dayOffset; // seconds east of UTC at noon: DST turns at night
    // Counting down from HistoryDays - 1 to 0 pushes the oldest day first, so index HistoryDays -
    // 1 of each table is today.
    for (int back = HistoryDays - 1; back >= 0; --back) {
        const QDate day = today.addDays(-back);
        const int weekday = day.dayOfWeek();
        // Weekdays weigh 1, Saturday 0.08 and Sunday 0.03 (dayOfWeek gives 6 and 7 for them).
        double weight = weekday <= 5 ? 1.0 : weekday == 6 ? 0.08 : 0.03;
        if (back == 0)
            weight *= std::max(0.02, nowSecond / 86400.0); // today is not over
        dayWeights.push_back(weight);
        dayOffset.push_back(QDateTime(day, QTime(12, 0), zone).offsetFromUtc());
        dayStartMs.push_back(QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());
    }
    std::discrete_distribution<int> dayOf(dayWeights.begin(), dayWeights.end());
    // Relative weights for hours 0 to 23, highest from 9 to 11 and 14 to 16 with a dip at 12 and
    // 13; discrete_distribution normalises them.
    static const double hourWeights[24] = {0.02, 0.01, 0.01, 0.01, 0.01, 0.02, 0.1, 0.4, 1.5, 3.5, 4, 4, 2.5, 1.5, 3.5,
        4, 3.5, 2, 0.8, 0.3, 0.15, 0.1, 0.05, 0.03};
    std::discrete_distribution<int> hour(std::begin(hourWeights), std::end(hourWeights));
    std::uniform_int_distribution<int> secondOfHour(0, 3599);
    std::uniform_int_distribution<int> milli(0, 999);

    data.rows.resize(std::size_t(count));
    for (Row& row : data.rows) {
        int day = 0;
        int second = 0;
        // Draws day and second again while they fall on today after now; in the first minute of
        // the day the check is skipped, so the loop always ends.
        do {
            day = dayOf(random);
            second = hour(random) * 3600 + secondOfHour(random);
        } while (day == HistoryDays - 1 && second >= nowSecond && nowSecond > 60);
        // Turns the table index back into days before today: index HistoryDays - 1 gives 0.
        row.localDay = HistoryDays - 1 - day;
        row.localSecond = second;
        // A random millisecond is added so several reports in one second still get distinct,
        // ordered instants.
        row.receivedMs = dayStartMs[std::size_t(day)] + qint64(second) * 1000 + milli(random)
            - qint64(dayOffset[std::size_t(day)]) * 1000;
    }
    // After this sort the rows are in received order, and the second pass draws users, job ids and
    // texts in that order, so job ids rise with time.
    std::sort(
        data.rows.begin(), data.rows.end(), [](const Row& a, const Row& b) { return a.receivedMs < b.receivedMs; });

    // Each user's job ids start at a random 1 to 900 and rise by one per report in received order,
    // as one client's would.
    std::vector<int> nextJob(UserCount);
    for (int& job : nextJob)
        job = std::uniform_int_distribution<int>(1, 900)(random);
    std::bernoulli_distribution colour(0.2);
    std::uniform_int_distribution<int> anyPrinter(0, int(data.printers.size()) - 1);
    // Mean 3, so 1 + int(draw) is mostly 1 to 4 pages and capped at 50; the other branch makes 4
    // percent of jobs 10 to 50 pages.
    std::exponential_distribution<double> smallJob(1 / 3.0);
    std::uniform_int_distribution<int> port(49152, 65535);
    for (Row& row : data.rows) {
        row.user = user(random);
        const Worker& person = data.users[row.user];
        const int where = int(random() % 100);
        // 70 percent on the home printer, 20 on the second one, 10 on any of the 60.
        row.printer = where < 70 ? person.homePrinter : where < 90 ? person.otherPrinter : anyPrinter(random);
        row.jobId = nextJob[std::size_t(row.user)]++;
        row.pages = random() % 100 < 4 ? std::uniform_int_distribution<int>(10, 50)(random)
                                       : std::min(50, 1 + int(smallJob(random)));
        row.color = colour(random);
        // The job started a few seconds before its report arrived.
        const int started = std::max(0, row.localSecond - int(random() % 8));
        const QDate day = today.addDays(-row.localDay);
        row.received = QDateTime::fromMSecsSinceEpoch(row.receivedMs, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
        row.startDate = day.toString(QStringLiteral("dd/MM/yyyy")).toLatin1();
        // The hour is not padded: started 32703 gives 9:05:03 (32703 / 3600 = 9, 545 % 60 = 5,
        // 32703 % 60 = 3).
        row.startTime = QByteArray::number(started / 3600) + ':'
            + QByteArray::number(started / 60 % 60).rightJustified(2, '0') + ':'
            + QByteArray::number(started % 60).rightJustified(2, '0');
        row.document = documentName(random, day);
        // Ports from 49152 to 65535, a fresh one per report.
        row.peer = person.address + ':' + QByteArray::number(port(random));
    }
    return data;
}

// ---------------------------------------------------------------------------
// Filling the stores

// The SQLite file: the server makes the schema, then one transaction of a
// prepared INSERT on a connection of our own: Storage::query prepares each
// statement again and converts every text, about seven times slower here.
bool fillSqlite(const QString& path, const DataSet& data, QString& error)
{
    {
        // The server's store is opened only to create the schema and is closed at the end of this
        // block, before the raw connection opens the same file.
        const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Sqlite);
        if (!store->open(path)) {
            error = store->lastError();
            return false;
        }
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE the file must already exist, which the block above guarantees
    // when it succeeds.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return false;
    }
    // Closes the connection on every return below, including the early failures.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, &sqlite3_close_v2);
    // Runs one statement and on failure puts the statement and SQLite's message into `error`.
    const auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        error = QStringLiteral("%1: %2").arg(QLatin1String(sql), QString::fromUtf8(sqlite3_errmsg(db)));
        return false;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
    // Returns an empty Statement when preparing fails, with the message in `error`; each caller
    // tests it before stepping.
    const auto prepare = [&](const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
            error = QString::fromUtf8(sqlite3_errmsg(db));
        return Statement(raw, &sqlite3_finalize);
    };
    // SQLITE_STATIC means SQLite does not copy the text, so each bound QByteArray must stay alive
    // until the step and reset that follow.
    const auto text = [](sqlite3_stmt* statement, int index, const QByteArray& value) {
        sqlite3_bind_text(statement, index, value.constData(), int(value.size()), SQLITE_STATIC);
    };
    // A generous cache keeps the indexes in memory while they grow; the
    // file is synced once, at the checkpoint.
    if (!exec("PRAGMA cache_size=-1048576") || !exec("PRAGMA synchronous=OFF") || !exec("BEGIN"))
        return false;
    {
        // Ids are given explicitly as index + 1, so reports can refer to user row.user + 1 without
        // reading anything back.
        const Statement users = prepare("INSERT INTO users (id, host, name, last_name) VALUES (?1, ?2, ?3, ?4)");
        if (!users)
            return false;
        for (qsizetype i = 0; i < data.users.size(); ++i) {
            const Worker& person = data.users[i];
            // Kept in locals so the texts bound with SQLITE_STATIC live until sqlite3_step has
            // run.
            const QByteArray host = person.host.toUtf8();
            const QByteArray name = person.name.toUtf8();
            const QByteArray lastName = person.lastName.toUtf8();
            sqlite3_bind_int64(users.get(), 1, i + 1);
            text(users.get(), 2, host);
            text(users.get(), 3, name);
            text(users.get(), 4, lastName);
            // Each step must end in SQLITE_DONE; the reset then readies the same prepared
            // statement for the next row, whose values replace every binding.
            if (sqlite3_step(users.get()) != SQLITE_DONE) {
                error = QString::fromUtf8(sqlite3_errmsg(db));
                return false;
            }
            sqlite3_reset(users.get());
        }
        // Printer names and hosts are converted once here, so the report loop binds ready UTF-8
        // bytes that live as long as the loop.
        QList<QByteArray> printers;
        for (const QString& printer : data.printers)
            printers.append(printer.toUtf8());
        QList<QByteArray> hosts;
        for (const Worker& person : data.users)
            hosts.append(person.host.toUtf8());
        const Statement reports = prepare("INSERT INTO reports (received, user_id, job_id, pages, printer, color, host,"
                                          " document, start_date, start_time, peer)"
                                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        if (!reports)
            return false;
        sqlite3_stmt* s = reports.get();
        for (const Row& row : data.rows) {
            text(s, 1, row.received);
            sqlite3_bind_int64(s, 2, row.user + 1);
            sqlite3_bind_int64(s, 3, row.jobId);
            sqlite3_bind_int64(s, 4, row.pages);
            text(s, 5, printers[row.printer]);
            sqlite3_bind_int64(s, 6, row.color ? 1 : 0);
            text(s, 7, hosts[row.user]);
            text(s, 8, row.document);
            text(s, 9, row.startDate);
            text(s, 10, row.startTime);
            text(s, 11, row.peer);
            if (sqlite3_step(s) != SQLITE_DONE) {
                error = QString::fromUtf8(sqlite3_errmsg(db));
                return false;
            }
            sqlite3_reset(s);
        }
    }
    // COMMIT writes the single transaction; the TRUNCATE checkpoint then, in WAL mode, folds the
    // log into the database file and empties it, so the file's size and reads reflect the whole
    // fill.
    return exec("COMMIT") && exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// COPY's text format: backslash, tab and line ends escaped.
void copyField(QByteArray& out, const QByteArray& value)
{
    // Only these four bytes are escaped; every other byte, multi-byte UTF-8 included, passes
    // unchanged: "a\tb" becomes "a\\tb".
    for (const char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

// Owns one libpq connection for the fill and the setup statements; callers must test ok() before
// use, as the constructor does not report failure.
class PgConnection {
public:
    explicit PgConnection(const QString& conninfo)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
    {
    }
    ~PgConnection()
    {
        // Freed whether or not the connection succeeded.
        PQfinish(m_conn);
    }
    // Copying is deleted, so no two objects can finish the same connection.
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    bool ok(QString& error) const
    {
        if (PQstatus(m_conn) == CONNECTION_OK)
            return true;
        error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        return false;
    }
    // Every result is cleared at once; both PGRES_COMMAND_OK and PGRES_TUPLES_OK count as success,
    // so a SELECT such as the setval call passes.
    bool exec(const char* sql, QString& error)
    {
        PGresult* result = PQexec(m_conn, sql);
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return true;
        error = QStringLiteral("%1: %2").arg(QLatin1String(sql), QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
        return false;
    }
    // `produce` appends lines to the buffer and says whether more follow.
    bool copy(const char* sql, const std::function<bool(QByteArray&)>& produce, QString& error)
    {
        // COPY ... FROM STDIN answers with PGRES_COPY_IN; any other status means the statement
        // failed before any data was sent.
        PGresult* start = PQexec(m_conn, sql);
        const bool copying = PQresultStatus(start) == PGRES_COPY_IN;
        PQclear(start);
        if (!copying) {
            error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
            return false;
        }
        QByteArray buffer;
        bool more = true;
        bool sent = true;
        // Calls `produce` until it reports no more rows or a send fails; an empty buffer is not
        // sent.
        while (more && sent) {
            buffer.clear();
            more = produce(buffer);
            sent = buffer.isEmpty() || PQputCopyData(m_conn, buffer.constData(), int(buffer.size())) == 1;
        }
        // Ends the COPY normally, or, when a send failed, with an error message that makes the
        // server abort and discard it; the earlier failure is kept either way.
        sent = PQputCopyEnd(m_conn, sent ? nullptr : "the benchmark stopped") == 1 && sent;
        bool done = sent;
        // The COPY's outcome arrives as results, which must be read to the end, until a null
        // result, before the connection can run another command.
        while (PGresult* result = PQgetResult(m_conn)) {
            done = done && PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        if (!done)
            error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        return done;
    }
    // libpq's number form, major * 10000 + minor, e.g. 160002; 0 on a bad connection. Callers
    // divide by 10000 for the major version.
    int serverVersion() const
    {
        return PQserverVersion(m_conn);
    }
    // The rows of a query, each a list of its texts; nullopt on failure.
    std::optional<QList<QByteArrayList>> rows(const char* sql, QString& error)
    {
        // Only PGRES_TUPLES_OK counts; on failure the statement and message go into `error` and
        // the result is still cleared.
        PGresult* result = PQexec(m_conn, sql);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            error
                = QStringLiteral("%1: %2").arg(QLatin1String(sql), QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
            PQclear(result);
            return std::nullopt;
        }
        QList<QByteArrayList> all;
        for (int row = 0; row < PQntuples(result); ++row) {
            QByteArrayList fields;
            for (int column = 0; column < PQnfields(result); ++column)
                fields.append(QByteArray(PQgetvalue(result, row, column), PQgetlength(result, row, column)));
            all.append(fields);
        }
        PQclear(result);
        return all;
    }

private:
    PGconn* m_conn;
};

// PostgreSQL: the server makes the schema, then COPY, the bulk path. With
// `indexesAfter` the reports' indexes (the server's own definitions) are
// dropped before the load and built once after it, rather than entry by
// entry: at ten million reports they no longer fit in memory while growing.
bool fillPostgres(const QString& uri, const QString& conninfo, const DataSet& data, bool indexesAfter, QString& error)
{
    {
        // As with SQLite, the server's store creates the schema and is closed again before the raw
        // COPY connection opens.
        const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Postgres);
        if (!store->open(uri)) {
            error = store->lastError();
            return false;
        }
    }
    PgConnection pg(conninfo);
    if (!pg.ok(error))
        return false;
    // Kept outside the lambda, so each call of `produce` continues where the last one stopped; a
    // call appends rows until about 1 MiB is buffered, and a row may push it a little past.
    qsizetype nextUser = 0;
    const bool users = pg.copy(
        "COPY users (id, host, name, last_name) FROM STDIN",
        [&](QByteArray& out) {
            for (; nextUser < data.users.size() && out.size() < (1 << 20); ++nextUser) {
                const Worker& person = data.users[nextUser];
                out += QByteArray::number(nextUser + 1) + '\t';
                copyField(out, person.host.toUtf8());
                out += '\t';
                copyField(out, person.name.toUtf8());
                out += '\t';
                copyField(out, person.lastName.toUtf8());
                out += '\n';
            }
            return nextUser < data.users.size();
        },
        error);
    // COPY stores the explicit ids 1..UserCount without moving the serial sequence; setting it to
    // the largest id makes later inserts that take ids from the sequence start after them.
    if (!users || !pg.exec("SELECT setval(pg_get_serial_sequence('users', 'id'), (SELECT max(id) FROM users))", error))
        return false;
    QList<QByteArrayList> indexes;
    if (indexesAfter) {
        // The reports' secondary indexes with their quoted names and full CREATE INDEX text; the
        // primary key stays, as COPY is not slowed by it enough to drop it.
        const std::optional<QList<QByteArrayList>> found
            = pg.rows("SELECT quote_ident(indexname), indexdef FROM pg_indexes WHERE schemaname = current_schema()"
                      " AND tablename = 'reports' AND indexname <> 'reports_pkey'",
                error);
        if (!found)
            return false;
        indexes = *found;
        for (const QByteArrayList& index : std::as_const(indexes))
            if (!pg.exec(QByteArray("DROP INDEX " + index[0]).constData(), error))
                return false;
    }
    // Printer names and hosts are escaped once; the row loop then appends them as they are.
    QList<QByteArray> printers;
    for (const QString& printer : data.printers) {
        QByteArray field;
        copyField(field, printer.toUtf8());
        printers.append(field);
    }
    QList<QByteArray> hosts;
    for (const Worker& person : data.users) {
        QByteArray field;
        copyField(field, person.host.toUtf8());
        hosts.append(field);
    }
    std::size_t next = 0;
    const bool copied = pg.copy(
        "COPY reports (received, user_id, job_id, pages, printer, color, host, document, start_date, start_time, peer)"
        " FROM STDIN",
        [&](QByteArray& out) {
            for (; next < data.rows.size() && out.size() < (1 << 20); ++next) {
                const Row& row = data.rows[next];
                // Received, numbers, printer, colour and host go in as fields separated by tabs;
                // only the document is escaped per row, as the generated dates, times, received
                // texts and peers hold no tab, backslash or line end.
                out += row.received + '\t' + QByteArray::number(row.user + 1) + '\t' + QByteArray::number(row.jobId)
                    + '\t' + QByteArray::number(row.pages) + '\t' + printers[row.printer] + '\t'
                    + (row.color ? "1\t" : "0\t") + hosts[row.user] + '\t';
                copyField(out, row.document);
                out += '\t' + row.startDate + '\t' + row.startTime + '\t' + row.peer + '\n';
            }
            return next < data.rows.size();
        },
        error);
    // Sets the memory for index builds on this session only; it comes before any CREATE INDEX
    // below.
    if (!copied || !pg.exec("SET maintenance_work_mem = '1GB'", error))
        return false;
    // index[1] is pg_indexes.indexdef, a complete CREATE INDEX statement that recreates the
    // dropped index as it was.
    for (const QByteArrayList& index : std::as_const(indexes))
        if (!pg.exec(index[1].constData(), error))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Statements and plans

// Passes everything to another store, noting each statement the console's
// calls run, with its parameters and time: the plans of a slow measure are
// those of its exact statements.
class RecordingStorage : public Storage {
public:
    // One query() call: its SQL, parameters, and time including the row callback.
    struct Statement {
        QByteArray sql;
        QList<SqlValue> parameters;
        double ms = 0;
    };

    explicit RecordingStorage(Storage& inner)
        : m_inner(inner)
    {
    }
    // Filled in call order by query() only; all other methods pass straight to the inner store and
    // note nothing.
    std::vector<Statement> statements;

    bool open(const QString& target) override
    {
        return m_inner.open(target);
    }
    void close() override
    {
        m_inner.close();
    }
    bool isOpen() const override
    {
        return m_inner.isOpen();
    }
    void setBusyTimeout(int milliseconds) override
    {
        m_inner.setBusyTimeout(milliseconds);
    }
    QString lastError() const override
    {
        return m_inner.lastError();
    }
    bool lastFailureIsPermanent() const override
    {
        return m_inner.lastFailureIsPermanent();
    }
    Status addArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices) override
    {
        return m_inner.addArrivals(registrations, notices);
    }
    Status addReport(const Report& report) override
    {
        return m_inner.addReport(report);
    }
    Status inTransaction(const std::function<Status()>& work) override
    {
        return m_inner.inTransaction(work);
    }
    Dialect dialect() const override
    {
        return m_inner.dialect();
    }
    Status query(const QByteArray& sql, const QList<SqlValue>& parameters,
        const std::function<bool(const SqlRow&)>& row, qint64* changed, const char* what) override
    {
        const Clock::time_point start = Clock::now();
        const Status status = m_inner.query(sql, parameters, row, changed, what);
        // Noted after the call, whatever its status, so failing statements are listed with their
        // time too.
        statements.push_back({sql, parameters, msSince(start)});
        return status;
    }

private:
    Storage& m_inner;
};

// Parameters as text for the plan printout: {42, "ACC"} gives "$1=42, $2='ACC'".
QString parametersText(const QList<SqlValue>& parameters)
{
    QStringList texts;
    for (qsizetype i = 0; i < parameters.size(); ++i) {
        const SqlValue& value = parameters[i];
        texts.append(QStringLiteral("$%1=").arg(i + 1)
            + (std::holds_alternative<qint64>(value)
                    ? QString::number(std::get<qint64>(value))
                    : QLatin1Char('\'') + std::get<QString>(value) + QLatin1Char('\'')));
    }
    return texts.join(QStringLiteral(", "));
}

// SQLite's EXPLAIN QUERY PLAN as an indented tree; PostgreSQL's EXPLAIN
// ANALYZE as it prints it (the statement runs once more for it).
QStringList planOf(Storage& store, const QByteArray& sql, const QList<SqlValue>& parameters)
{
    QStringList lines;
    // SQLite's EXPLAIN QUERY PLAN rows carry id, parent and detail in columns 0, 1 and 3; a row's
    // depth is its parent's plus one, and an unknown parent counts as -1: row 2 under 0 is at
    // depth 0, row 5 under 2 at depth 1, indented two spaces.
    if (store.dialect() == Storage::Dialect::Sqlite) {
        QHash<qint64, int> depth;
        store.query("EXPLAIN QUERY PLAN " + sql, parameters, [&](const SqlRow& row) {
            const int level = depth.value(row.integer(1), -1) + 1;
            depth.insert(row.integer(0), level);
            lines.append(QString(level * 2, QLatin1Char(' ')) + row.text(3));
            return true;
        });
    } else {
        // ANALYZE executes the statement again and BUFFERS adds buffer counts; each result row is
        // one line of the plan text.
        store.query("EXPLAIN (ANALYZE, BUFFERS) " + sql, parameters, [&](const SqlRow& row) {
            lines.append(row.text(0));
            return true;
        });
    }
    // An empty plan means the EXPLAIN failed, and the store's last error is shown in its place.
    if (lines.isEmpty())
        lines.append(QStringLiteral("(no plan: %1)").arg(store.lastError()));
    return lines;
}

// The distinct statements one run of `measure` issues, slowest first, each
// with its plan.
void printPlans(Storage& store, const std::function<bool(Storage&)>& measure)
{
    // One run through the recorder, then the plans against the real store, so explaining does not
    // add to the list being printed.
    RecordingStorage recorder(store);
    measure(recorder);
    // Keyed by SQL text: each distinct statement keeps its slowest run with that run's parameters,
    // and counts how often it ran.
    std::map<QByteArray, RecordingStorage::Statement> slowest;
    std::map<QByteArray, int> counts;
    for (const RecordingStorage::Statement& statement : recorder.statements) {
        ++counts[statement.sql];
        auto found = slowest.find(statement.sql);
        if (found == slowest.end() || found->second.ms < statement.ms)
            slowest[statement.sql] = statement;
    }
    std::vector<RecordingStorage::Statement> ordered;
    ordered.reserve(slowest.size());
    for (const auto& entry : slowest)
        ordered.push_back(entry.second);
    // Slowest first, so the statements worth a look come at the top.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
    for (const RecordingStorage::Statement& statement : ordered) {
        std::printf("    %.1f ms (slowest of %d): %s\n      with %s\n", statement.ms, counts[statement.sql],
            statement.sql.constData(), qPrintable(parametersText(statement.parameters)));
        for (const QString& line : planOf(store, statement.sql, statement.parameters))
            std::printf("      | %s\n", qPrintable(line));
    }
}

// ---------------------------------------------------------------------------
// The measures

struct Timing {
    // False when the warm-up or any timed run failed; `ms` is then left empty.
    bool ok = false;
    int runs = 0;
    bench::Summary ms;
    QString error;
};

// One warm-up run, then `runs` timed ones; fewer when a run is slow, so no
// measure takes much over half a minute.
Timing timeRuns(int runs, const std::function<bool()>& once)
{
    // runs stays 0 if the warm-up fails.
    Timing timing;
    const Clock::time_point warm = Clock::now();
    if (!once())
        return timing;
    const double warmMs = msSince(warm);
    // About 30 seconds' worth of runs, judged by the warm-up, bounded by 3 and `runs`: with runs
    // 21, a 500 ms warm-up gives 60 and so 21, 5 s gives 6, 20 s gives 3.
    timing.runs = std::clamp(int(30000 / std::max(warmMs, 1.0)), 3, runs);
    QList<double> values;
    for (int i = 0; i < timing.runs; ++i) {
        const Clock::time_point start = Clock::now();
        // A failure in a timed run discards all figures collected so far.
        if (!once())
            return timing;
        values.append(msSince(start));
    }
    timing.ms = bench::Summarise(values);
    timing.ok = true;
    return timing;
}

// ---------------------------------------------------------------------------
// Money: departments, prices, the pages that turn pages into cost

// What the money measures ask, the same on both stores.
struct MoneyPlan {
    QList<accounting::Price> prices;
    int largest = 0; // of DepartmentCodes, by reports
    qint64 largestReports = 0;
    qint64 person = 0; // the user id with the most reports
    qint64 personReports = 0;
    QString printer; // the busiest of the last 30 days
    QString month; // YYYY-MM, the last whole one
    // Set again and again, alternating its amount, while reports are stored.
    accounting::Price reprice;
};

MoneyPlan PlanMoney(const DataSet& data, const QString& busyPrinter)
{
    MoneyPlan plan;
    // Reports per department and per user, counted from the generated rows, so both stores are
    // asked about the same targets.
    std::vector<qint64> perDepartment(Departments);
    std::vector<qint64> perUser(std::size_t(data.users.size()));
    for (const Row& row : data.rows) {
        ++perDepartment[std::size_t(data.users[row.user].department)];
        ++perUser[std::size_t(row.user)];
    }
    // max_element returns the first of equal maxima, so ties go to the lower index.
    plan.largest = int(std::max_element(perDepartment.begin(), perDepartment.end()) - perDepartment.begin());
    plan.largestReports = perDepartment[std::size_t(plan.largest)];
    const auto busiest = std::max_element(perUser.begin(), perUser.end());
    // The index plus one is the user's id in both stores.
    plan.person = (busiest - perUser.begin()) + 1;
    plan.personReports = *busiest;
    plan.printer = busyPrinter;
    const QDate today = data.now.toTimeZone(data.zone).date();
    // The first of this month minus one month: in March this gives February of the same year, in
    // January the December before.
    plan.month = QDate(today.year(), today.month(), 1).addMonths(-1).toString(QStringLiteral("yyyy-MM"));
    // Defaults from before the year, changed in its middle; two of the
    // largest department's printers with prices of their own, one of them
    // from three months ago: a year's tally is cut at those two starts.
    const QString before = StartOfDayUtc(today.addDays(-HistoryDays - 30), data.zone);
    const QString middle = StartOfDayUtc(today.addDays(-HistoryDays / 2), data.zone);
    // The first two printers of the largest department: index largest * PrintersPerDepartment and
    // the one after it.
    const QString ownColour = data.printers[plan.largest * PrintersPerDepartment];
    const QString ownMono = data.printers[plan.largest * PrintersPerDepartment + 1];
    // The four entries with an empty printer are the defaults the comment above names, for
    // monochrome and for colour; the other two hold a printer name.
    plan.prices = {
        {QString(), false, before, 5},
        {QString(), true, before, 18},
        {QString(), false, middle, 6},
        {QString(), true, middle, 22},
        {ownColour, true, before, 15},
        {ownMono, false, StartOfDayUtc(today.addDays(-90), data.zone), 4},
    };
    // A colour price on the same printer from 60 days ago; measureReprice alternates its amount
    // between 17 and 19 while reports are stored.
    plan.reprice = {ownColour, true, StartOfDayUtc(today.addDays(-60), data.zone), 17};
    return plan;
}

// The generator's departments (their codes as names) with their people, and
// the prices; in one transaction, as an import would.
bool SetUpMoney(Storage& store, const DataSet& data, const MoneyPlan& plan, QString& error)
{
    // Every step returns its status, so the first failure ends the work with it and the
    // transaction is not committed as Ok.
    const Storage::Status status = store.inTransaction([&] {
        QList<qint64> ids;
        for (const char* code : DepartmentCodes) {
            accounting::Department department;
            department.name = QString::fromLatin1(code);
            if (const Storage::Status added = accounting::AddDepartment(store, department);
                added != Storage::Status::Ok)
                return added;
            // AddDepartment sets department.id; `ids` follows DepartmentCodes' order, so a user's
            // department index maps straight to its id.
            ids.append(department.id);
        }
        // User u has id u + 1, as both fills wrote them.
        for (qsizetype u = 0; u < data.users.size(); ++u)
            if (const Storage::Status set = accounting::SetDepartmentOf(store, u + 1, ids[data.users[u].department]);
                set != Storage::Status::Ok)
                return set;
        for (const accounting::Price& price : plan.prices)
            if (const Storage::Status set = accounting::SetPrice(store, price); set != Storage::Status::Ok)
                return set;
        return Storage::Status::Ok;
    });
    if (status == Storage::Status::Ok)
        return true;
    error = QStringLiteral("departments and prices: %1").arg(store.lastError());
    return false;
}

struct MoneyFigures {
    bool ok = false;
    // Each Timing is a median and p95 over the timed runs; the byte fields below are kept only to
    // compare the two stores.
    Timing overview; // ComputeOverview + OverviewMoneyJson, as /api/overview
    Timing drills[3]; // the largest department's, the busiest person's, the busiest printer's page
    Timing drillOneConnection; // the largest department's, without a second connection
    Timing statement; // MonthStatement + StatementPdf
    bench::Summary statementQuery;
    bench::Summary statementPdf;
    // To compare the stores.
    QByteArray overviewMoney;
    QByteArray drillJson[3];
    // Starts true and is ANDed on every one-connection run, so one differing run is enough to flag
    // it.
    bool drillSameOnOne = true;
    QByteArray statementCsv;
    qint64 statementLines = 0;
    qint64 pdfBytes = 0;
    // Reports stored one by one on a second connection, without and during
    // price changes on the first.
    bool storeOk = false;
    // Rates in reports per second for the three phases of measureReprice; the slowest figures are
    // single addReport calls in milliseconds.
    double aloneRate = 0;
    double duringRate = 0;
    double previewingRate = 0;
    double previewingSlowestMs = 0;
    double aloneSlowestMs = 0;
    double duringSlowestMs = 0;
    int reprices = 0;
    bench::Summary repriceMs;
    bench::Summary previewMs; // of which ReportsPricedBy
    // The `reach` ReportsPricedBy gave for the last price change that finished.
    qint64 repriceReach = 0; // reports the changed price is in force for
    QList<qint64> checksumBefore;
    QList<qint64> checksumAfter;
};

// DrillLabels and DrillKeys are indexed alike with MoneyFigures::drills: department, person,
// printer.
const char* const DrillLabels[3]
    = {"drill-down, largest department", "drill-down, busiest person", "drill-down, busiest printer (30 days)"};
const char* const DrillKeys[3] = {"drill_department", "drill_person", "drill_printer"};

QByteArray jsonText(const QJsonObject& object)
{
    // Compact text, so two stores' results compare byte for byte.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What each stored report holds, summed: a rewrite of any row shows.
bool Checksum(Storage& store, qint64 upToId, QList<qint64>& sums)
{
    // Seven sums: count, pages, colour, text lengths, then sums weighted by the id modulo 9973, 97
    // and 89, so a value moved from one row to another changes the result even where plain sums
    // would not.
    sums.clear();
    // COALESCE makes an empty table give zeros; substr 18, 2 and 15, 2 are the seconds and minutes
    // of a received text laid out as yyyy-MM-ddTHH:mm:ss.zzzZ.
    return store.query("SELECT COUNT(*), COALESCE(SUM(pages), 0), COALESCE(SUM(color), 0),"
                       " COALESCE(SUM(length(document) + length(printer) + length(host) + length(peer)), 0),"
                       " COALESCE(SUM((id % 9973) * (pages + 7 * color + user_id)), 0),"
                       " COALESCE(SUM((id % 97) * CAST(substr(received, 18, 2) AS INTEGER)), 0),"
                       " COALESCE(SUM((id % 89) * CAST(substr(received, 15, 2) AS INTEGER)), 0)"
                       " FROM reports WHERE id <= $1",
               {upToId},
               [&sums](const SqlRow& row) {
                   // The aggregate yields a single row; its seven values are read and the callback
                   // returns false after it.
                   for (int i = 0; i < 7; ++i)
                       sums.append(row.integer(i));
                   return false;
               })
        == Storage::Status::Ok;
}

struct StoreRun {
    qint64 stored = 0;
    double seconds = 0;
    double slowestMs = 0;
    QString error;
};

// Stores new reports one at a time, each its own transaction as the server
// stores them, for `seconds`; `serial` makes each report unique.
StoreRun StoreFor(Storage& store, const DataSet& data, double seconds, qint64& serial)
{
    // Reports go through addReport, the server's own path, not through raw SQL, so the measured
    // rate is what the server would reach.
    StoreRun run;
    const QDate today = data.now.toTimeZone(data.zone).date();
    const QString startDate = today.toString(QStringLiteral("dd/MM/yyyy"));
    const Clock::time_point start = Clock::now();
    while (msSince(start) < seconds * 1000) {
        // Users are taken in turn, serial % UserCount, and each report goes to that user's home
        // printer.
        const int user = int(serial % UserCount);
        const Worker& person = data.users[user];
        Report report;
        report.userId = user + 1;
        // Offset by 1,000,000,000 to keep these ids apart from the generated ones, which start at
        // 1 to 900 and grow by one per report of a user.
        report.jobId = qint32(1000000000 + serial);
        report.pages = int(serial % 7) + 1;
        report.printer = data.printers[person.homePrinter];
        // Pages run 1 to 7 with serial % 7, and every fifth serial is in colour.
        report.color = serial % 5 == 0;
        report.host = person.host;
        report.document = QStringLiteral("Stored while pricing %1.pdf").arg(serial);
        report.startDate = startDate;
        report.startTime = QStringLiteral("12:00:00");
        report.peer = QString::fromLatin1(person.address) + QStringLiteral(":50000");
        // The real clock, not the data set's instant, so these reports come after every generated
        // one.
        report.received = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        // Advanced before the call, so a failed report's serial is not used again by the next run.
        ++serial;
        const Clock::time_point one = Clock::now();
        if (store.addReport(report) != Storage::Status::Ok) {
            run.error = store.lastError();
            break;
        }
        // Only the addReport call is timed here, not the building of the report.
        run.slowestMs = std::max(run.slowestMs, msSince(one));
        ++run.stored;
    }
    // The real elapsed time, which ends a little past `seconds` by the last report; the rate is
    // computed from it.
    run.seconds = msSince(start) / 1000;
    return run;
}

void measureMoney(Storage& store, Storage* aside, const DataSet& data, const MoneyPlan& plan, qint64 departmentId,
    int runs, bool allPlans, double goalMs, const QString& name, MoneyFigures& money)
{
    // Prints the statements and plans when --plans was given or the median missed the goal; the
    // plans always run on `store`, even for a measure that also used `aside`.
    const auto planIfSlow = [&](const char* what, const Timing& timing, const std::function<bool(Storage&)>& once) {
        if (allPlans || timing.ms.median > goalMs) {
            std::printf("  %s, %s (median %.1f ms, goal %.0f ms): statements and plans\n", qPrintable(name), what,
                timing.ms.median, goalMs);
            printPlans(store, once);
            std::fflush(stdout);
        }
    };
    // Prints the store's last error and returns nothing; callers return through it, leaving
    // money.ok false.
    const auto failed = [&](const char* what) {
        std::fprintf(stderr, "%s, %s: %s\n", qPrintable(name), what, qPrintable(store.lastError()));
    };

    // Keeps the last run's money JSON for the comparison between stores.
    const auto overview = [&](Storage& on) {
        Overview figures;
        QJsonObject result;
        if (ComputeOverview(on, data.now, data.zone, figures) != Storage::Status::Ok
            || accounting::OverviewMoneyJson(on, data.now, data.zone, result) != Storage::Status::Ok)
            return false;
        money.overviewMoney = jsonText(result);
        return true;
    };
    money.overview = timeRuns(runs, [&] { return overview(store); });
    if (!money.overview.ok)
        return failed("the overview with money");
    planIfSlow("overview with money", money.overview, overview);

    // The department by id, the person by user id, the printer by name, with the id 0.
    accounting::DrillTarget targets[3];
    targets[0] = {accounting::DrillKind::Department, departmentId, {}};
    targets[1] = {accounting::DrillKind::Person, plan.person, {}};
    targets[2] = {accounting::DrillKind::Printer, 0, plan.printer};
    // As the console serves them: with a second connection beside.
    for (int i = 0; i < 3; ++i) {
        // Uses `aside` as the second connection, as the console serves the page; called inside the
        // loop, so the captured i is the current target.
        const auto drill = [&](Storage& on) {
            QJsonObject result;
            if (accounting::DrillDownJson(on, targets[i], data.now, data.zone, result, aside) != Storage::Status::Ok)
                return false;
            money.drillJson[i] = jsonText(result);
            return true;
        };
        money.drills[i] = timeRuns(runs, [&] { return drill(store); });
        if (!money.drills[i].ok)
            return failed(DrillLabels[i]);
        planIfSlow(DrillLabels[i], money.drills[i], drill);
    }
    // And on one connection, which must give the same page.
    money.drillOneConnection = timeRuns(runs, [&] {
        QJsonObject result;
        if (accounting::DrillDownJson(store, targets[0], data.now, data.zone, result) != Storage::Status::Ok)
            return false;
        money.drillSameOnOne = money.drillSameOnOne && jsonText(result) == money.drillJson[0];
        return true;
    });
    if (!money.drillOneConnection.ok)
        return failed("drill-down on one connection");

    QList<double> queryMs;
    QList<double> pdfMs;
    const QString department = QString::fromLatin1(DepartmentCodes[plan.largest]);
    // Times MonthStatement and StatementPdf apart; both times are appended only once both steps
    // succeeded, so the two lists stay the same length.
    const auto statement = [&](Storage& on) {
        QList<accounting::StatementLine> lines;
        const Clock::time_point start = Clock::now();
        if (accounting::MonthStatement(on, plan.month, departmentId, lines, data.zone) != Storage::Status::Ok)
            return false;
        const Clock::time_point middle = Clock::now();
        QString why;
        const std::optional<QByteArray> pdf = accounting::StatementPdf(
            accounting::MonthHeading(plan.month, department, QStringLiteral("EUR"), data.now, data.zone), lines, &why);
        if (!pdf) {
            std::fprintf(stderr, "no statement PDF: %s\n", qPrintable(why));
            return false;
        }
        // middle - start is the query alone; msSince(middle) the PDF rendering alone.
        queryMs.append(std::chrono::duration<double, std::milli>(middle - start).count());
        pdfMs.append(msSince(middle));
        money.statementCsv = accounting::StatementCsv(lines, QStringLiteral("EUR"));
        money.statementLines = lines.size();
        money.pdfBytes = pdf->size();
        return true;
    };
    money.statement = timeRuns(runs, [&] { return statement(store); });
    if (!money.statement.ok)
        return failed("the month's statement");
    // The warm-up is not among the figures.
    queryMs.removeFirst();
    pdfMs.removeFirst();
    money.statementQuery = bench::Summarise(queryMs);
    money.statementPdf = bench::Summarise(pdfMs);
    planIfSlow("month statement", money.statement, statement);
    money.ok = true;
}

// The storing rate on a second connection, alone and while the first one
// previews and sets a price from a past day again and again; and that no
// stored report changed meanwhile. Runs last: it adds reports.
void measureReprice(Storage& store, const std::function<std::unique_ptr<Storage>()>& openAnother, const DataSet& data,
    const MoneyPlan& plan, double seconds, MoneyFigures& money)
{
    // The checksums cover only ids up to the largest one stored before this measure, so the
    // reports it adds do not change them.
    qint64 lastId = 0;
    if (store.query("SELECT MAX(id) FROM reports", {},
            [&lastId](const SqlRow& row) {
                lastId = row.integer(0);
                return false;
            })
            != Storage::Status::Ok
        || !Checksum(store, lastId, money.checksumBefore)) {
        std::fprintf(stderr, "checksum: %s\n", qPrintable(store.lastError()));
        return;
    }
    // Read and advanced by the writer thread alone while it runs.
    qint64 serial = 0;
    // Storing alone, while the first connection only previews (the same
    // read, no write) and while it changes prices, in turns of a second, so
    // that other work on the machine weighs on the three alike.
    StoreRun runs[3];
    // Whole turns of three one-second phases: 5 seconds give 5 turns, 15 seconds of storing; 0.4
    // rounds to 0 and is raised to 1.
    const int turns = std::max(1, int(std::lround(seconds)));
    // Written by the writer thread, polled by this one to choose what it does.
    std::atomic<int> phase{0}; // 0, 1, 2 as runs; 3: done
    QString openError;
    // The second store is opened inside the thread and used by it alone; each turn runs the three
    // kinds in order and adds to their totals.
    std::thread writer([&] {
        const std::unique_ptr<Storage> second = openAnother();
        if (!second)
            openError = QStringLiteral("the second connection did not open");
        for (int turn = 0; second && turn < turns; ++turn)
            for (int kind = 0; kind < 3; ++kind) {
                phase = kind;
                const StoreRun run = StoreFor(*second, data, 1.0, serial);
                runs[kind].stored += run.stored;
                runs[kind].seconds += run.seconds;
                runs[kind].slowestMs = std::max(runs[kind].slowestMs, run.slowestMs);
                // A failed report stops the writer and sets phase 3, which also ends the loop
                // below.
                if (!run.error.isEmpty()) {
                    openError = run.error;
                    phase = 3;
                    return;
                }
            }
        phase = 3;
    });
    QString repriceError;
    QList<double> reprices;
    QList<double> previews;
    accounting::Price price = plan.reprice;
    // Phase 0: waits, touching nothing. Phase 1: the preview only. Phase 2: the preview, then
    // SetPrice. The phase is read again after each step, so a step begun in one phase may end in
    // the next.
    for (int now = phase; now != 3 && repriceError.isEmpty(); now = phase) {
        if (now == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const Clock::time_point start = Clock::now();
        qint64 reach = 0;
        // Alternating 17 and 19 makes every SetPrice a real change: the first goes to 19, the next
        // back to 17.
        if (now == 2)
            price.minorUnits = price.minorUnits == 17 ? 19 : 17;
        if (accounting::ReportsPricedBy(store, price, reach) != Storage::Status::Ok) {
            repriceError = store.lastError();
            break;
        }
        // Previews alone are not timed; `previews` holds only the preview part of each price
        // change.
        if (now == 1)
            continue;
        previews.append(msSince(start));
        if (accounting::SetPrice(store, price) != Storage::Status::Ok) {
            repriceError = store.lastError();
            break;
        }
        // From the start of the preview to the end of SetPrice, so it includes the preview.
        reprices.append(msSince(start));
        money.repriceReach = reach;
    }
    // The thread writes `runs`, `serial` and `openError`; they are read only after it has joined.
    writer.join();
    const StoreRun& alone = runs[0];
    const StoreRun& previewing = runs[1];
    const StoreRun& during = runs[2];
    // Either error leaves the storing figures unset, so storeOk stays false.
    for (const QString& error : {openError, repriceError})
        if (!error.isEmpty()) {
            std::fprintf(stderr, "storing while pricing: %s\n", qPrintable(error));
            return;
        }
    if (!Checksum(store, lastId, money.checksumAfter)) {
        std::fprintf(stderr, "checksum: %s\n", qPrintable(store.lastError()));
        return;
    }
    money.aloneRate = alone.stored / alone.seconds;
    money.previewingRate = previewing.stored / previewing.seconds;
    money.previewingSlowestMs = previewing.slowestMs;
    money.duringRate = during.stored / during.seconds;
    money.aloneSlowestMs = alone.slowestMs;
    money.duringSlowestMs = during.slowestMs;
    money.reprices = int(reprices.size());
    money.repriceMs = bench::Summarise(reprices);
    money.previewMs = bench::Summarise(previews);
    // At least one price change must have finished during storing for the storing figures to
    // count.
    money.storeOk = !reprices.isEmpty();
    if (!money.storeOk)
        std::fprintf(stderr, "no price change ended while storing: give it more --store-seconds\n");
}

struct PageCase {
    const char* key;
    const char* label;
    ReportPageQuery query;
};

struct PageResult {
    Timing both;
    double findMedianMs = 0;
    double totalMedianMs = 0;
    // The ids of the last timed run's page, in the order the store returned them.
    QList<qint64> ids; // of the page, to compare the stores
    ReportTotals totals;
};

struct ExportResult {
    Timing timing;
    qint64 rows = 0;
    qint64 bytes = 0;
    double rowsPerSecond = 0;
};

struct StoreFigures {
    QString name;
    bool ok = false;
    QString error;
    double fillSeconds = 0;
    double fillPerSecond = 0;
    double analyzeSeconds = 0;
    std::vector<PageResult> pages;
    Timing overview;
    Overview overviewFigures;
    ExportResult exportAll;
    ExportResult exportRecent;
    MoneyFigures money;
};

bool exportCsv(Storage& store, const ReportFilter& filter, qint64& rows, qint64& bytes)
{
    rows = 0;
    bytes = 0;
    // Keyset reading: each slice starts after the last id of the one before. With 4,500 rows:
    // 2000, 2000, 500, then it stops; with exactly 4,000 a fourth, empty slice ends it.
    qint64 after = 0;
    QList<StoredReport> slice;
    do {
        if (store.reportsAfter(filter, after, ExportSlice, slice) != Storage::Status::Ok)
            return false;
        if (slice.isEmpty())
            break;
        // Each slice is turned into CSV text as the console's export would, and only its size is
        // kept.
        bytes += ReportsCsv(slice).size();
        rows += slice.size();
        after = slice.last().id;
    } while (slice.size() == ExportSlice);
    return true;
}

void measureStore(Storage& store, const DataSet& data, const std::vector<PageCase>& cases, const ReportFilter& recent,
    int runs, bool allPlans, bool moneyOnly, StoreFigures& figures)
{
    // With --money-only the pages, overview and exports are skipped; `pages` stays empty, and
    // Problems, PrintTable and ResultLine test moneyOnly before reading it.
    if (moneyOnly) {
        figures.ok = true;
        return;
    }
    const auto failed = [&](const QString& what) {
        figures.error = QStringLiteral("%1: %2").arg(what, store.lastError());
        return false;
    };
    for (const PageCase& c : cases) {
        PageResult result;
        QList<double> find;
        QList<double> total;
        QList<StoredReport> rows;
        // findReports and totalReports are timed apart; both times are appended only once both
        // succeed.
        const auto once = [&](Storage& on) {
            const Clock::time_point start = Clock::now();
            if (on.findReports(c.query, rows) != Storage::Status::Ok)
                return false;
            const Clock::time_point middle = Clock::now();
            if (on.totalReports(c.query.filter, result.totals) != Storage::Status::Ok)
                return false;
            find.append(std::chrono::duration<double, std::milli>(middle - start).count());
            total.append(msSince(middle));
            return true;
        };
        result.both = timeRuns(runs, [&] { return once(store); });
        // Sets figures.error with the case's label; figures.ok stays false.
        if (!result.both.ok)
            return void(failed(QString::fromLatin1(c.label)));
        // The warm-up is not among the figures.
        find.removeFirst();
        total.removeFirst();
        result.findMedianMs = bench::Summarise(find).median;
        result.totalMedianMs = bench::Summarise(total).median;
        // The same cases on both stores must return these ids; Problems compares them.
        for (const StoredReport& report : rows)
            result.ids.append(report.id);
        figures.pages.push_back(result);
        if (allPlans || result.both.ms.median > PageGoalMs) {
            std::printf("  %s, page %s (median %.1f ms, goal %.0f ms): statements and plans\n",
                qPrintable(figures.name), c.key, result.both.ms.median, PageGoalMs);
            printPlans(store, once);
        }
    }

    const auto overview = [&](Storage& on) {
        return ComputeOverview(on, data.now, data.zone, figures.overviewFigures) == Storage::Status::Ok;
    };
    figures.overview = timeRuns(runs, [&] { return overview(store); });
    if (!figures.overview.ok)
        return void(failed(QStringLiteral("the overview")));
    if (allPlans || figures.overview.ms.median > OverviewGoalMs) {
        std::printf("  %s, overview (median %.1f ms, goal %.0f ms): statements and plans\n", qPrintable(figures.name),
            figures.overview.ms.median, OverviewGoalMs);
        printPlans(store, overview);
    }

    // The whole table and the last 30 days, each into its own ExportResult.
    const struct {
        ReportFilter filter;
        ExportResult* result;
    } exports[] = {{ReportFilter{}, &figures.exportAll}, {recent, &figures.exportRecent}};
    for (const auto& e : exports) {
        ExportResult& result = *e.result;
        const ReportFilter& filter = e.filter;
        result.timing = timeRuns(runs, [&] { return exportCsv(store, filter, result.rows, result.bytes); });
        if (!result.timing.ok)
            return void(failed(QStringLiteral("the CSV export")));
        // Rows per second from the median run: 1,000,000 rows in 2,500 ms gives 400,000.
        result.rowsPerSecond = result.rows / (result.timing.ms.median / 1000.0);
        if (allPlans) {
            std::printf("  %s, CSV export of %lld rows: statements and plans\n", qPrintable(figures.name),
                static_cast<long long>(result.rows));
            qint64 rows = 0;
            qint64 bytes = 0;
            // Local counters, so the plan run does not overwrite the timed result's rows and
            // bytes.
            printPlans(store, [&](Storage& on) { return exportCsv(on, filter, rows, bytes); });
        }
    }
    figures.ok = true;
}

QString pageCell(const PageResult& page)
{
    // E.g. "12.3 ms (p95 15.0; 8.1 + 4.0)"; the two part medians need not add up to the whole
    // median.
    return QStringLiteral("%1 ms (p95 %2; %3 + %4)")
        .arg(page.both.ms.median, 0, 'f', 1)
        .arg(page.both.ms.p95, 0, 'f', 1)
        .arg(page.findMedianMs, 0, 'f', 1)
        .arg(page.totalMedianMs, 0, 'f', 1);
}

const char* verdict(double median, double goal)
{
    return median <= goal ? "met" : "missed";
}

struct BenchOptions {
    qint64 count = 1000000;
    int runs = 21;
    bool allPlans = false;
    bool postgresOnly = false;
    bool moneyOnly = false;
    double storeSeconds = 5;
    QStringList pgSettings;
    QString connectUri;
    QDateTime fixedNow;
    int holdSeconds = 0;
    // A path to keep the filled SQLite file under, from --keep-sqlite.
    QString keepSqlite;
};

std::optional<BenchOptions> ReadOptions(const QStringList& arguments)
{
    BenchOptions o;
    // Index 0 is the program name. An option whose value is missing falls to the last branch and
    // fails the whole parse.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        bool ok = true;
        if (argument == QLatin1String("--reports") && i + 1 < arguments.size())
            o.count = arguments[++i].toLongLong(&ok);
        else if (argument == QLatin1String("--runs") && i + 1 < arguments.size())
            o.runs = arguments[++i].toInt(&ok);
        else if (argument == QLatin1String("--plans"))
            o.allPlans = true;
        else if (argument == QLatin1String("--keep-sqlite") && i + 1 < arguments.size())
            o.keepSqlite = arguments[++i];
        else if (argument == QLatin1String("--postgres-only"))
            o.postgresOnly = true;
        else if (argument == QLatin1String("--pg-set") && i + 1 < arguments.size())
            ok = (o.pgSettings << arguments[++i])
                     .last()
                     .contains(QRegularExpression(QStringLiteral("^[a-z_]+=[A-Za-z0-9.]+$")));
        else if (argument == QLatin1String("--connect") && i + 1 < arguments.size())
            o.connectUri = arguments[++i];
        else if (argument == QLatin1String("--now") && i + 1 < arguments.size())
            ok = (o.fixedNow = QDateTime::fromString(arguments[++i], Qt::ISODateWithMs)).isValid();
        else if (argument == QLatin1String("--hold") && i + 1 < arguments.size())
            o.holdSeconds = arguments[++i].toInt(&ok);
        else if (argument == QLatin1String("--money-only"))
            o.moneyOnly = true;
        else if (argument == QLatin1String("--store-seconds") && i + 1 < arguments.size())
            o.storeSeconds = arguments[++i].toDouble(&ok);
        else
            ok = false;
        // Checked after every argument, so a bad value stops the parse at once.
        if (!ok || o.count < 1000 || o.runs < 1 || o.storeSeconds < 0)
            return std::nullopt;
    }
    // A given database is measured as it is, and no SQLite file is filled for it.
    if (!o.connectUri.isEmpty())
        o.postgresOnly = true;
    return o;
}

// Other work on the machine skews the figures: the load is printed with them.
QString LoadAverage()
{
    // The first three fields of /proc/loadavg, e.g. "0.52 0.48 0.40 1/345 6789" gives "0.52 0.48
    // 0.40"; where the file cannot be opened, "unknown".
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readLine().split(' ').mid(0, 3).join(' '))
                                          : QStringLiteral("unknown");
}

// The reports and what is asked of them: the console's pages, from cheap to
// dear, and the money pages.
struct Workload {
    QDateTime now;
    QTimeZone zone;
    DataSet data;
    double generateSeconds = 0;
    ReportFilter recent; // the last 30 days
    std::vector<PageCase> cases;
    MoneyPlan plan;
    double moneyGoal = MoneyGoalMs;
};

Workload MakeWorkload(const BenchOptions& o)
{
    Workload w;
    w.zone = QTimeZone::systemTimeZone();
    // Without --now the current instant is used, so each run generates different times.
    w.now = o.fixedNow.isValid() ? o.fixedNow.toUTC() : QDateTime::currentDateTimeUtc();
    const Clock::time_point start = Clock::now();
    w.data = Generate(o.count, w.now, w.zone);
    w.generateSeconds = msSince(start) / 1000;
    const DataSet& data = w.data;
    const QDate today = w.now.toTimeZone(w.zone).date();
    // From the start of the local day 29 days ago to the start of tomorrow: 30 local days, today
    // included.
    w.recent.receivedFrom = StartOfDayUtc(today.addDays(-29), w.zone);
    w.recent.receivedBefore = StartOfDayUtc(today.addDays(1), w.zone);
    // The busiest printer of the last 30 days, and the most common last name.
    std::vector<int> printerJobs(std::size_t(data.printers.size()));
    for (const Row& row : data.rows)
        if (QLatin1String(row.received) >= w.recent.receivedFrom)
            ++printerJobs[std::size_t(row.printer)];
    const QString busyPrinter
        = data.printers[std::max_element(printerJobs.begin(), printerJobs.end()) - printerJobs.begin()];
    QHash<QString, int> lastNames;
    for (const Worker& person : data.users)
        ++lastNames[person.lastName];
    QString commonName;
    // The highest count wins; equal counts go to the name that sorts first, so the pick does not
    // depend on QHash's order.
    for (auto it = lastNames.cbegin(); it != lastNames.cend(); ++it)
        if (commonName.isEmpty() || it.value() > lastNames.value(commonName)
            || (it.value() == lastNames.value(commonName) && it.key() < commonName))
            commonName = it.key();

    std::vector<PageCase>& cases = w.cases;
    // From cheap to dear: no filter; a date range with a printer and page order, at offset 2 *
    // DefaultPageSize, which is page 3; a user-name search; a document search.
    cases.resize(4);
    cases[0] = {"a", "no filter, newest first, page 1", {}};
    cases[1] = {"b", "last 30 days + one printer, most pages first, page 3", {}};
    cases[1].query.filter = w.recent;
    cases[1].query.filter.printer = busyPrinter;
    cases[1].query.order = ReportOrder::Pages;
    cases[1].query.offset = 2 * DefaultPageSize;
    cases[2] = {"c", "user name contains, newest first, page 1", {}};
    cases[2].query.filter.user = commonName;
    cases[3] = {"d", "document text search, newest first, page 1", {}};
    cases[3].query.filter.document = QStringLiteral("budget");
    for (PageCase& c : cases)
        c.query.limit = DefaultPageSize;

    std::printf(
        "Console on %lld generated reports: %d users on as many computers, %lld printers, %d days up to %s (%s)\n",
        static_cast<long long>(o.count), UserCount, static_cast<long long>(data.printers.size()), HistoryDays,
        qPrintable(w.now.toString(Qt::ISODate)), w.zone.id().constData());
    std::printf("generated in %.1f s; page (b) printer \"%s\", page (c) user \"%s\", page (d) document \"budget\"\n",
        w.generateSeconds, qPrintable(busyPrinter), qPrintable(commonName));
    w.plan = PlanMoney(data, busyPrinter);
    // The larger goal applies above 2,000,000 reports, e.g. at --reports 10000000.
    w.moneyGoal = o.count > 2000000 ? LargeMoneyGoalMs : MoneyGoalMs;
    const MoneyPlan& plan = w.plan;
    std::printf("money: largest department %s (%lld reports), busiest person id %lld (%lld reports), printer \"%s\","
                " statement of %s; %lld prices, changed again while storing: %s colour from %s\n",
        DepartmentCodes[plan.largest], static_cast<long long>(plan.largestReports), static_cast<long long>(plan.person),
        static_cast<long long>(plan.personReports), qPrintable(plan.printer), qPrintable(plan.month),
        static_cast<long long>(plan.prices.size()), qPrintable(plan.reprice.printer),
        qPrintable(plan.reprice.validFrom));
    std::fflush(stdout);
    return w;
}

// The money pages of a store, then the storing rate under price changes.
void MeasureMoneyOf(const BenchOptions& o, const Workload& w, Storage& store,
    const std::function<std::unique_ptr<Storage>()>& openAnother, StoreFigures& figures)
{
    // Departments get their ids from the store, so the largest one is looked up by its code as
    // name.
    accounting::Department largest;
    if (accounting::FindDepartment(store, QString::fromLatin1(DepartmentCodes[w.plan.largest]), largest)
        != Storage::Status::Ok) {
        figures.error = QStringLiteral("no largest department: %1").arg(store.lastError());
        return;
    }
    // The console's page reads on a second connection too.
    const std::unique_ptr<Storage> aside = openAnother();
    if (!aside) {
        figures.error = QStringLiteral("no second connection for the drill-down");
        return;
    }
    measureMoney(
        store, aside.get(), w.data, w.plan, largest.id, o.runs, o.allPlans, w.moneyGoal, figures.name, figures.money);
    // Only after the money pages succeeded, and last, since it adds reports to the store.
    if (figures.money.ok && o.storeSeconds > 0)
        measureReprice(store, openAnother, w.data, w.plan, o.storeSeconds, figures.money);
    // A requested storing measure with no finished price change counts as a failure too.
    if (!figures.money.ok || (o.storeSeconds > 0 && !figures.money.storeOk))
        figures.error = QStringLiteral("the money measures failed");
}

// Every measure of a store, on its connection and on others opened the same way.
void MeasureAll(
    const BenchOptions& o, const Workload& w, StorageKind kind, const QString& target, StoreFigures& figures)
{
    // The main connection; MeasureMoneyOf opens more through the lambda below, each with the same
    // kind and target.
    const std::unique_ptr<Storage> store = MakeStorage(kind);
    if (!store->open(target)) {
        figures.error = store->lastError();
        figures.ok = false;
        return;
    }
    measureStore(*store, w.data, w.cases, w.recent, o.runs, o.allPlans, o.moneyOnly, figures);
    if (figures.ok)
        MeasureMoneyOf(
            o, w, *store,
            [kind, target]() -> std::unique_ptr<Storage> {
                // Captures kind and target by value; returns null when opening fails, which each
                // caller tests.
                std::unique_ptr<Storage> another = MakeStorage(kind);
                return another->open(target) ? std::move(another) : nullptr;
            },
            figures);
    // Any error set along the way marks the store as not measured, even after measureStore set ok.
    if (!figures.error.isEmpty())
        figures.ok = false;
}

// Fills an SQLite file and measures it. False when it could not be filled.
bool MeasureSqlite(const BenchOptions& o, const Workload& w, const QString& path, StoreFigures& sqlite)
{
    QString error;
    // The fill time includes creating the schema inside fillSqlite.
    Clock::time_point start = Clock::now();
    if (!fillSqlite(path, w.data, error)) {
        std::fprintf(stderr, "filling the SQLite file failed: %s\n", qPrintable(error));
        return false;
    }
    sqlite.fillSeconds = msSince(start) / 1000;
    sqlite.fillPerSecond = o.count / sqlite.fillSeconds;
    {
        const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Sqlite);
        if (!store->open(path)) {
            std::fprintf(stderr, "%s\n", qPrintable(store->lastError()));
            return false;
        }
        // Departments and prices are set after the fill and outside its time, but before ANALYZE,
        // so the statistics cover their tables too.
        if (!SetUpMoney(*store, w.data, w.plan, error)) {
            std::fprintf(stderr, "SQLite: %s\n", qPrintable(error));
            return false;
        }
        start = Clock::now();
        if (store->query("ANALYZE", {}) != Storage::Status::Ok) {
            std::fprintf(stderr, "ANALYZE: %s\n", qPrintable(store->lastError()));
            return false;
        }
    }
    // Taken after the store's block ends, so it includes closing the connection.
    sqlite.analyzeSeconds = msSince(start) / 1000;
    std::printf("SQLite: filled in %.1f s (%.0f reports/s), ANALYZE %.1f s, file %.0f MB\n", sqlite.fillSeconds,
        sqlite.fillPerSecond, sqlite.analyzeSeconds, QFileInfo(path).size() / 1e6);
    std::fflush(stdout);
    MeasureAll(o, w, StorageKind::Sqlite, path, sqlite);
    return true;
}

// A throwaway cluster filled with the reports (or the database --connect
// names, as it is), then measured. Returns the server's version, 0 when
// not known; the cluster stays up for --hold.
int MeasurePostgres(
    const BenchOptions& o, const Workload& w, test::PrivatePostgres& postgres, QString& uri, StoreFigures& pg)
{
    // With --connect nothing is filled or set up, so fillPerSecond stays 0 and the version is
    // reported as unknown.
    if (!o.connectUri.isEmpty()) {
        // Filled by an earlier run with the same --reports and --now.
        uri = o.connectUri;
        std::printf("PostgreSQL: the database at %s as it is\n", qPrintable(uri));
        std::fflush(stdout);
        MeasureAll(o, w, StorageKind::Postgres, uri, pg);
        return 0;
    }
    test::PrivatePostgres::Options options;
    options.durable = true; // PostgreSQL's defaults, as a real server runs it
    if (!postgres.start(options)) {
        pg.error = QStringLiteral("PostgreSQL did not start: %1").arg(postgres.error());
        return 0;
    }
    // An empty URI means creating the database failed.
    if ((uri = postgres.createDatabase(QStringLiteral("console"))).isEmpty()) {
        pg.error = postgres.error();
        return 0;
    }
    const QString conninfo = postgres.conninfo(QStringLiteral("console"));
    QString error;
    // Settings other than PostgreSQL's defaults, on request: each for the
    // whole cluster, which restarts to take them.
    for (const QString& setting : std::as_const(o.pgSettings)) {
        PgConnection connection(conninfo);
        const QString name = setting.section(QLatin1Char('='), 0, 0);
        const QString value = setting.section(QLatin1Char('='), 1);
        const QByteArray sql = QStringLiteral("ALTER SYSTEM SET %1 = '%2'").arg(name, value).toUtf8();
        if (!connection.ok(error) || !connection.exec(sql.constData(), error))
            pg.error = error;
    }
    if (!o.pgSettings.isEmpty() && pg.error.isEmpty() && !postgres.restart())
        pg.error = QStringLiteral("PostgreSQL did not restart: %1").arg(postgres.error());
    if (!o.pgSettings.isEmpty())
        std::printf("PostgreSQL settings: %s\n", qPrintable(o.pgSettings.join(QStringLiteral(", "))));
    if (!pg.error.isEmpty())
        return 0;
    // Above 2,000,000 reports the indexes are dropped before the COPY and built after it.
    const bool indexesAfter = o.count > 2000000;
    Clock::time_point start = Clock::now();
    if (!fillPostgres(uri, conninfo, w.data, indexesAfter, error)) {
        pg.error = QStringLiteral("filling PostgreSQL failed: %1").arg(error);
        return 0;
    }
    // Unlike the SQLite figure, the PostgreSQL fill time includes setting up departments and
    // prices.
    if (const std::unique_ptr<Storage> setUp = MakeStorage(StorageKind::Postgres);
        !setUp->open(uri) || !SetUpMoney(*setUp, w.data, w.plan, error)) {
        pg.error = error.isEmpty() ? setUp->lastError() : error;
        return 0;
    }
    pg.fillSeconds = msSince(start) / 1000;
    pg.fillPerSecond = o.count / pg.fillSeconds;
    PgConnection connection(conninfo);
    // Read before the connection is checked; it is 0 when the connection failed, and the error
    // below then ends the measure.
    const int version = connection.serverVersion();
    start = Clock::now();
    // VACUUM too: autovacuum would do it after such a load, in the middle of
    // the timings.
    if (!connection.ok(error) || !connection.exec("VACUUM ANALYZE", error)) {
        pg.error = error;
        return version;
    }
    pg.analyzeSeconds = msSince(start) / 1000;
    std::printf("PostgreSQL %d: filled in %.1f s (%.0f reports/s%s), VACUUM ANALYZE %.1f s\n", version / 10000,
        pg.fillSeconds, pg.fillPerSecond, indexesAfter ? ", indexes built after the COPY" : "", pg.analyzeSeconds);
    std::fflush(stdout);
    MeasureAll(o, w, StorageKind::Postgres, uri, pg);
    return version;
}

// The cluster stays up a while on request, for a look with psql or further
// runs with --connect.
void HoldCluster(const BenchOptions& o, const Workload& w, const QString& uri, const QString& release)
{
    std::printf("holding PostgreSQL at %s (now %s) for %d s\n", qPrintable(uri),
        qPrintable(w.now.toString(Qt::ISODateWithMs)), o.holdSeconds);
    std::printf("(or until %s exists)\n", qPrintable(release));
    std::fflush(stdout);
    const Clock::time_point held = Clock::now();
    // Ends after the given seconds or as soon as the release file exists; processEvents keeps the
    // application's event loop served meanwhile.
    while (msSince(held) < o.holdSeconds * 1000.0 && !QFile::exists(release)) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Both stores hold the same reports, so they must give the same pages,
// totals and exports; and each must hold all of them.
QStringList Problems(const BenchOptions& o, const Workload& w, const StoreFigures& sqlite, const StoreFigures& pg)
{
    QStringList problems;
    for (const StoreFigures* store : {&sqlite, &pg}) {
        if (!store->ok)
            continue;
        const MoneyFigures& money = store->money;
        // The first checksum value is the count; it is only compared when the store was filled by
        // this run and storing was requested, as otherwise the list may be empty or hold more.
        if (money.checksumBefore.value(0) != o.count && o.connectUri.isEmpty() && o.storeSeconds > 0)
            problems.append(QStringLiteral("%1 holds %2 reports before storing more, not %3")
                                .arg(store->name)
                                .arg(money.checksumBefore.value(0))
                                .arg(o.count));
        if (money.checksumBefore != money.checksumAfter)
            problems.append(QStringLiteral("%1's stored reports changed while prices changed").arg(store->name));
        if (money.statementLines == 0 || !money.statementCsv.startsWith("Department,"))
            problems.append(QStringLiteral("%1's statement is empty").arg(store->name));
        if (o.moneyOnly)
            continue;
        // Case (a) has no filter, so its totals must count every report.
        if (store->pages.front().totals.reports != o.count)
            problems.append(QStringLiteral("%1 counts %2 reports, not %3")
                                .arg(store->name)
                                .arg(store->pages.front().totals.reports)
                                .arg(o.count));
        if (store->exportAll.rows != o.count)
            problems.append(
                QStringLiteral("%1 exported %2 rows of %3").arg(store->name).arg(store->exportAll.rows).arg(o.count));
        // Both cover the last 30 days, so the export's rows must equal the overview's count.
        if (store->exportRecent.rows != store->overviewFigures.recent.reports)
            problems.append(QStringLiteral("%1 exported %2 rows of the last 30 days, its overview counts %3")
                                .arg(store->name)
                                .arg(store->exportRecent.rows)
                                .arg(store->overviewFigures.recent.reports));
        for (std::size_t i = 0; i < w.cases.size(); ++i) {
            const ReportPageQuery& query = w.cases[i].query;
            const PageResult& page = store->pages[i];
            // The rows a page must hold given its totals: with limit 50 and offset 100, 130
            // reports give 30, 90 give 0 and 500 give 50.
            const qint64 expected = std::clamp<qint64>(page.totals.reports - query.offset, 0, query.limit);
            if (page.ids.size() != expected)
                problems.append(QStringLiteral("%1's page (%2) has %3 rows, its totals say %4")
                                    .arg(store->name, QLatin1String(w.cases[i].key))
                                    .arg(page.ids.size())
                                    .arg(expected));
        }
    }
    for (const StoreFigures* store : {&sqlite, &pg})
        if (store->ok && !store->money.drillSameOnOne)
            problems.append(QStringLiteral("%1: the drill-down differs on one connection and on two").arg(store->name));
    // The cross-store comparisons need both stores measured; each store alone was checked above.
    if (sqlite.ok && pg.ok) {
        if (sqlite.money.overviewMoney != pg.money.overviewMoney)
            problems.append(QStringLiteral("the stores differ on the overview's money"));
        for (int i = 0; i < 3; ++i)
            if (sqlite.money.drillJson[i] != pg.money.drillJson[i])
                problems.append(QStringLiteral("the stores differ on the %1").arg(QLatin1String(DrillLabels[i])));
        if (sqlite.money.statementCsv != pg.money.statementCsv)
            problems.append(QStringLiteral("the stores' statement CSVs differ"));
        if (sqlite.money.checksumBefore != pg.money.checksumBefore)
            problems.append(QStringLiteral("the stores' reports differ"));
    }
    if (sqlite.ok && pg.ok && !o.moneyOnly) {
        for (std::size_t i = 0; i < w.cases.size(); ++i) {
            const PageResult& a = sqlite.pages[i];
            const PageResult& b = pg.pages[i];
            if (a.ids != b.ids || a.totals.reports != b.totals.reports || a.totals.pages != b.totals.pages
                || a.totals.colorPages != b.totals.colorPages)
                problems.append(QStringLiteral("the stores differ on page (%1)").arg(QLatin1String(w.cases[i].key)));
        }
        // Flattens the overview's counts, day by day and for each top list, into one list that
        // compares in order.
        const auto figures = [](const Overview& view) {
            QList<qint64> all{view.today.reports, view.today.pages, view.week.pages, view.month.pages,
                view.recent.pages, view.recent.colorPages};
            for (const DayPages& day : view.days)
                all << day.pages << day.colorPages;
            for (const PageCount& top : view.topPrinters)
                all << top.pages;
            for (const PageCount& top : view.topUsers)
                all << top.pages;
            return all;
        };
        if (figures(sqlite.overviewFigures) != figures(pg.overviewFigures))
            problems.append(QStringLiteral("the stores differ on the overview"));
        if (sqlite.exportAll.bytes != pg.exportAll.bytes || sqlite.exportRecent.bytes != pg.exportRecent.bytes)
            problems.append(QStringLiteral("the stores' CSV exports differ"));
    }

    return problems;
}

// The table of figures, the two stores side by side.
void PrintTable(const BenchOptions& o, const Workload& w, const StoreFigures& sqlite, const StoreFigures& pg,
    int pgVersion, const QString& loadBefore)
{
    std::printf("\nConsole, %lld reports, %d cores. Page = findReports + totalReports: median (p95; find + total "
                "medians).\n",
        static_cast<long long>(o.count), int(std::thread::hardware_concurrency()));
    // Fixed-width columns: the measure, one per store and the goal.
    const auto line = [](const QString& measure, const QString& a, const QString& b, const QString& goal) {
        std::printf(
            "%-54s | %-38s | %-38s | %s\n", qPrintable(measure), qPrintable(a), qPrintable(b), qPrintable(goal));
    };
    // A figure, or "n/a" for a store that could not be measured.
    const auto each = [](const StoreFigures& s, const std::function<QString(const StoreFigures&)>& text) {
        return s.ok ? text(s) : QStringLiteral("n/a");
    };
    const auto both = [&](const QString& measure, const std::function<QString(const StoreFigures&)>& text,
                          const QString& goal) { line(measure, each(sqlite, text), each(pg, text), goal); };
    // An empty string when the goal is met, " MISSED" otherwise.
    const auto flag = [](double median, double goal) { return median <= goal ? QString() : QStringLiteral(" MISSED"); };
    // The header shows the major version only: 160002 gives 16, and 0 gives no number.
    line(QStringLiteral("measure"), QStringLiteral("SQLite file"),
        pgVersion ? QStringLiteral("PostgreSQL %1").arg(pgVersion / 10000) : QStringLiteral("PostgreSQL"),
        QStringLiteral("goal"));
    both(QStringLiteral("fill: one transaction / COPY"),
        [](const StoreFigures& s) {
            return QStringLiteral("%1 reports/s (%2 s)").arg(s.fillPerSecond, 0, 'f', 0).arg(s.fillSeconds, 0, 'f', 1);
        },
        {});
    for (std::size_t i = 0; i < w.cases.size() && !o.moneyOnly; ++i)
        both(
            QStringLiteral("page (%1) %2").arg(QLatin1String(w.cases[i].key), QLatin1String(w.cases[i].label)),
            [&](const StoreFigures& s) { return pageCell(s.pages[i]) + flag(s.pages[i].both.ms.median, PageGoalMs); },
            QStringLiteral("<= %1 ms").arg(PageGoalMs));
    if (!o.moneyOnly) {
        both(
            QStringLiteral("overview (ComputeOverview)"),
            [&](const StoreFigures& s) {
                return QStringLiteral("%1 ms (p95 %2)")
                           .arg(s.overview.ms.median, 0, 'f', 1)
                           .arg(s.overview.ms.p95, 0, 'f', 1)
                    + flag(s.overview.ms.median, OverviewGoalMs);
            },
            QStringLiteral("<= %1 ms").arg(OverviewGoalMs));
        const auto exportCell = [](const ExportResult& e) {
            return QStringLiteral("%1 rows/s (%2 rows, %3 s)")
                .arg(e.rowsPerSecond, 0, 'f', 0)
                .arg(e.rows)
                .arg(e.timing.ms.median / 1000, 0, 'f', 2);
        };
        both(
            QStringLiteral("CSV export, everything"), [&](const StoreFigures& s) { return exportCell(s.exportAll); },
            QStringLiteral("none set"));
        both(
            QStringLiteral("CSV export, last 30 days"),
            [&](const StoreFigures& s) { return exportCell(s.exportRecent); }, QStringLiteral("none set"));
    }
    const double moneyGoal = w.moneyGoal;
    const QString moneyGoalText = QStringLiteral("<= %1 ms").arg(moneyGoal);
    const auto timed = [&](const Timing& t, double goal) {
        return QStringLiteral("%1 ms (p95 %2)").arg(t.ms.median, 0, 'f', 1).arg(t.ms.p95, 0, 'f', 1)
            + flag(t.ms.median, goal);
    };
    both(
        QStringLiteral("overview with money (+ OverviewMoneyJson)"),
        [&](const StoreFigures& s) { return timed(s.money.overview, moneyGoal); }, moneyGoalText);
    for (int i = 0; i < 3; ++i)
        both(
            QString::fromLatin1(DrillLabels[i]),
            [&](const StoreFigures& s) { return timed(s.money.drills[i], moneyGoal); },
            i == 0 ? moneyGoalText : QStringLiteral("none set"));
    both(
        QStringLiteral("  largest department on one connection"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 ms (p95 %2)")
                .arg(s.money.drillOneConnection.ms.median, 0, 'f', 1)
                .arg(s.money.drillOneConnection.ms.p95, 0, 'f', 1);
        },
        QString());
    both(
        QStringLiteral("statement PDF, largest department, last month"),
        [&](const StoreFigures& s) { return timed(s.money.statement, moneyGoal); }, moneyGoalText);
    both(QStringLiteral("  of which MonthStatement"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 ms (p95 %2)")
                .arg(s.money.statementQuery.median, 0, 'f', 1)
                .arg(s.money.statementQuery.p95, 0, 'f', 1);
        },
        {});
    both(QStringLiteral("  of which StatementPdf"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 ms (p95 %2; %3 lines, %4 kB)")
                .arg(s.money.statementPdf.median, 0, 'f', 1)
                .arg(s.money.statementPdf.p95, 0, 'f', 1)
                .arg(s.money.statementLines)
                .arg(s.money.pdfBytes / 1024);
        },
        {});
    both(QStringLiteral("storing, alone (slowest report)"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 reports/s (%2 ms)")
                .arg(s.money.aloneRate, 0, 'f', 0)
                .arg(s.money.aloneSlowestMs, 0, 'f', 1);
        },
        {});
    both(QStringLiteral("storing, during previews alone (slowest report)"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 reports/s (%2 ms)")
                .arg(s.money.previewingRate, 0, 'f', 0)
                .arg(s.money.previewingSlowestMs, 0, 'f', 1);
        },
        {});
    both(QStringLiteral("storing, during reprices (slowest report)"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 reports/s (%2 ms)")
                .arg(s.money.duringRate, 0, 'f', 0)
                .arg(s.money.duringSlowestMs, 0, 'f', 1);
        },
        {});
    both(QStringLiteral("  during / alone"),
        [&](const StoreFigures& s) {
            // The rate during reprices over the rate alone; the floor of 1e-9 keeps a zero rate
            // alone from dividing by zero.
            return QStringLiteral("%1").arg(s.money.duringRate / std::max(s.money.aloneRate, 1e-9), 0, 'f', 2);
        },
        {});
    both(QStringLiteral("reprice: preview + SetPrice (preview; runs; reached)"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 ms (p95 %2, max %3; %4; %5; %6)")
                .arg(s.money.repriceMs.median, 0, 'f', 1)
                .arg(s.money.repriceMs.p95, 0, 'f', 1)
                .arg(s.money.repriceMs.max, 0, 'f', 1)
                .arg(s.money.previewMs.median, 0, 'f', 1)
                .arg(s.money.reprices)
                .arg(s.money.repriceReach);
        },
        {});
    both(QStringLiteral("reports unchanged by the reprices (rows)"),
        [&](const StoreFigures& s) {
            return QStringLiteral("%1 (%2)")
                .arg(s.money.checksumBefore == s.money.checksumAfter ? u"yes" : u"NO")
                .arg(s.money.checksumAfter.value(0));
        },
        {});
    // The CSV exports are the measures most likely to get fewer runs, so their counts are printed
    // for each store.
    std::printf("Runs after one warm-up: up to %d, fewer where a run is slow (CSV: %d and %d on SQLite, %d and %d on "
                "PostgreSQL). Load average (1, 5, 15 min) before: %s; after: %s\n",
        o.runs, sqlite.exportAll.timing.runs, sqlite.exportRecent.timing.runs, pg.exportAll.timing.runs,
        pg.exportRecent.timing.runs, qPrintable(loadBefore), qPrintable(LoadAverage()));
}

// A line for each store: the goals it met.
void PrintSummary(const BenchOptions& o, const Workload& w, const StoreFigures& sqlite, const StoreFigures& pg)
{
    std::printf("\n");
    for (const StoreFigures* store : {&sqlite, &pg}) {
        if (!store->ok) {
            // A skipped SQLite store names --postgres-only as its reason rather than an empty
            // error.
            std::printf("%s: not measured (%s)\n", qPrintable(store->name),
                qPrintable(store == &sqlite && o.postgresOnly ? QStringLiteral("--postgres-only") : store->error));
            continue;
        }
        const MoneyFigures& money = store->money;
        int moneyMet = 0;
        // The three money measures with a goal: the overview, the department drill-down and the
        // statement.
        for (const Timing* t : {&money.overview, &money.drills[0], &money.statement})
            moneyMet += t->ms.median <= w.moneyGoal ? 1 : 0;
        std::printf("%s: %d of 3 money goals met; storing during reprices at %.2f of its rate alone\n",
            qPrintable(store->name), moneyMet, money.duringRate / std::max(money.aloneRate, 1e-9));
        if (o.moneyOnly)
            continue;
        // The overview's goal plus one per page case, hence pages.size() + 1 goals in all.
        int met = store->overview.ms.median <= OverviewGoalMs ? 1 : 0;
        double worst = 0;
        for (const PageResult& page : store->pages) {
            met += page.both.ms.median <= PageGoalMs ? 1 : 0;
            worst = std::max(worst, page.both.ms.median);
        }
        std::printf("%s: %d of %zu goals met; slowest page %.1f ms, overview %.1f ms, CSV %.0f rows/s (all), %.0f "
                    "rows/s (30 days); filled at %.0f reports/s\n",
            qPrintable(store->name), met, store->pages.size() + 1, worst, store->overview.ms.median,
            store->exportAll.rowsPerSecond, store->exportRecent.rowsPerSecond, store->fillPerSecond);
    }
}

// One line for bench/run_all.sh; a store that was not measured has no keys.
QByteArray ResultLine(const BenchOptions& o, const Workload& w, const StoreFigures& sqlite, const StoreFigures& pg)
{
    QByteArray result = "RESULT bench=console reports=" + QByteArray::number(o.count);
    for (const StoreFigures* store : {&sqlite, &pg}) {
        if (!store->ok)
            continue;
        // Keys read like " sqlite_page_a_ms=12.3" or " pg_overview_goal=met"; a store not measured
        // adds none.
        const QByteArray prefix = store == &sqlite ? " sqlite_" : " pg_";
        const auto add = [&](const QByteArray& key, double value, int decimals) {
            result += prefix + key + '=' + QByteArray::number(value, 'f', decimals);
        };
        add("fill_per_s", store->fillPerSecond, 0);
        const MoneyFigures& money = store->money;
        const auto timing = [&](const QByteArray& key, const Timing& t, bool goal) {
            add(key + "_ms", t.ms.median, 1);
            add(key + "_p95_ms", t.ms.p95, 1);
            if (goal)
                result += prefix + key + "_goal=" + verdict(t.ms.median, w.moneyGoal);
        };
        timing("overview_money", money.overview, true);
        for (int i = 0; i < 3; ++i)
            timing(DrillKeys[i], money.drills[i], i == 0);
        timing("drill_department_one_connection", money.drillOneConnection, false);
        timing("statement_pdf", money.statement, true);
        add("statement_query_ms", money.statementQuery.median, 1);
        add("statement_render_ms", money.statementPdf.median, 1);
        add("store_alone_per_s", money.aloneRate, 0);
        add("store_preview_per_s", money.previewingRate, 0);
        add("store_reprice_per_s", money.duringRate, 0);
        add("store_reprice_ratio", money.duringRate / std::max(money.aloneRate, 1e-9), 2);
        add("reprice_ms", money.repriceMs.median, 1);
        if (o.moneyOnly)
            continue;
        for (std::size_t i = 0; i < w.cases.size(); ++i) {
            const QByteArray key = QByteArray("page_") + w.cases[i].key;
            add(key + "_ms", store->pages[i].both.ms.median, 1);
            add(key + "_p95_ms", store->pages[i].both.ms.p95, 1);
            result += prefix + key + "_goal=" + verdict(store->pages[i].both.ms.median, PageGoalMs);
        }
        add("overview_ms", store->overview.ms.median, 1);
        add("overview_p95_ms", store->overview.ms.p95, 1);
        result += prefix + "overview_goal=" + verdict(store->overview.ms.median, OverviewGoalMs);
        add("csv_all_per_s", store->exportAll.rowsPerSecond, 0);
        add("csv_recent_per_s", store->exportRecent.rowsPerSecond, 0);
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const std::optional<BenchOptions> read = ReadOptions(application.arguments());
    if (!read) {
        std::fprintf(stderr,
            "usage: bench_console [--reports N (1000 or more)] [--runs N] [--plans] [--keep-sqlite FILE]"
            " [--postgres-only] [--money-only] [--store-seconds N] [--pg-set NAME=VALUE] [--now ISO-TIME]"
            " [--hold SECONDS] [--connect URI]\n");
        // Exit code 2 for an unreadable command line, 1 for failures, 0 when everything passed.
        return 2;
    }
    const BenchOptions& o = *read;
    const QString loadBefore = LoadAverage();
    const Workload w = MakeWorkload(o);

    // The SQLite file and the release file live here; the directory and what remains in it are
    // removed when it goes out of scope.
    QTemporaryDir dir;
    const QString sqlitePath = dir.filePath(QStringLiteral("console.sqlite"));
    StoreFigures sqlite;
    sqlite.name = QStringLiteral("SQLite");
    // A failed SQLite fill ends the program before PostgreSQL is started.
    if (!o.postgresOnly && !MeasureSqlite(o, w, sqlitePath, sqlite))
        return 1;
    // The SQLite file is no longer needed: room for the cluster. Kept on
    // request, for a look at other plans with sqlite3.
    if (!o.keepSqlite.isEmpty()) {
        // An existing file at the target is removed first; after a successful rename the remove
        // below finds nothing to delete.
        QFile::remove(o.keepSqlite);
        if (!QFile::rename(sqlitePath, o.keepSqlite))
            std::fprintf(stderr, "could not keep the SQLite file as %s\n", qPrintable(o.keepSqlite));
    }
    QFile::remove(sqlitePath);

    StoreFigures pg;
    pg.name = QStringLiteral("PostgreSQL");
    test::PrivatePostgres postgres;
    QString uri;
    const int pgVersion = MeasurePostgres(o, w, postgres, uri, pg);
    // Only a cluster started by this run is held; with --connect isRunning is false.
    if (o.holdSeconds > 0 && postgres.isRunning())
        HoldCluster(o, w, uri, dir.filePath(QStringLiteral("release")));
    postgres.stop();
    if (!pg.error.isEmpty())
        std::fprintf(stderr, "PostgreSQL: %s\n", qPrintable(pg.error));
    if (!sqlite.error.isEmpty())
        std::fprintf(stderr, "SQLite: %s\n", qPrintable(sqlite.error));

    // Found before printing but reported after the table and summary, on stderr.
    const QStringList problems = Problems(o, w, sqlite, pg);
    PrintTable(o, w, sqlite, pg, pgVersion, loadBefore);
    PrintSummary(o, w, sqlite, pg);
    for (const QString& problem : problems)
        std::fprintf(stderr, "wrong result: %s\n", qPrintable(problem));
    std::printf("%s\n", ResultLine(o, w, sqlite, pg).constData());
    // Success needs PostgreSQL measured, SQLite measured unless skipped, and no differing result.
    return (sqlite.ok || o.postgresOnly) && pg.ok && problems.isEmpty() ? 0 : 1;
}
