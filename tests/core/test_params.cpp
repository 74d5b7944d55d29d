// The parameter file through its table: option lines after the three records.
#include <gtest/gtest.h>

#include <sstream>

#include "core/blockc.hpp"
#include "core/error.hpp"
#include "core/params.hpp"

using namespace pqmc;

namespace {

const std::string kRecords = "1.0 8 0 4 1 4 4 0.5  beta ...\n1 1 0 0\n2 2 1 0.01 2 4\n";

// The options of a parameter text, or the message of its error.
std::string read_options(const std::string& text, int& nwin) {
  std::istringstream in(text);
  try {
    // The record values are dropped here, since only the options matter to these cases.
    read_param_file(
        in, "paramC_sets", [](const ParamSpec&, double) {},
        [&](const OptionSpec& o, int v) {
          if (std::string(o.name) == "nwin") nwin = v;
        });
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Options, DefaultsUnlessGivenAndClearMessages) {
  struct Case {
    std::string tail;
    int nwin;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"words after the records, as files have always allowed\n\n", 0, ""},
      {"nwin = 3\n", 3, ""},
      {"  nwin=2   samples per pass: 5\r\n", 2, ""},
      {"nwim = 3\n", -1, "paramC_sets, line 4: unknown option 'nwim' (options: nwin, rng, order, sign, stack, hop)"},
      {"nwin = 1\nnwin = 2\n", -1, "paramC_sets, line 5: option nwin given twice"},
      {"nwin = two\n", -1, "paramC_sets, line 4: option nwin: 'two' is not an integer"},
      {"nwin = \x01\xff\n", -1, "paramC_sets, line 4: option nwin: '\\x01\\xff' is not an integer"},
      {"! a remark on the run at U=4, as old files may hold\n", 0, ""},
  };
  for (const auto& c : cases) {
    // No case expects -1 on success, so the rows without an option line pass only if the reader
    // hands the default 0 to the option callback.
    int nwin = -1;
    EXPECT_EQ(read_options(kRecords + c.tail, nwin), c.message) << c.tail;
    // After an error nwin is not compared, because options read before the failing line may
    // already have set it, as with nwin = 1 ahead of its duplicate.
    if (c.message.empty()) {
      EXPECT_EQ(nwin, c.nwin) << c.tail;
    }
  }
}
