// The portable elementary functions against values worked out to 120 digits elsewhere, the
// special values the C library gives, and dense sweeps against the long double library.
#include "circuit/portable/portable_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace qor::portable {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// As an expected value this matches a NaN of either sign and payload, because the special-value
// test asks only isnan of the result.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Runs the function under test by its table name. The calls are unqualified on purpose: inside
// qor::portable the lookup finds the portable functions before the C library's global ones, so a
// std:: here would make the tests compare the library with itself. Only pow reads y.
double call(const std::string& name, double x, double y) {
    if (name == "exp") return exp(x);
    if (name == "log") return log(x);
    if (name == "log10") return log10(x);
    if (name == "pow") return pow(x, y);
    if (name == "sin") return sin(x);
    if (name == "cos") return cos(x);
    if (name == "tan") return tan(x);
    if (name == "atan") return atan(x);
    // Whatever name was not matched above ends here, so a new or misspelled name in a table would
    // be run as tanh, not refused.
    return tanh(x);
}

// The error allowed, in units in the last place of the exact result.
double allowed_ulps(const std::string& name) { return name == "tan" || name == "tanh" ? 3.0 : 1.0; }

// Distance of got from the exact value hi + lo in ulps of hi.
double ulps_from(double got, double hi, double lo) {
    // The gap from |hi| up to the next double: 2^-52 for hi = 1, and 2^-1074 for a subnormal hi or
    // for 0, so the divisor below stays above zero. At a power of two this is the wider of the two
    // neighbouring gaps. hi must be finite, as infinity minus infinity is NaN.
    const double ulp = std::nextafter(std::fabs(hi), inf) - std::fabs(hi);
    // The order matters: hi + lo would round straight back to hi and lose lo, while got - hi is
    // exact for a close result and leaves room for lo. For exp(1), lo is about 1.30 * 2^-53 and
    // the ulp is 2^-51, so returning hi itself scores about 0.33.
    return std::fabs((got - hi) - lo) / ulp;
}

// One argument and its exact result. The table writes its numbers in hexadecimal so that each
// literal is exactly the double meant, with no decimal rounding of the argument, which near a
// multiple of pi / 2 would change the result entirely.
struct Known {
    const char* name;
    double x, y;
    double hi, lo;  // the exact value, as the nearest double and the rest
};

// Ends of the ranges, arguments near multiples of pi / 2, subnormal results and arguments,
// overflow's edge, and the points the models use (10^(dB / 20), the carbon element's exponent).
constexpr Known known[] = {
    {"exp", -0x1.748cccccccccdp+9, 0.0, 0x0.0000000000001p-1022, -0x0.0p+0},
    {"exp", -0x1.5e00000000000p+9, 0.0, 0x1.14f2b0fb9307fp-1010, 0x0.00000000000acp-1022},
    {"exp", -0x1.4800000000000p+4, 0.0, 0x1.57a3afeed00abp-30, 0x1.3f4d19cefc8abp-84},
    {"exp", -0x1.0000000000000p+0, 0.0, 0x1.78b56362cef38p-2, -0x1.ca8a4270fadf5p-57},
    {"exp", -0x1.b7cdfd9d7bdbbp-34, 0.0, 0x1.ffffffff24190p-1, 0x1.31714b6a191dcp-57},
    {"exp", 0x1.56e1fc2f8f359p-997, 0.0, 0x1.0000000000000p+0, 0x0.0p+0},
    {"exp", 0x1.0000000000000p-1, 0.0, 0x1.a61298e1e069cp+0, -0x1.b4690082a4906p-55},
    {"exp", 0x1.0000000000000p+0, 0.0, 0x1.5bf0a8b145769p+1, 0x1.4d57ee2b1013ap-53},
    {"exp", 0x1.26bb1bbb55516p+1, 0.0, 0x1.4000000000001p+3, 0x1.c6b626e893394p-52},
    {"exp", 0x1.62ccccccccccdp+6, 0.0, 0x1.f4705bbffae5cp+127, -0x1.15587b1bf5d2cp+71},
    {"exp", 0x1.5e00000000000p+9, 0.0, 0x1.d945df4f8ec8ep+1009, 0x1.183392684a46ep+954},
    {"exp", 0x1.62e3d70a3d70ap+9, 0.0, 0x1.fe9ce5c4c52b4p+1023, 0x1.a8a120488d827p+969},
    {"log", 0x0.0000000000001p-1022, 0.0, -0x1.74385446d71c3p+9, -0x1.8e569fa8ee781p-45},
    {"log", 0x0.012688b70e62bp-1022, 0.0, -0x1.64e69394d9508p+9, -0x1.35918fe61c196p-47},
    {"log", 0x1.6a0902de00d1bp-1, 0.0, -0x1.62e6b3842a25ep-2, 0x1.ab287f524a622p-56},
    {"log", 0x1.ffffffff24190p-1, 0.0, -0x1.b7ce00005e728p-34, -0x1.4e26c2c41bcddp-88},
    {"log", 0x1.000000006df38p+0, 0.0, 0x1.b7cdffffa18d8p-34, -0x1.4e193d3be4369p-88},
    {"log", 0x1.0000000000000p+1, 0.0, 0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56},
    {"log", 0x1.4000000000000p+3, 0.0, 0x1.26bb1bbb55516p+1, -0x1.f48ad494ea3e9p-53},
    {"log", 0x1.7e43c8800759cp+996, 0.0, 0x1.5963447f87fb5p+9, 0x1.abccc0710fcd4p-46},
    {"log10", 0x1.56e1fc2f8f359p-997, 0.0, -0x1.2c00000000000p+8, 0x1.9183449324080p-57},
    {"log10", 0x1.0000000000000p-1, 0.0, -0x1.34413509f79ffp-2, 0x1.9dc1da994fd21p-59},
    {"log10", 0x1.0000000000000p+1, 0.0, 0x1.34413509f79ffp-2, -0x1.9dc1da994fd21p-59},
    {"log10", 0x1.f400000000000p+9, 0.0, 0x1.8000000000000p+1, 0x0.0p+0},
    {"log10", 0x1.81cd6c8b43958p+13, 0.0, 0x1.05db618083a9ep+2, -0x1.e95dc88960540p-52},
    {"sin", 0x1.5798ee2308c3ap-27, 0.0, 0x1.5798ee2308c3ap-27, -0x1.9ca58cce0be35p-83},
    {"sin", 0x1.0000000000000p-1, 0.0, 0x1.eaee8744b05f0p-2, -0x1.789b43c9b027dp-58},
    {"sin", 0x1.921fb54442d18p+0, 0.0, 0x1.0000000000000p+0, -0x1.377ce858a5d48p-109},
    {"sin", 0x1.921fb54442d18p+1, 0.0, 0x1.1a62633145c07p-53, -0x1.f1976b7ed8fbdp-109},
    {"sin", -0x1.4000000000000p+1, 0.0, -0x1.326af0dcfcab1p-1, 0x1.fd42734161659p-55},
    {"sin", 0x1.9000000000000p+6, 0.0, -0x1.03425b78c4db8p-1, -0x1.c23d8557420fbp-59},
    {"sin", 0x1.88b3333333333p+10, 0.0, 0x1.e17408a08ca8fp-9, 0x1.47ca95cf9d66ap-64},
    {"sin", 0x1.24f8000000000p+19, 0.0, -0x1.b40318b8c1727p-3, -0x1.c8ef651399c47p-57},
    {"cos", -0x1.4f8b588e368f1p-17, 0.0, 0x1.ffffffff920c8p-1, 0x1.3149f1007a5f5p-58},
    {"cos", 0x1.921fb54442d18p-1, 0.0, 0x1.6a09e667f3bcdp-1, -0x1.ec4c7696139d5p-56},
    {"cos", 0x1.921fb54442d18p+0, 0.0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110},
    {"cos", 0x1.8000000000000p+1, 0.0, -0x1.fae04be85e5d2p-1, -0x1.83effc17efb54p-55},
    {"cos", 0x1.9000000000000p+6, 0.0, 0x1.b981dbf665fdfp-1, 0x1.8fd0cdcd985e8p-55},
    {"cos", 0x1.24f8000000000p+19, 0.0, 0x1.f44324418dcfap-1, -0x1.e8e970fbe3ebdp-55},
    {"tan", 0x1.0624dd2f1a9fcp-10, 0.0, 0x1.0624e2e91ebe4p-10, -0x1.32550ec3a4a2cp-64},
    {"tan", 0x1.8000000000000p+0, 0.0, 0x1.c33ed50b88777p+3, 0x1.697584f023122p-51},
    {"tan", 0x1.921fb54442d18p+0, 0.0, 0x1.d02967c31cdb5p+53, -0x1.f3c72fe49aa2ap-3},
    {"tan", 0x1.8000000000000p+1, 0.0, -0x1.23ef71254b86fp-3, -0x1.996164fbff0a8p-60},
    {"tan", -0x1.5e00000000000p+9, 0.0, 0x1.4beaba1020051p-1, 0x1.fdceaa3650406p-55},
    {"atan", 0x1.b7cdfd9d7bdbbp-34, 0.0, 0x1.b7cdfd9d7bdbbp-34, -0x1.b0b0ffe8fae2bp-102},
    {"atan", 0x1.eb851eb851eb8p-6, 0.0, 0x1.eb5f644234b83p-6, -0x1.d5b86f78baa55p-60},
    {"atan", 0x1.c000000000000p-2, 0.0, 0x1.a64eec3cc23fdp-2, -0x1.24dec1b50b7ffp-56},
    {"atan", 0x1.fae147ae147aep-1, 0.0, 0x1.8f8d0f7321467p-1, 0x1.3b2c0f753e4bep-55},
    {"atan", 0x1.0000000000000p+0, 0.0, 0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
    {"atan", 0x1.028f5c28f5c29p+0, 0.0, 0x1.94abcd5ca9acfp-1, 0x1.f92791b513fcbp-55},
    {"atan", 0x1.c7ae147ae147bp+2, 0.0, 0x1.6e6707b22dda0p+0, 0x1.a283fe52636acp-55},
    {"atan", 0x1.2a05f20000000p+33, 0.0, 0x1.921fb543d4de0p+0, 0x1.408aa5768deb7p-54},
    {"atan", -0x1.c000000000000p+1, 0.0, -0x1.4ae10fc6589a5p+0, 0x1.3b03e8a27f555p-54},
    {"tanh", 0x1.12e0be826d695p-30, 0.0, 0x1.12e0be826d695p-30, -0x1.a68cd9e985016p-92},
    {"tanh", 0x1.0624dd2f1a9fcp-10, 0.0, 0x1.0624d77516ce2p-10, 0x1.503e7c8bbc70ep-66},
    {"tanh", -0x1.3333333333333p-2, 0.0, -0x1.2a4dda7d914fap-2, 0x1.dcaef7d34268ap-58},
    {"tanh", 0x1.0000000000000p-2, 0.0, 0x1.f597ea69a1c86p-3, -0x1.d94e51c4f71acp-60},
    {"tanh", 0x1.3333333333333p-1, 0.0, 0x1.12f8292d2ccfcp-1, -0x1.0d9ae81e75aabp-55},
    {"tanh", 0x1.b333333333333p+0, 0.0, 0x1.deedf00d3e7f5p-1, 0x1.c693afb92a97ep-58},
    {"tanh", 0x1.4000000000000p+2, 0.0, 0x1.fff419668df11p-1, 0x1.a800b7186cb57p-56},
    {"tanh", 0x1.2000000000000p+4, 0.0, 0x1.ffffffffffffcp-1, -0x1.6d875fbbc0c4dp-56},
    {"pow", 0x1.4000000000000p+3, -0x1.2cccccccccccdp+2, 0x1.4ebfdd286009ap-16, 0x1.ed58f16f95898p-70},
    {"pow", 0x1.4000000000000p+3, 0x1.999999999999ap-5, 0x1.1f3c99f6bc436p+0, 0x1.d25d7f4e621eap-54},
    {"pow", 0x1.3333333333333p-2, 0x1.999999999999ap+0, 0x1.2a593bd9b8511p-3, 0x1.14374821f90cfp-57},
    {"pow", 0x1.f0a3d70a3d70ap+0, -0x1.b851eb851eb85p-2, 0x1.810c5dc8a6541p-1, -0x1.650c7a51e09f5p-57},
    {"pow", 0x1.4000000000000p+1, 0x1.9200000000000p+6, 0x1.cea6159a7eaa7p+132, -0x1.1e83345e271b6p+78},
    {"pow", 0x1.ffffde7210be9p-1, 0x1.e848000000000p+19, 0x1.78b5570a90a47p-2, 0x1.e7bf520ab4dbdp-57},
    {"pow", 0x1.4000000000000p+3, 0x1.2c00000000000p+8, 0x1.7e43c8800759cp+996, -0x1.698fdc7ace0cap+942},
    {"pow", 0x1.c000000000000p+2, -0x1.8000000000000p+1, 0x1.7e225515a4f1dp-9, 0x1.b9d7b26106b7ap-65},
    {"pow", -0x1.0000000000000p+1, 0x1.4000000000000p+2, -0x1.0000000000000p+5, 0x0.0p+0},
};

TEST(PortableMath, MatchesHighPrecisionValues) {
    for (const Known& k : known) {
        const double got = call(k.name, k.x, k.y);
        // An allowance of 1 accepts both doubles that enclose the exact value, where correct
        // rounding would accept only the nearer one. A NaN result fails too, since no comparison
        // with NaN holds. EXPECT lets the remaining rows run after a failure.
        EXPECT_LE(ulps_from(got, k.hi, k.lo), allowed_ulps(k.name))
            << k.name << "(" << k.x << ", " << k.y << ") = " << got << ", exact " << k.hi;
    }
}

// Unlike the table of known values, nothing is tolerated here: results must be equal, zeros must
// carry the right sign, and NaN is asked for by kind.
TEST(PortableMath, SpecialValuesAsTheCLibraryHasThem) {
    struct Case {
        const char* name;
        double x, y, expected;
    };
    // Some rows sit just past an edge: the largest double has a logarithm of about 709.78, so
    // exp(710) overflows, and exp(-746) lies below half the smallest subnormal and gives 0.
    // pow(-8, 1.0 / 3) is NaN because the exponent is not an integer, while the odd exponent 3
    // keeps the sign of -2 and of -0.0.
    const Case cases[] = {
        {"exp", inf, 0, inf},        {"exp", -inf, 0, 0.0},       {"exp", 710.0, 0, inf},
        {"exp", -746.0, 0, 0.0},     {"exp", 0.0, 0, 1.0},        {"log", 0.0, 0, -inf},
        {"log", inf, 0, inf},        {"log", -1.0, 0, nan},       {"log", 1.0, 0, 0.0},
        {"log10", 0.0, 0, -inf},     {"log10", -2.0, 0, nan},     {"log10", 1e23, 0, 23.0},
        {"pow", nan, 0.0, 1.0},      {"pow", 1.0, nan, 1.0},      {"pow", 2.0, nan, nan},
        {"pow", -8.0, 1.0 / 3, nan}, {"pow", -2.0, 3.0, -8.0},    {"pow", -2.0, 2.0, 4.0},
        {"pow", 0.0, -1.0, inf},     {"pow", -0.0, 3.0, -0.0},    {"pow", 0.0, 2.0, 0.0},
        {"pow", inf, -2.0, 0.0},     {"pow", -inf, 3.0, -inf},    {"pow", 0.5, inf, 0.0},
        {"pow", 2.0, -inf, 0.0},     {"pow", -1.0, inf, 1.0},     {"pow", 10.0, 400.0, inf},
        {"pow", 10.0, -400.0, 0.0},  {"pow", 2.0, -1074.0, 0x1p-1074}, {"pow", 2.0, 1023.0, 0x1p1023},
        {"sin", inf, 0, nan},        {"sin", -0.0, 0, -0.0},      {"cos", -inf, 0, nan},
        {"cos", 0.0, 0, 1.0},        {"tan", nan, 0, nan},        {"tan", -0.0, 0, -0.0},
        {"atan", inf, 0, std::acos(-1.0) / 2}, {"atan", -inf, 0, -std::acos(-1.0) / 2}, {"atan", -0.0, 0, -0.0},
        {"tanh", inf, 0, 1.0},       {"tanh", -30.0, 0, -1.0},    {"tanh", -0.0, 0, -0.0},
    };
    for (const Case& c : cases) {
        const double got = call(c.name, c.x, c.y);
        const std::string where = std::string(c.name) + "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")";
        // NaN is unequal even to itself, so EXPECT_EQ could not pass for these rows.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << where << " = " << got;
        } else {
            EXPECT_EQ(got, c.expected) << where;
            // 0.0 == -0.0 holds, so the equality above would let sin(-0.0) return +0.0; the sign
            // bit tells them apart.
            EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << where;
        }
    }
}

// Reproducible arguments: a 64-bit generator of our own, mapped onto [lo, hi] or onto
// [lo, hi] in the logarithm.
struct Arguments {
    // Each draw advances this, so the arguments depend on the seed and on the number of draws
    // before them. Adding or reordering sweeps changes the points of the later ones.
    uint64_t state;
    double unit() {
        // The unsigned product wraps modulo 2^64 by definition, and that wrap is the generator's
        // modulus; a signed type would make the overflow undefined.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 53 bits, which a double holds exactly, and drops the low ones,
        // the least random in a generator of this kind. The result runs from 0 to 1 - 2^-53 and
        // never reaches 1.
        return double(state >> 11) * 0x1p-53;
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    double log_uniform(double lo, double hi) { return lo * std::pow(hi / lo, unit()); }
};

// The std:: prefix is needed here, as a plain call could find the portable functions. The long
// double argument selects the library's long double overloads, and widening the callers' doubles
// or floats to it is exact.
long double reference(const std::string& name, long double x, long double y) {
    if (name == "exp") return std::exp(x);
    if (name == "log") return std::log(x);
    if (name == "log10") return std::log10(x);
    if (name == "pow") return std::pow(x, y);
    if (name == "sin") return std::sin(x);
    if (name == "cos") return std::cos(x);
    if (name == "tan") return std::tan(x);
    if (name == "atan") return std::atan(x);
    return std::tanh(x);
}

// The float arguments select the float forms. log, log10 and tan have no branch and would run as
// tanh, so the list of names in the float loop must stay within those handled here.
float call_float(const std::string& name, float x, float y) {
    if (name == "exp") return exp(x);
    if (name == "pow") return pow(x, y);
    if (name == "sin") return sin(x);
    if (name == "cos") return cos(x);
    if (name == "atan") return atan(x);
    return tanh(x);
}

// Double sweeps remember their worst point and are judged once each at the end; the float loop
// judges every point. One generator feeds both in turn.
TEST(PortableMath, SweepsStayWithinTheirUlpsOfTheLongDoubleLibrary) {
    // The long double library is 11 bits finer than double: fine enough to judge the last bit.
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is no finer than double";
    struct Sweep {
        const char* name;
        double lo, hi;
        // Chooses log_uniform over uniform. A range that crosses zero, such as tanh's -25 to 25,
        // needs false, because the ratio of its ends is negative and has no real fractional power.
        bool logarithmic;
        double y_lo, y_hi;  // pow's exponent
    };
    const Sweep sweeps[] = {
        {"exp", -745.0, 709.7, false, 0, 0}, {"exp", -1.0, 1.0, false, 0, 0},
        {"log", 1e-320, 1e308, true, 0, 0},  {"log", 0.5, 2.0, false, 0, 0},
        {"log10", 1e-300, 1e300, true, 0, 0}, {"pow", 1e-3, 1e3, true, -5.0, 5.0},
        {"pow", 0.9, 1.1, false, -300.0, 300.0}, {"sin", -10.0, 10.0, false, 0, 0},
        {"sin", -8e5, 8e5, false, 0, 0},      {"cos", -10.0, 10.0, false, 0, 0},
        {"cos", -8e5, 8e5, false, 0, 0},      {"tan", -10.0, 10.0, false, 0, 0},
        {"atan", 1e-12, 1e12, true, 0, 0},    {"atan", -3.0, 3.0, false, 0, 0},
        {"tanh", -25.0, 25.0, false, 0, 0},   {"tanh", -1e-3, 1e-3, false, 0, 0},
    };
    // Some runtimes take the long double sine from the processor's own instruction, whose
    // reduction by pi is coarse: near 3 pi it misses sin by far more than an ulp of double.
    // There the trigonometric sweeps cannot judge the last bit and are left out. (The argument
    // is read at run time: the compiler would work the sine out exactly itself.)
    volatile const long double near_three_pi = 0x1.2d97c7f3321d2p+3;  // sin = 0x1.a79394c9e8a0ap-52 + 0x1.456737b06ea17p-106
    // Taking off the leading double first cancels the bulk exactly; the second subtraction then
    // leaves just the library's own error. The sum of the two constants would not fit a 64-bit
    // significand.
    const long double sine_error = std::sin(near_three_pi) - 0x1.a79394c9e8a0ap-52L - 0x1.456737b06ea17p-106L;
    // Near 2^-52 a 64-bit long double has an ulp of 2^-115, so the limit of 2^-110 forgives 32 of
    // them, yet is only 1/64 of the double ulp, 2^-104. This one point decides for sin, cos and
    // tan together.
    const bool trigonometry_judged = std::fabs(sine_error) < 0x1p-110L;
    Arguments args{12345};
    for (const Sweep& s : sweeps) {
        const std::string name = s.name;
        // The skip comes before any draw, so on such a runtime the later sweeps see other
        // arguments than elsewhere.
        if (!trigonometry_judged && (name == "sin" || name == "cos" || name == "tan")) continue;
        double worst = 0.0, worst_x = 0.0, worst_y = 0.0;
        for (int i = 0; i < 20000; ++i) {
            // x and y are drawn in separate statements because the order of evaluation of function
            // arguments is unspecified, and the sequence would then depend on the compiler.
            const double x = s.logarithmic ? args.log_uniform(s.lo, s.hi) : args.uniform(s.lo, s.hi);
            // Functions of one argument have the range 0 to 0 and get y = 0, but still spend a
            // draw, so each point costs two.
            const double y = args.uniform(s.y_lo, s.y_hi);
            const long double exact = reference(s.name, x, y);
            // Splits the reference into the nearest double and the rest, the form ulps_from takes.
            // Judging against hi alone would blur the limit: with the exact value 0.4 ulp above
            // hi, a result one ulp below hi is 1.4 off but would count as 1.0.
            const double hi = double(exact);
            const double error = ulps_from(call(s.name, x, y), hi, double(exact - hi));
            // The commas keep all three assignments under the one condition. On a tie the earlier
            // point stays.
            if (error > worst) worst = error, worst_x = x, worst_y = y;
        }
        EXPECT_LE(worst, allowed_ulps(s.name)) << s.name << " over [" << s.lo << ", " << s.hi << "], worst at "
                                               << worst_x << ", " << worst_y;
    }
    // The float forms round the double result once: within one float ulp.
    for (const char* name : {"exp", "pow", "sin", "cos", "atan", "tanh"}) {
        // Made a string so that == compares text; on the bare const char* it would compare
        // addresses.
        const std::string n = name;
        if (!trigonometry_judged && (n == "sin" || n == "cos")) continue;
        for (int i = 0; i < 20000; ++i) {
            // e^80 is about 5.5e34 and e^-80 about 1.8e-35, both inside float's normal range, so
            // exp neither overflows nor turns subnormal. For pow, bases of 1e-3 to 1e3 with
            // exponents up to 3 in size stay within about 1e-9 to 1e9.
            const float x = n == "exp" ? float(args.uniform(-80.0, 80.0))
                            : n == "pow" ? float(args.log_uniform(1e-3, 1e3))
                                         : float(args.uniform(-20.0, 20.0));
            const float y = float(args.uniform(-3.0, 3.0));
            const float exact = float(reference(n, x, y));
            const float got = call_float(n, x, y);
            // INFINITY is a float, which keeps this in the float nextafter. The double inf
            // declared above would select the double overload, whose far smaller gap would then be
            // lost or wrong in the float subtraction.
            const float ulp = std::nextafter(std::fabs(exact), INFINITY) - std::fabs(exact);
            // Passes when got equals the rounded reference or is the next float. ASSERT ends the
            // whole test at the first miss, so a broken function does not print thousands of
            // failures.
            ASSERT_LE(std::fabs(got - exact), ulp) << n << "(" << x << ", " << y << ")";
        }
    }
}

}  // namespace
}  // namespace qor::portable
