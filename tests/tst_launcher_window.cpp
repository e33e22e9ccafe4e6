#include <QAbstractItemView>
#include <QApplication>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QTranslator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "background_widget.h"
#include "fs/path_text.h"
#include "i18n.h"
#include "launcher_config.h"
#include "launcher_window.h"
#include "message_box_style.h"
#include "modal_answerer.h"
#include "stand_in_game.h"
#include "qt_catalogue.h"
#include "running_program.h"
#include "settings_dialog.h"
#include "settings_store.h"
#include "single_instance_guard.h"
#include "taskbar_indicator.h"
#include "test_http_server.h"
#include "test_main.h"
#include "test_support.h"
#include "titlebar_icon_button.h"
#include "updater/formats/publication.h"
#include "updater/install/install_records.h"
#include "updater/run/updater_worker.h"
#include "updater/update_error.h"

using namespace Qt::Literals::StringLiterals;
using test_support::read_all;
using test_support::write_all;

namespace {

QByteArray make_package(const QString &name, const QByteArray &content)
{
    QTemporaryDir dir;
    write_all(dir.filePath(u"tree/"_s + name), content);
    QProcess zip;
    zip.setWorkingDirectory(dir.filePath(u"tree"_s));
    zip.start(u"zip"_s, {u"-q"_s, u"-r"_s, u"../p.zip"_s, u"."_s});
    zip.waitForFinished();
    return read_all(dir.filePath(u"p.zip"_s));
}

// Writes down what the window asks of its taskbar button, one line per call.
class RecordingTaskbar : public TaskbarIndicator {
public:
    explicit RecordingTaskbar(QStringList &calls) : calls_(calls) {}
    void show_progress(int percent) override
    {
        calls_.append(u"progress "_s + QString::number(percent));
    }
    void show_failure() override { calls_.append(u"failure"_s); }
    void clear() override { calls_.append(u"clear"_s); }
    void ask_for_attention() override { calls_.append(u"attention"_s); }

private:
    QStringList &calls_;
};

// A desktop style that puts stock icons on the standard buttons, as those of Linux desktops do.
class IconButtonsStyle : public QProxyStyle {
public:
    IconButtonsStyle() : QProxyStyle(u"Fusion"_s) {}
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returned) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

void send_mouse(QWidget *target, QEvent::Type type, QPointF position, Qt::MouseButton button,
                Qt::MouseButtons buttons)
{
    QMouseEvent event(type, position, target->mapToGlobal(position), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

QString tr_en(QStringView key, const QVariantMap &params = {})
{
    return i18n::tr(u"en", key, params);
}

// What Qt's own catalogue for `language` makes of one of its standard button texts.
QString qt_text(const QString &language, const char *source)
{
    QTranslator catalogue;
    const QString resource = qt_catalogue::resource_for(language);
    if (resource.isEmpty() || !catalogue.load(resource))
        return QString::fromLatin1(source);
    return catalogue.translate("QPlatformTheme", source);
}

// WCAG's contrast ratio of two opaque colours, 1 to 21.
double contrast(QColor a, QColor b)
{
    auto luminance = [](QColor c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF())
               + 0.0722 * channel(c.blueF());
    };
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The strongest contrast between two renderings of one area, within `band` pixels of the edge
// of `inner` (an area inside both images).
double strongest_edge_change(const QImage &before, const QImage &after, QRect inner, int band)
{
    double strongest = 1;
    for (int y = inner.top() - band; y <= inner.bottom() + band; ++y) {
        for (int x = inner.left() - band; x <= inner.right() + band; ++x) {
            if (inner.adjusted(band, band, -band, -band).contains(x, y) || !before.valid(x, y))
                continue;
            strongest =
                std::max(strongest, contrast(before.pixelColor(x, y), after.pixelColor(x, y)));
        }
    }
    return strongest;
}

// How many pixels of `area` in `image` satisfy `test`.
template <typename Test> int count_pixels(const QImage &image, QRect area, Test test)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            count += test(image.pixelColor(x, y));
    }
    return count;
}

bool near(QColor actual, QColor expected)
{
    return std::abs(actual.red() - expected.red()) <= 2
           && std::abs(actual.green() - expected.green()) <= 2
           && std::abs(actual.blue() - expected.blue()) <= 2;
}

} // namespace

class tst_LauncherWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Frame, title bar and panel.
    void starts_in_the_waiting_state();
    void frame_and_geometry();
    void dragging_data();
    void dragging();
    void release_ends_a_drag();
    void hover_swaps_the_title_bar_icon();
    void fallback_background_is_the_gradient_under_the_overlay();

    // Update run control.
    void play_button_states_data();
    void play_button_states();
    void metrics_line_data();
    void metrics_line();
    void title_label_shows_both_versions();
    void failure_shows_only_the_catalogue_text_data();
    void failure_shows_only_the_catalogue_text();
    void failure_told_by_the_last_notice_data();
    void failure_told_by_the_last_notice();
    void a_player_left_behind_by_a_rotation_is_told_the_update_could_not_be_verified();
    void buttons_changed_behind_the_failure_box();
    void success_texts_data();
    void success_texts();
    void language_change_during_and_after_a_run();
    void a_notice_covers_the_phase_while_it_lasts();
    void a_held_file_is_named_as_the_system_writes_paths();
    void a_shortened_line_reads_whole_on_hover_and_to_a_screen_reader();
    void start_update_while_running_changes_nothing();
    void repair_question_says_the_files_are_checked();
    void repair_question_data();
    void repair_question();
    void yes_after_a_run_started_starts_nothing();
    void real_update_shows_its_texts_in_order();
    void closing_during_a_download_ends_promptly();
    void closing_while_the_update_waits_for_the_game_ends_promptly();
    void window_destroyed_just_after_a_run_ends();
    void taskbar_follows_a_run_data();
    void taskbar_follows_a_run();
    void attention_when_a_run_ends_out_of_sight_data();
    void attention_when_a_run_ends_out_of_sight();
    void runs_keep_the_last_run_record_only_when_built_for_it_data();
    void runs_keep_the_last_run_record_only_when_built_for_it();

    // Server polling, countdown and launch.
    void preview_keeps_the_start_up_work_from_running_data();
    void preview_keeps_the_start_up_work_from_running();
    void probe_in_flight_starts_no_second();
    void pending_launch_waits_for_the_next_probe_data();
    void pending_launch_waits_for_the_next_probe();
    void countdown_counts_down_and_launches();
    void click_during_countdown_launches_at_once();
    void server_down_at_the_end_of_the_countdown();
    void launch_refusals_data();
    void launch_refusals();
    void a_running_game_is_not_started_again_data();
    void a_running_game_is_not_started_again();
    void no_countdown_while_the_game_runs();
    void a_started_game_lets_go_of_the_single_instance_guard_data();
    void a_started_game_lets_go_of_the_single_instance_guard();

    // Settings dialog.
    void dialog_lists_languages_and_keeps_its_texts();
    void dialog_cancel_changes_nothing();
    void dialog_save_writes_and_retexts();
    void dialog_save_with_auto_launch_off_stops_the_countdown();
    void dialog_save_failure_is_reported();
    void every_text_follows_a_language_change_data();
    void every_text_follows_a_language_change();
    void dialog_language_list_popup_matches_the_dialog();
    void dialog_marks_sit_inside_their_controls();
    void message_boxes_wear_the_launcher_look_data();
    void message_boxes_wear_the_launcher_look();
    void message_box_buttons_carry_no_icons();
    void standard_buttons_speak_the_language_data();
    void standard_buttons_speak_the_language();

    // The keyboard and assistive technology.
    void controls_are_named_data();
    void controls_are_named();
    void language_list_is_labelled_by_its_label();
    void focus_is_marked_data();
    void focus_is_marked();
    void open_language_list_marks_the_current_item();
    void enter_presses_the_focused_button_data();
    void enter_presses_the_focused_button();
    void enter_in_the_settings_dialog_saves_data();
    void enter_in_the_settings_dialog_saves();
    void escape_stops_the_countdown_data();
    void escape_stops_the_countdown();

    // These end the application's event loop, after which no modal loop runs: they come last.
    void closing_ends_the_event_loop_with_zero();
    void launch_starts_the_game_and_quits();

private:
    std::unique_ptr<LauncherWindow>
    make_window(const QStringList &sources = {u"http://127.0.0.1:9/Launcher/"_s},
                bool last_run_file = false, const QList<QByteArray> &public_keys = {});
    void mark_update_succeeded(LauncherWindow &window, bool online);
    void install_fake_game();

    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<QTemporaryDir> profile;
    QTcpServer game_server; // stands for the game server's port
};

void tst_LauncherWindow::init()
{
    root = std::make_unique<QTemporaryDir>();
    profile = std::make_unique<QTemporaryDir>();
    QVERIFY2(root->isValid() && profile->isValid(), qPrintable(root->errorString()));
    qputenv("USERPROFILE", profile->path().toUtf8());
    qputenv("LOCALAPPDATA", profile->filePath(u"local"_s).toUtf8());
    qputenv("LAUNCHER_PREVIEW", "1");
    settings_store::save_settings({u"en"_s, true});
    if (!game_server.isListening())
        QVERIFY(game_server.listen(QHostAddress::LocalHost));
}

void tst_LauncherWindow::cleanup()
{
    qunsetenv("LAUNCHER_PREVIEW");
}

std::unique_ptr<LauncherWindow>
tst_LauncherWindow::make_window(const QStringList &sources, bool last_run_file,
                                const QList<QByteArray> &public_keys)
{
    WindowEnvironment environment;
    environment.root = fs::to_path(root->path());
    environment.update_base_urls = sources;
    environment.server_ip = u"127.0.0.1"_s;
    environment.server_port = game_server.serverPort();
    environment.close_after_launch = false;
    environment.last_run_file = last_run_file;
    environment.update_public_keys = public_keys;
    return std::make_unique<LauncherWindow>(environment);
}

void tst_LauncherWindow::mark_update_succeeded(LauncherWindow &window, bool online)
{
    window.update_check_complete = true;
    window.update_check_success = true;
    window.server_status_known = true;
    window.server_online = online;
    window.refresh_play_button();
}

void tst_LauncherWindow::install_fake_game()
{
    QVERIFY(QFile::copy(QStringLiteral(FAKE_GAME), root->filePath(u"game.exe"_s)));
    QFile::setPermissions(root->filePath(u"game.exe"_s),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void tst_LauncherWindow::starts_in_the_waiting_state()
{
    const auto window = make_window();
    QCOMPARE(window->status_label->text(), u"Waiting..."_s);
    QCOMPARE(window->metrics_label->text(), QString());
    QCOMPARE(window->percent_label->text(), u"0%"_s);
    QCOMPARE(window->progress->value(), 0);
    QVERIFY(!window->progress->isTextVisible());
    QVERIFY(!window->play_button->isEnabled());
    QCOMPARE(window->play_button->text(), u"Checking for updates..."_s);
    QVERIFY(window->repair_button->isEnabled());
    QCOMPARE(window->repair_button->text(), u"Repair"_s);
    QCOMPARE(window->play_button->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(window->repair_button->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(window->site_button->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(window->site_title->text(), u"Open Website"_s);
    QCOMPARE(window->register_subtitle->text(), u"Register now"_s);
    QCOMPARE(window->site_title->width(), 142);
    QVERIFY(window->site_title->testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(window->settings_button->toolTip(), u"Settings"_s);
    QCOMPARE(window->minimize_button->toolTip(), u"Minimize"_s);
    QCOMPARE(window->close_button->toolTip(), u"Close"_s);
}

void tst_LauncherWindow::frame_and_geometry()
{
    const auto window = make_window();
    QCOMPARE(window->size(), QSize(844, 516));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window->windowTitle(), u"Brennoch Launcher"_s);
    QCOMPARE(window->titlebar->geometry(), QRect(0, 0, 844, 30));
    QCOMPARE(window->close_button->geometry(), QRect(800, 0, 44, 30));
    QCOMPARE(window->site_button->geometry(), QRect(608, 288, 200, 56));
    QCOMPARE(window->register_button->geometry(), QRect(608, 358, 200, 56));
    QCOMPARE(window->download_panel->geometry(), QRect(34, 424, 786, 63));
    QCOMPARE(window->play_button->geometry(), QRect(580, 10, 189, 43));
    QCOMPARE(window->close_button->iconSize(), QSize(14, 14));
    QVERIFY(window->site_button->styleSheet().startsWith(
        u"QPushButton{background:rgba(29,76,88,225); border:none;"_s));
}

void tst_LauncherWindow::dragging_data()
{
    QTest::addColumn<double>("y");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("drags");
    QTest::newRow("left press at 34") << 34.0 << int(Qt::LeftButton) << true;
    QTest::newRow("left press at the far right of the strip")
        << 20.0 << int(Qt::LeftButton) << true;
    QTest::newRow("left press at 34.5") << 34.5 << int(Qt::LeftButton) << false;
    QTest::newRow("left press at 35") << 35.0 << int(Qt::LeftButton) << false;
    QTest::newRow("right press in the strip") << 10.0 << int(Qt::RightButton) << false;
    QTest::newRow("middle press in the strip") << 10.0 << int(Qt::MiddleButton) << false;
}

void tst_LauncherWindow::dragging()
{
    QFETCH(double, y);
    QFETCH(int, button);
    QFETCH(bool, drags);
    const auto window = make_window();
    window->move(100, 100);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QPoint start = window->pos();
    const auto pressed = static_cast<Qt::MouseButton>(button);
    send_mouse(window.get(), QEvent::MouseButtonPress, {700, y}, pressed, pressed);
    QCOMPARE(window->_drag_offset.has_value(), drags);
    send_mouse(window.get(), QEvent::MouseMove, {740, y + 25}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(window->pos(), drags ? start + QPoint(40, 25) : start);
}

void tst_LauncherWindow::release_ends_a_drag()
{
    const auto window = make_window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    send_mouse(window.get(), QEvent::MouseButtonPress, {50, 10}, Qt::LeftButton, Qt::LeftButton);
    // The right button goes up while the left one is still held.
    send_mouse(window.get(), QEvent::MouseButtonRelease, {50, 10}, Qt::RightButton, Qt::LeftButton);
    QVERIFY(!window->_drag_offset);
    const QPoint before = window->pos();
    send_mouse(window.get(), QEvent::MouseMove, {90, 40}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(window->pos(), before);
    // A press on a title-bar button is the button's own.
    QTest::mousePress(window->minimize_button, Qt::LeftButton);
    QVERIFY(!window->_drag_offset);
    QTest::mouseRelease(window->minimize_button, Qt::LeftButton);
}

void tst_LauncherWindow::hover_swaps_the_title_bar_icon()
{
    const auto window = make_window();
    TitlebarIconButton *button = window->close_button;
    QCOMPARE(button->icon().cacheKey(), button->normal_icon.cacheKey());
    QEnterEvent enter({5, 5}, {5, 5}, {5, 5});
    QApplication::sendEvent(button, &enter);
    QCOMPARE(button->icon().cacheKey(), button->hover_icon.cacheKey());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    QCOMPARE(button->icon().cacheKey(), button->normal_icon.cacheKey());
}

void tst_LauncherWindow::fallback_background_is_the_gradient_under_the_overlay()
{
    BackgroundWidget widget;
    widget.resize(844, 516);
    widget.background = QImage();
    const QImage painted = widget.grab().toImage();
    const double a = 38.0 / 255.0;
    auto blend = [a](QColor under) {
        return QColor(qRound(under.red() * (1 - a) + 2 * a),
                      qRound(under.green() * (1 - a) + 10 * a),
                      qRound(under.blue() * (1 - a) + 15 * a));
    };
    QVERIFY(near(painted.pixelColor(0, 0), blend(QColor(0x07, 0x14, 0x1c))));
    QVERIFY(near(painted.pixelColor(843, 515), blend(QColor(0x0c, 0x34, 0x42))));

    BackgroundWidget pictured;
    pictured.resize(844, 516);
    QImage red(10, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    pictured.background = red;
    const QImage stretched = pictured.grab().toImage();
    QVERIFY(near(stretched.pixelColor(843, 0), blend(Qt::red)));
}

void tst_LauncherWindow::closing_ends_the_event_loop_with_zero()
{
    auto window = make_window();
    window->show();
    QTimer::singleShot(0, window->close_button, &QPushButton::click);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window->isVisible());
}

void tst_LauncherWindow::play_button_states_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("colour");
    QTest::newRow("not yet run") << false << false << false << false << true << true
                                 << u"checking_updates_button"_s << false << u"#b98410"_s;
    QTest::newRow("normal run, even with the server up")
        << true << false << false << false << true << true << u"updating_button"_s << false
        << u"#b98410"_s;
    QTest::newRow("repair run") << true << true << false << false << false << false
                                << u"repairing_button"_s << false << u"#b98410"_s;
    QTest::newRow("failed, server up") << false << false << true << false << true << true
                                       << u"update_unavailable_button"_s << false << u"#6f3232"_s;
    QTest::newRow("succeeded, server unknown")
        << false << false << true << true << false << true << u"server_checking_button"_s << false
        << u"#35434a"_s;
    QTest::newRow("succeeded, server up")
        << false << false << true << true << true << true << u"play_now"_s << true << u"#43a828"_s;
    QTest::newRow("succeeded, server down") << false << false << true << true << true << false
                                            << u"maintenance"_s << false << u"#b52e2e"_s;
}

void tst_LauncherWindow::play_button_states()
{
    QFETCH(bool, running);
    QFETCH(bool, repair);
    QFETCH(bool, complete);
    QFETCH(bool, success);
    QFETCH(bool, known);
    QFETCH(bool, online);
    QFETCH(QString, key);
    QFETCH(bool, enabled);
    QFETCH(QString, colour);
    const auto window = make_window();
    window->update_running = running;
    window->repair_mode = repair;
    window->update_check_complete = complete;
    window->update_check_success = success;
    window->server_status_known = known;
    window->server_online = online;
    window->refresh_play_button();
    window->refresh_repair_button();
    QCOMPARE(window->play_button->text(), tr_en(key));
    QCOMPARE(window->play_button->isEnabled(), enabled);
    QVERIFY(window->play_button->styleSheet().startsWith(u"QPushButton{background:"_s + colour));
    // Disabled states keep their colours rather than a greyed-out look.
    QCOMPARE(window->play_button->styleSheet().contains(u":disabled{background:"_s + colour),
             !enabled);
    QCOMPARE(window->repair_button->isEnabled(), !running);
    QCOMPARE(window->repair_button->text(),
             tr_en(running && repair ? u"repairing_button" : u"repair"));
}

void tst_LauncherWindow::metrics_line_data()
{
    QTest::addColumn<double>("downloaded");
    QTest::addColumn<double>("total");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("expected"); // null: unchanged
    QTest::newRow("size known") << 12.34 << 100.0 << 1 << 2
                                << u"12.3 MB of 100.0 MB  \u2022  1.2 MB/s"_s;
    QTest::newRow("size unknown") << 0.5 << 0.0 << 1 << 2 << u"0.5 MB  \u2022  1.2 MB/s"_s;
    QTest::newRow("nothing yet, packages left")
        << 0.0 << 0.0 << 1 << 3 << u"2 package(s) remaining"_s;
    QTest::newRow("last package") << 0.0 << 0.0 << 3 << 3 << u"0 package(s) remaining"_s;
    QTest::newRow("index beyond count") << 0.0 << 0.0 << 5 << 3 << u"0 package(s) remaining"_s;
    QTest::newRow("no queue leaves the line") << 0.0 << 0.0 << 0 << 0 << QString();
}

void tst_LauncherWindow::metrics_line()
{
    QFETCH(double, downloaded);
    QFETCH(double, total);
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(QString, expected);
    const auto window = make_window();
    window->metrics_label->setText(u"before"_s);
    window->on_metrics(42, downloaded, total, 1.25, index, count);
    QCOMPARE(window->progress->value(), 42);
    QCOMPARE(window->percent_label->text(), u"42%"_s);
    QCOMPARE(window->metrics_label->text(), expected.isNull() ? u"before"_s : expected);
}

void tst_LauncherWindow::title_label_shows_both_versions()
{
    const auto window = make_window();
    window->on_versions(5, 7);
    QCOMPARE(window->window_title_label->text(),
             u"Brennoch Launcher   |   Local: 5   \u2022   Server: 7"_s);
    window->language = u"zh_CN"_s;
    window->on_versions(6, 7);
    QCOMPARE(window->window_title_label->text(),
             u"Brennoch Launcher   |   本地：6   \u2022   服务器：7"_s);
}

void tst_LauncherWindow::failure_shows_only_the_catalogue_text_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("hint");
    const QString connection = u"error_hint"_s;
    QTest::newRow("network_unavailable")
        << u"network_unavailable"_s << u"network_unavailable"_s << connection;
    QTest::newRow("manifest_unavailable")
        << u"manifest_unavailable"_s << u"manifest_unavailable"_s << connection;
    QTest::newRow("download_failed") << u"download_failed"_s << u"download_failed"_s << connection;
    QTest::newRow("package_corrupted")
        << u"package_corrupted"_s << u"package_corrupted"_s << u"package_hint"_s;
    QTest::newRow("install_failed")
        << u"install_failed"_s << u"install_failed"_s << u"install_hint"_s;
    QTest::newRow("manifest_invalid")
        << u"manifest_invalid"_s << u"manifest_invalid"_s << u"general_hint"_s;
    QTest::newRow("update_configuration_error")
        << u"update_configuration_error"_s << u"update_configuration_error"_s << u"general_hint"_s;
    QTest::newRow("unexpected_error")
        << u"unexpected_error"_s << u"unexpected_error"_s << u"general_hint"_s;
    QTest::newRow("unknown code") << u"Falha ao copiar arquivos"_s << u"unexpected_error"_s
                                  << u"general_hint"_s;
    QTest::newRow("empty code") << QString() << u"unexpected_error"_s << u"general_hint"_s;
}

void tst_LauncherWindow::failure_told_by_the_last_notice_data()
{
    QTest::addColumn<QStringList>("notices"); // "" ends one
    QTest::addColumn<QVariantMap>("params");  // the last notice's
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("hint");
    QTest::newRow("a file another program holds")
        << QStringList{u"file_in_use"_s} << QVariantMap{{u"file"_s, u"game/textures.pak"_s}}
        << u"install_failed"_s << u"file_in_use_message"_s << u"file_in_use_hint"_s;
    QTest::newRow("a wait for the game that ended")
        << QStringList{u"game_running"_s, QString()} << QVariantMap() << u"install_failed"_s
        << u"install_failed"_s << u"install_hint"_s;
    QTest::newRow("every source being updated, its package missing")
        << QStringList{u"server_updating"_s, QString(), u"server_updating"_s} << QVariantMap()
        << u"download_failed"_s << u"server_updating_message"_s << u"server_updating_hint"_s;
    QTest::newRow("every source being updated, its index not yet signed")
        << QStringList{u"server_updating"_s, QString(), u"trying_next_source"_s,
                       u"server_updating"_s}
        << QVariantMap() << u"network_unavailable"_s << u"server_updating_message"_s
        << u"server_updating_hint"_s;
    QTest::newRow("no signature that verifies")
        << QStringList{u"trying_next_source"_s, u"update_unverified"_s} << QVariantMap()
        << u"network_unavailable"_s << u"update_unverified_message"_s
        << u"update_unverified_hint"_s;
    QTest::newRow("a wait for the server that ended")
        << QStringList{u"server_updating"_s, QString()} << QVariantMap() << u"download_failed"_s
        << u"download_failed"_s << u"error_hint"_s;
    QTest::newRow("a silent server")
        << QStringList{u"waiting_for_server"_s} << QVariantMap() << u"network_unavailable"_s
        << u"network_unavailable"_s << u"error_hint"_s;
}

void tst_LauncherWindow::failure_told_by_the_last_notice()
{
    QFETCH(QStringList, notices);
    QFETCH(QVariantMap, params);
    QFETCH(QString, error);
    QFETCH(QString, shown);
    QFETCH(QString, hint);
    const auto window = make_window();
    window->language = u"zh_CN"_s;
    window->update_running = true;
    for (const QString &key : notices)
        window->on_notice(key, key == notices.last() ? params : QVariantMap());
    ModalAnswerer answer(QMessageBox::Ok);
    window->on_update_finished(false, false, error, 0);
    QVERIFY(answer.answered);
    QCOMPARE(answer.title, i18n::tr(u"zh_CN", u"update_error_title"));
    QCOMPARE(answer.text, i18n::tr(u"zh_CN", shown, params));
    QVERIFY(answer.text != shown);
    for (const QVariant &value : params)
        QVERIFY2(answer.text.contains(value.toString()), qPrintable(answer.text));
    QCOMPARE(window->metrics_label->text(), i18n::tr(u"zh_CN", hint, params));
    QCOMPARE(window->status_label->text(), i18n::tr(u"zh_CN", u"update_failed_status"));
    // The next failure is told by its own run's notices.
    window->update_running = true;
    ModalAnswerer again(QMessageBox::Ok);
    window->on_update_finished(false, false, error, 0);
    QCOMPARE(again.text, i18n::tr(u"zh_CN", error));
}

// Regression: a player whose launcher does not hold the key that signs now, its https source
// refused, was told to check the internet connection: the refused source counted as one that
// answered otherwise.
void tst_LauncherWindow::
    a_player_left_behind_by_a_rotation_is_told_the_update_could_not_be_verified()
{
    QTcpServer down;
    QVERIFY(down.listen(QHostAddress::LocalHost));
    const QString https = u"https://127.0.0.1:%1/Launcher/"_s.arg(down.serverPort());
    down.close();
    TestHttpServer http;
    QVERIFY(http.listen());
    const QByteArray manifest = "<updates><update><version>1</version><file>pack-1.zip</file>"
                                "<sha256>"
                                + QByteArray(64, '0')
                                + "</sha256><size>10</size>"
                                  "</update></updates>";
    http.serve("/Launcher/Updates.xml", manifest);
    http.serve("/Launcher/version.txt", "1");
    // The operator's new key, which this build was made before.
    const QByteArray body =
        updater::publication_body({.serial = 1,
                                   .version = 1,
                                   .updates_sha256 = updater::Sha256Digest::of(manifest),
                                   .version_sha256 = updater::Sha256Digest::of("1"),
                                   .expires = std::nullopt,
                                   .key = QByteArray(32, 'n')});
    http.serve("/Launcher/publication.txt",
               body + "signature: " + QByteArray(64, 's').toBase64() + "\n");
    const auto window = make_window({https, http.base_url()}, false, {QByteArray(32, 'o')});
    ModalAnswerer answer(QMessageBox::Ok);
    window->start_update();
    QTRY_VERIFY_WITH_TIMEOUT(answer.answered, 20000);
    QCOMPARE(answer.text, tr_en(u"update_unverified_message"));
    QTRY_VERIFY(!window->update_running);
    QCOMPARE(window->metrics_label->text(), tr_en(u"update_unverified_hint"));
    QVERIFY(!http.request_paths.contains("/Launcher/pack-1.zip"));
}

void tst_LauncherWindow::failure_shows_only_the_catalogue_text()
{
    QFETCH(QString, error);
    QFETCH(QString, shown);
    QFETCH(QString, hint);
    const auto window = make_window();
    window->language = u"pt_BR"_s;
    window->update_running = true;
    window->refresh_play_button();
    window->refresh_repair_button();
    window->auto_launch_pending = true;
    window->progress->setValue(37);
    QString play_behind_the_box;
    bool repair_behind_the_box = false;
    QString hint_behind_the_box;
    ModalAnswerer answer(QMessageBox::Ok, [&] {
        play_behind_the_box = window->play_button->text();
        repair_behind_the_box = window->repair_button->isEnabled();
        hint_behind_the_box = window->metrics_label->text();
    });
    window->on_update_finished(false, false, error, 0);
    QVERIFY(answer.answered);
    QCOMPARE(answer.icon, QMessageBox::Warning);
    QCOMPARE(answer.title, i18n::tr(u"pt_BR", u"update_error_title"));
    QCOMPARE(answer.text, i18n::tr(u"pt_BR", shown));
    QCOMPARE(answer.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(answer.parent, window.get());
    const QString unavailable = i18n::tr(u"pt_BR", u"update_unavailable_button");
    QCOMPARE(play_behind_the_box, i18n::tr(u"pt_BR", u"updating_button"));
    QVERIFY(!repair_behind_the_box);
    QCOMPARE(hint_behind_the_box, i18n::tr(u"pt_BR", hint));
    QCOMPARE(window->status_label->text(), i18n::tr(u"pt_BR", u"update_failed_status"));
    QCOMPARE(window->metrics_label->text(), i18n::tr(u"pt_BR", hint));
    QCOMPARE(window->progress->value(), 37);
    QCOMPARE(window->play_button->text(), unavailable);
    QVERIFY(window->repair_button->isEnabled());
    QVERIFY(!window->auto_launch_pending);
}

// Regression: the buttons behind a failure box showed the failure before it was read, with
// Repair already enabled.
void tst_LauncherWindow::buttons_changed_behind_the_failure_box()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>1</version><file>pack-1.zip</file></update>"
                 "<update><version>2</version><file>pack-2.zip</file><sha256>"
                     + QByteArray(64, '0') + "</sha256></update></updates>");
    server.serve("/Launcher/version.txt", "2");
    server.serve("/Launcher/pack-1.zip", make_package(u"game/one.bin"_s, "one"));
    server.serve("/Launcher/pack-2.zip", make_package(u"game/two.bin"_s, "two"));
    const auto window = make_window({server.base_url()});
    window->auto_launch = false;
    QString play_behind_the_box;
    bool repair_behind_the_box = true;
    ModalAnswerer answer(QMessageBox::Ok, [&] {
        play_behind_the_box = window->play_button->text();
        repair_behind_the_box = window->repair_button->isEnabled();
    });
    window->start_update();
    QTRY_VERIFY_WITH_TIMEOUT(answer.answered, 20000);
    QCOMPARE(answer.text, tr_en(u"package_corrupted"));
    QCOMPARE(play_behind_the_box, tr_en(u"updating_button"));
    QVERIFY(!repair_behind_the_box);
    QVERIFY(!window->update_running);
    QCOMPARE(window->play_button->text(), tr_en(u"update_unavailable_button"));
    QVERIFY(!window->play_button->isEnabled());
    QVERIFY(window->repair_button->isEnabled());
    // The first package was installed before the second failed.
    QCOMPARE(read_all(root->filePath(u"game/one.bin"_s)), QByteArray("one"));
}

void tst_LauncherWindow::success_texts_data()
{
    QTest::addColumn<bool>("repair");
    QTest::addColumn<bool>("updated");
    QTest::addColumn<bool>("auto_launch");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("pending");
    QTest::newRow("repair") << true << false << false << true << u"Repair completed successfully."_s
                            << false;
    QTest::newRow("packages installed")
        << false << true << false << true << u"Game updated to version 8."_s << false;
    QTest::newRow("nothing installed")
        << false << false << false << true << u"Your game is already up to date."_s << false;
    QTest::newRow("auto launch, server up: countdown")
        << false << false << true << true << u"Update completed. Launching the game in 10s..."_s
        << false;
    QTest::newRow("auto launch, server unknown: pending")
        << false << true << true << false << u"Game updated to version 8."_s << true;
}

void tst_LauncherWindow::success_texts()
{
    QFETCH(bool, repair);
    QFETCH(bool, updated);
    QFETCH(bool, auto_launch);
    QFETCH(bool, online);
    QFETCH(QString, status);
    QFETCH(bool, pending);
    const auto window = make_window();
    window->update_running = true;
    window->repair_mode = repair;
    window->auto_launch = auto_launch;
    window->server_status_known = online;
    window->server_online = online;
    window->on_update_finished(true, updated, QString(), 8);
    QCOMPARE(window->status_label->text(), status);
    QCOMPARE(window->metrics_label->text(), u"Completed"_s);
    QCOMPARE(window->percent_label->text(), u"100%"_s);
    QCOMPARE(window->auto_launch_pending, pending);
    QCOMPARE(window->countdown_seconds_left, status.contains(u"10s"_s) ? 10 : 0);
    QVERIFY(!window->update_running && !window->repair_mode);
    QVERIFY(!window->thread && !window->worker);
}

void tst_LauncherWindow::language_change_during_and_after_a_run()
{
    const auto window = make_window();
    window->update_running = true;
    window->on_phase(u"downloading"_s, {{u"file"_s, u"p.zip"_s}, {u"index"_s, 1}, {u"count"_s, 2}});
    window->language = u"zh_CN"_s;
    window->apply_language();
    QCOMPARE(window->status_label->text(), u"Downloading p.zip (1/2)"_s);
    QCOMPARE(window->play_button->text(), u"正在更新..."_s);
    QCOMPARE(window->site_title->text(), u"访问官网"_s);
    QCOMPARE(window->settings_button->toolTip(), u"设置"_s);
    window->update_running = false;
    window->on_update_finished(true, false, QString(), 3);
    window->apply_language();
    QCOMPARE(window->status_label->text(), u"等待中..."_s);
    window->on_phase(u"connecting_url"_s, {{u"url"_s, u"x"_s}});
    QCOMPARE(window->status_label->text(), u"正在连接更新服务器..."_s);
}

void tst_LauncherWindow::a_notice_covers_the_phase_while_it_lasts()
{
    const auto window = make_window();
    window->update_running = true;
    window->on_phase(u"connecting"_s, {});
    const QString connecting = window->status_label->text();
    window->on_notice(u"trying_next_source"_s, {});
    QCOMPARE(window->status_label->text(),
             u"The update server did not answer. Trying another address..."_s);
    window->on_notice(QString(), {});
    QCOMPARE(window->status_label->text(), connecting);
    window->on_phase(u"downloading"_s, {{u"file"_s, u"p.zip"_s}, {u"index"_s, 1}, {u"count"_s, 2}});
    window->on_notice(u"waiting_for_server"_s, {});
    QCOMPARE(window->status_label->text(), u"Waiting for the update server to answer..."_s);
    window->on_notice(QString(), {});
    QCOMPARE(window->status_label->text(), u"Downloading p.zip (1/2)"_s);
}

// The worker names a held file with "/"; the box and the hint name it as the system writes paths
// ("game\maps\world.map" on Windows).
void tst_LauncherWindow::a_held_file_is_named_as_the_system_writes_paths()
{
    const QString native = QDir::toNativeSeparators(u"game/maps/world.map"_s);
    const auto window = make_window();
    window->update_running = true;
    window->on_notice(u"file_in_use"_s, {{u"file"_s, u"game/maps/world.map"_s}});
    QCOMPARE(window->status_label->text(), tr_en(u"file_in_use", {{u"file"_s, native}}));
    ModalAnswerer answer(QMessageBox::Ok);
    window->on_update_finished(false, false, u"install_failed"_s, 0);
    QVERIFY(answer.answered);
    QCOMPARE(answer.text, tr_en(u"file_in_use_message", {{u"file"_s, native}}));
    QCOMPARE(window->metrics_label->text(), tr_en(u"file_in_use_hint", {{u"file"_s, native}}));
}

// A line too long for the panel is shortened on screen only: hovering it shows it whole, and a
// screen reader reads it whole; a line that fits needs no tooltip.
void tst_LauncherWindow::a_shortened_line_reads_whole_on_hover_and_to_a_screen_reader()
{
    const auto window = make_window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QString hint = tr_en(u"file_in_use_hint", {{u"file"_s, u"game/maps/world.map"_s}});
    window->metrics_label->setText(hint);
    QVERIFY2(window->metrics_label->shown_text() != hint, "the hint fits: nothing to check");
    QAccessibleInterface *line = QAccessible::queryAccessibleInterface(window->metrics_label);
    QVERIFY(line);
    QCOMPARE(line->text(QAccessible::Name), hint);
    const QPoint inside(5, 5);
    QHelpEvent hover(QEvent::ToolTip, inside, window->metrics_label->mapToGlobal(inside));
    QApplication::sendEvent(window->metrics_label, &hover);
    QTRY_COMPARE(QToolTip::text(), hint);
    window->metrics_label->setText(tr_en(u"done"));
    QApplication::sendEvent(window->metrics_label, &hover);
    QTRY_VERIFY(!QToolTip::isVisible());
}

void tst_LauncherWindow::start_update_while_running_changes_nothing()
{
    const auto window = make_window();
    mark_update_succeeded(*window, true);
    window->start_launch_countdown();
    window->update_running = true;
    window->status_label->setText(u"mine"_s);
    window->start_update(true);
    QCOMPARE(window->status_label->text(), u"mine"_s);
    QCOMPARE(window->countdown_seconds_left, 10);
    QVERIFY(!window->thread);
    QVERIFY(!window->repair_mode);
}

// An install that keeps its file list is repaired by checking its files: the question says so.
void tst_LauncherWindow::repair_question_says_the_files_are_checked()
{
    const auto window = make_window();
    QVERIFY(write_all(
        QString::fromStdU16String(
            updater::InstallRecords(window->local_version_path).installed_list_file.u16string()),
        updater::installed_list_text({1, {}})));
    ModalAnswerer question(QMessageBox::No);
    window->start_repair();
    QVERIFY(question.answered);
    QCOMPARE(question.text,
             u"Every game file will be checked, and whatever is missing or damaged will be "
             "downloaded again. Do you want to continue?"_s);
    QVERIFY(!window->update_running);
}

void tst_LauncherWindow::repair_question_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("starts");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
    QTest::newRow("closed") << int(QMessageBox::NoButton) << false;
}

void tst_LauncherWindow::repair_question()
{
    QFETCH(int, answer);
    QFETCH(bool, starts);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const auto window = make_window({u"http://127.0.0.1:%1/Launcher/"_s.arg(closed.serverPort())});
    closed.close();
    ModalAnswerer question(static_cast<QMessageBox::StandardButton>(answer));
    window->start_repair();
    QVERIFY(question.answered);
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.title, u"Repair files"_s);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.default_button, QMessageBox::No);
    QCOMPARE(window->update_running, starts);
    // Without a stored file list the repair reinstalls every package, and says so.
    QCOMPARE(question.text, tr_en(u"repair_confirm_message"));
    if (!starts) {
        QCOMPARE(window->status_label->text(), u"Waiting..."_s);
        return;
    }
    QVERIFY(window->repair_mode);
    QCOMPARE(window->status_label->text().isEmpty(), false);
    QCOMPARE(window->metrics_label->text(), u"Preparing a full repair..."_s);
    QCOMPARE(window->repair_button->text(), u"Repairing..."_s);
    QVERIFY(!window->repair_button->isEnabled());
    // The unreachable source ends the repair with a warning.
    ModalAnswerer warning;
    QTRY_VERIFY_WITH_TIMEOUT(warning.answered, 20000);
    QCOMPARE(warning.text, tr_en(u"network_unavailable"));
    QTRY_VERIFY(!window->update_running);
}

void tst_LauncherWindow::yes_after_a_run_started_starts_nothing()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const auto window = make_window({u"http://127.0.0.1:%1/Launcher/"_s.arg(closed.serverPort())});
    closed.close();
    // The start-up run begins while the question is still open.
    ModalAnswerer question(QMessageBox::Yes, [&] { window->start_update(); });
    window->start_repair();
    QVERIFY(question.answered);
    QVERIFY(window->update_running);
    QVERIFY(!window->repair_mode);
    QCOMPARE(window->status_label->text(), u"Checking for updates..."_s);
    ModalAnswerer warning;
    QTRY_VERIFY_WITH_TIMEOUT(warning.answered, 20000);
    QTRY_VERIFY(!window->update_running);
}

void tst_LauncherWindow::real_update_shows_its_texts_in_order()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>6</version><file>pack-6.zip</file></update></updates>");
    server.serve("/Launcher/version.txt", "6");
    server.serve("/Launcher/pack-6.zip", make_package(u"game/data.bin"_s, QByteArray(300000, 'd')));
    // The version file is a pipe: the run waits on it until the test below is listening, since
    // its first phases come before any request the server could hold back.
    const QString version_file = root->filePath(u"game/update.ini"_s);
    QVERIFY(QDir().mkpath(root->filePath(u"game"_s)));
    QVERIFY(::mkfifo(qPrintable(version_file), 0600) == 0);
    const auto window = make_window({server.base_url()});
    window->language = u"pt_BR"_s;
    window->start_update();
    QVERIFY(window->update_running);
    QCOMPARE(window->status_label->text(), u"Verificando atualizações..."_s);
    QCOMPARE(window->metrics_label->text(), u"Preparando a atualização..."_s);
    QCOMPARE(window->play_button->text(), u"Atualizando..."_s);
    QStringList statuses;
    // Connected after the window's own slots, so each sees the text the window has just set.
    connect(window->worker, &updater::UpdaterWorker::phase, this,
            [&] { statuses.append(window->status_label->text()); });
    QFile feed(version_file);
    QVERIFY(feed.open(QIODevice::WriteOnly));
    QVERIFY(feed.write("[update]\nversion=5\n") > 0);
    feed.close();
    QSignalSpy finished(window->worker, &updater::UpdaterWorker::finished);
    QVERIFY(finished.wait(20000));
    QTRY_VERIFY(!window->update_running);
    QCOMPARE(statuses,
             (QStringList{u"Conectando ao servidor de atualização..."_s,
                          u"Conectando ao servidor de atualização..."_s,
                          u"Baixando pack-6.zip (1/1)"_s, u"Extraindo pack-6.zip..."_s,
                          u"Instalando versão 6..."_s, u"Jogo atualizado para a versão 6."_s}));
    QCOMPARE(window->status_label->text(), u"Jogo atualizado para a versão 6."_s);
    QCOMPARE(window->metrics_label->text(), u"Concluído"_s);
    QCOMPARE(window->percent_label->text(), u"100%"_s);
    QCOMPARE(window->window_title_label->text(),
             u"Brennoch Launcher   |   Local: 6   \u2022   Servidor: 6"_s);
    QCOMPARE(window->play_button->text(), u"Verificando..."_s);
    QTRY_VERIFY(!window->thread);
    QCOMPARE(read_all(root->filePath(u"game/data.bin"_s)).size(), 300000);
}

void tst_LauncherWindow::runs_keep_the_last_run_record_only_when_built_for_it_data()
{
    QTest::addColumn<bool>("last_run_file");
    QTest::newRow("built with the record") << true;
    QTest::newRow("built without it, as by default") << false;
}

// The window hands its build's choice to every run it starts.
void tst_LauncherWindow::runs_keep_the_last_run_record_only_when_built_for_it()
{
    QFETCH(bool, last_run_file);
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>6</version><file>pack-6.zip</file></update></updates>");
    server.serve("/Launcher/version.txt", "6");
    QVERIFY(write_all(root->filePath(u"game/update.ini"_s), "[update]\nversion=6\n"));
    const auto window = make_window({server.base_url()}, last_run_file);
    window->start_update();
    QSignalSpy finished(window->worker, &updater::UpdaterWorker::finished);
    QVERIFY(finished.wait(20000));
    QTRY_VERIFY(!window->thread);
    QVERIFY(finished.first().at(0).toBool());
    const QString record = root->filePath(u"game/last-update.txt"_s);
    QCOMPARE(QFile::exists(record), last_run_file);
    if (last_run_file)
        QVERIFY(read_all(record).startsWith("update run: version 6, latest 6, up to date;"));
}

// Regression: a window closed mid-download must neither wait for the package nor abort with a
// thread still running.
void tst_LauncherWindow::closing_during_a_download_ends_promptly()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>1</version><file>big.zip</file></update></updates>");
    server.serve("/Launcher/version.txt", "1");
    TestHttpServer::Response drip;
    drip.kind = TestHttpServer::Kind::Drip;
    drip.drip_ms = 200;
    drip.body = QByteArray(100000, 'z'); // more than five hours at this pace
    server.route("/Launcher/big.zip", drip);
    auto window = make_window({server.base_url()});
    window->start_update();
    QPointer<QThread> thread = window->thread;
    QTRY_VERIFY_WITH_TIMEOUT(window->status_label->text().startsWith(u"Downloading big.zip"_s),
                             20000);
    window.reset();
    QVERIFY(!thread);
}

// The run waits for the player's game, saying so in the status line with the play button busy,
// and stays as stoppable as a download.
void tst_LauncherWindow::closing_while_the_update_waits_for_the_game_ends_promptly()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>6</version><file>pack-6.zip</file></update></updates>");
    server.serve("/Launcher/version.txt", "6");
    server.serve("/Launcher/pack-6.zip", make_package(u"game/data.bin"_s, "new"));
    updater::write_local_version(fs::to_path(root->filePath(u"game/update.ini"_s)), 5);
    StandInGame game(QStringLiteral(FAKE_GAME), root->filePath(u"game.exe"_s));
    QVERIFY(game.started());
    auto window = make_window({server.base_url()});
    window->start_update();
    QPointer<QThread> thread = window->thread;
    QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(),
                              u"Brennoch is running. Close the game to update it."_s, 20000);
    QCOMPARE(window->play_button->text(), u"Updating..."_s);
    QVERIFY(!window->play_button->isEnabled());
    QVERIFY(!server.request_paths.contains("/Launcher/pack-6.zip"));
    window.reset();
    QVERIFY(!thread);
    QVERIFY(!QFileInfo::exists(root->filePath(u"game/data.bin"_s)));
}

// Regression: a run's thread is forgotten when its result has been handled, a moment before it
// has finished; a window destroyed then must still wait for it, not abort.
void tst_LauncherWindow::window_destroyed_just_after_a_run_ends()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>1</version><file>p.zip</file></update></updates>");
    server.serve("/Launcher/version.txt", "1");
    updater::write_local_version(fs::to_path(root->filePath(u"game/update.ini"_s)), 1);
    LauncherWindow *window = make_window({server.base_url()}).release();
    window->start_update();
    QPointer<QThread> thread = window->thread;
    bool destroyed = false;
    // Queued after the window's own slots for the same signal.
    connect(window->worker, &updater::UpdaterWorker::finished, this, [&] {
        QVERIFY(!window->thread);
        delete window;
        destroyed = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(destroyed, 20000);
    QVERIFY(!thread);
}

void tst_LauncherWindow::taskbar_follows_a_run_data()
{
    QTest::addColumn<bool>("package_broken");
    QTest::addColumn<QStringList>("ending");
    QTest::newRow("installed: no bar when done") << false << QStringList{u"clear"_s};
    QTest::newRow("failed: the failure, no bar once the box is closed")
        << true << QStringList{u"failure"_s, u"clear"_s};
}

void tst_LauncherWindow::taskbar_follows_a_run()
{
    QFETCH(bool, package_broken);
    QFETCH(QStringList, ending);
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serve("/Launcher/Updates.xml",
                 "<updates><update><version>2</version><file>pack-2.zip</file></update></updates>");
    server.serve("/Launcher/version.txt", "2");
    server.serve("/Launcher/pack-2.zip",
                 package_broken ? QByteArray(200000, 'x')
                                : make_package(u"game/data.bin"_s, QByteArray(200000, 'd')));
    QStringList calls; // outlives the window that writes to it
    const auto window = make_window({server.base_url()});
    window->auto_launch = false;
    window->taskbar = std::make_unique<RecordingTaskbar>(calls);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    ModalAnswerer answer(QMessageBox::Ok);
    window->start_update();
    QTRY_VERIFY_WITH_TIMEOUT(!window->update_running, 20000);
    QCOMPARE(answer.answered, package_broken);
    QVERIFY2(calls.size() > ending.size(), qPrintable(calls.join(u", ")));
    QCOMPARE(calls.first(), u"progress 0"_s);
    // The run's progress as the panel's bar showed it, never going back, then how it ended.
    const QStringList during = calls.mid(0, calls.size() - ending.size());
    int last = 0;
    for (const QString &call : during) {
        QVERIFY2(call.startsWith(u"progress "_s), qPrintable(calls.join(u", ")));
        const int percent = call.mid(9).toInt();
        QVERIFY2(percent >= last && percent <= 100, qPrintable(calls.join(u", ")));
        last = percent;
    }
    QVERIFY2(package_broken || last > 0, qPrintable(calls.join(u", ")));
    QCOMPARE(calls.mid(during.size()), ending);
}

void tst_LauncherWindow::attention_when_a_run_ends_out_of_sight_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("asked");
    QTest::newRow("in front, installed") << u"in front"_s << true << false;
    QTest::newRow("in front, failed") << u"in front"_s << false << false;
    QTest::newRow("minimised, installed") << u"minimised"_s << true << true;
    QTest::newRow("minimised, failed") << u"minimised"_s << false << true;
    QTest::newRow("behind another window, installed") << u"behind"_s << true << true;
}

void tst_LauncherWindow::attention_when_a_run_ends_out_of_sight()
{
    QFETCH(QString, where);
    QFETCH(bool, success);
    QFETCH(bool, asked);
    QStringList calls; // outlives the window that writes to it
    const auto window = make_window();
    window->auto_launch = false;
    window->taskbar = std::make_unique<RecordingTaskbar>(calls);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QWidget other;
    if (where == u"minimised") {
        window->showMinimized();
        QTRY_VERIFY(window->isMinimized());
    } else if (where == u"behind") {
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!window->isActiveWindow());
    }
    window->update_running = true;
    ModalAnswerer answer(QMessageBox::Ok);
    window->on_update_finished(success, success, success ? QString() : u"download_failed"_s, 3);
    QCOMPARE(answer.answered, !success);
    QCOMPARE(calls.contains(u"attention"_s), asked);
}

void tst_LauncherWindow::preview_keeps_the_start_up_work_from_running_data()
{
    QTest::addColumn<QByteArray>("preview");
    QTest::addColumn<bool>("runs");
    QTest::newRow("unset") << QByteArray() << true;
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("any value") << QByteArray("0") << false;
}

void tst_LauncherWindow::preview_keeps_the_start_up_work_from_running()
{
    QFETCH(QByteArray, preview);
    QFETCH(bool, runs);
    if (preview.isNull())
        qunsetenv("LAUNCHER_PREVIEW");
    else
        qputenv("LAUNCHER_PREVIEW", preview);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const auto window = make_window({u"http://127.0.0.1:%1/Launcher/"_s.arg(closed.serverPort())});
    closed.close();
    QVERIFY(window->server_timer->isActive());
    QCOMPARE(window->server_timer->interval(), 10000);
    ModalAnswerer failure;
    // Both one-shot calls are due within 350 ms.
    QTest::qWait(600);
    QCOMPARE(window->server_status_known || window->server_thread != nullptr, runs);
    QCOMPARE(window->update_running || window->update_check_complete, runs);
    if (runs) {
        QTRY_VERIFY_WITH_TIMEOUT(failure.answered, 20000);
        QTRY_VERIFY(window->server_status_known);
        QVERIFY(window->server_online);
    } else {
        QCOMPARE(window->play_button->text(), u"Checking for updates..."_s);
    }
}

void tst_LauncherWindow::probe_in_flight_starts_no_second()
{
    const auto window = make_window();
    window->check_server_status();
    QPointer<QThread> first = window->server_thread;
    QVERIFY(first);
    window->check_server_status();
    QCOMPARE(window->server_thread.data(), first.data());
    QTRY_VERIFY(!window->server_thread);
    QVERIFY(!first);
    QVERIFY(window->server_status_known);
}

void tst_LauncherWindow::pending_launch_waits_for_the_next_probe_data()
{
    QTest::addColumn<bool>("first_online");
    QTest::addColumn<int>("seconds");
    QTest::newRow("online answer starts the countdown") << true << 10;
    QTest::newRow("offline answer drops the launch") << false << 0;
}

void tst_LauncherWindow::pending_launch_waits_for_the_next_probe()
{
    QFETCH(bool, first_online);
    QFETCH(int, seconds);
    const auto window = make_window();
    window->update_running = true;
    window->on_update_finished(true, true, QString(), 4);
    QVERIFY(window->auto_launch_pending);
    window->on_server_status(first_online, QString());
    QCOMPARE(window->countdown_seconds_left, seconds);
    QVERIFY(!window->auto_launch_pending);
    // A later online answer only turns the button to "play_now".
    window->_cancel_countdown();
    window->on_server_status(true, QString());
    QCOMPARE(window->countdown_seconds_left, 0);
    QCOMPARE(window->play_button->text(), u"Play Now"_s);
}

void tst_LauncherWindow::countdown_counts_down_and_launches()
{
    install_fake_game();
    const auto window = make_window();
    mark_update_succeeded(*window, true);
    window->start_launch_countdown();
    QCOMPARE(window->status_label->text(), u"Update completed. Launching the game in 10s..."_s);
    QVERIFY(window->countdown_timer);
    QCOMPARE(window->countdown_timer->interval(), 1000);
    // An offline probe or a language change does not end the countdown.
    window->on_server_status(false, QString());
    window->apply_language();
    QCOMPARE(window->countdown_seconds_left, 10);
    for (int left = 9; left >= 1; --left) {
        window->_countdown_tick();
        QCOMPARE(window->status_label->text(), tr_en(u"opening_in", {{u"seconds"_s, left}}));
    }
    window->_countdown_tick();
    QCOMPARE(window->countdown_seconds_left, 0);
    QVERIFY(!window->countdown_timer);
    QTRY_VERIFY(QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
    // The window stays without closing after launch, the count 1 still showing.
    QCOMPARE(window->status_label->text(), tr_en(u"opening_in", {{u"seconds"_s, 1}}));
}

void tst_LauncherWindow::click_during_countdown_launches_at_once()
{
    install_fake_game();
    const auto window = make_window();
    mark_update_succeeded(*window, true);
    window->start_launch_countdown();
    QVERIFY(window->play_button->isEnabled());
    window->play_button->click();
    QCOMPARE(window->countdown_seconds_left, 0);
    QTRY_VERIFY(QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
}

void tst_LauncherWindow::server_down_at_the_end_of_the_countdown()
{
    install_fake_game();
    QTcpServer going_down;
    QVERIFY(going_down.listen(QHostAddress::LocalHost));
    WindowEnvironment environment;
    environment.root = fs::to_path(root->path());
    environment.update_base_urls = QStringList{u"http://127.0.0.1:9/Launcher/"_s};
    environment.server_ip = u"127.0.0.1"_s;
    environment.server_port = going_down.serverPort();
    environment.close_after_launch = false;
    LauncherWindow window(environment);
    mark_update_succeeded(window, true);
    window.start_launch_countdown();
    going_down.close();
    for (int i = 0; i < 9; ++i)
        window._countdown_tick();
    ModalAnswerer box;
    window._countdown_tick();
    QVERIFY(box.answered);
    QCOMPARE(box.text, tr_en(u"server_maintenance_message"));
    QCOMPARE(window.play_button->text(), u"Maintenance"_s);
    QCOMPARE(window.countdown_seconds_left, 0);
    QVERIFY(!QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
}

void tst_LauncherWindow::a_running_game_is_not_started_again_data()
{
    QTest::addColumn<bool>("by_countdown");
    QTest::newRow("the play button") << false;
    QTest::newRow("the end of the countdown, the game started meanwhile") << true;
}

// The player started the game already: neither Play nor the countdown starts a second copy, and
// Play says why.
void tst_LauncherWindow::a_running_game_is_not_started_again()
{
    QFETCH(bool, by_countdown);
    install_fake_game();
    const std::filesystem::path game_file = fs::to_path(root->filePath(u"game.exe"_s));
    const auto window = make_window();
    mark_update_succeeded(*window, true);
    if (by_countdown)
        window->start_launch_countdown();
    StandInGame game(QStringLiteral(FAKE_GAME), root->filePath(u"game.exe"_s));
    QVERIFY(game.started());
    ModalAnswerer box;
    if (by_countdown) {
        for (int tick = 0; tick < 10; ++tick)
            window->_countdown_tick();
    } else {
        QVERIFY(window->play_button->isEnabled());
        window->play_button->click();
    }
    QVERIFY(box.answered);
    QCOMPARE(int(box.icon), int(QMessageBox::Warning));
    QCOMPARE(box.text, u"Brennoch is already running."_s);
    // A copy started by the launcher would be running by the time the start returned.
    QCOMPARE(running_program::running_copies(game_file), (std::vector<long long>{game.id()}));
    QCOMPARE(window->countdown_seconds_left, 0);
    QVERIFY(window->play_button->isEnabled());
    QCOMPARE(window->play_button->text(), u"Play Now"_s);
}

void tst_LauncherWindow::no_countdown_while_the_game_runs()
{
    install_fake_game();
    StandInGame game(QStringLiteral(FAKE_GAME), root->filePath(u"game.exe"_s));
    QVERIFY(game.started());
    const auto window = make_window();
    window->auto_launch = true;
    window->server_status_known = true;
    window->server_online = true;
    window->update_running = true;
    window->on_update_finished(true, false, QString(), 7);
    QVERIFY(!window->countdown_timer);
    QCOMPARE(window->countdown_seconds_left, 0);
    QCOMPARE(window->status_label->text(), tr_en(u"up_to_date"));
    QCOMPARE(window->play_button->text(), u"Play Now"_s);
    // Once the game is closed, the next successful run counts down again.
    game.stop();
    window->update_running = true;
    window->on_update_finished(true, false, QString(), 7);
    QCOMPARE(window->countdown_seconds_left, 10);
    window->_cancel_countdown();
}

void tst_LauncherWindow::a_started_game_lets_go_of_the_single_instance_guard_data()
{
    QTest::addColumn<bool>("game_installed");
    QTest::addColumn<bool>("close_after_launch");
    QTest::addColumn<QByteArray>("next_start");
    QTest::newRow("the game started, the launcher ends: let go before it has ended")
        << true << true << QByteArray("acquired");
    QTest::newRow("the game missing: kept") << false << true << QByteArray("refused");
    QTest::newRow("the game started, the launcher stays open: kept")
        << true << false << QByteArray("refused");
}

// Regression: a start just after the countdown had started the game, while the first launcher
// still wound down, was told that a launcher was open, with no launcher left to see.
void tst_LauncherWindow::a_started_game_lets_go_of_the_single_instance_guard()
{
    QFETCH(bool, game_installed);
    QFETCH(bool, close_after_launch);
    QFETCH(QByteArray, next_start);
    QTemporaryDir temporary;
    QVERIFY2(temporary.isValid(), qPrintable(temporary.errorString()));
    const QByteArray temporary_before = qgetenv("TMPDIR");
    qputenv("TMPDIR", temporary.path().toUtf8());
    const auto restore = qScopeGuard([&] {
        if (temporary_before.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", temporary_before);
    });
    SingleInstanceGuard guard(u"Local\\Kestrovar_GameLauncher"_s);
    QVERIFY(guard.acquired);
    if (game_installed)
        install_fake_game();
    WindowEnvironment environment;
    environment.root = fs::to_path(root->path());
    environment.update_base_urls = QStringList{u"http://127.0.0.1:9/Launcher/"_s};
    environment.server_ip = u"127.0.0.1"_s;
    environment.server_port = game_server.serverPort();
    environment.close_after_launch = close_after_launch;
    LauncherWindow window(environment);
    window.instance_guard = &guard;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    mark_update_succeeded(window, true);
    ModalAnswerer box;
    if (game_installed && close_after_launch) {
        QTimer::singleShot(0, &window, &LauncherWindow::launch_game);
        QCOMPARE(QApplication::exec(), 0);
    } else {
        window.launch_game();
    }
    QCOMPARE(box.answered, !game_installed);
    if (game_installed)
        QTRY_VERIFY(QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
    QCOMPARE(window.isVisible(), !close_after_launch || !game_installed);

    // The window and its threads are all still there: another launcher starting now.
    QProcess next;
    QProcessEnvironment holder_environment = QProcessEnvironment::systemEnvironment();
    holder_environment.insert(u"TMPDIR"_s, temporary.path());
    next.setProcessEnvironment(holder_environment);
    next.start(QStringLiteral(GUARD_HOLDER), {});
    QVERIFY(next.waitForStarted() && next.waitForReadyRead(10000));
    QCOMPARE(next.readLine().trimmed(), next_start);
    next.write("\n");
    next.closeWriteChannel();
    QVERIFY(next.waitForFinished(10000));
}

void tst_LauncherWindow::launch_refusals_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("icon");
    QTest::newRow("update not verified")
        << u"unverified"_s << u"update_not_verified_message"_s << int(QMessageBox::Warning);
    QTest::newRow("server down, game missing: the server decides")
        << u"server down"_s << u"server_maintenance_message"_s << int(QMessageBox::Warning);
    QTest::newRow("game missing") << u"missing"_s << u"missing_game"_s << int(QMessageBox::Warning);
    QTest::newRow("game path is a directory")
        << u"directory"_s << u"missing_game"_s << int(QMessageBox::Warning);
    QTest::newRow("game cannot start")
        << u"not executable"_s << u"launch_error"_s << int(QMessageBox::Critical);
}

void tst_LauncherWindow::launch_refusals()
{
    QFETCH(QString, situation);
    QFETCH(QString, key);
    QFETCH(int, icon);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closed_port = closed.serverPort();
    closed.close();
    const auto window = make_window();
    if (situation != u"unverified")
        mark_update_succeeded(*window, true);
    if (situation == u"server down")
        window->server_port = closed_port;
    if (situation == u"directory")
        QVERIFY(QDir().mkpath(root->filePath(u"game.exe"_s)));
    if (situation == u"not executable")
        QVERIFY(write_all(root->filePath(u"game.exe"_s), "not a program"));
    ModalAnswerer box;
    window->launch_game();
    QVERIFY(box.answered);
    QCOMPARE(box.title, u"Brennoch Launcher"_s);
    QCOMPARE(int(box.icon), icon);
    if (key == u"launch_error")
        QVERIFY2(box.text.startsWith(u"Could not launch game.exe:\n"_s) && box.text.size() > 27,
                 qPrintable(box.text));
    else
        QCOMPARE(box.text, tr_en(key));
}

void tst_LauncherWindow::launch_starts_the_game_and_quits()
{
    install_fake_game();
    // A descriptor without close-on-exec, which the game must not inherit.
    const int leaky = ::open("/dev/null", O_RDONLY);
    QVERIFY(leaky > 2);
    WindowEnvironment environment;
    environment.root = fs::to_path(root->path());
    environment.update_base_urls = QStringList{u"http://127.0.0.1:9/Launcher/"_s};
    environment.server_ip = u"127.0.0.1"_s;
    environment.server_port = game_server.serverPort();
    environment.close_after_launch = true;
    LauncherWindow window(environment);
    window.show();
    mark_update_succeeded(window, true);
    const QString elsewhere = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QDir::tempPath()));
    QTimer::singleShot(0, &window, &LauncherWindow::launch_game);
    const int code = QApplication::exec();
    QDir::setCurrent(elsewhere);
    ::close(leaky);
    QCOMPARE(code, 0);
    QTRY_VERIFY(QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
    const QByteArray record = read_all(root->filePath(u"launch_record.txt"_s));
    QCOMPARE(record, "arguments: [" + launcher_config::GAME_LAUNCH_ARGUMENT.toUtf8() + "]\ncwd: "
                         + QFileInfo(root->path()).canonicalFilePath().toUtf8() + "\nfds: 0 1 2\n");
}

void tst_LauncherWindow::dialog_lists_languages_and_keeps_its_texts()
{
    const auto window = make_window();
    SettingsDialog unknown(window.get(), u"fr"_s, false);
    QCOMPARE(unknown.language_combo->currentData().toString(), u"pt_BR"_s);
    QVERIFY(!unknown.auto_checkbox->isChecked());

    SettingsDialog dialog(window.get(), u"en"_s, true);
    QCOMPARE(dialog.language_combo->count(), 3);
    QCOMPARE(dialog.language_combo->itemText(2), u"中文（简体）"_s);
    QCOMPARE(dialog.language_combo->itemData(1).toString(), u"en"_s);
    QCOMPARE(dialog.size(), QSize(500, 250));
    QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    dialog.language_combo->setCurrentIndex(2);
    QCOMPARE(dialog.title->text(), u"Settings"_s);
    QCOMPARE(dialog.save_button->text(), u"Save"_s);
    QCOMPARE(dialog.cancel_button->objectName(), u"cancelButton"_s);
}

namespace {

// Answers the next settings dialog after letting `change` set its widgets.
template <typename Change> void answer_settings_dialog(Change change, bool save)
{
    auto *timer = new QTimer;
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [timer, change, save] {
        auto *dialog = qobject_cast<SettingsDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        change(*dialog);
        (save ? dialog->save_button : dialog->cancel_button)->click();
    });
    timer->start();
}

} // namespace

void tst_LauncherWindow::dialog_cancel_changes_nothing()
{
    const auto window = make_window();
    const QByteArray before = read_all(fs::to_qstring(settings_store::settings_path()));
    answer_settings_dialog([](SettingsDialog &d) { d.language_combo->setCurrentIndex(2); }, false);
    window->open_settings();
    QCOMPARE(window->language, u"en"_s);
    QCOMPARE(read_all(fs::to_qstring(settings_store::settings_path())), before);
}

void tst_LauncherWindow::dialog_save_writes_and_retexts()
{
    const auto window = make_window();
    window->status_label->setText(u"result of the last run"_s);
    answer_settings_dialog(
        [](SettingsDialog &d) {
            d.language_combo->setCurrentIndex(0);
            d.auto_checkbox->setChecked(false);
        },
        true);
    window->open_settings();
    QCOMPARE(window->language, u"pt_BR"_s);
    QVERIFY(!window->auto_launch);
    QCOMPARE(window->status_label->text(), u"Aguardando..."_s);
    QCOMPARE(window->site_title->text(), u"Acessar Site"_s);
    const settings_store::Settings saved = settings_store::load_settings();
    QCOMPARE(saved.language, u"pt_BR"_s);
    QVERIFY(!saved.auto_launch);
}

void tst_LauncherWindow::dialog_save_with_auto_launch_off_stops_the_countdown()
{
    const auto window = make_window();
    mark_update_succeeded(*window, true);
    window->start_launch_countdown();
    answer_settings_dialog([](SettingsDialog &d) { d.auto_checkbox->setChecked(false); }, true);
    window->open_settings();
    QCOMPARE(window->countdown_seconds_left, 0);
    QVERIFY(!window->countdown_timer);
    QCOMPARE(window->status_label->text(), u"Waiting..."_s);
}

void tst_LauncherWindow::dialog_save_failure_is_reported()
{
    const auto window = make_window();
    // A directory where the temporary file must go makes the save fail.
    QVERIFY(QDir().mkpath(profile->filePath(u"Documents/Kestrovar/Launcher/settings.tmp"_s)));
    answer_settings_dialog([](SettingsDialog &d) { d.language_combo->setCurrentIndex(2); }, true);
    ModalAnswerer box;
    window->open_settings();
    QVERIFY(box.answered);
    QCOMPARE(box.text, i18n::tr(u"zh_CN", u"settings_save_failed"));
    QCOMPARE(box.button_texts.value(QMessageBox::Ok), qt_text(u"zh_CN"_s, "OK"));
    QCOMPARE(window->language, u"zh_CN"_s);
    QCOMPARE(window->play_button->text(), u"正在检查更新..."_s);
    QCOMPARE(settings_store::load_settings().language, u"en"_s);
}

namespace {

// Every text a widget of `window` shows or gives a screen reader, by widget and kind, but for
// those left to the next signal that sets them: the metrics line, the title's version texts and,
// when `status_line_too` is false, the status line (with the disabled Play's description, which
// repeats it).
QMap<QString, QString> texts_of(LauncherWindow &window, bool status_line_too)
{
    QMap<QString, QString> texts;
    QList<QWidget *> widgets = window.findChildren<QWidget *>();
    widgets.prepend(&window);
    for (QWidget *widget : widgets) {
        if (widget == window.metrics_label || widget == window.window_title_label
            || (!status_line_too && widget == window.status_label))
            continue;
        const QString name = QString::fromLatin1(widget->metaObject()->className()) + u'@'
                             + QString::number(quintptr(widget), 16) + u' ';
        const auto add = [&](const char *kind, const QString &text) {
            if (!text.isEmpty())
                texts.insert(name + QLatin1String(kind), text);
        };
        if (const auto *label = qobject_cast<QLabel *>(widget))
            add("text", label->text());
        if (const auto *button = qobject_cast<QAbstractButton *>(widget))
            add("text", button->text());
        add("tooltip", widget->toolTip());
        if (QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget)) {
            add("accessible name", accessible->text(QAccessible::Name));
            if (status_line_too || widget != window.play_button)
                add("accessible description", accessible->text(QAccessible::Description));
        }
    }
    return texts;
}

bool has_han(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.script() == QChar::Script_Han; });
}

} // namespace

void tst_LauncherWindow::every_text_follows_a_language_change_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    for (const char *state :
         {"before any run", "after a run", "after a failed run", "during a run, a notice shown",
          "during a run", "counting down", "ready to play"})
        QTest::newRow(state) << QString::fromLatin1(state) << u"en"_s << u"zh_CN"_s;
    QTest::newRow("during a run, a notice shown, back from Chinese")
        << u"during a run, a notice shown"_s << u"zh_CN"_s << u"pt_BR"_s;
    QTest::newRow("after a failed run, back from Chinese")
        << u"after a failed run"_s << u"zh_CN"_s << u"en"_s;
}

// Regression: a notice on the status line kept the language it was shown in until the next one.
// Once the settings dialog closes, every text of the window speaks the new language but the three
// that take it with the next signal that sets them.
void tst_LauncherWindow::every_text_follows_a_language_change()
{
    QFETCH(QString, state);
    QFETCH(QString, from);
    QFETCH(QString, to);
    settings_store::save_settings({from, true});
    const auto window = make_window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    if (state == u"after a run" || state == u"after a failed run") {
        window->auto_launch = false;
        window->update_running = true;
        if (state == u"after a failed run")
            window->on_notice(u"file_in_use"_s, {{u"file"_s, u"game/maps/world.map"_s}});
        ModalAnswerer box;
        window->on_update_finished(state == u"after a run", false, u"install_failed"_s, 3);
    } else if (state.startsWith(u"during a run")) {
        window->update_running = true;
        window->refresh_play_button();
        window->refresh_repair_button();
        window->on_phase(u"downloading"_s,
                         {{u"file"_s, u"pack-2.zip"_s}, {u"index"_s, 1}, {u"count"_s, 2}});
        if (state.endsWith(u"a notice shown"))
            window->on_notice(u"game_running"_s, {{u"game"_s, launcher_config::GAME_NAME}});
    } else if (state == u"counting down") {
        mark_update_succeeded(*window, true);
        window->start_launch_countdown();
    } else if (state == u"ready to play") {
        mark_update_succeeded(*window, true);
    }
    // The status line of a run's phase or of the countdown waits for the next phase or tick.
    const bool status_line_follows = state != u"during a run" && state != u"counting down";
    const QMap<QString, QString> before = texts_of(*window, status_line_follows);
    answer_settings_dialog(
        [to](SettingsDialog &d) {
            d.language_combo->setCurrentIndex(d.language_combo->findData(to));
        },
        true);
    window->open_settings();
    QCOMPARE(window->language, to);
    const QMap<QString, QString> after = texts_of(*window, status_line_follows);
    QCOMPARE(after.keys(), before.keys());
    // The texts that are the same in every language.
    const QStringList fixed = {launcher_config::WINDOW_TITLE, u"Minimize"_s, u"Close"_s,
                               u"\u2197"_s, u"+"_s};
    const QRegularExpression percentage(u"^[0-9]+%$"_s);
    for (auto text = after.cbegin(); text != after.cend(); ++text) {
        if (fixed.contains(text.value()) || percentage.match(text.value()).hasMatch())
            continue;
        const QString seen =
            text.key() + u": "_s + before.value(text.key()) + u" -> "_s + text.value();
        QVERIFY2(text.value() != before.value(text.key()), qPrintable(seen));
        QVERIFY2(has_han(text.value()) == (to == u"zh_CN"), qPrintable(seen));
    }
    window->_cancel_countdown();
}

void tst_LauncherWindow::standard_buttons_speak_the_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("Brazilian Portuguese") << u"pt_BR"_s;
    QTest::newRow("English") << u"en"_s;
    QTest::newRow("Simplified Chinese") << u"zh_CN"_s;
}

// The repair question and the failure box carry Qt's standard buttons: they follow the player's
// language like the texts above them.
void tst_LauncherWindow::standard_buttons_speak_the_language()
{
    QFETCH(QString, language);
    const QString yes = qt_text(language, "&Yes");
    const QString no = qt_text(language, "&No");
    const QString ok = qt_text(language, "OK");
    if (language != u"en") {
        // The catalogue itself must translate, or the comparisons below prove nothing.
        QVERIFY(yes != u"&Yes" && no != u"&No");
    }
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const auto window = make_window({u"http://127.0.0.1:%1/Launcher/"_s.arg(closed.serverPort())});
    closed.close();
    window->language = language;
    window->apply_language();

    ModalAnswerer question(QMessageBox::Yes);
    window->start_repair();
    QVERIFY(question.answered);
    QCOMPARE(question.text, i18n::tr(language, u"repair_confirm_message"));
    QCOMPARE(question.button_texts.value(QMessageBox::Yes), yes);
    QCOMPARE(question.button_texts.value(QMessageBox::No), no);

    ModalAnswerer failure;
    QTRY_VERIFY_WITH_TIMEOUT(failure.answered, 20000);
    QCOMPARE(failure.text, i18n::tr(language, u"network_unavailable"));
    QCOMPARE(failure.button_texts.value(QMessageBox::Ok), ok);
}

// The open language list shows no band of another colour around its items.
void tst_LauncherWindow::dialog_language_list_popup_matches_the_dialog()
{
    const auto window = make_window();
    SettingsDialog dialog(window.get(), u"en"_s, true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.language_combo->showPopup();
    QWidget *popup = dialog.language_combo->view()->window();
    QTRY_VERIFY(popup->isVisible());
    const QImage image = popup->grab().toImage();
    const QRect items = dialog.language_combo->view()->geometry();
    // Around the item rows the popup shows only the list's dark background and its border.
    int foreign = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (items.contains(x, y))
                continue;
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.lightness() > 120)
                ++foreign;
        }
    }
    dialog.language_combo->hidePopup();
    QVERIFY2(foreign == 0, qPrintable(u"%1 light pixels around the items"_s.arg(foreign)));
}

namespace {

// The controls of the window and of its settings dialog, by the names the tables use.
QWidget *control(LauncherWindow &window, SettingsDialog &dialog, const QString &name)
{
    const QMap<QString, QWidget *> controls = {
        {u"window"_s, &window},
        {u"settings"_s, window.settings_button},
        {u"minimize"_s, window.minimize_button},
        {u"close"_s, window.close_button},
        {u"site card"_s, window.site_button},
        {u"register card"_s, window.register_button},
        {u"progress"_s, window.progress},
        {u"status line"_s, window.status_label},
        {u"repair"_s, window.repair_button},
        {u"play"_s, window.play_button},
        {u"dialog"_s, &dialog},
        {u"language list"_s, dialog.language_combo},
        {u"auto launch"_s, dialog.auto_checkbox},
        {u"cancel"_s, dialog.cancel_button},
        {u"save"_s, dialog.save_button},
    };
    return controls.value(name);
}

} // namespace

void tst_LauncherWindow::controls_are_named_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("playable");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("accessible_name");
    QTest::addColumn<QString>("description");
    QTest::newRow("main window") << u"window"_s << false << int(QAccessible::Window)
                                 << u"Brennoch Launcher"_s << QString();
    QTest::newRow("settings button")
        << u"settings"_s << false << int(QAccessible::Button) << u"Settings"_s << u"Settings"_s;
    QTest::newRow("minimize button")
        << u"minimize"_s << false << int(QAccessible::Button) << u"Minimize"_s << u"Minimize"_s;
    QTest::newRow("close button") << u"close"_s << false << int(QAccessible::Button) << u"Close"_s
                                  << u"Close"_s;
    QTest::newRow("site card") << u"site card"_s << false << int(QAccessible::Button)
                               << u"Open Website"_s << u"Official website"_s;
    QTest::newRow("register card") << u"register card"_s << false << int(QAccessible::Button)
                                   << u"Create Account"_s << u"Register now"_s;
    QTest::newRow("progress bar") << u"progress"_s << false << int(QAccessible::ProgressBar)
                                  << u"Update progress"_s << QString();
    QTest::newRow("status line") << u"status line"_s << false << int(QAccessible::StatusBar)
                                 << u"Waiting..."_s << QString();
    QTest::newRow("unavailable play says why") << u"play"_s << false << int(QAccessible::Button)
                                               << u"Checking for updates..."_s << u"Waiting..."_s;
    QTest::newRow("available play")
        << u"play"_s << true << int(QAccessible::Button) << u"Play Now"_s << QString();
    QTest::newRow("settings dialog")
        << u"dialog"_s << false << int(QAccessible::Dialog) << u"Settings"_s << QString();
    QTest::newRow("automatic launch") << u"auto launch"_s << false << int(QAccessible::CheckBox)
                                      << tr_en(u"auto_launch") << QString();
    QTest::newRow("save") << u"save"_s << false << int(QAccessible::Button) << u"Save"_s
                          << QString();
}

void tst_LauncherWindow::controls_are_named()
{
    QFETCH(QString, name);
    QFETCH(bool, playable);
    QFETCH(int, role);
    QFETCH(QString, accessible_name);
    QFETCH(QString, description);
    const auto window = make_window();
    if (playable)
        mark_update_succeeded(*window, true);
    SettingsDialog dialog(window.get(), u"en"_s, true);
    QAccessibleInterface *accessible =
        QAccessible::queryAccessibleInterface(control(*window, dialog, name));
    QVERIFY(accessible);
    QCOMPARE(int(accessible->role()), role);
    QCOMPARE(accessible->text(QAccessible::Name), accessible_name);
    QCOMPARE(accessible->text(QAccessible::Description), description);
}

void tst_LauncherWindow::language_list_is_labelled_by_its_label()
{
    const auto window = make_window();
    SettingsDialog dialog(window.get(), u"zh_CN"_s, true);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(dialog.language_combo);
    QVERIFY(list);
    // Qt names a list by its label on Windows; elsewhere the label is a relation and the name is
    // the current item.
    QCOMPARE(dialog.language_combo->accessibleName(), i18n::tr(u"zh_CN", u"language"));
    const auto labels = list->relations(QAccessible::Label);
    QVERIFY(std::any_of(labels.begin(), labels.end(), [&](const auto &relation) {
        return relation.first->object() == dialog.language_label;
    }));
}

void tst_LauncherWindow::focus_is_marked_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"settings", "minimize", "close", "site card", "register card",
                             "repair", "play", "language list", "auto launch", "cancel", "save"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Focused and unfocused, each control differs somewhere along its edge by at least 3:1.
void tst_LauncherWindow::focus_is_marked()
{
    QFETCH(QString, name);
    const auto window = make_window();
    mark_update_succeeded(*window, true);
    SettingsDialog dialog(window.get(), u"en"_s, true);
    QWidget *target = control(*window, dialog, name);
    QWidget *top = target->window();
    top->show();
    top->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(top));
    const QRect area(target->mapTo(top, QPoint(0, 0)), target->size());
    target->clearFocus();
    QVERIFY(!target->hasFocus());
    const QImage unfocused = top->grab().toImage();
    target->setFocus(Qt::TabFocusReason);
    QVERIFY(target->hasFocus());
    const QImage focused = top->grab().toImage();
    const double strongest = strongest_edge_change(unfocused, focused, area, 3);
    QVERIFY2(strongest >= 3.0, qPrintable(u"strongest change %1:1"_s.arg(strongest, 0, 'f', 2)));
}

void tst_LauncherWindow::open_language_list_marks_the_current_item()
{
    const auto window = make_window();
    SettingsDialog dialog(window.get(), u"en"_s, true);
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.language_combo->showPopup();
    QAbstractItemView *view = dialog.language_combo->view();
    QTRY_VERIFY(view->window()->isVisible());
    QCOMPARE(view->currentIndex().row(), 1);
    qDebug() << "selected" << view->selectionModel()->isSelected(view->model()->index(1, 0))
             << view->selectionModel()->selectedIndexes() << view->metaObject()->className()
             << view->itemDelegate()->metaObject()->className();
    const QImage image = view->viewport()->grab().toImage();
    const QRect current = view->visualRect(view->model()->index(1, 0));
    const QRect other = view->visualRect(view->model()->index(2, 0));
    double strongest = 1;
    // Beside the texts, which differ anyway.
    const int width = std::min(current.width(), image.width() - current.left());
    for (int x : {1, 2, width - 12, width - 6}) {
        strongest =
            std::max(strongest, contrast(image.pixelColor(current.left() + x, current.center().y()),
                                         image.pixelColor(other.left() + x, other.center().y())));
    }
    dialog.language_combo->hidePopup();
    QVERIFY2(strongest >= 3.0,
             qPrintable(u"strongest difference %1:1"_s.arg(strongest, 0, 'f', 2)));
}

void tst_LauncherWindow::enter_presses_the_focused_button_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("key");
    QTest::newRow("Enter on Play launches") << u"play"_s << int(Qt::Key_Return);
    QTest::newRow("keypad Enter on Play launches") << u"play"_s << int(Qt::Key_Enter);
    QTest::newRow("Enter on Repair asks") << u"repair"_s << int(Qt::Key_Return);
    QTest::newRow("Enter on Close closes") << u"close"_s << int(Qt::Key_Enter);
}

void tst_LauncherWindow::enter_presses_the_focused_button()
{
    QFETCH(QString, name);
    QFETCH(int, key);
    install_fake_game();
    const auto window = make_window();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    mark_update_succeeded(*window, true);
    // Once the game can start, the keyboard is at Play.
    QCOMPARE(QApplication::focusWidget(), window->play_button);
    SettingsDialog unused(window.get(), u"en"_s, true);
    QWidget *target = control(*window, unused, name);
    target->setFocus(Qt::TabFocusReason);
    ModalAnswerer question(QMessageBox::No);
    QTest::keyClick(target, Qt::Key(key));
    if (name == u"play")
        QTRY_VERIFY(QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
    else if (name == u"repair")
        QVERIFY(question.answered && question.text == tr_en(u"repair_confirm_message"));
    else
        QVERIFY(!window->isVisible());
}

void tst_LauncherWindow::enter_in_the_settings_dialog_saves_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("saved");
    QTest::newRow("Enter saves the choice") << int(Qt::Key_Return) << u"zh_CN"_s;
    QTest::newRow("keypad Enter saves the choice") << int(Qt::Key_Enter) << u"zh_CN"_s;
    QTest::newRow("Escape cancels") << int(Qt::Key_Escape) << u"en"_s;
}

// A player picks a language with the arrow keys and ends the dialog with a key.
void tst_LauncherWindow::enter_in_the_settings_dialog_saves()
{
    QFETCH(int, key);
    QFETCH(QString, saved);
    const auto window = make_window();
    auto *timer = new QTimer(window.get());
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, [timer, key] {
        auto *dialog = qobject_cast<SettingsDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        dialog->language_combo->setFocus(Qt::TabFocusReason);
        QTest::keyClick(dialog->language_combo, Qt::Key_Down);
        QTest::keyClick(dialog->language_combo, Qt::Key(key));
    });
    timer->start();
    window->open_settings();
    QCOMPARE(window->language, saved);
    QCOMPARE(settings_store::load_settings().language, saved);
}

void tst_LauncherWindow::escape_stops_the_countdown_data()
{
    QTest::addColumn<bool>("on_play");
    QTest::newRow("pressed on Play") << true;
    QTest::newRow("pressed on the window") << false;
}

void tst_LauncherWindow::escape_stops_the_countdown()
{
    QFETCH(bool, on_play);
    install_fake_game();
    const auto window = make_window();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    mark_update_succeeded(*window, true);
    window->start_launch_countdown();
    QTest::keyClick(on_play ? static_cast<QWidget *>(window->play_button) : window.get(),
                    Qt::Key_Escape);
    QVERIFY(!window->countdown_timer);
    QCOMPARE(window->countdown_seconds_left, 0);
    QCOMPARE(window->status_label->text(), u"Waiting..."_s);
    QVERIFY(window->play_button->isEnabled());
    QTest::qWait(50);
    QVERIFY(!QFileInfo::exists(root->filePath(u"launch_record.txt"_s)));
}

// The language list's arrow lies inside the field; a checked box shows a tick on its amber.
void tst_LauncherWindow::dialog_marks_sit_inside_their_controls()
{
    const auto window = make_window();
    SettingsDialog dialog(window.get(), u"en"_s, true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage image = dialog.grab().toImage();
    const QRect field(dialog.language_combo->mapTo(&dialog, QPoint(0, 0)),
                      dialog.language_combo->size());
    const QRect arrow_box(field.right() - 24, field.top(), 24, field.height());
    const int arrow = count_pixels(image, arrow_box, [](QColor c) { return c.lightness() > 180; });
    QVERIFY2(arrow > 6, "no arrow inside the field");
    const QRect beside(field.right() + 1, field.top(), 3, field.height());
    const int foreign = count_pixels(
        image, beside, [](QColor c) { return contrast(c, QColor(0x0d, 0x1a, 0x21)) >= 1.2; });
    QVERIFY2(foreign == 0, qPrintable(u"%1 pixels drawn right of the field"_s.arg(foreign)));

    const QImage box = dialog.auto_checkbox->grab().toImage();
    auto amber = [](QColor c) { return c.red() > 180 && c.green() > 120 && c.blue() < 90; };
    QRect indicator;
    for (int y = 0; y < box.height(); ++y) {
        for (int x = 0; x < std::min(box.width(), 40); ++x) {
            if (amber(box.pixelColor(x, y)))
                indicator |= QRect(x, y, 1, 1);
        }
    }
    QVERIFY(indicator.width() >= 14 && indicator.height() >= 14);
    const int tick = count_pixels(box, indicator, [](QColor c) { return c.lightness() < 80; });
    QVERIFY2(tick > 8, qPrintable(u"%1 dark pixels on the checked box"_s.arg(tick)));
}

void tst_LauncherWindow::message_boxes_wear_the_launcher_look_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("language");
    QTest::newRow("warning, Brazilian Portuguese") << u"warning"_s << u"pt_BR"_s;
    QTest::newRow("question, English") << u"question"_s << u"en"_s;
    QTest::newRow("critical, Simplified Chinese") << u"critical"_s << u"zh_CN"_s;
}

// Dark panel, light text, the default button in amber and the others dark teal.
void tst_LauncherWindow::message_boxes_wear_the_launcher_look()
{
    QFETCH(QString, kind);
    QFETCH(QString, language);
    const auto window = make_window();
    window->language = language;
    window->apply_language();
    if (kind == u"critical") {
        mark_update_succeeded(*window, true);
        QVERIFY(write_all(root->filePath(u"game.exe"_s), "not a program"));
    }
    QImage image;
    QRect default_button;
    QRect other_button;
    QRect text;
    ModalAnswerer box(kind == u"question" ? QMessageBox::No : QMessageBox::Ok, [&] {
        auto *shown = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        image = shown->grab().toImage();
        for (QAbstractButton *button : shown->buttons()) {
            const QRect area(button->mapTo(shown, QPoint(0, 0)), button->size());
            (button == shown->defaultButton() ? default_button : other_button) = area;
        }
        const auto *label = shown->findChild<QLabel *>(u"qt_msgbox_label"_s);
        text = QRect(label->mapTo(shown, QPoint(0, 0)), label->size());
    });
    if (kind == u"question")
        window->start_repair();
    else
        window->launch_game();
    QVERIFY(box.answered);
    QCOMPARE(box.parent, window.get());
    QCOMPARE(int(box.icon), int(kind == u"warning"    ? QMessageBox::Warning
                                : kind == u"question" ? QMessageBox::Question
                                                      : QMessageBox::Critical));
    QVERIFY(near(image.pixelColor(3, 3), QColor(0x0d, 0x1a, 0x21)));
    QVERIFY(!default_button.isEmpty());
    QVERIFY(near(image.pixelColor(default_button.left() + 4, default_button.center().y()),
                 QColor(0xe5, 0xaa, 0x20)));
    if (kind == u"question") {
        QVERIFY(near(image.pixelColor(other_button.left() + 4, other_button.center().y()),
                     QColor(0x1a, 0x30, 0x39)));
    }
    const int light_text = count_pixels(image, text, [](QColor c) { return c.lightness() > 200; });
    QVERIFY2(light_text > 20, "the text is not light on the dark panel");
}

// Stock icons beside Yes, No and OK clash with the dark panel: none, whatever the desktop's style.
void tst_LauncherWindow::message_box_buttons_carry_no_icons()
{
    QApplication::setStyle(new IconButtonsStyle);
    const auto restore = qScopeGuard([] { QApplication::setStyle(u"Fusion"_s); });
    QMessageBox plain(QMessageBox::Warning, u"t"_s, u"x"_s, QMessageBox::Ok);
    QVERIFY2(!plain.button(QMessageBox::Ok)->icon().isNull(), "the style puts no icon at all");
    QMessageBox notice;
    notice.setStyleSheet(MESSAGE_BOX_STYLE);
    notice.setStandardButtons(QMessageBox::Ok);
    QVERIFY(notice.button(QMessageBox::Ok)->icon().isNull());
    const auto window = make_window();
    QList<bool> icons;
    ModalAnswerer box(QMessageBox::No, [&] {
        auto *shown = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        for (QAbstractButton *button : shown->buttons())
            icons.append(!button->icon().isNull());
    });
    window->start_repair();
    QVERIFY(box.answered);
    QCOMPARE(icons, (QList<bool>{false, false}));
}

LAUNCHER_TEST_MAIN(tst_LauncherWindow)
#include "tst_launcher_window.moc"
