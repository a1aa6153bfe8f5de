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

} // namespace corvessa::test
