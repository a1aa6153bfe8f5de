/*
 * Wraps one SQLite prepared statement: the constructor prepares it, the bind methods fill its
 * parameters, step runs it, and the column readers read the current row. The destructor finalizes
 * it.
 */
#include "sqlite/sqlitestatement.h"

#include <sqlite3.h>

namespace corvessa {

// The prepare call writes m_stmt from inside m_rc's initializer. This works because m_stmt is
// declared first, so its nullptr default is set before prepare runs.
SqliteStatement::SqliteStatement(sqlite3* db, const char* sql)
    : m_rc(sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr))
{
}

SqliteStatement::~SqliteStatement()
{
    // SQLite treats finalizing a null statement as a no-op, so a failed prepare needs no special
    // case.
    sqlite3_finalize(m_stmt);
}

bool SqliteStatement::ok() const
{
    return m_rc == SQLITE_OK && m_stmt;
}

void SqliteStatement::bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because the local utf8 array is destroyed when
    // the method returns.
    sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::bind(int index, qint64 value)
{
    sqlite3_bind_int64(m_stmt, index, value);
}

void SqliteStatement::bindBytes(int index, const QByteArray& bytes)
{
    // A zero-length blob, not NULL, for an empty text.
    sqlite3_bind_blob(m_stmt, index, bytes.isEmpty() ? "" : bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

int SqliteStatement::step()
{
    return sqlite3_step(m_stmt);
}

QString SqliteStatement::text(int column) const
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The byte count is taken after the text call, so it measures the UTF-8 form just returned.
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

QByteArray SqliteStatement::bytes(int column) const
{
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return QByteArray(data, sqlite3_column_bytes(m_stmt, column));
}

qint64 SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

} // namespace corvessa
