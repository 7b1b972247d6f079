"""Cluster colours, as scanpy picks them: the run stores them in
``uns["leiden_colors"]`` and the plots and the page draw with them."""

from __future__ import annotations

_TAB20 = ["#1f77b4", "#ff7f0e", "#279e68", "#d62728", "#aa40fc", "#8c564b", "#e377c2",
          "#b5bd61", "#17becf", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5",
          "#c49c94", "#f7b6d2", "#dbdb8d", "#9edae5", "#ad494a", "#8c6d31"]


def palette(n: int) -> list[str]:
    """``n`` distinct colours as '#rrggbb': scanpy's 20 for up to 20 clusters, then
    hues around the circle at the golden angle."""
    if n <= len(_TAB20):
        return _TAB20[:n]
    import colorsys

    out = []
    for i in range(n):
        h = (i * 0.618033988749895) % 1.0
        light = 0.45 + 0.15 * ((i // 3) % 2)
        r, g, b = colorsys.hls_to_rgb(h, light, 0.75)
        out.append(f"#{int(r * 255):02x}{int(g * 255):02x}{int(b * 255):02x}")
    return out
