// The capsule and feed lists, one named record per entry, in the order of the "Capsule"
// and "Feed" parameters. Everything the model knows of an entry is in its record: the
// name and stored id, the element's constants and how its nominal resistance is found,
// the chamber's sections, the makeup gain and the alignment of the circuit path.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <span>

#include "dsp/chamber.h"

namespace qor::dsp {

// ---- Feeds ---------------------------------------------------------------------------

struct FeedModel {
    const char* stored_id;  // written into saved state
    const char* name;       // shown to host and user
    double v_feed;          // V, behind 50 ohms
    double r_feed;          // ohms, on to the element
};

inline constexpr FeedModel feed_models[] = {
    {"v5", "5.1 V / 560 \u03a9", 5.1, 560.0},
    {"v20", "20.5 V / 513 \u03a9", 20.5, 463.0},
    {"i25", "25 mA constant current", 20.5, 680.0},
    {"v50", "50 V / 30 mA", 50.0, 1416.6666666666667},
    {"v60", "60 V / 40 mA", 60.0, 1370.0},
    {"v2", "2.8 V / 56 mA", 60.0, 971.4285714285713},
    {"v12", "12 V / 17.5 mA", 12.0, 135.71428571428567},
};
inline constexpr uint8_t feed_count = uint8_t(std::size(feed_models));
inline constexpr uint8_t default_feed = 4;  // "60 V / 40 mA"

// ---- Capsules ------------------------------------------------------------------------

// How a capsule's nominal element resistance r0 is found.
enum class Calibration : uint8_t {
    fixed,        // r0 as the record gives it
    at_point,     // r0 that rests at nominal_ohms with nominal_volts across it
    by_position,  // resistance by distance and angle, on the record's calibration feed
    by_angle,     // 50 ohms on axis, up to 50 % more at 90 degrees, carrying 56 mA
};

// The element's exponent over its drive.
enum class Exponent : uint8_t {
    default_curve,  // the default curve, scaled by the configured k
    constant,       // 0.43
    table,          // the record's curve
};

inline constexpr CurvePoint inset_13c_curve[] = {
    {0.0122f, 0.155f}, {0.0386f, 0.26f}, {0.122f, 0.43f}, {0.386f, 0.6f}, {1.22f, 0.6f}};

// Trims at which the makeup correction is given, linear between them.
inline constexpr std::array<float, 8> makeup_trim_points = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};

struct CapsuleModel {
    const char* stored_id;  // written into saved state
    const char* name;       // shown to host and user
    float r0 = 0.f;         // ohms, for Calibration::fixed
    Calibration calibration = Calibration::fixed;
    double nominal_ohms = 0.0, nominal_volts = 0.0;  // Calibration::at_point
    uint8_t calibration_feed = 0;                    // Calibration::by_position, index of feed_models
    float drive_scale = 0.f;
    Exponent exponent = Exponent::default_curve;
    std::span<const CurvePoint> curve = {};  // Exponent::table
    float dyn_amount = 0.f;  // drive-dependent term, 0: none
    float saturation = 0.f;  // 0: none
    bool push_pull = false;  // two elements in push-pull
    std::array<SectionShape, max_chamber_sections> chamber = {};
    uint8_t chamber_sections = 0;  // used places of chamber, in cascade order
    std::array<float, feed_count> makeup_feed_db = {};  // dB, per feed at trim 0.5
    std::array<float, makeup_trim_points.size()> makeup_trim_db = {};  // dB, added at each trim point
    float align_delay_48k = 0.f;  // delay of the circuit path, host samples at 48 kHz
};

// Shapes of chamber sections: shelves and peaks with the cookbook amplitude A, second-order
// sections with sin(w0) / alpha, HP1 a first-order high-pass.
namespace section {
constexpr SectionShape LS(double f, double a) { return {SectionKind::low_shelf, f, 0.0, a}; }
constexpr SectionShape HS(double f, double a) { return {SectionKind::high_shelf, f, 0.0, a}; }
constexpr SectionShape PK(double f, double q2, double a) { return {SectionKind::peak, f, q2, a}; }
constexpr SectionShape LP(double f, double q2) { return {SectionKind::low_pass, f, q2, 1.0}; }
constexpr SectionShape HP(double f, double q2) { return {SectionKind::high_pass, f, q2, 1.0}; }
constexpr SectionShape HP1(double f) { return {SectionKind::high_pass_1, f, 0.0, 1.0}; }
}  // namespace section

inline constexpr CapsuleModel capsule_models[] = {
    {.stored_id = "t1",
     .name = "T1",
     .r0 = 111.f,
     .drive_scale = 0.2f,
     .exponent = Exponent::default_curve,
     .chamber = {section::LS(598, 0.7717915),
                 section::PK(1476, 4.64, 1.2302687),
                 section::PK(3077, 6.12, 1.2395099),
                 section::PK(4536, 7.3, 1.7782794),
                 section::LP(4200, 1.64)},
     .chamber_sections = 5,
     .makeup_feed_db = {14.4f, 4.6f, 5.7f, 4.0f, 3.2f, 2.5f, 5.9f},
     .makeup_trim_db = {1.5f, 2.1f, 1.5f, 0.8f, 0.f, -0.7f, -1.4f, -2.0f},
     .align_delay_48k = 5.f},
    {.stored_id = "f1",
     .name = "F1",
     .calibration = Calibration::by_position,
     .calibration_feed = 1,  // 20.5 V behind 513 ohms
     .drive_scale = 0.187f,
     .exponent = Exponent::constant,
     .dyn_amount = 1.f,
     .saturation = 0.5f,
     .chamber = {section::HP(288.5, 3.13),
                 section::HP1(243),
                 section::PK(1861.7, 2.728, 1.9420035),
                 section::LP(3119.8, 2.346),
                 section::PK(301.1, 3.236, 1.0262425)},
     .chamber_sections = 5,
     .makeup_feed_db = {20.1f, 9.0f, 10.5f, 8.7f, 7.6f, 6.5f, 9.4f},
     .makeup_trim_db = {4.4f, 3.4f, 2.1f, 1.0f, 0.f, -0.9f, -1.7f, -2.3f},
     .align_delay_48k = 3.f},
    {.stored_id = "n387",
     .name = "387 push-pull",
     .r0 = 108.353943f,
     .drive_scale = 0.0217f,
     .exponent = Exponent::constant,
     .push_pull = true,
     .chamber = {section::LS(134.8, 1.120405),
                 section::PK(2810.8, 8.132, 1.0972991),
                 section::PK(4852.3, 10.216, 0.8743292),
                 section::PK(8132.2, 5.88, 1.284621),
                 section::LP(18865.8, 1.66)},
     .chamber_sections = 5,
     .makeup_feed_db = {24.0f, 13.1f, 14.5f, 12.6f, 11.6f, 10.7f, 13.5f},
     .makeup_trim_db = {1.4f, 2.0f, 1.5f, 0.7f, 0.f, -0.7f, -1.4f, -2.0f},
     .align_delay_48k = 0.f},
    {.stored_id = "no16",
     .name = "Inset No. 16",
     .r0 = 418.213898f,
     .drive_scale = 0.243f,
     .exponent = Exponent::constant,
     .chamber = {section::LS(965.3, 0.85216755),
                 section::PK(1444.6, 2.026, 2.1441245),
                 section::PK(2600, 6.91, 0.8773038),
                 section::PK(2986.6, 6.736, 1.581066),
                 section::LP(3253.5, 1.456)},
     .chamber_sections = 5,
     .makeup_feed_db = {10.8f, 1.8f, 2.1f, -0.2f, -0.7f, -0.9f, 5.7f},
     .makeup_trim_db = {2.1f, 2.3f, 1.6f, 0.8f, 0.f, -0.7f, -1.4f, -2.0f},
     .align_delay_48k = 3.f},
    {.stored_id = "no13c",
     .name = "Inset No. 13C",
     .r0 = 418.213898f,
     .drive_scale = 0.122f,
     .exponent = Exponent::table,
     .curve = inset_13c_curve,
     .chamber = {section::LS(1152.4, 0.86486834),
                 section::PK(1091.3, 6.108, 1.0430377),
                 section::PK(1081.9, 56.574, 0.57646775),
                 section::PK(1400.2, 6.426, 3.1622777),
                 section::PK(2400, 5.554, 1.5516722),
                 section::LP(2202.7, 2.808)},
     .chamber_sections = 6,
     .makeup_feed_db = {11.0f, 2.0f, 2.3f, 0.2f, -0.3f, -0.4f, 6.0f},
     .makeup_trim_db = {3.2f, 2.9f, 1.9f, 0.9f, 0.f, -0.8f, -1.5f, -2.2f},
     .align_delay_48k = 4.f},
    {.stored_id = "fe56001",
     .name = "4 FE 560 01",
     .r0 = 112.573265f,
     .drive_scale = 0.155f,
     .exponent = Exponent::default_curve,
     .chamber = {section::LS(151.9, 0.6397348),
                 section::HS(1433.8, 1.6468347),
                 section::PK(3359.1, 2.53, 1.3285412),
                 section::LP(3000.9, 0.892),
                 section::HP1(63.1)},
     .chamber_sections = 5,
     .makeup_feed_db = {18.8f, 8.6f, 9.8f, 8.0f, 7.1f, 6.3f, 9.8f},
     .makeup_trim_db = {2.2f, 2.4f, 1.7f, 0.8f, 0.f, -0.8f, -1.5f, -2.2f},
     .align_delay_48k = 2.f},
    {.stored_id = "fe56007",
     .name = "4 FE 560 07",
     .calibration = Calibration::at_point,
     .nominal_ohms = 107.0,
     .nominal_volts = 4.28,
     .drive_scale = 0.11625f,
     .exponent = Exponent::default_curve,
     .chamber = {section::LS(150.1, 0.6190133),
                 section::HS(1443.9, 1.7782794),
                 section::PK(3388.2, 2.072, 1.3149977),
                 section::LP(2604.4, 0.862),
                 section::HP1(53.4)},
     .chamber_sections = 5,
     .makeup_feed_db = {20.1f, 10.5f, 11.3f, 9.4f, 8.7f, 8.1f, 12.5f},
     .makeup_trim_db = {2.2f, 2.4f, 1.7f, 0.8f, 0.f, -0.8f, -1.5f, -2.2f},
     .align_delay_48k = 2.f},
    {.stored_id = "rla204",
     .name = "RLA 204",
     .calibration = Calibration::at_point,
     .nominal_ohms = 60.0,
     .nominal_volts = 2.4,
     .drive_scale = 0.2f,
     .exponent = Exponent::default_curve,
     .chamber = {section::LS(200.7, 0.8691105),
                 section::PK(2125.4, 2.938, 1.6226506),
                 section::PK(2579.4, 19.73, 0.6374557),
                 section::PK(2672.8, 2.51, 1.9952624),
                 section::LP(5981.8, 3.866)},
     .chamber_sections = 5,
     .makeup_feed_db = {9.8f, -0.5f, 0.5f, -0.7f, -1.2f, -1.6f, 0.4f},
     .makeup_trim_db = {3.1f, 2.8f, 1.9f, 0.9f, 0.f, -0.8f, -1.5f, -2.2f},
     .align_delay_48k = 2.f},
    {.stored_id = "mk16",
     .name = "MK-16",
     .calibration = Calibration::by_angle,
     .drive_scale = 0.177f,
     .exponent = Exponent::default_curve,
     .chamber = {section::HP(140.9, 1.382),
                 section::HS(980.4, 1.27299),
                 section::PK(4062.7, 3.858, 1.279676),
                 section::LP(4370.1, 1.308)},
     .chamber_sections = 4,
     .makeup_feed_db = {21.0f, 9.9f, 11.5f, 9.7f, 8.6f, 7.5f, 10.1f},
     .makeup_trim_db = {2.2f, 2.4f, 1.7f, 0.8f, 0.f, -0.8f, -1.5f, -2.2f},
     .align_delay_48k = 2.f},
    {.stored_id = "mm2",
     .name = "MM-2",
     .r0 = 1360.74707f,
     .drive_scale = 0.00915f,
     .exponent = Exponent::constant,
     .saturation = 0.0124f,
     .chamber = {section::LS(83.2, 1.4237214),
                 section::PK(628.3, 2.416, 1.2111558),
                 section::HS(1659.4, 0.94096833),
                 section::PK(9000, 2.328, 1.095658),
                 section::HP1(25),
                 section::LP(12000, 1.414)},
     .chamber_sections = 6,
     .makeup_feed_db = {37.6f, 26.7f, 26.4f, 21.0f, 19.3f, 18.0f, 33.9f},
     .makeup_trim_db = {1.4f, 2.0f, 1.4f, 0.7f, 0.f, -0.7f, -1.3f, -1.9f},
     .align_delay_48k = 1.f},
};
inline constexpr uint8_t capsule_count = uint8_t(std::size(capsule_models));
inline constexpr uint8_t default_capsule = 5;  // "4 FE 560 01"

// The record of a capsule or feed index; indices outside the lists read as 0.
constexpr const CapsuleModel& capsule_model(uint32_t capsule) {
    return capsule_models[capsule < capsule_count ? capsule : 0];
}
constexpr const FeedModel& feed_model(uint32_t feed) { return feed_models[feed < feed_count ? feed : 0]; }

}  // namespace qor::dsp
