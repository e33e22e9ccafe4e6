#pragma once

#include <QLabel>

// A one-line label that never cuts a text off mid-letter: a text too wide for it is shown up to
// where it fits, followed by "…", and its tooltip then shows it whole. `text()` and what a screen
// reader reads stay the whole text; the text is always plain, never markup (a file's name may
// hold a "<").
class FittedLabel : public QLabel {
public:
    explicit FittedLabel(QWidget *parent = nullptr);

    // What the label paints: its text whole, or as much of it as fits followed by "…".
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
};
