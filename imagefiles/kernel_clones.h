// The loops over samples are built twice, for processors with AVX2 and for
// any other, and the loader picks one when the program starts. Both copies do
// the same float operations in the same order, so results do not depend on
// the processor. A build configured with LUMSUM_BASELINE_KERNELS builds the
// baseline copy alone, so that its tests run the code that processors
// without AVX2 run.
#pragma once

#ifdef LUMSUM_BASELINE_KERNELS
#define KERNEL_CLONES
#else
#define KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif
