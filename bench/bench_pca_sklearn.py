"""Peer of bench_pca: sklearn's randomized_svd on the normalised matrix.

Arguments: folder with indptr.u64, indices.u32, counts.u32 (CSR, features x
cells), features, cells, components. Normalises as the analysis server does
(each cell scaled to the median total, log2(1 + x), each feature centred and
scaled to unit population variance) into a scipy CSR matrix whose centring is
applied implicitly in every product, runs randomized_svd (n_oversamples equal
to the components, n_iter 4) and ARPACK's svds for the exact values. Prints
"normalisation: ", "svd: ", "time: " (their sum, seconds), "sklearn s: " and
"exact s: " lines.
"""
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, svds
from sklearn.utils.extmath import randomized_svd


class Centred:
    """X - mu·1ᵀ for a sparse X, never formed: products subtract the offset."""

    __array_ufunc__ = None  # ndarray @ Centred goes to __rmatmul__
    ndim = 2

    def __init__(self, x, mu, transposed=False):
        self.x, self.mu, self.transposed = x, mu, transposed
        self.shape = x.shape[::-1] if transposed else x.shape
        self.dtype = np.dtype(np.float64)

    @property
    def T(self):
        return Centred(self.x, self.mu, not self.transposed)

    def __matmul__(self, v):
        v = np.asarray(v)
        if not self.transposed:
            y = self.x @ v
            return y - (np.outer(self.mu, v.sum(0)) if v.ndim == 2 else self.mu * v.sum())
        y = self.x.T @ v
        return y - (np.outer(np.ones(self.shape[0]), self.mu @ v) if v.ndim == 2 else self.mu @ v)

    def __rmatmul__(self, a):
        return (self.T @ np.asarray(a).T).T


def main():
    folder, features, cells, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    indptr = np.fromfile(folder + "/indptr.u64", dtype=np.uint64).astype(np.int64)
    indices = np.fromfile(folder + "/indices.u32", dtype=np.uint32).astype(np.int32)
    counts = np.fromfile(folder + "/counts.u32", dtype=np.uint32)

    t0 = time.perf_counter()
    x = sp.csr_matrix((counts.astype(np.float64), indices, indptr), shape=(features, cells))
    totals = np.bincount(indices, weights=counts, minlength=cells).astype(np.uint32)
    ordered = np.sort(totals)
    lo, hi = int(ordered[(cells - 1) // 2]), int(ordered[cells // 2])
    target = max(float(lo + (hi - lo) // 2), 1.0)
    with np.errstate(divide="ignore"):
        factors = target / totals.astype(np.float64)
    x.data = np.log2(1.0 + x.data * factors[x.indices])
    mean = np.asarray(x.sum(axis=1)).ravel() / cells
    var = np.asarray(x.multiply(x).sum(axis=1)).ravel() / cells - mean * mean
    sd = np.where(var <= 0, 1.0, np.sqrt(np.where(var <= 0, 1.0, var)))
    x.data /= np.repeat(sd, np.diff(indptr))
    op = Centred(x, mean / sd)
    t1 = time.perf_counter()
    _, s, _ = randomized_svd(op, k, n_oversamples=k, n_iter=4, random_state=0)
    t2 = time.perf_counter()

    lin = LinearOperator(op.shape, matvec=lambda v: op @ v, rmatvec=lambda u: op.T @ u,
                         matmat=lambda v: op @ v, rmatmat=lambda u: op.T @ u, dtype=np.float64)
    exact = np.sort(svds(lin, k=k, tol=1e-12, return_singular_vectors=False))[::-1]

    print("normalisation: %.3f" % (t1 - t0))
    print("svd: %.3f" % (t2 - t1))
    print("time: %.6f" % (t2 - t0))
    print("sklearn s: " + " ".join("%.17g" % v for v in s))
    print("exact s: " + " ".join("%.17g" % v for v in exact))


if __name__ == "__main__":
    main()
