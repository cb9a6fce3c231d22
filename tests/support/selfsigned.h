// A key and a self-signed certificate for 127.0.0.1, made in memory for
// loopback TLS servers of the tests and benchmarks.
#pragma once

#include <QtCore/QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lumotest {

// A key and a certificate for 127.0.0.1, valid for a day around now.
struct SelfSigned
{
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;

    SelfSigned()
    {
        key = EVP_EC_gen("P-256");
        certificate = X509_new();
        if (!key || !certificate)
            return;
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME *name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        // The name matches, so that trust is the one thing a client lacks.
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        if (X509_EXTENSION *altName
            = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(certificate, altName, -1);
            X509_EXTENSION_free(altName);
        }
        X509_sign(certificate, key, EVP_sha256());
    }

    ~SelfSigned()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }

    SelfSigned(const SelfSigned &) = delete;
    SelfSigned &operator=(const SelfSigned &) = delete;

    QByteArray keyPem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        const QByteArray result(data, static_cast<int>(length));
        BIO_free(bio);
        return result;
    }

    QByteArray pem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        const QByteArray result(data, static_cast<int>(length));
        BIO_free(bio);
        return result;
    }
};

} // namespace lumotest
