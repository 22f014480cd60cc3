/*
 * Pins the exact text of the JSON writer, byte for byte. It starts with string escapes, goes on to
 * numbers and scalars, then to objects and arrays built through Json, and ends with values parsed
 * by Boost.JSON and written again. Comparing whole strings makes key order, spacing and escape
 * form part of what is checked.
 */
#include "text/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>

namespace kiv::text {
namespace {

TEST(JsonString, Escapes) {
    // The case with a leading NUL gives its length, 4, because a view made from the bare literal
    // would end at the NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        // Invalid UTF-8 becomes U+FFFD, one per bad byte.
        {"a\xffz", R"("a\ufffdz")"},
        {"\xe6\x97", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(JsonString(in), want);
}

TEST(Json, NumbersAndScalars) {
    EXPECT_EQ(ToJson(Json()), "null");
    EXPECT_EQ(ToJson(Json(nullptr)), "null");
    EXPECT_EQ(ToJson(Json(true)), "true");
    EXPECT_EQ(ToJson(Json(false)), "false");
    EXPECT_EQ(ToJson(Json(-3)), "-3");
    EXPECT_EQ(ToJson(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(ToJson(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(ToJson(Json(12.5)), "12.5");
    // A whole double loses its fraction, so 3.0 and the integer 3 read the same.
    EXPECT_EQ(ToJson(Json(3.0)), "3");
    EXPECT_EQ(ToJson(Json(1e21)), "1000000000000000000000");
    EXPECT_EQ(ToJson(Json(1e-7)), "0.0000001");
    // JSON has no text for NaN or the infinities, so they become null.
    EXPECT_EQ(ToJson(Json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(ToJson(Json(-std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(ToJson(Json("s")), R"("s")");
    EXPECT_EQ(ToJson(Json(std::string_view("v"))), R"("v")");
}

TEST(Json, ObjectsSortedUnlessOrdered) {
    Json sorted = Json::Object({{"b", 1}, {"a", Json::Array({1, "x", nullptr})}, {"B", true}});
    sorted.Set("c", Json::Object());
    sorted.Set("b", 2); // replaces, no duplicate key
    // Keys sort by byte value, which puts "B" (0x42) before "a" (0x61).
    EXPECT_EQ(ToJson(sorted), R"({"B":true,"a":[1,"x",null],"b":2,"c":{}})");

    Json ordered = Json::OrderedObject({{"z", 1}, {"a", 2}});
    // Setting a present key keeps its place, so z stays first with its new value while the new key
    // m goes last.
    ordered.Set("m", Json::Array()).Set("z", 3);
    EXPECT_EQ(ToJson(ordered), R"({"z":3,"a":2,"m":[]})");

    Json arr = Json::Array();
    arr.Push(Json::Object({{"k<", "v&"}}));
    EXPECT_EQ(ToJson(arr), R"([{"k\u003c":"v\u0026"}])");
}

// A scalar is not turned into a container on demand: Push and Set throw on it.
TEST(Json, MisuseIsABug) {
    Json scalar(1);
    EXPECT_THROW(scalar.Push(2), std::logic_error);
    EXPECT_THROW(scalar.Set("k", 2), std::logic_error);
}

TEST(Json, ReserialisesParsedValues) {
    const auto v = boost::json::parse(
        R"({"z":1.25e1,"a":[1,-2,18446744073709551615,1.0,true,null],"m":{"y":"<\u2028>","x":{}}})");
    EXPECT_EQ(
        ToJson(v),
        R"({"a":[1,-2,18446744073709551615,1,true,null],"m":{"x":{},"y":"\u003c\u2028\u003e"},"z":12.5})");
    // An object written on its own reads the same; keys sort by their bytes, however many.
    std::string in = "{", want = "{";
    // Builds the members from k19 down to k0, so the output is right only if the writer sorts
    // them.
    for (int i = 19; i >= 0; --i)
        in += (i < 19 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    in += R"(,"\u00e9":"\u00e9","Z":"a\"b<c"})";
    want += R"("Z":"a\"b\u003cc",)";
    // Byte order compares digit by digit, so k10 to k19 come before k2.
    for (const int i : {0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 3, 4, 5, 6, 7, 8, 9})
        want += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The key é starts with byte 0xC3 and so sorts after the ASCII keys; it was escaped in the
    // input and comes out as plain UTF-8.
    want += "\"\xc3\xa9\":\"\xc3\xa9\"}";
    const auto many = boost::json::parse(in);
    EXPECT_EQ(ToJson(many.as_object()), want);
    EXPECT_EQ(ToJson(many), want);
    EXPECT_EQ(ToJson(v.as_object()), ToJson(v));
}

} // namespace
} // namespace kiv::text
