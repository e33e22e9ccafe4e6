#pragma once

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QMap>
#include <QMessageBox>
#include <QTimer>

// Answers the next modal message box: remembers what it showed and clicks one of its buttons.
// It checks on every turn of the event loop, so the box's own loop drives it.
class ModalAnswerer : public QObject {
public:
    // `before_answer` runs while the box is open, just before it is answered.
    explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok,
                           std::function<void()> before_answer = {})
        : answer_(answer), before_answer_(std::move(before_answer))
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
        timer_.start();
    }

    bool answered = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMap<QMessageBox::StandardButton, QString> button_texts;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QWidget *parent = nullptr;

private:
    void check()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        timer_.stop();
        answered = true;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        for (QAbstractButton *button : box->buttons())
            button_texts.insert(box->standardButton(button), button->text());
        parent = box->parentWidget();
        if (QAbstractButton *def = box->defaultButton())
            default_button = box->standardButton(def);
        if (before_answer_)
            before_answer_();
        if (answer_ == QMessageBox::NoButton)
            box->close();
        else
            box->button(answer_)->click();
    }

    QMessageBox::StandardButton answer_;
    std::function<void()> before_answer_;
    QTimer timer_;
};
