// The administrators' console on a year of reports: what a reports page,
// the overview and a CSV export cost on the SQLite file and on PostgreSQL,
// each next to its goal. Both stores get the same generated reports first
// (--reports N, default 1,000,000), so their figures and results compare.
//
// Usage: bench_console [--reports N] [--runs N] [--plans]
//   --runs   timed runs of each quick measure after the warm-up (default 21;
//            slow measures get fewer)
//   --plans  the statements and query plans of every measure, not only of
//            those that miss their goal
#include <sqlite3.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTimeZone>

#include "bench/benchsupport.h"
#include "server/console/consoledata.h"
#include "server/csvexport.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"

using namespace corvessa;
using namespace corvessa::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int UserCount = 2000;
constexpr int Departments = 12;
constexpr int PrintersPerDepartment = 5; // 60 printers
constexpr int HistoryDays = 365;
constexpr int ExportSlice = 2000; // rows a CSV export reads at a time
constexpr double PageGoalMs = 100;
constexpr double OverviewGoalMs = 300;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// The generated reports

struct Worker {
    QString host;
    QString name;
    QString lastName;
    QByteArray address; // its computer's, for the peer
    int homePrinter = 0;
    int otherPrinter = 0;
};

// One report as both stores receive it, its texts already UTF-8, so the
// fill times the stores rather than the formatting.
struct Row {
    qint64 receivedMs = 0;
    int user = 0;
    int printer = 0;
    int jobId = 0;
    int pages = 0;
    bool color = false;
    int localDay = 0; // days before today
    int localSecond = 0; // of that day, when the job started
    QByteArray received;
    QByteArray startDate;
    QByteArray startTime;
    QByteArray document;
    QByteArray peer;
};

struct DataSet {
    QDateTime now;
    QTimeZone zone;
    QList<Worker> users;
    QStringList printers;
    std::vector<Row> rows;
};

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
const char* const DepartmentCodes[Departments]
    = {"ACC", "SAL", "HR", "IT", "LEG", "MKT", "OPS", "PUR", "RND", "QA", "LOG", "ADM"};
const char* const Sites[] = {"MIL", "ROM", "TOR"};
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
const char* const Customers[] = {"Rossi & Figli, S.p.A.", "Acme Srl", "Università di Pavia", "Caffè Centrale",
    "Bianchi Costruzioni", "Nordic \"Fjord\" AB", "Ospedale San Carlo", "Comune di Lodi", "Tecno, Inc.", "Müller GmbH"};
const char* const Extensions[] = {"pdf", "docx", "xlsx", "pdf", "pptx", "txt"};

template <typename T, std::size_t N> const T& pick(const T (&list)[N], std::mt19937_64& random)
{
    return list[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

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
        return random() % 2 ? "Invoice " + QByteArray::number(number(random)) + ".pdf"
                            : "Fattura n. " + QByteArray::number(number(random)) + '/' + qualifier + ".pdf";
    case 4:
        return "http://intranet.local/wiki/" + topic.toLower().replace(' ', '_') + '/'
            + QByteArray::number(number(random));
    case 5:
        return "Outlook - RE: " + topic + ' ' + qualifier;
    case 6:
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
    std::mt19937_64 random(0xC0FFEE);

    for (int d = 0; d < Departments; ++d)
        for (int p = 0; p < PrintersPerDepartment; ++p)
            data.printers.append(QStringLiteral("%1-%2%3 %4")
                                     .arg(QLatin1String(DepartmentCodes[d]), QLatin1String(Sites[(d + p) % 3]))
                                     .arg(p + 1, 2, 10, QLatin1Char('0'))
                                     .arg(QLatin1String(PrinterModels[(d * 3 + p) % 8])));
    // Departments of uneven size; each prints mostly on its own printers.
    std::discrete_distribution<int> department{10, 14, 3, 5, 4, 7, 20, 6, 12, 5, 9, 5};
    std::vector<double> userWeights;
    std::lognormal_distribution<double> activity(0, 0.9);
    for (int u = 0; u < UserCount; ++u) {
        const int d = department(random);
        Worker person;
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
        userWeights.push_back(activity(random));
    }
    std::discrete_distribution<int> user(userWeights.begin(), userWeights.end());

    const QDateTime localNow = now.toTimeZone(zone);
    const QDate today = localNow.date();
    const int nowSecond = localNow.time().msecsSinceStartOfDay() / 1000;
    std::vector<double> dayWeights;
    std::vector<qint64> dayStartMs; // local midnight, UTC milliseconds
    std::vector<int> dayOffset; // seconds east of UTC at noon: DST turns at night
    for (int back = HistoryDays - 1; back >= 0; --back) {
        const QDate day = today.addDays(-back);
        const int weekday = day.dayOfWeek();
        double weight = weekday <= 5 ? 1.0 : weekday == 6 ? 0.08 : 0.03;
        if (back == 0)
            weight *= std::max(0.02, nowSecond / 86400.0); // today is not over
        dayWeights.push_back(weight);
        dayOffset.push_back(QDateTime(day, QTime(12, 0), zone).offsetFromUtc());
        dayStartMs.push_back(QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());
    }
    std::discrete_distribution<int> dayOf(dayWeights.begin(), dayWeights.end());
    static const double hourWeights[24] = {0.02, 0.01, 0.01, 0.01, 0.01, 0.02, 0.1, 0.4, 1.5, 3.5, 4, 4, 2.5, 1.5, 3.5,
        4, 3.5, 2, 0.8, 0.3, 0.15, 0.1, 0.05, 0.03};
    std::discrete_distribution<int> hour(std::begin(hourWeights), std::end(hourWeights));
    std::uniform_int_distribution<int> secondOfHour(0, 3599);
    std::uniform_int_distribution<int> milli(0, 999);

    data.rows.resize(std::size_t(count));
    for (Row& row : data.rows) {
        int day = 0;
        int second = 0;
        do {
            day = dayOf(random);
            second = hour(random) * 3600 + secondOfHour(random);
        } while (day == HistoryDays - 1 && second >= nowSecond && nowSecond > 60);
        row.localDay = HistoryDays - 1 - day;
        row.localSecond = second;
        row.receivedMs = dayStartMs[std::size_t(day)] + qint64(second) * 1000 + milli(random)
            - qint64(dayOffset[std::size_t(day)]) * 1000;
    }
    std::sort(
        data.rows.begin(), data.rows.end(), [](const Row& a, const Row& b) { return a.receivedMs < b.receivedMs; });

    std::vector<int> nextJob(UserCount);
    for (int& job : nextJob)
        job = std::uniform_int_distribution<int>(1, 900)(random);
    std::bernoulli_distribution colour(0.2);
    std::uniform_int_distribution<int> anyPrinter(0, int(data.printers.size()) - 1);
    std::exponential_distribution<double> smallJob(1 / 3.0);
    std::uniform_int_distribution<int> port(49152, 65535);
    for (Row& row : data.rows) {
        row.user = user(random);
        const Worker& person = data.users[row.user];
        const int where = int(random() % 100);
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
        row.startTime = QByteArray::number(started / 3600) + ':'
            + QByteArray::number(started / 60 % 60).rightJustified(2, '0') + ':'
            + QByteArray::number(started % 60).rightJustified(2, '0');
        row.document = documentName(random, day);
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
        const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Sqlite);
        if (!store->open(path)) {
            error = store->lastError();
            return false;
        }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return false;
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, &sqlite3_close_v2);
    const auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        error = QStringLiteral("%1: %2").arg(QLatin1String(sql), QString::fromUtf8(sqlite3_errmsg(db)));
        return false;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
    const auto prepare = [&](const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
            error = QString::fromUtf8(sqlite3_errmsg(db));
        return Statement(raw, &sqlite3_finalize);
    };
    const auto text = [](sqlite3_stmt* statement, int index, const QByteArray& value) {
        sqlite3_bind_text(statement, index, value.constData(), int(value.size()), SQLITE_STATIC);
    };
    // A generous cache keeps the indexes in memory while they grow; the
    // file is synced once, at the checkpoint.
    if (!exec("PRAGMA cache_size=-1048576") || !exec("PRAGMA synchronous=OFF") || !exec("BEGIN"))
        return false;
    {
        const Statement users = prepare("INSERT INTO users (id, host, name, last_name) VALUES (?1, ?2, ?3, ?4)");
        if (!users)
            return false;
        for (qsizetype i = 0; i < data.users.size(); ++i) {
            const Worker& person = data.users[i];
            const QByteArray host = person.host.toUtf8();
            const QByteArray name = person.name.toUtf8();
            const QByteArray lastName = person.lastName.toUtf8();
            sqlite3_bind_int64(users.get(), 1, i + 1);
            text(users.get(), 2, host);
            text(users.get(), 3, name);
            text(users.get(), 4, lastName);
            if (sqlite3_step(users.get()) != SQLITE_DONE) {
                error = QString::fromUtf8(sqlite3_errmsg(db));
                return false;
            }
            sqlite3_reset(users.get());
        }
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
    return exec("COMMIT") && exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// COPY's text format: backslash, tab and line ends escaped.
void copyField(QByteArray& out, const QByteArray& value)
{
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

class PgConnection {
public:
    explicit PgConnection(const QString& conninfo)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
    {
    }
    ~PgConnection()
    {
        PQfinish(m_conn);
    }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    bool ok(QString& error) const
    {
        if (PQstatus(m_conn) == CONNECTION_OK)
            return true;
        error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        return false;
    }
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
        while (more && sent) {
            buffer.clear();
            more = produce(buffer);
            sent = buffer.isEmpty() || PQputCopyData(m_conn, buffer.constData(), int(buffer.size())) == 1;
        }
        sent = PQputCopyEnd(m_conn, sent ? nullptr : "the benchmark stopped") == 1 && sent;
        bool done = sent;
        while (PGresult* result = PQgetResult(m_conn)) {
            done = done && PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        if (!done)
            error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        return done;
    }
    int serverVersion() const
    {
        return PQserverVersion(m_conn);
    }

private:
    PGconn* m_conn;
};

// PostgreSQL: the server makes the schema, then COPY, the bulk path.
bool fillPostgres(const QString& uri, const QString& conninfo, const DataSet& data, QString& error)
{
    {
        const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Postgres);
        if (!store->open(uri)) {
            error = store->lastError();
            return false;
        }
    }
    PgConnection pg(conninfo);
    if (!pg.ok(error))
        return false;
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
    if (!users || !pg.exec("SELECT setval(pg_get_serial_sequence('users', 'id'), (SELECT max(id) FROM users))", error))
        return false;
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
    return pg.copy(
        "COPY reports (received, user_id, job_id, pages, printer, color, host, document, start_date, start_time, peer)"
        " FROM STDIN",
        [&](QByteArray& out) {
            for (; next < data.rows.size() && out.size() < (1 << 20); ++next) {
                const Row& row = data.rows[next];
                out += row.received + '\t' + QByteArray::number(row.user + 1) + '\t' + QByteArray::number(row.jobId)
                    + '\t' + QByteArray::number(row.pages) + '\t' + printers[row.printer] + '\t'
                    + (row.color ? "1\t" : "0\t") + hosts[row.user] + '\t';
                copyField(out, row.document);
                out += '\t' + row.startDate + '\t' + row.startTime + '\t' + row.peer + '\n';
            }
            return next < data.rows.size();
        },
        error);
}

// ---------------------------------------------------------------------------
// Statements and plans

// Passes everything to another store, noting each statement the console's
// calls run, with its parameters and time: the plans of a slow measure are
// those of its exact statements.
class RecordingStorage : public Storage {
public:
    struct Statement {
        QByteArray sql;
        QList<SqlValue> parameters;
        double ms = 0;
    };

    explicit RecordingStorage(Storage& inner)
        : m_inner(inner)
    {
    }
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
        statements.push_back({sql, parameters, msSince(start)});
        return status;
    }

private:
    Storage& m_inner;
};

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
    if (store.dialect() == Storage::Dialect::Sqlite) {
        QHash<qint64, int> depth;
        store.query("EXPLAIN QUERY PLAN " + sql, parameters, [&](const SqlRow& row) {
            const int level = depth.value(row.integer(1), -1) + 1;
            depth.insert(row.integer(0), level);
            lines.append(QString(level * 2, QLatin1Char(' ')) + row.text(3));
            return true;
        });
    } else {
        store.query("EXPLAIN (ANALYZE, BUFFERS) " + sql, parameters, [&](const SqlRow& row) {
            lines.append(row.text(0));
            return true;
        });
    }
    if (lines.isEmpty())
        lines.append(QStringLiteral("(no plan: %1)").arg(store.lastError()));
    return lines;
}

// The distinct statements one run of `measure` issues, slowest first, each
// with its plan.
void printPlans(Storage& store, const std::function<bool(Storage&)>& measure)
{
    RecordingStorage recorder(store);
    measure(recorder);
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
    bool ok = false;
    int runs = 0;
    bench::Summary ms;
    QString error;
};

// One warm-up run, then `runs` timed ones; fewer when a run is slow, so no
// measure takes much over half a minute.
Timing timeRuns(int runs, const std::function<bool()>& once)
{
    Timing timing;
    const Clock::time_point warm = Clock::now();
    if (!once())
        return timing;
    const double warmMs = msSince(warm);
    timing.runs = std::clamp(int(30000 / std::max(warmMs, 1.0)), 3, runs);
    QList<double> values;
    for (int i = 0; i < timing.runs; ++i) {
        const Clock::time_point start = Clock::now();
        if (!once())
            return timing;
        values.append(msSince(start));
    }
    timing.ms = bench::Summarise(values);
    timing.ok = true;
    return timing;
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
};

bool exportCsv(Storage& store, const ReportFilter& filter, qint64& rows, qint64& bytes)
{
    rows = 0;
    bytes = 0;
    qint64 after = 0;
    QList<StoredReport> slice;
    do {
        if (store.reportsAfter(filter, after, ExportSlice, slice) != Storage::Status::Ok)
            return false;
        if (slice.isEmpty())
            break;
        bytes += ReportsCsv(slice).size();
        rows += slice.size();
        after = slice.last().id;
    } while (slice.size() == ExportSlice);
    return true;
}

void measureStore(Storage& store, const DataSet& data, const std::vector<PageCase>& cases, const ReportFilter& recent,
    int runs, bool allPlans, StoreFigures& figures)
{
    const auto failed = [&](const QString& what) {
        figures.error = QStringLiteral("%1: %2").arg(what, store.lastError());
        return false;
    };
    for (const PageCase& c : cases) {
        PageResult result;
        QList<double> find;
        QList<double> total;
        QList<StoredReport> rows;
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
        if (!result.both.ok)
            return void(failed(QString::fromLatin1(c.label)));
        // The warm-up is not among the figures.
        find.removeFirst();
        total.removeFirst();
        result.findMedianMs = bench::Summarise(find).median;
        result.totalMedianMs = bench::Summarise(total).median;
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
        result.rowsPerSecond = result.rows / (result.timing.ms.median / 1000.0);
        if (allPlans) {
            std::printf("  %s, CSV export of %lld rows: statements and plans\n", qPrintable(figures.name),
                static_cast<long long>(result.rows));
            qint64 rows = 0;
            qint64 bytes = 0;
            printPlans(store, [&](Storage& on) { return exportCsv(on, filter, rows, bytes); });
        }
    }
    figures.ok = true;
}

QString pageCell(const PageResult& page)
{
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    qint64 count = 1000000;
    int runs = 21;
    bool allPlans = false;
    QString keepSqlite;
    const QStringList arguments = application.arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        bool ok = true;
        if (argument == QLatin1String("--reports") && i + 1 < arguments.size())
            count = arguments[++i].toLongLong(&ok);
        else if (argument == QLatin1String("--runs") && i + 1 < arguments.size())
            runs = arguments[++i].toInt(&ok);
        else if (argument == QLatin1String("--plans"))
            allPlans = true;
        else if (argument == QLatin1String("--keep-sqlite") && i + 1 < arguments.size())
            keepSqlite = arguments[++i];
        else
            ok = false;
        if (!ok || count < 1000 || runs < 1) {
            std::fprintf(stderr,
                "usage: bench_console [--reports N (1000 or more)] [--runs N] [--plans] [--keep-sqlite FILE]\n");
            return 2;
        }
    }

    // Other work on the machine skews the figures: the load is printed with them.
    const auto load = [] {
        QFile file(QStringLiteral("/proc/loadavg"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readLine().split(' ').mid(0, 3).join(' '))
                                              : QStringLiteral("unknown");
    };
    const QString loadBefore = load();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Clock::time_point start = Clock::now();
    const DataSet data = Generate(count, now, zone);
    const double generateSeconds = msSince(start) / 1000;

    // The queries: what the console asks most, from cheap to dear.
    const QDate today = now.toTimeZone(zone).date();
    ReportFilter recent;
    recent.receivedFrom = StartOfDayUtc(today.addDays(-29), zone);
    recent.receivedBefore = StartOfDayUtc(today.addDays(1), zone);
    // The busiest printer of the last 30 days, and the most common last name.
    std::vector<int> printerJobs(std::size_t(data.printers.size()));
    for (const Row& row : data.rows)
        if (QLatin1String(row.received) >= recent.receivedFrom)
            ++printerJobs[std::size_t(row.printer)];
    const QString busyPrinter
        = data.printers[std::max_element(printerJobs.begin(), printerJobs.end()) - printerJobs.begin()];
    QHash<QString, int> lastNames;
    for (const Worker& person : data.users)
        ++lastNames[person.lastName];
    QString commonName;
    for (auto it = lastNames.cbegin(); it != lastNames.cend(); ++it)
        if (commonName.isEmpty() || it.value() > lastNames.value(commonName)
            || (it.value() == lastNames.value(commonName) && it.key() < commonName))
            commonName = it.key();

    std::vector<PageCase> cases(4);
    cases[0] = {"a", "no filter, newest first, page 1", {}};
    cases[1] = {"b", "last 30 days + one printer, most pages first, page 3", {}};
    cases[1].query.filter = recent;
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
        static_cast<long long>(count), UserCount, static_cast<long long>(data.printers.size()), HistoryDays,
        qPrintable(now.toString(Qt::ISODate)), zone.id().constData());
    std::printf("generated in %.1f s; page (b) printer \"%s\", page (c) user \"%s\", page (d) document \"budget\"\n",
        generateSeconds, qPrintable(busyPrinter), qPrintable(commonName));
    std::fflush(stdout);

    QTemporaryDir dir;
    StoreFigures sqlite;
    sqlite.name = QStringLiteral("SQLite");
    {
        const QString path = dir.filePath(QStringLiteral("console.sqlite"));
        QString error;
        start = Clock::now();
        if (!fillSqlite(path, data, error)) {
            std::fprintf(stderr, "filling the SQLite file failed: %s\n", qPrintable(error));
            return 1;
        }
        sqlite.fillSeconds = msSince(start) / 1000;
        sqlite.fillPerSecond = count / sqlite.fillSeconds;
        const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Sqlite);
        if (!store->open(path)) {
            std::fprintf(stderr, "%s\n", qPrintable(store->lastError()));
            return 1;
        }
        start = Clock::now();
        if (store->query("ANALYZE", {}) != Storage::Status::Ok) {
            std::fprintf(stderr, "ANALYZE: %s\n", qPrintable(store->lastError()));
            return 1;
        }
        sqlite.analyzeSeconds = msSince(start) / 1000;
        std::printf("SQLite: filled in %.1f s (%.0f reports/s), ANALYZE %.1f s, file %.0f MB\n", sqlite.fillSeconds,
            sqlite.fillPerSecond, sqlite.analyzeSeconds, QFileInfo(path).size() / 1e6);
        std::fflush(stdout);
        measureStore(*store, data, cases, recent, runs, allPlans, sqlite);
    }
    // The SQLite file is no longer needed: room for the cluster. Kept on
    // request, for a look at other plans with sqlite3.
    if (!keepSqlite.isEmpty()) {
        QFile::remove(keepSqlite);
        if (!QFile::rename(dir.filePath(QStringLiteral("console.sqlite")), keepSqlite))
            std::fprintf(stderr, "could not keep the SQLite file as %s\n", qPrintable(keepSqlite));
    }
    QFile::remove(dir.filePath(QStringLiteral("console.sqlite")));

    StoreFigures pg;
    pg.name = QStringLiteral("PostgreSQL");
    int pgVersion = 0;
    test::PrivatePostgres postgres;
    test::PrivatePostgres::Options options;
    options.durable = true; // PostgreSQL's defaults, as a real server runs it
    QString uri;
    if (!postgres.start(options)) {
        pg.error = QStringLiteral("PostgreSQL did not start: %1").arg(postgres.error());
    } else if ((uri = postgres.createDatabase(QStringLiteral("console"))).isEmpty()) {
        pg.error = postgres.error();
    } else {
        const QString conninfo = postgres.conninfo(QStringLiteral("console"));
        QString error;
        start = Clock::now();
        if (!fillPostgres(uri, conninfo, data, error)) {
            pg.error = QStringLiteral("filling PostgreSQL failed: %1").arg(error);
        } else {
            pg.fillSeconds = msSince(start) / 1000;
            pg.fillPerSecond = count / pg.fillSeconds;
            PgConnection connection(conninfo);
            pgVersion = connection.serverVersion();
            start = Clock::now();
            // VACUUM too: autovacuum would do it after such a load, in the
            // middle of the timings.
            if (!connection.ok(error) || !connection.exec("VACUUM ANALYZE", error)) {
                pg.error = error;
            } else {
                pg.analyzeSeconds = msSince(start) / 1000;
                std::printf("PostgreSQL %d: filled in %.1f s (%.0f reports/s), VACUUM ANALYZE %.1f s\n",
                    pgVersion / 10000, pg.fillSeconds, pg.fillPerSecond, pg.analyzeSeconds);
                std::fflush(stdout);
                const std::unique_ptr<Storage> store = MakeStorage(StorageKind::Postgres);
                if (!store->open(uri))
                    pg.error = store->lastError();
                else
                    measureStore(*store, data, cases, recent, runs, allPlans, pg);
            }
        }
    }
    postgres.stop();
    if (!pg.error.isEmpty())
        std::fprintf(stderr, "PostgreSQL: %s\n", qPrintable(pg.error));
    if (!sqlite.error.isEmpty())
        std::fprintf(stderr, "SQLite: %s\n", qPrintable(sqlite.error));

    // Both stores hold the same reports, so they must give the same pages,
    // totals and exports; and each must hold all of them.
    QStringList problems;
    for (const StoreFigures* store : {&sqlite, &pg}) {
        if (!store->ok)
            continue;
        if (store->pages.front().totals.reports != count)
            problems.append(QStringLiteral("%1 counts %2 reports, not %3")
                                .arg(store->name)
                                .arg(store->pages.front().totals.reports)
                                .arg(count));
        if (store->exportAll.rows != count)
            problems.append(
                QStringLiteral("%1 exported %2 rows of %3").arg(store->name).arg(store->exportAll.rows).arg(count));
        if (store->exportRecent.rows != store->overviewFigures.recent.reports)
            problems.append(QStringLiteral("%1 exported %2 rows of the last 30 days, its overview counts %3")
                                .arg(store->name)
                                .arg(store->exportRecent.rows)
                                .arg(store->overviewFigures.recent.reports));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const ReportPageQuery& query = cases[i].query;
            const PageResult& page = store->pages[i];
            const qint64 expected = std::clamp<qint64>(page.totals.reports - query.offset, 0, query.limit);
            if (page.ids.size() != expected)
                problems.append(QStringLiteral("%1's page (%2) has %3 rows, its totals say %4")
                                    .arg(store->name, QLatin1String(cases[i].key))
                                    .arg(page.ids.size())
                                    .arg(expected));
        }
    }
    if (sqlite.ok && pg.ok) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const PageResult& a = sqlite.pages[i];
            const PageResult& b = pg.pages[i];
            if (a.ids != b.ids || a.totals.reports != b.totals.reports || a.totals.pages != b.totals.pages
                || a.totals.colorPages != b.totals.colorPages)
                problems.append(QStringLiteral("the stores differ on page (%1)").arg(QLatin1String(cases[i].key)));
        }
        const auto figures = [](const Overview& o) {
            QList<qint64> all{
                o.today.reports, o.today.pages, o.week.pages, o.month.pages, o.recent.pages, o.recent.colorPages};
            for (const DayPages& day : o.days)
                all << day.pages << day.colorPages;
            for (const PageCount& top : o.topPrinters)
                all << top.pages;
            for (const PageCount& top : o.topUsers)
                all << top.pages;
            return all;
        };
        if (figures(sqlite.overviewFigures) != figures(pg.overviewFigures))
            problems.append(QStringLiteral("the stores differ on the overview"));
        if (sqlite.exportAll.bytes != pg.exportAll.bytes || sqlite.exportRecent.bytes != pg.exportRecent.bytes)
            problems.append(QStringLiteral("the stores' CSV exports differ"));
    }

    std::printf("\nConsole, %lld reports, %d cores. Page = findReports + totalReports: median (p95; find + total "
                "medians).\n",
        static_cast<long long>(count), int(std::thread::hardware_concurrency()));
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
    const auto flag = [](double median, double goal) { return median <= goal ? QString() : QStringLiteral(" MISSED"); };
    line(QStringLiteral("measure"), QStringLiteral("SQLite file"),
        pgVersion ? QStringLiteral("PostgreSQL %1").arg(pgVersion / 10000) : QStringLiteral("PostgreSQL"),
        QStringLiteral("goal"));
    both(QStringLiteral("fill: one transaction / COPY"),
        [](const StoreFigures& s) {
            return QStringLiteral("%1 reports/s (%2 s)").arg(s.fillPerSecond, 0, 'f', 0).arg(s.fillSeconds, 0, 'f', 1);
        },
        {});
    for (std::size_t i = 0; i < cases.size(); ++i)
        both(
            QStringLiteral("page (%1) %2").arg(QLatin1String(cases[i].key), QLatin1String(cases[i].label)),
            [&](const StoreFigures& s) { return pageCell(s.pages[i]) + flag(s.pages[i].both.ms.median, PageGoalMs); },
            QStringLiteral("<= %1 ms").arg(PageGoalMs));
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
        QStringLiteral("CSV export, last 30 days"), [&](const StoreFigures& s) { return exportCell(s.exportRecent); },
        QStringLiteral("none set"));
    std::printf("Runs after one warm-up: up to %d, fewer where a run is slow (CSV: %d and %d on SQLite, %d and %d on "
                "PostgreSQL). Load average (1, 5, 15 min) before: %s; after: %s\n",
        runs, sqlite.exportAll.timing.runs, sqlite.exportRecent.timing.runs, pg.exportAll.timing.runs,
        pg.exportRecent.timing.runs, qPrintable(loadBefore), qPrintable(load()));

    std::printf("\n");
    for (const StoreFigures* store : {&sqlite, &pg}) {
        if (!store->ok) {
            std::printf("%s: not measured (%s)\n", qPrintable(store->name), qPrintable(store->error));
            continue;
        }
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
    for (const QString& problem : problems)
        std::fprintf(stderr, "wrong result: %s\n", qPrintable(problem));

    // One line for bench/run_all.sh; a store that was not measured has no keys.
    QByteArray result = "RESULT bench=console reports=" + QByteArray::number(count);
    for (const StoreFigures* store : {&sqlite, &pg}) {
        if (!store->ok)
            continue;
        const QByteArray prefix = store == &sqlite ? " sqlite_" : " pg_";
        const auto add = [&](const QByteArray& key, double value, int decimals) {
            result += prefix + key + '=' + QByteArray::number(value, 'f', decimals);
        };
        add("fill_per_s", store->fillPerSecond, 0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const QByteArray key = QByteArray("page_") + cases[i].key;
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
    std::printf("%s\n", result.constData());
    return sqlite.ok && pg.ok && problems.isEmpty() ? 0 : 1;
}
