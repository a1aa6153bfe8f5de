/*
 * Builds and runs the SQL behind stored print reports, users, the messages computers send, and
 * administrator accounts, with one SQL text serving both SQLite and PostgreSQL. Each Storage
 * method passes its SQL and bound values to query, whose row callbacks return true to keep reading
 * and false once they need no more rows. Report filters go through conditionsOf, whose Conditions
 * object collects WHERE clauses and numbers each bound value $1, $2, … in the order next is
 * called, so limits and offsets added afterwards take the following numbers. Listed texts can be
 * cut to a length, and pages are ordered with a final id or folded-name key so paging is stable.
 * StorageKindOf picks the backend from a target string, and MakeStorage creates it.
 */
#include "server/storage.h"

#include "server/database.h"
#include "server/postgresdatabase.h"

#include <QMap>

namespace corvessa::server {

// A target beginning with either PostgreSQL URL scheme, matched case-sensitively, selects
// PostgreSQL; anything else, including an empty string, is taken as an SQLite file.
StorageKind StorageKindOf(const QString& target)
{
    return target.startsWith(QLatin1String("postgresql://")) || target.startsWith(QLatin1String("postgres://"))
        ? StorageKind::Postgres
        : StorageKind::Sqlite;
}

// Any kind other than Postgres gets the SQLite Database.
std::unique_ptr<Storage> MakeStorage(StorageKind kind)
{
    if (kind == StorageKind::Postgres)
        return std::make_unique<PostgresDatabase>();
    return std::make_unique<Database>();
}

} // namespace corvessa::server

namespace corvessa::server {

// Each trimmed part that holds a bidirectional control character is wrapped in U+2068 and U+2069
// (first strong isolate and pop directional isolate), so its direction marks cannot spill into the
// other part or the text around it; a part without such a character is left as is. The outer trim
// drops the joining space when one part is empty, so a name "Ann" with an empty last name gives
// "Ann".
QString FullName(const QString& name, const QString& lastName)
{
    const auto isolated = [](const QString& part) {
        const bool controls = std::any_of(part.begin(), part.end(), [](QChar c) {
            const char16_t u = c.unicode();
            // The set is the Arabic letter mark, the left-to-right and right-to-left marks, the
            // embeddings and overrides U+202A to U+202E, and the isolates U+2066 to U+2069.
            return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E)
                || (u >= 0x2066 && u <= 0x2069);
        });
        return controls ? QChar(0x2068) + part + QChar(0x2069) : part;
    };
    return (isolated(name.trimmed()) + QLatin1Char(' ') + isolated(lastName.trimmed())).trimmed();
}

// Worked example: minutes "37" give 37 / 15 * 15 = 30, so the result is the first 14 characters
// followed by "30", and minutes "07" give "00". A string shorter than 16 characters, or one whose
// minutes do not parse, comes back as its first 16 characters.
QString QuarterOf(const QString& received)
{
    // YYYY-MM-DDTHH:MM...: the minutes rounded down to 00, 15, 30 or 45.
    bool ok = false;
    const int minute = QStringView(received).mid(14, 2).toInt(&ok);
    if (received.size() < 16 || !ok)
        return received.left(16);
    // Width 2 with a '0' fill keeps "00" two digits, so the result is always 16 characters long
    // and can be compared with left(16) of the same time.
    return received.left(14) + QStringLiteral("%1").arg(minute / 15 * 15, 2, 10, QLatin1Char('0'));
}

// This is true only for an instant exactly on a quarter. A time ending ":45:00.000Z" gives
// QuarterOf "…:45", which equals its own first 16 characters. A time ending ":50:00.000Z" gives
// "…:45" and fails, as does any nonzero second or millisecond.
bool BeginsQuarter(const QString& time)
{
    // As StartOfDayUtc writes them: YYYY-MM-DDTHH:MM:00.000Z.
    return time.size() == 24 && time.mid(16) == QLatin1String(":00.000Z") && QuarterOf(time) == time.left(16);
}

namespace {

using Dialect = Storage::Dialect;

// A LIKE pattern that finds `text` anywhere, its own % _ and \ taken literally.
QString containsPattern(const QString& text)
{
    // Worked example: "50%_a" becomes "%50\%\_a%". Used with ESCAPE '\', the user's % and _ then
    // match only themselves.
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// A to Z folded to upper case only, as host names compare.
QByteArray foldUpper(Dialect dialect, const QByteArray& expression)
{
    // Both branches change only the letters a to z, so ordering by the result comes out the same
    // on the two stores.
    if (dialect == Dialect::Sqlite)
        return "upper(" + expression + ")"; // ASCII only without ICU
    return "translate(" + expression + ", 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')";
}

// Whether a search in the document names reads the SQLite file's trigram
// table: only a text of three characters or more has trigrams.
bool readsTrigrams(Dialect dialect, const QString& text)
{
    // Characters are counted as code points, not UTF-16 units. Two characters outside the Basic
    // Multilingual Plane take four units but count as two, and give false.
    return dialect == Dialect::Sqlite && text.toUcs4().size() >= 3;
}

// Conditions and their values, numbered $1, $2, ... as they are added.
class Conditions {
public:
    // The dialect decides between LIKE and ILIKE, and whether document searches also use the
    // trigram table.
    explicit Conditions(Dialect dialect)
        : m_dialect(dialect)
    {
    }
    // Appends the value and returns its placeholder, so the third call returns "$3". The returned
    // text may appear more than once in the SQL. Callers must call next in the order the values
    // are to bind.
    QByteArray next(SqlValue value)
    {
        m_values.append(std::move(value));
        return "$" + QByteArray::number(m_values.size());
    }
    // where() joins conditions with AND, so each condition must stand alone; this is why contains
    // wraps its alternatives in parentheses.
    void add(const QByteArray& condition)
    {
        m_conditions.append(condition);
    }
    // An empty text adds nothing and binds no value. One pattern placeholder is shared by every
    // column: columns a and b give "(a LIKE $1 ESCAPE '\' OR b LIKE $1 ESCAPE '\')". PostgreSQL's
    // ILIKE ignores case, and SQLite's LIKE ignores case for ASCII letters by default.
    void contains(const QList<QByteArray>& columns, const QString& text)
    {
        if (text.isEmpty())
            return;
        const QByteArray value = next(containsPattern(text));
        const QByteArray like = m_dialect == Dialect::Postgres ? " ILIKE " : " LIKE ";
        QList<QByteArray> any;
        for (const QByteArray& column : columns)
            any.append(column + like + value + " ESCAPE '\\'");
        add("(" + any.join(" OR ") + ")");
    }
    // The SQLite file keeps trigrams of the document names; they find the
    // candidates and LIKE, as everywhere, decides. PostgreSQL's planner
    // reads its trigram index for the LIKE alone.
    void containsDocument(const QString& text)
    {
        if (readsTrigrams(m_dialect, text)) {
            // The text is bound as one quoted full-text phrase with any inner quotes doubled, so
            // ab"c becomes "ab""c" and its words and symbols are not read as query operators. This
            // binds a second value before the LIKE pattern's.
            QString phrase = text;
            phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
            add("r.id IN (SELECT rowid FROM report_documents WHERE report_documents MATCH "
                + next(QLatin1Char('"') + phrase + QLatin1Char('"')) + ")");
        }
        // The LIKE is added in both dialects, so the trigram match only narrows the candidates and
        // the rows found are the same as without it.
        contains({"r.document"}, text);
    }
    // With no conditions this returns an empty string and the query is unfiltered; otherwise it
    // returns " WHERE a AND b".
    QByteArray where() const
    {
        return m_conditions.isEmpty() ? QByteArray() : " WHERE " + m_conditions.join(" AND ");
    }
    const QList<SqlValue>& values() const
    {
        return m_values;
    }

private:
    Dialect m_dialect;
    QList<QByteArray> m_conditions;
    // Index i holds the value bound to placeholder $(i+1).
    QList<SqlValue> m_values;
};

// `column`, or its first `length` characters and one more when a length is
// given: the store reads and sends no more of a long text than that.
QByteArray cut(const QByteArray& column, int length)
{
    // A length of zero or less leaves the column whole. A length of 80 gives "substr(col, 1, 81)".
    // The addition is done in 64 bits, so a length of INT_MAX cannot overflow.
    if (length <= 0)
        return column;
    return "substr(" + column + ", 1, " + QByteArray::number(qint64(length) + 1) + ")";
}

// Selects fourteen columns in exactly the order reportOf reads them, from r.id at index 0 to
// u.last_name at index 13, so a change to one must be matched in the other. The users are always
// joined here, for their names.
QByteArray reportColumns(int textLength)
{
    const auto text = [textLength](const QByteArray& column) { return cut(column, textLength); };
    return "SELECT r.id, r.received, r.user_id, r.job_id, r.pages, " + text("r.printer") + ", r.color, "
        + text("r.host") + ", " + text("r.document") + ", " + text("r.start_date") + ", " + text("r.start_time") + ", "
        + text("r.peer") + ", " + text("u.name") + ", " + text("u.last_name")
        + " FROM reports r JOIN users u ON u.id = r.user_id";
}

// The users are joined only where their names filter or order.
QByteArray reportsFrom(bool withUsers, const QByteArray& hint = {})
{
    // The hint, such as SQLite's INDEXED BY clause, must come directly after the alias r and
    // before the join.
    return " FROM reports r" + hint + (withUsers ? " JOIN users u ON u.id = r.user_id" : "");
}

// Job id and pages are narrowed to 32 bits, and color is true for any nonzero value.
StoredReport reportOf(const SqlRow& row)
{
    StoredReport report;
    report.id = row.integer(0);
    report.received = row.text(1);
    report.userId = row.integer(2);
    report.jobId = qint32(row.integer(3));
    report.pages = qint32(row.integer(4));
    report.printer = row.text(5);
    report.color = row.integer(6) != 0;
    report.host = row.text(7);
    report.document = row.text(8);
    report.startDate = row.text(9);
    report.startTime = row.text(10);
    report.peer = row.text(11);
    report.userName = row.text(12);
    report.userLastName = row.text(13);
    return report;
}

// `peopleFirst`: a department's reports are read through its people's
// index entries even where the planner would rather read every report of
// the time window (see topDocuments).
Conditions conditionsOf(Dialect dialect, const ReportFilter& filter, bool peopleFirst = false)
{
    // A filter field that is empty or unset adds nothing. The order of the calls below fixes the
    // placeholder numbers: with only receivedFrom and userId set, they bind as $1 and $2. The user
    // text is tried against first name, last name and both joined by a space, so "Ann Lee" matches
    // a person whose two names sit in separate columns.
    Conditions conditions(dialect);
    if (!filter.receivedFrom.isEmpty())
        conditions.add("r.received >= " + conditions.next(filter.receivedFrom));
    if (!filter.receivedBefore.isEmpty())
        conditions.add("r.received < " + conditions.next(filter.receivedBefore));
    const QByteArray fullName
        = dialect == Dialect::Postgres ? "concat(u.name, ' ', u.last_name)" : "(u.name || ' ' || u.last_name)";
    conditions.contains({"u.name", "u.last_name", fullName}, filter.user);
    conditions.contains({"r.host"}, filter.computer);
    conditions.contains({"r.printer"}, filter.printer);
    conditions.containsDocument(filter.document);
    // color is optional: unset keeps every report, true keeps reports with a nonzero color, and
    // false keeps reports with a zero color.
    if (filter.color)
        conditions.add(*filter.color ? "r.color <> 0" : "r.color = 0");
    if (filter.userId)
        conditions.add("r.user_id = " + conditions.next(*filter.userId));
    if (filter.departmentId) {
        // A department id of 0 selects the people with no department and binds no value; any other
        // id is bound as a placeholder.
        const QByteArray people = *filter.departmentId == 0
            ? QByteArray("SELECT id FROM users WHERE department_id IS NULL")
            : "SELECT id FROM users WHERE department_id = " + conditions.next(*filter.departmentId);
        // As an array PostgreSQL cannot guess how many reports the people
        // have, and reads them by person, not every report of the window.
        conditions.add(peopleFirst && dialect == Dialect::Postgres ? "r.user_id = ANY(ARRAY(" + people + "))"
                                                                   : "r.user_id IN (" + people + ")");
    }
    if (!filter.printerIs.isEmpty())
        conditions.add("r.printer = " + conditions.next(filter.printerIs));
    // computerIs is an exact host match under SameFolded's A-to-Z folding, and the CAST gives the
    // parameter a type PostgreSQL can resolve.
    if (!filter.computerIs.isEmpty())
        conditions.add(SameFolded(dialect, "r.host", "CAST(" + conditions.next(filter.computerIs) + " AS TEXT)"));
    return conditions;
}

// The user order sorts by first name and then last name, both in the same direction.
QByteArray orderOf(ReportOrder order, bool descending)
{
    const QByteArray direction = descending ? " DESC" : " ASC";
    QByteArray columns;
    switch (order) {
    case ReportOrder::Received:
        columns = "r.received" + direction;
        break;
    case ReportOrder::User:
        columns = "u.name" + direction + ", u.last_name" + direction;
        break;
    case ReportOrder::Computer:
        columns = "r.host" + direction;
        break;
    case ReportOrder::Printer:
        columns = "r.printer" + direction;
        break;
    case ReportOrder::Pages:
        columns = "r.pages" + direction;
        break;
    case ReportOrder::Document:
        columns = "r.document" + direction;
        break;
    }
    // The id settles ties, so paging never repeats or skips a row.
    return " ORDER BY " + columns + ", r.id" + direction;
}

} // namespace

// Reads every report with whole texts, in id order, after clearing result.
Storage::Status Storage::reports(QList<StoredReport>& result)
{
    result.clear();
    return query(reportColumns(0) + " ORDER BY r.id", {}, [&result](const SqlRow& row) {
        result.append(reportOf(row));
        return true;
    });
}

// Worked example: a requested limit of 50000 binds 10000, a negative limit binds 0, and a negative
// offset becomes 0. Limit and offset bind after the filter's values, so with two filter values set
// they become $3 and $4.
Storage::Status Storage::findReports(const ReportPageQuery& request, QList<StoredReport>& result)
{
    result.clear();
    Conditions conditions = conditionsOf(dialect(), request.filter);
    const QByteArray limit = conditions.next(qint64(std::clamp(request.limit, 0, 10000)));
    const QByteArray offset = conditions.next(std::max<qint64>(0, request.offset));
    // The page's ids first, sorted on the few columns the order needs, then
    // their rows: a search matching tens of thousands of reports then sorts
    // ids, not whole rows with their users.
    const QByteArray order = orderOf(request.order, request.descending);
    // SQLite would fetch every report a document search finds to sort them
    // by time; walking the time index and keeping those found stops after
    // a page, and even a search that finds nothing walks only the index.
    const bool walkByTime = request.order == ReportOrder::Received && readsTrigrams(dialect(), request.filter.document);
    // Inside the id subquery the users are joined only when the user text filter or the user order
    // needs their names; the outer reportColumns joins them for the page in every case.
    const QByteArray from = reportsFrom(!request.filter.user.isEmpty() || request.order == ReportOrder::User,
        walkByTime ? " INDEXED BY reports_received_cover" : "");
    // The outer ORDER BY repeats the inner one because IN keeps no order. The id tie-breaker makes
    // both sorts give the same sequence.
    const QByteArray sql = reportColumns(request.textLength) + " WHERE r.id IN (SELECT r.id" + from + conditions.where()
        + order + " LIMIT " + limit + " OFFSET " + offset + ")" + order;
    return query(sql, conditions.values(), [&result](const SqlRow& row) {
        result.append(reportOf(row));
        return true;
    });
}

// The callback stops after the first row. A query error is returned as it is, and no matching row
// gives NotFound with report left untouched.
Storage::Status Storage::findReport(qint64 id, int textLength, StoredReport& report)
{
    bool found = false;
    const Status status
        = query(reportColumns(textLength) + " WHERE r.id = $1", {id}, [&report, &found](const SqlRow& row) {
              report = reportOf(row);
              found = true;
              return false;
          });
    if (status != Status::Ok)
        return status;
    return found ? Status::Ok : Status::NotFound;
}

// Keyset paging by id: each call returns up to limit reports with an id above afterId, in id
// order, so passing the last id returned fetches the next batch. A negative limit reads nothing.
Storage::Status Storage::reportsAfter(
    const ReportFilter& filter, qint64 afterId, int limit, QList<StoredReport>& result, int textLength)
{
    result.clear();
    Conditions conditions = conditionsOf(dialect(), filter);
    conditions.add("r.id > " + conditions.next(afterId));
    const QByteArray count = conditions.next(qint64(std::max(0, limit)));
    const QByteArray sql = reportColumns(textLength) + conditions.where() + " ORDER BY r.id LIMIT " + count;
    return query(sql, conditions.values(), [&result](const SqlRow& row) {
        result.append(reportOf(row));
        return true;
    });
}

Storage::Status Storage::exportSlice(
    const ReportFilter& filter, ExportCursor& cursor, int limit, QList<StoredReport>& result)
{
    result.clear();
    Conditions conditions = conditionsOf(dialect(), filter);
    // An empty cursor starts from the first report. Otherwise only rows after (received, id) are
    // read, matching the ORDER BY: after (t, 7) come the rows at time t with id 8 or more, then
    // the rows at later times.
    if (!cursor.received.isEmpty()) {
        // The received placeholder appears twice in the condition. Numbered placeholders allow
        // that, so only two values are bound.
        const QByteArray received = conditions.next(cursor.received);
        const QByteArray id = conditions.next(cursor.id);
        conditions.add("(r.received > " + received + " OR (r.received = " + received + " AND r.id > " + id + "))");
    }
    const QByteArray count = conditions.next(qint64(std::max(0, limit)));
    const QByteArray sql = reportColumns(0) + conditions.where() + " ORDER BY r.received, r.id LIMIT " + count;
    const Status status = query(sql, conditions.values(), [&result](const SqlRow& row) {
        result.append(reportOf(row));
        return true;
    });
    // The cursor moves only on success with at least one row. An empty slice leaves it at the end,
    // and after a failed read the same slice can be asked for again.
    if (status == Status::Ok && !result.isEmpty())
        cursor = ExportCursor{result.last().received, result.last().id};
    return status;
}

Storage::Status Storage::totalReports(const ReportFilter& filter, ReportTotals& totals)
{
    totals = {};
    // Bounded by time alone, on whole quarters: the counts per quarter tell.
    const bool timeOnly = filter.user.isEmpty() && filter.computer.isEmpty() && filter.printer.isEmpty()
        && filter.document.isEmpty() && !filter.color && !filter.userId && !filter.departmentId
        && filter.printerIs.isEmpty() && filter.computerIs.isEmpty();
    // This path applies only when every non-time filter field is unset and each given bound falls
    // on a quarter start; then report_totals' bucket keys are compared with the first 16
    // characters of each bound. Worked example: a from time "…T10:15:00.000Z" binds "…T10:15" and
    // takes the buckets from that quarter on. A bound such as "…T10:20:00.000Z" falls through to
    // counting the reports themselves.
    if (timeOnly && (filter.receivedFrom.isEmpty() || BeginsQuarter(filter.receivedFrom))
        && (filter.receivedBefore.isEmpty() || BeginsQuarter(filter.receivedBefore))) {
        Conditions bounds(dialect());
        if (!filter.receivedFrom.isEmpty())
            bounds.add("bucket >= " + bounds.next(filter.receivedFrom.left(16)));
        if (!filter.receivedBefore.isEmpty())
            bounds.add("bucket < " + bounds.next(filter.receivedBefore.left(16)));
        // COALESCE returns zeros instead of NULL when no bucket lies in the range.
        return query("SELECT COALESCE(SUM(reports), 0), COALESCE(SUM(pages), 0), COALESCE(SUM(color_pages), 0)"
                     " FROM report_totals"
                + bounds.where(),
            bounds.values(), [&totals](const SqlRow& row) {
                totals = ReportTotals{row.integer(0), row.integer(1), row.integer(2)};
                return false;
            });
    }
    // The slow path counts the matching reports and sums the pages of colored reports through the
    // CASE. Users are joined only for a user text filter.
    const Conditions conditions = conditionsOf(dialect(), filter);
    const QByteArray from = reportsFrom(!filter.user.isEmpty());
    const QByteArray sql = "SELECT COUNT(*), COALESCE(SUM(r.pages), 0),"
                           " COALESCE(SUM(CASE WHEN r.color <> 0 THEN r.pages ELSE 0 END), 0)"
        + from + conditions.where();
    return query(sql, conditions.values(), [&totals](const SqlRow& row) {
        totals = ReportTotals{row.integer(0), row.integer(1), row.integer(2)};
        return false;
    });
}

// Worked example: two people both named Ann Lee with 30 and 12 pages form one row of 42 pages.
// COUNT(*) is 2 there, so the row's id is -1. A name held by a single person keeps that person's
// id through MIN(u.id). A negative limit reads nothing.
Storage::Status Storage::topUsers(const ReportFilter& filter, int limit, QList<PageCount>& result)
{
    result.clear();
    Conditions conditions = conditionsOf(dialect(), filter);
    const QByteArray count = conditions.next(qint64(std::max(0, limit)));
    // Summed per user id first, from the index alone; the names, which
    // people may share, only for those sums.
    const QByteArray sql = "SELECT " + cut("u.name", ListedTextLength) + ", " + cut("u.last_name", ListedTextLength)
        + ", SUM(t.total) AS total, MIN(u.id), COUNT(*) FROM (SELECT r.user_id, SUM(r.pages) AS total"
        + reportsFrom(!filter.user.isEmpty()) + conditions.where()
        + " GROUP BY r.user_id) t JOIN users u ON u.id = t.user_id GROUP BY u.name, u.last_name"
          " ORDER BY total DESC, u.name, u.last_name LIMIT "
        + count;
    return query(sql, conditions.values(), [&result](const SqlRow& row) {
        result.append({FullName(row.text(0), row.text(1)), row.integer(2), row.integer(4) == 1 ? row.integer(3) : -1});
        return true;
    });
}

// Printers are grouped on the whole column and cut only in the output, so two long names that
// share their first characters appear as two rows. Equal totals are ordered by printer name.
Storage::Status Storage::topPrinters(const ReportFilter& filter, int limit, QList<PageCount>& result)
{
    result.clear();
    Conditions conditions = conditionsOf(dialect(), filter);
    const QByteArray count = conditions.next(qint64(std::max(0, limit)));
    const QByteArray from = reportsFrom(!filter.user.isEmpty());
    const QByteArray sql = "SELECT " + cut("r.printer", ListedTextLength) + ", SUM(r.pages) AS total" + from
        + conditions.where() + " GROUP BY r.printer ORDER BY total DESC, r.printer LIMIT " + count;
    return query(sql, conditions.values(), [&result](const SqlRow& row) {
        result.append({row.text(0), row.integer(1)});
        return true;
    });
}

// Streams one grouped row per printer, color and user to the callback instead of building a list.
// The callback returns nothing, so every row is delivered.
Storage::Status Storage::sumUsage(const ReportFilter& filter, const std::function<void(const UsageRow&)>& row)
{
    const Conditions conditions = conditionsOf(dialect(), filter);
    const QByteArray sql = "SELECT r.printer, r.color, r.user_id, COUNT(*), SUM(r.pages)"
        + reportsFrom(!filter.user.isEmpty()) + conditions.where() + " GROUP BY r.printer, r.color, r.user_id";
    return query(sql, conditions.values(), [&row](const SqlRow& result) {
        row(UsageRow{result.text(0), result.integer(1) != 0, result.integer(2), result.integer(3), result.integer(4)});
        return true;
    });
}

// This is the only call here that passes peopleFirst as true; equal totals are ordered by document
// name.
Storage::Status Storage::topDocuments(const ReportFilter& filter, int limit, QList<PageCount>& result)
{
    result.clear();
    // The names are in the rows alone: a department's 30 days on ten
    // million reports took 590 ms reading every report of the window in
    // parallel, 220 ms reading its people's.
    Conditions conditions = conditionsOf(dialect(), filter, true);
    const QByteArray count = conditions.next(qint64(std::max(0, limit)));
    const QByteArray sql = "SELECT " + cut("r.document", ListedTextLength) + ", SUM(r.pages) AS total"
        + reportsFrom(!filter.user.isEmpty()) + conditions.where()
        + " GROUP BY r.document ORDER BY total DESC, r.document LIMIT " + count;
    return query(sql, conditions.values(), [&result](const SqlRow& row) {
        result.append({row.text(0), row.integer(1)});
        return true;
    });
}

// Each person's report count comes from a correlated subquery. textLength applies to host, names,
// login and mail, and 0 leaves them whole. People are ordered by host folded A to Z, then by id.
Storage::Status Storage::people(QList<Person>& result, int textLength)
{
    result.clear();
    return query("SELECT u.id, " + cut("u.host", textLength) + ", " + cut("u.name", textLength) + ", "
            + cut("u.last_name", textLength) + ", u.enrolled, (SELECT COUNT(*) FROM reports r WHERE r.user_id = u.id), "
            + cut("u.login", textLength) + ", " + cut("u.mail", textLength) + ", u.left_at FROM users u ORDER BY "
            + foldUpper(dialect(), "u.host") + ", u.id",
        {}, [&result](const SqlRow& row) {
            Person person;
            person.id = row.integer(0);
            person.host = row.text(1);
            person.name = row.text(2);
            person.lastName = row.text(3);
            person.enrolled = row.integer(4) != 0;
            person.reports = row.integer(5);
            person.login = row.text(6);
            person.mail = row.text(7);
            person.leftAt = row.text(8);
            result.append(person);
            return true;
        });
}

Storage::Status Storage::updateUser(const User& user)
{
    // The host must not belong to another id under folded comparison. Moving user 5 to a host held
    // by user 7 returns Duplicate, while keeping user 5's own host passes because id <> $2
    // excludes that row.
    const QByteArray sameHost = SameFolded(dialect(), "host", "CAST($1 AS TEXT)");
    bool taken = false;
    Status status = query(
        "SELECT 1 FROM users WHERE " + sameHost + " AND id <> $2", {user.host, user.id}, [&taken](const SqlRow&) {
            taken = true;
            return false;
        });
    if (status != Status::Ok)
        return status;
    if (taken)
        return Status::Duplicate;
    qint64 changed = 0;
    // Placeholders restart for each query, so $1 here is the new host. An empty host is stored as
    // NULL through NULLIF, and every update sets enrolled to 0.
    status = query("UPDATE users SET host = NULLIF($1, ''), name = $2, last_name = $3, enrolled = 0 WHERE id = $4",
        {user.host, user.name, user.lastName, user.id}, {}, &changed);
    if (status != Status::Ok)
        return status;
    // changed is the number of rows affected, so zero means no user has that id.
    return changed == 0 ? Status::NotFound : Status::Ok;
}

// Deletes only a user who has no reports; $1 is used twice. When nothing is deleted, a second read
// tells an existing user with reports (InUse) from an unknown id (NotFound).
Storage::Status Storage::removeUser(qint64 id)
{
    qint64 changed = 0;
    Status status = query("DELETE FROM users WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM reports WHERE user_id = $1)",
        {id}, {}, &changed);
    if (status != Status::Ok || changed > 0)
        return status;
    bool exists = false;
    status = query("SELECT 1 FROM users WHERE id = $1", {id}, [&exists](const SqlRow&) {
        exists = true;
        return false;
    });
    if (status != Status::Ok)
        return status;
    return exists ? Status::InUse : Status::NotFound;
}

// Worked example: registrations carry kind 0 and notices kind 1, so a host with 3 registrations
// and 2 notices gives SUM(1 - kind) = 3 and SUM(kind) = 2. Hosts are keyed by their name
// upper-cased A to Z, so "pc1" and "PC1" form one agent.
Storage::Status Storage::agents(QList<Agent>& result)
{
    result.clear();
    const QByteArray key = foldUpper(dialect(), "host_name");
    QMap<QString, Agent> byHost;
    Status status = query("SELECT k, MIN(received), MAX(received), SUM(1 - kind), SUM(kind) FROM ("
                          " SELECT "
            + key + " AS k, received, 0 AS kind FROM registrations UNION ALL SELECT " + key
            + ", received, 1 FROM client_notices) AS seen GROUP BY k",
        {}, [&byHost](const SqlRow& row) {
            Agent& agent = byHost[row.text(0)];
            agent.firstSeen = row.text(1);
            agent.lastSeen = row.text(2);
            agent.registrations = row.integer(3);
            agent.notices = row.integer(4);
            return true;
        });
    // The latest message of each kind gives the name, address and version.
    struct Latest {
        QString received;
        QString host;
        QString ip;
        QString clientType;
        QString peer;
    };
    QMap<QString, Latest> latest;
    // For each table, the newest row by id under each key is read. Once a query fails, the loop
    // stops and that status is returned.
    for (const char* table : {"registrations", "client_notices"}) {
        if (status != Status::Ok)
            break;
        const QByteArray sql = "SELECT " + key + ", received, host_name, ip, client_type, peer"
            + (QByteArray(table) == "registrations" ? ", version" : ", NULL") + " FROM " + table
            + " WHERE id IN (SELECT MAX(id) FROM " + table + " GROUP BY " + key + ")";
        status = query(sql, {}, [&](const SqlRow& row) {
            const QString host = row.text(0);
            // Only registrations carry a version; the notice query selects NULL in its place and
            // so never overwrites one.
            if (!row.isNull(6))
                byHost[host].version = int(row.integer(6));
            Latest& seen = latest[host];
            // Times compare as strings. Because notices are read second and the test is >=, a
            // notice received at the same time as a registration replaces it.
            if (row.text(1) >= seen.received)
                seen = Latest{row.text(1), row.text(2), row.text(3), row.text(4), row.text(5)};
            return true;
        });
    }
    if (status != Status::Ok)
        return status;
    for (auto it = byHost.begin(); it != byHost.end(); ++it) {
        // value() gives an empty Latest for a key with no newest row, and the folded key then
        // stands in for the host name. Results come out in QMap key order, by folded host.
        const Latest& seen = latest.value(it.key());
        Agent agent = it.value();
        agent.host = seen.host.isEmpty() ? it.key() : seen.host;
        agent.ip = seen.ip;
        agent.clientType = seen.clientType;
        agent.peer = seen.peer;
        result.append(agent);
    }
    return Status::Ok;
}

// total counts every agent that matches the search, not only those on the page, and is read by a
// separate COUNT query before the page.
Storage::Status Storage::findAgents(const AgentQuery& request, QList<Agent>& result, qint64& total)
{
    result.clear();
    total = 0;
    const Dialect sql = dialect();
    const QByteArray key = foldUpper(sql, "host_name");
    // One pass over both tables per computer: its counts, times and the id
    // of its latest message of each kind, whose rows are then read by id.
    // The later of the two (the notice on a tie) names it and gives its
    // addresses.
    const QByteArray noticeIsLatest = "(n.id IS NOT NULL AND (r.id IS NULL OR n.received >= r.received))";
    const auto fromLatest = [&noticeIsLatest](const QByteArray& column) {
        return "CASE WHEN " + noticeIsLatest + " THEN n." + column + " ELSE r." + column + " END AS " + column;
    };
    const QByteArray agents = "(SELECT t.k, " + fromLatest("host_name") + ", " + fromLatest("ip") + ", "
        + fromLatest("client_type") + ", " + fromLatest("peer")
        + ", r.version, t.first_seen, t.last_seen, t.registrations, t.notices FROM (SELECT k, MIN(received) AS"
          " first_seen, MAX(received) AS last_seen, SUM(1 - kind) AS registrations, SUM(kind) AS notices,"
          " MAX(CASE WHEN kind = 0 THEN id END) AS registration, MAX(CASE WHEN kind = 1 THEN id END) AS notice"
          " FROM (SELECT "
        + key + " AS k, id, received, 0 AS kind FROM registrations UNION ALL SELECT " + key
        + ", id, received, 1 FROM client_notices) seen GROUP BY k) t"
          " LEFT JOIN registrations r ON r.id = t.registration LEFT JOIN client_notices n ON n.id = t.notice) a";

    Conditions conditions(sql);
    // Lets the version be searched as text. 1203 gives 1203 / 100 = 12 and 1203 % 100 = 3, padded
    // to "03", so it reads "12.03". lpad and substr('0' || …, -2) each pad to two digits in their
    // dialect.
    const QByteArray version = sql == Dialect::Postgres
        ? QByteArray("(a.version / 100)::text || '.' || lpad((a.version % 100)::text, 2, '0')")
        : QByteArray("CAST(a.version / 100 AS TEXT) || '.' || substr('0' || CAST(a.version % 100 AS TEXT), -2)");
    conditions.contains({"a.host_name", "a.ip", "a.peer", "a.client_type", version}, request.search);
    // The count binds only the search pattern, because limit and offset are appended to the values
    // after it runs.
    Status status = query(
        "SELECT COUNT(*) FROM " + agents + conditions.where(), conditions.values(), [&total](const SqlRow& row) {
            total = row.integer(0);
            return false;
        });
    if (status != Status::Ok)
        return status;

    // Missing values (no version, no text) go last either way; the folded
    // name settles ties, so paging never repeats or skips an agent.
    const QByteArray direction = request.descending ? " DESC" : " ASC";
    // The CASE always sorts ascending, whichever direction is asked for, so empty text comes after
    // all other values in both directions; the version order treats NULL the same way.
    const auto text = [&direction](const QByteArray& column) {
        return "CASE WHEN " + column + " = '' THEN 1 ELSE 0 END, " + column + direction;
    };
    QByteArray order;
    switch (request.order) {
    case AgentOrder::Host:
        order = "a.k" + direction;
        break;
    case AgentOrder::Ip:
        order = text("a.ip");
        break;
    case AgentOrder::Peer:
        order = text("a.peer");
        break;
    case AgentOrder::ClientType:
        order = text("a.client_type");
        break;
    case AgentOrder::Version:
        order = "CASE WHEN a.version IS NULL THEN 1 ELSE 0 END, a.version" + direction;
        break;
    case AgentOrder::FirstSeen:
        order = "a.first_seen" + direction;
        break;
    case AgentOrder::LastSeen:
        order = "a.last_seen" + direction;
        break;
    case AgentOrder::Registrations:
        order = "a.registrations" + direction;
        break;
    case AgentOrder::Notices:
        order = "a.notices" + direction;
        break;
    }
    // Limit is clamped to between 0 and 10000 and offset to at least 0, and both take the numbers
    // after the search pattern's.
    const QByteArray limit = conditions.next(qint64(std::clamp(request.limit, 0, 10000)));
    const QByteArray offset = conditions.next(std::max<qint64>(0, request.offset));
    const int length = request.textLength;
    return query("SELECT " + cut("a.host_name", length) + ", " + cut("a.ip", length) + ", "
            + cut("a.client_type", length) + ", " + cut("a.peer", length)
            + ", a.version, a.first_seen, a.last_seen, a.registrations, a.notices FROM " + agents + conditions.where()
            + " ORDER BY " + order + ", a.k LIMIT " + limit + " OFFSET " + offset,
        conditions.values(), [&result](const SqlRow& row) {
            Agent agent;
            agent.host = row.text(0);
            agent.ip = row.text(1);
            agent.clientType = row.text(2);
            agent.peer = row.text(3);
            if (!row.isNull(4))
                agent.version = int(row.integer(4));
            agent.firstSeen = row.text(5);
            agent.lastSeen = row.text(6);
            agent.registrations = row.integer(7);
            agent.notices = row.integer(8);
            result.append(agent);
            return true;
        });
}

// `column` equals `value`, A to Z folded, as the store's unique indexes
// compare: SQLite's columns collate NOCASE, PostgreSQL's indexes fold with
// translate() (and only this very expression reads them).
QString FoldedName(const QString& text)
{
    // Only ASCII a to z change: "pc-á1" becomes "PC-á1" with á untouched.
    QString folded = text;
    for (QChar& c : folded)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 'a' + 'A');
    return folded;
}

// The value is folded exactly as the column is, so a parameter "PC1" matches a stored "pc1" on
// PostgreSQL.
QByteArray SameFolded(Storage::Dialect dialect, const QByteArray& column, const QByteArray& value)
{
    if (dialect == Dialect::Sqlite)
        return column + " = " + value;
    const auto fold = [](const QByteArray& expression) {
        return "translate(" + expression + ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')";
    };
    return fold(column) + " = " + fold(value);
}

namespace {

// The trailing space lets callers append WHERE or ORDER BY directly. The column order matches the
// indexes userOf reads.
constexpr char UserColumns[] = "SELECT id, host, name, last_name, enrolled, login, mail, left_at FROM users ";

User userOf(const SqlRow& row)
{
    User user(row.integer(0), row.text(1), row.text(2), row.text(3), row.integer(4) != 0);
    user.login = row.text(5);
    user.mail = row.text(6);
    user.leftAt = row.text(7);
    return user;
}

} // namespace

// condition must refer to key as $1. Only the first matching row is read.
Storage::Status Storage::findUser(const QByteArray& condition, const SqlValue& key, User& user)
{
    bool found = false;
    const Status status = query(
        QByteArray(UserColumns) + "WHERE " + condition, {key},
        [&](const SqlRow& row) {
            user = userOf(row);
            found = true;
            return false;
        },
        nullptr, "look up a user");
    if (status != Status::Ok)
        return status;
    return found ? Status::Ok : Status::NotFound;
}

Storage::Status Storage::findUserByHost(const QString& host, User& user)
{
    return findUser(SameFolded(dialect(), "host", "$1"), host, user);
}

Storage::Status Storage::findUserById(qint64 id, User& user)
{
    return findUser("id = $1", id, user);
}

// On success user.id gets the new id. When the host already exists, whether caught by the check or
// by a conflict, no id is returned, insertNew reports Duplicate, and user.id stays as it was.
Storage::Status Storage::addUser(User& user)
{
    // The look-up first keeps a refused host from taking a number from
    // PostgreSQL's sequence; ON CONFLICT settles a race with another server.
    // (The casts type the values for PostgreSQL, which cannot tell them
    // from a SELECT list; the WHERE tells SQLite the ON is no join's.)
    return insertNew("INSERT INTO users (host, name, last_name, enrolled)"
                     " SELECT CAST($1 AS TEXT), CAST($2 AS TEXT), CAST($3 AS TEXT), CAST($4 AS INTEGER)"
                     " WHERE NOT EXISTS (SELECT 1 FROM users WHERE "
            + SameFolded(dialect(), "host", "CAST($1 AS TEXT)") + ") ON CONFLICT DO NOTHING RETURNING id",
        {user.host, user.name, user.lastName, qint64(user.enrolled ? 1 : 0)}, "add a user", user.id);
}

// The SQL must return the new id as its first column. made stays -1 when no row comes back, and
// that is reported as Duplicate; id is written only on success.
Storage::Status Storage::insertNew(
    const QByteArray& sql, const QList<SqlValue>& parameters, const char* what, qint64& id)
{
    qint64 made = -1;
    const Status status = query(
        sql, parameters,
        [&made](const SqlRow& row) {
            made = row.integer(0);
            return false;
        },
        nullptr, what);
    if (status != Status::Ok)
        return status;
    if (made < 0)
        return Status::Duplicate;
    id = made;
    return Status::Ok;
}

Storage::Status Storage::users(QList<User>& result)
{
    result.clear();
    return query(
        QByteArray(UserColumns) + "ORDER BY id", {},
        [&result](const SqlRow& row) {
            result.append(userOf(row));
            return true;
        },
        nullptr, "list the users");
}

// The version is widened to 64 bits for binding.
Storage::Status Storage::addRegistration(const Registration& registration)
{
    return query("INSERT INTO registrations (received, version, host_name, ip, client_type, peer)"
                 " VALUES ($1, $2, $3, $4, $5, $6)",
        {registration.received, qint64(registration.version), registration.hostName, registration.ip,
            registration.clientType, registration.peer},
        {}, nullptr, "store a registration");
}

Storage::Status Storage::addClientNotice(const ClientNotice& notice)
{
    return query("INSERT INTO client_notices (received, host_name, ip, client_type, peer) VALUES ($1, $2, $3, $4, $5)",
        {notice.received, notice.hostName, notice.ip, notice.clientType, notice.peer}, {}, nullptr,
        "store a client notice");
}

// received is selected first but is the last value given to Registration, so the row indexes do
// not follow the field order.
Storage::Status Storage::registrations(QList<Registration>& result)
{
    result.clear();
    return query(
        "SELECT received, version, host_name, ip, client_type, peer FROM registrations ORDER BY id", {},
        [&result](const SqlRow& row) {
            result.append(
                Registration{int(row.integer(1)), row.text(2), row.text(3), row.text(4), row.text(5), row.text(0)});
            return true;
        },
        nullptr, "list the registrations");
}

Storage::Status Storage::clientNotices(QList<ClientNotice>& result)
{
    result.clear();
    return query(
        "SELECT received, host_name, ip, client_type, peer FROM client_notices ORDER BY id", {},
        [&result](const SqlRow& row) {
            // As with registrations, received at index 0 goes last.
            result.append(ClientNotice{row.text(1), row.text(2), row.text(3), row.text(4), row.text(0)});
            return true;
        },
        nullptr, "list the client notices");
}

// Every role other than Auditor is written as "administrator".
QString AdminRoleName(AdminRole role)
{
    return role == AdminRole::Auditor ? QStringLiteral("auditor") : QStringLiteral("administrator");
}

// Only the two exact, case-sensitive names are recognized; anything else gives nullopt.
std::optional<AdminRole> AdminRoleFrom(const QString& name)
{
    if (name == QLatin1String("administrator"))
        return AdminRole::Administrator;
    if (name == QLatin1String("auditor"))
        return AdminRole::Auditor;
    return std::nullopt;
}

// created is bound once, as $3, and fills both created and changed. The hash is stored as Latin-1
// text. A conflicting insert returns no id and gives Duplicate. On success admin.changed is set to
// match what was stored.
Storage::Status Storage::addAdmin(Admin& admin)
{
    const Status status
        = insertNew("INSERT INTO admins (name, password_hash, created, changed, role) VALUES ($1, $2, $3, $3, $4)"
                    " ON CONFLICT DO NOTHING RETURNING id",
            {admin.name, QString::fromLatin1(admin.passwordHash), admin.created, AdminRoleName(admin.role)},
            "add an administrator", admin.id);
    if (status == Status::Ok)
        admin.changed = admin.created;
    return status;
}

// The account is matched by folded name, and NotFound means no row was updated.
Storage::Status Storage::setAdminPassword(const QString& name, const QByteArray& passwordHash, const QString& changed)
{
    qint64 updated = 0;
    const Status status
        = query("UPDATE admins SET password_hash = $2, changed = $3 WHERE " + SameFolded(dialect(), "name", "$1"),
            {name, QString::fromLatin1(passwordHash), changed}, {}, &updated, "set a password");
    if (status != Status::Ok)
        return status;
    return updated == 0 ? Status::NotFound : Status::Ok;
}

// The hash is read back through toLatin1, the inverse of the fromLatin1 used when storing it.
Storage::Status Storage::findAdmin(const QString& name, Admin& admin)
{
    bool found = false;
    const Status status = query(
        "SELECT id, name, password_hash, created, changed, role FROM admins WHERE "
            + SameFolded(dialect(), "name", "$1"),
        {name},
        [&](const SqlRow& row) {
            // An unknown role grants nothing beyond reading.
            admin = Admin{row.integer(0), row.text(1), row.text(2).toLatin1(), row.text(3), row.text(4),
                AdminRoleFrom(row.text(5)).value_or(AdminRole::Auditor)};
            found = true;
            return false;
        },
        nullptr, "look up an administrator");
    if (status != Status::Ok)
        return status;
    return found ? Status::Ok : Status::NotFound;
}

// The password hash is not read, so each listed Admin has an empty one. The list is ordered by
// name folded A to Z, then by id.
Storage::Status Storage::admins(QList<Admin>& result)
{
    result.clear();
    return query(
        "SELECT id, name, created, changed, role FROM admins ORDER BY " + foldUpper(dialect(), "name") + ", id", {},
        [&](const SqlRow& row) {
            result.append(Admin{row.integer(0), row.text(1), {}, row.text(2), row.text(3),
                AdminRoleFrom(row.text(4)).value_or(AdminRole::Auditor)});
            return true;
        },
        nullptr, "list the administrators");
}

// The change to one account, where it does not take the last administrator
// away. The administrators are read locked (PostgreSQL) or in a write
// transaction (SQLite), so that two changes at once cannot each leave the
// other as the last and then both go.
Storage::Status Storage::changeAdmin(const QString& name, const std::optional<AdminRole>& role)
{
    // One query reads the target together with every administrator, and column 0 marks the
    // target's row. Worked example: with root as the only administrator, removing root or making
    // it an auditor gives InUse. Removing an auditor, or promoting one, passes, because the check
    // applies only when the target is now an administrator.
    return inTransaction([&]() -> Status {
        std::optional<QString> target; // its role now
        qint64 otherAdministrators = 0;
        const QByteArray same = SameFolded(dialect(), "name", "$1");
        const QByteArray lock = dialect() == Dialect::Postgres ? " FOR UPDATE" : "";
        const Status read = query(
            "SELECT CASE WHEN " + same
                + " THEN 1 ELSE 0 END, role FROM admins"
                  " WHERE role = 'administrator' OR "
                + same + lock,
            {name},
            [&](const SqlRow& row) {
                if (row.integer(0) != 0)
                    target = row.text(1);
                else
                    ++otherAdministrators;
                return true;
            },
            nullptr, "read the administrators");
        if (read != Status::Ok)
            return read;
        if (!target)
            return Status::NotFound;
        // role != Administrator is also true for nullopt, so a removal counts as taking the role
        // away.
        if (*target == QLatin1String("administrator") && otherAdministrators == 0 && role != AdminRole::Administrator)
            return Status::InUse;
        qint64 changed = 0;
        const QByteArray where = " WHERE " + SameFolded(dialect(), "name", "$1");
        // changed is not checked here, because the read above has already found the name.
        return role
            ? query("UPDATE admins SET role = $2" + where, {name, AdminRoleName(*role)}, {}, &changed, "change a role")
            : query("DELETE FROM admins" + where, {name}, {}, &changed, "remove an administrator");
    });
}

Storage::Status Storage::setAdminRole(const QString& name, AdminRole role)
{
    return changeAdmin(name, role);
}

Storage::Status Storage::removeAdmin(const QString& name)
{
    return changeAdmin(name, std::nullopt);
}

// Stops at the first failing insert and returns its status. Rows inserted before that point are
// not undone by this function.
Storage::Status Storage::insertArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices)
{
    for (const Registration& registration : registrations)
        if (const Status status = addRegistration(registration); status != Status::Ok)
            return status;
    for (const ClientNotice& notice : notices)
        if (const Status status = addClientNotice(notice); status != Status::Ok)
            return status;
    return Status::Ok;
}

} // namespace corvessa::server
