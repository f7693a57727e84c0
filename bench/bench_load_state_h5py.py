"""The peer of bench_load_state: what a Python explorer server does for the
same answer. Builds the synthetic data bench_load_state stores (same sizes
and values), writes it to an HDF5 file with h5py, then times reading the
barcodes, the clusterings and the two projections back and writing them as
one JSON document with the json module.

Usage: python3 bench_load_state_h5py.py DIR BARCODES
Prints "seconds S bytes B".
"""

import json
import os
import sys
import time

import h5py
import numpy as np

CLUSTERINGS = [("graphclust", 20)] + [("kmeans", k) for k in range(2, 13)]


def barcode(i):
    letters = "ACGT"
    text = "".join(letters[(i >> (2 * k)) & 3] for k in range(16))
    return text + "-1"


def main():
    directory = sys.argv[1]
    n = int(sys.argv[2])
    path = os.path.join(directory, "state_%d.h5" % n)
    if not os.path.exists(path):
        idx = np.arange(n)
        with h5py.File(path, "w") as f:
            f.create_dataset("barcodes", data=np.array([barcode(i) for i in range(n)], dtype="S18"),
                             compression="gzip")
            g = f.create_group("clusterings")
            for c, (kind, k) in enumerate(CLUSTERINGS):
                d = g.create_dataset("%d" % c, data=((idx * 7 + c) % k).astype("<i2"), compression="gzip")
                d.attrs["type"] = kind
                d.attrs["groups"] = [str(j + 1) for j in range(k)]
            p = f.create_group("projections")
            p.create_dataset("tsne", data=np.stack([idx * 0.5, idx * -0.25]).astype("<f8"), compression="gzip")
            p.create_dataset("umap", data=np.stack([np.sin(idx * 0.001), np.cos(idx * 0.001)]).astype("<f8"),
                             compression="gzip")

    start = time.perf_counter()
    with h5py.File(path, "r") as f:
        doc = {"barcodes": [b.decode() for b in f["barcodes"][:]], "clusterings": [], "projections": {}}
        for c in range(len(CLUSTERINGS)):
            d = f["clusterings"]["%d" % c]
            doc["clusterings"].append({"type": d.attrs["type"], "names": [str(x) for x in d.attrs["groups"]],
                                       "assignments": d[:].tolist()})
        for name in ("tsne", "umap"):
            doc["projections"][name] = {"coords": f["projections"][name][:].tolist()}
    text = json.dumps(doc)
    seconds = time.perf_counter() - start
    print("seconds %.6f bytes %d" % (seconds, len(text)), flush=True)


if __name__ == "__main__":
    main()
