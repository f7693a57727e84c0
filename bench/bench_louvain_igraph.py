"""Peer of bench_louvain: sklearn NearestNeighbors and igraph's Louvain.

Arguments: points file (f64, row-major), cells, components, neighbours.
Builds the same symmetrised, unweighted k-nearest-neighbour graph as the
analysis server (self excluded, each pair once), runs
community_multilevel(return_levels=True) and keeps the first level. Prints
"neighbours: ", "louvain: ", "time: " (seconds), "edges: ", "clusters: " and
"modularity: ".
"""
import sys
import time

import igraph as ig
import numpy as np
from sklearn.neighbors import NearestNeighbors


def main():
    path, n, d, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    x = np.fromfile(path, dtype=np.float64).reshape(n, d)
    t0 = time.perf_counter()
    _, idx = NearestNeighbors(n_neighbors=k + 1, n_jobs=-1).fit(x).kneighbors(x)
    t1 = time.perf_counter()
    rows = np.repeat(np.arange(n), k + 1)
    cols = idx.ravel()
    keep = rows != cols
    lo = np.minimum(rows[keep], cols[keep])
    hi = np.maximum(rows[keep], cols[keep])
    pairs = np.unique(lo.astype(np.int64) * n + hi)
    g = ig.Graph(n=n, edges=np.stack([pairs // n, pairs % n], axis=1).tolist())
    first = g.community_multilevel(return_levels=True)[0]
    t2 = time.perf_counter()
    print("neighbours: %.3f" % (t1 - t0))
    print("louvain: %.3f" % (t2 - t1))
    print("time: %.6f" % (t2 - t0))
    print("edges: %d" % g.ecount())
    print("clusters: %d" % len(first))
    print("modularity: %.12f" % g.modularity(first.membership))


if __name__ == "__main__":
    main()
