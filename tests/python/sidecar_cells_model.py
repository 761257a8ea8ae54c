"""A model of which cells a rebuild and a collection give each read, written
from the README's rules and apart from the module's code, to check it on
random damaged sidecars.

A file is its places in storage order, (read id, batch, row). A sidecar
row is (read id, batch, row, label, score), None for no cell; a score is a
float32 value."""
import struct


def _same(a, b):
    """Whether two rows hold the same cells (a score by its float32 bits)."""
    bits = lambda s: None if s is None else struct.pack("<f", s)
    return a[3] == b[3] and bits(a[4]) == bits(b[4])


def _holds_any(row):
    return row[3] is not None or row[4] is not None


def rebuilt_cells(places, rows, placed=True):
    """What a rebuild writes: ({(batch, row): (label, score)} for every place
    of the file, the rows (as positions in `rows`) whose cells go to no read).

    A row agrees when its place holds the id it names. A copy (the read at
    one place) takes the cells of its agreeing rows when it has one, or
    several holding the same cells. Every other row claims the read it names
    and the read at its place, each only when no copy of that read has an
    agreeing row; an id held more than once is one read for claims, all its
    copies taking what it takes. A row claiming two reads settles neither. A
    read claimed by rows holding the same cells, none of them claiming
    another read, takes them."""
    at = {(b, r): i for i, b, r in places}
    held = {i for i, _, _ in places}

    def place_of(row):
        return (row[1], row[2]) if placed and (row[1], row[2]) in at else None

    agrees = [place_of(x) is not None and at[place_of(x)] == x[0] for x in rows]
    groups = {}  # ("copy", place) or ("read", id) -> [rows], alone
    agreeing = set()
    for k, x in enumerate(rows):
        if agrees[k]:
            agreeing.add(x[0])
            groups.setdefault(("copy", place_of(x)), [[], True])[0].append(k)

    def claimed(read):
        return read if read is not None and read not in agreeing else None

    claims = {}
    for k, x in enumerate(rows):
        if agrees[k]:
            continue
        by_name = claimed(x[0] if x[0] in held else None)
        p = place_of(x)
        by_place = claimed(at[p] if p is not None else None)
        both = by_name is not None and by_place is not None
        claims[k] = [r for r in (by_name, by_place) if r is not None]
        for read in claims[k]:
            g = groups.setdefault(("read", read), [[], True])
            g[0].append(k)
            g[1] = g[1] and not both

    def source(key):
        g = groups.get(key)
        if g is None or not g[1] or not all(_same(rows[g[0][0]], rows[k]) for k in g[0]):
            return None
        return g[0][0]

    written = {}
    for i, b, r in places:
        k = source(("copy", (b, r)) if i in agreeing else ("read", i))
        written[(b, r)] = (None, None) if k is None else (rows[k][3], rows[k][4])
    lost = []
    for k, x in enumerate(rows):
        given = (source(("copy", place_of(x))) is not None if agrees[k]
                 else any(source(("read", read)) is not None for read in claims[k]))
        if not given and _holds_any(x):
            lost.append(k)
    return written, lost


def lost_rows_text(rows, lost, text):
    """The warning's account of the lost rows: their count and the ids they
    carry (each once, in the order of its first row), the first five named."""
    if not lost:
        return None
    ids = list(dict.fromkeys(rows[k][0] for k in lost))
    shown = [text(i) for i in ids[:5]]
    named = (", ".join(shown) + f" and {len(ids) - 5} more" if len(ids) > 5
             else shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1])
    one = len(lost) == 1
    return (f"{len(lost)} index {'row' if one else 'rows'} that cannot be tied to one read of this file "
            f"({'it names' if one else 'they name'} {named})")


def served_cells(places, rows):
    """What the lookups give from a collection listing `rows` for the file:
    {read id: (label, score)} of the row counted for each id listed. For an
    id the file holds more than once, that is the row giving its last
    copy's place (none where none does); for any other id, the row giving
    the latest place."""
    last = {}
    for i, b, r in places:
        last[i] = (b, r)
    copies = {}
    for i, _, _ in places:
        copies[i] = copies.get(i, 0) + 1
    out = {}
    for i in dict.fromkeys(x[0] for x in rows):
        mine = [x for x in rows if x[0] == i]
        if copies.get(i, 0) > 1:
            mine = [x for x in mine if (x[1], x[2]) == last[i]]
        chosen = max(mine, key=lambda x: (x[1], x[2]), default=None)
        out[i] = (None, None) if chosen is None else (chosen[3], chosen[4])
    return out
