#pragma once

#include <functional>

#include <QDateTime>
#include <QList>
#include <QString>

#include "server/storage.h"

// The audit log: every change to the store's people, computers,
// departments, prices and accounts, every sign-in and failed sign-in, with
// who, when, from where, and the value before and after. The server only
// appends (the stores refuse to alter or remove an entry), and each entry's
// hash takes the hash of the one before, so that an entry altered or
// removed by hand breaks the chain from there on.
namespace corvessa::server::audit {

struct AuditEntry {
    qint64 id = 0;
    QString at; // ISO 8601, UTC, with milliseconds
    QString actor; // the account, or CommandLineActor
    QString address; // where the request came from; empty from the command line
    QString action; // "person.add", "account.role", "signin.failed", ...
    QString subject; // what it is about: a computer, a person, an account
    QString before; // the value before, empty for none
    QString after; // the value after, empty for none
    // What an entry of many changes (an import, a sync) changed, one by one;
    // `after` holds its counts. Empty for a single change.
    QString details;
    QString hash; // hex SHA-256 of the previous entry's hash and the fields above
    // Whether it has details, also where a list leaves them out.
    bool hasDetails = false;
    bool operator==(const AuditEntry&) const = default;
};

// An entry of `action` by `actor` from `address` (empty on the command line)
// about `subject`; the change fills in the rest.
AuditEntry NewEntry(const QString& actor, const QString& address, const QString& action, const QString& subject = {});

// A person as entries keep them: their computer and names, as JSON.
QString PersonText(const User& user);

// The actor of changes made on the server's own command line.
inline const QString CommandLineActor = QStringLiteral("(command line)");

// The hash of `entry` after the entry whose hash is `previous` (64 zeros
// before the first). Details count only when there are some, so entries
// made before they existed keep their hashes.
QString AuditHash(const QString& previous, const AuditEntry& entry);

// Appends `entry` at `now`, its id and hash filled in. Within the caller's
// transaction when there is one; entries are appended one at a time.
Storage::Status AppendAudit(Storage& store, AuditEntry& entry, const QDateTime& now);

// Runs `change` and appends the entry it completes in one transaction: a
// change is stored with its entry or not at all. Nothing is appended when
// `change` does not return Ok.
Storage::Status Audited(
    Storage& store, AuditEntry entry, const QDateTime& now, const std::function<Storage::Status(AuditEntry&)>& change);

struct AuditQuery {
    QString from; // ISO 8601 UTC, inclusive; empty: from the first
    QString before; // exclusive; empty: up to the last
    QString actor; // exactly, folding A to Z; empty: anyone
    QString action; // a prefix ("person." takes every change of people); empty: any
    QString text; // in the subject, before or after; empty: anything
    qint64 offset = 0;
    int limit = 100; // 0: every entry (the export)
};

// The entries `query` asks for, newest first, and how many there are; their
// details are left out (FindAuditEntry reads them).
Storage::Status ReadAudit(Storage& store, const AuditQuery& query, QList<AuditEntry>& entries, qint64& total);

// One entry with its details; NotFound when there is none with the id.
Storage::Status FindAuditEntry(Storage& store, qint64 id, AuditEntry& entry);

struct ChainCheck {
    qint64 entries = 0;
    qint64 brokenAt = 0; // the first entry whose hash does not follow, 0 when none
    QString head; // the last entry's hash: noted elsewhere, it shows the last entries removed too
    bool intact() const
    {
        return brokenAt == 0;
    }
};

// Reads the whole log, oldest first, and checks each hash.
Storage::Status CheckAuditChain(Storage& store, ChainCheck& check);

} // namespace corvessa::server::audit
