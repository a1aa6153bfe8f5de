#pragma once

#include <QByteArray>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace corvessa {

// One prepared statement, finalized on every path out.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool ok() const;
    // The result code of preparing the statement.
    int prepareCode() const
    {
        return m_rc;
    }
    void bind(int index, const QString& text);
    void bind(int index, qint64 value);
    // Raw bytes, stored as a blob and read back unchanged.
    void bindBytes(int index, const QByteArray& bytes);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    QString text(int column) const;
    QByteArray bytes(int column) const;
    qint64 integer(int column) const;

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

} // namespace corvessa
