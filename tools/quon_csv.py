"""The one reader of the CSV files quon writes, shared by quon-plot and quon-report.

    read_summary(path)   BASE.summary.csv: one row per output time (and zone)
    read_size(path)      BASE.size.csv: one block of bins 1..n per output time (and zone)
    read_table(path)     any other headed CSV of quon's (cases.csv, sweep-summary.csv,
                         BASE.exposure.csv, accuracy.csv): rows of numbers and named text columns

A multi-zone run writes a `zone` column right after `time_s` in the summary and size files: one
row (or block of bins) per output time and zone, and rows whose zone is "building" (the
concentrations volume-weighted over the zones, the amounts summed). Both readers accept that
column where it is present and then hand back one series per zone, in the order the zones first
appear; a file without it is one series whose zone is None.

Numbers are Python floats (the files hold shortest round-trip text, so each is the model's
double); an empty field, a value that does not exist, is None.
"""

import csv
import io
import math

SUMMARY_SUFFIX = ".summary.csv"
SIZE_SUFFIX = ".size.csv"
SIZE_COLUMNS = ["time_s", "bin", "diameter_um", "number_cm3", "dN_dlog10Dp_cm3"]
ZONE = "zone"
BUILDING = "building"


class InputError(Exception):
    """A file that cannot be read (code 1) or is not of the expected form (code 2)."""

    def __init__(self, message, code=2):
        super().__init__(message)
        self.code = code


def read_text(path, kind="CSV"):
    try:
        with open(path, "r", encoding="utf-8", newline="") as stream:
            return stream.read()
    except UnicodeDecodeError:
        raise InputError("%s is not a %s file: it is not UTF-8 text" % (path, kind))
    except OSError as e:
        raise InputError("cannot read %s: %s" % (path, e.strerror or e), 1)


def number(text, where):
    """A field: a finite or NaN double, or None where it is empty."""
    text = text.strip()
    if text == "":
        return None
    try:
        value = float(text)
    except ValueError:
        raise InputError("%s: %r is not a number" % (where, text))
    if math.isinf(value):
        raise InputError("%s: %s is not a finite number" % (where, text))
    return value


def records(path, kind="CSV"):
    """Header and the field lists of a headed CSV file; blank lines at the end are dropped."""
    text = read_text(path, kind)
    try:
        rows = list(csv.reader(io.StringIO(text), strict=True))
    except csv.Error as e:
        raise InputError("%s is not a %s file: %s" % (path, kind, e))
    while rows and not any(f.strip() for f in rows[-1]):
        rows.pop()
    if not rows:
        raise InputError("%s is empty: expected a header line" % path)
    header = [h.strip() for h in rows[0]]
    if len(set(header)) != len(header):
        raise InputError("%s: a column name appears twice in the header" % path)
    body = []
    for line, fields in enumerate(rows[1:], start=2):
        if len(fields) != len(header):
            raise InputError("%s line %d: %d fields, expected %d as in the header"
                             % (path, line, len(fields), len(header)))
        body.append((line, fields))
    return header, body


def read_table(path, required=(), text_columns=(), kind="CSV"):
    """(header, rows): each row a dict of column -> float or None, and str for text_columns."""
    header, body = records(path, kind)
    missing = [c for c in required if c not in header]
    if missing:
        raise InputError("%s: no column %s in the header" % (path, ", ".join(missing)))
    rows = []
    for line, fields in body:
        row = {}
        for name, field in zip(header, fields):
            if name in text_columns:
                row[name] = field.strip()
            else:
                row[name] = number(field, "%s line %d, column %s" % (path, line, name))
        row["_line"] = line
        rows.append(row)
    return header, rows


def _zoned(header):
    return len(header) > 1 and header[1] == ZONE


class Summary:
    """One zone's summary series (zone None: a file without zones)."""

    def __init__(self, path, zone, columns, rows):
        self.path = path
        self.zone = zone
        self.columns = columns  # header names in file order, without the zone column
        self.rows = rows        # per output time: {column: float, or None for an empty field}

    def column(self, name):
        return [r.get(name) for r in self.rows]

    def has(self, name):
        """The column exists and holds a value somewhere (per-surface columns are empty
        without surface terms)."""
        return name in self.columns and any(r.get(name) is not None for r in self.rows)


class _ZonedFile:
    """A file's series by zone (self.zones, each with its .zone; None without a zone column)."""

    @property
    def zoned(self):
        return self.zones[0].zone is not None

    def zone(self, name):
        for z in self.zones:
            if z.zone == name:
                return z
        raise KeyError(name)

    def main(self):
        """The series that stands for the whole run: the building where zones are given."""
        if not self.zoned:
            return self.zones[0]
        for z in self.zones:
            if z.zone == BUILDING:
                return z
        return self.zones[0]


class SummaryFile(_ZonedFile):
    """Every zone's series of one summary file, in the order the zones first appear."""

    def __init__(self, path, columns, zones):
        self.path = path
        self.columns = columns
        self.zones = zones      # [Summary, ...]; one whose zone is None without a zone column


def read_summary(path, required=("time_s",), numbers_required=("time_s",)):
    header, body = records(path, "summary")
    if header[0] != "time_s" or size_header(header):
        raise InputError("%s is not a summary file: its first line is %r, expected a header "
                         "beginning with 'time_s,number_cm3'" % (path, ",".join(header)[:40]))
    zoned = _zoned(header)
    columns = [h for h in header if not (zoned and h == ZONE)]
    missing = [c for c in required if c not in columns]
    if missing:
        raise InputError("%s: no column %s in the header" % (path, ", ".join(missing)))
    if not body:
        raise InputError("%s has a header but no rows; did the run finish?" % path)
    series = {}
    for line, fields in body:
        where = "%s line %d" % (path, line)
        zone = fields[1].strip() if zoned else None
        if zoned and zone == "":
            raise InputError("%s: the zone has no name" % where)
        row = {}
        for name, field in zip(header, fields):
            if zoned and name == ZONE:
                continue
            row[name] = number(field, "%s, column %s" % (where, name))
        for c in numbers_required:
            if row.get(c) is None or math.isnan(row[c]):
                raise InputError("%s: column %s has no value" % (where, c))
        rows = series.setdefault(zone, [])
        if rows and not row["time_s"] > rows[-1]["time_s"]:
            raise InputError("%s: time %s does not follow %r%s"
                             % (where, fields[0].strip(), rows[-1]["time_s"],
                                " in zone %s" % zone if zoned else ""))
        rows.append(row)
    if zoned:
        times = {z: [r["time_s"] for r in rows] for z, rows in series.items()}
        first = next(iter(times))
        for z, t in times.items():
            if t != times[first]:
                raise InputError("%s: zone %s has other output times than zone %s"
                                 % (path, z, first))
    return SummaryFile(path, columns, [Summary(path, z, columns, rows)
                                       for z, rows in series.items()])


class SizeSeries:
    """One zone's size distribution at every output time."""

    def __init__(self, path, zone):
        self.path = path
        self.zone = zone
        self.times = []      # output times, s
        self.diameters = []  # bin diameters, um (the same at every time)
        self.numbers = []    # per time: number concentration of each bin, #/cm3
        self.dn = []         # per time: dN/dlog10(Dp) of each bin, #/cm3
        self.density = None  # g/cm3; set by a caller that needs it

    def at(self, time):
        """(diameters, dN/dlog10Dp) at an output time."""
        return self.diameters, self.dn[self.times.index(time)]


class SizeFile(_ZonedFile):
    def __init__(self, path, zones):
        self.path = path
        self.zones = zones


def size_header(header):
    """True for the header of a size file, with or without the zone column."""
    return header == SIZE_COLUMNS or header == SIZE_COLUMNS[:1] + [ZONE] + SIZE_COLUMNS[1:]


def read_size(path):
    """Blocks of bins 1..n, one block per output time (and zone), the same diameters in each."""
    header, body = records(path, "size")
    if not size_header(header):
        raise InputError("%s is not a size file: its first line is %r, expected %r"
                         % (path, ",".join(header)[:40], ",".join(SIZE_COLUMNS)))
    zoned = _zoned(header)
    series = {}
    for line, fields in body:
        where = "%s line %d" % (path, line)
        if zoned:
            zone = fields[1].strip()
            if zone == "":
                raise InputError("%s: the zone has no name" % where)
            fields = fields[:1] + fields[2:]
        else:
            zone = None
        s = series.get(zone)
        if s is None:
            s = series[zone] = SizeSeries(path, zone)
        values = [number(f, where) for f in fields]
        if any(v is None for v in values):
            raise InputError("%s: a field is empty" % where)
        time, k, d, n, dn = values
        if k != int(k):
            raise InputError("%s: %r is not an integer" % (where, fields[1]))
        k = int(k)
        if not s.times or time != s.times[-1]:
            if s.times and len(s.numbers[-1]) != len(s.diameters):
                raise InputError("%s: time %s begins before the %d bins of time %r are complete"
                                 % (where, fields[0], len(s.diameters), s.times[-1]))
            if s.times and not time > s.times[-1]:
                raise InputError("%s: time %s does not follow %r" % (where, fields[0],
                                                                     s.times[-1]))
            s.times.append(time)
            s.numbers.append([])
            s.dn.append([])
        expected = len(s.numbers[-1]) + 1
        if k != expected:
            raise InputError("%s: expected bin %d" % (where, expected))
        if len(s.times) == 1:
            if not d > 0:
                raise InputError("%s: diameter %s is not above 0" % (where, fields[2]))
            if s.diameters and not d > s.diameters[-1]:
                raise InputError("%s: diameter %s is not above the diameter of the bin below"
                                 % (where, fields[2]))
            s.diameters.append(d)
        elif k > len(s.diameters) or d != s.diameters[k - 1]:
            raise InputError("%s: bin %d differs from the bins of time %r" % (where, k,
                                                                             s.times[0]))
        s.numbers[-1].append(n)
        s.dn[-1].append(dn)
    if not series:
        raise InputError("%s has a header but no rows; did the run finish?" % path)
    for s in series.values():
        if len(s.numbers[-1]) != len(s.diameters):
            raise InputError("%s: incomplete size file: time %r has %d of %d bins%s; did the run "
                             "finish?" % (path, s.times[-1], len(s.numbers[-1]),
                                          len(s.diameters),
                                          " in zone %s" % s.zone if zoned else ""))
    zones = list(series.values())
    for s in zones[1:]:
        # The zones share the run's grid and output times.
        if s.diameters != zones[0].diameters or s.times != zones[0].times:
            raise InputError("%s: zone %s has other bins or output times than zone %s"
                             % (path, s.zone, zones[0].zone))
    return SizeFile(path, zones)


def file_kind(path):
    """'summary', 'size' or None: by the name's ending, else by the first line."""
    if path.endswith(SUMMARY_SUFFIX):
        return "summary"
    if path.endswith(SIZE_SUFFIX):
        return "size"
    try:
        with open(path, "rb") as stream:
            first = stream.readline().rstrip(b"\r\n").decode("utf-8", "replace")
    except OSError:
        return None
    header = first.split(",")
    if size_header(header):
        return "size"
    if header[0] == "time_s" and len(header) > 1:
        return "summary"
    return None
