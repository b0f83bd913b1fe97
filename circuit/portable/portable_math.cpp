#include "circuit/portable/portable_math.h"

#include <bit>
#include <cmath>  // exact operations only: fabs, copysign, floor, nearbyint, signbit
#include <cstdint>
#include <limits>

namespace qor::portable {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A value as an unevaluated sum hi + lo, |lo| at most half an ulp of hi.
struct Pair {
    double hi, lo;
};

// a + b exactly, for |a| >= |b| or a == 0.
inline Pair fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a + b exactly (Knuth).
inline Pair two_sum(double a, double b) {
    const double s = a + b;
    const double b_part = s - a;
    return {s, (a - (s - b_part)) + (b - b_part)};
}

// a * b exactly (Dekker's product on Veltkamp's halves), for |a|, |b| below 2^995.
inline Pair two_product(double a, double b) {
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double ca = splitter * a, cb = splitter * b;
    const double a_hi = ca - (ca - a), a_lo = a - a_hi;
    const double b_hi = cb - (cb - b), b_lo = b - b_hi;
    const double p = a * b;
    return {p, ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo};
}

// 2^n for -1022 <= n <= 1023.
inline double power_of_two(int64_t n) { return std::bit_cast<double>(uint64_t(n + 1023) << 52); }

// ---- exponential ----------------------------------------------------------------------

// 2^(j / 64), j = 0 ... 63, as the nearest double and the rest.
constexpr Pair exp2_sixty_fourths[64] = {
    {0x1.0000000000000p+0, 0x0.0p+0}, {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55}, {0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54}, {0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54}, {0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55}, {0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54}, {0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54}, {0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55}, {0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55}, {0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54}, {0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55}, {0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59}, {0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56}, {0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55}, {0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54}, {0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54}, {0x1.6623882552225p+0, -0x1.bb60987591c34p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54}, {0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55}, {0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55}, {0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54}, {0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54}, {0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57}, {0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56}, {0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54}, {0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54}, {0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56}, {0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55}, {0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56}, {0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55}, {0x1.da9e603db3285p+0, 0x1.c2300696db532p-54},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54}, {0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54}, {0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54}, {0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55},
};

constexpr double sixty_four_over_ln2 = 0x1.71547652b82fep+6;
constexpr double ln2_over_64_hi = 0x1.62e42fefa0000p-7;  // 36 bits: k times it is exact for |k| < 2^17
constexpr double ln2_over_64_lo = 0x1.cf79abc9e3b3ap-46;
constexpr double largest_exp_argument = 0x1.62e42fefa39efp+9;  // ln of the largest double
constexpr double below_all_exp_results = -745.2;                // exp rounds to 0 below

// x = (k / 64) ln 2 + r, |r| <= ln 2 / 128 (plus a small tail the caller knows): e^r - 1 by
// its Taylor polynomial to r^6 (the rest is below 2^-64), 2^(k / 64) from the table.
struct Reduction {
    int64_t k;
    double p;  // e^r - 1
};

inline Reduction reduce_exp(double x, double tail) {
    const double kd = std::nearbyint(x * sixty_four_over_ln2);
    const double r = ((x - kd * ln2_over_64_hi) - kd * ln2_over_64_lo) + tail;
    const double r2 = r * r;
    const double p = r + r2 * (0.5 + r * (1.0 / 6.0)) +
                     r2 * r2 * ((1.0 / 24.0) + r * (1.0 / 120.0) + r2 * (1.0 / 720.0));
    return {int64_t(kd), p};
}

// e^(x + tail) for results below 2^-999, subnormals rounded once. The subnormals' grid is
// so coarse that the result comes within 2^-60 of a rounding boundary more often than
// elsewhere, so e^r and its product with the table are kept to twice the precision here.
// Scaled by 2^1022 the subnormals are the multiples of 2^-52 below 1: adding 1 rounds the sum
// once onto that grid.
double exp_tiny(double x, double tail) {
    const double kd = std::nearbyint(x * sixty_four_over_ln2);
    const Pair reduced = two_sum(x - kd * ln2_over_64_hi, tail - kd * ln2_over_64_lo);  // the first exact
    const double r = reduced.hi, r_tail = reduced.lo;
    const double r2 = r * r;
    const double rest = r2 * (0.5 + r * (1.0 / 6.0)) + r2 * r2 * ((1.0 / 24.0) + r * (1.0 / 120.0) + r2 * (1.0 / 720.0));
    const double p_lo = rest + r_tail * (1.0 + (r + rest));  // e^(r + r_tail) - 1 = r + p_lo
    const int64_t k = int64_t(kd);
    const Pair& t = exp2_sixty_fourths[k & 63];
    const Pair tr = two_product(t.hi, r);
    const Pair lead = two_sum(t.hi, tr.hi);
    const double lo = lead.lo + (tr.lo + t.hi * p_lo + t.lo * (1.0 + r));
    const double scale = power_of_two((k >> 6) + 1022);  // k >> 6 >= -1075
    const double y_hi = lead.hi * scale, y_lo = lo * scale;
    if (y_hi + y_lo >= 1.0) return (y_hi + y_lo) * 0x1p-1022;
    const Pair sum = two_sum(1.0, y_hi);
    return ((sum.hi + (sum.lo + y_lo)) - 1.0) * 0x1p-1022;
}

// e^(x + tail) for -745.2 <= x <= ln(largest double), |tail| tiny against 1.
double exp_with_tail(double x, double tail) {
    const Reduction z = reduce_exp(x, tail);
    const Pair& t = exp2_sixty_fourths[z.k & 63];
    const double lo = t.lo + t.hi * z.p;
    const int64_t n = z.k >> 6;  // the result is (t.hi + lo) 2^n
    if (n > -1000 && n < 1000) return std::bit_cast<double>(std::bit_cast<uint64_t>(t.hi + lo) + (uint64_t(n) << 52));
    if (n >= 1000) return (t.hi + lo) * power_of_two(n - 1000) * 0x1p1000;  // exact up to overflow
    return exp_tiny(x, tail);
}

// e^u - 1 for 0 < u <= 44.
double expm1_positive(double u) {
    const Reduction z = reduce_exp(u, 0.0);
    const Pair& t = exp2_sixty_fourths[z.k & 63];
    const double scale = power_of_two(z.k >> 6);
    // scale * t.hi - 1 is exact while the scale is below 2^53.
    return (scale * t.hi - 1.0) + scale * (t.lo + t.hi * z.p);
}

// ---- logarithm ------------------------------------------------------------------------

constexpr double ln2_hi = 0x1.62e42fefa3800p-1;  // 42 bits: times an exponent, exact
constexpr double ln2_lo = 0x1.ef35793c76730p-45;

// ln x as hi + lo, to about 2^-59 relative, for positive finite x. x = 2^e m with
// sqrt(1/2) <= m < sqrt(2); ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716, with
// s kept to twice the precision and the series to s^23 (the rest is below 2^-60).
Pair log_parts(double x) {
    uint64_t bits = std::bit_cast<uint64_t>(x);
    int64_t e = 0;
    if (bits < (uint64_t(1) << 52)) {  // subnormal
        bits = std::bit_cast<uint64_t>(x * 0x1p54);
        e = -54;
    }
    e += int64_t(bits >> 52) - 1023;
    double m = std::bit_cast<double>((bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1023) << 52));
    if (m > 1.4142135623730951) {
        m *= 0.5;
        e += 1;
    }
    const double f = m - 1.0;  // exact
    const Pair denominator = fast_two_sum(2.0, f);
    const double s = f / denominator.hi;
    const Pair back = two_product(s, denominator.hi);
    const double s_lo = (((f - back.hi) - back.lo) - s * denominator.lo) / denominator.hi;
    const double s2 = s * s;
    double q = 1.0 / 23.0;
    q = q * s2 + 1.0 / 21.0;
    q = q * s2 + 1.0 / 19.0;
    q = q * s2 + 1.0 / 17.0;
    q = q * s2 + 1.0 / 15.0;
    q = q * s2 + 1.0 / 13.0;
    q = q * s2 + 1.0 / 11.0;
    q = q * s2 + 1.0 / 9.0;
    q = q * s2 + 1.0 / 7.0;
    q = q * s2 + 1.0 / 5.0;
    q = q * s2 + 1.0 / 3.0;
    const double series_rest = 2.0 * s * s2 * q;
    const double ed = double(e);
    const Pair lead = two_sum(ed * ln2_hi, 2.0 * s);
    return fast_two_sum(lead.hi, lead.lo + (ed * ln2_lo + (2.0 * s_lo + series_rest)));
}

// ---- sine and cosine ------------------------------------------------------------------

constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
// pi / 2 in three parts of 33 bits or fewer: k times the first two are exact for |k| < 2^20.
constexpr double half_pi_1 = 0x1.921fb54400000p+0;
constexpr double half_pi_2 = 0x1.0b4611a600000p-34;
constexpr double half_pi_3 = 0x1.3198a2e037073p-69;
constexpr double quarter_pi = 0x1.921fb54442d18p-1;

// x = k pi / 2 + r + r_lo, |r| <= pi / 4 (slightly more from rounding), |r_lo| at most half
// an ulp of r; quadrant = k mod 4.
struct Angle {
    double r, r_lo;
    int quadrant;
};

Angle reduce_angle(double x) {
    const double kd = std::nearbyint(x * two_over_pi);
    const double t = x - kd * half_pi_1;  // exact
    const Pair d = two_sum(t, -(kd * half_pi_2));
    const double quadrant = kd - 4.0 * std::floor(kd * 0.25);
    const Pair r = fast_two_sum(d.hi, d.lo - kd * half_pi_3);  // |r_lo| <= ulp(r) / 2
    return {r.hi, r.lo, int(quadrant)};
}

// sin(r + r_lo), |r| <= pi / 4 + a little: Taylor terms to r^17 (the rest is below 2^-60).
double sin_kernel(double r, double r_lo) {
    const double r2 = r * r;
    double s = 1.0 / 355687428096000.0;
    s = s * r2 - 1.0 / 1307674368000.0;
    s = s * r2 + 1.0 / 6227020800.0;
    s = s * r2 - 1.0 / 39916800.0;
    s = s * r2 + 1.0 / 362880.0;
    s = s * r2 - 1.0 / 5040.0;
    s = s * r2 + 1.0 / 120.0;
    s = s * r2 - 1.0 / 6.0;
    return r + (r * r2 * s + r_lo * (1.0 - 0.5 * r2 + r2 * r2 * (1.0 / 24.0)));
}

// cos(r + r_lo), |r| <= pi / 4 + a little: Taylor terms to r^18; 1 - r^2 / 2 with its
// rounding error carried.
double cos_kernel(double r, double r_lo) {
    const double r2 = r * r;
    double c = -1.0 / 6402373705728000.0;
    c = c * r2 + 1.0 / 20922789888000.0;
    c = c * r2 - 1.0 / 87178291200.0;
    c = c * r2 + 1.0 / 479001600.0;
    c = c * r2 - 1.0 / 3628800.0;
    c = c * r2 + 1.0 / 40320.0;
    c = c * r2 - 1.0 / 720.0;
    c = c * r2 + 1.0 / 24.0;
    const double w = 0.5 * r2;
    const double lead = 1.0 - w;
    return lead + (((1.0 - lead) - w) + (r2 * r2 * c - r_lo * (r - r * r2 * (1.0 / 6.0))));
}

// ---- arctangent -----------------------------------------------------------------------

// atan(k / 16), k = 0 ... 16, as the nearest double and the rest.
constexpr Pair atan_sixteenths[17] = {
    {0x0.0p+0, 0x0.0p+0}, {0x1.ff55bb72cfdeap-5, -0x1.c934d86d23f1dp-60},
    {0x1.fd5ba9aac2f6ep-4, -0x1.cd37686760c17p-59}, {0x1.7b97b4bce5b02p-3, 0x1.347b0b4f881cap-58},
    {0x1.f5b75f92c80ddp-3, 0x1.8ab6e3cf7afbdp-57}, {0x1.362773707ebccp-2, -0x1.963a544b672d8p-57},
    {0x1.6f61941e4def1p-2, -0x1.c63aae6f6e918p-56}, {0x1.a64eec3cc23fdp-2, -0x1.24dec1b50b7ffp-56},
    {0x1.dac670561bb4fp-2, 0x1.a2b7f222f65e2p-56}, {0x1.0657e94db30d0p-1, -0x1.d5b495f6349e6p-56},
    {0x1.1e00babdefeb4p-1, -0x1.928df287a668fp-58}, {0x1.345f01cce37bbp-1, 0x1.1021137c71102p-55},
    {0x1.4978fa3269ee1p-1, 0x1.2419a87f2a458p-56}, {0x1.5d58987169b18p-1, 0x1.0028e4bc5e7cap-57},
    {0x1.700a7c5784634p-1, -0x1.8c34d25aadef6p-56}, {0x1.819d0b7158a4dp-1, -0x1.bf76229d3b917p-56},
    {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
};
constexpr double half_pi_hi = 0x1.921fb54442d18p+0;
constexpr double half_pi_lo = 0x1.1a62633145c07p-54;

// atan(v + v_lo) for 0 <= v <= 1 as hi + lo: atan(c) + atan((v - c) / (1 + v c)) with c the
// nearest sixteenth, so |t| <= 1/32 and the series to t^13 leaves less than 2^-70.
Pair atan_unit(double v, double v_lo) {
    const double kd = std::nearbyint(v * 16.0);
    const double c = kd * 0.0625;
    const double numerator = v - c;  // exact
    const Pair vc = two_product(v, c);
    Pair den = fast_two_sum(1.0, vc.hi);
    den.lo += vc.lo;
    const double t = numerator / den.hi;
    const Pair back = two_product(t, den.hi);
    const double t_lo = (((numerator - back.hi) - back.lo) - t * den.lo) / den.hi;
    const double t2 = t * t;
    double a = 1.0 / 13.0;
    a = a * t2 - 1.0 / 11.0;
    a = a * t2 + 1.0 / 9.0;
    a = a * t2 - 1.0 / 7.0;
    a = a * t2 + 1.0 / 5.0;
    a = a * t2 - 1.0 / 3.0;
    const Pair& base = atan_sixteenths[int(kd)];
    const double small = t + (t_lo + t * t2 * a + v_lo / (1.0 + v * v));
    return {base.hi, base.lo + small};
}

// ln x for float arguments: centres c = 1 + (i + 1/2) / 32 of the 32 intervals of the
// mantissa, 1 / c and ln c, each the nearest double.
struct Centre {
    double value, inverse, log;
};
constexpr Centre float_log_centres[32] = {
    {0x1.0400000000000p+0, 0x1.f81f81f81f820p-1, 0x1.fc0a8b0fc03e4p-7}, {0x1.0c00000000000p+0, 0x1.e9131abf0b767p-1, 0x1.77458f632dcfcp-5},
    {0x1.1400000000000p+0, 0x1.dae6076b981dbp-1, 0x1.341d7961bd1d1p-4}, {0x1.1c00000000000p+0, 0x1.cd85689039b0bp-1, 0x1.a926d3a4ad563p-4},
    {0x1.2400000000000p+0, 0x1.c0e070381c0e0p-1, 0x1.0d77e7cd08e59p-3}, {0x1.2c00000000000p+0, 0x1.b4e81b4e81b4fp-1, 0x1.44d2b6ccb7d1ep-3},
    {0x1.3400000000000p+0, 0x1.a98ef606a63bep-1, 0x1.7ab890210d909p-3}, {0x1.3c00000000000p+0, 0x1.9ec8e951033d9p-1, 0x1.af3c94e80bff3p-3},
    {0x1.4400000000000p+0, 0x1.948b0fcd6e9e0p-1, 0x1.e27076e2af2e6p-3}, {0x1.4c00000000000p+0, 0x1.8acb90f6bf3aap-1, 0x1.0a324e27390e3p-2},
    {0x1.5400000000000p+0, 0x1.8181818181818p-1, 0x1.22941fbcf7966p-2}, {0x1.5c00000000000p+0, 0x1.78a4c8178a4c8p-1, 0x1.3a64c556945eap-2},
    {0x1.6400000000000p+0, 0x1.702e05c0b8170p-1, 0x1.51aad872df82dp-2}, {0x1.6c00000000000p+0, 0x1.6816816816817p-1, 0x1.686c81e9b14afp-2},
    {0x1.7400000000000p+0, 0x1.6058160581606p-1, 0x1.7eaf83b82afc3p-2}, {0x1.7c00000000000p+0, 0x1.58ed2308158edp-1, 0x1.947941c2116fbp-2},
    {0x1.8400000000000p+0, 0x1.51d07eae2f815p-1, 0x1.a9cec9a9a084ap-2}, {0x1.8c00000000000p+0, 0x1.4afd6a052bf5bp-1, 0x1.beb4d9da71b7cp-2},
    {0x1.9400000000000p+0, 0x1.446f86562d9fbp-1, 0x1.d32fe7e00ebd5p-2}, {0x1.9c00000000000p+0, 0x1.3e22cbce4a902p-1, 0x1.e744261d68788p-2},
    {0x1.a400000000000p+0, 0x1.3813813813814p-1, 0x1.faf588f78f31fp-2}, {0x1.ac00000000000p+0, 0x1.323e34a2b10bfp-1, 0x1.0723e5c1cdf40p-1},
    {0x1.b400000000000p+0, 0x1.2c9fb4d812ca0p-1, 0x1.109f39e2d4c97p-1}, {0x1.bc00000000000p+0, 0x1.27350b8812735p-1, 0x1.19ee6b467c96fp-1},
    {0x1.c400000000000p+0, 0x1.21fb78121fb78p-1, 0x1.23130d7bebf43p-1}, {0x1.cc00000000000p+0, 0x1.1cf06ada2811dp-1, 0x1.2c0e9ed448e8cp-1},
    {0x1.d400000000000p+0, 0x1.1811811811812p-1, 0x1.34e289d9ce1d3p-1}, {0x1.dc00000000000p+0, 0x1.135c81135c811p-1, 0x1.3d9026a7156fbp-1},
    {0x1.e400000000000p+0, 0x1.0ecf56be69c90p-1, 0x1.4618bc21c5ec2p-1}, {0x1.ec00000000000p+0, 0x1.0a6810a6810a7p-1, 0x1.4e7d811b75bb1p-1},
    {0x1.f400000000000p+0, 0x1.0624dd2f1a9fcp-1, 0x1.56bf9d5b3f399p-1}, {0x1.fc00000000000p+0, 0x1.0204081020408p-1, 0x1.5ee02a9241675p-1},
};

}  // namespace

double exp(double x) {
    if (x != x) return x;
    if (x > largest_exp_argument) return infinity;
    if (x < below_all_exp_results) return 0.0;
    return exp_with_tail(x, 0.0);
}

double log(double x) {
    if (!(x > 0.0)) return x == 0.0 ? -infinity : not_a_number;
    if (x == infinity) return x;
    return log_parts(x).hi;
}

double log10(double x) {
    if (!(x > 0.0)) return x == 0.0 ? -infinity : not_a_number;
    if (x == infinity) return x;
    constexpr double inv_ln10_hi = 0x1.bcb7b1526e50ep-2;
    constexpr double inv_ln10_lo = 0x1.95355baaafad3p-57;
    const Pair l = log_parts(x);
    const Pair p = two_product(l.hi, inv_ln10_hi);
    return p.hi + (p.lo + (l.hi * inv_ln10_lo + l.lo * inv_ln10_hi));
}

double pow(double x, double y) {
    if (y == 0.0 || x == 1.0) return 1.0;
    if (x != x || y != y) return x + y;
    const double ay = std::fabs(y);
    const bool integer = std::floor(y) == y;
    const bool odd = integer && ay < 0x1p53 && std::floor(y * 0.5) != y * 0.5;
    const double sign = std::signbit(x) && odd ? -1.0 : 1.0;
    const double ax = std::fabs(x);
    if (ay == infinity) {
        if (ax == 1.0) return 1.0;
        return (ax > 1.0) == (y > 0.0) ? infinity : 0.0;
    }
    if (ax == 0.0) return sign * (y > 0.0 ? 0.0 : infinity);
    if (ax == infinity) return sign * (y > 0.0 ? infinity : 0.0);
    if (x < 0.0 && !integer) return not_a_number;
    const Pair l = log_parts(ax);
    const double z = y * l.hi;
    if (z > 710.0) return sign * infinity;
    if (z < -746.0) return sign * 0.0;
    const Pair p = two_product(y, l.hi);
    if (p.hi > largest_exp_argument) return sign * infinity;
    if (p.hi < below_all_exp_results) return sign * 0.0;
    return sign * exp_with_tail(p.hi, p.lo + y * l.lo);
}

double sin(double x) {
    if (std::fabs(x) <= quarter_pi) return x == 0.0 ? x : sin_kernel(x, 0.0);
    if (!(std::fabs(x) < infinity)) return x - x;
    const Angle a = reduce_angle(x);
    switch (a.quadrant) {
        case 0: return sin_kernel(a.r, a.r_lo);
        case 1: return cos_kernel(a.r, a.r_lo);
        case 2: return -sin_kernel(a.r, a.r_lo);
        default: return -cos_kernel(a.r, a.r_lo);
    }
}

double cos(double x) {
    if (std::fabs(x) <= quarter_pi) return cos_kernel(x, 0.0);
    if (!(std::fabs(x) < infinity)) return x - x;
    const Angle a = reduce_angle(x);
    switch (a.quadrant) {
        case 0: return cos_kernel(a.r, a.r_lo);
        case 1: return -sin_kernel(a.r, a.r_lo);
        case 2: return -cos_kernel(a.r, a.r_lo);
        default: return sin_kernel(a.r, a.r_lo);
    }
}

double tan(double x) {
    if (x == 0.0) return x;
    if (!(std::fabs(x) < infinity)) return x - x;
    const Angle a = std::fabs(x) <= quarter_pi ? Angle{x, 0.0, 0} : reduce_angle(x);
    const double s = sin_kernel(a.r, a.r_lo), c = cos_kernel(a.r, a.r_lo);
    return a.quadrant % 2 == 0 ? s / c : -c / s;
}

double atan(double x) {
    if (x != x) return x;
    const double ax = std::fabs(x);
    if (ax < 0x1p-27) return x;  // the x^3 / 3 term is below half an ulp
    if (ax > 0x1p60) return std::copysign(half_pi_hi, x);
    if (ax <= 1.0) {
        const Pair a = atan_unit(ax, 0.0);
        return std::copysign(a.hi + a.lo, x);
    }
    // atan(x) = pi / 2 - atan(1 / x), with 1 / x kept to twice the precision.
    const double u = 1.0 / ax;
    const Pair back = two_product(u, ax);
    const double u_lo = ((1.0 - back.hi) - back.lo) / ax;
    const Pair a = atan_unit(u, u_lo);
    const Pair d = two_sum(half_pi_hi, -a.hi);
    return std::copysign(d.hi + (d.lo + (half_pi_lo - a.lo)), x);
}

double tanh(double x) {
    if (x != x) return x;
    const double ax = std::fabs(x);
    if (ax < 0x1p-27) return x;  // the x^3 / 3 term is below half an ulp
    if (ax > 22.0) return std::copysign(1.0, x);
    if (ax < 0.0625) {
        // Its series to x^15 (the rest is below 2^-65): em / (em + 2) would lose a bit here.
        const double x2 = x * x;
        double s = -929569.0 / 638512875.0;
        s = s * x2 + 21844.0 / 6081075.0;
        s = s * x2 - 1382.0 / 155925.0;
        s = s * x2 + 62.0 / 2835.0;
        s = s * x2 - 17.0 / 315.0;
        s = s * x2 + 2.0 / 15.0;
        s = s * x2 - 1.0 / 3.0;
        return x + x * x2 * s;
    }
    const double em = expm1_positive(2.0 * ax);
    return std::copysign(em / (em + 2.0), x);
}

float exp(float x) { return float(exp(double(x))); }

float pow(float x, float y) {
    // Positive finite x and finite y: ln x from a table of 32 centres and e^z from the table
    // of 64ths, both in plain double with series short enough for a float: within 2^-43
    // before the rounding to float.
    constexpr float largest = std::numeric_limits<float>::max();
    if (!(x > 0.f && x <= largest && std::fabs(y) <= largest)) return float(pow(double(x), double(y)));
    const uint64_t bits = std::bit_cast<uint64_t>(double(x));
    const double ed = double(int64_t(bits >> 52) - 1023);
    const double m = std::bit_cast<double>((bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1023) << 52));
    const Centre& c = float_log_centres[(bits >> 47) & 31];
    const double r = (m - c.value) * c.inverse;  // m - c exact; |r| < 1/64
    // ln(1 + r) = r + r^2 q, the series to r^7 in pairs, so that its terms overlap.
    const double r2 = r * r;
    const double q = (-0.5 + r * (1.0 / 3.0)) + r2 * ((-0.25 + r * 0.2) + r2 * (-1.0 / 6.0 + r * (1.0 / 7.0)));
    const double z = double(y) * (ed * ln2_hi + (c.log + (r + r2 * q) + ed * ln2_lo));
    if (z > 89.0) return std::numeric_limits<float>::infinity();  // above e^88.73, the largest float
    if (z < -104.0) return 0.f;                                  // below half the smallest subnormal
    const double kd = std::nearbyint(z * sixty_four_over_ln2);
    const double w = (z - kd * ln2_over_64_hi) - kd * ln2_over_64_lo;  // |w| <= ln 2 / 128
    const double w2 = w * w;
    const double p = w + w2 * ((0.5 + w * (1.0 / 6.0)) + w2 * (1.0 / 24.0 + w * (1.0 / 120.0)));
    const int64_t k = int64_t(kd);
    const double t = exp2_sixty_fourths[k & 63].hi;
    // 2^(k / 64) e^w stays a normal double here; the conversion rounds it once.
    return float(std::bit_cast<double>(std::bit_cast<uint64_t>(t + t * p) + (uint64_t(k >> 6) << 52)));
}
float sin(float x) { return float(sin(double(x))); }
float cos(float x) { return float(cos(double(x))); }
float atan(float x) {
    // atan(c) + atan((v - c) / (1 + v c)) in plain double, c the nearest sixteenth, |t| <= 1/32:
    // the series to t^9 leaves less than 2^-54.
    if (x != x) return x;
    const double ax = std::fabs(double(x));
    const bool inverted = ax > 1.0;
    const double v = inverted ? 1.0 / ax : ax;
    const double kd = std::nearbyint(v * 16.0);
    const double c = kd * 0.0625;
    const double t = (v - c) / (1.0 + v * c);
    const double t2 = t * t;
    double a = 1.0 / 9.0;
    a = a * t2 - 1.0 / 7.0;
    a = a * t2 + 1.0 / 5.0;
    a = a * t2 - 1.0 / 3.0;
    const Pair& base = atan_sixteenths[int(kd)];
    const double angle = base.hi + (base.lo + (t + t * t2 * a));
    return float(std::copysign(inverted ? (half_pi_hi - angle) + half_pi_lo : angle, double(x)));
}
float tanh(float x) { return float(tanh(double(x))); }

}  // namespace qor::portable
