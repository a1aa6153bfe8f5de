#pragma once

#include <optional>

#include <QHash>
#include <QList>
#include <QString>

#include "server/storage.h"

// Departments (cost centres): each person belongs to at most one. Names
// compare folding A to Z, as computer names do.
namespace corvessa::server::accounting {

struct Department {
    qint64 id = -1;
    QString name;
    qint64 people = 0; // members, when listed
    bool operator==(const Department&) const = default;
};

// Duplicate when the name is taken; `department.id` receives the new id.
Storage::Status AddDepartment(Storage& store, Department& department);
// NotFound, or Duplicate when another department has the name.
Storage::Status RenameDepartment(Storage& store, qint64 id, const QString& name);
// Moves every member of `from` to `into` and removes `from`. NotFound when
// either is missing; merging one into itself changes nothing.
Storage::Status MergeDepartments(Storage& store, qint64 from, qint64 into);
// Removes a department of no members: NotFound, or InUse while someone is in it.
Storage::Status RemoveDepartment(Storage& store, qint64 id);
// Every department by name, with its number of members.
Storage::Status Departments(Storage& store, QList<Department>& result);
Storage::Status FindDepartment(Storage& store, const QString& name, Department& department);
// Puts a person in a department, or in none; NotFound for an unknown
// person or department.
Storage::Status SetDepartmentOf(Storage& store, qint64 userId, std::optional<qint64> departmentId);
// Every person's department, by person; people of none are left out.
Storage::Status DepartmentsOfPeople(Storage& store, QHash<qint64, qint64>& departments);
// The person's department; nullopt when in none. NotFound for an unknown person.
Storage::Status DepartmentOf(Storage& store, qint64 userId, std::optional<qint64>& departmentId);

// Everyone by id with their name, computer and department, and every
// department's name by id: what the money pages and statements show of the
// ids that sums come back with.
struct Directory {
    struct Person {
        QString name; // name and last name
        QString host;
        std::optional<qint64> department;
    };
    QHash<qint64, Person> people;
    QHash<qint64, QString> departments;
};
Storage::Status ReadDirectory(Storage& store, Directory& directory);

} // namespace corvessa::server::accounting
