#include "settings_dialog.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "i18n.h"

namespace {

const QString PANEL_STYLE = QStringLiteral(
    "QWidget#settingsPanel{background:#0d1a21; border:1px solid #244451; border-radius:10px;}"
    "QLabel{color:#e7f0f3; background:transparent;}"
    "QComboBox{background:#132a34; color:#eaf4f7; border:1px solid #315564; border-radius:5px; "
    "padding:8px;}"
    "QComboBox QAbstractItemView{background:#132a34; color:white; "
    "selection-background-color:#1e6f73;}"
    // The current item, where the arrow keys are, stands out from the others.
    "QComboBox QAbstractItemView::item{min-height:22px; padding-left:5px; "
    "border-left:3px solid transparent;}"
    "QComboBox QAbstractItemView::item:selected{background:#1e6f73; color:white; "
    "border-left-color:#f1ba32;}"
    "QCheckBox{color:#dbe7ea; spacing:9px;}"
    "QCheckBox::indicator{width:18px; height:18px; border:1px solid #50717d; border-radius:3px; "
    "background:#10252e;}"
    "QCheckBox::indicator:checked{background:#d99d18; border-color:#f1ba32;}"
    "QCheckBox::indicator:checked{image:url(:/assets/check_tick.png);}"
    // The arrow box sits inside the field's border, as the field's own part.
    "QComboBox::drop-down{subcontrol-origin:padding; subcontrol-position:center right; "
    "width:24px; border:none; background:transparent;}"
    "QComboBox::down-arrow{image:url(:/assets/combo_arrow.png); width:10px; height:6px;}"
    "QPushButton{border:none; border-radius:5px; min-height:38px; font-weight:700;}"
    "QPushButton#saveButton{color:#111; background:#e5aa20;}"
    "QPushButton#saveButton:hover{background:#f2bc35;}"
    "QPushButton#cancelButton{color:#d7e4e8; background:#1a3039;}"
    "QPushButton#cancelButton:hover{background:#24444f;}"
    // The keyboard's place: an amber ring on the dark controls; the amber button turns dark.
    "QComboBox:focus{border-color:#f1ba32;}"
    "QCheckBox::indicator:focus{border:2px solid #f1ba32;}"
    "QPushButton#cancelButton:focus{border:2px solid #f1ba32;}"
    "QPushButton#saveButton:focus{color:#f1ba32; background:#08141a; border:2px solid #f1ba32;}");

// The open language list is a popup window of its own around the item view. The panel's rules do
// not paint it, so unstyled it shows light bands above and below the items on the dark dialog.
const QString POPUP_STYLE = QStringLiteral(
    "QComboBoxPrivateContainer{background:#132a34; border:1px solid #315564; padding:0px; "
    "margin:0px;}");

} // namespace

SettingsDialog::SettingsDialog(QWidget *parent, const QString &language_, bool auto_launch_)
    : QDialog(parent), language(language_), auto_launch(auto_launch_)
{
    setModal(true);
    setFixedSize(500, 250);
    setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
    setAttribute(Qt::WA_TranslucentBackground);

    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("settingsPanel"));
    panel->setGeometry(0, 0, 500, 250);
    panel->setStyleSheet(PANEL_STYLE);

    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(13);

    title = new QLabel(panel);
    QFont title_font(QStringLiteral("Segoe UI"), 14);
    title_font.setBold(true);
    title->setFont(title_font);
    layout->addWidget(title);

    language_label = new QLabel(panel);
    layout->addWidget(language_label);

    language_combo = new QComboBox(panel);
    for (const i18n::LanguageName &entry : i18n::LANGUAGE_NAMES)
        language_combo->addItem(entry.name.toString(), entry.code.toString());
    const int selected = language_combo->findData(language_);
    language_combo->setCurrentIndex(selected >= 0 ? selected : 0);
    // An item-view delegate paints the items by the sheet's item rules, the current one marked.
    language_combo->setItemDelegate(new QStyledItemDelegate(language_combo));
    language_combo->view()->window()->setStyleSheet(POPUP_STYLE);
    layout->addWidget(language_combo);
    language_label->setBuddy(language_combo);

    auto_checkbox = new QCheckBox(panel);
    auto_checkbox->setMinimumWidth(445);
    auto_checkbox->setChecked(auto_launch_);
    layout->addWidget(auto_checkbox);

    layout->addStretch(1);

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    cancel_button = new QPushButton(panel);
    cancel_button->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    save_button = new QPushButton(panel);
    save_button->setObjectName(QStringLiteral("saveButton"));
    // Enter keeps what the player chose; Escape still cancels.
    save_button->setDefault(true);
    connect(save_button, &QPushButton::clicked, this, &SettingsDialog::_save);
    buttons->addWidget(cancel_button);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);

    apply_language(language_);
}

void SettingsDialog::apply_language(const QString &language_)
{
    title->setText(i18n::tr(language_, u"settings"));
    setAccessibleName(title->text());
    language_label->setText(i18n::tr(language_, u"language"));
    language_combo->setAccessibleName(language_label->text());
    auto_checkbox->setText(i18n::tr(language_, u"auto_launch"));
    cancel_button->setText(i18n::tr(language_, u"cancel"));
    save_button->setText(i18n::tr(language_, u"save"));
}

void SettingsDialog::_save()
{
    language = language_combo->currentData().toString();
    auto_launch = auto_checkbox->isChecked();
    accept();
}
