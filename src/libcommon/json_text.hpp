#pragma once
// The JSON text forms that callers, peers and shared files see: one line with ", " and ": ",
// or indented by 4; members in insertion order; non-ASCII as \u escapes; "/" not escaped;
// numbers in the shortest form that reads back to the same value ("3.0", "1e+20", "0.1").

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// Writes `v` as JSON text. `indent` empty gives the one-line form, otherwise the indented form.
std::string to_json(const boost::json::value& v, std::optional<int> indent = std::nullopt);

/// Appends `v` to `out` (the same text as `to_json`).
void write_json(std::string& out, const boost::json::value& v, std::optional<int> indent = std::nullopt);
/// The same for an object, without making a value of it first (which would copy it whole).
void write_json(std::string& out, const boost::json::object& o, std::optional<int> indent = std::nullopt);

/// A JSON string literal for `s` (quotes included), escaped as `to_json` does.
std::string json_quote(std::string_view s);

/// The shortest text that reads back to `d`, in the float form of the JSON writer.
std::string float_repr(double d);

/// The deepest nesting of objects and lists that a reader of JSON text accepts. Deeper than the
/// library's default of 32: a session or environment may nest, and a queue that holds one must
/// stay readable; bounded, because the text may come from another node.
inline constexpr int kMaxJsonDepth = 512;

/// Parses JSON text; throws `JsonParseError` with the parser's message (text nested deeper
/// than kMaxJsonDepth included).
boost::json::value parse_json(std::string_view text);

/// A JSON value counted by its truth: null, false, 0, "", [] and {} are false.
bool json_truth(const boost::json::value& v);

/// The name of a JSON value's type as configuration messages spell it.
std::string_view json_type_name(const boost::json::value& v);

}  // namespace korvel
