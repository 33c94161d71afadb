// The kernels are compiled twice: with our own exp and log (the default) and,
// with QUILLET_LIBM defined, with the C library's. The second set's names carry
// a "Libm" suffix so that tests and benchmarks can link both side by side.
#ifndef QUILLET_VARIANT_H_
#define QUILLET_VARIANT_H_

#ifdef QUILLET_LIBM
#define QUILLET_VARIANT_CAT(a, b) a##b
#define QUILLET_VARIANT(name) QUILLET_VARIANT_CAT(name, Libm)
#else
#define QUILLET_VARIANT(name) name
#endif

#endif  // QUILLET_VARIANT_H_
