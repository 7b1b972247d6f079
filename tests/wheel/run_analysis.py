"""A small analysis run by the venv that holds the installed wheel (see
test_installed_wheel.py): a Cell Ranger .h5 through QC and the Wilcoxon test,
then two Zarr stores (zstd, blosc) read on disk through the same test. Prints
one JSON object: the results, where korva was imported from, and every shared
library the process mapped.

    python -I run_analysis.py INPUT_FOLDER
"""

import json
import sys
from pathlib import Path

import pandas as pd

import korva

THREADS = 2  # OpenMP from the bundled runtime, on more than one thread


def ranking(adata):
    """Per group, the ranked genes as column numbers, with their scores."""
    result = adata.uns["rank_genes_groups"]
    return {group: {"genes": [adata.var_names.get_loc(name) for name in result["names"][group]],
                    "scores": result["scores"][group].tolist()}
            for group in result["names"].dtype.names}


def main(folder):
    groups = pd.Categorical(json.loads((folder / "groups.json").read_text()))
    out = {"korva": korva.__file__,
           "modules": [korva._accel.__file__, korva._native.__file__]}

    adata = korva.io.read_10x_h5(folder / "counts.h5")
    cells, genes = korva.pp.calculate_qc_metrics(adata, percent_top=(3, 10), n_threads=THREADS)
    out["qc_cells"] = {c: cells[c].tolist() for c in
                       ("total_counts", "n_genes_by_counts", "pct_counts_in_top_3_genes")}
    out["qc_genes"] = {c: genes[c].tolist() for c in ("total_counts", "n_cells_by_counts")}
    adata.obs["group"] = groups
    korva.tl.rank_genes_groups(adata, "group", method="wilcoxon", n_threads=THREADS)
    out["h5"] = ranking(adata)

    for codec in ("zstd", "blosc"):
        disk = korva.read_zarr(folder / f"{codec}.zarr")
        X = disk.X.to_memory()
        disk.obs["group"] = groups
        korva.tl.rank_genes_groups(disk, "group", method="wilcoxon", n_threads=THREADS)
        out[codec] = {"X": [X.indptr.tolist(), X.indices.tolist(), X.data.tolist()],
                      "ranking": ranking(disk)}

    with open("/proc/self/maps") as maps:
        out["mapped"] = sorted({line.split()[-1] for line in maps if ".so" in line})
    print(json.dumps(out))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
