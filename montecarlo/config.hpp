// Configuration files: fields and generator state of every rank, read at the start and written
// at the end of a run. Only rank 0 touches the files; the other ranks exchange by messages.
//
// A file holds one block per rank, one integer per line. A block of the default generator is
// its seed, then per slice the ndim Hubbard fields and the lq*nfam J fields (bond outer, family
// inner). A block of the long-period generator (option rng = 1) starts with long_rng_marker
// (a seed 0 modulo 2^31, which no block of the default generator can hold), then the count K of
// state words, then the K words (LongRng::state: each 64-bit number of the engine's state, high
// half first, as the signed 32-bit integer of the same bits), then the fields as before. A run
// with the option order = N (N != 0) ends the file with the line "order N" after the blocks.
#pragma once

#include <string>
#include <vector>

#include "core/blockc.hpp"
#include "core/durable.hpp"
#include "core/files.hpp"
#include "montecarlo/random.hpp"

namespace pqmc {

// Where the seed of a rank came from (rank 0 only), for messages about its random stream.
struct SeedSource {
  int rank = 0;
  int seed = 0;
  std::string file;
  int line = 0;
};

inline constexpr int long_rng_marker = -2147483647 - 1;

// Reads confin (or, when its first line is 0, starts from random +-1 fields with the seeds of
// the file seeds) and hands every rank its seed in iseed and its fields. A seed that is 0
// modulo 2^31 (every draw 0) or that another rank has too (identical chains) is refused with the
// file and the line. On rank 0, `sources` receives every rank's seed and its place.
// The overload on LongRng is that of rng = 1: the generator is seeded from seeds or restored from
// confin's blocks. Either refuses a block of the other generator, naming the file and the line.
// On rank 0, `order` receives the visiting order recorded after the blocks of confin (the line
// "order N" that a run with the option order = N writes; 0 without one), or -1 for a random start.
void inconfc(Blockc& b, int& iseed, std::vector<SeedSource>* sources = nullptr,
             int* order = nullptr);
void inconfc(Blockc& b, LongRng& rng, std::vector<SeedSource>* sources = nullptr,
             int* order = nullptr);
// Rank 0, before anything is read for the run: how the chain a run of `nproc` ranks from the
// current confin (and seeds) starts, as the run journal records it (checkpoint/journal.hpp):
// "seeds G S0 ... S(nproc-1)" for a random start (G 1 with the long-period generator, else 0),
// "confin BYTES HASH" for a start from confin. Empty when the files cannot be read so far;
// reading the configuration then says what is wrong.
std::string chain_start_text(int nproc, bool long_rng);

// Writes every rank's seed and fields to confout (through a temporary file renamed over the
// old one when complete). Rank 0's own iseed and fields are overwritten in the process. The
// overload on LongRng writes its blocks and touches no rank's chain.
void outconfc(Blockc& b, int& iseed);
void outconfc(const Blockc& b, const LongRng& rng);
// Checkpoint after a bin (collective): writes every rank's current generator and fields, in the
// layout of confout, to confout.tmp and syncs it, but leaves the renaming over confout to the
// run journal (checkpoint/journal.hpp), which ties it to the bin's result files. Rank 0 receives
// into scratch arrays, so no rank's chain is touched. Returns, on rank 0, the digest of the
// bytes written (an empty digest on the other ranks).
FileDigest checkpoint_config(const Blockc& b, int iseed);
FileDigest checkpoint_config(const Blockc& b, const LongRng& rng);

}  // namespace pqmc
