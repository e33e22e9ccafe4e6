#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include "fitted_label.h"
#include "settings_store.h"
#include "taskbar_indicator.h"

class BackgroundWidget;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class QTimer;
class SingleInstanceGuard;
class TitlebarIconButton;

namespace server_status {
class ServerStatusWorker;
}
namespace updater {
class UpdaterWorker;
}

// Where the window finds the game, the update sources and the game server. The launcher uses
// the build-time configuration; tests point a window at their own directories and servers.
struct WindowEnvironment {
    std::filesystem::path root;
    std::optional<QStringList> update_base_urls; // from the configured address when absent
    QString server_ip;
    int server_port = 0;
    bool close_after_launch = true;
    QList<QByteArray> update_public_keys; // empty: the update directory is not signed
    bool last_run_file = false;           // each run leaves what support is told of it

    static WindowEnvironment from_build_configuration();

    // Where updates install and where the installed version is recorded, below `root`.
    std::filesystem::path install_root() const;
    std::filesystem::path local_version_file() const;
};

inline constexpr int AUTO_LAUNCH_DELAY_MS = 10000;
// The window's one size, in logical pixels.
inline constexpr QSize LAUNCHER_WINDOW_SIZE(844, 516);

// The launcher's one window: borderless, fixed size, its own title bar, the two link cards and
// the download panel; it drives update runs, server probes, the countdown and the game launch.
class LauncherWindow : public QWidget {
    Q_OBJECT

public:
    LauncherWindow();
    explicit LauncherWindow(const WindowEnvironment &environment);
    ~LauncherWindow() override;

    void _shadow(QWidget *widget, int blur = 22, int alpha = 120, int y = 5);
    static QString _card_style(const QString &main_color, const QString &hover_color);
    std::tuple<QPushButton *, QLabel *, QLabel *>
    _build_card(int x, int y, int w, int h, const QString &base_color, const QString &hover_color,
                const QString &icon_bg, const QString &icon_text);

    // Paths, settings and sources.
    std::filesystem::path root;
    std::filesystem::path install_root;
    std::filesystem::path local_version_path;
    std::filesystem::path game_path;
    settings_store::Settings settings;
    QString language;
    bool auto_launch = true;

    // Run and server state.
    bool update_running = false;
    bool update_check_complete = false;
    bool update_check_success = false;
    std::optional<QPoint> _drag_offset;
    QPointer<QThread> thread;
    QPointer<updater::UpdaterWorker> worker;
    QPointer<QThread> server_thread;
    QPointer<server_status::ServerStatusWorker> server_worker;
    bool server_online = false;
    bool server_status_known = false;
    bool auto_launch_pending = false;
    bool repair_mode = false;
    QPointer<QTimer> countdown_timer;
    int countdown_seconds_left = 0;
    QStringList update_base_urls;
    QList<QByteArray> update_public_keys;
    bool last_run_file = false;

    // Widgets.
    BackgroundWidget *background = nullptr;
    QWidget *titlebar = nullptr;
    QLabel *window_title_label = nullptr;
    TitlebarIconButton *settings_button = nullptr;
    TitlebarIconButton *minimize_button = nullptr;
    TitlebarIconButton *close_button = nullptr;
    QPushButton *site_button = nullptr;
    QLabel *site_title = nullptr;
    QLabel *site_subtitle = nullptr;
    QPushButton *register_button = nullptr;
    QLabel *register_title = nullptr;
    QLabel *register_subtitle = nullptr;
    QWidget *download_panel = nullptr;
    FittedLabel *status_label = nullptr;
    FittedLabel *metrics_label = nullptr;
    QLabel *percent_label = nullptr;
    QProgressBar *progress = nullptr;
    QPushButton *repair_button = nullptr;
    QPushButton *play_button = nullptr;
    QTimer *server_timer = nullptr;
    // The taskbar button's side of a run; made when the window is first shown.
    std::unique_ptr<TaskbarIndicator> taskbar;

    // Where the game server is probed, and whether a launch ends the launcher.
    QString server_ip;
    int server_port = 0;
    bool close_after_launch = true;
    // The single-instance guard this copy holds, if any: let go as soon as the game has started
    // and the launcher ends, so that a start while this one still winds down finds no launcher.
    SingleInstanceGuard *instance_guard = nullptr;
    // The run's last phase, whose text a notice covers while it lasts.
    QString last_phase_key;
    QVariantMap last_phase_params;
    // The run's last notice ("" once one ended) and its parameters: a failure's box is picked
    // by it.
    QString last_notice_key;
    QVariantMap last_notice_params;

public Q_SLOTS:
    void start_update(bool force_repair = false);
    void start_repair();
    void on_phase(const QString &key, const QVariantMap &params);
    void on_notice(const QString &key, const QVariantMap &params);
    void on_metrics(int percent, double downloaded, double total, double speed, int index,
                    int count);
    void on_versions(int local, int latest);
    void on_update_finished(bool success, bool updated, const QString &error, int version);
    void refresh_play_button();
    void refresh_repair_button();
    void apply_language();
    void check_server_status();
    void _clear_server_thread();
    void on_server_status(bool online, const QString &error);
    void start_launch_countdown();
    void _countdown_tick();
    void _cancel_countdown();
    void launch_game();
    void open_settings();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _create_titlebar();
    void _create_action_cards();
    void _create_download_panel();
    void _set_card_texts();
    QString text(QStringView key, const QVariantMap &params = {}) const;
    void show_status(QStringView key, const QVariantMap &params = {});
    void show_progress(int percent);
    void record_in_installed_apps();
    void describe_play_button();
    void warn(const QString &title, QStringView key, const QVariantMap &params = {});
    static void stop_thread(QThread *thread);
};
