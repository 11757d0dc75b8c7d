#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// A throw-away certificate authority made with openssl at test time. Nothing
// of it reaches the machine's trust store: a program trusts it only when told
// to (SSL_CERT_FILE=caPath()).
class TestCa
{
public:
    TestCa();

    // Creates the authority's key and self-signed certificate.
    bool create();
    QString caPath() const { return dir.path() + QStringLiteral("/ca.pem"); }

    // Issues a server certificate for the given subject alternative names
    // ("IP:127.0.0.1", "DNS:localhost"); `name` names its files.
    bool issueServerCertificate(const QString &name, const QStringList &altNames);
    QString certificatePath(const QString &name) const;
    QString keyPath(const QString &name) const;

    QString lastError() const { return error; }

private:
    bool openssl(const QStringList &arguments);

    QTemporaryDir dir;
    QString error;
};

} // namespace testsupport
