#pragma once
// How many threads the runtime runs, and how many of them a step that only streams memory
// takes.

#include <functional>

namespace tovrin::vlm {

// The processors this process may run on (its affinity mask; the machine's cores when that is
// unknown).
int usable_cores();

// Runs on `requested` threads (1 up; at most the usable cores), or on every usable core when
// `requested` is 0: LibTorch's own loops and the runtime's products and attention. When
// OpenBLAS can be called directly it is made single-threaded so products are shared out here.
// Streaming steps keep the team size_bandwidth_team() chose, within the new count.
void use_threads(int requested);

// use_threads(0).
void use_all_cores();

// The threads products, attention and LibTorch's loops run on.
int compute_threads();

// The threads a step that streams memory (a decoding step's one-row products, widening a
// weight) runs on: as many as read memory at its full rate, not every core. Extra threads add
// nothing there but a longer wait at the end of every step for the last of them. Every
// compute thread until size_bandwidth_team() has measured.
int bandwidth_threads();

// Times `pass` (one read of a weight too large for the caches) with a growing team and keeps
// the smallest team within a few percent of the best rate. Returns the team kept.
int size_bandwidth_team(const std::function<void()>& pass);

// Sets the streaming team directly (clamped to 1..compute_threads()); 0 goes back to every
// compute thread. For benchmarks that compare team sizes.
void use_bandwidth_threads(int threads);

// Call first thing in main(). The model's threads wait for their next piece of work; by
// default the threading runtime keeps them spinning on their cores for a few milliseconds
// first. On a PC that runs other programs that is the wrong choice: while a thread spins, the
// system sees no idle core to move a thread of ours that another program has pushed aside,
// and every product then waits for that thread. Measured on 6 cores with one of them busy:
// the vision tower 36% and the prefill 190% slower spinning, 18% and 11% waiting passively;
// on quiet cores passive waiting was no slower. The runtime reads the choice once, when the
// program starts, so when OMP_WAIT_POLICY is unset this sets it to PASSIVE and starts the
// program again in place (same arguments, same process). A value the user set is kept; if
// the restart fails the program goes on as it is.
void wait_for_work_passively(char** argv);

}  // namespace tovrin::vlm
