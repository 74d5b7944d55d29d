// Arrays, number formats and the free-format reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/dirlock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/freeformat.hpp"
#include "core/runlog.hpp"
#include "common/fixture.hpp"

using namespace pqmc;

// Storage order: the element (i, j) sits at offset (i + 2) + 5 (j - 1), so t(-2, 2) lands at 5,
// and the inclusive ranges give 5 * 3 = 15 elements.
TEST(Array, ColumnMajorWithLowerBounds) {
  Array<int, 2> t({Range{-2, 2}, Range{1, 3}});
  EXPECT_EQ(t.size(), 15u);
  t(-2, 1) = 7;
  t(-1, 1) = 8;
  t(-2, 2) = 9;
  EXPECT_EQ(t.data()[0], 7);
  EXPECT_EQ(t.data()[1], 8);  // first index fastest
  EXPECT_EQ(t.data()[5], 9);
  // A matrix without columns still reports its row count as leading dimension, since BLAS and
  // LAPACK reject an ld below the number of rows.
  CMat m(3, 0);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.ld(), 3);
}

// Seventeen significant digits restore any double exactly, hence the exact comparison after the
// round trip of 1/3; nine do the same for a float. Whole values get ".0" so that they don't read
// as integers.
TEST(Format, RealsKeepSeventeenDigitsAndLookReal) {
  EXPECT_EQ(fmt_real(0.0), "0.0");
  EXPECT_EQ(fmt_real(2.0), "2.0");
  EXPECT_EQ(fmt_real(0.1), "0.10000000000000001");
  EXPECT_EQ(fmt_cplx({1.5, -0.25}), "(1.5,-0.25)");
  EXPECT_EQ(fmt_float(0.1f), "0.100000001");
  double back = 0;
  ASSERT_TRUE(parse_real(fmt_real(1.0 / 3.0), back));
  EXPECT_EQ(back, 1.0 / 3.0);
}

// Record 1 takes 1.5 and 3 from the first line and runs on to the second for 4. Each end_record
// drops what is left of the current line, so "8 9" never reaches record 3.
TEST(FreeFormat, RecordsOverLinesCommasAndExponents) {
  std::istringstream in("1.5, 3\n  4 rest of the line is ignored\n7D-1 8 9\n2E+1 rest\n");
  FreeFormatReader r(in, "f");
  r.begin_record("record 1");
  EXPECT_EQ(r.get_real("a"), 1.5);
  EXPECT_EQ(r.get_int("b"), 3);
  EXPECT_EQ(r.get_int("c"), 4);
  r.end_record();  // the rest of line 2 is ignored
  r.begin_record("record 2");
  EXPECT_DOUBLE_EQ(r.get_real("d"), 0.7);
  r.end_record();
  r.begin_record("record 3");
  EXPECT_EQ(r.get_real("e"), 20.0);
  r.end_record();
}

TEST(FreeFormat, MessagesNameFileRecordLineAndField) {
  std::istringstream in("1 x\n");
  FreeFormatReader r(in, "paramC_sets");
  r.begin_record("record 2");
  // Takes the valid 1, so that the next read meets 'x'.
  r.get_int("nbin");
  try {
    r.get_int("nsweep");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "paramC_sets: record 2, line 1: field nsweep: 'x' is not an integer");
  }
  // The failed read has used up 'x': this one finds the end of the input, and the message then
  // gives the last line read instead of a current one.
  try {
    r.get_int("ltau");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "paramC_sets: record 2: field ltau missing (end of file after line 1)");
  }
}

TEST(FreeFormat, BinaryFieldsAreQuotedEscapedAndCutShort) {
  struct Case {
    std::string text, quoted;
  };
  // The explicit length 12 keeps the bytes after the embedded NUL, and the split literal stops
  // \x7f from absorbing the hex digit E. The last case shows the limit: 40 of 50 bytes are quoted.
  const std::vector<Case> cases = {
      {std::string("\x7f" "ELF\x02\x01\x00\x1b[2J\n", 12), "'\\x7fELF\\x02\\x01\\x00\\x1b[2J'"},
      {"\xce\xb2=1\n", "'\\xce\\xb2=1'"},   // not ASCII: byte by byte
      {std::string(50, 'q') + "\n", "'" + std::string(40, 'q') + "' (50 bytes, cut short)"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    FreeFormatReader r(in, "paramC_sets");
    r.begin_record("record 1");
    try {
      r.get_real("beta");
      // Unlike FAIL, this doesn't return, so the remaining cases still run.
      ADD_FAILURE() << c.quoted;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "paramC_sets: record 1, line 1: field beta: " + c.quoted + " is not a real number");
    }
  }
}

TEST(FreeFormat, ParsersRejectMalformedText) {
  int i = 0;
  double x = 0;
  // The last entry exceeds a 32-bit int and must be refused, not wrapped.
  for (const char* bad : {"", "1.0", "1e3", "12a", "+", "99999999999"}) EXPECT_FALSE(parse_int(bad, i)) << bad;
  // strtod alone would accept nan, inf and 0x10.
  for (const char* bad : {"", ".", "e5", "1.0.0", "1e", "nan", "inf", "0x10", "1,0"})
    EXPECT_FALSE(parse_real(bad, x)) << bad;
  EXPECT_TRUE(parse_real("-3", x));
  EXPECT_EQ(x, -3.0);
  EXPECT_TRUE(parse_real(".5d0", x));
  EXPECT_EQ(x, 0.5);
}

TEST(RunDirLock, OneHolderAStaleFileIsTakenOverAndReleaseLeavesNoFile) {
  pqmc::testing::ScratchDir dir("lock");
  std::ostringstream notes;
  std::string holder;
  pqmc::testing::write_file(lock_file, "left by a killed run\n");  // a file, but nobody's lock
  EXPECT_FALSE(run_dir_locked(holder));
  {
    // The inner scope ends the lock's life: its destructor releases it and removes the file
    // checked below.
    RunDirLock first;
    first.acquire("pqmc", notes);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(run_dir_locked(holder));
    EXPECT_NE(holder.find("pqmc, process"), std::string::npos) << holder;
    RunDirLock second;
    try {
      second.acquire("pqmc-resume", notes);
      ADD_FAILURE() << "a second holder";
    } catch (const Error& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("pqmc.lock: another run is working in ", 0), 0u) << m;
      EXPECT_NE(m.find("pqmc-resume did not start and changed nothing"), std::string::npos) << m;
    }
    EXPECT_FALSE(second.held());
  }
  EXPECT_FALSE(std::filesystem::exists(lock_file));
  EXPECT_FALSE(run_dir_locked(holder));  // and the probe creates nothing
  EXPECT_FALSE(std::filesystem::exists(lock_file));
  RunDirLock again;
  again.acquire("pqmc", notes);
  EXPECT_TRUE(again.held());
  // Taking over the stale file was silent too.
  EXPECT_EQ(notes.str(), "");
}
