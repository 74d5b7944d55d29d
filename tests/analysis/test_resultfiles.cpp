// Reading result files: a realistic run directory, malformed records, incomplete and unequal
// bin counts, the lattice inferred from the data, and paramC_sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/analyze.hpp"
#include "analysis/resultfiles.hpp"
#include "fake_run.hpp"

namespace pqmc::analysis {
namespace {

using namespace testing;
constexpr double eps = std::numeric_limits<double>::epsilon();

const ScalarResult* scalar(const Report& r, const std::string& name) {
  for (const auto& s : r.scalars)
    if (s.name == name) return &s;
  return nullptr;
}
const LabelledResult* labelled(const Report& r, const std::string& name) {
  for (const auto& l : r.labelled)
    if (l.name == name) return &l;
  return nullptr;
}
bool any_contains(const std::vector<std::string>& v, const std::string& a,
                  const std::string& b = "") {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) {
    return s.find(a) != std::string::npos && s.find(b) != std::string::npos;
  });
}

TEST(ResultFiles, FieldParsers) {
  double v = 0;
  for (const char* ok :
       {"0.25", "-1.2345678901234567e-05", "0.0", "-0.0", "+3", "1D-2", "2.5E+3", "inf", "nan"})
    EXPECT_TRUE(parse_real_field(ok, v)) << ok;
  EXPECT_TRUE(parse_real_field("1D-2", v));
  EXPECT_EQ(v, 0.01);
  for (const char* bad : {"", "abc", "0.25x", "1..2", "+-1", "--1", "(0.25,0.5)", "1,5"})
    EXPECT_FALSE(parse_real_field(bad, v)) << bad;
  std::complex<double> z;
  EXPECT_TRUE(parse_complex_field("(0.25,-1.2345678901234567e-05)", z));
  EXPECT_EQ(z, std::complex<double>(0.25, -1.2345678901234567e-05));
  EXPECT_TRUE(parse_complex_field("  ( 1.0 , 2.0 )  ", z));
  for (const char* bad : {"(0.25,", "0.25,0.5", "(0.25)", "(1,2,3)", "(a,b)", "()"})
    EXPECT_FALSE(parse_complex_field(bad, z)) << bad;
  long n = 0;
  EXPECT_TRUE(parse_int_field("12", n));
  EXPECT_FALSE(parse_int_field("1.5", n));
}

// The realistic case: a 2 x 2 run of 3 bins with every file, time-displaced ones included.
TEST(ResultFiles, RealisticRunDirectory) {
  TempDir dir("realistic");
  FakeRun run{.nlx = 2, .nly = 2, .bins = 3, .tau = true};
  write_fake_run(dir.path(), run);
  Options o;
  o.rundir = dir.path();
  Report r = build_report(o);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.lq, 4u);
  ASSERT_TRUE(r.shape);
  EXPECT_EQ(r.shape->nlx, 2);
  EXPECT_EQ(r.shape->nly, 2);
  EXPECT_EQ(r.bins_equal_time, 3u);
  EXPECT_EQ(r.bins_time_displaced, 3u);
  ASSERT_EQ(r.scalars.size(), scalar_names.size());
  ASSERT_EQ(r.labelled.size(), labelled_names.size());

  const double se3 = step * std::sqrt(4.0 / 12);  // step sqrt((n+1)/12), n = 3
  for (std::size_t f = 0; f < scalar_names.size(); ++f) {
    const ScalarResult* s = scalar(r, scalar_names[f]);
    ASSERT_TRUE(s) << scalar_names[f];
    EXPECT_EQ(s->summary.bins, 3u);
    EXPECT_NEAR(s->summary.mean, scalar_base(static_cast<int>(f)), 4 * eps) << s->name;
    EXPECT_NEAR(s->summary.std_error, se3, 8 * eps) << s->name;
    EXPECT_NEAR(s->summary.jackknife, se3, 8 * eps) << s->name;
  }
  for (std::size_t f = 0; f < labelled_names.size(); ++f) {
    const LabelledResult* l = labelled(r, labelled_names[f]);
    ASSERT_TRUE(l) << labelled_names[f];
    const int pairs = pairs_of(labelled_names[f]);
    ASSERT_EQ(l->ncomp, pairs);
    ASSERT_EQ(l->labels.size(), 4u);
    int p = 0;
    for (int ix = 1; ix <= 2; ++ix)
      for (int iy = 1; iy <= 2; ++iy, ++p) {
        if (is_cells(labelled_names[f])) {
          EXPECT_EQ(l->labels[p][0], ix);
          EXPECT_EQ(l->labels[p][1], iy);
        } else {
          EXPECT_EQ(l->labels[p], grid_momentum(ix, iy, 2, 2));
        }
        for (int c = 0; c < pairs; ++c) {
          const auto& re = l->re[static_cast<std::size_t>(p * pairs + c)];
          const auto& im = l->im[static_cast<std::size_t>(p * pairs + c)];
          const double tol = 8 * eps * (1 + std::fabs(labelled_base(static_cast<int>(f), p, c)));
          EXPECT_NEAR(re.mean, labelled_base(static_cast<int>(f), p, c), tol) << l->name << p << c;
          EXPECT_NEAR(re.std_error, se3, tol) << l->name;
          EXPECT_NEAR(im.mean, labelled_im(static_cast<int>(f), p, c),
                      4 * eps * std::fabs(labelled_im(static_cast<int>(f), p, c)));
          EXPECT_EQ(im.rebin.status, Convergence::constant);
        }
      }
  }
  // Three bins are too few for trustworthy errors: said once per group.
  EXPECT_TRUE(any_contains(r.warnings, "only 3 equal-time bins"));
  EXPECT_TRUE(any_contains(r.warnings, "only 3 time-displaced bins"));
}

TEST(ResultFiles, SkipDropsWarmUpBins) {
  TempDir dir("skip");
  write_fake_run(dir.path(), {.nlx = 3, .nly = 2, .bins = 12});
  Options o;
  o.rundir = dir.path();
  o.skip = 4;
  Report r = build_report(o);
  EXPECT_EQ(r.used_equal_time, 8u);
  const ScalarResult* d = scalar(r, "double");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bins.size(), 12u);  // the trace keeps the warm-up
  // Bins 4..11 of base + step (b - 5.5): mean base + 2 step, error step sqrt(9/12).
  EXPECT_NEAR(d->summary.mean, scalar_base(1) + 2 * step, 4 * eps);
  EXPECT_NEAR(d->summary.std_error, step * std::sqrt(9.0 / 12), 8 * eps);
  EXPECT_EQ(r.lq, 6u);
  ASSERT_TRUE(r.shape);
  EXPECT_EQ(r.shape->nlx, 3);  // non-square: catches an nlx/nly swap
  EXPECT_EQ(r.shape->nly, 2);
}

// One malformed line: the message names the file and the line, that file is skipped, and the
// others are still analysed.
TEST(ResultFiles, MalformedLinesNameFileAndLine) {
  struct Case {
    const char* file;
    int line;
    const char* text;
    const char* message;
    bool tau;
  };
  // 2 x 2 lattice: grid files have 2 lines per point (8 per bin), the others 5 (20 per bin).
  const Case cases[] = {
      {"double", 2, "0.25 0.5", "expected one real value", false},
      {"AFMzz12", 3, "abc", "expected a real value", false},
      {"spin_tot", 4, "(0.25,0.1", "expected a complex value", false},
      {"spin_tot", 3, "0.0", "momentum line", false},
      {"den_tot", 13, "9.0 9.0", "differs from point 3 of the first bin", false},
      {"onsite_tot", 1, "1.0 0.0", "zero momentum", false},
      {"afmzzreal", 6, "1.5 2", "displacement line", false},
      {"afmpmreal", 3, "1 1", "expected a complex value", false},
      {"gtau_tot", 2, "(1,2,3)", "expected a complex value", true},
  };
  for (const Case& c : cases) {
    TempDir dir("malformed");
    write_fake_run(dir.path(), {.bins = 3, .tau = c.tau});
    replace_line(dir.path() / c.file, c.line, c.text);
    Options o;
    o.rundir = dir.path();
    Report r = build_report(o);
    const std::string where =
        (dir.path() / c.file).string() + ", line " + std::to_string(c.line) + ":";
    EXPECT_TRUE(any_contains(r.errors, where, c.message))
        << c.file << ": " << (r.errors.empty() ? "no error" : r.errors.front());
    EXPECT_EQ(r.errors.size(), 1u) << c.file;
    EXPECT_FALSE(scalar(r, c.file) || labelled(r, c.file)) << c.file << " not skipped";
    EXPECT_TRUE(scalar(r, "cdw3") && labelled(r, "spinpm_tot")) << "other files not analysed";
  }
}

// Values no run should have written are named with file and line: nan or inf leave the file
// out; an occupation outside its range is warned about and kept.
TEST(ResultFiles, NonFiniteAndImpossibleValuesAreNamed) {
  struct Case {
    const char* file;
    int line;
    const char* text;
    bool skipped;
    const char* message;
  };
  const Case cases[] = {
      {"double", 2, "nan", true, "a value that is not finite"},
      {"etot", 3, "-inf", true, "a value that is not finite"},
      {"spin_tot", 4, "(inf,0.0)", true, "a value that is not finite"},
      {"double", 2, "-2.948", false, "bin value -2.948 lies outside [0, 1]"},
      {"density", 1, "2.5", false, "bin value 2.5 lies outside [0, 2]"},
  };
  for (const Case& c : cases) {
    TempDir dir("impossible");
    write_fake_run(dir.path(), {.bins = 3});
    replace_line(dir.path() / c.file, c.line, c.text);
    Options o;
    o.rundir = dir.path();
    Report r = build_report(o);
    const std::string where =
        (dir.path() / c.file).string() + ", line " + std::to_string(c.line) + ":";
    EXPECT_TRUE(any_contains(c.skipped ? r.errors : r.warnings, where, c.message))
        << c.file << ": " << (r.errors.empty() ? "no error" : r.errors.front());
    EXPECT_EQ(!(scalar(r, c.file) || labelled(r, c.file)), c.skipped) << c.file;
  }
}

// A stop inside a write leaves a last line without its line end: it is not a bin (a scalar cut
// to "0.1415" would look like one), and a momentum file loses only its partial last bin.
TEST(ResultFiles, LastLineCutShortIsLeftOut) {
  TempDir dir("cut");
  write_fake_run(dir.path(), {.bins = 3});
  append_text(dir.path() / "double", "0.1415");            // a fourth value, cut
  append_text(dir.path() / "spin_tot", "0.0 0.0\n(0.12");  // a fourth bin, cut mid-value
  Options o;
  o.rundir = dir.path();
  Report r = build_report(o);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const ScalarResult* d = scalar(r, "double");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bins_in_file, 3u);
  const LabelledResult* l = labelled(r, "spin_tot");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bins_in_file, 3u);
  EXPECT_TRUE(any_contains(r.notes, (dir.path() / "double").string() + ", line 4:",
                           "has no line end"));
}

// A run stopped while writing a bin: the files written first hold one bin more, the file being
// written ends inside its bin. Everything is analysed up to the common count, and said so.
TEST(ResultFiles, DifferingBinCounts) {
  TempDir dir("stopped");
  write_fake_run(dir.path(), {.bins = 3, .tau = true});
  // A fourth bin for den_tot and spin_tot, half a bin (two points) for spinpm_tot.
  for (const char* f : {"den_tot", "spin_tot"}) {
    std::string t;
    for (int ix = 1; ix <= 2; ++ix)
      for (int iy = 1; iy <= 2; ++iy) {
        auto k = grid_momentum(ix, iy, 2, 2);
        t += real17(k[0]) + " " + real17(k[1]) + "\n(100.0,0.0)\n";
      }
    append_text(dir.path() / f, t);
  }
  const auto k2 = grid_momentum(1, 2, 2, 2);
  append_text(dir.path() / "spinpm_tot",
              "0.0 0.0\n(100.0,0.0)\n" + real17(k2[0]) + " " + real17(k2[1]) + "\n");
  append_text(dir.path() / "double", "100.0\n");
  // The time-displaced files of the last bin were not reached: one of them lacks a bin.
  auto g = file_lines(dir.path() / "gtau_tot");
  g.resize(g.size() - 20);
  write_lines(dir.path() / "gtau_tot", g);

  Options o;
  o.rundir = dir.path();
  Report r = build_report(o);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.bins_equal_time, 3u);
  EXPECT_EQ(r.bins_time_displaced, 2u);  // counted on its own: the equal-time bins stay 3
  EXPECT_TRUE(any_contains(r.warnings, "different numbers of bins", "spin_tot (4)"));
  EXPECT_TRUE(any_contains(r.warnings, "different numbers of bins", "double (4)"));
  EXPECT_TRUE(any_contains(r.warnings, "time-displaced", "dentau_tot (3)"));
  EXPECT_TRUE(any_contains(r.notes, "spinpm_tot ends with an incomplete bin (2 of 4 points)"));
  const ScalarResult* d = scalar(r, "double");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bins_in_file, 4u);
  EXPECT_NEAR(d->summary.mean, scalar_base(1), 4 * eps);  // the 100.0 of bin 4 is not used
  const LabelledResult* s = labelled(r, "spin_tot");
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->re[0].mean, labelled_base(1, 0, 0), 4 * eps);
}

TEST(ResultFiles, EmptyTimeDisplacedFilesDoNotStopTheAnalysis) {
  TempDir dir("emptytau");
  write_fake_run(dir.path(), {.bins = 5, .tau = false});
  for (const char* f : {"dentau_tot", "spintau_tot", "spinpmtau_tot", "gtau_tot"})
    write_lines(dir.path() / f, {});
  Options o;
  o.rundir = dir.path();
  Report r = build_report(o);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.bins_equal_time, 5u);
  EXPECT_EQ(r.used_equal_time, 5u);
  EXPECT_TRUE(any_contains(r.notes, "no complete bin in", "gtau_tot"));
}

TEST(ResultFiles, LatticeFromDataAndParameters) {
  // paramC_sets disagrees with the files: the files win, with a warning.
  {
    TempDir dir("lattice");
    write_fake_run(dir.path(), {.nlx = 2, .nly = 3, .bins = 2});
    write_lines(dir.path() / "paramC_sets",
                {"6.0 120 0 10 1.0 4.0 4.0 0.5", "2 10 0 0", "3 3 1 0.01 2 9"});
    Options o;
    o.rundir = dir.path();
    Report r = build_report(o);
    EXPECT_EQ(r.lq, 6u);
    EXPECT_EQ(r.lattice_source, "data");
    EXPECT_TRUE(any_contains(r.warnings, "paramC_sets gives nlx x nly = 3 x 3"));
    ASSERT_TRUE(r.shape);
    EXPECT_EQ(r.shape->nlx, 2);
    EXPECT_EQ(r.shape->nly, 3);
  }
  // A single bin and no paramC_sets: the points of that bin.
  {
    TempDir dir("single");
    write_fake_run(dir.path(), {.nlx = 4, .nly = 1, .bins = 1, .parameters = false});
    Options o;
    o.rundir = dir.path();
    Report r = build_report(o);
    EXPECT_EQ(r.lq, 4u);
    ASSERT_TRUE(r.shape);
    EXPECT_EQ(r.shape->nlx, 4);
    EXPECT_EQ(r.shape->nly, 1);
    EXPECT_TRUE(any_contains(r.warnings, "only 1 equal-time bin:"));
  }
}

TEST(ResultFiles, GridShapeFromMomentaAndCells) {
  for (auto [nlx, nly] : {std::pair{1, 1}, {2, 2}, {3, 2}, {1, 5}, {6, 6}, {4, 3}}) {
    std::vector<std::array<double, 2>> k, c;
    for (int ix = 1; ix <= nlx; ++ix)
      for (int iy = 1; iy <= nly; ++iy) {
        k.push_back(grid_momentum(ix, iy, nlx, nly));
        c.push_back({double(ix), double(iy)});
      }
    auto a = grid_shape_from_momenta(k), b = grid_shape_from_cells(c);
    ASSERT_TRUE(a && b) << nlx << "x" << nly;
    EXPECT_EQ(a->nlx, nlx);
    EXPECT_EQ(a->nly, nly);
    EXPECT_EQ(b->nlx, nlx);
    EXPECT_EQ(b->nly, nly);
    if (k.size() > 1) {
      k.pop_back();  // an incomplete grid is not taken for a lattice
      EXPECT_FALSE(grid_shape_from_momenta(k)) << nlx << "x" << nly;
    }
  }
}

TEST(ResultFiles, ParameterRecords) {
  // Records spanning lines, commas, D exponents, and text after a record's last field.
  auto p = parse_parameters_text(
      "6.0, 120 0\n 10 1.0 4.0 3.5 0.5   ! theta ... rj\n"
      "100 10 1 0 extra words\n2 3 1 1D-2\n 2 6\n",
      "paramC_sets");
  EXPECT_EQ(p.beta, 6.0);
  EXPECT_EQ(p.ltrot, 120);
  EXPECT_EQ(p.nwrap, 10);
  EXPECT_EQ(p.rhub2, 3.5);
  EXPECT_EQ(p.rj, 0.5);
  EXPECT_EQ(p.nbin, 100);
  EXPECT_EQ(p.ltau, 1);
  EXPECT_EQ(p.nlx, 2);
  EXPECT_EQ(p.nly, 3);
  EXPECT_EQ(p.twistx, 0.01);
  EXPECT_EQ(p.ne, 6);
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case c : {Case{"6.0 120 0 10 1.0 4.0 4.0 0.5\n10 10 0 0\n2 x 1 0.01 2 4\n",
                            "paramC_sets, line 3: record 3, field nly: \"x\" is not an integer"},
                       Case{"6.0 120.5 0 10 1.0 4.0 4.0 0.5\n", "line 1: record 1, field ltrot"},
                       Case{"6.0 120 0 10 1.0 4.0 4.0 0.5\n10 10\n",
                            "record 2 (nbin nsweep ltau ntdm) "
                            "ends at the end of the file after 2 of 4 fields"}}) {
    try {
      parse_parameters_text(c.text, "paramC_sets");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace pqmc::analysis
