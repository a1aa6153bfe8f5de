#pragma once

#include <QString>
#include <QStringList>

namespace corvessa {

// Folder numbers as the product has always named them (the Windows shell's
// CSIDL values), so every caller speaks of the same folder on every system.
enum SpecialFolderNumber : int {
    FolderDocuments = 5,
    FolderDesktop = 16,
    FolderAppData = 26,
    FolderLocalAppData = 28,
    FolderCommonAppData = 35,
};

// Where the system keeps its special folders. Paths come back without a
// trailing separator; an unknown number or an unavailable folder gives "".
class SpecialFolderSource {
public:
    virtual ~SpecialFolderSource() = default;
    // The ordinary query.
    virtual QString folder(int number) const = 0;
    // The second query, asked only when the first gave a blank text.
    virtual QString shellFolder(int number) const = 0;
    // Where shared read-only files of this kind are looked for, in order,
    // the ordinary folder first. A system may search more than one place
    // for them (installed programs put theirs elsewhere than the
    // administrator's own).
    virtual QStringList searchFolders(int number) const
    {
        const QString path = folder(number);
        return path.isEmpty() ? QStringList() : QStringList{path};
    }
};

// The running system's folders. Stateless: on Linux it reads the XDG
// variables at every call, so tests point them at temporary folders.
const SpecialFolderSource& systemSpecialFolders();

} // namespace corvessa
