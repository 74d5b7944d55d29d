// (placeholder until implemented)
#include "driver/startup.hpp"
#include "driver/error.hpp"

namespace pqmc {
void read_paramc(std::istream&, const std::string&, Blockc&, int&) { fail("not implemented"); }
void check_params(const Blockc&, int) { fail("not implemented"); }
void broadcast_params(Blockc&, int&) { fail("not implemented"); }
void write_header(RunLog&, const Blockc&, int, int) { fail("not implemented"); }
}  // namespace pqmc
