#include "updater/install/aside_files.h"

#include <system_error>

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"

namespace updater {
namespace {

std::filesystem::path journal_path(const std::filesystem::path &install_root)
{
    return install_root / ASIDE_JOURNAL;
}

// Whatever the journal holds, only an aside name below the install root may be removed, and
// never through a folder that is a link, which could lead anywhere.
bool is_aside_entry(const std::filesystem::path &install_root,
                    const std::filesystem::path &relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()
        || relative.has_root_directory())
        return false;
    for (const std::filesystem::path &part : relative)
        if (part == "..")
            return false;
    const std::u16string name = relative.filename().u16string();
    const std::u16string suffix = std::filesystem::path(ASIDE_SUFFIX).u16string();
    if (name.size() <= suffix.size() || !name.ends_with(suffix))
        return false;
    std::filesystem::path folder = install_root;
    for (const std::filesystem::path &part : relative.parent_path()) {
        folder /= part;
        if (fs::is_link(folder))
            return false;
    }
    return true;
}

} // namespace

std::filesystem::path _move_aside(const std::filesystem::path &target,
                                  const std::filesystem::path &install_root)
{
    const QString tag = QString::number(QRandomGenerator::global()->generate(), 16);
    std::filesystem::path aside = target;
    aside += fs::to_path(u'.' + tag + QString::fromLatin1(ASIDE_SUFFIX));

    const std::filesystem::path journal_file = journal_path(install_root);
    QFile journal(fs::to_qstring(journal_file));
    const QByteArray line =
        fs::to_qstring(aside.lexically_relative(install_root).generic_u16string()).toUtf8() + '\n';
    if (!journal.open(QIODevice::WriteOnly | QIODevice::Append)
        || journal.write(line) != line.size() || !journal.flush())
        throw std::filesystem::filesystem_error(journal.errorString().toStdString(), journal_file,
                                                std::make_error_code(std::errc::io_error));
    journal.close();
    std::filesystem::rename(target, aside);
    return aside;
}

std::vector<std::filesystem::path>
remove_aside_files(const std::filesystem::path &install_root,
                   const std::function<bool(const std::filesystem::path &)> &keep)
{
    const std::filesystem::path journal_file = journal_path(install_root);
    QFile journal(fs::to_qstring(journal_file));
    if (!journal.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = journal.readAll().split('\n');
    journal.close();

    QByteArray still_listed;
    std::vector<std::filesystem::path> listed;
    for (const QByteArray &line : lines) {
        const std::filesystem::path relative = fs::to_path(QString::fromUtf8(line));
        if (!is_aside_entry(install_root, relative))
            continue;
        const std::filesystem::path aside = install_root / relative;
        std::error_code error;
        const bool stays =
            keep && keep(moved_from(relative))
                ? std::filesystem::exists(std::filesystem::symlink_status(aside, error))
                : !std::filesystem::remove(aside, error) && error
                      && error != std::errc::no_such_file_or_directory;
        if (stays) {
            still_listed += line + '\n';
            listed.push_back(relative);
        }
    }
    try {
        if (still_listed.isEmpty()) {
            std::filesystem::remove(journal_file);
        } else {
            fs::write_replacing(journal_file, still_listed);
        }
    } catch (const std::filesystem::filesystem_error &) {
        // The journal stays as it was; the next start tries again.
    }
    return listed;
}

std::filesystem::path moved_from(const std::filesystem::path &aside)
{
    const QString name = fs::to_qstring(aside.filename());
    const QString suffix = QString::fromLatin1(ASIDE_SUFFIX);
    if (!name.endsWith(suffix))
        return aside;
    const qsizetype tag = name.lastIndexOf(u'.', name.size() - suffix.size() - 1);
    if (tag <= 0)
        return aside;
    return aside.parent_path() / fs::to_path(name.left(tag));
}

} // namespace updater
