#pragma once
// Text forms of 64-bit floats: all of them start from the shortest digits that read back to the
// same value and differ only in layout.
#include <string>

namespace common {

// JSON layout: 45.0, 52.52, 0.0001, 1e-6, 1.2345e20; NaN and infinities as null.
void append_json_number(std::string& out, double value);

// Diagnostic layout: at least one fraction digit (13.0, -0.0); exponent form at 1e16 and above
// and for non-zero magnitudes below 1e-4 (1e16, 1.5e-5); NaN, inf, -inf.
std::string debug_number(double value);

// Plain decimal layout, never an exponent, whole numbers without a point (52, 0.0000001, -0);
// NaN, inf, -inf.
std::string display_number(double value);

}  // namespace common
