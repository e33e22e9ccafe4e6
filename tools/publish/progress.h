#pragma once

#include <QElapsedTimer>
#include <QString>

namespace publish {

// Progress of long work on standard output: one line rewritten in place on a terminal, plain
// lines now and then when the output goes to a file or a pipe, and a last line with the rate.
class Progress {
public:
    Progress(QString what, qint64 files, qint64 bytes);
    // `fraction` of the work is done, 0 to 1.
    void update(double fraction);
    // `files` of the files and `bytes` of the bytes are done, as a transport counts them.
    void update(qint64 files, qint64 bytes);
    void finish();

private:
    QString line(qint64 files, double bytes) const;
    void show(qint64 files, double bytes);

    QString what_;
    qint64 files_;
    qint64 bytes_;
    bool terminal_;
    QElapsedTimer clock_;
    qint64 last_report_ms_ = -1;
};

} // namespace publish
