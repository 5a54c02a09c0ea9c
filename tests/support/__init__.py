"""What both suites use (blackbox/ and bench/), each helper once: the dd
oracles that a figure is judged by (oracles), mounts and tmpfs (mounts),
other users (users), files of data (files), partitions (partitions), the
system's programs (programs) and what a case needs of the machine (needs).
The devices the benchmark scripts make at run time (nbdkit disks, loop
devices) are theirs, and both suites take them from there."""

MIB = 1048576
# What one pass of the tool moves: the first 100 MiB of its target.
SPAN = 100 * MIB
