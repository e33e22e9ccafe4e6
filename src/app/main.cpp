#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>

#include "app_paths.h"
#include "i18n.h"
#include "installed_apps.h"
#include "launcher_config.h"
#include "launcher_window.h"
#include "local_zone.h"
#include "message_box_style.h"
#include "qt_catalogue.h"
#include "settings_store.h"
#include "single_instance_guard.h"
#include "updater/fetch/http_library.h"
#include "updater/install/installation_removal.h"
#include "window_fit.h"
#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

namespace {

// One launcher per user session, whichever copy of it.
const QString INSTANCE_NAME = QStringLiteral("Local\\Kestrovar_GameLauncher");

// Tells the player in their language that a launcher already runs, then shows that launcher.
void show_already_running_notice()
{
    const QString language = settings_store::load_settings().language;
    qt_catalogue::use(language);
    QMessageBox notice;
    notice.setWindowTitle(launcher_config::APP_TITLE);
    notice.setWindowIcon(QIcon(app_paths::resource_path(QStringLiteral("assets/launcher.png"))));
    notice.setIcon(QMessageBox::Warning);
    notice.setStyleSheet(MESSAGE_BOX_STYLE);
    notice.setText(i18n::tr(language, u"launcher_already_open"));
    notice.setStandardButtons(QMessageBox::Ok);
    notice.exec();
#ifdef Q_OS_WIN
    // The launcher that runs comes forward where the player can see it, minimised or behind
    // other windows as it may be; nothing else of it changes.
    win_platform::bring_forward_window_of_another_process(
        launcher_config::WINDOW_TITLE.toStdWString());
#endif
}

// Names the files an uninstall left, one a line as Windows writes paths, on the standard
// output: the uninstaller shows them to the player. On Windows in UTF-16 with its byte-order
// mark, which the uninstaller's reader takes as such whatever the code page.
void name_files_left(const QStringList &left)
{
    QString text;
    for (const QString &file : left)
        text += QDir::toNativeSeparators(file) + u"\r\n";
#ifdef Q_OS_WIN
    if (void *output = win_platform::standard_output()) {
        const QString marked = QChar(QChar::ByteOrderMark) + text;
        win_platform::write_to_handle(output, reinterpret_cast<const char *>(marked.utf16()),
                                      static_cast<std::size_t>(marked.size()) * sizeof(char16_t));
    }
#else
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
#endif
}

// "--uninstall", run by the uninstaller before it removes its own files: takes away what updates
// put below the launcher's folder and, once all of that is gone, the launcher's records, cache
// and the player's settings file unless another install of the game in Installed apps shares
// it; leaves everything no list names, and the launcher's own files to the uninstaller. Exit
// codes: 0 done, 1 files another program holds were left, each named on the standard output
// (the records stay, so running it again once they are free finishes), 3 a launcher is running
// (nothing was touched).
int uninstall(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    SingleInstanceGuard guard(INSTANCE_NAME);
    if (!guard.acquired)
        return 3;
    const WindowEnvironment environment = WindowEnvironment::from_build_configuration();
    const QStringList left =
        updater::remove_installation(environment.install_root(), environment.local_version_file());
    if (left.isEmpty()
        && !installed_apps::other_install_registered(installed_apps::registered_entries(),
                                                     environment.install_root()))
        settings_store::remove_settings();
    guard.release();
    name_files_left(left);
    return left.isEmpty() ? 0 : 1;
}

// The launcher from start to end; returns the process's exit code.
int run(int argc, char *argv[])
{
    const auto app = window_fit::make_application(argc, argv, LAUNCHER_WINDOW_SIZE);
    QApplication::setApplicationName(launcher_config::APP_TITLE);
    QApplication::setApplicationDisplayName(launcher_config::APP_TITLE);
    QApplication::setWindowIcon(
        QIcon(app_paths::resource_path(QStringLiteral("assets/launcher.png"))));
    QApplication::setStyle(QStringLiteral("Fusion"));
    app_paths::remove_legacy_logs();

    SingleInstanceGuard guard(INSTANCE_NAME);
    if (!guard.acquired) {
        show_already_running_notice();
        guard.release();
        return 0;
    }

    int exit_code = 0;
    {
        LauncherWindow window;
        window.instance_guard = &guard;
        window.show();
        exit_code = QApplication::exec();
    }
    guard.release();
    return exit_code;
}

} // namespace

int main(int argc, char *argv[])
{
    // Set up before any thread starts; on Linux cleaned up once every thread has ended.
    const updater::HttpLibrary http_library;
    local_zone::settle();
    const bool uninstalling = argc == 2 && std::strcmp(argv[1], "--uninstall") == 0;
    const int exit_code = uninstalling ? uninstall(argc, argv) : run(argc, argv);
#ifdef Q_OS_WIN
    // Everything is saved, every thread has ended and Qt has shut down. The process ends here
    // without the libraries' own clean-up, libcurl's included: the MinGW C++ runtime's part of
    // it at times never returns (seen under Wine after the game was started), which would leave
    // a launcher process behind.
    std::fflush(nullptr);
    win_platform::end_process(exit_code);
#else
    return exit_code;
#endif
}
