// Tail diagnosis of the per-sample trace ("samples"): the tail exponents of each traced quantity,
// robust location and outlier counts, an interval for the mean that holds under a power-law tail,
// and how the largest outliers relate to the overlap of the projector states.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pqmc::analysis {

// The records of the file "samples": per bin a line with the record count n, then n lines
// "rank nt" and the traced values (columns below). Two layouts, told apart by the record width
// (the first record decides, every other must have it): the older five values (double to
// log|det|) and the current eleven; a reweighted run (sign = 1) adds the sample's factor f,
// "Re_f Im_f", last (7 or 13 values), and the values but psi are then f times the estimator
// (real parts). The columns of the older layout are the first five of the current one.
struct SampleTable {
  static constexpr std::array<const char*, 11> columns = {
      "double",    "etot",         "S_AFM(0)",      "S_VBS(K)",    "log|det|", "S_AFM(dq)",
      "S_AFM_SUN(0)", "S_AFM_SUN(dq)", "S_VBS(K+dq)", "Re_psi",   "Im_psi"};
  static constexpr std::size_t older_width = 5;  // values of a record of the older layout
  static constexpr std::size_t logdet = 4, re_psi = 9, im_psi = 10;  // column indices
  std::size_t width = columns.size();  // columns present (older_width or all)
  std::vector<int> rank, nt;
  std::vector<std::size_t> bin;                          // bin of each record, from 0
  std::array<std::vector<double>, columns.size()> values;  // per column, one per record
  bool weighted = false;               // records with Re f, Im f
  std::vector<double> f_re, f_im;      // the factor f of each record (weighted only)
  std::size_t bins = 0;                                  // complete bins
  bool truncated = false;  // the file ends inside a bin (that bin is left out)
  bool older() const { return width == older_width; }
};
// A malformed line throws ParseError naming `display` and the line.
SampleTable parse_samples_text(std::string_view text, const std::string& display);
SampleTable read_samples_file(const std::filesystem::path& p, const std::string& display);

// Hill estimator of the exponent alpha of a tail P(Y > y) ~ y^-alpha from the k largest of the
// positive values y: alpha = k / sum_{i<k} ln(y_(i) / y_(k)), y_(0) >= y_(1) >= ..., with the
// threshold u = y_(k) (the (k+1)-th largest) and the standard error alpha / sqrt(k).
struct HillEstimate {
  double alpha = 0, error = 0, threshold = 0;
  std::size_t k = 0;      // points above the threshold used
  std::size_t count = 0;  // positive values offered
  bool valid() const { return k > 0; }
};
// Choice of k for m positive values: k = round(sqrt(m)) clipped to [10, m / 4]; 0 (no estimate)
// when m < 40. sqrt(m) keeps the threshold moving out into the tail as the sample grows while
// the relative error of alpha, 1/sqrt(k) = m^(-1/4), still falls.
std::size_t hill_k(std::size_t m);
HillEstimate hill(std::vector<double> y);

// A nominal 68 % confidence interval for the mean.
struct MeanInterval {
  double estimate = 0;  // the sample mean the interval belongs to
  double lo = 0, hi = 0;
  std::size_t block = 0;  // subsample size b
  // Whether [lo, hi] may be quoted; when not, `reason` says why and lo, hi are not an interval
  // of the mean (they are kept for the record).
  bool trusted = false;
  std::string reason;
  double below = 0;  // fraction of the blocks whose mean lies below the sample mean
};
inline constexpr double interval_level = 0.682689492137086;

// The subsampling interval of the studentised mean (Romano and Wolf, Metrika 50, 2000: it holds
// for tails with 1 < alpha < 2, where the plain error bar does not): the distribution of
// t = sqrt(n) (mean - mu) / s is taken from the blocks of b consecutive samples,
// t_i = sqrt(b) (mean_i - mean) / s_i, and the interval is
// [mean - q_84 s / sqrt(n), mean - q_16 s / sqrt(n)]. It is asymmetric: with a heavy lower tail
// the sample mean lies mostly above the true mean, and the interval reaches further down.
// Consecutive blocks keep the correlation of neighbouring samples. b = 0 takes
// subsample_size(n) = max(10, round(sqrt(n))), the size at which the synthetic runs of the
// tests reach their nominal coverage.
// The blocks stand for the distribution of the full sample's mean only when they see its large
// values: a value far out (1000 times the others, say) lies in a fraction b/n of the blocks, so
// more than 84 % of them fall on one side of the mean, both quantiles of t have one sign, and
// [lo, hi] would not contain the mean (and is stretched by the ratio of the full spread s to the
// small spread of the blocks without it). Such an interval is not trusted (`trusted` false, with
// the reason): no method then gives an error bar for this mean, and the report says so.
MeanInterval subsampling_interval(std::span<const double> x, std::size_t b = 0);
std::size_t subsample_size(std::size_t n);

// One of the largest outliers with the overlap of its configuration.
struct Outlier {
  std::size_t index = 0;  // record in the series
  double value = 0;       // the traced value
  double logdet = 0;      // log|det(Q_L^+ Q_R)| of the sample
  std::size_t logdet_rank = 0;  // 1 = the smallest log|det| of all samples (closest to w = 0)
};

struct TailResult {
  std::string name;      // column of the trace
  std::size_t n = 0;     // samples used
  double mean = 0, naive_error = 0;  // naive_error: rebinned error of the samples' block means
  double median = 0, mad = 0;
  std::size_t beyond = 0;   // samples with |x - median| > 10 MAD
  HillEstimate upper, lower, both;  // x - median > 0, median - x > 0, and |x - median|
  bool constant = false;    // every sample equal to rounding: nothing to diagnose
  bool infinite_variance = false;  // a tail is consistent with alpha < 2
  MeanInterval interval;    // subsampling interval (computed when infinite_variance)
  std::vector<Outlier> top;         // the largest |x - median|, largest first
  double outlier_logdet_quantile = 0;  // mean logdet rank of the top outliers / n
  std::vector<double> survival_x;   // |x - median| sorted descending (for the picture)
};

// A tail is consistent with alpha < 2 when its Hill estimate less one standard error lies below
// 2 (so a fitted alpha of up to 2 + error, about 2.3 at k = 50, still warns): the variance is
// then infinite or so large that the error bar from the sample variance cannot be trusted.
bool consistent_with_infinite_variance(const HillEstimate& h);

// The diagnosis of one series. `logdet` (same length, or empty) ranks the outliers; `blocks`
// gives the consecutive runs of samples of one chain (bin and rank) for the bulk's
// autocorrelation (empty: independent samples).
TailResult analyse_tail(const std::string& name, std::span<const double> x,
                        std::span<const double> logdet, std::span<const std::size_t> blocks,
                        std::size_t top = 8);

// The observables of the per-bin files that a traced quantity (a column, or the pseudo-values of
// a ratio) stands for: their error bars carry the same warning (double -> double and ehub, etot
// -> etot, S_AFM(0) -> S_AFM_zz(0) and S_AFM_pm(0), the same at dq, R_AFM_zz -> R_AFM_zz and
// R_AFM_pm, S_AFM_SUN(0), S_AFM_SUN(dq), R_AFM_SUN, S_VBS(K), S_VBS(K+dq), R_VBS -> themselves).
std::vector<std::string> observables_of(std::string_view column);

// The log-log survival function of |x - median| of every diagnosed quantity, with the power
// law of the Hill fit of |x - median| above its threshold.
std::string survival_svg(const std::vector<TailResult>& tails, const std::string& title);

}  // namespace pqmc::analysis
