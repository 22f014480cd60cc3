// Expected failures are values: a Result holds either a value or an error message.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kiv {

// A type of its own, so that a Result<std::string> can tell a message from a value.
struct Error {
    std::string message;
};

// Builds an Error; lets `return Fail("...")` convert into any Result<T>.
inline Error Fail(std::string message) {
    return Error{std::move(message)};
}

// Alternative 0 is the value and 1 the error. Both constructors are implicit, so a function can
// return either a plain T or an Error, and the alternative is picked by position, not by
// conversion.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) throw std::logic_error("Result::value on error: " + error());
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!ok()) throw std::logic_error("Result::value on error: " + error());
        return std::get<0>(v_);
    }
    // The reference points into the Result, so move the value out before a temporary Result is
    // gone.
    T&& value() && {
        if (!ok()) throw std::logic_error("Result::value on error: " + error());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    // Dereferencing a temporary lands here and copies; use value() on an rvalue to move.
    const T& operator*() const& { return value(); }

    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(v_).message;
    }

private:
    std::variant<T, Error> v_;
};

// An engaged err_ means failure even if its message is empty, so test ok() and not the text of
// error().
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : err_(std::move(e.message)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        static const std::string none;
        return err_ ? *err_ : none;
    }

private:
    std::optional<std::string> err_;
};

inline Result<void> Ok() {
    return {};
}

} // namespace kiv
