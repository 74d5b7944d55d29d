// A small JSON document tree and its writer (numbers with 17 digits, non-finite ones as null).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pqmc::analysis {

class Json {
 public:
  enum class Type { null, boolean, number, string, array, object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : type_(Type::boolean), b_(b) {}
  Json(double x) : type_(Type::number), x_(x) {}
  Json(int x) : Json(static_cast<double>(x)) {}
  Json(long x) : Json(static_cast<double>(x)) {}
  Json(std::size_t x) : Json(static_cast<double>(x)) {}
  Json(std::string s) : type_(Type::string), s_(std::move(s)) {}
  Json(const char* s) : Json(std::string(s)) {}
  Json(std::string_view s) : Json(std::string(s)) {}

  static Json array() {
    Json j;
    j.type_ = Type::array;
    return j;
  }
  static Json object() {
    Json j;
    j.type_ = Type::object;
    return j;
  }

  // Appends to an array; adds a member to an object (keys are kept in insertion order).
  Json& push(Json v);
  Json& set(std::string key, Json v);

  Type type() const { return type_; }
  // Two-space indentation; arrays of numbers stay on one line.
  std::string dump() const;

 private:
  void write(std::string& out, int indent) const;

  Type type_ = Type::null;
  bool b_ = false;
  double x_ = 0;
  std::string s_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

std::string json_quote(std::string_view s);

}  // namespace pqmc::analysis
