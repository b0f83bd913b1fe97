// A value or a short text saying why there is none; the tools' error type in place of exceptions.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace qor::host {

struct Failure {
    std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { assert(ok()); return *std::get_if<0>(&state_); }
    const T& value() const { assert(ok()); return *std::get_if<0>(&state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The reason; empty when there is a value.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get_if<1>(&state_)->text;
    }

private:
    std::variant<T, Failure> state_;
};

struct Done {};
using Status = Result<Done>;

inline Status done() { return Done{}; }

}  // namespace qor::host
