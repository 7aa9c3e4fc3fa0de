// Certificates the relay socket tests make for themselves: a CA, and leaf
// certificates it signs for a name, valid now or expired.
#pragma once

#include <QByteArray>
#include <QString>

namespace ulvox::test {

struct TestCertificate {
    QByteArray certificatePem;
    QByteArray keyPem;
};

class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    QByteArray certificatePem() const;
    // A server certificate for `name`; `expired` makes one that ended an hour ago.
    TestCertificate issue(const QString& name, bool expired = false) const;

private:
    void* m_key = nullptr;
    void* m_certificate = nullptr;
};

}  // namespace ulvox::test
