// A small JSON document tree and its writer.
#include "analysis/json.hpp"

#include <cmath>
#include <cstdio>

namespace pqmc::analysis {

// Builds a tree of tagged values and prints it depth first. push and set append to separate
// vectors without checking the node's type, so a node must start from Json::array() or
// Json::object() for its children to be written. Both return a reference that a later append to
// the same node can invalidate. dump starts write at indent 0, and write passes strings and keys
// through json_quote.
Json& Json::push(Json v) {
  items_.push_back(std::move(v));
  return items_.back();
}

// Does not search for an existing key: setting the same key twice writes two members.
Json& Json::set(std::string key, Json v) {
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

std::string json_quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\r':
        o += "\\r";
        break;
      default:
        // c is unsigned, so bytes from 0x80 up, as in UTF-8 text, are not taken for control
        // characters.
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

// indent belongs to the line on which the value begins; the caller has already started that line,
// so only children and the closing bracket are padded.
void Json::write(std::string& out, int indent) const {
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  const std::string close_pad(static_cast<std::size_t>(indent), ' ');
  switch (type_) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += b_ ? "true" : "false";
      break;
    case Type::number: {
      if (!std::isfinite(x_)) {
        out += "null";
      } else {
        char b[40];
        // 17 significant digits are enough to read back the same double.
        std::snprintf(b, sizeof b, "%.17g", x_);
        out += b;
      }
      break;
    }
    case Type::string:
      out += json_quote(s_);
      break;
    case Type::array: {
      bool flat = true;
      for (const auto& i : items_)
        flat = flat && (i.type_ == Type::number || i.type_ == Type::null);
      if (items_.empty()) {
        out += "[]";
      } else if (flat) {
        out += "[";
        for (std::size_t i = 0; i < items_.size(); ++i) {
          if (i) out += ", ";
          items_[i].write(out, indent);
        }
        out += "]";
      } else {
        out += "[\n";
        for (std::size_t i = 0; i < items_.size(); ++i) {
          out += pad;
          items_[i].write(out, indent + 2);
          out += i + 1 < items_.size() ? ",\n" : "\n";
        }
        out += close_pad + "]";
      }
      break;
    }
    case Type::object: {
      if (members_.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (std::size_t i = 0; i < members_.size(); ++i) {
        out += pad + json_quote(members_[i].first) + ": ";
        members_[i].second.write(out, indent + 2);
        out += i + 1 < members_.size() ? ",\n" : "\n";
      }
      out += close_pad + "}";
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  write(out, 0);
  return out + "\n";
}

}  // namespace pqmc::analysis
