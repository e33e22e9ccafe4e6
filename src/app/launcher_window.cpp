#include "launcher_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QUrl>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <fcntl.h>
#endif

#include "app_paths.h"
#include "background_widget.h"
#include "fs/path_text.h"
#include "i18n.h"
#include "installed_apps.h"
#include "launcher_accessibility.h"
#include "launcher_config.h"
#include "local_zone.h"
#include "message_box_style.h"
#include "qt_catalogue.h"
#include "running_program.h"
#include "server_status.h"
#include "settings_dialog.h"
#include "single_instance_guard.h"
#include "titlebar_icon_button.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/signature.h"
#include "updater/install/aside_files.h"
#include "updater/install/install_records.h"
#include "updater/run/updater_worker.h"
#include "updater/update_error.h"
#include "window_fit.h"
#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

namespace {

using namespace Qt::Literals::StringLiterals;

const QString PLAY_BUSY_STYLE = u"QPushButton{background:#b98410;color:#1c1608;border:1px solid "
                                u"#d5a629;border-radius:4px;font:800 12px 'Segoe UI';}"
                                u"QPushButton:disabled{background:#b98410;color:#1c1608;"
                                u"border-color:#d5a629;}"_s;
const QString PLAY_UNAVAILABLE_STYLE = u"QPushButton{background:#6f3232;color:white;border:1px "
                                       u"solid #9f4b4b;border-radius:4px;font:800 12px 'Segoe "
                                       u"UI';}QPushButton:disabled{background:#6f3232;color:white;"
                                       u"border-color:#9f4b4b;}"_s;
const QString PLAY_CHECKING_STYLE = u"QPushButton{background:#35434a;color:#b9c5ca;border:1px "
                                    u"solid #53636a;border-radius:4px;font:800 12px 'Segoe UI';}"
                                    u"QPushButton:disabled{background:#35434a;color:#b9c5ca;"
                                    u"border-color:#53636a;}"_s;
const QString PLAY_READY_STYLE = u"QPushButton{background:#43a828;color:white;border:1px solid "
                                 u"#72cf4f;border-radius:4px;font:800 14px 'Segoe UI';}"
                                 u"QPushButton:hover{background:#51bd31;}"
                                 u"QPushButton:pressed{background:#348a1e;}"
                                 u"QPushButton:focus{border:2px solid white;}"_s;
const QString PLAY_MAINTENANCE_STYLE = u"QPushButton{background:#b52e2e;color:white;border:1px "
                                       u"solid #df5656;border-radius:4px;font:800 14px 'Segoe "
                                       u"UI';}QPushButton:disabled{background:#b52e2e;color:white;"
                                       u"border-color:#df5656;}"_s;
const QString REPAIR_STYLE = u"QPushButton{background:#1b3b49;color:#e5f0f3;border:1px solid "
                             u"#315d6d;border-radius:4px;font:800 12px 'Segoe UI';}"
                             u"QPushButton:hover{background:#265365;border-color:#4c7f91;}"
                             u"QPushButton:pressed{background:#142e38;}"
                             u"QPushButton:disabled{background:#25343a;color:#71848b;"
                             u"border-color:#34464d;}"
                             u"QPushButton:focus{border:2px solid #f1ba32;}"_s;

// Marks every descriptor above the standard streams close-on-exec, so the game inherits none of
// the launcher's files or sockets.
void keep_descriptors_from_children()
{
#ifndef Q_OS_WIN
    DIR *directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return;
    const int own = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0)
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    ::closedir(directory);
#endif
}

// The parameters with the file they name written as the player's system writes paths: the worker
// names files below the install root with "/".
QVariantMap with_native_paths(QVariantMap params)
{
    const auto file = params.find(u"file"_s);
    if (file != params.end())
        *file = QDir::toNativeSeparators(file->toString());
    return params;
}

} // namespace

WindowEnvironment WindowEnvironment::from_build_configuration()
{
    WindowEnvironment environment{app_paths::application_root(),       std::nullopt,
                                  launcher_config::SERVER_IP,          launcher_config::SERVER_PORT,
                                  launcher_config::CLOSE_AFTER_LAUNCH, {},
                                  launcher_config::LAST_RUN_FILE};
    try {
        environment.update_public_keys =
            updater::parse_public_keys(launcher_config::UPDATE_PUBLIC_KEYS);
    } catch (const updater::UpdateError &) {
        // The build checks the keys; should one still be unusable, nothing verifies.
        environment.update_public_keys = {QByteArray()};
    }
    return environment;
}

std::filesystem::path WindowEnvironment::install_root() const
{
    return std::filesystem::weakly_canonical(
        std::filesystem::absolute(root / fs::to_path(launcher_config::EXTRACT_TO)));
}

std::filesystem::path WindowEnvironment::local_version_file() const
{
    return root / fs::to_path(launcher_config::LOCAL_VERSION_FILE);
}

LauncherWindow::LauncherWindow() : LauncherWindow(WindowEnvironment::from_build_configuration()) {}

LauncherWindow::LauncherWindow(const WindowEnvironment &environment)
    : QWidget(nullptr), root(environment.root), install_root(environment.install_root()),
      local_version_path(environment.local_version_file()),
      game_path(environment.root / fs::to_path(launcher_config::GAME_EXECUTABLE)),
      server_ip(environment.server_ip), server_port(environment.server_port),
      close_after_launch(environment.close_after_launch)
{
    // What an earlier update moved aside belonged to the copy that ran then, which has ended.
    updater::remove_aside_files(install_root);
    update_public_keys = environment.update_public_keys;
    last_run_file = environment.last_run_file;
    settings = settings_store::load_settings();
    language = settings.language;
    auto_launch = settings.auto_launch;

    if (environment.update_base_urls) {
        update_base_urls = *environment.update_base_urls;
    } else {
        // The build refuses an address that yields no source; an empty list is reported as the
        // configuration failure when a run starts.
        try {
            update_base_urls = updater::build_update_base_urls(launcher_config::UPDATE_ADDRESSES,
                                                               launcher_config::UPDATE_PROTOCOLS);
        } catch (const updater::UpdateError &) {
            update_base_urls.clear();
        }
    }

    launcher_accessibility::install();
    setWindowTitle(launcher_config::WINDOW_TITLE);
    setAccessibleName(launcher_config::WINDOW_TITLE);
    setFixedSize(LAUNCHER_WINDOW_SIZE);
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowIcon(QIcon(app_paths::resource_path(u"assets/launcher.png"_s)));
    // Reaches only the message boxes shown over the window.
    setStyleSheet(MESSAGE_BOX_STYLE);

    background = new BackgroundWidget(this);
    background->setGeometry(0, 0, 844, 516);
    _create_titlebar();
    _create_action_cards();
    _create_download_panel();

    apply_language();
    refresh_play_button();

    server_timer = new QTimer(this);
    server_timer->setInterval(launcher_config::SERVER_STATUS_INTERVAL_MS);
    connect(server_timer, &QTimer::timeout, this, &LauncherWindow::check_server_status);
    server_timer->start();
    if (qEnvironmentVariable("LAUNCHER_PREVIEW").isEmpty()) {
        QTimer::singleShot(100, this, &LauncherWindow::check_server_status);
        QTimer::singleShot(350, this, [this] { start_update(); });
    }
}

// Threads still working when the window goes are asked to stop and waited for, so the process
// ends cleanly: a run stops at its next wait for data or its next piece of a file, a probe
// within its time-out. Every thread child counts, also one whose run has been handled and
// forgotten but that has not quite finished yet.
LauncherWindow::~LauncherWindow()
{
    for (QThread *child : findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        stop_thread(child);
}

void LauncherWindow::stop_thread(QThread *running)
{
    if (running == nullptr || running->isFinished())
        return;
    running->requestInterruption();
    running->quit();
    running->wait();
}

QString LauncherWindow::text(QStringView key, const QVariantMap &params) const
{
    return i18n::tr(language, key, with_native_paths(params));
}

void LauncherWindow::show_status(QStringView key, const QVariantMap &params)
{
    status_label->setText(text(key, params));
    describe_play_button();
}

// A disabled button is out of the keyboard's reach; its description tells a screen reader why.
void LauncherWindow::describe_play_button()
{
    play_button->setAccessibleDescription(play_button->isEnabled() ? QString()
                                                                   : status_label->text());
}

void LauncherWindow::warn(const QString &title, QStringView key, const QVariantMap &params)
{
    QMessageBox::warning(this, title, text(key, params));
}

void LauncherWindow::_shadow(QWidget *widget, int blur, int alpha, int y)
{
    auto *effect = new QGraphicsDropShadowEffect(this);
    effect->setBlurRadius(blur);
    effect->setColor(QColor(0, 0, 0, alpha));
    effect->setOffset(0, y);
    widget->setGraphicsEffect(effect);
}

void LauncherWindow::_create_titlebar()
{
    titlebar = new QWidget(background);
    titlebar->setGeometry(0, 0, 844, 30);
    titlebar->setStyleSheet(
        u"background:rgba(4,12,17,195); border-bottom:1px solid rgba(81,125,139,35);"_s);

    window_title_label = new QLabel(launcher_config::WINDOW_TITLE, titlebar);
    window_title_label->setGeometry(12, 0, 650, 30);
    window_title_label->setStyleSheet(
        u"color:#6e858d; font:10px 'Segoe UI'; background:transparent;"_s);

    settings_button =
        new TitlebarIconButton(u"assets/titlebar/config_normal.png"_s,
                               u"assets/titlebar/config_hover.png"_s, QString(), titlebar);
    settings_button->setGeometry(712, 0, 44, 30);
    connect(settings_button, &QPushButton::clicked, this, &LauncherWindow::open_settings);

    minimize_button =
        new TitlebarIconButton(u"assets/titlebar/minimize_normal.png"_s,
                               u"assets/titlebar/minimize_hover.png"_s, u"Minimize"_s, titlebar);
    minimize_button->setGeometry(756, 0, 44, 30);
    connect(minimize_button, &QPushButton::clicked, this, &QWidget::showMinimized);

    close_button =
        new TitlebarIconButton(u"assets/titlebar/close_normal.png"_s,
                               u"assets/titlebar/close_hover.png"_s, u"Close"_s, titlebar);
    close_button->setGeometry(800, 0, 44, 30);
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
}

QString LauncherWindow::_card_style(const QString &main_color, const QString &hover_color)
{
    return u"QPushButton{background:"_s + main_color
           + u"; border:none; border-radius:8px; text-align:left;}"_s
           + u"QPushButton:hover{background:"_s + hover_color + u";}"_s
           + u"QPushButton:pressed{padding-top:1px;}"_s
           + u"QPushButton:focus{border:2px solid #f1ba32;}"_s;
}

std::tuple<QPushButton *, QLabel *, QLabel *>
LauncherWindow::_build_card(int x, int y, int w, int h, const QString &base_color,
                            const QString &hover_color, const QString &icon_bg,
                            const QString &icon_text)
{
    auto *button = new QPushButton(background);
    button->setGeometry(x, y, w, h);
    button->setAutoDefault(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(_card_style(base_color, hover_color));
    _shadow(button, 18, 95, 4);

    auto *icon = new QLabel(icon_text, button);
    icon->setGeometry(10, 10, 32, 32);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(u"background:"_s + icon_bg
                        + u";color:white;border-radius:6px;font:700 16px 'Segoe UI';"_s);

    auto *title = new QLabel(button);
    title->setGeometry(50, 8, w - 58, 20);
    title->setStyleSheet(u"color:#f0f6f7;font:800 12px 'Segoe UI';background:transparent;"_s);

    auto *subtitle = new QLabel(button);
    subtitle->setGeometry(50, 26, w - 58, 16);
    subtitle->setStyleSheet(u"color:#e0ecef;font:600 11px 'Segoe UI';background:transparent;"_s);

    // A click anywhere on the card, labels included, is a click of the card.
    for (QLabel *label : {icon, title, subtitle})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return {button, title, subtitle};
}

void LauncherWindow::_create_action_cards()
{
    std::tie(site_button, site_title, site_subtitle) =
        _build_card(608, 288, 200, 56, u"rgba(29,76,88,225)"_s, u"rgba(38,96,108,240)"_s,
                    u"#d9a51b"_s, u"\u2197"_s);
    connect(site_button, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(launcher_config::SITE_URL)); });

    std::tie(register_button, register_title, register_subtitle) = _build_card(
        608, 358, 200, 56, u"rgba(18,91,79,228)"_s, u"rgba(25,113,98,242)"_s, u"#217f70"_s, u"+"_s);
    connect(register_button, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(launcher_config::REGISTER_URL)); });
}

void LauncherWindow::_create_download_panel()
{
    download_panel = new QWidget(background);
    download_panel->setGeometry(34, 424, 786, 63);
    download_panel->setStyleSheet(
        u"background:rgba(3,10,14,235);border:1px solid rgba(61,94,105,40);border-radius:7px;"_s);
    _shadow(download_panel, 26, 150, 6);

    status_label = new FittedLabel(download_panel);
    launcher_accessibility::mark_status_line(status_label);
    status_label->setGeometry(18, 9, 405, 19);
    status_label->setStyleSheet(
        u"color:#d9e5e8;font:600 11px 'Segoe UI';background:transparent;border:none;"_s);

    metrics_label = new FittedLabel(download_panel);
    metrics_label->setGeometry(18, 35, 405, 17);
    metrics_label->setStyleSheet(
        u"color:#68818a;font:10px 'Segoe UI';background:transparent;border:none;"_s);

    percent_label = new QLabel(u"0%"_s, download_panel);
    percent_label->setGeometry(425, 8, 43, 20);
    percent_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    percent_label->setStyleSheet(
        u"color:#f0b520;font:800 11px 'Segoe UI';background:transparent;border:none;"_s);

    progress = new QProgressBar(download_panel);
    progress->setGeometry(18, 29, 450, 3);
    progress->setStyleSheet(u"QProgressBar{background:#233037;border:none;border-radius:1px;}"
                            u"QProgressBar::chunk{background:#d59a13;border-radius:1px;}"_s);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);

    repair_button = new QPushButton(download_panel);
    repair_button->setGeometry(480, 10, 92, 43);
    repair_button->setAutoDefault(true);
    repair_button->setCursor(Qt::PointingHandCursor);
    connect(repair_button, &QPushButton::clicked, this, &LauncherWindow::start_repair);

    play_button = new QPushButton(download_panel);
    play_button->setGeometry(580, 10, 189, 43);
    play_button->setAutoDefault(true);
    play_button->setEnabled(false);
    connect(play_button, &QPushButton::clicked, this, &LauncherWindow::launch_game);
}

void LauncherWindow::_set_card_texts()
{
    site_title->setText(text(u"access_site"));
    site_subtitle->setText(text(u"access_site_sub"));
    register_title->setText(text(u"create_account"));
    register_subtitle->setText(text(u"create_account_sub"));
    // The cards' texts are child labels: the buttons carry them as their own name.
    for (auto [card, title, subtitle] :
         {std::tuple{site_button, site_title, site_subtitle},
          std::tuple{register_button, register_title, register_subtitle}}) {
        card->setAccessibleName(title->text());
        card->setAccessibleDescription(subtitle->text());
    }
}

// Escape stops a running countdown, as turning automatic launch off does.
void LauncherWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && countdown_timer) {
        _cancel_countdown();
        show_status(u"waiting");
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LauncherWindow::showEvent(QShowEvent *event)
{
#ifdef Q_OS_WIN
    // Frameless is a popup to Windows: without these the taskbar cannot minimise the window.
    win_platform::add_minimize_and_system_menu(winId());
#endif
    if (!taskbar)
        taskbar = TaskbarIndicator::for_window(this);
    QWidget::showEvent(event);
    // The window system's place for it may run under a taskbar or off a small screen.
    if (!event->spontaneous()) {
        if (const QScreen *shown_on = screen()) {
            const QPoint inside =
                window_fit::placed_inside(frameGeometry(), shown_on->availableGeometry());
            if (inside != frameGeometry().topLeft())
                move(inside);
        }
    }
}

void LauncherWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && event->position().y() <= 34) {
        _drag_offset = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
}

void LauncherWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (_drag_offset && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - *_drag_offset);
        event->accept();
    }
}

void LauncherWindow::mouseReleaseEvent(QMouseEvent *event)
{
    _drag_offset.reset();
    QWidget::mouseReleaseEvent(event);
}

void LauncherWindow::start_update(bool force_repair)
{
    if (update_running)
        return;
    _cancel_countdown();
    repair_mode = force_repair;
    update_check_complete = false;
    update_check_success = false;
    update_running = true;
    auto_launch_pending = false;
    last_notice_key.clear();
    last_notice_params.clear();
    refresh_play_button();
    refresh_repair_button();
    show_status(force_repair ? u"repairing" : u"checking");
    metrics_label->setText(text(force_repair ? u"preparing_repair" : u"preparing_update"));
    show_progress(0);

    updater::UpdaterWorker *created = nullptr;
    try {
        created = new updater::UpdaterWorker(update_base_urls, local_version_path, install_root,
                                             force_repair);
    } catch (const updater::UpdateError &error) {
        on_update_finished(false, false, error.code(), 0);
        return;
    }
    created->set_update_public_keys(update_public_keys);
    created->set_game_program(game_path);
    created->set_last_run_file(last_run_file);
    thread = new QThread(this);
    worker = created;
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &updater::UpdaterWorker::run);
    connect(worker, &updater::UpdaterWorker::phase, this, &LauncherWindow::on_phase);
    connect(worker, &updater::UpdaterWorker::notice, this, &LauncherWindow::on_notice);
    connect(worker, &updater::UpdaterWorker::metrics, this, &LauncherWindow::on_metrics);
    connect(worker, &updater::UpdaterWorker::versions, this, &LauncherWindow::on_versions);
    connect(worker, &updater::UpdaterWorker::finished, this, &LauncherWindow::on_update_finished);
    connect(worker, &updater::UpdaterWorker::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void LauncherWindow::start_repair()
{
    if (update_running)
        return;
    // With a stored file list the repair checks the files and fetches only what it must.
    std::error_code error;
    const bool checks = std::filesystem::is_regular_file(
        updater::InstallRecords(local_version_path).installed_list_file, error);
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, text(u"repair_confirm_title"),
        text(checks ? u"repair_check_confirm_message" : u"repair_confirm_message"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        start_update(true);
}

void LauncherWindow::on_phase(const QString &key, const QVariantMap &params)
{
    last_phase_key = key == u"connecting_url" ? u"connecting"_s : key;
    last_phase_params = params;
    show_status(last_phase_key, last_phase_params);
}

void LauncherWindow::on_notice(const QString &key, const QVariantMap &params)
{
    last_notice_key = key;
    last_notice_params = params;
    if (key == u"checking_files" && params.value(u"count"_s).toInt() > 0) {
        const int percent =
            params.value(u"index"_s).toInt() * 100 / params.value(u"count"_s).toInt();
        show_progress(percent);
    }
    if (!key.isEmpty())
        show_status(key, params);
    else if (!last_phase_key.isEmpty())
        show_status(last_phase_key, last_phase_params);
}

void LauncherWindow::on_metrics(int percent, double downloaded, double total, double speed,
                                int index, int count)
{
    show_progress(percent);
    if (downloaded > 0) {
        metrics_label->setText(
            text(total > 0 ? u"mb_line" : u"mb_unknown",
                 {{u"downloaded"_s, downloaded}, {u"total"_s, total}, {u"speed"_s, speed}}));
    } else if (count > 0) {
        metrics_label->setText(text(u"remaining", {{u"count"_s, std::max(count - index, 0)}}));
    }
}

void LauncherWindow::on_versions(int local, int latest)
{
    window_title_label->setText(launcher_config::WINDOW_TITLE + u"   |   "_s
                                + text(u"local_version", {{u"version"_s, local}})
                                + u"   \u2022   "_s
                                + text(u"latest_version", {{u"version"_s, latest}}));
}

void LauncherWindow::on_update_finished(bool success, bool updated, const QString &error,
                                        int version)
{
    last_phase_key.clear();
    const bool was_repair = repair_mode;
    repair_mode = false;
    update_running = false;
    update_check_complete = true;
    update_check_success = success;
    if (taskbar) {
        if (success)
            taskbar->clear();
        else
            taskbar->show_failure();
        // A player who looked away learns that the run is over.
        if (isMinimized() || !isActiveWindow())
            taskbar->ask_for_attention();
    }
    if (success) {
        show_progress(100);
        metrics_label->setText(text(u"done"));
        if (was_repair)
            show_status(u"repair_complete");
        else if (updated)
            show_status(u"updated", {{u"version"_s, version}});
        else
            show_status(u"up_to_date");
        if (auto_launch) {
            if (server_status_known && server_online)
                start_launch_countdown();
            else
                auto_launch_pending = true;
        }
    }
    // Forgotten before the failure box: its loop may delete the finished thread and worker.
    thread = nullptr;
    worker = nullptr;
#ifdef Q_OS_WIN
    record_in_installed_apps();
#endif
    if (!success) {
        auto_launch_pending = false;
        const QString code =
            updater::failure_codes().contains(error) ? error : u"unexpected_error"_s;
        // What the worker said last tells a server being updated, an update that does not
        // verify, or a file another program holds, from a source or an install that is broken.
        QString message = code;
        QString hint = updater::failure_hint(code);
        QVariantMap params;
        if (last_notice_key == u"server_updating" || last_notice_key == u"update_unverified"
            || last_notice_key == u"file_in_use") {
            message = last_notice_key + u"_message"_s;
            hint = last_notice_key + u"_hint"_s;
            params = last_notice_params;
        }
        last_notice_key.clear();
        last_notice_params.clear();
        show_status(u"update_failed_status");
        metrics_label->setText(text(hint, params));
        warn(text(u"update_error_title"), message, params);
        // The player has read the failure; the button goes back to plain.
        if (taskbar && !update_running)
            taskbar->clear();
    }
    // Only now, with the failure read: until then Repair stays disabled behind its box.
    refresh_play_button();
    refresh_repair_button();
}

// Installed apps shows what the run left, the installed version and the folder's size, on a
// thread of its own: the size is a walk over the whole install.
void LauncherWindow::record_in_installed_apps()
{
    QThread *recording = QThread::create([folder = root, version_file = local_version_path] {
        int version = 0;
        try {
            version = updater::read_local_version(version_file);
        } catch (const std::filesystem::filesystem_error &) {
            return;
        }
        // Nothing installed yet: the entry keeps what the installer wrote.
        if (version > 0)
            installed_apps::record_installed_version(folder, version);
    });
    recording->setParent(this);
    connect(recording, &QThread::finished, recording, &QObject::deleteLater);
    recording->start();
}

// The panel's bar and figure, and the taskbar button's bar while a run lasts.
void LauncherWindow::show_progress(int percent)
{
    progress->setValue(percent);
    percent_label->setText(QString::number(percent) + u'%');
    if (taskbar && update_running)
        taskbar->show_progress(percent);
}

void LauncherWindow::refresh_play_button()
{
    bool enabled = false;
    QStringView key;
    const QString *style = nullptr;
    if (update_running || !update_check_complete) {
        key = update_running ? (repair_mode ? u"repairing_button" : u"updating_button")
                             : u"checking_updates_button";
        style = &PLAY_BUSY_STYLE;
    } else if (!update_check_success) {
        key = u"update_unavailable_button";
        style = &PLAY_UNAVAILABLE_STYLE;
    } else if (!server_status_known) {
        key = u"server_checking_button";
        style = &PLAY_CHECKING_STYLE;
    } else if (server_online) {
        enabled = true;
        key = u"play_now";
        style = &PLAY_READY_STYLE;
    } else {
        key = u"maintenance";
        style = &PLAY_MAINTENANCE_STYLE;
    }
    const bool became_playable = enabled && !play_button->isEnabled();
    play_button->setEnabled(enabled);
    play_button->setText(text(key));
    play_button->setStyleSheet(*style);
    describe_play_button();
    // Once the game can start, the keyboard starts at Play.
    if (became_playable)
        play_button->setFocus(Qt::OtherFocusReason);
}

void LauncherWindow::refresh_repair_button()
{
    repair_button->setText(text(update_running && repair_mode ? u"repairing_button" : u"repair"));
    repair_button->setEnabled(!update_running);
    repair_button->setStyleSheet(REPAIR_STYLE);
}

void LauncherWindow::apply_language()
{
    qt_catalogue::use(language);
    settings_button->setToolTip(text(u"settings"));
    settings_button->setAccessibleName(settings_button->toolTip());
    progress->setAccessibleName(text(u"progress_name"));
    _set_card_texts();
    if (!update_running && countdown_seconds_left == 0)
        show_status(u"waiting");
    else if (update_running && !last_notice_key.isEmpty())
        // A notice covering the phase speaks the new language at once; the phase's own text
        // takes it with the next phase.
        show_status(last_notice_key, last_notice_params);
    refresh_play_button();
    refresh_repair_button();
}

void LauncherWindow::check_server_status()
{
    if (server_thread && server_thread->isRunning())
        return;
    server_thread = new QThread(this);
    server_worker = new server_status::ServerStatusWorker(
        server_ip, server_port, launcher_config::SERVER_STATUS_TIMEOUT_SECONDS);
    server_worker->moveToThread(server_thread);
    connect(server_thread, &QThread::started, server_worker,
            &server_status::ServerStatusWorker::run);
    connect(server_worker, &server_status::ServerStatusWorker::result, this,
            &LauncherWindow::on_server_status);
    connect(server_worker, &server_status::ServerStatusWorker::finished, server_thread,
            &QThread::quit);
    connect(server_thread, &QThread::finished, server_worker, &QObject::deleteLater);
    connect(server_thread, &QThread::finished, this, &LauncherWindow::_clear_server_thread);
    connect(server_thread, &QThread::finished, server_thread, &QObject::deleteLater);
    server_thread->start();
}

void LauncherWindow::_clear_server_thread()
{
    server_thread = nullptr;
    server_worker = nullptr;
}

void LauncherWindow::on_server_status(bool online, const QString &error)
{
    Q_UNUSED(error);
    server_online = online;
    server_status_known = true;
    refresh_play_button();
    if (auto_launch_pending && update_check_success && !update_running) {
        auto_launch_pending = false;
        if (online)
            start_launch_countdown();
    }
}

void LauncherWindow::start_launch_countdown()
{
    _cancel_countdown();
    // The player is playing already: nothing to count down to.
    if (running_program::is_running(game_path))
        return;
    countdown_seconds_left = std::max(1, AUTO_LAUNCH_DELAY_MS / 1000);
    show_status(u"opening_in", {{u"seconds"_s, countdown_seconds_left}});
    countdown_timer = new QTimer(this);
    countdown_timer->setInterval(1000);
    connect(countdown_timer, &QTimer::timeout, this, &LauncherWindow::_countdown_tick);
    countdown_timer->start();
}

void LauncherWindow::_countdown_tick()
{
    --countdown_seconds_left;
    if (countdown_seconds_left <= 0) {
        _cancel_countdown();
        launch_game();
        return;
    }
    show_status(u"opening_in", {{u"seconds"_s, countdown_seconds_left}});
}

void LauncherWindow::_cancel_countdown()
{
    if (countdown_timer) {
        countdown_timer->stop();
        countdown_timer->deleteLater();
        countdown_timer = nullptr;
    }
    countdown_seconds_left = 0;
}

void LauncherWindow::launch_game()
{
    _cancel_countdown();
    if (update_running)
        return;
    if (!update_check_complete || !update_check_success) {
        warn(launcher_config::APP_TITLE, u"update_not_verified_message");
        return;
    }
    const auto [online, error] = server_status::check_server_online(
        server_ip, server_port, launcher_config::SERVER_STATUS_TIMEOUT_SECONDS);
    Q_UNUSED(error);
    server_online = online;
    server_status_known = true;
    refresh_play_button();
    if (!online) {
        warn(launcher_config::APP_TITLE, u"server_maintenance_message");
        return;
    }
    // One copy of the game at a time.
    if (running_program::is_running(game_path)) {
        warn(launcher_config::APP_TITLE, u"game_already_running_message",
             {{u"game"_s, launcher_config::GAME_NAME}});
        return;
    }
    const QString program = fs::to_qstring(game_path);
    if (!QFileInfo(program).isFile()) {
        warn(launcher_config::APP_TITLE, u"missing_game");
        return;
    }
    keep_descriptors_from_children();
    QProcess game;
    game.setProgram(QFileInfo(program).absoluteFilePath());
    game.setArguments({launcher_config::GAME_LAUNCH_ARGUMENT});
    game.setWorkingDirectory(fs::to_qstring(root));
    // The game gets the environment the player started the launcher with.
    game.setProcessEnvironment(local_zone::started_environment());
    if (!game.startDetached()) {
        QMessageBox::critical(this, launcher_config::APP_TITLE,
                              text(u"launch_error", {{u"error"_s, game.errorString()}}));
        return;
    }
    if (close_after_launch) {
        // Ending takes a moment more (the threads still working are waited for): a start
        // meanwhile is a start with no launcher, and the player sees this one go now.
        if (instance_guard)
            instance_guard->release();
        hide();
        QApplication::quit();
    }
}

void LauncherWindow::open_settings()
{
    SettingsDialog dialog(this, language, auto_launch);
    if (dialog.exec() != QDialog::Accepted)
        return;
    language = dialog.language;
    auto_launch = dialog.auto_launch;
    // Boxes shown from here on, the one below included, speak the new language.
    qt_catalogue::use(language);
    settings = settings_store::Settings{language, auto_launch};
    try {
        settings_store::save_settings(settings);
    } catch (const std::exception &) {
        // The choice applies for this session; the player learns it will not be remembered.
        warn(launcher_config::APP_TITLE, u"settings_save_failed");
    }
    if (!auto_launch) {
        auto_launch_pending = false;
        _cancel_countdown();
    }
    apply_language();
}
