// Throwing helpers for fatal conditions.
#include "core/error.hpp"

namespace pqmc {

void fail(const std::string& msg) { throw Error(msg, ErrorKind::input, false); }
void fail_numeric(const std::string& msg) { throw Error(msg, ErrorKind::numeric, false); }
void fail_collective(const std::string& msg) { throw Error(msg, ErrorKind::input, true); }

}  // namespace pqmc
