/*
 * Formats doubles by splitting the magnitude into its shortest digits and a decimal point
 * position, then laying these out in plain or exponent form. The public functions deal with sign,
 * zero, NaN and infinities first, because shortest expects a positive finite value. They differ in
 * where they switch to an exponent and in how they write whole numbers.
 */
#include "common/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace common {
namespace {

// Shortest round-trip digits d1..dn and the point position k: value = 0.d1..dn * 10^k.
struct Shortest {
  char digits[24];
  int count = 0;
  int k = 0;
};

// Takes the scientific form apart: 52.52 prints as 5.252e+01, which gives the digits 5252, count 4
// and k = 2.
Shortest shortest(double magnitude) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') s.digits[s.count++] = *p;
  int exp = 0;
  if (p < res.ptr) {
    ++p;  // 'e'
    // std::from_chars refuses a leading plus sign, so it is stepped over; a minus is accepted.
    std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp);
  }
  s.k = exp + 1;
  return s;
}

void append_exponent_form(std::string& out, const Shortest& s) {
  out.push_back(s.digits[0]);
  if (s.count > 1) {
    out.push_back('.');
    out.append(s.digits + 1, s.count - 1);
  }
  out.push_back('e');
  char buf[8];
  // The point sits after the first digit here instead of before it, hence k - 1: 1e-6 has k = -5.
  auto res = std::to_chars(buf, buf + sizeof buf, s.k - 1);
  out.append(buf, res.ptr);
}

// Plain decimal digits; fraction_zero adds ".0" to whole numbers.
void append_plain(std::string& out, const Shortest& s, bool fraction_zero) {
  // The three cases by example: 0.05 (digit 5, k = -1) needs one zero after the point, 1200
  // (digits 12, k = 4) needs two zeros at the end, and 52.52 has its point inside the digits.
  if (s.k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.k), '0');
    out.append(s.digits, s.count);
  } else if (s.count <= s.k) {
    out.append(s.digits, s.count);
    out.append(static_cast<std::size_t>(s.k - s.count), '0');
    if (fraction_zero) out += ".0";
  } else {
    out.append(s.digits, s.k);
    out.push_back('.');
    out.append(s.digits + s.k, s.count - s.k);
  }
}

bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  // The sign is already written, so negative zero comes out as -0.0.
  if (value == 0) {
    out += "0.0";
    return;
  }
  Shortest s = shortest(std::fabs(value));
  bool integral = s.count <= s.k;
  // Together these tests mean k from -4 to 16, so 0.00001 and 1e15 stay plain while 1e-6 and 1e16
  // take an exponent.
  if ((integral && s.k <= 16) || (s.k > 0 && s.k <= 16) || (s.k > -5 && s.k <= 0))
    append_plain(out, s, true);
  else
    append_exponent_form(out, s);
}

std::string debug_number(double value) {
  std::string out;
  if (append_special(out, value)) return out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0) {
    out += "0.0";
    return out;
  }
  Shortest s = shortest(magnitude);
  // The lower limit is higher than in append_json_number: 0.00001 is written here as 1e-5.
  if (magnitude < 1e-4 || magnitude >= 1e16)
    append_exponent_form(out, s);
  else
    append_plain(out, s, true);
  return out;
}

std::string display_number(double value) {
  std::string out;
  if (append_special(out, value)) return out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0) {
    out.push_back('0');
    return out;
  }
  // The length grows with the magnitude: 1e300 gives 301 digits.
  append_plain(out, shortest(magnitude), false);
  return out;
}

}  // namespace common
