// Tail diagnosis of the per-sample trace: reader, Hill estimates, the tail-model interval, the
// outliers against the overlap, and the survival picture.
#include "analysis/tails.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <limits>
#include <numeric>

#include "analysis/resultfiles.hpp"
#include "analysis/stats.hpp"
#include "analysis/svg.hpp"

namespace pqmc::analysis {

namespace {

// Turns the text of a per-sample trace into columns, diagnoses the tails of one series at a time
// and draws the diagnosed series as survival curves. The parser yields a table of complete bins
// with equal-length columns, and analyse_tail takes spans of samples with optional overlaps and
// block labels. It centres the samples on their median and hands the deviations to the Hill fit.
// The subsampling interval is computed when a one-sided fit signals infinite variance. The
// descending deviations left in the result are what survival_svg plots, so a series that returns
// early, empty or constant, has no panel.
constexpr double inf = std::numeric_limits<double>::infinity();

// The fields are views into the caller's text, so they are valid only as long as that text lives.
// Runs of blanks and tabs count as one separator, and a blank line gives an empty vector.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

[[noreturn]] void bad(const std::string& display, int line, const std::string& what) {
  throw ParseError(display + ", line " + std::to_string(line) + ": " + what);
}

// Takes its argument by value because nth_element reorders it; callers keep their sample order.
// For an even count the lower middle value is the largest of the left partition: {4, 1, 3, 2} has
// h = 2, hi = 3, lo = 2 and median 2.5. An empty input gives NaN.
double median_of(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(h), v.end());
  const double hi = v[h];
  if (v.size() % 2 == 1) return hi;
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<long>(h));
  return 0.5 * (lo + hi);
}

}  // namespace

// A small state machine driven by `pending`: at zero or below, the next non-blank line must be a
// count, otherwise it must be a record. While a bin is being read, t.bins is its index, since the
// counter moves on only when the bin is complete; the clean-up at the end relies on this.
SampleTable parse_samples_text(std::string_view text, const std::string& display) {
  SampleTable t;
  std::size_t pos = 0;
  int line_no = 0;
  long pending = -1;  // records still expected in the current bin; -1: a count line is next
  std::vector<std::size_t> open;  // records of the bin being read
  auto next = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    const std::size_t e = text.find('\n', pos);
    // A last line without its line end is a write cut short by a stop: never read (a number cut
    // inside would pass as a shorter one); the bin it belongs to is then incomplete.
    if (e == std::string_view::npos) {
      // A remainder of nothing but blanks is no cut-off write and leaves the table complete.
      if (!split(text.substr(pos)).empty()) t.truncated = true;
      return false;
    }
    line = text.substr(pos, e - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = e + 1;
    // Counted before blank lines are skipped, so the numbers in error messages match the file.
    ++line_no;
    return true;
  };
  std::size_t nv = SampleTable::columns.size();
  std::string_view line;
  while (next(line)) {
    const auto f = split(line);
    if (f.empty()) continue;
    if (pending <= 0) {
      long n = -1;
      if (f.size() != 1 || !parse_int_field(f[0], n) || n < 0)
        bad(display, line_no, "expected the record count of a bin (one integer)");
      pending = n;
      // An empty bin is complete at once. With pending at 0 the next line is again read as a
      // count, and the bin still uses up an index.
      if (n == 0) ++t.bins;
      continue;
    }
    if (t.rank.empty()) {
      // 5 or 11 values, 7 or 13 with the factor f: the widths cannot be confused.
      const std::size_t all = SampleTable::columns.size(), old = SampleTable::older_width;
      // The two leading integers are taken off; the test for two fields keeps the unsigned
      // subtraction from wrapping. A record of 15 fields gives v = 13, hence a weighted table with
      // 11 columns, and one of 7 fields gives the older unweighted layout.
      const std::size_t v = f.size() >= 2 ? f.size() - 2 : 0;
      if (v != old && v != old + 2 && v != all && v != all + 2)
        bad(display, line_no,
            "expected a record \"rank nt\" and " + std::to_string(all) + " reals (" +
                std::to_string(all + 2) + " in a reweighted run, or the older " + std::to_string(old) +
                " and " + std::to_string(old + 2) + "), found " + std::to_string(f.size()) + " fields");
      t.weighted = v == old + 2 || v == all + 2;
      nv = t.width = t.weighted ? v - 2 : v;
    }
    const std::size_t width = t.weighted ? nv + 2 : nv;
    if (f.size() != 2 + width)
      bad(display, line_no,
          "expected a record \"rank nt\" and " + std::to_string(width) + " reals" +
              (t.weighted ? " (a reweighted run: the values and Re f, Im f)" : "") +
              " as the first record of the file, found " + std::to_string(f.size()) + " fields");
    long r = 0, nt = 0;
    if (!parse_int_field(f[0], r) || !parse_int_field(f[1], nt))
      bad(display, line_no, "the rank and the slice of a record must be integers");
    t.rank.push_back(static_cast<int>(r));
    t.nt.push_back(static_cast<int>(nt));
    // t.bins has not yet counted the current bin, so it equals that bin's index from 0.
    t.bin.push_back(t.bins);
    for (std::size_t c = 0; c < nv; ++c) {
      double v = 0;
      if (!parse_real_field(f[2 + c], v)) bad(display, line_no, "expected a real value");
      if (!std::isfinite(v))
        bad(display, line_no,
            std::string("a value that is not finite (nan or inf) in column ") +
                SampleTable::columns[c] + ": the run that wrote it was numerically unstable");
      t.values[c].push_back(v);
    }
    if (t.weighted) {
      double re = 0, im = 0;
      if (!parse_real_field(f[2 + nv], re) || !parse_real_field(f[3 + nv], im))
        bad(display, line_no, "expected a real value");
      if (!std::isfinite(re) || !std::isfinite(im))
        bad(display, line_no,
            "a value that is not finite (nan or inf) in the factor of the weight: the run that "
            "wrote it was numerically unstable");
      t.f_re.push_back(re);
      t.f_im.push_back(im);
    }
    // The last record of a bin closes it, and the next record read gets the following index.
    if (--pending == 0) ++t.bins;
  }
  if (pending > 0 || t.truncated) {
    // Drop the records of the incomplete last bin.
    t.truncated = true;
    // Records of the unfinished bin are exactly those whose index equals the number of complete
    // bins. With 3 complete bins and 2 of 4 records read of the next, both carry index 3 and go.
    // If the cut fell between bins, nothing matches and nothing is dropped.
    while (!t.bin.empty() && t.bin.back() == t.bins) {
      t.bin.pop_back();
      t.rank.pop_back();
      t.nt.pop_back();
      // Limited to the columns present: in the older layout the later vectors are empty, and
      // pop_back on an empty vector is undefined.
      for (std::size_t c = 0; c < t.width; ++c) t.values[c].pop_back();
      if (t.weighted) t.f_re.pop_back(), t.f_im.pop_back();
    }
  }
  return t;
}

// Binary mode leaves carriage returns in the text, where the parser strips them. An empty file
// opens without error and gives a table with no bins.
SampleTable read_samples_file(const std::filesystem::path& p, const std::string& display) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ParseError(display + ": cannot open for reading");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ParseError(display + ": read error");
  return parse_samples_text(ss.str(), display);
}

std::size_t hill_k(std::size_t m) {
  // The cut at 40 also keeps the clamp valid, since m / 4 is then at least 10, its lower bound. m
  // = 40 gives round(6.3) = 6, raised to 10; m = 2500 gives 50.
  if (m < 40) return 0;
  const auto k = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(m))));
  return std::clamp<std::size_t>(k, 10, m / 4);
}

HillEstimate hill(std::vector<double> y) {
  HillEstimate h;
  // Zeros, negative values, NaN and infinities are removed first, as the logarithms need finite
  // positive values; `count` is what remains and decides k.
  std::erase_if(y, [](double v) { return !(v > 0) || !std::isfinite(v); });
  h.count = y.size();
  const std::size_t k = hill_k(y.size());
  if (k == 0) return h;
  // Partial ordering is enough: the k largest values land before position k in any order, which
  // the sum does not depend on, and position k holds the threshold.
  std::nth_element(y.begin(), y.begin() + static_cast<long>(k), y.end(), std::greater<>());
  const double u = y[k];
  double s = 0;
  for (std::size_t i = 0; i < k; ++i) s += std::log(y[i] / u);
  h.k = k;
  h.threshold = u;
  // If the k largest values all equal the threshold, the sum is zero and alpha is infinite, as is
  // its error. The estimate still counts as valid, so users must test alpha for finiteness as
  // well. With k = 10 and s = 5, alpha is 2 and the error 0.63.
  h.alpha = s > 0 ? static_cast<double>(k) / s : inf;
  h.error = h.alpha / std::sqrt(static_cast<double>(k));
  return h;
}

bool consistent_with_infinite_variance(const HillEstimate& h) {
  // For alpha = 2.2 at k = 50 the error is 0.31 and 1.89 < 2, so the series is flagged; an
  // infinite alpha is not.
  return h.valid() && std::isfinite(h.alpha) && h.alpha - h.error < 2.0;
}

MeanInterval subsampling_interval(std::span<const double> x, std::size_t b) {
  MeanInterval out;
  const std::size_t n = x.size();
  // The limits start at the mean itself, so each early return leaves a zero-width interval with
  // `trusted` still false and a reason set.
  out.estimate = out.lo = out.hi = mean(x);
  if (b == 0) b = subsample_size(n);
  out.block = b;
  if (n < 4 || b < 2 || b >= n) {
    out.reason = "too few samples (" + std::to_string(n) + ") for blocks of " + std::to_string(b);
    return out;
  }
  const double xbar = out.estimate, sn = std::sqrt(variance(x));
  // Every block of b consecutive samples, at most about 4000 of them (evenly spaced).
  const std::size_t windows = n - b + 1, stride = std::max<std::size_t>(1, windows / 4000);
  std::vector<double> t;
  for (std::size_t i = 0; i < windows; i += stride) {
    const auto w = x.subspan(i, b);
    const double m = mean(w), v = variance(w);
    // A block without spread has no studentised mean and would divide by zero, so it is left out,
    // also from the fraction `below`.
    if (v > 0) t.push_back(std::sqrt(static_cast<double>(b)) * (m - xbar) / std::sqrt(v));
  }
  if (t.size() < 2) {
    out.reason = "fewer than two blocks of " + std::to_string(b) + " samples with a spread";
    return out;
  }
  std::sort(t.begin(), t.end());
  // The sign of t is the sign of the block mean less the full mean, so counting negative t counts
  // the blocks below it.
  out.below = static_cast<double>(std::count_if(t.begin(), t.end(), [](double v) { return v < 0; })) /
              static_cast<double>(t.size());
  // Interpolates linearly between order statistics, so t must be sorted by now. With 5 values and
  // p = 0.84, pos = 3.36 and the result is 0.64 t[3] + 0.36 t[4]. The bound check covers the last
  // element.
  auto quantile = [&](double p) {
    const double pos = p * static_cast<double>(t.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < t.size() ? t[i] * (1 - f) + t[i + 1] * f : t[i];
  };
  const double scale = sn / std::sqrt(static_cast<double>(n));
  // The quantiles change places: solving t = (mean - mu) / scale for mu turns the upper quantile,
  // at about 0.84, into the lower limit and the one at about 0.16 into the upper limit.
  out.lo = xbar - scale * quantile(0.5 + interval_level / 2);
  out.hi = xbar - scale * quantile(0.5 - interval_level / 2);
  // Equivalent to asking that the two quantiles do not share one strict sign.
  out.trusted = out.lo <= xbar && xbar <= out.hi;
  if (!out.trusted) {
    char b2[160];
    std::snprintf(b2, sizeof b2,
                  "%.0f %% of the blocks of %zu samples lie %s the mean: a few values far out "
                  "dominate it, and the blocks do not see them",
                  100 * std::max(out.below, 1 - out.below), b, out.below > 0.5 ? "below" : "above");
    out.reason = b2;
  }
  return out;
}

std::size_t subsample_size(std::size_t n) {
  // Up to n = 100 or so the floor of 10 applies, which may reach or exceed n itself;
  // subsampling_interval rejects such a block size.
  return std::max<std::size_t>(10, static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(n)))));
}

TailResult analyse_tail(const std::string& name, std::span<const double> x,
                        std::span<const double> logdet, std::span<const std::size_t> blocks,
                        std::size_t top) {
  TailResult t;
  t.name = name;
  t.n = x.size();
  if (x.empty()) return t;
  t.mean = mean(x);
  t.median = median_of(std::vector<double>(x.begin(), x.end()));
  std::vector<double> y(x.begin(), x.end()), a(x.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] -= t.median;
    // Both y and a stay in sample order, because positions in a are used later as indices into x
    // and logdet.
    a[i] = std::fabs(y[i]);
  }
  t.mad = median_of(a);
  // Constant to rounding (a free system: every sample the same up to the last digits).
  const auto [mn, mx] = std::minmax_element(x.begin(), x.end());
  // The tolerance is relative to the median when that exceeds 1 in size and absolute otherwise: a
  // median of 1000 allows a spread of 1e-7, a median of 0.01 one of 1e-10.
  t.constant = *mx - *mn <= 1e-10 * std::max(1.0, std::fabs(t.median));
  // If more than half of the samples coincide, the MAD is 0 and every sample off the median is
  // counted.
  if (!t.constant)
    for (double v : a) t.beyond += v > 10 * t.mad;

  // Naive error: the spread of the means of the chains' blocks (bin and rank), or of the
  // samples when they are independent.
  std::vector<double> block_means;
  // Labels matter only by where they change: {0, 0, 1, 1, 1} gives the means of the first two and
  // the last three samples. The loop runs one step past the end to close the last block, and
  // testing i == x.size() first avoids reading a label there.
  if (blocks.size() == x.size() && !blocks.empty()) {
    std::size_t start = 0;
    for (std::size_t i = 1; i <= x.size(); ++i)
      if (i == x.size() || blocks[i] != blocks[start]) {
        block_means.push_back(mean(x.subspan(start, i - start)));
        start = i;
      }
  }
  t.naive_error = block_means.size() >= 2 ? std_error(block_means) : std_error(x);
  // Leaves after the location, spread and error are filled but before any fit, so survival_x stays
  // empty.
  if (t.constant) return t;

  // The lower tail is mirrored to positive values so that the same estimator serves both sides.
  // Samples equal to the median belong to neither.
  std::vector<double> pos, neg;
  for (double v : y) {
    if (v > 0) pos.push_back(v);
    if (v < 0) neg.push_back(-v);
  }
  t.upper = hill(pos);
  t.lower = hill(neg);
  t.both = hill(a);
  // Each side is judged by itself, so a heavy tail on one side is flagged whatever the fit to the
  // absolute deviations says.
  t.infinite_variance =
      consistent_with_infinite_variance(t.upper) || consistent_with_infinite_variance(t.lower);

  if (t.infinite_variance) t.interval = subsampling_interval(x);

  // The largest outliers and where their overlaps rank.
  std::vector<std::size_t> idx(x.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // This order serves twice: its head gives the outliers and the whole of it the descending
  // survival_x.
  std::sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) { return a[i] > a[j]; });
  std::vector<std::size_t> rank_of;
  if (logdet.size() == x.size()) {
    std::vector<std::size_t> by(x.size());
    std::iota(by.begin(), by.end(), std::size_t{0});
    std::stable_sort(by.begin(), by.end(),
                     [&](std::size_t i, std::size_t j) { return logdet[i] < logdet[j]; });
    // Inverts the sorting permutation. For logdet {5, -2, 1}, `by` is {1, 2, 0} and rank_of is {3,
    // 1, 2}, so rank 1 marks the smallest overlap. Ties rank in sample order.
    rank_of.assign(x.size(), 0);
    for (std::size_t r = 0; r < by.size(); ++r) rank_of[by[r]] = r + 1;
  }
  double qsum = 0;
  for (std::size_t m = 0; m < std::min(top, idx.size()); ++m) {
    Outlier o;
    o.index = idx[m];
    o.value = x[idx[m]];
    if (!rank_of.empty()) {
      o.logdet = logdet[idx[m]];
      o.logdet_rank = rank_of[idx[m]];
      qsum += static_cast<double>(o.logdet_rank) / static_cast<double>(x.size());
    }
    t.top.push_back(o);
  }
  // Two outliers of ranks 1 and 3 among 100 samples give 0.02; values near 0 mean that the
  // outliers sit at the smallest overlaps. Without matching logdet values it stays 0, which then
  // says nothing about overlaps.
  if (!t.top.empty()) t.outlier_logdet_quantile = qsum / static_cast<double>(t.top.size());
  t.survival_x.reserve(a.size());
  for (std::size_t i : idx) t.survival_x.push_back(a[i]);
  return t;
}

// Names are matched exactly, and a column with no counterpart, such as log|det|, gives an empty
// list.
std::vector<std::string> observables_of(std::string_view column) {
  // ehub is U times the double occupancy sample by sample for N = 2 (the same estimator).
  if (column == "double") return {"double", "ehub"};
  if (column == "etot") return {"etot"};
  // S_AFM_pm shares the zz column: spin and spinpm are the same number sample by sample in the
  // runs with the SU(2)-symmetric pair (U >= 0 at half filling).
  if (column == "S_AFM(0)") return {"S_AFM_zz(0)", "S_AFM_pm(0)"};
  if (column == "S_AFM(dq)") return {"S_AFM_zz(dq)", "S_AFM_pm(dq)"};
  if (column == "R_AFM_zz") return {"R_AFM_zz", "R_AFM_pm"};
  for (std::string_view c : {"S_AFM_SUN(0)", "S_AFM_SUN(dq)", "R_AFM_SUN", "S_VBS(K)", "S_VBS(K+dq)", "R_VBS"})
    if (column == c) return {std::string(c)};
  return {};
}

namespace {

std::string num(double x) { return svg_num(x); }
std::string short_g(double x, int digits = 3) {
  if (!std::isfinite(x)) return "n/a";
  char b[40];
  std::snprintf(b, sizeof b, "%.*g", digits, x);
  return b;
}
}  // namespace

std::string survival_svg(const std::vector<TailResult>& tails, const std::string& title) {
  std::vector<const TailResult*> shown;
  // The largest deviation must be positive because its logarithm sets the axis; this also
  // guarantees that each panel has at least one point to draw.
  for (const auto& t : tails)
    if (!t.constant && t.n > 0 && !t.survival_x.empty() && t.survival_x[0] > 0) shown.push_back(&t);
  // At least one panel's space is reserved, so with nothing to show the picture still has a
  // sensible size and its title. Five panels give 3 columns and 2 rows.
  const std::size_t n = std::max<std::size_t>(1, shown.size());
  const std::size_t cols = n <= 1 ? 1 : n <= 4 ? 2 : 3;
  const std::size_t rows = (n + cols - 1) / cols;
  const double pw = 320, ph = 220, gap_x = 90, gap_y = 80, left = 80, top = 112;
  const double W = left + static_cast<double>(cols) * pw + static_cast<double>(cols - 1) * gap_x + 30;
  const double H = top + static_cast<double>(rows) * ph + static_cast<double>(rows - 1) * gap_y + 50;
  std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(W) + "\" height=\"" +
                  num(H) + "\" viewBox=\"0 0 " + num(W) + " " + num(H) +
                  "\" font-family=\"Helvetica, Arial, sans-serif\">\n<rect x=\"0\" y=\"0\" width=\"" +
                  num(W) + "\" height=\"" + num(H) + "\" fill=\"#ffffff\"/>\n";
  // Title and the two lines under it shrink to the width; the panels' titles start below them.
  o += svg_text(left, 28, title, fitting_font_size(title, 17, W - left - 10, true), "start",
                "font-weight=\"bold\"");
  const std::string sub1 =
      "P(|O - median| > x) against x, both logarithmic, per sample; red: the power law of the "
      "Hill fit above its threshold; grey dashed: slope -2";
  const std::string sub2 =
      "a tail flatter than the grey line (alpha < 2) means infinite variance: the error bar of "
      "the mean is unreliable";
  o += svg_text(left, 48, sub1, fitting_font_size(sub1, 12, W - left - 10), "start",
                "fill=\"#444444\"");
  o += svg_text(left, 64, sub2, fitting_font_size(sub2, 12, W - left - 10), "start",
                "fill=\"#444444\"");
  for (std::size_t p = 0; p < shown.size(); ++p) {
    const TailResult& t = *shown[p];
    const double x0 = left + static_cast<double>(p % cols) * (pw + gap_x);
    const double y0 = top + static_cast<double>(p / cols) * (ph + gap_y);
    const double dn = static_cast<double>(t.n);
    // Positive deviations only (a log axis); S = (i + 1) / n for the i-th largest.
    std::size_t m = 0;
    while (m < t.survival_x.size() && t.survival_x[m] > 0) ++m;
    const double xmax = std::log10(t.survival_x[0]), xmin0 = std::log10(t.survival_x[m - 1]);
    // At most 8 decades below the largest deviation are shown, so that deviations at rounding
    // level do not squeeze the tail into a corner.
    const double xmin = std::max(xmin0, xmax - 8.0);
    // Keeps X from dividing by zero when all positive deviations are equal.
    const double span_x = std::max(1e-6, xmax - xmin);
    // Rounded down to a whole decade: 2500 samples have a smallest survival of 0.0004, log10 =
    // -3.4, and the axis starts at -4.
    const double ymin = std::floor(std::log10(1.0 / dn)), ymax = 0.0;
    auto X = [&](double lx) { return x0 + (lx - xmin) / span_x * pw; };
    // SVG's y grows downwards, so survival 1 (ly = 0) lies at the top edge of the panel.
    auto Y = [&](double ly) { return y0 + (ymax - ly) / (ymax - ymin) * ph; };
    o += "<g class=\"panel\">\n";
    o += svg_text(x0, y0 - 24, t.name, 13, "start", "font-weight=\"bold\"");
    std::string fit = t.both.valid() ? "alpha(|O - med|) = " + short_g(t.both.alpha) + " +- " +
                                           short_g(t.both.error, 2) + ", k = " + std::to_string(t.both.k)
                                     : "too few samples for a fit";
    // The text quotes the fit to the absolute deviations, while red follows the one-sided verdict,
    // so a line with alpha above 2 can still be red.
    o += svg_text(x0, y0 - 8, fit, fitting_font_size(fit, 11, pw), "start", t.infinite_variance ? "fill=\"#d62728\"" : "fill=\"#444444\"");
    o += "<rect x=\"" + num(x0) + "\" y=\"" + num(y0) + "\" width=\"" + num(pw) + "\" height=\"" +
         num(ph) + "\" fill=\"#fbfbfb\" stroke=\"#888888\"/>\n";
    // Points thinned to about 40 per decade of S.
    double last = 1e300;
    for (std::size_t i = 0; i < m; ++i) {
      const double lx = std::log10(t.survival_x[i]);
      // The values descend, so all later points lie left of the axis too.
      if (lx < xmin) break;
      const double ly = std::log10(static_cast<double>(i + 1) / dn);
      if (i + 1 < m && last - ly < 0.025 && i > 20) continue;
      last = ly;
      o += "<circle class=\"sample\" cx=\"" + num(X(lx)) + "\" cy=\"" + num(Y(ly)) +
           "\" r=\"1.6\" fill=\"#1f77b4\"/>\n";
    }
    if (t.both.valid() && std::isfinite(t.both.alpha)) {
      // S(x) = (k / n) (x / u)^-alpha for x >= u.
      const double lu = std::log10(t.both.threshold), lk = std::log10(static_cast<double>(t.both.k) / dn);
      // A threshold left of the axis would start the line outside the frame, so it starts at the
      // edge, at the height the power law has there.
      const double lx1 = std::max(lu, xmin);
      const double ly1 = lk - t.both.alpha * (lx1 - lu), ly2 = lk - t.both.alpha * (xmax - lu);
      o += svg_line(X(lx1), Y(std::max(ly1, ymin)), X(xmax), Y(std::max(ly2, ymin)),
                    "class=\"fit\" stroke=\"#d62728\" stroke-width=\"1.5\"");
      // The reference of slope -2 passes through the same anchor, so the two lines can be compared
      // by steepness alone.
      const double ly3 = lk - 2.0 * (xmax - lu);
      o += svg_line(X(lx1), Y(lk - 2.0 * (lx1 - lu)), X(xmax), Y(std::max(ly3, ymin)),
                    "stroke=\"#999999\" stroke-width=\"1\" stroke-dasharray=\"5,3\"");
    }
    // Decade ticks on both axes.
    for (double d = std::ceil(xmin); d <= xmax + 1e-9; d += 1.0) {
      o += svg_line(X(d), y0 + ph, X(d), y0 + ph + 4, "stroke=\"#444444\"");
      o += svg_text(X(d), y0 + ph + 16, "1e" + std::to_string(static_cast<int>(d)), 10, "middle");
    }
    for (double d = ymin; d <= ymax + 1e-9; d += 1.0) {
      o += svg_line(x0 - 4, Y(d), x0, Y(d), "stroke=\"#444444\"");
      o += svg_text(x0 - 6, Y(d) + 3, "1e" + std::to_string(static_cast<int>(d)), 10, "end");
    }
    o += svg_text(x0 + pw / 2, y0 + ph + 32, "x = |O - median| (units of O)", 11, "middle");
    // Written as raw markup, not through svg_text, so the greater-than sign has to be escaped by
    // hand here.
    o += "<text transform=\"translate(" + num(x0 - 46) + "," + num(y0 + ph / 2) +
         ") rotate(-90)\" font-size=\"11\" text-anchor=\"middle\">P(|O - median| &gt; x)</text>\n";
    o += "</g>\n";
  }
  o += "</svg>\n";
  return o;
}

}  // namespace pqmc::analysis
