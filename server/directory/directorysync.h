#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include "server/directory/ldapdirectory.h"
#include "server/storage.h"

// The store's people made to follow the directory: people it lists are
// added or brought up to date (names, e-mail, department, and the computer
// the directory says they use); people it no longer lists are marked as
// left and kept, with their reports. People added here by hand, who have
// no login, are the directory's only when a computer of theirs is listed
// with a directory person as its user.
namespace corvessa::server::directory {

struct SyncChange {
    enum class Kind {
        Added, // a person new to the store
        Changed, // names, e-mail or department
        Adopted, // a person added by hand (or self-enrolled) whose computer the directory gives a login
        Returned, // listed again after having left
        Left, // no longer listed
        Computer, // a computer handed to another person
        Skipped, // what the directory says but the store cannot take
    };
    Kind kind = Kind::Added;
    QString subject; // the login, or the computer's name
    QString before;
    QString after;
    bool operator==(const SyncChange&) const = default;
};

// "added", "changed", ...: as the details and the command line name them.
QString SyncChangeName(SyncChange::Kind kind);

struct SyncOutcome {
    int added = 0;
    int changed = 0; // adopted and returned people included
    int left = 0;
    int computers = 0;
    int departmentsAdded = 0;
    int unchanged = 0;
    int skipped = 0;
    QList<SyncChange> changes; // in the order they apply
    bool changesNothing() const
    {
        return added + changed + left + computers + departmentsAdded == 0;
    }
    // "added 3, changed 1, left 0, computers 1, departments added 2,
    // unchanged 4996, skipped 0"
    QString counts() const;
    // One line per change.
    QString details() const;
};

struct SyncRequest {
    QString actor; // for the audit log: an account, audit::CommandLineActor, or the schedule
    QString address; // where the request came from; empty otherwise
    QString source; // the directory's URI, the audit entry's subject
    QDateTime now; // when people who are no longer listed left
};

enum class SyncMode { Apply, DryRun };

// Compares `listing` with the store and, unless a dry run, applies the
// difference in one transaction with one audit entry ("directory.sync":
// the counts, and every change in its details). A listing that changes
// nothing writes nothing. Entries without a login, and a second entry of
// one login, are skipped with a note. A person has one computer here: a
// second one the directory gives them is skipped, as is a computer whose
// user the listing does not hold.
Storage::Status SyncDirectory(
    Storage& store, const DirectoryListing& listing, const SyncRequest& request, SyncMode mode, SyncOutcome& outcome);

// Reads the directory the settings name (the bind password from its file)
// and syncs the store with it. False, with why, when the directory cannot
// be read (nothing is then changed) or the store fails.
bool SyncFromDirectory(Storage& store, const DirectorySettings& settings, const SyncRequest& request, SyncMode mode,
    SyncOutcome& outcome, QString* why);

} // namespace corvessa::server::directory
