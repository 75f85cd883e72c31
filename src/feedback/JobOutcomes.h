// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QString>

namespace tandemlark {

enum class Job { GetMail, SendMail };

// The job as its button names it.
inline QString jobName(Job job)
{
    return job == Job::GetMail ? QStringLiteral("Get Mail") : QStringLiteral("Send Mail");
}

// What a job that ended well did, in words a person reads (or a screen reader speaks) without
// a box: "3 messages stored in ~/.local/share/tandemlark/Inbox".
struct JobOutcome {
    Job job = Job::GetMail;
    QString text;
    // The folder the job filled or read, which the person may want to open.
    QString folder;

    // The whole sentence: "Get Mail: 3 messages stored in ...".
    QString words() const { return jobName(job) + QStringLiteral(": ") + text; }
    friend bool operator==(const JobOutcome &, const JobOutcome &) = default;
};

// Where a session tells that its job ended well. A failure has its box instead and is not
// told here, and neither is what has a box of its own ("You have no mail."). The window
// delivers it as a desktop notification; tests record it.
class JobOutcomes {
public:
    virtual ~JobOutcomes() = default;
    virtual void finished(const JobOutcome &outcome) = 0;
};

// A folder as a person knows it: the home folder written "~".
inline QString folderAsShown(const QString &path)
{
    const QString home = QDir::homePath();
    const QString clean = QDir::cleanPath(path);
    if (home.size() > 1 && (clean == home || clean.startsWith(home + u'/')))
        return u'~' + clean.mid(home.size());
    return clean;
}

// "1 message", "3 messages".
inline QString countOf(qsizetype count, const QString &one, const QString &many)
{
    return QString::number(count) + u' ' + (count == 1 ? one : many);
}

} // namespace tandemlark
