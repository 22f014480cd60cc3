/*
 * Writes JSON text from two kinds of tree: the Json builder defined here and Boost.JSON values.
 * Each has its own recursive writer that appends to one output string, and both share the number
 * and string rules, so a value is spelled the same way from either. Boost objects and Kind::Object
 * come out sorted by key, which makes their text independent of insertion order, while
 * Kind::OrderedObject keeps the order in which keys were first set. No whitespace is written
 * between tokens.
 */
#include "text/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <boost/json/value.hpp>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::text {
namespace {

void AppendNumber(std::string& out, double v) {
    // JSON has no NaN or infinity.
    out += std::isfinite(v) ? FormatFloat(v) : "null";
}

// Sorts pointers, so the members are neither copied nor moved and must outlive the call. Keys
// compare as unsigned bytes, which puts "Z" before "a" and ASCII before any multi-byte character.
// The element type has to offer key() and value().
template <class Members, class Write>
void AppendSorted(std::string& out, const Members& members, Write write) {
    std::vector<const typename Members::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members)
        order.push_back(&m);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
    });
    out += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, order[i]->key());
        out += ':';
        write(order[i]->value());
    }
    out += '}';
}

// Adapts std::pair to the key()/value() shape of boost::json::key_value_pair.
struct PairView {
    // Borrowed: the Json that owns the member must stay alive and unmodified while the view is in
    // use.
    const Json::Member* m;
    const std::string& key() const { return m->first; }
    const Json& value() const { return m->second; }
};

// Declared ahead because the two functions call each other. The recursion is as deep as the value
// is nested.
void AppendBoostObject(std::string& out, const boost::json::object& o);

void AppendBoost(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        out += "null";
        break;
    case boost::json::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        break;
    // Signed and unsigned integers have their own cases so that large ones keep every digit;
    // 9007199254740993 would lose its last digit as a double.
    case boost::json::kind::int64:
        out += std::to_string(v.get_int64());
        break;
    case boost::json::kind::uint64:
        out += std::to_string(v.get_uint64());
        break;
    case boost::json::kind::double_:
        AppendNumber(out, v.get_double());
        break;
    case boost::json::kind::string: {
        const auto& s = v.get_string();
        AppendJsonString(out, std::string_view(s.data(), s.size()));
        break;
    }
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v.get_array()) {
            if (!first) out += ',';
            first = false;
            AppendBoost(out, item);
        }
        out += ']';
        break;
    }
    case boost::json::kind::object:
        AppendBoostObject(out, v.get_object());
        break;
    }
}

// Does the work of AppendSorted without a heap allocation for small objects: 16 keys still fit the
// stack array, and the 17th moves the ordering to the vector. Only the first n slots are filled
// and read.
void AppendBoostObject(std::string& out, const boost::json::object& o) {
    using Member = const boost::json::key_value_pair*;
    const auto keyOf = [](Member m) { return std::string_view(m->key().data(), m->key().size()); };
    const auto byKey = [&](Member a, Member b) { return keyOf(a) < keyOf(b); };
    // Headers and most payload objects have a few keys: those are ordered on the stack.
    constexpr std::size_t kInline = 16;
    Member inlined[kInline];
    std::vector<Member> many;
    Member* order = inlined;
    if (o.size() > kInline) {
        many.resize(o.size());
        order = many.data();
    }
    std::size_t n = 0;
    for (const auto& kv : o)
        order[n++] = &kv;
    std::sort(order, order + n, byKey); // keys of an object are unique: one order
    out += '{';
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        AppendJsonString(out, keyOf(order[i]));
        out += ':';
        AppendBoost(out, order[i]->value());
    }
    out += '}';
}

} // namespace

Json Json::Array(std::initializer_list<Json> items) {
    Json j;
    j.kind_ = Kind::Array;
    j.items_ = items;
    return j;
}

// Goes through Set, so a key listed twice keeps its first position and takes its last value:
// {"a",1}, {"b",2}, {"a",3} becomes a=3, b=2.
Json Json::MakeObject(Kind kind, std::initializer_list<Member> members) {
    Json j;
    j.kind_ = kind;
    for (const auto& m : members)
        j.Set(m.first, m.second);
    return j;
}

Json Json::Object(std::initializer_list<Member> members) {
    return MakeObject(Kind::Object, members);
}

Json Json::OrderedObject(std::initializer_list<Member> members) {
    return MakeObject(Kind::OrderedObject, members);
}

// Throws rather than converting the value, so even a null Json has to be created through Array
// before items can be added. The returned reference allows chained calls.
Json& Json::Push(Json item) {
    if (kind_ != Kind::Array) throw std::logic_error("Json::Push on a value that is not an array");
    items_.push_back(std::move(item));
    return *this;
}

Json& Json::Set(std::string key, Json value) {
    if (kind_ != Kind::Object && kind_ != Kind::OrderedObject)
        throw std::logic_error("Json::Set on a value that is not an object");
    // A linear search keeps keys unique, which the object writers rely on since they do not look
    // for duplicates. An existing key is overwritten in place and keeps its position; the cost of
    // building an object grows with the square of its key count.
    for (auto& m : members_) {
        if (m.first == key) {
            m.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// Appends to whatever out already holds, so nested values are written into the same buffer without
// temporary strings.
void AppendJson(std::string& out, const Json& v) {
    using Kind = Json::Kind;
    switch (v.kind_) {
    case Kind::Null:
        out += "null";
        break;
    case Kind::Bool:
        out += v.bool_ ? "true" : "false";
        break;
    case Kind::Int:
        out += std::to_string(v.int_);
        break;
    case Kind::Uint:
        out += std::to_string(v.uint_);
        break;
    case Kind::Double:
        AppendNumber(out, v.double_);
        break;
    case Kind::String:
        AppendJsonString(out, v.string_);
        break;
    case Kind::Array:
        out += '[';
        for (std::size_t i = 0; i < v.items_.size(); ++i) {
            if (i) out += ',';
            AppendJson(out, v.items_[i]);
        }
        out += ']';
        break;
    // The views are sorted, not members_ itself, so writing leaves the value unchanged. Nested
    // objects choose their own order by their own kind.
    case Kind::Object: {
        std::vector<PairView> members;
        for (const auto& m : v.members_)
            members.push_back({&m});
        AppendSorted(out, members, [&](const Json& x) { AppendJson(out, x); });
        break;
    }
    case Kind::OrderedObject:
        out += '{';
        for (std::size_t i = 0; i < v.members_.size(); ++i) {
            if (i) out += ',';
            AppendJsonString(out, v.members_[i].first);
            out += ':';
            AppendJson(out, v.members_[i].second);
        }
        out += '}';
        break;
    }
}

std::string ToJson(const Json& v) {
    std::string out;
    AppendJson(out, v);
    return out;
}

namespace {

// Bytes written as they are: printable ASCII other than the quote, the backslash and the
// three characters kept out of HTML.
constexpr auto kPlain = [] {
    // Entries from 0x80 up stay false, which sends every multi-byte sequence through DecodeRune to
    // be validated.
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x80; ++b)
        t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    return t;
}();

} // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        // Runs of plain bytes (most text) go out in one piece.
        std::size_t run = 0;
        // The cast matters where char is signed: a byte such as 0xE9 would otherwise become a
        // negative index.
        while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])])
            ++run;
        if (run > 0) {
            out.append(s.data(), run);
            s.remove_prefix(run);
            if (s.empty()) break;
        }
        const auto b = static_cast<unsigned char>(s[0]);
        if (b < 0x80) {
            s.remove_prefix(1);
            switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                } else {
                    out += static_cast<char>(b);
                }
            }
            continue;
        }
        const Rune r = DecodeRune(s);
        // Input that is not valid UTF-8 becomes an escaped replacement character, so the output
        // stays valid whatever bytes come in. The test is on r.valid, so a correctly encoded
        // U+FFFD in the input is copied as it is.
        if (!r.valid) {
            out += "\\ufffd";
        } else if (r.value == 0x2028) {
            // U+2028 and U+2029 are legal inside JSON strings but were line terminators in older
            // JavaScript string literals, so they are written as escapes.
            out += "\\u2028";
        } else if (r.value == 0x2029) {
            out += "\\u2029";
        } else {
            out += s.substr(0, r.size);
        }
        s.remove_prefix(r.size);
    }
    out += '"';
}

std::string JsonString(std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
}

std::string ToJson(const boost::json::value& v) {
    std::string out;
    AppendBoost(out, v);
    return out;
}

// Takes the object directly, so a caller need not wrap it in a boost::json::value first; the text
// is the same either way.
std::string ToJson(const boost::json::object& o) {
    std::string out;
    AppendBoostObject(out, o);
    return out;
}

void AppendJson(std::string& out, const boost::json::object& o) {
    AppendBoostObject(out, o);
}

} // namespace kiv::text
