#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "server/storage.h"

// People, their departments and the computer each works on, from a CSV file
// an administrator uploads: read and checked whole before anything is
// stored, so that a preview can show every row and every error.
//
// The file: UTF-8 (a byte-order mark is skipped), fields separated by
// commas or semicolons (as the header line uses them), quoted as RFC 4180
// says. A header line names the columns, in any order and any case:
// "host", "name", "last_name" and, optionally, "department".
namespace corvessa::server::accounting {

struct ImportRow {
    int line = 0; // in the file, from 1
    QString host;
    QString name;
    QString lastName;
    QString department; // empty: in none
    bool operator==(const ImportRow&) const = default;
};

struct ImportError {
    int line = 0; // from 1
    int column = 0; // from 1; 0 for the whole line
    QString why;
    bool operator==(const ImportError&) const = default;
};

struct ImportPreview {
    QList<ImportRow> rows; // the good ones, in file order
    QList<ImportError> errors; // nothing is to be stored while there is any
    bool hasDepartments = false; // the file has the column: an empty cell is no department
};

// What storing a preview did, or would do.
struct ImportOutcome {
    int added = 0; // people new to the store
    int changed = 0; // people whose name or department the file changed
    int unchanged = 0;
    int departmentsAdded = 0;
    bool operator==(const ImportOutcome&) const = default;
};

// One person the import added or changed: as they were (empty when added)
// and as the file left them, department by name.
struct ImportChange {
    int line = 0;
    bool added = false;
    ImportRow before;
    ImportRow after;
    bool operator==(const ImportChange&) const = default;
};

// Longest line taken; a longer one is an error, not read into a row.
inline constexpr qsizetype MaxImportLine = 4096;
// Most rows in one file.
inline constexpr int MaxImportRows = 100000;

ImportPreview ReadPeopleCsv(const QByteArray& file);

// Stores a preview without errors in one transaction: each computer's
// person is added or named as the file says (no longer self-enrolled), the
// departments it names are added, and each person is put in the department
// of the row (none for an empty cell; left as it is without the column).
// Idempotent: the same file again changes nothing. Failed, storing
// nothing, for a preview with errors.
// A dry run does the same work and stores none of it: its outcome is what
// storing would do. `changes`, when given, receives each person added or
// changed, in file order.
enum class ImportMode { Store, DryRun };
Storage::Status ApplyPeopleImport(Storage& store, const ImportPreview& preview, ImportOutcome& outcome,
    ImportMode mode = ImportMode::Store, QList<ImportChange>* changes = nullptr);

} // namespace corvessa::server::accounting
