// Reading paramC_sets through its table, and the parameter rules.
#include "core/params.hpp"

#include <algorithm>
#include <cctype>

#include "core/error.hpp"
#include "core/freeformat.hpp"
#include "core/runlog.hpp"

namespace pqmc {

// Reads a parameter file through two tables, one for the fixed records at its head and one for the
// "name = value" options after them, and turns values back into text for the journal. The readers
// hand each value to a callback along with its table entry; read_params_into supplies callbacks
// that store through the entry's member pointer. An entry with neither a real nor an integer
// member pointer stands for ntdm, which lives outside Blockc. The rules at the end are a separate
// list that reading does not apply, so a file can be read and still break one.
int param_index(std::string_view name) {
  for (std::size_t i = 0; i < param_table.size(); ++i)
    if (name == param_table[i].name) return static_cast<int>(i);
  return -1;
}

// The reference points into the table itself, so nothing is copied. An unknown name throws here,
// while param_index reports it as -1.
const ParamSpec& param_spec(std::string_view name) {
  const int i = param_index(name);
  if (i < 0) fail("unknown parameter " + std::string(name));
  return param_table[static_cast<std::size_t>(i)];
}

namespace {

// The three records, field by field in table order.
void read_records(FreeFormatReader& r, const std::function<void(const ParamSpec&, double)>& field) {
  // Records count from 1 and the whole table is scanned for each, so the order of entries within
  // one record is the order their fields must have in the file.
  for (int rec = 1; rec <= param_records; ++rec) {
    r.begin_record("record " + std::to_string(rec));
    for (const ParamSpec& s : param_table) {
      if (s.record != rec) continue;
      // Both types travel through the callback as a double. A 32-bit int is represented exactly,
      // so casting it back loses nothing.
      field(s, s.type == ParamType::integer ? static_cast<double>(r.get_int(s.name))
                                            : r.get_real(s.name));
    }
    // Drops what follows the last field on its line, so the next record or the first option starts
    // on a new line.
    r.end_record();
  }
}

}  // namespace

// Stops after the last record: option lines are neither read nor checked.
void read_param_fields(std::istream& in, const std::string& file_name,
                       const std::function<void(const ParamSpec&, double)>& field) {
  FreeFormatReader r(in, file_name);
  read_records(r, field);
}

namespace {

// The carriage return counts as blank, so files with CRLF line ends give the same names and
// values. Text of blanks alone becomes empty.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Fields reach their callback while the records are being read, options only after the last line
// was accepted. A bad option therefore throws after the fields were delivered but before any
// option was.
void read_param_file(std::istream& in, const std::string& file_name,
                     const std::function<void(const ParamSpec&, double)>& field,
                     const std::function<void(const OptionSpec&, int)>& option) {
  FreeFormatReader r(in, file_name);
  read_records(r, field);
  std::array<bool, option_table.size()> seen{};
  std::array<int, option_table.size()> value{};
  // Defaults go in first, so an option the file leaves out is still delivered, with its default
  // value.
  for (std::size_t k = 0; k < option_table.size(); ++k) value[k] = option_table[k].default_value;
  for (std::string line; r.read_line(line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string where = file_name + ", line " + std::to_string(r.line());
    const std::string name = trimmed(line.substr(0, eq));
    // Only "identifier = value" is an option line; any other text with an '=' in it (a remark
    // such as "! run at U=4") is ignored, as lines after the records always were.
    const bool identifier =
        !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
        std::all_of(name.begin(), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!identifier) continue;
    // For "order = 1 fused" the text is first "1 fused" and then "1". With nothing after the
    // equals sign it is empty, which parse_int refuses below.
    std::string text = trimmed(line.substr(eq + 1));
    text = text.substr(0, text.find_first_of(" \t"));  // words after the value are a comment
    std::size_t k = 0;
    while (k < option_table.size() && name != option_table[k].name) ++k;
    if (k == option_table.size()) {
      std::string known;
      for (const OptionSpec& o : option_table) known += (known.empty() ? "" : ", ") + std::string(o.name);
      fail(where + ": unknown option '" + printable_text(name) + "' (options: " + known + ")");
    }
    // Tested before the value is parsed, so a repeated option is an error even when both lines
    // agree.
    if (seen[k]) fail(where + ": option " + name + " given twice");
    if (!parse_int(text, value[k]))
      fail(where + ": option " + name + ": '" + printable_text(text) + "' is not an integer");
    seen[k] = true;
  }
  for (std::size_t k = 0; k < option_table.size(); ++k) option(option_table[k], value[k]);
}

// Looks among the record fields first and then among the options, so a name present in both tables
// would resolve to the record field.
std::string param_value_text(std::string_view name, const Blockc& b, int ntdm) {
  if (param_index(name) >= 0) return param_value_text(param_spec(name), b, ntdm);
  for (const OptionSpec& o : option_table)
    if (name == o.name) return std::to_string(b.*o.field);
  fail("unknown parameter " + std::string(name));
}

void read_params_into(std::istream& in, const std::string& file_name, Blockc& b, int& ntdm) {
  read_param_file(
      in, file_name,
      [&](const ParamSpec& f, double v) {
        // The real pointer is tested first. The integer branch picks its destination as an lvalue,
        // either the member of b or the caller's ntdm, and assigns to that.
        if (f.real_field)
          b.*f.real_field = v;
        else
          (f.int_field ? b.*f.int_field : ntdm) = static_cast<int>(v);
      },
      [&](const OptionSpec& o, int v) { b.*o.field = v; });
}

// Chooses the source by the same pointer tests as read_params_into, so a value is printed from the
// place where it was stored.
std::string param_value_text(const ParamSpec& s, const Blockc& b, int ntdm) {
  if (s.real_field) return fmt_real(b.*s.real_field);
  return std::to_string(s.int_field ? b.*s.int_field : ntdm);
}

// Record 2 is left out except for ltau and ntdm; fields of the other records all count.
bool is_physics_param(const ParamSpec& s) {
  return s.record != 2 || std::string_view(s.name) == "ltau" || std::string_view(s.name) == "ntdm";
}

std::vector<ParamValue> physics_params(const Blockc& b, int ntdm) {
  std::vector<ParamValue> v;
  for (const ParamSpec& s : param_table)
    if (is_physics_param(s)) v.push_back(ParamValue{s.name, param_value_text(s, b, ntdm)});
  // The fused visiting order gives another chain from the same start: a continuation keeps it.
  // Recorded only away from its default, so that the default's journal stays as it was.
  if (b.order != 0) v.push_back(ParamValue{"order", std::to_string(b.order)});
  // Bins with and without the phase are different estimators: one series holds one kind.
  if (b.sign != 0) v.push_back(ParamValue{"sign", std::to_string(b.sign)});
  // The samples per bin: bins with another window hold another number of them, and the
  // analysis weights every bin alike.
  if (b.nwin != 0) v.push_back(ParamValue{"nwin", std::to_string(b.nwin)});
  // The form of the hopping products: the same chain up to rounding, recorded as nwrap is.
  if (b.hop != 0) v.push_back(ParamValue{"hop", std::to_string(b.hop)});
  return v;
}

bool may_change_in_chain(std::string_view name) { return name == "nwrap" || name == "hop"; }

int tau_window_start(int ltrot, int ntdm, int nwrap) {
  return nwrap * ((ltrot - ntdm) / (2 * nwrap));
}

// Gives the value that a missing entry stands for: an option's default, as with the order that
// physics_params leaves out at 0, or "none" for a name that is not an option.
std::string chain_value_absent(std::string_view name) {
  for (const OptionSpec& o : option_table)
    if (name == o.name) return std::to_string(o.default_value);
  return "none";
}

namespace {

// The long long factor comes first, so the whole product is computed in 64 bits: nlx = nly = 40000
// gives 3200000000, beyond the range of int.
long long ndim_of(const Blockc& b) { return 2LL * b.nlx * b.nly; }

}  // namespace

// Checked in this order, so that the first broken rule a file has is the one reported.
const std::vector<ParamRule> param_rules = {
    {"nlx", [](const Blockc& b, int) { return b.nlx >= 1; },
     [](const Blockc&, int) -> std::string { return "must be at least 1"; }},
    {"nly", [](const Blockc& b, int) { return b.nly >= 1; },
     [](const Blockc&, int) -> std::string { return "must be at least 1"; }},
    {"nwrap", [](const Blockc& b, int) { return b.nwrap >= 1; },
     [](const Blockc&, int) -> std::string { return "must be at least 1"; }},
    {"n_sun", [](const Blockc& b, int) { return b.n_sun >= 1; },
     [](const Blockc&, int) -> std::string { return "must be at least 1"; }},
    {"ne", [](const Blockc& b, int) { return b.ne >= 1; },
     [](const Blockc&, int) -> std::string { return "must be at least 1"; }},
    {"ltrot", [](const Blockc& b, int) { return b.ltrot >= 2; },
     [](const Blockc&, int) -> std::string { return "must be at least 2"; }},
    {"ltrot", [](const Blockc& b, int) { return b.ltrot % b.nwrap == 0; },
     [](const Blockc& b, int) { return "must be a multiple of nwrap = " + std::to_string(b.nwrap); }},
    {"ne", [](const Blockc& b, int) { return b.ne <= ndim_of(b) - 1; },
     [](const Blockc& b, int) {
       return "must be at most ndim - 1 = " + std::to_string(ndim_of(b) - 1) +
              " (ndim = 2 nlx nly)";
     }},
    // Written so that a NaN fails too.
    {"rj", [](const Blockc& b, int) { return b.rj >= 0; },
     [](const Blockc&, int) -> std::string { return "must not be negative"; }},
    {"nbin", [](const Blockc& b, int) { return b.nbin >= 0; },
     [](const Blockc&, int) -> std::string { return "must not be negative"; }},
    {"nsweep", [](const Blockc& b, int) { return b.nsweep >= 1; },
     [](const Blockc&, int) -> std::string { return "must be at least 1"; }},
    // The time-displaced window tau0..tau0 + ntdm must fit into the projection.
    {"ntdm", [](const Blockc& b, int ntdm) { return b.ltau != 1 || ntdm >= 0; },
     [](const Blockc&, int) -> std::string { return "must not be negative"; }},
    {"ntdm", [](const Blockc& b, int ntdm) { return b.ltau != 1 || ntdm <= b.ltrot; },
     [](const Blockc& b, int) { return "must be at most ltrot = " + std::to_string(b.ltrot); }},
    // The window of equal-time samples must lie inside the boundaries 1..ltrot.
    {"nwin", [](const Blockc& b, int) { return b.nwin >= 0; },
     [](const Blockc&, int) -> std::string { return "must not be negative"; }},
    {"nwin",
     [](const Blockc& b, int) { return b.nwin <= std::min(b.ltrot / 2 - 1, b.ltrot - b.ltrot / 2); },
     [](const Blockc& b, int) {
       return "must be at most ltrot/2 - 1 = " + std::to_string(b.ltrot / 2 - 1) +
              " (the window ltrot/2 - nwin .. ltrot/2 + nwin lies inside 1..ltrot)";
     }},
    // The projection length; written so that a NaN fails too.
    {"beta", [](const Blockc& b, int) { return b.beta > 0; },
     [](const Blockc&, int) -> std::string { return "must be positive"; }},
    {"rng", [](const Blockc& b, int) { return b.rng == 0 || b.rng == 1; },
     [](const Blockc&, int) -> std::string {
       return "must be 0 (the default generator) or 1 (the long-period generator)";
     }},
    {"order", [](const Blockc& b, int) { return b.order == 0 || b.order == 1; },
     [](const Blockc&, int) -> std::string {
       return "must be 0 (the default visiting order) or 1 (the fused order)";
     }},
    {"sign", [](const Blockc& b, int) { return b.sign == 0 || b.sign == 1; },
     [](const Blockc&, int) -> std::string {
       return "must be 0 (no reweighting) or 1 (every sample carries the phase of its weight)";
     }},
    {"hop", [](const Blockc& b, int) { return b.hop == 0 || b.hop == 1; },
     [](const Blockc&, int) -> std::string {
       return "must be 0 (the dense hopping product) or 1 (the series in the sparse hopping "
              "matrix)";
     }},
    {"stack", [](const Blockc& b, int) { return b.stack >= 1 && b.stack <= b.ltrot / b.nwrap; },
     [](const Blockc& b, int) {
       return "must be at least 1 and at most ltrot/nwrap = " + std::to_string(b.ltrot / b.nwrap) +
              " (the number of stabilisation boundaries)";
     }},
    // The time-displaced window reads every stored left state between its boundaries.
    {"stack", [](const Blockc& b, int) { return b.ltau != 1 || b.stack == 1; },
     [](const Blockc&, int) -> std::string {
       return "must be 1 with ltau = 1 (the time-displaced measurement reads every stored state "
              "of its window)";
     }},
};

}  // namespace pqmc
