#include <cstdio>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include "app_paths.h"
#include "i18n.h"
#include "launcher_config.h"
#include "launcher_window.h"
#include "message_box_style.h"
#include "qt_catalogue.h"
#include "settings_store.h"
#include "single_instance_guard.h"
#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

namespace {

// Tells the player in their language that a launcher already runs.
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
}

// The launcher from start to end; returns the process's exit code.
int run(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(launcher_config::APP_TITLE);
    QApplication::setApplicationDisplayName(launcher_config::APP_TITLE);
    QApplication::setWindowIcon(
        QIcon(app_paths::resource_path(QStringLiteral("assets/launcher.png"))));
    QApplication::setStyle(QStringLiteral("Fusion"));
    app_paths::remove_legacy_logs();

    SingleInstanceGuard guard(QStringLiteral("Local\\Kestrovar_GameLauncher"));
    if (!guard.acquired) {
        show_already_running_notice();
        guard.release();
        return 0;
    }

    int exit_code = 0;
    {
        LauncherWindow window;
        window.show();
        exit_code = QApplication::exec();
    }
    guard.release();
    return exit_code;
}

} // namespace

int main(int argc, char *argv[])
{
    const int exit_code = run(argc, argv);
#ifdef Q_OS_WIN
    // Everything is saved, every thread has ended and Qt has shut down. The process ends here
    // without the libraries' own clean-up: the MinGW C++ runtime's part of it at times never
    // returns (seen under Wine after the game was started), which would leave a launcher
    // process behind.
    std::fflush(nullptr);
    win_platform::end_process(exit_code);
#else
    return exit_code;
#endif
}
