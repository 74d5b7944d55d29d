// Text of the run journal: writing and checked reading.
#include "checkpoint/journal.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/error.hpp"

namespace pqmc {

namespace {

// Pads to 16 lower-case digits, which is the one form parse_hex accepts; 31 becomes
// 000000000000001f. The buffer holds those 16 digits plus the terminating null.
std::string hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

// The text of a journal up to (without) its end line.
std::string journal_body(const Journal& j) {
  std::string s = "pqmc-journal 1\n";
  s += std::string("state ") + (j.complete ? "complete" : "running") + "\n";
  s += "ranks " + std::to_string(j.ranks) + "\n";
  // The reader splits lines at whitespace and wants exactly three fields here, so a name or value
  // must be one non-empty word.
  for (const ParamValue& p : j.physics) s += "param " + p.name + " " + p.value + "\n";
  s += "planned_total " + std::to_string(j.planned_total) + "\n";
  s += "completed_total " + std::to_string(j.completed_total) + "\n";
  if (j.has_accuracy) {
    char buf[96];
    // 17 significant digits let a double come back from the text with exactly the same value. Even
    // the longest count and reals fit in the 96 bytes.
    std::snprintf(buf, sizeof buf, "accuracy %lld %.17g %.17g\n", j.acc_count, j.acc_sum,
                  j.acc_max);
    s += buf;
  }
  if (j.has_draws) s += "draws " + std::to_string(j.sweeps) + " " + std::to_string(j.draws) + "\n";
  if (j.confout.present)
    s += "confout " + std::to_string(j.confout.bytes) + " " + hex(j.confout.hash) + "\n";
  else
    s += "confout none\n";
  for (const std::string& t : j.starts) s += "start " + t + "\n";
  // A negative size stands for a file that is not there; it is written as "absent" and read back
  // as -1.
  for (const ResultSize& f : j.files)
    s += "file " + f.name + " " + (f.bytes < 0 ? std::string("absent") : std::to_string(f.bytes)) +
         "\n";
  return s;
}

// Accepts plain digits only: no sign, no blanks, no empty text. The limit of 18 digits keeps the
// value below the long long maximum of about 9.2e18, so std::stoll cannot throw. On failure v
// keeps its old value.
bool parse_ll(const std::string& t, long long& v) {
  if (t.empty() || t.size() > 18) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  v = std::stoll(t);
  return true;
}

// Sixteen digits of four bits fill the 64-bit value exactly, so the sum cannot overflow.
// Upper-case digits are refused. On failure v may hold a partial value.
bool parse_hex(const std::string& t, std::uint64_t& v) {
  if (t.size() != 16) return false;
  v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}
}  // namespace

// The hash covers every byte before the end line, including the last newline, so parse_journal
// must rebuild exactly that text to confirm it.
std::string format_journal(const Journal& j) {
  const std::string body = journal_body(j);
  return body + "end " + hex(fnv_hash(body)) + "\n";
}

// Reads line by line, storing each record while collecting the raw text in `body` for the hash
// check at the end line. After the first line, records may come in any order; params, starts and
// files keep the order in which they appear.
Journal parse_journal(const std::string& text, const std::string& file_name) {
  Journal j;
  std::istringstream in(text);
  std::string line, body;
  int no = 0;
  bool ended = false, have_state = false, have_ranks = false, have_planned = false,
       have_done = false, have_confout = false;
  // Nothing after a call of bad handles the failure, so the parsing relies on fail not returning.
  // The lambda captures `no` by reference and thus reports the current line.
  auto bad = [&](const std::string& what) -> void {
    fail(file_name + ", line " + std::to_string(no) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++no;
    // Tested before anything else, so even an empty line after the end line is refused.
    if (ended) bad("text after the end line");
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string t; ls >> t;) f.push_back(t);
    if (no == 1) {
      if (f != std::vector<std::string>{"pqmc-journal", "1"})
        bad("not a pqmc journal of format 1 (first line 'pqmc-journal 1' expected)");
    } else if (f.empty()) {
      bad("empty line");
    } else if (f[0] == "end") {
      std::uint64_t h = 0;
      if (f.size() != 2 || !parse_hex(f[1], h)) bad("malformed end line");
      // At this point `body` holds all the lines above but not this one, the same span that
      // format_journal hashed.
      if (h != fnv_hash(body)) bad("the end line's hash does not match the text above (torn journal)");
      ended = true;
      // Skips the append to `body` at the bottom of the loop.
      continue;
    } else {
      long long v = 0;
      const std::string& key = f[0];
      // Reads field i into the shared `v`. The upper bound is the largest 32-bit int, so the casts
      // to int at the callers lose nothing.
      auto number = [&](std::size_t i) {
        if (f.size() <= i || !parse_ll(f[i], v) || v > 2147483647LL)
          bad("field '" + key + "': a non-negative integer expected");
        return v;
      };
      // Each branch tests the field count along with the key, so a known key with too many or too
      // few fields ends in the "unexpected record" branch.
      if (key == "state" && f.size() == 2 && (f[1] == "running" || f[1] == "complete")) {
        j.complete = f[1] == "complete";
        have_state = true;
      } else if (key == "ranks" && f.size() == 2) {
        j.ranks = static_cast<int>(number(1));
        have_ranks = true;
      } else if (key == "accuracy" && f.size() == 4) {
        char* end = nullptr;
        if (!parse_ll(f[1], j.acc_count))
          bad("field 'accuracy': a count and two non-negative reals expected");
        j.acc_sum = std::strtod(f[2].c_str(), &end);
        // strtod stops at the first character it cannot use; only a stop at the terminating null
        // means that the whole field was a number. This must be saved before the next call
        // overwrites `end`.
        const bool sum_ok = end && *end == '\0';
        j.acc_max = std::strtod(f[3].c_str(), &end);
        // Written as !(x >= 0) rather than x < 0 so that NaN is refused too.
        if (!sum_ok || !end || *end != '\0' || !(j.acc_sum >= 0) || !(j.acc_max >= 0))
          bad("field 'accuracy': a count and two non-negative reals expected");
        j.has_accuracy = true;
      } else if (key == "draws" && f.size() == 3) {
        if (!parse_ll(f[1], j.sweeps) || !parse_ll(f[2], j.draws))
          bad("field 'draws': two non-negative integers expected");
        j.has_draws = true;
      } else if (key == "param" && f.size() == 3) {
        j.physics.push_back(ParamValue{f[1], f[2]});
      } else if (key == "planned_total" && f.size() == 2) {
        j.planned_total = static_cast<int>(number(1));
        have_planned = true;
      } else if (key == "completed_total" && f.size() == 2) {
        j.completed_total = static_cast<int>(number(1));
        have_done = true;
      } else if (key == "confout" && f.size() == 2 && f[1] == "none") {
        j.confout = FileDigest{};
        have_confout = true;
      } else if (key == "confout" && f.size() == 3) {
        if (!parse_ll(f[1], v) || !parse_hex(f[2], j.confout.hash))
          bad("field 'confout': a size and a 16-digit hexadecimal hash expected");
        j.confout.present = true;
        j.confout.bytes = v;
        have_confout = true;
      } else if (key == "start" && f.size() >= 3 && (f[1] == "seeds" || f[1] == "confin")) {
        // Joins the words with single blanks again, giving back the text after "start ".
        std::string t = f[1];
        for (std::size_t i = 2; i < f.size(); ++i) t += " " + f[i];
        j.starts.push_back(t);
      } else if (key == "file" && f.size() == 3) {
        ResultSize r{f[1], -1};
        if (f[2] != "absent") {
          if (!parse_ll(f[2], v)) bad("field 'file " + f[1] + "': a size or 'absent' expected");
          r.bytes = v;
        }
        j.files.push_back(r);
      } else {
        bad("unexpected record '" + line + "'");
      }
    }
    // The raw line is kept, not its split fields, so a change in spacing alone also alters the
    // hash.
    body += line + "\n";
  }
  // Catches a text cut off before its end line, and an empty text, for which the loop never runs.
  if (!ended) fail(file_name + ": no end line (torn journal)");
  // The other records are optional: accuracy and draws have their own flags in the journal, and
  // the lists may be empty.
  if (!(have_state && have_ranks && have_planned && have_done && have_confout))
    fail(file_name +
         ": one of the records state, ranks, planned_total, completed_total, "
         "confout is missing");
  return j;
}

namespace {

// The first entry with the name wins. A missing name yields chain_value_absent(name), which lets
// callers compare a parameter that only one side records.
std::string value_in(const std::vector<ParamValue>& v, const std::string& name) {
  for (const ParamValue& p : v)
    if (p.name == name) return p.value;
  return chain_value_absent(name);
}

// The integer value of `name` in `v`; -1 when it has none or another text.
long long int_in(const std::vector<ParamValue>& v, const std::string& name) {
  long long x = -1;
  return parse_ll(value_in(v, name), x) ? x : -1;
}

// Where the time-displaced window of `v` (ltau = 1) starts with the stabilisation interval
// `nwrap`; -1 without that window.
long long window_start(const std::vector<ParamValue>& v, long long nwrap) {
  const long long ltrot = int_in(v, "ltrot"), ntdm = int_in(v, "ntdm");
  // The bounds of 1000000000 keep the casts to int below from losing digits. A missing or
  // non-numeric setting arrives as -1 and is caught here as well.
  if (int_in(v, "ltau") != 1 || nwrap < 1 || ltrot < 0 || ntdm < 0 || ltrot > 1000000000 ||
      nwrap > 1000000000)
    return -1;
  return tau_window_start(static_cast<int>(ltrot), static_cast<int>(ntdm),
                          static_cast<int>(nwrap));
}

// A change of a setting that may change within a chain, which nevertheless changes the series:
// nwrap moving the window of the time-displaced samples. Its text, or empty.
std::string series_effect(const std::string& name, const std::vector<ParamValue>& old,
                          const std::vector<ParamValue>& now) {
  if (name != "nwrap") return "";
  // Both windows use the other settings of `now`, so a difference can come from nwrap alone and
  // not from, say, a changed ltrot.
  const long long from = window_start(now, int_in(old, name)),
                  to = window_start(now, int_in(now, name));
  if (from == to) return "";
  return " (it moves the window of the time-displaced samples from slice " +
         std::to_string(from) + " to slice " + std::to_string(to) + ")";
}

}  // namespace

// Lists the changes that a chain tolerates, and is the exact complement of physics_changes: a
// differing value appears in one of the two, never in both. If nwrap goes from 10 to 5 and the
// window stays put, the result here is "nwrap 10 -> 5"; if the window moves, physics_changes
// reports it. Empty when there is nothing to list.
std::string chain_setting_changes(const std::vector<ParamValue>& old,
                                  const std::vector<ParamValue>& now) {
  std::string s;
  auto add = [&](const std::string& name) {
    if (!may_change_in_chain(name)) return;
    const std::string a = value_in(old, name), b = value_in(now, name);
    if (a != b && a != "none" && b != "none" && series_effect(name, old, now).empty())
      s += (s.empty() ? "" : ", ") + name + " " + a + " -> " + b;
  };
  for (const ParamValue& p : now) add(p.name);
  // an option back at its default has no record in `now`
  for (const ParamValue& p : old)
    if (value_in(now, p.name) == chain_value_absent(p.name)) add(p.name);
  return s;
}

// Lists the differences that matter for continuing the series, separated by commas; an empty
// result means there are none. Parameters that may not change within a chain are listed whenever
// their values differ.
std::string physics_changes(const std::vector<ParamValue>& old,
                            const std::vector<ParamValue>& now) {
  std::string s;
  auto add = [&](const std::string& name) {
    const std::string a = value_in(old, name), b = value_in(now, name);
    if (a == b) return;
    std::string effect;
    // A tolerated setting is still listed when it moves the window or when either side reads
    // "none", since then the two values cannot really be compared.
    if (may_change_in_chain(name)) {
      effect = series_effect(name, old, now);
      // Free to change, unless one side lacks it (a journal without a parameter tells nothing;
      // an option's absence is its default).
      if (effect.empty() && a != "none" && b != "none") return;
    }
    s += (s.empty() ? "" : ", ") + name + " " + a + " -> " + b + effect;
  };
  // The first pass covers the names in `now`; the second picks up those that only `old` records,
  // which would otherwise go unnoticed.
  for (const ParamValue& p : now) add(p.name);
  for (const ParamValue& p : old)
    if (value_in(now, p.name) == chain_value_absent(p.name)) add(p.name);
  return s;
}

}  // namespace pqmc
