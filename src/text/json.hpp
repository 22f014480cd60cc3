// The JSON the system writes: compact, object keys sorted unless an order is given, numbers in
// shortest plain decimal, strings safe to embed in HTML and always valid UTF-8. Boost.JSON is
// used for reading only; its serializer writes exponents and passes raw bytes through.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
class value;
class object;
} // namespace boost::json

namespace kiv::text {

class Json {
public:
    using Member = std::pair<std::string, Json>;

    Json() = default; // null
    Json(std::nullptr_t) {}
    Json(bool b) : kind_(Kind::Bool), bool_(b) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) Json(T v) : kind_(Kind::Int), int_(v) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Json(T v) : kind_(Kind::Uint), uint_(v) {}
    Json(double v) : kind_(Kind::Double), double_(v) {}
    Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
    Json(std::string_view s) : kind_(Kind::String), string_(s) {}
    Json(const char* s) : kind_(Kind::String), string_(s) {}

    static Json Array(std::initializer_list<Json> items = {});
    // An object written with its keys in byte order.
    static Json Object(std::initializer_list<Member> members = {});
    // An object written with its keys in the order they were first set.
    static Json OrderedObject(std::initializer_list<Member> members = {});

    // Appends to an array.
    Json& Push(Json item);
    // Sets a key of an object; a key already present keeps its place and takes the new value.
    Json& Set(std::string key, Json value);

    friend void AppendJson(std::string& out, const Json& v);

private:
    enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object, OrderedObject };
    static Json MakeObject(Kind kind, std::initializer_list<Member> members);

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    int64_t int_ = 0;
    uint64_t uint_ = 0;
    double double_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<Member> members_;
};

// Compact JSON text of a value.
std::string ToJson(const Json& v);
void AppendJson(std::string& out, const Json& v);

// A string literal with the escapes above: \" \\ \n \r \t \b \f, other control characters as
// \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
std::string JsonString(std::string_view s);
void AppendJsonString(std::string& out, std::string_view s);

// A parsed value written back by the same rules; object keys sorted.
std::string ToJson(const boost::json::value& v);
// The same for an object, without first copying it into a value.
std::string ToJson(const boost::json::object& o);
void AppendJson(std::string& out, const boost::json::object& o);

} // namespace kiv::text
