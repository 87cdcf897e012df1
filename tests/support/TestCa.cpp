/*
 * Builds a throwaway certificate authority with OpenSSL: the constructor makes a P-256 key and a
 * self-signed CA certificate and writes it as PEM, and Issue makes a fresh key on each call, signs
 * a server certificate with the CA key and writes both next to the CA file. Every failed OpenSSL
 * step goes through Check, which throws.
 */
#include "support/TestCa.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace Zandrel::Test
{
namespace
{

// Each OpenSSL object and file is held by a unique_ptr with its own free function, so it is
// released on every path, including the exceptions Check throws.
struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void Check(bool ok, const char* what)
{
    // Every failure becomes std::runtime_error naming the step, e.g. "TestCa: signing the
    // certificate failed".
    if (!ok)
        throw std::runtime_error(std::string("TestCa: ") + what + " failed");
}

KeyPtr MakeKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int id, const std::string& value)
{
    X509V3_CTX context;
    // No configuration database is needed because the values name no config sections. The issuer
    // is passed so that keyid can copy the issuer's subject key identifier, and the subject so
    // that hash can be computed from its public key.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str());
    Check(extension != nullptr, "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores its own copy, so the extension is freed here whether or not adding
    // succeeded, and only then is the result checked.
    X509_EXTENSION_free(extension);
    Check(added == 1, "adding an extension");
}

// Serial numbers differ within the process and between runs.
long NextSerial()
{
    static std::atomic<long> counter{0};
    // The low 24 bits of the time, times 4096, plus a counter; e.g. time bits 100 and the first
    // call give 409601.
    return (static_cast<long>(std::time(nullptr)) & 0xFFFFFF) * 4096 + ++counter;
}

CertificatePtr MakeCertificate(const std::string& commonName, EVP_PKEY* publicKey, long notBefore,
                               long notAfter)
{
    CertificatePtr certificate(X509_new());
    Check(certificate != nullptr, "X509_new");
    // Version field 2 means X.509 v3, which extensions need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), NextSerial());
    // Offsets are seconds from now, so the request defaults -3600 and 86400 give a certificate
    // valid from an hour ago for a day.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Zandrel Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    Check(X509_set_pubkey(certificate.get(), publicKey) == 1, "X509_set_pubkey");
    return certificate;
}

void WriteCertificate(const fs::path& path, X509* certificate)
{
    FilePtr file(std::fopen(path.c_str(), "w"));
    Check(file != nullptr, "opening the certificate file");
    Check(PEM_write_X509(file.get(), certificate) == 1, "writing the certificate");
}

void WriteKey(const fs::path& path, EVP_PKEY* key)
{
    FilePtr file(std::fopen(path.c_str(), "w"));
    Check(file != nullptr, "opening the key file");
    Check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key");
}

} // namespace

struct TestCa::Keys
{
    KeyPtr key;
    CertificatePtr certificate;
};

CertificateRequest CertificateRequest::ForLoopback()
{
    CertificateRequest request;
    request.commonName = "127.0.0.1";
    request.dnsNames = {"localhost"};
    request.ipAddresses = {"127.0.0.1"};
    return request;
}

CertificateRequest CertificateRequest::ForHost(const std::string& hostName)
{
    CertificateRequest request;
    request.commonName = hostName;
    request.dnsNames = {hostName};
    return request;
}

CertificateRequest CertificateRequest::ExpiredForLoopback()
{
    CertificateRequest request = ForLoopback();
    // Thirty days ago to one day ago: -2592000 and -86400 seconds.
    request.notBefore = -30 * 24 * 3600;
    request.notAfter = -24 * 3600;
    return request;
}

TestCa::TestCa(const fs::path& folder, const std::string& name)
    : mFolder(folder), mCertificateFile(folder / (name + "-ca.pem")), mKeys(std::make_unique<Keys>())
{
    mKeys->key = MakeKey();
    mKeys->certificate = MakeCertificate(name + " Test CA", mKeys->key.get(), -24 * 3600, 30 * 24 * 3600);
    X509* certificate = mKeys->certificate.get();
    // Self-signed: the issuer name is the subject name, and the certificate is its own issuer for
    // the extensions.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issue's authority key identifier (keyid) is read from this subject key identifier.
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and every extension added above.
    Check(X509_sign(certificate, mKeys->key.get(), EVP_sha256()) > 0, "signing the CA certificate");
    WriteCertificate(mCertificateFile, certificate);
}

// Defaulted here, where Keys is complete, so unique_ptr<Keys> can delete it.
TestCa::~TestCa() = default;

TestCertificate TestCa::Issue(const CertificateRequest& request, const std::string& fileStem) const
{
    KeyPtr key = MakeKey();
    CertificatePtr certificate =
        MakeCertificate(request.commonName, key.get(), request.notBefore, request.notAfter);
    X509* issuer = mKeys->certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer));
    std::string alternativeNames;
    for (const std::string& dnsName : request.dnsNames)
        alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dnsName;
    for (const std::string& address : request.ipAddresses)
        alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + address;
    AddExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid");
    // With no names at all the certificate gets no subjectAltName extension and carries only its
    // common name.
    if (!alternativeNames.empty())
        AddExtension(certificate.get(), issuer, NID_subject_alt_name, alternativeNames);
    Check(X509_sign(certificate.get(), mKeys->key.get(), EVP_sha256()) > 0, "signing the certificate");

    // Both files go into the CA's folder; a stem used twice overwrites the earlier pair.
    TestCertificate files{mFolder / (fileStem + ".pem"), mFolder / (fileStem + "-key.pem")};
    WriteCertificate(files.certificateFile, certificate.get());
    WriteKey(files.keyFile, key.get());
    return files;
}

void TrustForThisProcess(const TestCa& ca)
{
    setenv("SSL_CERT_FILE", ca.GetCertificateFile().c_str(), 1);
}

} // namespace Zandrel::Test
