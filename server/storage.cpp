#include "server/storage.h"

#include "server/database.h"
#include "server/postgresdatabase.h"

namespace corvessa::server {

StorageKind StorageKindOf(const QString& target)
{
    return target.startsWith(QLatin1String("postgresql://")) || target.startsWith(QLatin1String("postgres://"))
        ? StorageKind::Postgres
        : StorageKind::Sqlite;
}

std::unique_ptr<Storage> MakeStorage(StorageKind kind)
{
    if (kind == StorageKind::Postgres)
        return std::make_unique<PostgresDatabase>();
    return std::make_unique<Database>();
}

} // namespace corvessa::server
