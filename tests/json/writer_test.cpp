/*
 * Checks the text that the JSON writer produces, both from a stored Value and through the
 * streaming Writer, and reads much of it back to prove nothing was lost. Floats get the most work:
 * fixed tables, then large sets of generated and boundary doubles whose text is parsed, read back
 * bit for bit and compared with a slower reference layout. Strings are tested for escaping and for
 * replacement of ill-formed UTF-8, and random trees tie the predicted size to the written text.
 * Random generators have fixed seeds, and the larger loops take their counts from
 * iteration_budget.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "iteration_budget.h"
#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib::json {
namespace {

// Copies the bits into an integer, the defined way to look at them. Tests compare these instead of
// doubles because == finds 0.0 equal to -0.0 and finds NaN unequal to itself.
std::uint64_t bits_of(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// The inverse of bits_of. Some patterns come out as NaN or infinity, so callers must cope with
// values that are not finite.
double double_of(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

std::string f64_text(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

// ---------------------------------------------------------------- floats

TEST(WriterFloat, TextOfEachValueFollowsTheNumberRules) {
  // The decimal exponent picks the form: from -5 to 15 the text is fixed and has a fraction,
  // outside that it has a signed exponent. So 1e15 is written as 1000000000000000.0 but 1e16 as
  // 1e+16, and 0.00001 stays fixed while 1e-6 does not. NaN and infinity have no JSON number and
  // become null.
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1.0, "1.0"},
      {35.0, "35.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.2345e-6, "1.2345e-6"},
      {2.5e-7, "2.5e-7"},
      {-1e-7, "-1e-7"},
      {123.456, "123.456"},
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1.5e16, "-1.5e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {-1.7976931348623157e+308, "-1.7976931348623157e+308"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-1.5, "-1.5"},
      {35.5, "35.5"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) {
    // Prints the bit pattern on failure, which identifies the double exactly where a decimal might
    // round.
    EXPECT_EQ(f64_text(c.value), c.expected) << "bits 0x" << std::hex << bits_of(c.value);
  }
}

TEST(WriterFloat, ValueAndStreamingWriterUseTheSameText) {
  // One value for each kind of output: whole, negative zero, both exponent signs, and null.
  for (double d : {1.0, -0.0, 1e16, 2.5e-7, std::numeric_limits<double>::quiet_NaN()}) {
    std::string streamed;
    Writer(streamed).f64(d);
    EXPECT_EQ(write(Value(d)), f64_text(d));
    EXPECT_EQ(streamed, f64_text(d));
  }
}

// Splits a written float into its significant digits and the decimal
// exponent of the first one, checking the grammar of the text on the way.
struct FloatText {
  // Kept apart from the digits, because -0.0 has no significant digits and its sign would
  // otherwise be lost.
  bool negative = false;
  bool exponent_form = false;
  std::string digits;  // significant digits, no leading or trailing zeros ("" for zero)
  int exponent = 0;    // value = d.ddd x 10^exponent
};

::testing::AssertionResult parse_float_text(const std::string& text, FloatText& out) {
  // Puts the reason in front of the offending text, so each early return explains itself.
  auto bad = [&](const char* why) { return ::testing::AssertionFailure() << why << ": " << text; };
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e');
  if (e != std::string::npos) {
    out.exponent_form = true;
    // d[.ddd]e(+|-)x: one digit 1-9, optional fraction without trailing
    // zero, signed exponent without leading zeros.
    std::string mantissa = text.substr(i, e - i);
    // A leading zero would mean that the exponent is not that of the first significant digit.
    if (mantissa.empty() || mantissa[0] < '1' || mantissa[0] > '9') return bad("mantissa must start with 1-9");
    out.digits = mantissa.substr(0, 1);
    if (mantissa.size() > 1) {
      // A mantissa of two characters can only be a digit and a bare point, so at least three are
      // required once there is a second.
      if (mantissa[1] != '.' || mantissa.size() < 3) return bad("mantissa must be d or d.ddd");
      for (std::size_t k = 2; k < mantissa.size(); ++k) {
        if (mantissa[k] < '0' || mantissa[k] > '9') return bad("non-digit in mantissa");
      }
      if (mantissa.back() == '0') return bad("trailing zero in mantissa");
      out.digits += mantissa.substr(2);
    }
    std::string exponent = text.substr(e + 1);
    if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-')) return bad("exponent needs a sign");
    // This also refuses e+0, which cannot occur: an exponent of zero belongs to the fixed form.
    if (exponent[1] == '0') return bad("exponent with a leading zero");
    for (std::size_t k = 1; k < exponent.size(); ++k) {
      if (exponent[k] < '0' || exponent[k] > '9') return bad("non-digit in exponent");
    }
    out.exponent = std::atoi(exponent.c_str() + (exponent[0] == '+' ? 1 : 0));
    return ::testing::AssertionSuccess();
  }
  // Fixed: (0|[1-9]d*).d+ with no trailing zero in the fraction unless it is
  // exactly ".0".
  const std::size_t point = text.find('.');
  // The fixed form always has a point, which is what keeps 1.0 from reading back as an integer.
  if (point == std::string::npos) return bad("fixed form without a point");
  std::string integer = text.substr(i, point - i);
  std::string fraction = text.substr(point + 1);
  if (integer.empty() || fraction.empty()) return bad("empty integer or fraction part");
  if (integer.size() > 1 && integer[0] == '0') return bad("leading zero");
  for (char c : integer + fraction) {
    if (c < '0' || c > '9') return bad("non-digit");
  }
  // The size test lets the single zero of ".0" through.
  if (fraction.size() > 1 && fraction.back() == '0') return bad("trailing zero in fraction");
  std::string all = integer + fraction;
  std::size_t first = all.find_first_not_of('0');
  // No digit other than zero: the value is 0.0 or -0.0, told apart by the negative flag alone.
  if (first == std::string::npos) {
    out.digits.clear();
    out.exponent = 0;
    return ::testing::AssertionSuccess();
  }
  std::size_t last = all.find_last_not_of('0');
  out.digits = all.substr(first, last - first + 1);
  // Counts from the first significant digit. For 123.456 the integer part has three digits and
  // first is 0, giving 2; for 0.00012 the joined digits are 000012, first is 4, and 1 - 1 - 4
  // gives -4.
  out.exponent = static_cast<int>(integer.size()) - 1 - static_cast<int>(first);
  return ::testing::AssertionSuccess();
}

// Fewest significant digits of a correctly rounded decimal that reads back
// to d. At an exact power of two a shorter text may exist than this finds,
// so it is an upper bound for the shortest.
int shortest_digit_bound(double d) {
  char buffer[64];
  // The precision counts digits after the point, so precision + 1 is the number of significant
  // digits, from 1 to 17.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, d);
    if (bits_of(std::strtod(buffer, nullptr)) == bits_of(d)) return precision + 1;
  }
  // Seventeen significant digits are enough to identify any finite double.
  return 17;
}

// Fills the vector in turn by index: of every four values two are arbitrary bit patterns, one
// looks like a price and one lies near a power of ten. The fixed seed repeats the same generator
// sequence in each run.
std::vector<double> sample_doubles(std::size_t count) {
  std::mt19937_64 random(0x5eed0f10a7ULL);
  std::vector<double> values;
  values.reserve(count);
  while (values.size() < count) {
    switch (values.size() % 4) {
      case 0:
      case 1:
        values.push_back(double_of(random()));
        break;  // any bit pattern
      case 2: {
        // Prices and quantities: an integer scaled by a power of ten.
        static const double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
        // For example 12345 / 100 gives 123.45, a double whose shortest text is much shorter than
        // 17 digits.
        double v = static_cast<double>(random() % 10'000'000'000ULL) / kScale[random() % 9];
        values.push_back((random() & 1) ? -v : v);
        break;
      }
      default: {
        // Near the fixed/exponent boundaries and around powers of ten.
        int exponent = static_cast<int>(random() % 50) - 25;
        // Exponents run from -25 to 24 and the factor from 1.0 to 1.999, so both edges of the
        // fixed range, -5 and 15, fall well inside.
        double v = std::pow(10.0, exponent) * (1.0 + static_cast<double>(random() % 1000) / 1000.0);
        // Up to two steps towards zero reach doubles just under a round value, where the shortest
        // text suddenly needs many digits.
        for (int step = static_cast<int>(random() % 3); step > 0; --step) v = std::nextafter(v, 0.0);
        values.push_back(v);
      }
    }
  }
  return values;
}

TEST(WriterFloat, EveryFiniteTextReadsBackToTheSameBitsInTheRequiredForm) {
  const std::vector<double> values = sample_doubles(iteration_budget(300'000));
  std::size_t failures = 0;
  std::size_t fixed_seen = 0, exponent_seen = 0;
  // Stops after ten counted failures, so that one broken rule does not flood the log.
  for (std::size_t n = 0; n < values.size() && failures < 10; ++n) {
    const double d = values[n];
    const std::string text = f64_text(d);
    // Arbitrary bit patterns include NaN and infinities. They have no float text to parse, so the
    // loop moves on after checking for null.
    if (!std::isfinite(d)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    FloatText parsed;
    auto grammar = parse_float_text(text, parsed);
    if (!grammar) {
      ++failures;
      ADD_FAILURE() << grammar.message();
      continue;
    }
    EXPECT_EQ(parsed.negative, std::signbit(d)) << text;
    // Zero has no first significant digit, so the rule on decimal exponents does not apply to it.
    if (!parsed.digits.empty()) {
      const bool fixed_range = parsed.exponent >= -5 && parsed.exponent <= 15;
      // Equal flags mean a mismatch: a value in the fixed range written with an exponent, or one
      // outside it written without.
      if (fixed_range == parsed.exponent_form) {
        ++failures;
        ADD_FAILURE() << "decimal exponent " << parsed.exponent << " written as " << text;
      }
      (parsed.exponent_form ? exponent_seen : fixed_seen)++;
    }

    auto back = read(text);
    // The type is checked too, since text lacking both point and exponent could give the right
    // number as an integer.
    if (!back.ok() || back->type() != Type::floating || bits_of(back->as_f64()) != bits_of(d)) {
      ++failures;
      ADD_FAILURE() << "bits 0x" << std::hex << bits_of(d) << " written " << text << " does not read back";
      continue;
    }
    // The shortest check costs up to 17 conversions, so sample it.
    if (n % 16 == 0 && !parsed.digits.empty()) {
      const int bound = shortest_digit_bound(d);
      // Only more digits than the bound is an error; fewer can be right at a power of two.
      if (static_cast<int>(parsed.digits.size()) > bound) {
        ++failures;
        ADD_FAILURE() << text << " has " << parsed.digits.size() << " digits, " << bound << " suffice";
      }
    }
  }
  // The sample really covered both forms.
  EXPECT_GT(fixed_seen, values.size() / 6);
  EXPECT_GT(exponent_seen, values.size() / 6);
}

// The text as it was first produced: the shortest digits in scientific form
// from std::to_chars, then taken apart and laid out again. Kept here only as
// the reference the one-pass formatter must match byte for byte.
std::string reference_f64_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  char buffer[40];
  // Without a precision argument, to_chars gives the fewest digits that read back exactly. It
  // writes no terminating zero, so everything below stays within end.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  const char* p = buffer;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The cast gives both iterators the same type, as std::find requires.
  const char* e = std::find(p, static_cast<const char*>(end), 'e');
  char digits[20];
  std::size_t count = 0;
  for (const char* q = p; q < e; ++q) {
    // Collects the digits without the point: 1.2345e-06 leaves 12345 in the array, at most 17
    // digits for a double.
    if (*q != '.') digits[count++] = *q;
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
      // Digits that run out are made up with zeros. For 1e15 there is one digit and integer_digits
      // is 16, giving a 1 and fifteen zeros; for 123.456 the first three of six digits go here and
      // the rest follow the point.
      for (std::size_t i = 0; i < integer_digits; ++i) out.push_back(i < count ? digits[i] : '0');
      out.push_back('.');
      if (count > integer_digits) {
        out.append(digits + integer_digits, count - integer_digits);
      } else {
        out.push_back('0');
      }
    } else {
      out += "0.";
      // An exponent of -1 needs no zero after the point and -5 needs four, so 1e-5 becomes
      // 0.00001.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    }
    return out;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Printing the number again drops the padding that to_chars adds: 1e-06 turns into 1e-6.
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// Values where a formatter's cases meet: whole values around 2^53, decimals
// with few fraction digits around the 2^50 scale of each digit count,
// powers of ten and their neighbours around the fixed/exponent boundaries,
// subnormals and the extremes.
std::vector<double> boundary_doubles() {
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::epsilon(),
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                0x1p53,
                                0x1p50,
                                0x1p52,
                                0x1p64,
                                1e21,
                                1e-7,
                                999999999999999.9,
                                0.1 + 0.2};
  // Marks where the computed values start. The special values above get no neighbours of their
  // own.
  const std::size_t base = values.size();
  // The range goes past both ends of a double on purpose: the lowest powers underflow to zero and
  // the highest overflow to infinity.
  for (int exponent = -330; exponent <= 310; ++exponent) values.push_back(std::pow(10.0, exponent));
  for (int fraction_digits = 0; fraction_digits <= 8; ++fraction_digits) {
    values.push_back(0x1p50 / std::pow(10.0, fraction_digits));
    values.push_back(0x1p53 / std::pow(10.0, fraction_digits));
  }
  // All-ones integers, exact up to 2^53 - 1. From k = 54 the subtraction rounds back to 2^k, so
  // those entries are plain powers of two.
  for (int k = 0; k < 64; ++k) values.push_back(std::ldexp(1.0, k) - 1);
  const std::size_t anchors = values.size();
  // The end is fixed in anchors beforehand, because the loop appends to the vector it walks and
  // would otherwise visit the neighbours it has just added.
  for (std::size_t i = base; i < anchors; ++i) {
    // Copies, not references: push_back may move the elements to new storage.
    double up = values[i], down = values[i];
    for (int step = 0; step < 3; ++step) {
      up = std::nextafter(up, HUGE_VAL);
      down = std::nextafter(down, 0.0);
      values.push_back(up);
      values.push_back(down);
    }
  }
  // Adds the negative of each value, with the old size stored in n so that the loop does not
  // negate its own output.
  for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
  return values;
}

TEST(WriterFloat, TextIsByteForByteTheReferenceLayoutOfTheShortestDigits) {
  std::vector<double> values = sample_doubles(iteration_budget(2'000'000));
  const std::vector<double> boundaries = boundary_doubles();
  values.insert(values.end(), boundaries.begin(), boundaries.end());
  std::mt19937_64 random(0x0f10a7e5ULL);
  for (int i = 0; i < iteration_budget(400'000); ++i) {
    switch (i % 4) {
      case 0:  // whole values of every size
        // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted, nearly all
        // would have 19 or 20 digits.
        values.push_back(static_cast<double>(random() >> (random() % 64)));
        break;
      case 1: {  // an integer with one to eight fraction digits
        static const double kScale[] = {10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
        values.push_back(static_cast<double>(random() >> (random() % 64)) / kScale[random() % 8]);
        break;
      }
      case 2:  // subnormals
        // The mask keeps the 52 fraction bits and clears sign and exponent, which is precisely
        // what makes a double subnormal, or zero if no bit is left.
        values.push_back(double_of(random() & 0x000F'FFFF'FFFF'FFFFULL));
        break;
      default:  // cents, as prices are quoted, and arithmetic on them
        // The division already rounds, and multiplying by a whole number can carry that error into
        // the last digits, as sums on prices do.
        values.push_back(static_cast<double>(random() % 100'000'000) / 100 *
                         static_cast<double>(1 + random() % 1'000'000));
    }
  }
  std::size_t failures = 0;
  for (double d : values) {
    const std::string expected = reference_f64_text(d);
    const std::string text = f64_text(d);
    // Every mismatch is counted, but only the first ten are printed; the final check reports the
    // total.
    if (text != expected && ++failures <= 10) {
      ADD_FAILURE() << "bits 0x" << std::hex << bits_of(d) << " written " << text << ", expected " << expected;
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << values.size();
}

// -------------------------------------------------------------- integers

TEST(WriterInteger, SixtyFourBitValuesAreExact) {
  struct Case {
    // Several values lie just beyond 2^53 in size, where a detour through a double would change
    // the last digit.
    Value value;
    const char* expected;
  } cases[] = {
      {Value(std::uint64_t{0}), "0"},
      {Value(std::int64_t{0}), "0"},
      {Value((std::uint64_t{1} << 53) + 1), "9007199254740993"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::int64_t{-1}), "-1"},
      {Value(-(std::int64_t{1} << 53) - 1), "-9007199254740993"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.expected);
    std::string streamed;
    // The stored type decides which call is made. It is not always the type the case was built
    // from, since a signed value that is not negative is held as unsigned.
    if (c.value.type() == Type::unsigned_integer) {
      Writer(streamed).u64(c.value.as_u64());
    } else {
      Writer(streamed).i64(c.value.as_i64());
    }
    EXPECT_EQ(streamed, c.expected);
  }
  std::string out;
  append_i64(out, 0);
  append_u64(out, 7);
  EXPECT_EQ(out, "07");  // appends, never clears
}

TEST(WriterInteger, NonNegativeSignedValuesAreStoredAsUnsigned) {
  EXPECT_EQ(Value(std::int64_t{5}).type(), Type::unsigned_integer);
  EXPECT_EQ(Value(std::int64_t{-5}).type(), Type::signed_integer);
  // With one stored form for each integer, 5 compares equal whichever integer type it came from.
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
}

// --------------------------------------------------------------- strings

std::string string_text(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(WriterString, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {std::string("x\0y", 3), R"("x\u0000y")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {" ", R"(" ")"},
      {"/", R"("/")"},
      {"</script>", R"("</script>")"},
      {"'", R"("'")"},
      {"不支持的行情品种代码", "\"不支持的行情品种代码\""},
      {"é € 😀", "\"é € 😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // U+FFFD itself is valid text
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},                  // U+10FFFF
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028/2029 as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_text(c.input), c.expected);
    EXPECT_EQ(write(Value(c.input)), c.expected);
  }
}

// The UTF-8 bytes of U+FFFD.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart (the
// substitution every browser's decoder makes).
TEST(WriterString, InvalidUtf8IsReplacedAndNeverThrows) {
  struct Case {
    const char* name;
    std::string input;
    // The content between the quotes. The counts depend on where a sequence first goes wrong: E0
    // cannot be followed by 80, so E0 80 80 yields three replacements, one for each byte. A byte
    // that merely ends a bad sequence is not swallowed, so the quote after C3 is still there and
    // still escaped.
    std::string expected_content;
  } cases[] = {
      {"lone 0xff",
       "a\xFF"
       "b",
       "a" + replaced(1) + "b"},
      {"lone continuation", "\x80", replaced(1)},
      {"overlong C0 80", "\xC0\x80", replaced(2)},
      {"overlong E0 80 80", "\xE0\x80\x80", replaced(3)},
      {"encoded surrogate ED A0 80", "\xED\xA0\x80", replaced(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
      {"F5 lead", "\xF5\x80\x80\x80", replaced(4)},
      {"lead at end", "ok\xC3", "ok" + replaced(1)},
      {"lead before ASCII", "\xC3(", replaced(1) + "("},
      {"two-byte lead before a quote", "\xC3\"", replaced(1) + "\\\""},
      {"valid after invalid", "\xFF中", replaced(1) + "中"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_NO_THROW(append_string(out, c.input)) << c.name;
    EXPECT_EQ(out, "\"" + c.expected_content + "\"") << c.name;
    EXPECT_TRUE(is_valid_utf8(out)) << c.name;
  }
}

// Here the bytes are a correct beginning that stops too early. E4 B8 could have become a
// character, so the pair counts as one ill-formed part and gets one replacement, unlike the
// sequences that are wrong from their second byte.
TEST(WriterString, TruncatedSequenceIsOneReplacement) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected_content;
  } cases[] = {
      {"three-byte sequence cut after two", "\xE4\xB8", replaced(1)},
      {"three-byte sequence cut, then ASCII",
       "\xE4\xB8"
       "a",
       replaced(1) + "a"},
      {"four-byte sequence cut after three", "\xF0\x9F\x98", replaced(1)},
      {"four-byte sequence cut, then valid", "\xF0\x9F\x98中", replaced(1) + "中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_text(c.input), "\"" + c.expected_content + "\"") << c.name;
  }
}

TEST(WriterString, AnyBytesGiveValidJsonThatReadsBackWhenTheInputWasValid) {
  std::mt19937_64 random(42);
  // The pieces include parts of characters, so neighbours may join up: C3 followed by A9 makes a
  // valid é, while either alone is ill-formed.
  static const std::string kPieces[] = {"a", "\"",   "\\",   "\n",           std::string("\0", 1), "\x1f", "\x7f", "中",
                                        "😀", "\xC3", "\xA9", "\xED\xA0\x80", "\xF0\x9F",           "\xFF", "/"};
  for (int n = 0; n < 20'000; ++n) {
    std::string input;
    for (int k = static_cast<int>(random() % 12); k > 0; --k) {
      if (random() % 3 == 0) {
        // One piece in three is a single arbitrary byte, to reach combinations that the list does
        // not hold.
        input.push_back(static_cast<char>(random()));
      } else {
        input += kPieces[random() % std::size(kPieces)];
      }
    }
    const std::string text = string_text(input);
    ASSERT_TRUE(is_valid_utf8(text));
    auto back = read(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message;
    ASSERT_TRUE(back->is_string());
    // Input with ill-formed bytes cannot come back equal, since those were replaced; for it, valid
    // text that reads as a string is all that is required.
    if (is_valid_utf8(input)) {
      ASSERT_EQ(back->as_string(), input);
    }
  }
}

// ------------------------------------------------------------ value form

TEST(WriterValue, SortedOrderSortsEveryNestedObjectByKeyBytes) {
  // In byte order the keys are Z (5A), a, z, 7F and then é, which starts with C3. The upper-case
  // letter thus comes first and the accented one last.
  Object inner{{"z", Value(1)}, {"a", Value(2)}, {"é", Value(3)}, {"\x7f", Value(4)}, {"Z", Value(5)}};
  Object in_array{{"y", Value(nullptr)}, {"x", Value(true)}};
  Object top{
      {"b", Value(inner)},   {"aa", Value(Array{Value(in_array), Value(Object{})})},
      {"a", Value("first")}, {"", Value(0)},
      {"B", Value(1.5)},
  };
  // The objects lie directly in a member and inside an array, so sorting has to descend through
  // both kinds of container.
  const Value value{top};
  EXPECT_EQ(write(value, KeyOrder::sorted),
            R"({"":0,"B":1.5,"a":"first","aa":[{"x":true,"y":null},{}],"b":{"Z":5,"a":2,"z":1,)"
            "\"\x7f\":4,\"é\":3}}");
  // Stored order is the default and untouched by a sorted write.
  EXPECT_EQ(write(value),
            "{\"b\":{\"z\":1,\"a\":2,\"é\":3,\"\x7f\":4,\"Z\":5},\"aa\":[{\"y\":null,\"x\":true},{}],"
            "\"a\":\"first\",\"\":0,\"B\":1.5}");
}

TEST(WriterValue, SortedOrderKeepsTheLastOfTwoEqualKeys) {
  Value value{Object{}};
  value.push_member("k", Value(1));
  value.push_member("a", Value(2));
  value.push_member("k", Value(3));
  // A sorted write gives the key once with its latest value, the same member that find returns.
  EXPECT_EQ(write(value, KeyOrder::sorted), R"({"a":2,"k":3})");
  EXPECT_EQ(value.find("k")->as_u64(), 3u);
}

TEST(WriterValue, ScalarsAndEmptyContainers) {
  struct Case {
    Value value;
    const char* expected;
  } cases[] = {
      {Value(), "null"},
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      {Value(Array{Value(Array{}), Value(Object{}), Value(nullptr)}), "[[],{},null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.expected);
    EXPECT_EQ(write(c.value, KeyOrder::sorted), c.expected);
  }
}

// A random tree of every kind of value: numbers of each form, strings with
// escapes and ill-formed UTF-8, objects with repeated keys.
Value random_tree(std::mt19937_64& random, int depth) {
  static const std::string kPieces[] = {"a",    "\"",           "\\",   "\n", std::string("\0", 1), "\x1f", "中",
                                        "\xC3", "\xED\xA0\x80", "\xFF", "k"};
  // Joins up to five pieces. With so few pieces, and sometimes none, keys within one object often
  // repeat or are empty.
  auto text = [&] {
    std::string out;
    for (int k = static_cast<int>(random() % 6); k > 0; --k) out += kPieces[random() % std::size(kPieces)];
    return out;
  };
  // Kinds 0 to 6 are scalars and 7 and 8 containers. At depth 0 only scalars can be drawn, which
  // ends the recursion.
  const auto kind = random() % (depth > 0 ? 9 : 7);
  switch (kind) {
    case 0:
      return Value(nullptr);
    case 1:
      return Value(random() % 2 == 0);
    case 2:
      return Value(static_cast<std::uint64_t>(random() >> (random() % 64)));
    case 3:
      // The shift is at least 1, so the value fits a signed integer before it is negated. The
      // extra -1 makes every result negative and lets it reach the minimum without overflow.
      return Value(-static_cast<std::int64_t>(random() >> (1 + random() % 63)) - 1);
    case 4:
      return Value(double_of(random()));
    case 5:
      return Value(static_cast<double>(random() % 100'000) / 100);
    case 6:
      return Value(text());
    case 7: {
      Array items;
      for (int k = static_cast<int>(random() % 5); k > 0; --k) items.push_back(random_tree(random, depth - 1));
      return Value(std::move(items));
    }
    default: {
      Value object{Object{}};
      // Up to four members are added one at a time with push_member, the call that the test for
      // equal keys relies on too.
      for (int k = static_cast<int>(random() % 5); k > 0; --k)
        object.push_member(text(), random_tree(random, depth - 1));
      return object;
    }
  }
}

TEST(WriterValue, WrittenSizeIsTheLengthOfTheWrittenText) {
  // Integers at every change of digit count, and the extremes.
  Array edges{Value(std::numeric_limits<std::uint64_t>::max()), Value(std::numeric_limits<std::int64_t>::min())};
  // The last pass uses 10^18. Multiplying once more gives 10^19, which still fits 64 unsigned
  // bits, so the loop ends instead of wrapping around.
  for (std::uint64_t power = 1; power <= 1'000'000'000'000'000'000ULL; power *= 10) {
    // For 1000 this gives 999, 1000 and 1001, both sides of the step from three digits to four,
    // and the next lines add each with either sign.
    for (std::uint64_t n : {power - 1, power, power + 1}) {
      edges.emplace_back(n);
      edges.emplace_back(-static_cast<std::int64_t>(n));
    }
  }
  // Doubles of every form: the whole, short decimals, the general path.
  for (double d : sample_doubles(iteration_budget(100'000))) edges.emplace_back(d);
  for (double d : boundary_doubles()) edges.emplace_back(d);
  for (const Value& edge : edges) ASSERT_EQ(written_size(edge), write(edge).size()) << write(edge);

  std::mt19937_64 random(0x5123);
  for (int n = 0; n < iteration_budget(20'000); ++n) {
    const Value value = random_tree(random, 4);
    // The two orders can differ in length, as a sorted write leaves out earlier members with a
    // repeated key. The size has to be computed for the order actually used.
    for (KeyOrder order : {KeyOrder::as_stored, KeyOrder::sorted}) {
      ASSERT_EQ(written_size(value, order), write(value, order).size()) << write(value, order);
    }
  }
}

TEST(WriterValue, ReplyTextHoldsItsEnvelopeInItsOwnBuffer) {
  // The longest bridge envelope, and the newline of a line, around a reply.
  const std::string head = "{\"page\":18446744073709551615,\"ok\":false,\"error\":";
  std::mt19937_64 random(0x42);
  for (int n = 0; n < iteration_budget(500); ++n) {
    const Value value = random_tree(random, 4);
    std::string reply = write_reply(value, KeyOrder::sorted);
    // The room for the envelope must be spare capacity only and must not show in the text.
    ASSERT_EQ(reply, write(value, KeyOrder::sorted));
    // Taken before the edits, for if the string had to grow, its data would move to another
    // address.
    const char* buffer = reply.data();
    reply.insert(0, head);
    reply += "}\n";
    // Compares two addresses, not two texts. Head and tail add 50 bytes, so even a reply as short
    // as null must come with that much room.
    EXPECT_EQ(reply.data(), buffer) << "the envelope moved the reply to another buffer";
  }
}

// --------------------------------------------------------- streaming writer

TEST(StreamingWriter, PlacesCommasInNestedObjectsAndArrays) {
  // Text already in the string must survive, as the writer only appends.
  std::string out = "prefix:";
  Writer w(out);
  // The chain puts a value after each situation that affects commas: the start of a container, a
  // scalar, an empty container and a closed nested one. It also mixes in a whole Value with its
  // own key order, raw JSON inserted as it stands, and an infinity, which becomes null.
  w.begin_object()
      .key("a")
      .u64(1)
      .key("b")
      .begin_array()
      .u64(1)
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .begin_array()
      .i64(-1)
      .f64(2.0)
      .end_array()
      .string("x")
      .end_array()
      .key("c")
      .begin_object()
      .key("d")
      .null()
      .key("e")
      .boolean(false)
      .key("f")
      .begin_object()
      .key("g")
      .begin_array()
      .end_array()
      .end_object()
      .end_object()
      .key("h")
      .value(Value(Object{{"z", Value(1)}, {"y", Value(2)}}), KeyOrder::sorted)
      .key("i")
      .raw(R"([1,{"j":2}])")
      .key("k")
      .f64(std::numeric_limits<double>::infinity())
      .end_object();
  EXPECT_EQ(out, R"(prefix:{"a":1,"b":[1,{},[],[-1,2.0],"x"],"c":{"d":null,"e":false,"f":{"g":[]}},)"
                 R"("h":{"y":2,"z":1},"i":[1,{"j":2}],"k":null})");
}

TEST(StreamingWriter, ArrayOfRecordsEqualsTheValueWrite) {
  std::string out;
  // One writer serves the whole array, as it has to remember between records whether a comma is
  // due.
  Writer w(out);
  Array records;
  w.begin_array();
  for (std::uint64_t i = 0; i < 3; ++i) {
    w.begin_object()
        .key("time")
        .u64(i)
        .key("close")
        .f64(1.5 * static_cast<double>(i))
        .key("tag")
        .string("t\"")
        .end_object();
    records.emplace_back(
        Object{{"time", Value(i)}, {"close", Value(1.5 * static_cast<double>(i))}, {"tag", Value("t\"")}});
  }
  w.end_array();
  // Comparing with the Value route shows that the two ways of writing agree; the literal below
  // then fixes what both must produce.
  EXPECT_EQ(out, write(Value(records)));
  EXPECT_EQ(
      out,
      R"([{"time":0,"close":0.0,"tag":"t\""},{"time":1,"close":1.5,"tag":"t\""},{"time":2,"close":3.0,"tag":"t\""}])");
}

TEST(StreamingWriter, KeysAreEscapedLikeStrings) {
  std::string out;
  Writer(out).begin_object().key("a\"\n中").u64(1).end_object();
  EXPECT_EQ(out, "{\"a\\\"\\n中\":1}");
}

TEST(StreamingWriter, KeysOfAnyLengthBeforeAnyValue) {
  // The lengths run from an empty key to a long one, with three neighbouring sizes in between, so
  // a key is tried just below, at and above one length.
  for (std::size_t length : {0, 1, 59, 60, 61, 200}) {
    const std::string name(length, 'k');
    const std::string key = "\"" + name + "\":";
    std::string out;
    Writer w(out);
    // The same key comes before a float, a string, an array, an integer and null, so each kind of
    // value follows a key of this length. The streaming writer emits repeated keys as given and
    // does not merge them.
    w.begin_object().key(name).f64(-0.5).key(name).string("s").key(name).begin_array().u64(1).end_array();
    w.key(name).u64(7).key(name).null().end_object();
    EXPECT_EQ(out, "{" + key + "-0.5," + key + "\"s\"," + key + "[1]," + key + "7," + key + "null}") << length;
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::json
