"""The sizes every layer counts in: the span a pass moves, the MiB rates
are given in, the cached share a pass may find, the block sizes ravelmark
takes."""

SPAN = 104857600

MIB = 1048576

# Cached pages of the span that a pass may find and still give the device's
# figure: 1 MiB of 100 MiB moves a rate by 1 % at most.
NEGLIGIBLE_BYTES = SPAN // 100

BLOCK_SIZES_KIB = [d for d in range(1, 102401) if 102400 % d == 0]
