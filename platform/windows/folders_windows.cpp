/*
 * Answers special-folder queries on Windows through two win32 lookups, the ordinary folder query
 * and the shell query. Both results have backslashes turned into Qt's forward slashes. One static,
 * stateless source is shared by every caller.
 */
#include "platform/shellfolders.h"

#include <QDir>

#include "platform/windows/win32api.h"

namespace corvessa {
namespace {

// Qt's separators, as every path of the product is written.
QString fromNative(const std::wstring& path)
{
    return QDir::fromNativeSeparators(QString::fromStdWString(path));
}

class WindowsSpecialFolders final : public SpecialFolderSource {
public:
    QString folder(int number) const override
    {
        return fromNative(win32::FolderPath(number));
    }
    QString shellFolder(int number) const override
    {
        return fromNative(win32::SpecialFolderPath(number));
    }
};

} // namespace

const SpecialFolderSource& systemSpecialFolders()
{
    static const WindowsSpecialFolders folders;
    return folders;
}

} // namespace corvessa
