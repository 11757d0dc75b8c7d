/*
 * Shows the update notices in the tray, in English or Chinese as the wallet's configuration says.
 * Each notice goes through showTrayMessage(), which shows it at once under a QApplication and
 * otherwise stores it in deferredNotice. In the second case main() asks noticeDeferred() after the
 * event loop ends, creates a QApplication and calls showDeferredNotice().
 */
#include "tovrinupdater.h"

#include "pause.h"
#include "waits.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QSettings>
#include <QSystemTrayIcon>

namespace {

constexpr int balloonMilliseconds = 10000;

bool wantsEnglish(const QString &language)
{
    // A missing setting reads as an empty string and so means English; any other value than
    // "English", in whatever letter case, selects Chinese.
    return language.isEmpty() ||
           language.compare(QLatin1String("English"), Qt::CaseInsensitive) == 0;
}

QString walletLanguage(const QString &walletConfigPath)
{
    return QSettings(walletConfigPath, QSettings::IniFormat)
        .value(QStringLiteral("/settings/language"), QString())
        .toString();
}

} // namespace

void TovrinUpdater::notifyUpdateReady()
{
    if (wantsEnglish(walletLanguage(walletConfigPath)))
        showTrayMessage(this, QStringLiteral("Hint"),
                        QStringLiteral("new version, auto update after close"));
    else
        showTrayMessage(this, QStringLiteral("提示"),
                        QStringLiteral("发现新版本，关闭后将自动更新"));
}

void TovrinUpdater::notifyUpdateDone()
{
    if (wantsEnglish(walletLanguage(walletConfigPath)))
        showTrayMessage(this, QStringLiteral("Hint"),
                        QStringLiteral("wallet update success, please wait, starting ..."));
    else
        showTrayMessage(this, QStringLiteral("提示"),
                        QStringLiteral("钱包升级成功，请稍候，正在启动..."));
}

void TovrinUpdater::notifyUpdateFailed()
{
    if (wantsEnglish(walletLanguage(walletConfigPath)))
        showTrayMessage(this, QStringLiteral("Hint"),
                        QStringLiteral("wallet update failed, please wait, starting ..."));
    else
        showTrayMessage(this, QStringLiteral("提示"),
                        QStringLiteral("钱包升级失败，请稍候，正在启动..."));
}

void TovrinUpdater::showTrayMessage(QObject *owner, const QString &title, const QString &message)
{
    // Under a core application (the program's own start) a tray icon cannot
    // exist yet; the entry shows the notice once the run's loop is over,
    // which happens right after a notice.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        // There is one slot: a second notice deferred in the same run replaces the first.
        deferredNotice = {owner, title, message, true};
        return;
    }
    qDebug() << "showTrayMessage() " << title << message;
    // The owner deletes the icon as its parent, so it has to be destroyed before the QApplication.
    auto *tray = new QSystemTrayIcon(owner);
    tray->setIcon(QIcon(walletDir + QStringLiteral("/pic2/ZEV.ico")));
    tray->setVisible(true);
    // The duration is only a hint to the desktop, which may show the balloon for a different time.
    tray->showMessage(title, message, QSystemTrayIcon::Information, balloonMilliseconds);
    // The run ends right after a notice; keep the balloon up for a while first.
    platform::pauseShowingTray(waits::current().noticePauseMs);
}

bool TovrinUpdater::noticeDeferred() const
{
    return deferredNotice.pending;
}

void TovrinUpdater::showDeferredNotice()
{
    if (!deferredNotice.pending)
        return;
    // Reset before the call, because showTrayMessage() sets it again if there is still no
    // QApplication; resetting afterwards would lose that notice.
    deferredNotice.pending = false;
    showTrayMessage(deferredNotice.owner, deferredNotice.title, deferredNotice.message);
}
