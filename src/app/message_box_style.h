#pragma once

#include <QString>

// The launcher's look for Qt's standard message boxes: the dark panel of the settings dialog,
// light text, the dark teal buttons with the default one in amber, and the focus ring. Set on a
// box's parent it reaches every box shown over it. The buttons carry no stock icons, which some
// desktops' styles put beside Yes, No and OK and which clash with the dark panel.
inline const QString MESSAGE_BOX_STYLE = QStringLiteral(
    "QMessageBox{background:#0d1a21;}"
    "QMessageBox QDialogButtonBox{dialogbuttonbox-buttons-have-icons:0;}"
    "QMessageBox QLabel{color:#e7f0f3; background:transparent;}"
    "QMessageBox QPushButton{color:#d7e4e8; background:#1a3039; border:1px solid #315564; "
    "border-radius:5px; min-height:30px; min-width:80px; padding:0px 14px; font-weight:700;}"
    "QMessageBox QPushButton:hover{background:#24444f;}"
    "QMessageBox QPushButton:pressed{background:#142e38;}"
    "QMessageBox QPushButton:default{color:#111; background:#e5aa20; border-color:#f1ba32;}"
    "QMessageBox QPushButton:default:hover{background:#f2bc35;}"
    "QMessageBox QPushButton:focus{border:2px solid white;}");
