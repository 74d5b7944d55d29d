// pqmc-resume: a stopped run's directory made ready for its continuation.
#include "checkpoint/resume.hpp"

#include <sstream>

#include "checkpoint/recovery.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/freeformat.hpp"

namespace pqmc {

namespace {

std::string bins_text(int n) { return std::to_string(n) + (n == 1 ? " bin" : " bins"); }

}  // namespace

std::string set_nbin(const std::string& text, int nbin, const std::string& file_name) {
  // The lines of the text as byte ranges, split as the free-format reader splits them.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  for (std::size_t b = 0;;) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    lines.emplace_back(b, e);
    if (e == text.size()) break;
    b = e + 1;
  }
  // Its tokens, with their offsets: a record starts on a fresh line, its fields may run over
  // several lines, and the rest of the line after its last field is ignored.
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; };
  std::size_t li = 0, pos = 0;
  auto begin_record = [&](bool first) {
    li = first ? 0 : li + 1;
    pos = li < lines.size() ? lines[li].first : text.size();
  };
  auto token = [&](const char* rec, const char* field, std::size_t& start) {
    for (;;) {
      if (li >= lines.size())
        fail(file_name + ": " + rec + ": field " + field + " missing (end of file)");
      const std::size_t le = lines[li].second;
      while (pos < le && sep(text[pos])) ++pos;
      if (pos < le) break;
      if (++li < lines.size()) pos = lines[li].first;
    }
    start = pos;
    while (pos < lines[li].second && !sep(text[pos])) ++pos;
    return pos - start;
  };
  static const char* rec1[] = {"beta", "ltrot", "ltrot_quench", "nwrap",
                               "rt1",  "rhub1", "rhub2",        "rj"};
  std::size_t start = 0;
  begin_record(true);
  for (const char* f : rec1) token("record 1", f, start);
  begin_record(false);
  const std::size_t len = token("record 2", "nbin", start);
  const std::string tok = text.substr(start, len);
  int old = 0;
  if (!parse_int(tok, old))
    fail(file_name + ": record 2, line " + std::to_string(li + 1) + ": field nbin: '" + tok +
         "' is not an integer");
  std::string out = text.substr(0, start) + std::to_string(nbin) + text.substr(start + len);

  // The program's own reader must find the new value there.
  std::istringstream check(out);
  FreeFormatReader rd(check, file_name);
  rd.begin_record("record 1");
  for (const char* f : rec1) rd.get_real(f);
  rd.end_record();
  rd.begin_record("record 2");
  if (rd.get_int("nbin") != nbin) fail(file_name + ": record 2: nbin could not be rewritten");
  return out;
}

int resume_run(bool dry_run, std::ostream& out, std::ostream& err) {
  const std::string me = "pqmc-resume: ";
  try {
    const Recovery rec = recover_run_directory(dry_run);
    for (const std::string& a : rec.actions) out << me << a << "\n";
    if (!rec.journal) {
      err << me << "nothing to resume: there is no " << journal_file << " in this directory (a "
          << "run stopped before its first bin began leaves none: start it again as it was)\n";
      return 1;
    }
    const Journal& j = *rec.journal;
    if (j.complete || j.completed_total >= j.planned_total) {
      err << me << "nothing to resume: the run recorded in " << journal_file << " completed all "
          << bins_text(j.planned_total) << " planned"
          << (j.complete ? "" : " (it stopped after its last bin, before its end)") << "\n";
      return 1;
    }
    const int left = j.planned_total - j.completed_total;
    const std::string would = dry_run ? "would " : "";

    // confin <- confout, checked against the digest the journal recorded for it.
    if (j.confout.present) {
      const std::string conf = read_whole_file(confout_file);
      FileDigest d = FileDigest::empty();
      d.add(conf.data(), conf.size());
      if (!(d == j.confout))
        fail(std::string(confout_file) + " is not the configuration " + journal_file +
             " records after bin " + std::to_string(j.completed_total) +
             ": it was changed after the run stopped, so the run cannot be continued from it");
      if (digest_of_file(confin_file) == j.confout) {
        out << me << confin_file << " already holds the configuration after bin "
            << j.completed_total << "\n";
      } else {
        out << me << (dry_run ? "would copy " : "copied ") << confout_file
            << " (the configuration after bin " << j.completed_total << ") to " << confin_file
            << "\n";
        if (!dry_run) write_file_durably(confin_file, conf);
      }
    }

    // nbin <- the planned bins not yet completed; nothing else of paramC_sets changes.
    const std::string params = read_whole_file(paramc_file);
    const std::string updated = set_nbin(params, left, paramc_file);
    if (updated == params) {
      out << me << paramc_file << " already asks for the " << bins_text(left) << " to go\n";
    } else {
      out << me << would << "set nbin in " << paramc_file << " to " << left << "\n";
      if (!dry_run) write_file_durably(paramc_file, updated);
    }
    out << me << "the run completed " << j.completed_total << " of its "
        << bins_text(j.planned_total) << "; " << (dry_run ? "after this, " : "now ")
        << "start pqmc as before, with " << j.ranks << (j.ranks == 1 ? " rank" : " ranks")
        << ", for the remaining " << bins_text(left) << "\n";
    return 0;
  } catch (const Error& e) {
    err << me << e.what() << "\n";
    return 2;
  }
}

}  // namespace pqmc
