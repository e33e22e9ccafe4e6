#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

// The player's choice of interface language and automatic launch; a new dialog per opening.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(QWidget *parent, const QString &language, bool auto_launch);

    // Sets the dialog's texts; the dialog keeps the language it was opened with.
    void apply_language(const QString &language);

    QString language;
    bool auto_launch;
    QLabel *title = nullptr;
    QLabel *language_label = nullptr;
    QComboBox *language_combo = nullptr;
    QCheckBox *auto_checkbox = nullptr;
    QPushButton *cancel_button = nullptr;
    QPushButton *save_button = nullptr;

private:
    void _save();
};
