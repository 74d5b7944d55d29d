// The table of the parameter file paramC_sets: every field with its type, record and position,
// where it lives in the rank state, and the rules a run needs it to satisfy.
#pragma once

#include <array>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockc.hpp"

namespace pqmc {

enum class ParamType { integer, real };

struct ParamSpec {
  const char* name;
  ParamType type;
  int record;    // 1..param_records; a record starts on a fresh line
  int position;  // 1-based field position within its record
  int Blockc::*int_field;      // integer parameters held in the state
  double Blockc::*real_field;  // real parameters held in the state
  // ntdm (time-displaced window length) has neither: start-up keeps it beside the state.
};

inline constexpr int param_records = 3;

// In file order. Adding a parameter: one line here (and a Blockc member), a rule below if it
// needs one, and its use; the reader, the broadcast, pqmc-resume and the analysis follow.
inline constexpr std::array<ParamSpec, 18> param_table = {{
    {"beta", ParamType::real, 1, 1, nullptr, &Blockc::beta},
    {"ltrot", ParamType::integer, 1, 2, &Blockc::ltrot, nullptr},
    {"ltrot_quench", ParamType::integer, 1, 3, &Blockc::ltrot_quench, nullptr},
    {"nwrap", ParamType::integer, 1, 4, &Blockc::nwrap, nullptr},
    {"rt1", ParamType::real, 1, 5, nullptr, &Blockc::rt1},
    {"rhub1", ParamType::real, 1, 6, nullptr, &Blockc::rhub1},
    {"rhub2", ParamType::real, 1, 7, nullptr, &Blockc::rhub2},
    {"rj", ParamType::real, 1, 8, nullptr, &Blockc::rj},
    {"nbin", ParamType::integer, 2, 1, &Blockc::nbin, nullptr},
    {"nsweep", ParamType::integer, 2, 2, &Blockc::nsweep, nullptr},
    {"ltau", ParamType::integer, 2, 3, &Blockc::ltau, nullptr},
    {"ntdm", ParamType::integer, 2, 4, nullptr, nullptr},
    {"nlx", ParamType::integer, 3, 1, &Blockc::nlx, nullptr},
    {"nly", ParamType::integer, 3, 2, &Blockc::nly, nullptr},
    {"itwist", ParamType::integer, 3, 3, &Blockc::itwist, nullptr},
    {"twistx", ParamType::real, 3, 4, nullptr, &Blockc::twistx},
    {"n_sun", ParamType::integer, 3, 5, &Blockc::n_sun, nullptr},
    {"ne", ParamType::integer, 3, 6, &Blockc::ne, nullptr},
}};

// Options: lines "name = value" after the three records, each optional with a default, so that
// a file without them runs exactly as before. Other lines after the records (without '=', or
// with no identifier before it) are ignored, as they always were. An option that changes what a run does is written to the run log.
struct OptionSpec {
  const char* name;
  int Blockc::*field;
  int default_value;
  const char* meaning;  // for messages and the run log
};
inline constexpr std::array<OptionSpec, 6> option_table = {{
    {"nwin", &Blockc::nwin, 0,
     "equal-time samples at every slice boundary ltrot/2 - nwin .. ltrot/2 + nwin"},
    {"rng", &Blockc::rng, 0,
     "long-period random generator (64-bit Mersenne twister) for the Monte Carlo draws"},
    {"order", &Blockc::order, 0,
     "fused visiting order of the field updates (families 1 and 2 loop by loop, family 3 with "
     "the Hubbard fields bond by bond)"},
    {"sign", &Blockc::sign, 0,
     "every sample reweighted by the phase of the model's weight w^N (result file reweight)"},
    {"stack", &Blockc::stack, 1,
     "lean stack: the states of every stack-th stabilisation boundary kept, the others "
     "recomputed"},
    {"hop", &Blockc::hop, 0,
     "hopping products as the series of exp(-+dtau T) in the sparse hopping matrix T (exact to "
     "rounding, instead of the dense product)"},
}};

// Index of a parameter in param_table; -1 when there is none of that name.
int param_index(std::string_view name);
const ParamSpec& param_spec(std::string_view name);  // throws pqmc::Error for an unknown name

// Reads the records of a parameter file in table order and hands every field to `field` with
// its value (integers exactly as doubles). Malformed text throws pqmc::Error naming the file,
// the record, the line and the field (core/freeformat.hpp).
void read_param_fields(std::istream& in, const std::string& file_name,
                       const std::function<void(const ParamSpec&, double)>& field);
// The same, then the option lines: every option of the table is handed to `option` once, with
// its value from the file or its default. An unknown name, a repeated option or a value that is
// not an integer throws pqmc::Error naming the file, the line and the option.
void read_param_file(std::istream& in, const std::string& file_name,
                     const std::function<void(const ParamSpec&, double)>& field,
                     const std::function<void(const OptionSpec&, int)>& option);
// The whole file, each field and option stored where the tables put it: in b, ntdm beside it.
void read_params_into(std::istream& in, const std::string& file_name, Blockc& b, int& ntdm);

// Rules a run's parameters must satisfy, in the order they are checked; `ok` and `text` see the
// state filled from the file and ntdm. A broken rule is reported as
// "paramC_sets: NAME = VALUE: TEXT".
struct ParamRule {
  const char* name;
  bool (*ok)(const Blockc& b, int ntdm);
  std::string (*text)(const Blockc& b, int ntdm);
};
extern const std::vector<ParamRule> param_rules;

// Value of a parameter as it is written in messages (integers plainly, reals by fmt_real).
std::string param_value_text(const ParamSpec& s, const Blockc& b, int ntdm);
std::string param_value_text(std::string_view name, const Blockc& b, int ntdm);  // or an option

// The parameters a continuation must keep, because they define the chain and its series:
// records 1 and 3, and ltau and ntdm of record 2, in table order, each with its value as read in
// the form of param_value_text (17 digits for reals), so that a reformatted file is the same.
struct ParamValue {
  std::string name, value;
  bool operator==(const ParamValue&) const = default;
};
// The options order, sign and nwin, when not 0, follow them: the visiting order of the chain's
// updates, the reweighting that every result file of the series holds, and the window of
// equal-time samples that sets how many samples a bin holds.
bool is_physics_param(const ParamSpec& s);
std::vector<ParamValue> physics_params(const Blockc& b, int ntdm);
// Recorded with them but free to change from one run of a chain to the next: nwrap, the
// stabilisation interval, and hop, the form of the hopping products, change the rounding of the
// propagation and neither the model nor the estimators (unless nwrap moves the window of the
// time-displaced samples: checkpoint/journal.hpp).
bool may_change_in_chain(std::string_view name);
// First slice of the window of ntdm time-displaced slices (ltau = 1): in the middle of the
// projection, on a stabilisation boundary.
int tau_window_start(int ltrot, int ntdm, int nwrap);
// What a record's absence means: an option's default value, "none" for a parameter.
std::string chain_value_absent(std::string_view name);

}  // namespace pqmc
