/*
 * Checks a signed session token against an RSA public key and yields the user's claims, or a text
 * that says why not. verify_session_token loads the key, splits the token, checks the algorithm
 * and the signature, and only then parses the payload and looks at times and audience.
 * ClaimsHandler gathers the payload's top-level members from parser events, and read_claims sorts
 * them into a Claims value. That value points into the handler's members, so the handler has to
 * outlive it. user_from_claims turns the accepted claims into the program's user.
 */
#include "next/auth.hpp"

#include "common/server_functions/call.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "lib/log/log.hpp"

namespace server::next {
namespace {

using boost::system::error_code;

// ---- key

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so a later
// failure does not pick up an old reason. The fallback serves when the queue is empty or the code
// has no text.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

// The RSA public key of a "PUBLIC KEY", "RSA PUBLIC KEY" or "CERTIFICATE" PEM block.
std::expected<Pkey, std::string> read_rsa_public_key(std::string_view pem) {
  // Entries left by earlier calls on this thread would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  // The BIO reads from pem's memory without copying it, so that memory must stay valid until the
  // BIO is freed at the end of the function.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::unexpected(openssl_reason("out of memory"));
  Pkey key;
  // The label decides the way: a certificate has to be parsed as X.509 before its key can be taken
  // out, while the two plain key forms go to the decoder.
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) return std::unexpected(openssl_reason("no certificate"));
    // X509_get_pubkey returns a reference of its own, so the key stays usable after cert is freed
    // on leaving this block.
    key.reset(X509_get_pubkey(cert.get()));
    if (!key) return std::unexpected(openssl_reason("certificate without a usable key"));
  } else {
    // The decoder writes the key through this pointer, so it must be declared before the context.
    // Once decoding has succeeded the key belongs to this function, and key takes it over below.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
        &OSSL_DECODER_CTX_free);
    if (!ctx) return std::unexpected(openssl_reason("no decoder"));
    if (!OSSL_DECODER_from_bio(ctx.get(), bio.get()) || !raw)
      return std::unexpected(openssl_reason("no RSA public key in PEM form"));
    key.reset(raw);
  }
  // Matters for certificates above all, which may hold a key of another type, such as an elliptic
  // curve one; the decoder was already told to look for RSA.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(std::string("not an RSA key"));
  return key;
}

// ---- token segments

std::unexpected<std::string> invalid(std::string_view what) {
  // Marks a rejected token. A key that cannot be read and an expired token are returned without
  // this prefix being put in front.
  return std::unexpected(fmt::format("{}{}", invalid_token_prefix, what));
}

// RS256 means SHA-256 with PKCS #1 v1.5 padding, and both are set explicitly. OpenSSL answers 1
// for a match and zero or a negative number otherwise, so comparing with 1 turns a mismatch and an
// internal error alike into false. pctx belongs to ctx and must not be freed.
bool verify_rs256(EVP_PKEY* key, std::string_view signing_input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  // A failed check leaves entries in the error queue; they are removed so that other OpenSSL users
  // on this thread do not read them as theirs.
  ERR_clear_error();
  return ok;
}

// ---- claims

// What a top-level member of the payload held, as far as the checks need it.
struct Text {
  std::string value;
};
struct Null {};
struct Unsigned {
  std::uint64_t value;
};
// The amount is dropped: the checks need to know just that the number was below zero.
struct Negative {};
// Also holds whole numbers written with a fraction or exponent, and those too large for 64 bits.
// An `exp` of 1.7e9 thus lands here and is refused as a type error.
struct Fraction {
  double value;
};
struct TextArray {};  // an array of texts only, possibly empty
// Booleans, objects, and arrays that hold anything besides texts.
struct Other {};
using Member = std::variant<Text, Null, Unsigned, Negative, Fraction, TextArray, Other>;

// Reads the top level of the payload object member by member; nested values are only classified.
class ClaimsHandler {
 public:
  // The parser takes these limits from its handler. As -1 converts to the largest size_t, they are
  // out of reach.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // In the order of the payload, with no name twice.
  std::vector<std::pair<std::string, Member>> members;
  // Set before the handler stops the parser. Empty after an error, it means the parser itself
  // found the fault, and read_claims then uses the parser's message.
  std::string failure;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // The root object opens depth 1 and is not recorded as a member. For {"a":{"b":1}} the inner
  // object raises the depth to 2, "b" and 1 are passed over, and its end brings the depth back to
  // 1, where on_object_end stores Other under "a".
  bool on_object_begin(error_code& ec) {
    if (depth_ == 0 && !root_seen_) {
      root_seen_ = true;
      ++depth_;
      return true;
    }
    nested_begin();
    return check(ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    // After the root's own end the depth is 0, so nothing is stored for it.
    if (depth_ == 1) value(Other{});
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    // An array that is itself a claim starts as texts only and loses that mark on the first
    // element of another kind. An array deeper down is such an element, hence the false below.
    if (depth_ == 1) array_texts_only_ = true;
    else array_texts_only_ = false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    // An empty array never lost the mark, so it counts as TextArray. ["a",1] lost it at the 1 and
    // becomes Other.
    if (depth_ == 1 && array_texts_only_) value(TextArray{});
    else if (depth_ == 1) value(Other{});
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    // The parser may deliver a long or escaped key in pieces, the last one through on_key, so they
    // are joined in key_. Keys of nested objects are ignored.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // A repeated claim is refused, whether or not read_claims knows its name; otherwise the later
    // value would silently replace the earlier. key_ is copied into the set because value() still
    // needs it.
    if (!keys_.insert(key_).second) {
      failure = fmt::format("duplicate field `{}`", key_);
      return fail(ec);
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) {
      text_.append(s.data(), s.size());
      value(Text{std::move(text_)});
      // A moved-from string has no guaranteed content, and the next text is appended to this one.
      // Texts deeper than depth 1 are skipped without touching array_texts_only_, since texts are
      // what that mark allows.
      text_.clear();
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  // Whole numbers that fit a signed 64-bit integer arrive here, larger ones in on_uint64. Both end
  // as Unsigned, so the checks see one kind.
  bool on_int64(std::int64_t i, boost::json::string_view, error_code& ec) {
    if (i < 0) return scalar(ec, Negative{});
    return scalar(ec, Unsigned{static_cast<std::uint64_t>(i)});
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, error_code& ec) { return scalar(ec, Unsigned{u}); }
  bool on_double(double d, boost::json::string_view, error_code& ec) { return scalar(ec, Fraction{d}); }
  bool on_bool(bool, error_code& ec) { return scalar(ec, Other{}); }
  bool on_null(error_code& ec) { return scalar(ec, Null{}); }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  void nested_begin() {
    if (depth_ >= 2) array_texts_only_ = false;
    ++depth_;
  }
  bool check(error_code& ec) {
    if (depth_ > 64) {
      failure = "nesting too deep";
      return fail(ec);
    }
    return true;
  }
  // The common path of numbers, booleans and null: refused as the root, stored as a claim at depth
  // 1, and deeper down a sign that the surrounding array is not made of texts only.
  template <class T>
  bool scalar(error_code& ec, T m) {
    if (depth_ == 0) return not_object(ec);
    if (depth_ == 1) value(std::move(m));
    else array_texts_only_ = false;
    return true;
  }
  // The member is made in place: g++ 12 takes a moved variant's other alternatives for read
  // uninitialised.
  template <class T>
  void value(T m) {
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key_)),
                         std::forward_as_tuple(std::in_place_type<T>, std::move(m)));
    // Emptied for the same reason as text_: the pieces of the next key are appended.
    key_.clear();
  }
  bool not_object(error_code& ec) {
    failure = "the claims are not a JSON object";
    return fail(ec);
  }
  bool fail(error_code& ec) {
    ec = boost::json::error::syntax;  // any error stops the parser; `failure` says why
    return false;
  }

  // 0 before and after the root object, 1 between its claims, 2 or more inside the value of a
  // claim.
  int depth_ = 0;
  bool root_seen_ = false;
  // Has a meaning only while inside an array that is a claim; it is set anew when such an array
  // begins.
  bool array_texts_only_ = false;
  std::string key_;
  std::string text_;
  std::set<std::string> keys_;
};

// Words for the type errors, with their article, as in "`exp` is a string, expected an unsigned
// 64-bit integer". Without a catch-all, a new kind of member fails to compile until it has a name
// here.
std::string_view kind_name(const Member& m) {
  struct V {
    std::string_view operator()(const Text&) const { return "a string"; }
    std::string_view operator()(const Null&) const { return "null"; }
    std::string_view operator()(const Unsigned&) const { return "an integer"; }
    std::string_view operator()(const Negative&) const { return "a negative integer"; }
    std::string_view operator()(const Fraction&) const { return "a floating point number"; }
    std::string_view operator()(const TextArray&) const { return "an array"; }
    std::string_view operator()(const Other&) const { return "a value of another type"; }
  };
  return std::visit(V{}, m);
}

struct Claims {
  UserClaims user;
  // Null when the claim is absent; a JSON null gives a pointer to a Null member. This and nbf
  // point into the members of the handler passed to read_claims.
  const Member* aud = nullptr;
  const Member* nbf = nullptr;
};

// The parser and its handler die with this call, so the members are moved to handler_out, which
// the caller keeps for as long as it uses the result.
std::expected<Claims, std::string> read_claims(std::string_view payload, ClaimsHandler& handler_out) {
  boost::json::basic_parser<ClaimsHandler> parser(boost::json::parse_options{});
  error_code ec;
  // The false says that no more input follows, so a payload cut off in the middle is an error and
  // not a request for more.
  const std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  ClaimsHandler& h = parser.handler();
  if (ec) {
    std::string why = h.failure.empty() ? ec.message() : h.failure;
    return std::unexpected(fmt::format("invalid claims: {}", why));
  }
  // The parser stops after one complete value. Anything but white space behind it, as in "{} x",
  // is refused here.
  if (payload.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos)
    return std::unexpected(std::string("invalid claims: trailing characters"));
  handler_out = std::move(h);
  Claims out;
  // Presence is noted apart from the values, because an empty text given for `sub` cannot be told
  // from an untouched field.
  bool sub = false, exp = false, user_id = false;
  auto type_error = [](std::string_view field, const Member& m, std::string_view expected) {
    return std::unexpected(fmt::format("invalid claims: `{}` is {}, expected {}", field, kind_name(m), expected));
  };
  auto text = [&](std::string_view field, const Member& m, std::string& into) -> std::expected<void, std::string> {
    if (auto* t = std::get_if<Text>(&m)) {
      into = t->value;
      return {};
    }
    return type_error(field, m, "a string");
  };
  // A null and an absent claim both leave the field without a value; any other kind than a text is
  // an error.
  auto optional_text = [&](std::string_view field, const Member& m,
                           std::optional<std::string>& into) -> std::expected<void, std::string> {
    if (std::holds_alternative<Null>(m)) {
      into.reset();
      return {};
    }
    return text(field, m, into.emplace());
  };
  // The names are bound by reference on purpose: out.aud and out.nbf keep the address of m, which
  // would dangle if each pair were copied. Claims with other names are passed over.
  for (const auto& [key, m] : handler_out.members) {
    std::expected<void, std::string> r;
    if (key == "sub") {
      r = text(key, m, out.user.sub);
      sub = true;
    } else if (key == "exp") {
      if (auto* u = std::get_if<Unsigned>(&m)) out.user.exp = u->value;
      else r = type_error(key, m, "an unsigned 64-bit integer");
      exp = true;
    } else if (key == "first_name") {
      r = optional_text(key, m, out.user.first_name);
    } else if (key == "last_name") {
      r = optional_text(key, m, out.user.last_name);
    } else if (key == "username") {
      r = optional_text(key, m, out.user.username);
    } else if (key == "email") {
      r = optional_text(key, m, out.user.email);
    } else if (key == "user_id") {
      r = text(key, m, out.user.user_id);
      user_id = true;
    } else if (key == "aud") {
      out.aud = &m;
    } else if (key == "nbf") {
      out.nbf = &m;
    }
    if (!r) return std::unexpected(r.error());
  }
  for (auto [present, name] : {std::pair{sub, "sub"}, std::pair{exp, "exp"}, std::pair{user_id, "user_id"}})
    if (!present) return std::unexpected(fmt::format("invalid claims: missing field `{}`", name));
  return out;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Checks against the wall clock, in seconds since the Unix epoch; the overload below takes that
// time as an argument.
std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view key_pem) {
  return verify_session_token(token, key_pem, now_secs());
}

std::expected<UserClaims, std::string> verify_session_token(std::string_view token, std::string_view key_pem,
                                                            std::int64_t now) {
  auto key = read_rsa_public_key(key_pem);
  if (!key) {
    // The exact reason goes to the log, while the caller gets the general text.
    logging::logger("server::next::auth")->error("{}: {}", invalid_key_text, key.error());
    return std::unexpected(std::string(invalid_key_text));
  }

  // Split from the right: "a.b.c" gives the signature "c", then "a.b" gives the header "a" and the
  // payload "b". Fewer than two dots make the token malformed.
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return invalid("malformed token");
  // The signature covers the encoded header and payload with the dot between them, so these bytes
  // are verified just as they came, not decoded and encoded again.
  const std::string_view signing_input = token.substr(0, last_dot);
  const std::string_view signature_b64 = token.substr(last_dot + 1);
  const auto middle_dot = signing_input.rfind('.');
  if (middle_dot == std::string_view::npos) return invalid("malformed token");
  const std::string_view header_b64 = signing_input.substr(0, middle_dot);
  const std::string_view payload_b64 = signing_input.substr(middle_dot + 1);

  // Whatever the header says, nothing but RS256 reaches the key.
  auto header_json = common::server_functions::detail::base64url_decode(header_b64);
  if (!header_json) return invalid("header is not base64url");
  error_code ec;
  auto header = boost::json::parse(*header_json, ec);
  if (ec || !header.is_object()) return invalid("header is not a JSON object");
  const auto* alg = header.as_object().if_contains("alg");
  if (!alg || !alg->is_string()) return invalid("header has no algorithm");
  // The comparison is exact, so "rs256" is refused as well.
  if (alg->as_string() != "RS256") return invalid("algorithm not accepted");

  auto signature = common::server_functions::detail::base64url_decode(signature_b64);
  if (!signature) return invalid("signature is not base64url");
  if (!verify_rs256(key->get(), signing_input, *signature)) return invalid("invalid signature");

  auto payload = common::server_functions::detail::base64url_decode(payload_b64);
  if (!payload) return invalid("payload is not base64url");
  // Must stay declared out here: claims->aud and claims->nbf point into it until the last check.
  ClaimsHandler members;
  auto claims = read_claims(*payload, members);
  if (!claims) return invalid(claims.error());

  const std::uint64_t exp = claims->user.exp;
  // A value beyond the signed range would turn negative in the cast and look long past, so it
  // counts as not expired. With a leeway of 60 and now at 1000, an exp of 940 still passes and 939
  // is expired.
  if (exp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      static_cast<std::int64_t>(exp) < now - token_leeway_secs)
    return std::unexpected(std::string(expired_text));

  // Optional, and may be a fraction. A negative time is long past and is treated as 0. With a
  // leeway of 60 and now at 1000, 1060 passes and 1060.5 is too early.
  if (claims->nbf) {
    double nbf = 0;
    if (auto* u = std::get_if<Unsigned>(claims->nbf)) nbf = static_cast<double>(u->value);
    else if (auto* f = std::get_if<Fraction>(claims->nbf)) nbf = f->value;
    else if (std::holds_alternative<Negative>(*claims->nbf)) nbf = 0;
    else return invalid("`nbf` is not a number");
    if (nbf > static_cast<double>(now + token_leeway_secs)) return invalid("token not yet valid");
  }

  // No audience is expected, so a token meant for one is not for us.
  if (claims->aud && (std::holds_alternative<Text>(*claims->aud) || std::holds_alternative<TextArray>(*claims->aud)))
    return invalid("audience not accepted");

  // Moved explicitly, since a member of a local object is not moved on return by itself.
  return std::move(claims->user);
}

// Takes the claims by value so that a caller can move them in. `sub` and `exp` are not carried
// over; the user is identified by `user_id`.
common::User user_from_claims(UserClaims claims) {
  return common::User{std::move(claims.user_id), std::move(claims.first_name), std::move(claims.last_name),
                      std::move(claims.username), std::move(claims.email)};
}

}  // namespace server::next
