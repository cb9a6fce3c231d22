// The host's record of the signed-in user, as its user-information provider
// fills it. Plug-ins read the fields they need by position in the record.
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

struct KUserInfoRecord
{
    QString userId; // 1
    QString nickName; // 2
    QString avatarUrl; // 3
    QString email; // 4
    QString phone; // 5
    QString companyId; // 6
    QString companyName; // 7
    QString department; // 8
    QString role; // 9
    QString memberLevel; // 10
    QString memberExpiry; // 11
    QString region; // 12
    QString language; // 13
    QString accountType; // 14
    QString createdAt; // 15
    QString lastLoginAt; // 16
    QString deviceId; // 17
    QString clientVersion; // 18
    QString channel; // 19
    QString loginMethod; // 20
    QString loginState; // 21: non-empty exactly while a user is signed in
    QStringList privileges;
    QStringList groups;
    qint64 storageUsed = 0;
    qint64 storageQuota = 0;
};

class NZOLITE_EXPORT IUserInfoProvider
{
public:
    virtual ~IUserInfoProvider() = default;
    // Fills the record for the current user; false when there is nobody to
    // describe.
    virtual bool getUserInfo(KUserInfoRecord &record) = 0;
};
