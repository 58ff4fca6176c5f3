"""Plain Python block-sparse layout segmentation, written from the
definition: a reference for sparselayout.sdd_segment in tests and benchmarks.

`layout` is a list of heads, each a list of rows of ints (nonzero = present).
It is cleared in place as blocks are taken, like the native function's
layout. Returns a list of (width, rows) with rows as [h, m, n, number].
"""


def number_blocks(layout):
    """Row-major numbering over all heads of the present blocks."""
    idx = [[[0] * len(row) for row in head] for head in layout]
    current = 0
    for h, head in enumerate(layout):
        for m, row in enumerate(head):
            for n, value in enumerate(row):
                if value != 0:
                    idx[h][m][n] = current
                    current += 1
    return idx


def segment_head(layout, idx, h, width):
    """One pass over head h with squares of `width`; returns the rows taken."""
    head = layout[h]
    rows, cols = len(head), len(head[0]) if head else 0
    tmp = [[0] * cols for _ in range(rows)]
    ii_left = [-1] * width
    ii_top = [[-1] * cols for _ in range(width)]
    taken = []
    for m in range(rows):
        for n in range(cols):
            if head[m][n] == 0:
                continue
            m_top = ii_top[width - 1][n]
            n_left = ii_left[width - 1]
            top = tmp[m_top][n] if m_top >= 0 else 0
            if n_left >= 0:
                left = tmp[m][n_left]
                topleft = tmp[m_top][n_left] if m_top >= 0 else 0
            else:
                left = topleft = 0
            w = min(left, top, topleft) + 1
            for nn in range(n_left + 1, n):
                if ii_top[width - 1][nn] > m_top:
                    w = 1
            tmp[m][n] = w
            ii_left = ii_left[1:] + [n]
            for k in range(width - 1):
                ii_top[k][n] = ii_top[k + 1][n]
            ii_top[width - 1][n] = m
            if w == width:
                for km in range(width):
                    for kn in range(width):
                        mm, nn = ii_top[km][n], ii_left[kn]
                        if mm < 0 or nn < 0:
                            continue
                        head[mm][nn] = 0
                        tmp[mm][nn] = 0
                        taken.append([h, mm, nn, idx[h][mm][nn]])
    return taken


def sdd_segment_reference(layout, start_width):
    idx = number_blocks(layout)
    result = []
    width = start_width
    while width > 0:
        rows = []
        for h in range(len(layout)):
            rows.extend(segment_head(layout, idx, h, width))
        if rows:
            result.append((width, rows))
        width //= 2
    return result
