#pragma once

#include <stdexcept>

#include <QString>

#include "platform/shellfolders.h"

// The maker's and the product's data folders. None of these creates a
// folder; start-up does that. Every one takes the folder source so tests can
// give their own; the default is the running system's.
namespace corvessa {

inline constexpr char MakerFolderName[] = "/Tarvalume";
inline constexpr char ProductFolderName[] = "/Tarvalume Corvessa";

enum class FolderScope { Common, PerUser };

// Raised when the program folder cannot be made the current directory.
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString GetSpecialFolder(int number, const SpecialFolderSource& source = systemSpecialFolders());

// Each gives "" when the system has no such folder, rather than a path
// hanging off the root.
QString GetCommonDataFolder(const SpecialFolderSource& source = systemSpecialFolders());
QString GetUserDataFolder(const SpecialFolderSource& source = systemSpecialFolders());
QString GetLocalDataFolder(const SpecialFolderSource& source = systemSpecialFolders());
QString GetDocumentsDataFolder(const SpecialFolderSource& source = systemSpecialFolders());
QString GetProductDataFolder(FolderScope scope, const SpecialFolderSource& source = systemSpecialFolders());

// The file `name` of the common product folder: the first that exists among
// the system's search folders for common data, else the path it would have
// in the ordinary one. "" when the system has no common folder.
QString FindCommonProductFile(const QString& name, const SpecialFolderSource& source = systemSpecialFolders());

// The folder part of an executable's path: without its trailing separator,
// except for a root ("/", "C:\"), which keeps it.
QString ProgramFolderOf(const QString& executablePath);

// The running executable's folder, which also becomes the current
// directory; EInOutError when it cannot.
QString GetProgramFolder();

} // namespace corvessa
