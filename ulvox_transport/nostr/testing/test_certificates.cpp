/*
 * Builds throwaway X.509 certificates with OpenSSL and hands them out as PEM text. The constructor
 * makes one self-signed CA and keeps its key; issue() makes a fresh key for each leaf and signs
 * the leaf with the CA's key. CA and leaf go through the same builder, where a null issuer means
 * self-signed.
 */
#include "ulvox_transport/nostr/testing/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

namespace ulvox::test {

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("no test key");
    return key;
}

// Both certificates go into the context because some extension values are derived from them.
// X509_add_ext stores its own copy, so the extension is freed here; -1 appends it at the end.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("bad test extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                     bool expired) {
    // The counter is shared by the whole process, so two leaves of one CA do not carry the same
    // issuer and serial pair.
    static long serial = 1;
    X509* certificate = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    if (expired) {
        // The window runs from 48 hours ago to one hour ago, so the certificate was valid once and
        // has only expired.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -2 * 86400);
        X509_gmtime_adj(X509_getm_notAfter(certificate), -3600);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    }
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    X509* signer = issuer != nullptr ? issuer : certificate;
    if (authority) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        // TLS clients match the host name against this entry; the common name alone is not enough
        // for current ones.
        addExtension(certificate, signer, NID_subject_alt_name, ("DNS:" + name).c_str());
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return certificate;
}

QByteArray pemOf(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data lends a pointer into the BIO, so the bytes are copied out before BIO_free.
    QByteArray pem(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return pem;
}

QByteArray pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher the key is written unencrypted, so a server can load it without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
    EVP_PKEY* key = newKey();
    m_key = key;
    m_certificate = newCertificate(key, "Relay test CA", nullptr, nullptr, true, false);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    X509_free(static_cast<X509*>(m_certificate));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

QByteArray TestCertificateAuthority::certificatePem() const { return pemOf(static_cast<X509*>(m_certificate)); }

TestCertificate TestCertificateAuthority::issue(const QString& name, bool expired) const {
    EVP_PKEY* key = newKey();
    X509* certificate = newCertificate(key, name.toStdString(), static_cast<X509*>(m_certificate),
                                       static_cast<EVP_PKEY*>(m_key), false, expired);
    // The PEM copies are all that leaves this method; both OpenSSL objects are freed right after.
    TestCertificate issued{pemOf(certificate), pemOf(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return issued;
}

}  // namespace ulvox::test
