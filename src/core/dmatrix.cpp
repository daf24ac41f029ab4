// Matrix views: column pointers over a caller's column-major block.
#include "quorvan.h"
#include "host.h"

#include <cstddef>

extern "C" double **dmatrix(double *block, int nrow, int ncol) {
    if (ncol < 1) return nullptr;
    // S_alloc memory is zero-filled and reclaimed by R when the .C call returns.
    double **view = reinterpret_cast<double **>(S_alloc(ncol, sizeof(double *)));
    const std::ptrdiff_t rows = nrow > 0 ? nrow : 0;
    for (int j = 0; j < ncol; ++j) view[j] = block + j * rows;
    return view;
}
