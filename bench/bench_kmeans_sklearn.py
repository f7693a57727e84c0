"""Peer of bench_kmeans: sklearn's KMeans with one k-means++ start and Lloyd.

Arguments: points file (f64, row-major), cells, components, k. Prints
"time: " (seconds, fit only), "iterations: " and "inertia: ".
"""
import sys
import time

import numpy as np
from sklearn.cluster import KMeans


def main():
    path, n, d, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    x = np.fromfile(path, dtype=np.float64).reshape(n, d)
    t0 = time.perf_counter()
    km = KMeans(n_clusters=k, n_init=1, algorithm="lloyd", random_state=0).fit(x)
    t1 = time.perf_counter()
    print("time: %.6f" % (t1 - t0))
    print("iterations: %d" % km.n_iter_)
    print("inertia: %.12g" % km.inertia_)


if __name__ == "__main__":
    main()
