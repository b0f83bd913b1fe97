// Elementary functions built from + - * / (which IEEE 754 rounds correctly, alike everywhere)
// and exact roundings to integers only: the same input gives the same bits on every system,
// runtime library and processor level (the systems' own libraries differ in the last bit,
// and the circuits carry such a difference to the output). The module is compiled without
// contraction, so fused multiply-adds on the higher processor levels change nothing either.
//
// Accuracy, from tests against a high-precision reference: exp, log, log10, sin, cos and atan
// within 1 ulp, pow within 1 ulp while |y log x| < 40 (a few ulp towards overflow), tan and
// tanh within 3 ulp. sin, cos and tan hold that for |x| < 8e5. NaN gives NaN; infinities
// and zeros as the C library has them. The float forms work in double and round once:
// within one float ulp. Pure functions: any thread, no allocation, no system call, usable
// from static initialisers.
#pragma once

namespace qor::portable {

double exp(double x);
double log(double x);
double log10(double x);
double pow(double x, double y);
double sin(double x);
double cos(double x);
double tan(double x);
double atan(double x);
double tanh(double x);

float exp(float x);
float pow(float x, float y);
float sin(float x);
float cos(float x);
float atan(float x);
float tanh(float x);

}  // namespace qor::portable
