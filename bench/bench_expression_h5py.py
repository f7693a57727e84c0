"""The peer of bench_expression: one gene's counts read from an HDF5 file.

Reads the compressed-row arrays bench_expression wrote (raw little-endian
files), stores them column-compressed in an HDF5 file (barcodes x features,
column g = gene g; gzip-compressed chunks of 8160 elements, about the size of
a BGZF member), then times the same single-gene reads: the two column
pointers, the gene's values and barcode indices, and a scatter into a dense
vector of all barcodes.

Usage: python3 bench_expression_h5py.py DIR BARCODES REPEATS GENE...
Prints one line per gene: "gene G seconds S" (median of REPEATS calls).
"""

import os
import statistics
import sys
import time

import h5py
import numpy as np


def main():
    directory = sys.argv[1]
    barcodes = int(sys.argv[2])
    repeats = int(sys.argv[3])
    genes = [int(g) for g in sys.argv[4:]]

    pointers = np.fromfile(os.path.join(directory, "pointers.bin"), dtype="<i8")
    indices = np.fromfile(os.path.join(directory, "indices.bin"), dtype="<i8")
    values = np.fromfile(os.path.join(directory, "values.bin"), dtype="<f8")

    path = os.path.join(directory, "counts.h5")
    chunk = 8160
    with h5py.File(path, "w") as f:
        group = f.create_group("matrix")
        for name, array in (("indptr", pointers), ("indices", indices), ("data", values)):
            group.create_dataset(name, data=array, chunks=(max(1, min(chunk, len(array))),), compression="gzip")
        group.attrs["shape"] = (barcodes, len(pointers) - 1)
    del pointers, indices, values

    with h5py.File(path, "r") as f:
        group = f["matrix"]
        for gene in genes:
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                indptr = group["indptr"]
                a, b = indptr[gene:gene + 2]
                data = group["data"][a:b]
                rows = group["indices"][a:b]
                dense = np.zeros(barcodes)
                dense[rows] = data
                times.append(time.perf_counter() - start)
            print("gene %d seconds %.9f" % (gene, statistics.median(times)), flush=True)


if __name__ == "__main__":
    main()
