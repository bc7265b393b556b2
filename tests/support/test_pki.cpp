/*
 * Builds throwaway certificates in memory with OpenSSL: a self-signed P-256 CA, or one loaded from
 * an existing PEM pair after checking it, which then issues server certificates for given names as
 * PEM strings. A TestCa keeps its own key and certificate as raw pointers, freed in its
 * destructor, so issue_server can sign with them. Inside each step, objects live in unique_ptrs
 * with custom deleters, so any fail() throw frees what was made. write_text_file stores such PEM
 * text on disk.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vorn_test {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every throw from fail, so a failed step
// leaks nothing.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

// Only for calls that return 1 on success; X509_sign returns a signature length and is tested with
// <= 0 instead.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    return key;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the length is used, and the text is copied
    // out before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string cert_to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    // No cipher and no password: the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // Without a config database, extension values cannot refer to config sections; the issuer is
    // set so that "keyid" can find the issuer's subject key identifier.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("X509V3_EXT_conf_nid");
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext keeps its own copy, so ours is freed whatever the outcome.
    X509_EXTENSION_free(ext);
    check(ok, "X509_add_ext");
}

// Fills serial, validity, subject and key; the caller adds extensions and signs.
X509Ptr new_cert(EVP_PKEY* key, const std::string& cn) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    // Versions count from zero, so 2 means an X.509 v3 certificate, needed for extensions.
    check(X509_set_version(cert.get(), 2), "X509_set_version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
    // Clearing the top bit keeps the 128-bit serial positive, so its DER integer needs no extra
    // leading zero byte and stays at 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
        BN_free(bn);
        fail("serial");
    }
    BN_free(bn);
    // Valid from one day ago to one day ahead, so small clock differences between processes do not
    // matter.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400))
        fail("validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
    return cert;
}

bool is_ipv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) : m_key(nullptr), m_cert(nullptr) {
    PkeyPtr key = make_key();
    X509Ptr cert = new_cert(key.get(), common_name);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())),
          "X509_set_issuer_name");
    // The CA is its own issuer, so the same certificate is passed as issuer and subject.
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("X509_sign");
    m_ca.cert_pem = cert_to_pem(cert.get());
    m_ca.key_pem = key_to_pem(key.get());
    // Ownership passes to the raw fields only after every step succeeded; before that a throw
    // frees both through the unique_ptrs.
    m_key = key.release();
    m_cert = cert.release();
}

TestCa::TestCa(const PemPair& existing) : m_ca(existing), m_key(nullptr), m_cert(nullptr) {
    BioPtr cert_bio(
        BIO_new_mem_buf(existing.cert_pem.data(), static_cast<int>(existing.cert_pem.size())));
    BioPtr key_bio(
        BIO_new_mem_buf(existing.key_pem.data(), static_cast<int>(existing.key_pem.size())));
    if (!cert_bio || !key_bio) fail("BIO_new_mem_buf");
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) fail("reading the CA's PEM");
    if (X509_check_private_key(cert.get(), key.get()) != 1) fail("matching the CA's key");
    // notBefore must already have passed and notAfter must lie beyond an hour from now: a CA
    // expiring in 30 minutes is refused.
    time_t in_an_hour = time(nullptr) + 3600;
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0 ||
        X509_cmp_time(X509_get0_notAfter(cert.get()), &in_an_hour) <= 0)
        fail("the CA's validity");
    m_key = key.release();
    m_cert = cert.release();
}

TestCa::~TestCa() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
    X509_free(static_cast<X509*>(m_cert));
}

PemPair TestCa::issue_server(const std::vector<std::string>& names) const {
    if (names.empty()) throw std::invalid_argument("test PKI: a server certificate needs a name");
    X509* ca_cert = static_cast<X509*>(m_cert);
    PkeyPtr key = make_key();
    // The first name becomes the CN; all names, the first included, go into the subject
    // alternative names.
    X509Ptr cert = new_cert(key.get(), names.front());
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert)), "X509_set_issuer_name");
    std::string san;
    for (const std::string& n : names) {
        if (!san.empty()) san += ',';
        san += (is_ipv4(n) ? "IP:" : "DNS:") + n;
    }
    add_ext(cert.get(), ca_cert, NID_subject_alt_name, san);
    add_ext(cert.get(), ca_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_cert, NID_authority_key_identifier, "keyid");
    if (X509_sign(cert.get(), static_cast<EVP_PKEY*>(m_key), EVP_sha256()) <= 0) fail("X509_sign");
    return PemPair{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

void write_text_file(const std::string& path, const std::string& text) {
    // Binary mode writes the text byte for byte; closing before the check makes a failed final
    // flush count as an error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace vorn_test
