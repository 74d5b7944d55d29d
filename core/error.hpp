// Fatal errors: one message line, then the run stops on every rank with a non-zero status.
#pragma once

#include <stdexcept>
#include <string>

namespace pqmc {

// Where a fatal message goes besides the run log: numerical failures are reported on standard
// output (as the dimension checks of the eigen-solver do), input errors on standard error.
enum class ErrorKind { input, numeric };

// Thrown by every stage that finds a fatal condition; the program's main catches it and prints
// the message once (rank 0, or the rank that found it).
// `collective` marks conditions that every rank reaches at the same point (a parameter rule, a
// refusal of rank 0 shared with every rank): rank 0 reports it, and every rank ends through
// MPI_Finalize with the same non-zero status. Any other error was found by some ranks only,
// while the others may wait in a communication: it aborts the whole job (MPI_Abort).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg, ErrorKind kind = ErrorKind::input, bool collective = false)
      : std::runtime_error(msg), kind_(kind), collective_(collective) {}
  ErrorKind kind() const { return kind_; }
  bool collective() const { return collective_; }

 private:
  ErrorKind kind_;
  bool collective_;
};

[[noreturn]] void fail(const std::string& msg);          // input error on this rank
[[noreturn]] void fail_numeric(const std::string& msg);  // numerical-layer failure
[[noreturn]] void fail_collective(const std::string& msg);  // found identically on every rank

}  // namespace pqmc
