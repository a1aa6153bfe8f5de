#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/storage.h"
#include "tests/support/privatepostgres.h"

namespace corvessa::test {

// Where a test's store of `kind` lives: a file in `dir`, or a fresh
// database on a private PostgreSQL that this starts. A machine without
// PostgreSQL fails the test, saying why (no silent skip).
inline void MakeStoreTarget(
    server::StorageKind kind, PrivatePostgres& postgres, const QTemporaryDir& dir, QString& target)
{
    if (kind == server::StorageKind::Postgres) {
        ASSERT_TRUE(postgres.start()) << postgres.error().toStdString();
        target = postgres.createDatabase(QStringLiteral("corvessa"));
        ASSERT_FALSE(target.isEmpty()) << postgres.error().toStdString();
    } else {
        target = dir.filePath(QStringLiteral("server.db"));
    }
}

// A finished job as an agent on loopback reports it, for tests that fill a
// store through Storage::addReport.
struct JobFields {
    qint64 userId = 0;
    qint32 jobId = 0;
    QString received;
    QString printer;
    int pages = 0;
    bool color = false;
    QString document;
    QString host;
};

inline server::Report ReportOf(const JobFields& job)
{
    server::Report report;
    report.userId = job.userId;
    report.jobId = job.jobId;
    report.pages = job.pages;
    report.printer = job.printer;
    report.color = job.color;
    report.host = job.host;
    report.document = job.document;
    report.startDate = QStringLiteral("13/12/2026");
    report.startTime = QStringLiteral("9:00:00");
    report.peer = QStringLiteral("127.0.0.1");
    report.received = job.received;
    return report;
}

} // namespace corvessa::test
