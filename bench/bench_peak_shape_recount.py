"""The peer of bench_peak_shape: cut sites per cluster from tabix output.

Reads fragments (chrom, start, end, barcode, count) from standard input,
looks each barcode up among the dataset's barcodes (barcode i belongs to
cluster i mod CLUSTERS), and counts one cut site at the start and one at the
end of every fragment, per cluster and position.

Usage: tabix FILE REGION | python3 bench_peak_shape_recount.py BARCODES CLUSTERS
Prints the total of the cut-site counts of each cluster, one per line.
"""

import sys


def main():
    clusters = int(sys.argv[2])
    with open(sys.argv[1]) as f:
        cluster_of = {line.rstrip("\n"): i % clusters for i, line in enumerate(f)}
    sites = [dict() for _ in range(clusters)]
    for line in sys.stdin:
        fields = line.split("\t")
        c = cluster_of.get(fields[3])
        if c is None:
            continue
        counts = sites[c]
        start = int(fields[1])
        end = int(fields[2])
        counts[start] = counts.get(start, 0) + 1
        counts[end] = counts.get(end, 0) + 1
    for counts in sites:
        print(sum(counts.values()))


if __name__ == "__main__":
    main()
