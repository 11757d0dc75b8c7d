/*
 * Makes a certificate authority and server certificates by running the openssl program in a
 * temporary directory. create() has to succeed first, because issueServerCertificate() signs with
 * the ca.key and ca.pem it leaves there. Files are found again by name alone: the path methods
 * compute names and do not check that the files exist.
 */
#include "testca.h"

#include "testsupport.h"

#include <QProcess>

namespace testsupport {
namespace {

// EC keys: quick to make, and every TLS stack here takes them.
const QStringList newKey{QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                         QStringLiteral("-nodes")};

} // namespace

TestCa::TestCa() = default;

// Runs one command to its end, at most 60 seconds. The working directory lets arguments name files
// such as ca.key without a path. Both output channels are merged, so lastError() holds the whole
// output of the latest failed command; a later success does not clear it.
bool TestCa::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

bool TestCa::create()
{
    return openssl(
        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey +
        QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                    caPath(), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=ZEV throw-away test CA"), QStringLiteral("-addext"),
                    QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

// `name` becomes the file stem and the subject's common name. It must not be "ca", whose key and
// certificate paths are those of the authority itself.
bool TestCa::issueServerCertificate(const QString &name, const QStringList &altNames)
{
    const QString extensions = dir.path() + QLatin1Char('/') + name + QStringLiteral(".ext");
    const QByteArray text = "basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=" +
                            altNames.join(QLatin1Char(',')).toUtf8() + "\n";
    const QString request = dir.path() + QLatin1Char('/') + name + QStringLiteral(".csr");
    // The order matters, as the last step reads what the first two wrote: the extension file, then
    // the key and request, then the signed certificate. The chain stops at the first failure; if
    // that is writeFile(), lastError() is left unchanged.
    return writeFile(extensions, text) &&
           openssl(QStringList{QStringLiteral("req")} + newKey +
                   QStringList{QStringLiteral("-keyout"), keyPath(name), QStringLiteral("-out"),
                               request, QStringLiteral("-subj"), QStringLiteral("/CN=") + name}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                    QStringLiteral("-CA"), caPath(), QStringLiteral("-CAkey"),
                    QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                    extensions, QStringLiteral("-out"), certificatePath(name)});
}

QString TestCa::certificatePath(const QString &name) const
{
    return dir.path() + QLatin1Char('/') + name + QStringLiteral(".pem");
}

QString TestCa::keyPath(const QString &name) const
{
    return dir.path() + QLatin1Char('/') + name + QStringLiteral(".key");
}

} // namespace testsupport
