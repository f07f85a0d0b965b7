/*
 * Makes key pairs and compact signed tokens with OpenSSL, throwing std::runtime_error when key
 * generation, PEM writing or RS256 signing fails. A KeyPair keeps its key in a shared_ptr, so
 * copies share one key, and its PEM forms go through write_pem, which collects the text in a
 * memory BIO. Both sign functions encode header and payload with base64url, join them with a dot
 * and sign exactly that text; the JSON is neither parsed nor checked, so a test can sign malformed
 * content.
 */
#include "tests/auth/tokens.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

namespace auth_test {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer and the text has no terminating zero, so it is
  // copied by length while the BIO is still alive.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

template <class F>
std::string write_pem(F f) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!f(bio.get())) throw std::runtime_error("PEM write failed");
  return bio_text(bio.get());
}

}  // namespace

KeyPair KeyPair::rsa(int bits) {
  KeyPair k;
  k.key_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("RSA key generation failed");
  return k;
}

KeyPair KeyPair::ec() {
  KeyPair k;
  k.key_.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("EC key generation failed");
  return k;
}

std::string KeyPair::public_pem() const {
  return write_pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key_.get()) == 1; });
}

std::string KeyPair::rsa_public_pem() const {
  return write_pem([&](BIO* b) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr),
        &OSSL_ENCODER_CTX_free);
    return ctx && OSSL_ENCODER_to_bio(ctx.get(), b) == 1;
  });
}

std::string KeyPair::certificate_pem() const {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // X.509 versions are numbered from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key_.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Subject and issuer have to be the same for a self-signed certificate, so the name is copied
  // once its CN is in place. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  return write_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
}

std::string KeyPair::private_pem() const {
  return write_pem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

std::string base64url(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Bits wait in acc until six are there; older bits may shift out of the top, as they were
  // already written. For "f" (102) the loop emits 102 >> 2 = 25, 'Z', and two bits are left. The
  // tail pads them with zeros to 32, 'g', giving "Zg" with no '=' padding.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(digits[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(digits[(acc << (6 - bits)) & 63]);
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sign_rs256(const KeyPair& key, std::string_view header_json, std::string_view payload_json) {
  std::string input = base64url(header_json) + "." + base64url(payload_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  // The first EVP_DigestSign has no output buffer and just reports the largest signature size. The
  // second writes the signature and sets len to the real size, which the resize then applies.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("signing failed");
  sig.resize(len);
  return input + "." + base64url(sig);
}

std::string sign_hs256(std::string_view secret, std::string_view header_json, std::string_view payload_json) {
  std::string input = base64url(header_json) + "." + base64url(payload_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

}  // namespace auth_test
