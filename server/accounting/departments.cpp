/*
 * Stores departments and links people to them: it adds, renames, merges and removes departments,
 * lists them with member counts, and reads or sets a person's department. Each function sends SQL
 * through Storage::query or insertNew and turns the store's answer into a Status. Exists checks
 * rows before a change, so duplicate names, missing ids and departments still in use come back as
 * Duplicate, NotFound or InUse. Names are trimmed before they are stored or compared, and compared
 * through SameFolded for the store's dialect.
 */
#include "server/accounting/departments.h"

namespace corvessa::server::accounting {

using Status = Storage::Status;

namespace {

// Whether a row answers `sql` (with its parameters); nullopt when the store failed.
std::optional<bool> Exists(Storage& store, const QByteArray& sql, const QList<SqlValue>& parameters, const char* what)
{
    bool found = false;
    const Status status = store.query(
        sql, parameters,
        [&found](const SqlRow&) {
            // One row settles the question, so the callback returns false, as the other single-row
            // reads here do, while the list readers return true to keep reading.
            found = true;
            return false;
        },
        nullptr, what);
    // nullopt lets callers tell "no such row" apart from "the store could not be asked", which
    // they report as Failed.
    if (status != Status::Ok)
        return std::nullopt;
    return found;
}

} // namespace

Status AddDepartment(Storage& store, Department& department)
{
    // The trimmed name is written back, so the caller sees the stored spelling as well as the new
    // id.
    department.name = department.name.trimmed();
    // WHERE NOT EXISTS skips the insert when a name matching under SameFolded is already there,
    // and ON CONFLICT DO NOTHING covers a clash the check missed; in both cases RETURNING yields
    // no id.
    return store.insertNew(
        "INSERT INTO departments (name) SELECT CAST($1 AS TEXT) WHERE NOT EXISTS (SELECT 1 FROM departments WHERE "
            + SameFolded(store.dialect(), "name", "CAST($1 AS TEXT)") + ") ON CONFLICT DO NOTHING RETURNING id",
        {department.name}, "add a department", department.id);
}

Status RenameDepartment(Storage& store, qint64 id, const QString& name)
{
    // "id <> $2" leaves the department's own row out, so renaming it to its current name, or to
    // another spelling that matches it, is not a Duplicate.
    const std::optional<bool> taken = Exists(store,
        "SELECT 1 FROM departments WHERE " + SameFolded(store.dialect(), "name", "$1") + " AND id <> $2",
        {name.trimmed(), id}, "rename a department");
    if (!taken)
        return Status::Failed;
    if (*taken)
        return Status::Duplicate;
    qint64 changed = 0;
    const Status status = store.query(
        "UPDATE departments SET name = $1 WHERE id = $2", {name.trimmed(), id}, {}, &changed, "rename a department");
    if (status != Status::Ok)
        return status;
    // No row changed means the id does not exist.
    return changed == 0 ? Status::NotFound : Status::Ok;
}

Status MergeDepartments(Storage& store, qint64 from, qint64 into)
{
    // Both ids are checked before the same-id shortcut, so merging a missing department into
    // itself is NotFound, not Ok.
    for (const qint64 id : {from, into}) {
        const std::optional<bool> found
            = Exists(store, "SELECT 1 FROM departments WHERE id = $1", {id}, "merge departments");
        if (!found)
            return Status::Failed;
        if (!*found)
            return Status::NotFound;
    }
    if (from == into)
        return Status::Ok;
    // Members first: stopped between the two, the merge is simply run again.
    Status status = store.query(
        "UPDATE users SET department_id = $2 WHERE department_id = $1", {from, into}, {}, nullptr, "merge departments");
    // The department is deleted only after its members were moved; a failed move leaves both
    // departments as they were.
    if (status == Status::Ok)
        status = store.query("DELETE FROM departments WHERE id = $1", {from}, {}, nullptr, "merge departments");
    return status;
}

Status RemoveDepartment(Storage& store, qint64 id)
{
    // A department that bills people stays: its people are moved or merged first.
    const std::optional<bool> used
        = Exists(store, "SELECT 1 FROM users WHERE department_id = $1", {id}, "remove a department");
    if (!used)
        return Status::Failed;
    // InUse when even one person still belongs to it.
    if (*used)
        return Status::InUse;
    qint64 removed = 0;
    const Status status
        = store.query("DELETE FROM departments WHERE id = $1", {id}, {}, &removed, "remove a department");
    if (status != Status::Ok)
        return status;
    return removed == 0 ? Status::NotFound : Status::Ok;
}

Status Departments(Storage& store, QList<Department>& result)
{
    // Cleared first; after a failure, result may hold the rows read before it.
    result.clear();
    return store.query(
        "SELECT d.id, d.name, (SELECT COUNT(*) FROM users u WHERE u.department_id = d.id) FROM departments d"
        " ORDER BY d.name, d.id",
        {},
        [&result](const SqlRow& row) {
            // The third column is the number of people in the department.
            result.append(Department{row.integer(0), row.text(1), row.integer(2)});
            return true;
        },
        nullptr, "list the departments");
}

Status FindDepartment(Storage& store, const QString& name, Department& department)
{
    bool found = false;
    const Status status = store.query(
        "SELECT d.id, d.name, (SELECT COUNT(*) FROM users u WHERE u.department_id = d.id) FROM departments d WHERE "
            + SameFolded(store.dialect(), "d.name", "$1"),
        {name.trimmed()},
        [&](const SqlRow& row) {
            // Should several names match, only the first row returned is kept.
            department = Department{row.integer(0), row.text(1), row.integer(2)};
            found = true;
            return false;
        },
        nullptr, "look up a department");
    if (status != Status::Ok)
        return status;
    return found ? Status::Ok : Status::NotFound;
}

Status SetDepartmentOf(Storage& store, qint64 userId, std::optional<qint64> departmentId)
{
    // A null departmentId clears the person's department and needs no check.
    if (departmentId) {
        const std::optional<bool> found
            = Exists(store, "SELECT 1 FROM departments WHERE id = $1", {*departmentId}, "set a department");
        if (!found)
            return Status::Failed;
        if (!*found)
            return Status::NotFound;
    }
    qint64 changed = 0;
    const Status status = departmentId ? store.query("UPDATE users SET department_id = $2 WHERE id = $1",
                              {userId, *departmentId}, {}, &changed, "set a department")
                                       : store.query("UPDATE users SET department_id = NULL WHERE id = $1", {userId},
                                           {}, &changed, "set a department");
    if (status != Status::Ok)
        return status;
    // The department was checked above, so NotFound here means no person has userId.
    return changed == 0 ? Status::NotFound : Status::Ok;
}

Status DepartmentOf(Storage& store, qint64 userId, std::optional<qint64>& departmentId)
{
    bool found = false;
    // Reset first, so a person without a department comes back as Ok with nullopt.
    departmentId.reset();
    const Status status = store.query(
        "SELECT department_id FROM users WHERE id = $1", {userId},
        [&](const SqlRow& row) {
            found = true;
            if (!row.isNull(0))
                departmentId = row.integer(0);
            return false;
        },
        nullptr, "look up a department");
    if (status != Status::Ok)
        return status;
    return found ? Status::Ok : Status::NotFound;
}

Storage::Status DepartmentsOfPeople(Storage& store, QHash<qint64, qint64>& departments)
{
    departments.clear();
    return store.query(
        "SELECT id, department_id FROM users WHERE department_id IS NOT NULL", {},
        [&departments](const SqlRow& row) {
            // Only people with a department appear in the hash.
            departments.insert(row.integer(0), row.integer(1));
            return true;
        },
        nullptr, "read the people's departments");
}

Storage::Status ReadDirectory(Storage& store, Directory& directory)
{
    // Reset so no people or departments from an earlier read remain.
    directory = {};
    Storage::Status status = store.query(
        "SELECT u.id, u.name, u.last_name, u.host, u.department_id FROM users u", {},
        [&directory](const SqlRow& row) {
            directory.people.insert(row.integer(0),
                Directory::Person{FullName(row.text(1), row.text(2)), row.text(3),
                    row.isNull(4) ? std::nullopt : std::optional<qint64>(row.integer(4))});
            return true;
        },
        nullptr, "read the people");
    // Departments are read only if reading the people succeeded; otherwise the first failure is
    // returned.
    if (status == Storage::Status::Ok)
        status = store.query(
            "SELECT id, name FROM departments", {},
            [&directory](const SqlRow& row) {
                directory.departments.insert(row.integer(0), row.text(1));
                return true;
            },
            nullptr, "read the departments");
    return status;
}

} // namespace corvessa::server::accounting
