// pqmc-scan: the grid of a parameter study as run directories, seeds and a job list.
#include "study/scan.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "checkpoint/journal.hpp"
#include "checkpoint/resume.hpp"
#include "core/blockc.hpp"
#include "core/dirlock.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/freeformat.hpp"
#include "core/runlog.hpp"
#include "study/multirun.hpp"

namespace pqmc::study {

namespace fs = std::filesystem;

namespace {

// Turns a template paramC_sets and grid axes into run directories with seeds and a job list, or
// prepares finished runs for further bins. scan_main fills a ScanOptions from the arguments and
// passes it to run_scan or continue_runs. run_scan has plan_scan work out the whole ScanPlan
// without writing, then looks for existing directories and seeds in use, prints the plan, and
// writes last. continue_runs likewise checks all its runs before it changes the first. Errors
// thrown while parsing the command line end with status 2, those from planning or writing with
// status 1.
constexpr std::uint64_t mod31 = 1ULL << 31;
constexpr std::uint64_t multiplier = 48828125;  // 5^11, that of ranf
// The multiplier leaves 5 when divided by 8, which gives odd seeds the longest cycle a pure
// multiplication modulo 2^31 allows, a quarter of the modulus. spaced_seeds divides this cycle
// among the chains.
constexpr std::uint64_t period = 1ULL << 29;    // of an odd seed

bool is_option(std::string_view name) {
  return std::any_of(option_table.begin(), option_table.end(),
                     [&](const OptionSpec& o) { return name == o.name; });
}
// Gives the table's size for a name it does not hold. Callers use the result as an index into opt
// without a check, so they must pass a name that is_option accepts.
std::size_t option_index(std::string_view name) {
  std::size_t k = 0;
  while (k < option_table.size() && name != option_table[k].name) ++k;
  return k;
}
// Decides how assign reads a value: L and the options must be whole numbers, a parameter follows
// its type in param_table, and the rest, dtau among them, is read as a real.
bool is_integer_name(std::string_view name) {
  if (name == "L" || is_option(name)) return true;
  const int i = param_index(name);
  return i >= 0 && param_table[static_cast<std::size_t>(i)].type == ParamType::integer;
}
bool known_name(std::string_view name) {
  return name == "L" || name == "dtau" || is_option(name) || param_index(name) >= 0;
}

std::string known_names() {
  std::string s = "L, dtau";
  for (const ParamSpec& p : param_table) s += ", " + std::string(p.name);
  for (const OptionSpec& o : option_table) s += ", " + std::string(o.name);
  return s;
}

// Characters kept in a directory name; the others become '_'.
std::string name_piece(std::string_view v) {
  // Different values can end up as the same piece, for example 1/2 and 1_2; plan_scan refuses two
  // points with one name. The cast to unsigned char is needed because isalnum is undefined for
  // negative char values.
  std::string s;
  for (char c : v)
    s +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-') ? c : '_';
  return s;
}

std::string join_names(const std::vector<std::string>& n) {
  std::string s;
  for (const auto& x : n) s += (s.empty() ? "" : ",") + x;
  return s;
}

// Sets one named value of a point; integers checked to be integers.
void assign(ParamValues& v, const std::string& name, const std::string& text, double& dtau) {
  double x = 0;
  if (is_integer_name(name)) {
    int k = 0;
    if (!parse_int(text, k)) fail(name + " = " + printable_text(text) + ": not an integer");
    x = k;
  } else if (!parse_real(text, x)) {
    fail(name + " = " + printable_text(text) + ": not a number");
  }
  // L is no parameter of its own but shorthand for a square lattice, so nothing named L is stored
  // and value_text later reads it back from nlx.
  if (name == "L") {
    v["nlx"] = x;
    v["nly"] = x;
  } else if (name == "dtau") {
    // dtau is not stored in the values either; it goes back through the reference, and plan_scan
    // turns it into ltrot. The negated test also refuses NaN.
    if (!(x > 0)) fail("dtau = " + printable_text(text) + ": must be positive");
    dtau = x;
  } else if (is_option(name)) {
    v.opt[option_index(name)] = static_cast<int>(x);
  } else {
    v[name] = x;
  }
}

// The program's rules on a point, through the state they are written for.
void check_rules(const ParamValues& v, const std::string& point) {
  // The rules read a Blockc, so the point is copied into a temporary one through the member
  // pointers of the tables. An entry without a pointer is skipped, and ntdm is handed to the rules
  // separately.
  Blockc b;
  for (std::size_t i = 0; i < param_table.size(); ++i) {
    const ParamSpec& s = param_table[i];
    if (s.int_field) b.*s.int_field = static_cast<int>(v.p[i]);
    if (s.real_field) b.*s.real_field = v.p[i];
  }
  for (std::size_t k = 0; k < option_table.size(); ++k) b.*option_table[k].field = v.opt[k];
  const int ntdm = static_cast<int>(v["ntdm"]);
  // The first broken rule ends the whole plan, with the run's name in the message, so a bad point
  // is reported before anything is written.
  for (const ParamRule& r : param_rules)
    if (!r.ok(b, ntdm))
      fail("run " + point + ": paramC_sets: " + r.name + " = " + param_value_text(r.name, b, ntdm) +
           ": " + r.text(b, ntdm));
}

std::vector<int> read_seeds(const fs::path& p) {
  // Takes the first word of each line that parses as an integer; blank lines and other text are
  // passed over, and a file that cannot be opened gives an empty list.
  std::vector<int> s;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    int k = 0;
    const auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    // On a line without trailing white space find_first_of returns npos, and the huge length that
    // results is cut by substr to the end of the line.
    if (parse_int(line.substr(b, line.find_first_of(" \t\r", b) - b), k)) s.push_back(k);
  }
  return s;
}

}  // namespace

// Writes the map in ascending L, for example 6:1,12:3, the form parse_per_l reads; run_scan prints
// it as the argument for pqmc-analyze.
std::string skip_per_l_text(const std::map<long, int>& m) {
  std::string t;
  for (const auto& [L, n] : m) t += (t.empty() ? "" : ",") + std::to_string(L) + ":" + std::to_string(n);
  return t;
}

int default_nwin(double dtau, int ltrot) {
  if (!(dtau > 0)) return 0;
  // With a half width of 0.5, dtau = 0.1 gives 5 slices. ltrot caps it: 100 slices allow 49 and
  // leave the 5, while 8 slices allow 3. The outer max turns the cap of -1 that ltrot below 2
  // would give into 0.
  const int k = static_cast<int>(std::lround(window_half_width / dtau));
  return std::max(0, std::min(k, ltrot / 2 - 1));
}

int warmup_sweeps_per_l(long L) { return static_cast<int>(2 * L); }

// Rounds up to whole bins: 24 sweeps at nsweep = 10 fill 3 bins. Even zero sweeps leave out one
// bin, and nsweep below 1 returns early because it would divide by zero.
int warmup_bins(int sweeps, int nsweep) {
  if (nsweep < 1) return 1;
  return std::max(1, (sweeps + nsweep - 1) / nsweep);
}

// Reads lists such as 6:20,12:10 into a map from L to N. An item without a colon, a non-integer, L
// below 1 or N below the minimum stops with an error that names the option, and so does an empty
// list. A comma at the very end is accepted, since getline yields no item after it.
std::map<long, int> parse_per_l(const std::string& text, const std::string& option, int minimum) {
  std::map<long, int> m;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) {
    const auto c = item.find(':');
    int L = 0, n = 0;
    if (c == std::string::npos || !parse_int(item.substr(0, c), L) ||
        !parse_int(item.substr(c + 1), n) || L < 1 || n < minimum)
      fail(option + ": " + printable_text(item) + " is not L:N with L >= 1 and N >= " +
           std::to_string(minimum));
    // emplace does not replace an entry that is there, so a repeated size is refused rather than
    // settled silently by order.
    if (!m.emplace(L, n).second) fail(option + ": L = " + std::to_string(L) + " is given twice");
  }
  if (m.empty()) fail(option + ": no L:N given");
  return m;
}

double planned_draws(const ParamValues& v) {
  // As the program counts them: two draws per proposal, per slice and pass every site (two per
  // cell) when U is on, every bond (three families per cell) when J is; two passes per sweep.
  const double lq = v["nlx"] * v["nly"];
  const bool u_on = v["rhub1"] != 0 || v["rhub2"] != 0, j_on = v["rj"] > 0;
  const double per_slice = (u_on ? 2.0 * 2 * lq : 0.0) + (j_on ? 2.0 * 3 * lq : 0.0);
  // For a 6 by 6 lattice with U alone, a slice takes 4 x 36 = 144 draws; 100 slices and two passes
  // make 28800 per sweep, and 20 bins of 10 sweeps make 5.76 million. The result stays a double
  // because long runs can pass the range of int.
  return v["nbin"] * v["nsweep"] * 2.0 * v["ltrot"] * per_slice;
}

// Gives the generator's state after n draws, seed x multiplier^n modulo 2^31, by repeated
// squaring. The loop runs once per binary digit of n: for n = 5, binary 101, it multiplies in the
// first and the fourth power. Both factors stay below 2^31, so each product fits in 64 bits. With
// n = 0 the seed comes back reduced.
std::uint32_t advance_seed(std::uint32_t seed, std::uint64_t n) {
  std::uint64_t r = seed % mod31, a = multiplier;
  for (; n; n >>= 1) {
    if (n & 1) r = (r * a) % mod31;
    a = (a * a) % mod31;
  }
  return static_cast<std::uint32_t>(r);
}

std::vector<int> spaced_seeds(std::size_t count, std::uint32_t start, std::size_t* spacing) {
  // Returns before the division by count below and leaves *spacing untouched.
  if (count == 0) return {};
  // Beyond the period the step would be zero and the seeds would repeat.
  if (count > period) fail("more than 2^29 seeds asked for");
  // Forces the start to be odd, since the cycle length holds for odd seeds. Starts 4 and 5
  // therefore give the same sequence.
  const std::uint32_t s0 = static_cast<std::uint32_t>((start | 1u) % mod31);
  // Places the seeds at equal distances on the cycle: 6 chains lie 89478485 draws apart. The
  // division rounds down, so the stretch from the last seed round to the first is at least as long
  // as the others.
  const std::uint64_t step = period / count;
  if (spacing) *spacing = static_cast<std::size_t>(step);
  std::vector<int> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(static_cast<int>(advance_seed(s0, static_cast<std::uint64_t>(i) * step)));
  return out;
}

std::string shell_quote(std::string_view s) {
  // An empty string must be quoted too, or the shell would see no argument at all.
  const bool safe = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(s);
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so each quote character closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The launcher goes in unquoted, so it may carry options of its own, while the directory and the
// program are quoted as single words. scan_job_line searches for the same beginning up to the
// double ampersand; the two must change together.
std::string job_line(const fs::path& dir, const ScanOptions& s) {
  return "cd " + shell_quote(dir.string()) + " && " + s.mpirun + " -np " + std::to_string(s.ranks) +
         " " + shell_quote(s.program);
}

ParamValues read_template(const fs::path& file) {
  std::ifstream in(file);
  if (!in) fail("cannot open the template " + file.string());
  ParamValues v;
  read_param_file(
      in, file.string(),
      [&](const ParamSpec& s, double x) {
        // The position in the table is found from the address of the entry, so read_param_file has
        // to pass a reference into param_table itself, not to a copy. The option callback below
        // relies on the same for option_table.
        v.p[static_cast<std::size_t>(&s - param_table.data())] = x;
      },
      [&](const OptionSpec& o, int x) {
        v.opt[static_cast<std::size_t>(&o - option_table.data())] = x;
      });
  return v;
}

std::string paramc_text(const ParamValues& v) {
  std::string out;
  // Writes one line per record, the values in table order followed by their names. Integers are
  // stored as doubles in ParamValues and are cast back so that they print without a decimal point.
  for (int rec = 1; rec <= param_records; ++rec) {
    std::string fields, names;
    for (std::size_t i = 0; i < param_table.size(); ++i) {
      const ParamSpec& s = param_table[i];
      if (s.record != rec) continue;
      fields += (fields.empty() ? "" : " ") + (s.type == ParamType::integer
                                                   ? std::to_string(static_cast<long long>(v.p[i]))
                                                   : fmt_real(v.p[i]));
      names += (names.empty() ? "" : " ") + std::string(s.name);
    }
    out += fields + "     " + names + "\n";
  }
  for (std::size_t k = 0; k < option_table.size(); ++k)
    if (v.opt[k] != option_table[k].default_value)
      out += std::string(option_table[k].name) + " = " + std::to_string(v.opt[k]) + "\n";
  return out;
}

// Checks the request, then builds each point in a fixed order: given values, beta, ltrot, dtau,
// then what depends on them. It reads the template and looks for existing directories but writes
// nothing, and it throws on the first error, so a returned plan is complete.
ScanPlan plan_scan(const ScanOptions& s) {
  if (s.axes.empty()) fail("no --grid given: a scan needs at least one axis");
  if (s.ranks < 1) fail("--ranks must be at least 1");
  std::set<std::string> given;
  for (const auto* list : {&s.axes, &s.sets})
    for (const Axis& a : *list) {
      if (a.values.empty()) fail(join_names(a.names) + ": no values");
      for (const auto& n : a.names) {
        if (!known_name(n))
          fail("unknown parameter " + printable_text(n) + " (known: " + known_names() + ")");
        // L claims nlx and nly as well as its own name, so L together with nlx is refused in
        // either order. nlx and nly given separately do not clash.
        const std::vector<std::string> set_too =
            n == "L" ? std::vector<std::string>{"nlx", "nly", "L"} : std::vector<std::string>{n};
        for (const auto& m : set_too) {
          if (given.count(m) || ((m == "nlx" || m == "nly") && given.count("L")))
            fail(n + " is given twice");
          given.insert(m);
        }
      }
    }
  if (s.beta_per_l && given.count("beta")) fail("beta is given both by --beta-per-L and by value");
  // dtau is a way of choosing ltrot, so with both given one of them would have to be ignored. The
  // pairs around this line are refused for the same reason.
  if (given.count("dtau") && given.count("ltrot")) fail("give either dtau or ltrot, not both");
  if (s.tau_max && given.count("ntdm")) fail("give either --tau-max or ntdm, not both");

  if (!s.sweeps_per_l.empty() && given.count("nsweep"))
    fail("give either --sweeps-per-L or nsweep, not both");
  if (!s.bins_per_l.empty() && given.count("nbin"))
    fail("give either --bins-per-L or nbin, not both");
  const ParamValues base = read_template(s.template_file);
  ScanPlan plan;
  std::set<std::string> nearly_empty;
  std::set<long> sizes;
  // One position per axis, turned like an odometer at the end of the loop. Axes with 2 and 3
  // values give 6 points, the last axis changing fastest.
  std::vector<std::size_t> idx(s.axes.size(), 0);
  for (bool more = true; more;) {
    ScanPoint pt;
    pt.values = base;
    // Zero stands for no dtau asked for; assign accepts positive values only, so the two cannot be
    // confused.
    double dtau = 0;
    for (const Axis& a : s.sets)
      for (const auto& n : a.names) assign(pt.values, n, a.values[0], dtau);
    std::string name;
    for (std::size_t k = 0; k < s.axes.size(); ++k) {
      const Axis& a = s.axes[k];
      for (const auto& n : a.names) assign(pt.values, n, a.values[idx[k]], dtau);
      // Only the first name of a linked axis enters the directory name: L = 6 with rhub1,rhub2 =
      // 3.5 becomes L-6_rhub1-3.5.
      name += (name.empty() ? "" : "_") + a.names[0] + "-" + name_piece(a.values[idx[k]]);
    }
    pt.name = name;
    ParamValues& v = pt.values;
    // Has to come before ltrot is worked out, which depends on beta.
    if (s.beta_per_l) v["beta"] = *s.beta_per_l * v["nlx"];
    const double nwrap = v["nwrap"];
    if (!given.count("ltrot")) {
      // The template's slice length unless one is asked for; ltrot the nearest multiple of nwrap.
      if (dtau == 0) dtau = base["beta"] / base["ltrot"];
      // With nwrap below 1 there is no multiple to round to, and the division would fail at zero;
      // ltrot then keeps the template's value.
      if (nwrap >= 1) {
        // beta = 7.3, dtau = 0.1 and nwrap = 10 give 7.3 rounded to 7, so ltrot = 70 and a real
        // slice length of about 0.104. At least one multiple is kept however small beta is.
        double k = std::max(1.0, std::round(v["beta"] / (dtau * nwrap)));
        // Ensures at least two slices, which matters for nwrap = 1, where k is raised to 2.
        k = std::max(k, std::ceil(2.0 / nwrap));
        v["ltrot"] = k * nwrap;
      }
    }
    // Keeps the slice length asked for beside the one that rounding leads to; the plan table shows
    // both. dtau is normally zero here when ltrot was given directly, and the two then agree.
    pt.dtau_target = dtau == 0 ? v["beta"] / v["ltrot"] : dtau;
    pt.dtau = v["beta"] / v["ltrot"];
    // Uses the final slice length: a time of 2 with dtau = 0.1 and nwrap = 10 gives 2 multiples,
    // ntdm = 20.
    if (s.tau_max && nwrap >= 1) v["ntdm"] = nwrap * std::round(*s.tau_max / (pt.dtau * nwrap));
    // The template's ne belongs to the template's lattice and would not follow a changing size, so
    // it is replaced unless ne was given or half filling is switched off.
    if (s.half_filling && !given.count("ne")) v["ne"] = v["nlx"] * v["nly"];
    const long L = static_cast<long>(v["nlx"]);
    // Returns null when the option was not used, otherwise a pointer into the option's own map. A
    // size without an entry stops the plan instead of quietly keeping the template's value.
    auto per_l = [&](const std::map<long, int>& m, const char* option) -> const int* {
      if (m.empty()) return nullptr;
      const auto it = m.find(L);
      if (it == m.end())
        fail("run " + name + ": " + option + " has no entry for L = " + std::to_string(L));
      return &it->second;
    };
    if (const int* n = per_l(s.sweeps_per_l, "--sweeps-per-L")) v["nsweep"] = *n;
    if (const int* n = per_l(s.bins_per_l, "--bins-per-L")) v["nbin"] = *n;
    // Fills in a window only where neither the command line nor the template chose one. --set
    // nwin=0 puts the name in given, so that zero is kept. It needs the final ltrot and dtau.
    if (!given.count("nwin") && v.opt[option_index("nwin")] == 0) {
      v.opt[option_index("nwin")] = default_nwin(pt.dtau, static_cast<int>(v["ltrot"]));
      plan.scan_window = plan.scan_window || v.opt[option_index("nwin")] > 0;
    }
    {
      const auto w = s.warmup_per_l.find(L);
      // Unlike the other per-L options, a size without a warm-up entry falls back to the default.
      // The conversion to bins needs nsweep, so this follows --sweeps-per-L.
      const int sweeps = w != s.warmup_per_l.end() ? w->second : warmup_sweeps_per_l(L);
      pt.skip = warmup_bins(sweeps, static_cast<int>(v["nsweep"]));
      plan.skip_per_l[L] = pt.skip;
      // For example, nbin = 10 with 3 bins left out leaves 7 and is noted. The set merges the same
      // text from several points of one size.
      if (v["nbin"] - pt.skip < 8 && v["nbin"] > 0)
        nearly_empty.insert("L = " + std::to_string(L) + " (" +
                            std::to_string(static_cast<int>(v["nbin"]) - pt.skip) + " of " +
                            std::to_string(static_cast<int>(v["nbin"])) + ")");
    }
    // Runs after every derived value is in place, so the rules see what would be written, except
    // for rng, which may still change below.
    check_rules(v, name);
    pt.exists = fs::exists(s.root / name);
    plan.points.push_back(std::move(pt));
    more = false;
    // Advances the last axis; when it runs past its end it returns to 0 and the axis before it
    // moves on. If all of them wrap, more stays false and the grid is done.
    for (std::size_t k = s.axes.size(); k-- > 0;) {
      if (++idx[k] < s.axes[k].values.size()) {
        more = true;
        break;
      }
      idx[k] = 0;
    }
  }
  for (const auto& p : plan.points) sizes.insert(static_cast<long>(p.values["nlx"]));
  for (const auto* m : {&s.sweeps_per_l, &s.bins_per_l, &s.warmup_per_l})
    for (const auto& [L, n] : *m)
      if (!sizes.count(L))
        plan.notes.push_back("L = " + std::to_string(L) + " of a per-L option is not in the grid");
  if (!nearly_empty.empty()) {
    std::string w;
    for (const auto& x : nearly_empty) w += (w.empty() ? "" : ", ") + x;
    plan.notes.push_back("the recommended warm-up leaves fewer than 8 bins for the error analysis "
                         "at " + w + ": more bins there (--bins-per-L)");
  }
  std::set<std::string> names;
  // Names can collide when an axis repeats a value or when values differ only in characters that
  // name_piece replaces.
  for (const auto& p : plan.points)
    if (!names.insert(p.name).second) fail("two points of the grid share the directory " + p.name);
  // One seed per rank of every point, existing ones included. A new run's seeds thus depend on the
  // grid, the ranks and the start, not on which directories are there already.
  const std::vector<int> seeds = spaced_seeds(
      plan.points.size() * static_cast<std::size_t>(s.ranks), s.seed, &plan.seed_spacing);
  // Hands out consecutive blocks: with 4 ranks, point 2 gets seeds 8 to 11 of the list, counted
  // from 0.
  for (std::size_t i = 0; i < plan.points.size(); ++i)
    plan.points[i].seeds.assign(seeds.begin() + static_cast<long>(i) * s.ranks,
                                seeds.begin() + static_cast<long>(i + 1) * s.ranks);
  // Each chain's planned draws against the seed spacing: with the congruential generator two
  // ranks' streams would meet within one run; such a point takes the long-period generator.
  const std::size_t rng = option_index("rng");
  for (auto& p : plan.points) {
    p.planned_draws = planned_draws(p.values);
    // An existing run keeps its files, and a generator already chosen by the template or the
    // command line is left alone.
    if (p.exists || p.values.opt[rng] != 0) continue;
    // With 6 seeds the spacing is 89478485 draws, so a chain planning 1e8 would run into the
    // stretch that begins at the next seed.
    if (p.planned_draws > static_cast<double>(plan.seed_spacing)) {
      p.values.opt[rng] = 1;
      char b[320];
      std::snprintf(b, sizeof b,
                    "%s: one chain plans %.3g draws (nbin x nsweep x %.3g per sweep), more than "
                    "the seed spacing of %zu draws of the congruential generator: set rng = 1 "
                    "(the long-period generator) in its paramC_sets",
                    p.name.c_str(), p.planned_draws,
                    p.planned_draws / std::max(1.0, p.values["nbin"] * p.values["nsweep"]),
                    plan.seed_spacing);
      plan.notes.push_back(b);
    }
  }
  if (s.beta_per_l && std::any_of(plan.points.begin(), plan.points.end(), [](const ScanPoint& p) {
        return p.values["nlx"] != p.values["nly"];
      }))
    plan.notes.push_back("--beta-per-L takes L = nlx; some points have nlx != nly");
  return plan;
}

namespace {

std::string pad(std::string s, std::size_t w) {
  if (s.size() < w) s.append(w - s.size(), ' ');
  return s + " ";
}

std::string value_text(const ParamValues& v, const std::string& name) {
  if (name == "L") return std::to_string(static_cast<long long>(v["nlx"]));
  if (is_option(name)) return std::to_string(v.opt[option_index(name)]);
  const int i = param_index(name);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v.p[static_cast<std::size_t>(i)]);
  return buf;
}

// Lays out the plan with one row per point. dtau is left out of the axis columns because
// ParamValues has no such entry; it comes from the point itself, as reached and as asked for.
std::string plan_table(const ScanOptions& s, const ScanPlan& plan) {
  std::vector<std::string> cols{"run"};
  for (const Axis& a : s.axes)
    for (const auto& n : a.names)
      if (n != "dtau") cols.push_back(n);
  for (const char* c : {"beta", "ltrot", "ne", "nbin", "nsweep", "nwin"})
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  if (s.tau_max) cols.push_back("ntdm");
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : plan.points) {
    std::vector<std::string> r{p.name};
    for (std::size_t c = 1; c < cols.size(); ++c) r.push_back(value_text(p.values, cols[c]));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", p.dtau);
    r.push_back(buf);
    std::snprintf(buf, sizeof buf, "%.6g", p.dtau_target);
    r.push_back(buf);
    r.push_back(std::to_string(p.skip));
    r.push_back(p.exists ? "exists, kept as it is" : "new");
    rows.push_back(r);
  }
  // The headings added here must stay in the order in which the loop above filled the ends of the
  // rows, since the widths pair them by position.
  cols.insert(cols.end(), {"dtau", "(asked)", "skip", "status"});
  std::vector<std::size_t> w(cols.size());
  for (std::size_t c = 0; c < cols.size(); ++c) {
    w[c] = cols[c].size();
    for (const auto& r : rows) w[c] = std::max(w[c], r[c].size());
  }
  auto line = [&](const std::vector<std::string>& r) {
    std::string l;
    for (std::size_t c = 0; c < cols.size(); ++c) l += pad(r[c], w[c]);
    return l.substr(0, l.find_last_not_of(' ') + 1) + "\n";
  };
  std::string out = line(cols);
  for (const auto& r : rows) out += line(r);
  return out;
}

// Runs at a time that fill the cores of this machine with `ranks` ranks each (at least one).
int parallel_runs(int ranks) {
  const unsigned cores = std::thread::hardware_concurrency();
  // 16 cores with 4 ranks give 4 runs at a time. hardware_concurrency returns 0 when the number is
  // unknown, and more ranks than cores also divides to 0; both end as 1.
  const int n = cores == 0 ? 1 : static_cast<int>(cores) / std::max(1, ranks);
  return std::max(1, n);
}

// The top of a pqmc source tree at or above `dir` (the folder holding CMakeLists.txt, core/ and
// driver/main.cpp), or an empty path.
fs::path source_top_above(const fs::path& dir) {
  std::error_code ec;
  for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
    if (fs::is_regular_file(d / "CMakeLists.txt", ec) && fs::is_directory(d / "core", ec) &&
        fs::is_regular_file(d / "driver" / "main.cpp", ec))
      return d;
    // The parent of a root path is the root itself, so without this the loop would not end.
    if (d == d.root_path()) break;
  }
  return {};
}

}  // namespace

// Returns an empty string when the root may be used, otherwise the message to print, so run_scan
// can ask before it plans or writes anything.
std::string source_tree_refusal(const fs::path& root) {
  std::error_code ec;
  // Resolves symbolic links in the part of the path that exists, so a link leading into the source
  // tree is recognised; the rest may still be missing.
  const fs::path abs = fs::weakly_canonical(fs::absolute(root, ec), ec);
  const fs::path top = source_top_above(abs);
  if (top.empty()) return {};
  const fs::path rel = abs.lexically_relative(top);
  // The first folder below the top decides: TOP/run/u8 gives run. The top itself gives an empty
  // name and is refused further down.
  const std::string first = rel.empty() || rel == "." ? std::string() : rel.begin()->string();
  // Below the top, run/ and build*/ are the places for output (and ignored by git); an existing
  // folder is one of the source's own.
  if (first == "run" || first.rfind("build", 0) == 0) return {};
  // A first folder that does not exist yet belongs to nothing in the source, so it is allowed.
  if (!first.empty() && !fs::is_directory(top / first, ec)) return {};
  return "pqmc-scan: " + abs.string() + " is inside the source tree " + top.string() +
         (first.empty() ? std::string() : " (its folder " + first + "/)") +
         "; nothing written. Studies go outside the source, for example --root run/" +
         (abs.filename().empty() || first.empty() ? std::string("scan") : abs.filename().string()) +
         " (run/ is ignored by git)\n";
}

// Returns 0 on success, also for a dry run or when nothing is left to create, and 1 after a
// message on err. All refusals come before the first directory is made.
int run_scan(const ScanOptions& s, std::ostream& out, std::ostream& err) {
  if (const std::string refusal = source_tree_refusal(s.root); !refusal.empty()) {
    err << refusal;
    return 1;
  }
  ScanPlan plan;
  try {
    plan = plan_scan(s);
  } catch (const pqmc::Error& e) {
    err << "pqmc-scan: " << e.what() << "\n";
    return 1;
  }
  std::error_code ec;
  // The job lines change into these directories from wherever they are started, so the root has to
  // be absolute.
  const fs::path root = fs::absolute(s.root, ec).lexically_normal();
  std::vector<std::string> existing;
  for (const auto& p : plan.points)
    if (p.exists) existing.push_back(p.name);
  const fs::path jobs0 = root / "jobs.txt";
  // A job list alone is enough to refuse, even when none of this grid's directories is there: it
  // marks another scan's root.
  if (!s.add && (!existing.empty() || fs::exists(jobs0))) {
    err << "pqmc-scan: " << root.string() << " holds a scan already ("
        << (existing.empty()
                ? std::string("jobs.txt")
                : std::to_string(existing.size()) + " of its run directories, first " + existing[0])
        << "); nothing written. Run directories are never overwritten: use --add to create only "
           "the missing ones, or another --root\n";
    return 1;
  }
  // New seeds must differ from those of every run directory already below the root.
  if (s.add && fs::is_directory(root)) {
    std::map<int, std::string> used;
    // Looks at the directories directly below the root, also those outside this grid, because an
    // earlier scan with another grid may have used the same seeds.
    for (const auto& e : fs::directory_iterator(root, ec))
      if (fs::is_regular_file(e.path() / seeds_file))
        for (int k : read_seeds(e.path() / seeds_file)) used[k] = e.path().filename().string();
    for (const auto& p : plan.points) {
      if (p.exists) continue;
      for (int k : p.seeds)
        if (auto it = used.find(k); it != used.end()) {
          err << "pqmc-scan: seed " << k << " of the new run " << p.name << " is used by "
              << it->second << " already; nothing written (choose another --seed)\n";
          return 1;
        }
    }
  }
  out << "Scan of " << plan.points.size() << " runs in " << root.string() << " from "
      << s.template_file.string() << ", " << s.ranks << (s.ranks == 1 ? " rank" : " ranks")
      << " each:\n"
      << plan_table(s, plan);
  {
    const std::size_t rng = option_index("rng");
    std::size_t lcg = 0, longp = 0;
    double most = 0;
    // Counts the new runs by generator. The longest chain is taken over those on the congruential
    // generator, since the seed spacing means nothing to the others.
    for (const auto& p : plan.points) {
      if (p.exists) continue;
      if (p.values.opt[rng] == 0) {
        ++lcg;
        most = std::max(most, p.planned_draws);
      } else {
        ++longp;
      }
    }
    if (lcg > 0) {
      char b[64];
      std::snprintf(b, sizeof b, "%.3g", most);
      out << "Seeds: odd, spaced by " << plan.seed_spacing
          << " draws of the congruential generator (no two ranks' streams meet within that many "
             "draws; the longest chain of the runs on it plans "
          << b << ")\n";
    }
    if (longp > 0)
      out << "Seeds: odd and distinct" << (lcg > 0 ? " (runs with rng = 1)" : "")
          << "; rng = 1: each seeds a stream of the long-period generator (period 2^19937 - 1), "
             "no spacing on a common cycle applies\n";
  }
  if (plan.scan_window)
      out << "Window: nwin = round(0.5/dtau), the samples within 0.5/t of the centre (at most "
             "ltrot/2 - 1; --set nwin=K for another, nwin=0 for the centre alone)\n";
  out << "Warm-up: skip, the bins of " << (s.warmup_per_l.empty() ? "2 L sweeps" : "--warmup-per-L")
      << " (at least one), to be checked on the trace pictures of the largest L. Analyse with\n"
      << "  pqmc-analyze --skip-per-L " << skip_per_l_text(plan.skip_per_l) << " "
      << shell_quote(root.string()) << "\n";
  for (const auto& n : plan.notes) out << "Note: " << n << "\n";
  // Placed after the checks and notes, so a dry run meets the same refusals as a real one.
  if (s.dry_run) {
    out << "Dry run: nothing written.\n";
    return 0;
  }
  // Points into plan.points, which must not grow or move from here on.
  std::vector<const ScanPoint*> fresh;
  for (const auto& p : plan.points)
    if (!p.exists) fresh.push_back(&p);
  if (fresh.empty()) {
    out << "Every run directory exists already: nothing to do.\n";
    return 0;
  }
  try {
    fs::create_directories(root);
    std::string jobs;
    for (const ScanPoint* p : fresh) {
      const fs::path d = root / p->name;
      // create_directory returns false for a directory that is there already, so one made by
      // another process since the plan is not written into. Runs finished before the failure stay
      // on disk.
      if (!fs::create_directory(d)) fail(d.string() + " appeared meanwhile; left as it is");
      write_file_durably((d / paramc_file).string(), paramc_text(p->values));
      // A lone 0 in confin asks for a random start.
      write_file_durably((d / confin_file).string(), "0\n");
      std::string seeds;
      for (int k : p->seeds) seeds += std::to_string(k) + "\n";
      write_file_durably((d / seeds_file).string(), seeds);
      jobs += job_line(d, s) + "\n";
    }
    fs::path jobs_file = jobs0;
    // An earlier list is kept; the new one becomes jobs-2.txt, jobs-3.txt and so on. It is written
    // after all directories, so each of its lines leads to a completely set up run.
    for (int n = 2; fs::exists(jobs_file); ++n)
      jobs_file = root / ("jobs-" + std::to_string(n) + ".txt");
    write_file_durably(jobs_file.string(), jobs);
    out << "Written: " << fresh.size()
        << " run directories (paramC_sets, confin, seeds) and the job list " << jobs_file.string()
        << ", one line per run. Run them with, for example,\n"
        << "  xargs -d '\\n' -n 1 -P " << parallel_runs(s.ranks) << " sh -c < "
        << shell_quote(jobs_file.string()) << "\n";
  } catch (const std::exception& e) {
    err << "pqmc-scan: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

namespace {

// The working directory changed for the lifetime of the object (the lock of a run directory and
// its probe work in the working directory).
struct InDirectory {
  fs::path previous;
  // The old directory is stored before the change. If the change throws, the object was not built,
  // its destructor does not run and the working directory is as before.
  explicit InDirectory(const fs::path& d) : previous(fs::current_path()) { fs::current_path(d); }
  // Uses the error code form because an exception leaving a destructor ends the program.
  ~InDirectory() {
    std::error_code ec;
    fs::current_path(previous, ec);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
};

// What the checking pass of continue_runs found out about one run, kept so that the second pass
// can act without asking again.
struct Continuation {
  fs::path dir;
  Journal journal;
  int nbin = 0;
  bool prepared = false;  // confin holds confout already (continued once, not run since)
  std::string job;
};

fs::path normal_dir(const fs::path& d) {
  std::error_code ec;
  fs::path a = fs::absolute(d, ec).lexically_normal();
  // A path given with a trailing slash has an empty last part after normalising. Dropping it makes
  // parent_path the folder that holds the run and lets the text match the one in the job list.
  if (a.filename().empty()) a = a.parent_path();
  return a;
}

// The line of a job list beside the run that enters it, or "".
std::string scan_job_line(const fs::path& dir) {
  const std::string head = "cd " + shell_quote(dir.string()) + " && ";
  std::error_code ec;
  std::vector<fs::path> lists;
  for (const auto& e : fs::directory_iterator(dir.parent_path(), ec)) {
    const std::string n = e.path().filename().string();
    if (e.is_regular_file(ec) && n.rfind("jobs", 0) == 0 && e.path().extension() == ".txt")
      lists.push_back(e.path());
  }
  // Directory order is unspecified, so the lists are sorted to give a repeatable answer; the last
  // matching line wins. Reusing the run's own line keeps its launcher, ranks and program.
  std::sort(lists.begin(), lists.end());
  std::string found;
  for (const auto& l : lists) {
    std::ifstream in(l);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(head, 0) == 0) found = line;
  }
  return found;
}

}  // namespace

int continue_runs(const ScanOptions& s, std::ostream& out, std::ostream& err) {
  const std::string me = "pqmc-scan: ";
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& given : s.continue_dirs) {
    const fs::path d = normal_dir(given);
    if (!fs::is_directory(d, ec)) {
      err << me << given.string() << " is not a directory\n";
      return 1;
    }
    if (fs::is_regular_file(d / paramc_file, ec)) {
      dirs.push_back(d);
      continue;
    }
    const auto below = analysis::find_run_directories(d);
    if (below.empty()) {
      err << me << given.string() << " holds no paramC_sets and no run directory below it\n";
      return 1;
    }
    dirs.insert(dirs.end(), below.begin(), below.end());
  }
  std::vector<Continuation> todo;
  try {
    // Every run checked before any is changed.
    for (const auto& d : dirs) {
      Continuation c;
      c.dir = d;
      const std::string name = d.string();
      const ParamValues v = read_template(d / paramc_file);
      const long L = static_cast<long>(v["nlx"]);
      // --nbin applies to all runs, --bins-per-L goes by the size in each run's own paramC_sets.
      // scan_main has made sure that exactly one of the two is given.
      if (s.continue_nbin) {
        c.nbin = *s.continue_nbin;
      } else if (auto it = s.bins_per_l.find(L); it != s.bins_per_l.end()) {
        c.nbin = it->second;
      } else {
        fail(name + ": --bins-per-L has no entry for L = " + std::to_string(L));
      }
      {
        // The probe looks at the working directory, so it runs inside the run; the block ends
        // straight after it and restores the old directory.
        InDirectory here(d);
        std::string holder;
        if (run_dir_locked(holder))
          fail(name + ": a run is working in it" + (holder.empty() ? "" : " (" + holder + ")") +
               "; continue it once it has ended");
      }
      const fs::path jf = d / journal_file;
      if (!fs::is_regular_file(jf, ec))
        fail(name + ": no " + journal_file + ": the run has not completed a bin (start it as it "
             "is)");
      c.journal = parse_journal(read_whole_file(jf.string()), jf.string());
      const Journal& j = c.journal;
      // Only a run that reached its planned end can be extended; one that stopped early is sent to
      // pqmc-resume.
      if (!j.complete)
        fail(name + ": the run stopped after " + std::to_string(j.completed_total) + " of " +
             std::to_string(j.planned_total) + " bins, before its end: finish it first (pqmc-resume "
             "in the directory, then its job)");
      // The chain goes on from confout, so its digest has to match the one the journal recorded.
      // Another configuration would not follow the bins already measured.
      if (!(digest_of_file((d / confout_file).string()) == j.confout))
        fail(name + ": " + confout_file + " is not the configuration " + journal_file +
             " records after bin " + std::to_string(j.completed_total) +
             ", so the chain cannot be continued from it");
      // Equal digests mean an earlier --continue has copied confout and no run has followed. The
      // second pass then skips the copy and does not append info again, but still sets nbin.
      c.prepared = digest_of_file((d / confin_file).string()) == j.confout;
      c.job = scan_job_line(d);
      if (c.job.empty()) {
        // Without a line in a job list one is built from the options, with the rank count of the
        // journal, so the run goes on with as many ranks as before.
        ScanOptions o = s;
        o.ranks = j.ranks;
        c.job = job_line(d, o);
      }
      todo.push_back(std::move(c));
    }
    const std::string would = s.dry_run ? "would " : "";
    std::string jobs;
    for (const Continuation& c : todo) {
      // The file names below are relative, so the directory changes first. The lock is declared
      // after it and therefore destroyed before it, while the run is still the working directory.
      InDirectory here(c.dir);
      RunDirLock lock;
      if (!s.dry_run) lock.acquire("pqmc-scan", err);
      std::vector<std::string> done;
      if (c.prepared) {
        done.push_back(std::string(confin_file) + " holds " + confout_file + " already");
      } else {
        if (fs::is_regular_file(info_file, ec)) {
          if (!s.dry_run) {
            // info is saved before confin is replaced. If saving fails, confin still differs from
            // confout, so a repeated command does not take the run for prepared and tries again.
            std::ofstream h("info.history", std::ios::app);
            h << read_whole_file(info_file);
            if (!h) fail(c.dir.string() + ": could not append info to info.history");
          }
          done.push_back(would + "append info to info.history");
        }
        if (!s.dry_run) write_file_durably(confin_file, read_whole_file(confout_file));
        done.push_back(would + "copy " + confout_file + " (after bin " +
                       std::to_string(c.journal.completed_total) + ") to " + confin_file);
      }
      const std::string params = read_whole_file(paramc_file);
      // Done for prepared runs too, so repeating the command with another number changes nbin. The
      // file is rewritten only if its text changed.
      const std::string updated = set_nbin(params, c.nbin, paramc_file);
      if (!s.dry_run && updated != params) write_file_durably(paramc_file, updated);
      done.push_back(would + "set nbin = " + std::to_string(c.nbin));
      std::string line;
      for (const auto& x : done) line += (line.empty() ? "" : ", ") + x;
      out << c.dir.string() << ": " << c.journal.completed_total << " bins, " << line << "\n";
      jobs += c.job + "\n";
    }
    if (s.dry_run) {
      out << "Dry run: nothing written.\n";
      return 0;
    }
    const fs::path where = todo.front().dir.parent_path();
    fs::path list = where / "jobs.txt";
    for (int n = 2; fs::exists(list); ++n) list = where / ("jobs-" + std::to_string(n) + ".txt");
    write_file_durably(list.string(), jobs);
    out << "Written: the job list " << list.string() << " (" << todo.size()
        << (todo.size() == 1 ? " run" : " runs")
        << "); the new bins follow the old ones in the result files. Run it as before, "
           "for example\n"
        << "  xargs -d '\\n' -n 1 -P " << parallel_runs(todo.front().journal.ranks)
        << " sh -c < " << shell_quote(list.string()) << "\n";
  } catch (const std::exception& e) {
    err << me << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Printed on out for --help and on err after a parse error. The defaults it states for the warm-up
// and the window come from warmup_sweeps_per_l and default_nwin and have to be changed along with
// them.
std::string scan_usage() {
  return "usage: pqmc-scan [options] --grid NAME=VALUES [--grid ...]\n"
         "       pqmc-scan --continue DIR... (--nbin N | --bins-per-L L:N,...) [--dry-run]\n"
         "Makes one run directory per point of a parameter grid below ROOT from a template\n"
         "paramC_sets, each with paramC_sets, confin (random start) and seeds, and writes the job\n"
         "list ROOT/jobs.txt, one line 'cd DIR && mpirun -np P pqmc' per run.\n"
         "\n"
         "options:\n"
         "  --template FILE    template paramC_sets (default ./paramC_sets)\n"
         "  --root DIR         where the run directories go (default run/scan); refused inside\n"
         "                     the source tree's folders\n"
         "  --grid N[,N2]=V    an axis: values V as a list a,b,c or a range a:b:step; several\n"
         "                     names set together (rhub1,rhub2=3:5:0.5). Names: any parameter\n"
         "                     or option of paramC_sets, L (nlx = nly = L), dtau\n"
         "  --set N[,N2]=V     a fixed value (same names), e.g. --set nbin=20\n"
         "  --dtau X           slice length: ltrot = beta/dtau rounded to a multiple of nwrap\n"
         "                     (default: the template's beta/ltrot)\n"
         "  --beta-per-L C     beta = C L (L = nlx)\n"
         "  --tau-max T        ntdm = T/dtau rounded to a multiple of nwrap\n"
         "  --no-half-filling  keep the template's ne (default: ne = nlx nly unless set)\n"
         "  --ranks P          MPI ranks per run, one seed each (default 1)\n"
         "  --seed S           start of the seed sequence (default 1)\n"
         "  --mpirun CMD       launcher in the job list (default mpirun)\n"
         "  --pqmc PATH        program in the job list (default pqmc)\n"
         "  --add              create only the missing run directories (a new job list)\n"
         "  --dry-run          show the runs, write nothing\n"
         "  --sweeps-per-L L:N,...  nsweep per lattice size L (every L of the grid)\n"
         "  --bins-per-L L:N,...    nbin per lattice size\n"
         "  --warmup-per-L L:W,...  warm-up sweeps per L behind the recommended --skip-per-L of\n"
         "                     the analysis (default 2 L sweeps, at least one bin)\n"
         "  --set nwin=K       the window of equal-time samples (default round(0.5/dtau), at\n"
         "                     most ltrot/2 - 1, unless the template sets one)\n"
         "\n"
         "  --continue DIR...  continue finished runs (or every run below a scan's root): confout\n"
         "                     to confin, nbin set, info appended to info.history, a job list\n"
         "  --nbin N           with --continue: N further bins (or --bins-per-L L:N,...)\n"
         "  -h, --help         print this text\n"
         "\n"
         "An existing run directory is never overwritten: without --add the scan refuses.\n"
         "exit status: 0 success, 1 refused or failed, 2 bad command line.\n";
}

namespace {

// "a,b,c" or "a:b:step" (inclusive, steps counted so that rounding cannot drop the end).
std::vector<std::string> parse_values(const std::string& text) {
  std::vector<std::string> v;
  // Exactly two colons make a range; any other text is split at commas.
  if (std::count(text.begin(), text.end(), ':') == 2) {
    const auto c1 = text.find(':'), c2 = text.rfind(':');
    double a = 0, b = 0, h = 0;
    if (!parse_real(text.substr(0, c1), a) || !parse_real(text.substr(c1 + 1, c2 - c1 - 1), b) ||
        !parse_real(text.substr(c2 + 1), h) || !(h > 0) || b < a)
      fail("range " + printable_text(text) +
           ": needs start:stop:step with stop >= start, step > 0");
    // 3:5:0.5 gives 4 steps and so 5 values. For 0:0.3:0.1 the quotient comes out just below 3,
    // and without the 1e-9 the end value 0.3 would be lost.
    const long n = std::lround(std::floor((b - a) / h + 1e-9)) + 1;
    for (long i = 0; i < n; ++i) {
      char buf[40];
      // Each value is computed from the start, so rounding errors do not add up, and 12 digits
      // print 0.30000000000000004 as 0.3, which also keeps directory names short.
      std::snprintf(buf, sizeof buf, "%.12g", a + static_cast<double>(i) * h);
      v.push_back(buf);
    }
    return v;
  }
  // Empty entries are dropped, so 3,,5 gives two values. An empty list passes here and is refused
  // by plan_scan for an axis and by scan_main for --set.
  std::stringstream ss(text);
  for (std::string x; std::getline(ss, x, ',');)
    if (!x.empty()) v.push_back(x);
  return v;
}

// Splits at the first equals sign, names before it and values after it. Whether the names exist is
// checked later in plan_scan.
Axis parse_axis(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) fail("expected NAME=VALUES, got " + printable_text(text));
  Axis a;
  std::stringstream ss(text.substr(0, eq));
  for (std::string n; std::getline(ss, n, ',');) a.names.push_back(n);
  a.values = parse_values(text.substr(eq + 1));
  return a;
}

}  // namespace

int scan_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ScanOptions s;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string a = args[i], value;
      bool has_value = false;
      // Splits --ranks=4 into option and value. --grid and --set are left whole because their
      // values contain an equals sign themselves; --grid=L=6,12 is cut at its fixed length below.
      if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos &&
          a.substr(0, a.find('=')) != "--grid" && a.substr(0, a.find('=')) != "--set") {
        value = a.substr(a.find('=') + 1);
        a = a.substr(0, a.find('='));
        has_value = true;
      }
      // Gives the value after the equals sign if there was one, otherwise the next argument, and
      // moves i past it. It must be called once per option, or it would swallow a further
      // argument.
      auto next = [&]() -> std::string {
        if (has_value) return value;
        if (i + 1 >= args.size()) fail(a + " needs a value");
        return args[++i];
      };
      auto real = [&]() {
        const std::string t = next();
        double x = 0;
        if (!parse_real(t, x)) fail(a + ": " + printable_text(t) + " is not a number");
        return x;
      };
      auto integer = [&]() {
        const std::string t = next();
        int x = 0;
        if (!parse_int(t, x)) fail(a + ": " + printable_text(t) + " is not an integer");
        return x;
      };
      if (a == "-h" || a == "--help") {
        out << scan_usage();
        return 0;
      } else if (a == "--template") {
        s.template_file = next();
      } else if (a == "--root") {
        s.root = next();
      } else if (a == "--grid" || a.rfind("--grid=", 0) == 0) {
        s.axes.push_back(parse_axis(a == "--grid" ? next() : a.substr(7)));
      } else if (a == "--set" || a.rfind("--set=", 0) == 0) {
        Axis x = parse_axis(a == "--set" ? next() : a.substr(6));
        if (x.values.size() != 1) fail("--set takes one value: " + join_names(x.names));
        s.sets.push_back(x);
      } else if (a == "--dtau") {
        // Shorthand for --set dtau=X, so it passes through the same checks for repeated names and
        // for a clash with ltrot.
        s.sets.push_back({{"dtau"}, {next()}});
      } else if (a == "--beta-per-L") {
        s.beta_per_l = real();
      } else if (a == "--tau-max") {
        s.tau_max = real();
      } else if (a == "--no-half-filling" && !has_value) {
        // A switch written with a value, such as --add=1, fails this kind of test and ends as an
        // unknown argument instead of having its value ignored.
        s.half_filling = false;
      } else if (a == "--ranks" || a == "-np") {
        s.ranks = integer();
        if (s.ranks < 1) fail("--ranks must be at least 1");
      } else if (a == "--seed") {
        const int k = integer();
        if (k < 1) fail("--seed must be positive");
        s.seed = static_cast<std::uint32_t>(k);
      } else if (a == "--mpirun") {
        s.mpirun = next();
      } else if (a == "--pqmc") {
        s.program = next();
      } else if (a == "--add" && !has_value) {
        s.add = true;
      } else if (a == "--dry-run" && !has_value) {
        s.dry_run = true;
      } else if (a == "--sweeps-per-L") {
        s.sweeps_per_l = parse_per_l(next(), a);
      } else if (a == "--bins-per-L") {
        s.bins_per_l = parse_per_l(next(), a);
      } else if (a == "--warmup-per-L") {
        // The minimum of 0 allows a warm-up of no sweeps; warmup_bins still leaves out one bin.
        s.warmup_per_l = parse_per_l(next(), a, 0);
      } else if (a == "--continue") {
        if (has_value) s.continue_dirs.push_back(value);
        // Takes arguments up to the next one that begins with two dashes, so several directories
        // can follow one --continue.
        while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0)
          s.continue_dirs.push_back(args[++i]);
        if (s.continue_dirs.empty()) fail("--continue needs at least one run directory");
      } else if (a == "--nbin") {
        const int k = integer();
        if (k < 1) fail("--nbin must be at least 1");
        s.continue_nbin = k;
      } else {
        fail("unknown argument " + printable_text(args[i]));
      }
    }
  } catch (const pqmc::Error& e) {
    err << "pqmc-scan: " << e.what() << "\n" << scan_usage();
    return 2;
  }
  if (!s.continue_dirs.empty()) {
    if (!s.axes.empty() || !s.sets.empty() || !s.sweeps_per_l.empty()) {
      err << "pqmc-scan: --continue takes run directories and the bins to add (--nbin or "
             "--bins-per-L), no grid, --set or --sweeps-per-L\n";
      return 2;
    }
    // Both sides are truth values: they are equal when neither or both of --nbin and --bins-per-L
    // are given, and either case is refused.
    if (!s.continue_nbin.has_value() == s.bins_per_l.empty()) {
      err << "pqmc-scan: --continue needs the further bins: either --nbin N or --bins-per-L\n";
      return 2;
    }
    return continue_runs(s, out, err);
  }
  // Reached only without --continue, where --nbin would otherwise be dropped without a word.
  if (s.continue_nbin) {
    err << "pqmc-scan: --nbin belongs to --continue (a new scan takes --set nbin=N)\n";
    return 2;
  }
  return run_scan(s, out, err);
}

}  // namespace pqmc::study
