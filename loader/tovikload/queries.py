"""The analyst's queries (sql/queries/NAME.sql), and the GPS tracks written
as GeoJSON or drawn."""

import datetime
import json
import math
import os
import re
from concurrent.futures import ThreadPoolExecutor

from .clickhouse import ClickHouseError, string_literal

QUERIES = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), 'sql', 'queries')
# Where a query file takes its scope: true as it stands, for clickhouse-client.
SCOPE = '1 /* scope */'
# The groups of a question (flow-days, tracks) in two levels from the start:
# their arrays are then read out a bucket of groups at a time, not all at
# once; beyond 1 GiB of them they go to disk until then. So a question's
# memory is bounded by that and its largest groups, not by what is loaded.
SETTINGS = {'group_by_two_level_threshold': '1', 'group_by_two_level_threshold_bytes': '1',
            'max_bytes_before_external_group_by': str(1 << 30)}
# Turns a thinned track keeps by default, in degrees.
TURN = 10
LEGEND = 10  # tracks a picture names: the busiest


class QueryError(Exception):
    pass


def names():
    return sorted(name[:-4] for name in os.listdir(QUERIES) if name.endswith('.sql'))


def text(name):
    if not re.fullmatch(r'[a-z_]+', name) or name not in names():
        raise QueryError(f'no query {name!r}; the queries are: {", ".join(names())}')
    with open(os.path.join(QUERIES, name + '.sql'), encoding='utf-8') as f:
        return f.read()


def description(name):
    """The query file's first comment line."""
    for line in text(name).splitlines():
        if line.startswith('--'):
            return line[2:].strip()
    return ''


# ------------------------------------------------------------ scopes

TIME = re.compile(r'(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?))?(Z|[+-]00:?00)?$')
ADDRESS = re.compile(r'(\d{1,3}(?:\.\d{1,3}){3}|\[[0-9A-Fa-f:.]+\]):\d{1,5}$')
EPOCH = datetime.datetime(1970, 1, 1)


def parse_time(text, until=False):
    """Nanoseconds since 1970 of a UTC date or date-time; a date alone in
    --until means the end of that day."""
    match = TIME.match(text.strip())
    if not match:
        raise QueryError(f'{text!r} is not a UTC date or date-time (2027-01-02, 2027-01-02T13:00, '
                         '2027-01-02 13:00:05)')
    date, clock, _ = match.groups()
    try:
        moment = datetime.datetime.fromisoformat(date + ('T' + clock.split('.')[0] if clock else ''))
    except ValueError as error:
        raise QueryError(f'{text!r} is not a date: {error}') from None
    fraction = int(clock.split('.')[1].ljust(9, '0')) if clock and '.' in clock else 0
    if until and not clock:
        moment += datetime.timedelta(days=1)
    delta = moment - EPOCH
    return (delta.days * 86400 + delta.seconds) * 1_000_000_000 + fraction


def parse_flow(text):
    """NAME, NAME@SOURCE, NAME>DESTINATION or NAME@SOURCE>DESTINATION (addresses as the questions show them)."""
    name, source, destination = text, None, None
    head, mark, tail = name.rpartition('>')
    if mark and ADDRESS.match(tail.strip()):
        name, destination = head, tail.strip()
    head, mark, tail = name.rpartition('@')
    if mark and ADDRESS.match(tail.strip()):
        name, source = head, tail.strip()
    return name, source, destination


class Scope:
    """The part a question is about: frame times from since to until (ns, until excluded), and one flow."""

    def __init__(self, since=None, until=None, flow=None):
        self.since = parse_time(since) if since else None
        self.until = parse_time(until, until=True) if until else None
        self.flow = parse_flow(flow) if flow is not None else None
        if self.since is not None and self.until is not None and self.since >= self.until:
            raise QueryError(f'--since {since} is not before --until {until}')

    def __bool__(self):
        return self.since is not None or self.until is not None or self.flow is not None

    @staticmethod
    def _day(nanoseconds):
        return (EPOCH + datetime.timedelta(microseconds=nanoseconds // 1000)).date().isoformat()

    def within_a_day(self):
        """Whether the scope's times lie within one UTC day."""
        return self.since is not None and self.until is not None and \
            self._day(self.since) == self._day(self.until - 1)

    def condition(self):
        """The WHERE condition on a derived table's rows; the day beside the time lets the index find them."""
        parts = []
        if self.since is not None:
            parts += [f'time >= {self.since}', f"day >= toDate('{self._day(self.since)}')"]
        if self.until is not None:
            parts += [f'time < {self.until}', f"day <= toDate('{self._day(self.until - 1)}')"]
        if self.flow is not None:
            for column, value in zip(('flow', 'source', 'destination'), self.flow):
                if value is not None:
                    parts.append(f'{column} = {string_literal(value)}')
        return ' AND '.join(parts) or '1'


def statement(name, scope=None, also=None):
    """A query's text for a scope, and a further condition on the rows when given."""
    query = text(name).strip().rstrip(';')
    condition = scope.condition() if scope else '1'
    return query.replace(SCOPE, condition if also is None else f'{condition} AND {also}')


def side_by_side(store, ask, parts, at_once):
    """[ask(part, connection) for part in parts], at_once of them side by
    side, each over a connection of its own to the store's entry."""
    def one(part):
        connection = store.entry.another()
        try:
            return ask(part, connection)
        finally:
            connection.close()
    with ThreadPoolExecutor(max(1, min(at_once, len(parts)))) as pool:
        return list(pool.map(one, parts))


# Questions whose every answer row is of one UTC day (they group by the
# day): over more than a day they are asked a day at a time, DAYS_AT_ONCE
# side by side, and the days' answers put together in the query's order:
# the pass over each group's sorted arrays after the aggregation runs on
# one thread of a query, and so on one thread a day.
BY_DAY = {'flows'}
DAY_TABLES = {'flows': 'tovik_flow_records'}  # the table each reads
DAYS_AT_ONCE = 4
ORDER = re.compile(r'\nORDER BY ([^\n]+)\s*$')


def run(store, name, output_format, scope=None, settings=None, query_id=None):
    """The query's answer in a ClickHouse output format; settings and
    query_id (the start of the query IDs, when it is asked in parts) are
    those of the server's statements."""
    if name == 'list':
        return ''.join(f'{query:8} {description(query)} Takes --since, --until and --flow.\n'
                       for query in names()).encode()
    settings = dict(SETTINGS, **(settings or {}))
    if name in BY_DAY and not (scope and scope.within_a_day()):
        days = [row['day'] for row in rows(store, f'SELECT DISTINCT day FROM {DAY_TABLES[name]} WHERE '
                                                  f'{scope.condition() if scope else "1"} ORDER BY day', settings,
                                           query_id and f'{query_id}-days')]
        if len(days) > 1:
            return _by_day(store, name, output_format, scope, settings, query_id, days)
    return store.entry.query(statement(name, scope), settings=dict(settings, default_format=output_format),
                             query_id=query_id)


def _by_day(store, name, output_format, scope, settings, query_id, days):
    def one(day, connection):
        return connection.query(statement(name, scope, f"day = toDate('{day}')"),
                                settings=dict(settings, default_format='TabSeparatedWithNamesAndTypes'),
                                query_id=query_id and f'{query_id}-{day}')
    answers = side_by_side(store, one, days, DAYS_AT_ONCE)
    # Each: a line of names, a line of types, the rows.
    lines = answers[0].split(b'\n', 2)
    columns = [value.decode() for value in lines[0].split(b'\t')]
    types = [value.decode() for value in lines[1].split(b'\t')]
    together = b''.join(answer.split(b'\n', 2)[2] for answer in answers)
    order = ORDER.search(text(name).strip().rstrip(';'))[1]
    structure = ', '.join(f'{column} {type_}' for column, type_ in zip(columns, types))
    return store.entry.query(f'SELECT * FROM answers ORDER BY {order}', settings=dict(settings,
                             default_format=output_format), query_id=query_id and f'{query_id}-together',
                             external={'answers': (structure, together)})


def rows(store, query, settings=SETTINGS, query_id=None, connection=None):
    try:
        return json.loads((connection or store.entry).query(query, settings=dict(settings, default_format='JSON'),
                                                            query_id=query_id))['data']
    except ClickHouseError as error:
        raise QueryError(str(error)) from None


# ------------------------------------------------------------ GPS tracks

def shortest(value):
    """A float32's shortest decimal text that reads back as the same float32."""
    import struct
    exact = struct.pack('<f', value)
    for digits in range(6, 10):
        candidate = float(f'{value:.{digits}g}')
        if struct.pack('<f', candidate) == exact:
            return candidate
    return value


def thinned(query, turn):
    """The tracks of the tracks query with the points a map shows: the first,
    the last, and a point each time the track has turned by another turn
    degrees (a corner of that much or more is always kept), after repeats of
    a point are dropped. The turn at a point is the angle between the steps
    into it and out of it, a degree of longitude counted as long as at its
    latitude. One pass over each track's points."""
    return f"""
SELECT flow, source, destination, label, first_time, last_time, points,
       arrayFilter((point, keep) -> keep, moved, kept) AS coordinates
FROM
(
    SELECT *,
        arrayMap((a, b, c, d) -> if((a = 0 AND b = 0) OR (c = 0 AND d = 0), 0,
                 acos(greatest(-1, least(1, (a * c + b * d) / sqrt((a * a + b * b) * (c * c + d * d))))) * 180 / pi()),
                 dx, dy, arrayPushBack(arrayPopFront(dx), 0), arrayPushBack(arrayPopFront(dy), 0)) AS turns,
        arrayCumSum(turns) AS turned,
        arrayPushBack(arrayPopBack(arrayMap((place, now, before) -> place = 1 OR floor(now / {turn}) != floor(before / {turn}),
                                            arrayEnumerate(moved), turned, arrayPushFront(arrayPopBack(turned), 0))),
                      1) AS kept
    FROM
    (
        SELECT *,
            arrayMap(point -> toFloat64(point[1]), moved) AS longitudes,
            arrayMap(point -> toFloat64(point[2]), moved) AS latitudes,
            arrayMap((step, latitude) -> step * cos(latitude * pi() / 180), arrayDifference(longitudes),
                     latitudes) AS dx,
            arrayDifference(latitudes) AS dy
        FROM
        (
            SELECT flow, source, destination, label, first_time, last_time, length(coordinates) AS points,
                   arrayFilter((point, previous, place) -> place = 1 OR point != previous, coordinates,
                               arrayPushFront(arrayPopBack(coordinates), [0, 0]), arrayEnumerate(coordinates)) AS moved
            FROM ({query})
        )
    )
)
ORDER BY flow, source, destination"""


# Thinned tracks are asked for in batches of about this many points (a
# larger track alone), and of at most so many tracks: the points of a batch
# are what a question holds at once.
BATCH_POINTS, BATCH_TRACKS = 2_000_000, 200


BATCHES_AT_ONCE = 4  # batches asked side by side


def batches(store, scope, query_id=None, settings=SETTINGS):
    """The conditions that pick the tracks of the scope a batch at a time."""
    counted = rows(store, 'SELECT flow, source, destination, count() AS points FROM tovik_track_points WHERE '
                   f'{scope.condition() if scope else "1"} GROUP BY flow, source, destination '
                   'ORDER BY flow, source, destination', settings, query_id)
    batch, size = [], 0
    for row in counted + [None]:
        if batch and (row is None or size + int(row['points']) > BATCH_POINTS or len(batch) == BATCH_TRACKS):
            keys = ', '.join(f'({", ".join(string_literal(key[c]) for c in ("flow", "source", "destination"))})'
                             for key in batch)
            yield f'(flow, source, destination) IN ({keys})'
            batch, size = [], 0
        if row is not None:
            batch.append(row)
            size += int(row['points'])


def tracks(store, scope=None, turn=0, settings=None, query_id=None):
    """The tracks, every point (turn 0) or thinned (a batch of tracks at a
    time, BATCHES_AT_ONCE side by side); each with its points' count before
    thinning. settings and query_id (the start of the query IDs) are those
    of the server's statements."""
    settings = dict(SETTINGS, **(settings or {}))
    if turn:
        def one(numbered, connection):
            number, also = numbered
            return rows(store, thinned(statement('tracks', scope, also), float(turn)), settings,
                        query_id and f'{query_id}-{number}', connection)
        # The batches come in the tracks' order.
        answers = [row for batch in side_by_side(store, one, list(enumerate(batches(
            store, scope, query_id and f'{query_id}-count', settings))), BATCHES_AT_ONCE) for row in batch]
    else:
        answers = rows(store, statement('tracks', scope), settings, query_id)
    found = []
    for row in answers:
        found.append({'flow': row['flow'], 'source': row['source'], 'destination': row['destination'],
                      'label': row['label'], 'first_time': int(row['first_time']), 'last_time': int(row['last_time']),
                      'points': int(row.get('points', len(row['coordinates']))),
                      'coordinates': [[shortest(lon), shortest(lat)] for lon, lat in row['coordinates']]})
    return found


def kept(found, turn):
    """What the thinning kept, in words."""
    total, drawn = sum(track['points'] for track in found), sum(len(track['coordinates']) for track in found)
    if not turn:
        return f'every point ({total:,})'
    return (f'{drawn:,} of {total:,} points: the first, the last and one a turn of {turn:g} degrees '
            '(--turn 0 keeps every point)')


def geojson(found):
    features = []
    for track in found:
        coordinates = track['coordinates']
        # A track of one point is a Point: a LineString needs two.
        geometry = ({'type': 'LineString', 'coordinates': coordinates} if len(coordinates) > 1
                    else {'type': 'Point', 'coordinates': coordinates[0]})
        properties = {key: track[key] for key in ('flow', 'source', 'destination', 'label', 'first_time', 'last_time')}
        properties['points'] = len(coordinates)
        properties['points_in_track'] = track['points']
        features.append({'type': 'Feature', 'geometry': geometry, 'properties': properties})
    return {'type': 'FeatureCollection', 'features': features}


def write_geojson(path, found):
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(geojson(found), f)
        f.write('\n')
    return len(found)


class Picture:
    """Where a picture goes and in which of matplotlib's formats."""

    def __init__(self, path, format_, note=''):
        self.path, self.format, self.note = path, format_, note


def _pyplot():
    try:
        import matplotlib
        matplotlib.use('Agg')
        from matplotlib import pyplot
    except ImportError:
        raise QueryError('drawing needs matplotlib (Debian package python3-matplotlib)') from None
    return pyplot


def picture_path(path):
    """The picture's format from its file's extension, checked before anything is loaded or drawn."""
    pyplot = _pyplot()
    formats = pyplot.figure().canvas.get_supported_filetypes()
    pyplot.close('all')
    extension = os.path.splitext(path)[1][1:].lower()
    if not extension:
        return Picture(path + '.png', 'png', f' (PNG: {path} has no extension)')
    if extension not in formats:
        raise QueryError(f'{path}: matplotlib cannot draw .{extension} files; it draws '
                         + ', '.join(f'.{name}' for name in sorted(formats)))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise QueryError(f'{path}: no such folder {folder}')
    return Picture(path, extension)


def draw_tracks(found, path, format_='png'):
    """Draws the tracks, the busiest (most points) named in a legend beside them."""
    pyplot = _pyplot()
    figure, axes = pyplot.subplots(figsize=(8, 6), dpi=100)
    busiest = sorted(range(len(found)), key=lambda i: (-found[i]['points'], found[i]['label']))[:LEGEND]
    named = set(busiest)
    handles = {}
    for number, track in enumerate(found):
        longitudes = [point[0] for point in track['coordinates']]
        latitudes = [point[1] for point in track['coordinates']]
        line, = axes.plot(longitudes, latitudes, marker='.', markersize=3, linewidth=1.2,
                          label=f"{track['label']} ({track['points']:,} points)" if number in named else None)
        axes.plot(longitudes[:1], latitudes[:1], marker='o', color=line.get_color())
        if number in named:
            handles[number] = line
    latitudes = [point[1] for track in found for point in track['coordinates']]
    if latitudes:  # a degree of longitude as long as it is there
        axes.set_aspect(1 / max(math.cos(math.radians(sum(latitudes) / len(latitudes))), 0.01))
    axes.set_xlabel('longitude (degrees)')
    axes.set_ylabel('latitude (degrees)')
    axes.set_title(f'GPS tracks of {len(found)} TOVIK flow{"s" * (len(found) != 1)} (start: large dot)')
    axes.grid(True, linewidth=0.3)
    if handles:
        # Beside the plot, not over the tracks.
        title = (f'the {len(handles)} busiest of {len(found)} tracks drawn' if len(found) > len(handles)
                 else f'{len(found)} track{"s" * (len(found) != 1)} drawn')
        axes.legend([handles[i] for i in busiest], [handles[i].get_label() for i in busiest], title=title,
                    loc='upper left', bbox_to_anchor=(1.02, 1), borderaxespad=0, fontsize='small',
                    title_fontsize='small')
    try:
        figure.savefig(path, format=format_, bbox_inches='tight')
    except OSError as error:
        raise QueryError(f'{path}: cannot write it ({(error.strerror or str(error)).lower()})') from None
    finally:
        pyplot.close(figure)
    return len(found)
