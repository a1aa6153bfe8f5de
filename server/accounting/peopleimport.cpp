/*
 * Turns an uploaded people file into an ImportPreview, then applies a clean preview to the store.
 * ReadPeopleCsv splits the bytes into lines and rejects lines it cannot read as text. The first
 * non-blank readable line goes to PeopleCsvReader::header, which picks the separator and maps
 * columns; every later line goes to row, which splits, checks and de-duplicates it. Errors collect
 * in the preview, with column 0 meaning the whole line. ApplyPeopleImport does nothing unless the
 * preview has no errors, and runs every change in one store transaction, so a dry run can do the
 * real work and then roll it all back.
 */
#include "server/accounting/peopleimport.h"

#include <optional>

#include <QHash>
#include <QStringDecoder>

#include "server/accounting/departments.h"

namespace corvessa::server::accounting {

namespace {

constexpr int MaxText = 200; // characters of a name, a last name or a department
// Longest host cell, counted in characters after trimming, as cell() checks it.
constexpr int MaxHost = 255;

// Logical columns only; the header decides which field position each one takes.
enum Column { HostColumn, NameColumn, LastNameColumn, DepartmentColumn };

// A field's bytes with its surrounding quotes removed and each doubled quote reduced to one.
struct Field {
    QByteArray bytes;
    bool quoted = false;
};

// One line's fields; nullopt (with `why`) when its quotes are broken.
std::optional<QList<Field>> SplitLine(QByteArrayView line, char separator, QString* why)
{
    QList<Field> fields;
    qsizetype at = 0;
    // One field per pass. For example, with ',' the line a,"b ""c""", gives three fields: a, then
    // b "c", then an empty one after the trailing separator.
    for (;;) {
        Field field;
        // A field counts as quoted only when a quote is its first byte; a quote later in an
        // unquoted field stays as an ordinary byte.
        if (at < line.size() && line[at] == '"') {
            field.quoted = true;
            ++at;
            for (;;) {
                // Lines are split on '\n' before this, so a quoted line break shows up here as an
                // unclosed quote.
                if (at >= line.size()) {
                    *why = QStringLiteral("a quote is not closed (a line break inside quotes is not taken)");
                    return std::nullopt;
                }
                if (line[at] == '"') {
                    if (at + 1 < line.size() && line[at + 1] == '"') {
                        field.bytes += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field.bytes += line[at++];
            }
            // After a closing quote, only a separator or the line's end may follow, so "a"b is
            // refused.
            if (at < line.size() && line[at] != separator) {
                *why = QStringLiteral("text after a closing quote");
                return std::nullopt;
            }
        } else {
            const qsizetype end = line.indexOf(separator, at);
            field.bytes = line.sliced(at, (end < 0 ? line.size() : end) - at).toByteArray();
            at = end < 0 ? line.size() : end;
        }
        fields.append(field);
        // Returning after the append means an empty line still yields one empty field.
        if (at >= line.size())
            return fields;
        ++at; // the separator
    }
}

// The separator the header line uses: the one it holds more of, outside quotes.
char SeparatorOf(QByteArrayView header)
{
    int commas = 0;
    int semicolons = 0;
    bool quoted = false;
    for (const char c : header) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == ',')
            ++commas;
        else if (!quoted && c == ';')
            ++semicolons;
    }
    // A tie, including a header with neither separator, picks the comma; for example, host;name,x
    // has one of each and gives ','.
    return semicolons > commas ? ';' : ',';
}

// One file read line by line: the header's columns, then each row.
class PeopleCsvReader {
public:
    explicit PeopleCsvReader(ImportPreview& preview)
        : m_preview(preview)
    {
    }

    // Each returns false when reading must end at this line.
    bool header(QByteArrayView line, int number);
    // Call only after header has returned true, because header sets the separator, the column map
    // and the field count.
    bool row(QByteArrayView line, int number);

    void error(int line, int column, const QString& why)
    {
        m_preview.errors.append(ImportError{line, column, why});
    }

private:
    QString cell(const QList<Field>& fields, Column column, int line);
    void check(const ImportRow& row);

    ImportPreview& m_preview;
    char m_separator = ',';
    QHash<int, int> m_columnOf; // Column -> field index
    // The header's field count, which every row must match.
    int m_fieldCount = 0;
    QHash<QString, int> m_hostLines; // folded host -> its line
    // Counts every non-blank line that reaches row(), whether or not it has errors.
    int m_rows = 0;
};

bool PeopleCsvReader::header(QByteArrayView line, int number)
{
    // The separator is chosen once, from the header, and used for every row.
    m_separator = SeparatorOf(line);
    QString why;
    const std::optional<QList<Field>> names = SplitLine(line, m_separator, &why);
    if (!names) {
        error(number, 0, why);
        return false;
    }
    // Names are trimmed and lowercased before lookup, so " Host " matches host.
    static const QHash<QString, int> Known{{QStringLiteral("host"), HostColumn}, {QStringLiteral("name"), NameColumn},
        {QStringLiteral("last_name"), LastNameColumn}, {QStringLiteral("department"), DepartmentColumn}};
    m_fieldCount = int(names->size());
    for (int i = 0; i < m_fieldCount; ++i) {
        const QString name = QString::fromUtf8((*names)[i].bytes).trimmed().toLower();
        const auto known = Known.find(name);
        if (known == Known.end())
            error(number, i + 1,
                QStringLiteral("unknown column \"%1\" (the columns are host, name, last_name and department)")
                    .arg(name.left(40)));
        else if (m_columnOf.contains(*known))
            error(number, i + 1, QStringLiteral("the column \"%1\" is named twice").arg(name));
        else
            m_columnOf.insert(*known, i);
        // Set when any header field names department, even a repeated one; the apply step touches
        // departments only when this is set.
        m_preview.hasDepartments = m_preview.hasDepartments || (known != Known.end() && *known == DepartmentColumn);
    }
    // department may be left out; the other three columns are required.
    for (const auto& [column, name] :
        {std::pair{HostColumn, "host"}, {NameColumn, "name"}, {LastNameColumn, "last_name"}}) {
        if (!m_columnOf.contains(column))
            error(number, 0, QStringLiteral("no \"%1\" column").arg(QLatin1String(name)));
    }
    // Any error so far stops reading, including errors from unreadable lines that came before the
    // header.
    return m_preview.errors.isEmpty();
}

// A cell's text, trimmed; empty after an error for what it holds.
QString PeopleCsvReader::cell(const QList<Field>& fields, Column column, int line)
{
    // After a good header, only the department column can be missing; its cell then reads as
    // empty.
    if (!m_columnOf.contains(column))
        return {};
    const int index = m_columnOf.value(column);
    const QString raw = QString::fromUtf8(fields[index].bytes);
    QString trimmed = raw.trimmed();
    // A cell a spreadsheet would run, here or when exported again.
    if (!raw.isEmpty()
        && (raw.front() == u'=' || raw.front() == u'+' || raw.front() == u'-' || raw.front() == u'@'
            || raw.front() == u'\t' || raw.front() == u'\r')) {
        error(line, index + 1, QStringLiteral("starts like a spreadsheet formula (=, +, - or @)"));
        return {};
    }
    for (const QChar c : trimmed) {
        // Looks for code points below 0x20 and for DEL anywhere in the trimmed text.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            error(line, index + 1, QStringLiteral("holds a control character"));
            return {};
        }
    }
    // The limit is compared with QString::size, which counts UTF-16 units.
    const int limit = column == HostColumn ? MaxHost : MaxText;
    if (trimmed.size() > limit) {
        error(line, index + 1, QStringLiteral("longer than %1 characters").arg(limit));
        return {};
    }
    return trimmed;
}

// What a row must have, and no computer on two rows.
void PeopleCsvReader::check(const ImportRow& row)
{
    // The host column is always mapped once the header has passed, so this position is valid.
    const int hostColumn = m_columnOf.value(HostColumn) + 1;
    if (row.host.isEmpty())
        error(row.line, hostColumn, QStringLiteral("no computer"));
    else if (row.host.contains(u' '))
        error(row.line, hostColumn, QStringLiteral("a computer's name holds no space"));
    // Only host and name are required; an empty last name or department passes.
    if (row.name.isEmpty())
        error(row.line, m_columnOf.value(NameColumn) + 1, QStringLiteral("no name"));
}

bool PeopleCsvReader::row(QByteArrayView line, int number)
{
    // Counted before the line is split, so broken rows count toward the limit; going over it ends
    // reading.
    if (++m_rows > MaxImportRows) {
        error(number, 0, QStringLiteral("more than %1 rows: split the file").arg(MaxImportRows));
        return false;
    }
    QString why;
    const std::optional<QList<Field>> fields = SplitLine(line, m_separator, &why);
    if (!fields) {
        error(number, 0, why);
        // A broken row is reported but reading goes on, so the other lines still get their errors.
        return true;
    }
    if (fields->size() != m_fieldCount) {
        error(number, 0, QStringLiteral("%1 fields, where the header names %2").arg(fields->size()).arg(m_fieldCount));
        return true;
    }
    // cell() reports errors only through the list, so comparing its size tells whether this line
    // added any.
    const qsizetype errorsBefore = m_preview.errors.size();
    ImportRow row{number, cell(*fields, HostColumn, number), cell(*fields, NameColumn, number),
        cell(*fields, LastNameColumn, number), cell(*fields, DepartmentColumn, number)};
    // Skipped when a cell failed, so a refused cell that comes back empty is not also reported as
    // missing.
    if (m_preview.errors.size() == errorsBefore)
        check(row);
    if (!row.host.isEmpty()) {
        // Hosts are compared as FoldedName makes them, and the error points back to the first line
        // that used the host.
        const QString key = FoldedName(row.host);
        const auto seen = m_hostLines.constFind(key);
        if (seen != m_hostLines.constEnd())
            error(number, m_columnOf.value(HostColumn) + 1,
                QStringLiteral("the computer %1 is on line %2 already").arg(row.host).arg(*seen));
        else
            m_hostLines.insert(key, number);
    }
    // Only a row with no errors of its own reaches the preview.
    if (m_preview.errors.size() == errorsBefore)
        m_preview.rows.append(row);
    return true;
}

// Why a line cannot be read as text at all; empty when it can.
QString LineProblem(QByteArrayView line, QString& text)
{
    // Measured in bytes, before decoding.
    if (line.size() > MaxImportLine)
        return QStringLiteral("the line is longer than %1 bytes").arg(MaxImportLine);
    if (line.contains('\0'))
        return QStringLiteral("the line holds a NUL byte");
    // A fresh decoder for each line, so no decoding state carries over from the line before.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // text goes back to the caller, which uses it only to skip blank lines.
    text = utf8.decode(line);
    if (utf8.hasError())
        return QStringLiteral("the line is not UTF-8 text (save the file as UTF-8)");
    return {};
}

} // namespace

ImportPreview ReadPeopleCsv(const QByteArray& file)
{
    ImportPreview preview;
    PeopleCsvReader reader(preview);
    QByteArrayView data(file);
    // Drops a UTF-8 byte order mark so it does not become part of the first header name.
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    bool headerRead = false;
    int lineNumber = 0;
    qsizetype at = 0;
    while (at < data.size()) {
        ++lineNumber;
        const qsizetype end = data.indexOf('\n', at);
        QByteArrayView line = data.sliced(at, (end < 0 ? data.size() : end) - at);
        at = end < 0 ? data.size() : end + 1;
        // Accepts CRLF line endings.
        if (line.endsWith('\r'))
            line.chop(1);
        QString text;
        if (const QString why = LineProblem(line, text); !why.isEmpty()) {
            reader.error(lineNumber, 0, why);
            // An unreadable line is reported, and reading goes on with the next line.
            continue;
        }
        // Blank lines are neither header nor row, but they still advance the line number.
        if (text.trimmed().isEmpty())
            continue;
        const bool goOn = headerRead ? reader.row(line, lineNumber) : reader.header(line, lineNumber);
        headerRead = true;
        if (!goOn)
            return preview;
    }
    // No line served as a header: the file was empty, blank or fully unreadable.
    if (!headerRead)
        reader.error(
            0, 0, QStringLiteral("the file is empty: it needs a header line (host,name,last_name,department)"));
    return preview;
}

Storage::Status ApplyPeopleImport(
    Storage& store, const ImportPreview& preview, ImportOutcome& outcome, ImportMode mode, QList<ImportChange>* changes)
{
    // A preview with errors is refused before the store is touched.
    if (!preview.errors.isEmpty())
        return Storage::Status::Failed;
    // Tells the dry run's deliberate NotFound apart from a NotFound that a store call returns and
    // the lambda passes on.
    bool ranThrough = false;
    const Storage::Status outcomeStatus = store.inTransaction([&] {
        outcome = {};
        // Each distinct folded department name is looked up or created only once per import.
        QHash<QString, qint64> departments; // folded name -> id
        // Department names by id, for the changes; read once.
        QHash<qint64, QString> names;
        // Department names are read only when changes are asked for; departments created below are
        // added to this map as they are made.
        if (changes) {
            changes->clear();
            QList<Department> list;
            if (const Storage::Status read = Departments(store, list); read != Storage::Status::Ok)
                return read;
            for (const Department& known : std::as_const(list))
                names.insert(known.id, known.name);
        }
        for (const ImportRow& row : preview.rows) {
            std::optional<qint64> department;
            if (!row.department.isEmpty()) {
                const QString key = FoldedName(row.department);
                if (!departments.contains(key)) {
                    Department found;
                    Storage::Status status = FindDepartment(store, row.department, found);
                    // A department not yet stored is created, spelled as in the first row that
                    // names it; its id is then read from found.
                    if (status == Storage::Status::NotFound) {
                        found = Department{-1, row.department};
                        status = AddDepartment(store, found);
                        names.insert(found.id, found.name);
                        ++outcome.departmentsAdded;
                    }
                    if (status != Storage::Status::Ok)
                        return status;
                    departments.insert(key, found.id);
                }
                department = departments.value(key);
            }
            User user;
            Storage::Status status = store.findUserByHost(row.host, user);
            bool changed = false;
            // NotFound means a new person; any other status that is not Ok ends the transaction at
            // the check below.
            const bool added = status == Storage::Status::NotFound;
            ImportChange change{row.line, added, {}, row};
            if (status == Storage::Status::Ok)
                change.before = ImportRow{row.line, user.host, user.name, user.lastName, {}};
            if (added) {
                user = User{-1, row.host, row.name, row.lastName};
                status = store.addUser(user);
                ++outcome.added;
            } else if (status == Storage::Status::Ok
                && (user.name != row.name || user.lastName != row.lastName || user.enrolled)) {
                // The file names the person: a self-enrolled one is enrolled no more.
                user.name = row.name;
                user.lastName = row.lastName;
                status = store.updateUser(user);
                changed = true;
            }
            if (status != Storage::Status::Ok)
                return status;
            std::optional<qint64> current;
            // The current department is read only for existing people, and only when something
            // will use it.
            if (!added && (preview.hasDepartments || changes)) {
                if (const Storage::Status read = DepartmentOf(store, user.id, current); read != Storage::Status::Ok)
                    return read;
                if (current)
                    change.before.department = names.value(*current);
            }
            // As the store names them: a file's "sales" is the department Sales.
            change.after.department = !preview.hasDepartments ? change.before.department
                : department                                  ? names.value(*department)
                                                              : QString();
            if (preview.hasDepartments) {
                // Compares optional ids, so an empty department cell clears a department the
                // person has, and a cell with a department sets one the person lacks.
                if (current != department) {
                    if (const Storage::Status set = SetDepartmentOf(store, user.id, department);
                        set != Storage::Status::Ok)
                        return set;
                    changed = true;
                }
            }
            if (changed && !added)
                ++outcome.changed;
            if (changes && (added || changed))
                changes->append(change);
        }
        // For example, 10 rows with 3 added and 2 changed leave 5 unchanged.
        outcome.unchanged = int(preview.rows.size()) - outcome.added - outcome.changed;
        ranThrough = true;
        // Anything but Ok rolls the transaction back.
        return mode == ImportMode::DryRun ? Storage::Status::NotFound : Storage::Status::Ok;
    });
    // A dry run that got through every row reports Ok to the caller, even though its transaction
    // was rolled back.
    return ranThrough && mode == ImportMode::DryRun && outcomeStatus == Storage::Status::NotFound ? Storage::Status::Ok
                                                                                                  : outcomeStatus;
}

} // namespace corvessa::server::accounting
